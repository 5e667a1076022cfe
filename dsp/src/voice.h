// One sounding note of the voice engine: eleven source slots, level ramp,
// release fades, envelope, low-pass, pan, bend and the optional family parts.
// voice_new runs on the host thread while the engine is built; everything else
// runs on the audio thread and allocates nothing (records are rewritten in
// place).
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

#include "dsp/src/biquad.h"
#include "dsp/src/note_params.h"
#include "dsp/src/ramp.h"
#include "dsp/src/rounded_math.h"
#include "dsp/src/sample_time.h"
#include "dsp/src/slot_lanes.h"
#include "dsp/src/voice_parts.h"
#include "dsp/src/waveform.h"

namespace vorn {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr uint16_t kNoWheel = 0xFFFF;
inline constexpr uint32_t kAllOnesF32Bits = 0xFFFFFFFFu;

enum VoiceState : uint8_t {
  kVoicePlaying = 0,
  kVoiceReleasing = 2,
  kVoiceFinished = 3,
};

struct SourceSlot {
  Ramp pitch;                         // cents; target base_cents + 100 * bend
  WavetableOsc table_phase = kWavetableOscAbsent;  // block_active 2 = none
  float last_cents = std::bit_cast<float>(kAllOnesF32Bits);  // all ones: never a real pitch
  uint8_t last_free = 0;
  double phase = 0.0;                 // cycles 0..1
  double decay = 1.0;                 // s to 1e-5; +inf = none
  double attack = 0.0;                // s
  double base_cents = 0.0;
  double release_time = kInf;         // s; +inf = not scheduled
  uint64_t release_index = ~uint64_t{0};
  double start_phase = 0.0;           // cycles; 0 = none
  double delay = kInf;                // s after onset the envelope starts (at-release sources)
  float base_hz = 0.0f;
  float level = 0.0f;
  float tube = 0.0f;
  float ratio = 0.0f;                 // cached 2^(cents/1200)
  uint16_t wheel = kNoWheel;
  uint8_t phase_ready = 0;
  uint8_t present = 0;
  uint8_t gliding = 0;
  uint8_t gliding_latched = 0;
  uint8_t admitted_in_block = 0;
  uint8_t ended = 0;
  uint8_t starts_at_release = 0;
  uint8_t waveform = kWaveformDirectSine;
  // The render's caches, not note state: the decay base f32(1e-5) / |level|
  // and its logarithm for the level they were taken from (NaN: none yet),
  // the last exact decay value, and the rotation that follows `phase`.
  float env_level = std::numeric_limits<float>::quiet_NaN();
  double env_base = 0.0;
  double env_log_base = 0.0;
  PowAnchor env_anchor;
  SineRotor rotor;
};

// The slot every new voice and every unused slot starts from.
SourceSlot source_slot_template() noexcept;

struct ReleaseFade {
  uint64_t present = 0;
  double start = 0.0;   // s
  double end = 0.0;     // s
  double from = 0.0;    // level at start
};

// A low-pass biquad of the voice, q in decibel form with its cached gain.
struct VoiceBiquad {
  double q = 0.0;
  double q_gain = 1.0;
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double state[4] = {};  // x1, x2, y1, y2
};

struct StringLoss {
  uint64_t present = 0;
  VoiceBiquad first;
  VoiceBiquad second;
  double loss = 0.0;
  uint32_t countdown = 0;
};

struct CabinetRoute {
  uint64_t routed = 0;   // 1 = routed to a cabinet
  uint64_t cabinet = 0;
};

inline constexpr uint64_t kTremoloPresent = 0;
inline constexpr uint64_t kPartAbsent = 2;

struct Tremolo {
  uint64_t tag = kPartAbsent;   // 0 present, 2 absent
  SourceSlot lfo;               // base_hz = rate; phase, phase_ready used
  float offset = 0.0f;
  float depth = 0.0f;
};

inline constexpr uint64_t kLadderPresent = 0;
inline constexpr uint64_t kLadderCaptured = 1;
inline constexpr uint64_t kLadderNone = 2;

struct VoiceLadder {
  uint64_t tag = kLadderNone;   // 0 present, 1 release levels captured, 2 none
  double captured_filter = 0.0;
  double captured_amp = 0.0;
  double stages[4] = {};
  double factors[4] = {1.0, 1.0, 1.0, 1.0};
  double g = 0.0;
  double g_turn = std::numeric_limits<double>::quiet_NaN();  // the tan argument g is for
  double amp = 0.0;
  double amp_step = 0.0;
  float target_cutoff = 0.0f;
  float target_env_octaves = 0.0f;
  float target_resonance = 0.0f;
  float target_drive = 0.0f;
  float target_output = 0.0f;
  uint8_t glide_flags = 0;      // 1 cutoff, 2 env_octaves, 4 resonance, 8 drive, 16 output
  double base_key = 0.0;
  float cutoff = 0.0f;
  float env_octaves = 0.0f;
  float resonance = 0.0f;
  float drive = 0.0f;
  float output = 0.0f;
  EnvelopeParams filter_env;
  EnvelopeParams amp_env;
  float glide = 0.0f;
  uint8_t flags[3] = {};        // flags[0] = mono
  uint32_t countdown = 0;
  // 1: the envelope's decay has come to rest on its sustain (it stays there).
  uint8_t filter_settled = 0;
  uint8_t amp_settled = 0;
  double cutoff_octaves = std::numeric_limits<double>::quiet_NaN();  // the power below is of
  double cutoff_ratio = 0.0;                                         // 2^cutoff_octaves
};

struct IcePart {
  uint64_t tag = kPartAbsent;   // 0 present, 2 absent
  IceStage stage;
};

inline constexpr uint64_t kTinePresent = 0;

struct TinePart {
  uint64_t tag = kPartAbsent;   // 0 present, 2 absent
  TineVoice voice;
};

struct OrganPart {
  uint64_t tag = kOrganAbsent;  // 0 stops, 1 stops with percussion, 2 none
  uint8_t percussion_slot = 0;
  NoiseBurstKey click_key{kNoiseKindAbsent, 0.0, std::nullopt, 0.0, 0};  // kind 2 = no click
  uint64_t click_slot = 0;
  double click_hz = 0.0;
  double click_q = 0.0;
  float click_level = 0.0f;
  uint32_t tonewheel_flags = 0;
  float tonewheel_scale = 0.0f;
  uint8_t click_filter_present = 0;
  uint8_t click_filter_status = 255;
  BiquadCoeffs click_filter;
  double click_state[4] = {};   // x1, x2, y1, y2
  double click_position = 0.0;  // click playback: table entries
  double click_step = 0.0;      // entries per sample
  uint8_t click_started = 0;
  uint32_t gate_flags = 0;      // bit 0: gate present
  ContactTiming gate;
};

struct Knock {
  uint32_t present = 0;
  float x1 = 0.0f;
  float x2 = 0.0f;
  float amplitude = 0.0f;
  float c1 = 0.0f;
  float c2 = 0.0f;
  float decay = 0.0f;           // per-sample factor
  uint32_t state = 1;           // xorshift32
};

inline constexpr uint32_t kSweepCurve = 0;
inline constexpr uint32_t kSweepNone = 2;

struct Sweep {
  uint32_t kind = kSweepNone;
  double time = 0.0;            // s
  double q = 0.0;
  float from = 0.0f;            // Hz
  float to = 0.0f;              // Hz
  float cutoff = 0.0f;          // Hz, current
};

struct Drift {
  uint32_t present = 0;
  float smooth_x[kVoiceSlots] = {};   // first smoother stage per slot
  float smooth_y[kVoiceSlots] = {};   // second stage
  uint32_t state = 1;                 // xorshift32
  float coeff = 0.0f;
  float scale = 0.0f;
  // One per slot lane, so the per-sample step and the lanes read whole
  // vectors; the idle lane's stay 0.
  float offsets[kSlotLanes] = {};     // cents
  float steps[kSlotLanes] = {};
  uint32_t countdown = 0;
};

struct Voice {
  SourceSlot slots[kVoiceSlots];
  SlotLanes lanes;                    // the slots' render state when all are direct sines
  Ramp level;
  ReleaseFade release_trace;
  ReleaseFade release_fade;
  uint64_t first_index_present = 0;
  uint64_t first_index = 0;
  uint64_t admission_start = 0;
  double admission_time = 0.0;
  StringLoss string_loss;
  CabinetRoute cabinet;
  Tremolo tremolo;
  VoiceLadder ladder;
  IcePart ice;
  TinePart tine;
  OrganPart organ;
  PianoVoice piano_samples;
  Knock knock;
  Sweep sweep;
  PercussionHandle percussion;
  ResonatorHandle resonator;
  uint64_t layer = 0;
  uint64_t group = 0;
  double onset = 0.0;
  uint64_t onset_index = 0;
  double onset_offset = 0.0;          // onset * sr - onset_index, in (-1, 0]
  double sample_rate = 0.0;
  double note_level = 0.0;
  double attack = 0.0;
  double release = 0.0;
  double lp_q = 0.0;
  double lp_q_gain = 1.0;
  double lp_b0 = 1.0, lp_b1 = 0.0, lp_b2 = 0.0, lp_a1 = 0.0, lp_a2 = 0.0;
  double lp_state[4] = {};            // x1, x2, y1, y2
  float pan_left = 1.0f;
  float pan_right = 1.0f;
  double bend = 0.0;                  // semitones, -2..2
  double release_start = 0.0;         // s; +inf until released
  double end_time = 0.0;              // s; +inf = open
  Drift drift;
  float glide_cents = 0.0f;
  float glide_target = 0.0f;
  float glide_coeff = 0.0f;           // 0 = no glide
  float wheel_scale = -1.0f;
  uint8_t started = 0;
  uint8_t max_length = 0;
  uint8_t silent = 0;
  uint8_t has_partials = 0;
  uint8_t has_bowed = 0;
  uint8_t state = kVoiceFinished;
};

// A finished voice with every optional part absent and the default 1 kHz
// low-pass. Host thread, at engine build.
Voice voice_new(double sample_rate) noexcept;

// The voice low-pass design: w0 = 2 pi cutoff / sr, alpha divisor 10^(q/20).
void voice_lowpass_design(VoiceBiquad& filter, double cutoff, double q, double sample_rate) noexcept;

// Writes the voice's own low-pass (lp_*) from a design; the state is kept.
void voice_set_lowpass(Voice& voice, const VoiceBiquad& design) noexcept;

struct TineNoteParams;

inline constexpr uint64_t kPartTine = 0;       // 0 and 1: the tine record's own leading tag
inline constexpr uint64_t kPartTineAlt = 1;
inline constexpr uint64_t kPartIce = 2;
inline constexpr uint64_t kPartResonator = 3;
inline constexpr uint64_t kPartPercussion = 4;
inline constexpr uint64_t kPartNone = ~uint64_t{0};

// The family part handed to voice_start beside the layered parameters; only
// the values the start keeps of each family record.
struct VoiceStartPart {
  uint64_t kind = kPartNone;
  const TineNoteParams* tine = nullptr;
  const IceStageParams* ice = nullptr;
  double damper_values[2] = {};   // resonator
  uint8_t pad = 0;                // percussion
  uint8_t choke_group = 0;
};

// Turns the staging voice into a playing one. Returns 255 or an EngineError
// code; on failure the voice is partly written and must not be used.
uint8_t voice_start(Voice& voice, const NoteRecord& note, uint64_t layer, double sample_rate,
                    double now, const LayeredNoteParams& params, const VoiceStartPart& part) noexcept;

// Seed of the knock and drift generators for a note.
uint32_t voice_note_seed(double onset, double key, double sample_rate, uint32_t constant) noexcept;

inline constexpr uint32_t kKnockSeed = 0xBB67AE85u;
inline constexpr uint32_t kDriftSeed = 0x2545F491u;

// One drift update: eleven new draws through the two-stage smoothers; sets
// each slot's step toward the scaled output and restarts the countdown.
void drift_update(Drift& drift) noexcept;

uint32_t xorshift32(uint32_t state) noexcept;

// Commands.
void voice_release(Voice& voice, double at, double not_before) noexcept;
void voice_release_envelope(Voice& voice, double at, double length, double not_before) noexcept;
void voice_damp(Voice& voice, double at) noexcept;
void voice_set_level(Voice& voice, float level, uint64_t now, double sample_rate) noexcept;
void voice_set_bend(Voice& voice, double bend, uint64_t now, double sample_rate) noexcept;

// Voice envelope gain at engine time t (inline: every voice reads it per frame).
inline float voice_level_at(const Voice& v, double t) noexcept {
  const ReleaseFade& f = v.release_fade;
  if (f.present && t >= f.start) {
    if (t >= f.end) return 0.0f;
    const double x = std::clamp((f.end - t) / (f.end - f.start), 0.0, 1.0);
    return static_cast<float>(x * static_cast<double>(static_cast<float>(f.from)));
  }
  // A zero attack is legal and notes start at their onset: the first frame
  // of such a note is at full level rather than 0/0.
  const double x = (v.attack == 0.0 && t == v.onset) ? 1.0 : std::clamp((t - v.onset) / v.attack, 0.0, 1.0);
  return static_cast<float>(x * static_cast<double>(static_cast<float>(v.note_level)));
}

struct VoiceStatus {
  double bend = 0.0;
  uint64_t active_parts = 0;
  uint8_t released = 0;
  uint8_t finished = 0;
  uint8_t silent = 0;
};

VoiceStatus voice_status(const Voice& voice) noexcept;

struct MergeRatio {
  uint8_t present = 0;
  float ratio = 0.0f;
};

// Whether two resonator voices can merge at t, and their level ratio.
MergeRatio voices_mergeable(const Voice& a, const Voice& b, double t) noexcept;

}  // namespace vorn
