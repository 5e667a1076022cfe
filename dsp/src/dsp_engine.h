// The voice engine: 32 preallocated voice places and a staging voice, the
// engine sample clock, the per-layer tables the instruments share and the
// banks the resource preparation fills. One per Engine and sample rate.
//
// Threads: dsp_engine_new and the dsp_prepare_* calls run on the host thread
// while the engine is built (the only places that allocate); admission, the
// family starts, commands, sustain and dsp_render_frame run on the thread that
// renders, take no lock and allocate nothing.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dsp/src/bowed.h"
#include "dsp/src/engine_error.h"
#include "dsp/src/noise.h"
#include "dsp/src/note_params.h"
#include "dsp/src/open_strings.h"
#include "dsp/src/organ.h"
#include "dsp/src/organ_cabinet.h"
#include "dsp/src/partials.h"
#include "dsp/src/percussion_voice.h"
#include "dsp/src/piano/resources/resources.h"
#include "dsp/src/resonator_voice.h"
#include "dsp/src/rhodes/bank.h"
#include "dsp/src/voice.h"
#include "dsp/src/voice_render.h"
#include "dsp/src/waveform.h"
#include "dsp/src/waveshaper.h"

namespace vorn {

inline constexpr uint64_t kEngineVoices = 32;
inline constexpr uint64_t kLayerSlots = 27;
inline constexpr uint64_t kResonatorEventCap = 16;
inline constexpr uint64_t kScopeRing = 128;

// Records of families whose generators are built elsewhere; the starts take
// them by reference.
struct SampledNoteParams;
struct PercussionNoteParams;

// One place of the voice table. Occupied when `voice` holds a voice; live
// when occupied and not finished. A finished voice keeps its place and id
// until the next admission overwrites them.
struct VoiceEntry {
  uint32_t id = 0;
  std::optional<Voice> voice;
};

inline constexpr uint8_t kScopeRhodes = 0;     // reads the tine stage's sine table
inline constexpr uint8_t kScopeWaveforms = 1;  // reads the engine's waveform bank
inline constexpr uint64_t kScopePresent = 0;
inline constexpr uint64_t kScopeAbsent = 2;

// The shared oscillator capture of one layer slot, rendered once per frame
// and read by the layer's voices.
struct Scope {
  uint8_t kind = kScopeRhodes;
  uint64_t capture = kScopeAbsent;  // 0 present, 2 absent
  WavetableOsc osc[4] = {kWavetableOscAbsent, kWavetableOscAbsent, kWavetableOscAbsent,
                         kWavetableOscAbsent};
  ScopeSpec spec;
  uint64_t start_block = 0;  // engine clock / 128 when the scope was made
  float ring[2][kScopeRing] = {};
};

// Channel groups (four rates and gains compared numerically, and the count)
// and the channel count.
bool scope_spec_eq(const ScopeSpec& a, const ScopeSpec& b) noexcept;

struct DrawbarEntry {
  float target[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  float current[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};  // the smoothed levels voices read
  uint8_t active = 0;
};

struct MotorEntry {
  double phase = 0.0;  // cycles 0..1
  double rate = 0.0;   // Hz
  float depth = 0.0f;
  uint8_t active = 0;
};

inline constexpr uint8_t kPlaceLayered = 0;
inline constexpr uint8_t kPlaceTine = 1;
inline constexpr uint8_t kPlaceResonator = 2;
inline constexpr uint8_t kPlaceUnplayable = 3;  // a family whose generator this build lacks
inline constexpr uint8_t kPlaceSampled = 4;
inline constexpr uint8_t kPlacePercussion = 5;

struct ResonatorEvent {
  uint32_t voice_id = 0;
  uint8_t kind = 0;
};

// The frame's ladders side by side: the layered voices with a ladder render
// up to it first, their ladders run at once, and each voice's rest of the
// frame follows in place order. Held in the engine so the frame allocates
// nothing.
struct LadderFrame {
  uint32_t places = 0;   // places whose voice rendered up to its ladder this frame
  uint32_t sourced = 0;  // those of them that have a sample this frame
  uint64_t count = 0;
  std::array<uint8_t, kEngineVoices> index{};  // by place: the voice's lane
  std::array<Voice*, kEngineVoices> voices{};
  std::array<double, kEngineVoices> input{};
  std::array<double, kEngineVoices> output{};
  std::array<VoiceSource, kEngineVoices> sources{};
};

// Layered voices that render a run of frames at once inside a block (see
// dsp_render_block): each one's samples for the frames of the run, taken
// frame by frame in place order as the frame would give them.
struct VoiceRuns {
  uint32_t places = 0;  // places whose voice renders in the run
  std::array<uint8_t, kEngineVoices> sourced{};  // by place: the frames that have a sample
  std::array<VoiceSource, kEngineVoices> sources{};
  std::array<std::array<float, kVoiceRunFrames>, kEngineVoices> s{};  // ladder in, then out
  std::array<std::array<float, kVoiceRunFrames>, kEngineVoices> side{};  // a bowed voice's
  uint32_t bowed = 0;  // places whose bowed section rendered in the run
  std::array<std::array<SamplePair, kVoiceRunFrames>, kEngineVoices> pairs{};
  // 1: every sounding place renders in the run, and `mix` holds each frame's
  // sum of their samples in place order.
  uint8_t mixed = 0;
  uint8_t least = 0;  // the fewest frames with a sample among the run's voices
  std::array<SamplePair, kVoiceRunFrames> mix{};
};

struct DspEngine {
  std::optional<IceBank> stage_noise;  // the strings family's ice bank
  std::optional<RhodesBank> rhodes;    // the shared tine stage
  VoiceEntry staging;                  // always holds a voice
  std::array<VoiceEntry, kEngineVoices> voices;
  std::optional<OrganClick> organ_click;  // settings absent: an organ without click
  std::optional<std::vector<OpenStrings>> open_strings;  // sympathetic banks, at most 4 used
  std::optional<OrganDestinations> organ;  // the organ cabinets; nothing in this system builds them
  std::array<ResonatorEvent, kResonatorEventCap> events{};
  std::array<MotorEntry, kLayerSlots> motors{};
  double sample_rate = 0.0;
  uint64_t clock = 0;  // frames rendered so far
  // Places in the order they were last admitted, oldest first; each once.
  std::array<uint8_t, kEngineVoices> admission_order{};
  uint64_t admission_count = 0;
  std::optional<std::array<Wavetable, 4>> waveforms;  // by waveform code
  std::optional<std::array<Scope, kLayerSlots>> scopes;
  std::optional<std::array<std::optional<NoiseBurst>, kLayerSlots>> layer_noise;
  std::optional<std::array<DrawbarEntry, kLayerSlots>> drawbars;
  float drawbar_coeff = 0.0f;  // the 10 ms smoothing step, set with the drawbar table
  std::optional<std::vector<PartialsState>> partials;  // one per place
  std::optional<std::vector<BowedSection>> bowed;      // one per place
  std::optional<Tonewheels> tonewheels;
  std::optional<ResonatorVoices> resonators;  // one slot per place
  std::optional<std::vector<PercussionVoice>> percussion;  // drum pads, one per place
  // The loaded samples sampled voices play; nothing in this system fills an
  // arena, so it stays absent and sampled notes are refused NotPrepared.
  std::optional<PianoResources> piano_samples;
  uint64_t organ_layer = 0;  // the slot reserved for the engine's own organ destinations
  uint64_t group_count = 1;
  uint64_t horizon = 0;  // sample index at the end of the block being rendered
  uint64_t strike_count = 0;
  uint64_t next_choke_check = 0;
  uint64_t event_count = 0;
  // Places whose voice may still sound: set at admission, cleared by the
  // frame once it sees the voice finished, so finished places cost nothing.
  uint32_t sounding_places = 0;
  // Each place's render path, fixed at admission (kPlace* below), so the
  // frame dispatches without reading the voice's family parts.
  std::array<uint8_t, kEngineVoices> place_family{};
  LadderFrame ladders;
  VoiceRuns runs;
  // 0: every voice runs its own ladder where the frame would run them side by
  // side (the same samples, at more cost).
  uint8_t ladders_side_by_side = 1;
  uint8_t wheels_wanted = 0;  // a layered voice read the tonewheels this frame
  uint8_t sustain = 0;
};

// ---- Construction, layers, admission ----

// A rate that is not finite and positive gives InvalidSampleRate.
EngineResult<std::unique_ptr<DspEngine>> dsp_engine_new(double sample_rate);

// On success `noise` is the table the slot held before (possibly none); on
// failure it is the table the caller gave, handed back unchanged.
struct LayerInstall {
  uint8_t status = kEngineOk;
  std::optional<NoiseBurst> noise;
};

LayerInstall dsp_install_layer(DspEngine& engine, uint64_t slot, std::optional<NoiseBurst> noise);

// The layer's own noise table, or null when the table or the entry is absent.
const NoiseBurst* dsp_layer_noise_get(
    const std::optional<std::array<std::optional<NoiseBurst>, kLayerSlots>>& table, uint64_t slot);

// The sampled-piano tone record of an admission; null when the voice has none.
struct PianoTone {
  const SampledNoteParams* params = nullptr;
  uint8_t tone_only = 0;  // tag bit 0: build the tone part alone
};

// Admits the staging voice into the lowest free place; the voice index or the
// code. Called by the family starts after their own checks.
EngineResult<uint64_t> dsp_admit_voice(DspEngine& engine, uint32_t id, const NoteRecord& note,
                                       uint64_t group, uint64_t slot,
                                       const LayeredNoteParams& params, PianoTone piano_tone,
                                       const VoiceStartPart& extra, bool route_to_cabinet,
                                       uint64_t cabinet);

// ---- Commands ----

enum EngineCommandCode : uint32_t {
  kCommandScannerSetting = 0,
  kCommandRotarySpeed = 1,
  kCommandRelease = 2,
  kCommandDamp = 3,
  kCommandPitchBend = 4,
  kCommandLevel = 5,
  kCommandKill = 6,
  kCommandRetarget = 7,
  kCommandUpdate = 8,
};

// New live values of a ladder part: bit i of `flags` sets value i (cutoff,
// env octaves, resonance, drive, output).
struct LadderUpdate {
  float values[5] = {};
  uint8_t flags = 0;
};

// A command to a sounding voice by id. `value` is the Release time (when
// `has_time`), the PitchBend semitones, the Level or the Retarget key;
// ScannerSetting and RotarySpeed carry their index in `voice_id`.
struct EngineCommand {
  uint32_t code = kCommandKill;
  uint32_t voice_id = 0;
  uint8_t has_time = 0;
  double value = 0.0;
  BowedUpdate bowed;
  LadderUpdate ladder;
};

uint8_t dsp_command(DspEngine& engine, const EngineCommand& command) noexcept;

// Sets the ladder's live values named by the flags and accumulates them as
// pending for the render; returns the flags.
uint8_t voice_live_update(VoiceLadder& ladder, const LadderUpdate& update) noexcept;

void dsp_set_sustain(DspEngine& engine, bool down) noexcept;

// ---- Frame render ----

// Adds one stereo frame of everything to `out` and advances the clock; 255,
// or the code of a generator that failed (the clock then stays).
uint8_t dsp_render_frame(DspEngine& engine, float out[2]) noexcept;

// The `frames` frames of one host block into `left` and `right` (each frame
// as dsp_render_frame would give it), with nothing changing the engine in
// between, so steady voices render several frames at once. Stops after a
// frame that failed or is not finite; returns the frames before it.
uint32_t dsp_render_block(DspEngine& engine, float* left, float* right, uint32_t frames) noexcept;

// Renders one frame of a scope into its rings at `index` & 127.
void scope_capture(Scope& scope, uint64_t index, const Wavetable& bank) noexcept;
float scope_read(const Scope& scope, uint64_t channel, uint32_t position) noexcept;

// ---- Family starts (status 255 or an EngineError code) ----

uint8_t dsp_start_layered(DspEngine& engine, uint32_t voice_id, const NoteRecord& note,
                          const LayeredNoteParams& params, uint64_t group, uint64_t slot) noexcept;
uint8_t dsp_start_tine(DspEngine& engine, uint32_t voice_id, const NoteRecord& note,
                       const TineNoteParams& params, uint64_t group, uint64_t slot) noexcept;
uint8_t dsp_start_sampled(DspEngine& engine, uint32_t voice_id, const NoteRecord& note,
                          const SampledNoteParams& params, bool tone_only, uint64_t group,
                          uint64_t slot) noexcept;
uint8_t dsp_start_strings(DspEngine& engine, uint32_t voice_id, const NoteRecord& note,
                          const LayeredNoteParams& params, const IceStageParams& stage,
                          uint64_t group, uint64_t slot) noexcept;
uint8_t dsp_start_resonator(DspEngine& engine, uint32_t voice_id, const NoteRecord& note,
                            const ResonatorNoteParams& params, const PianoModel& model,
                            uint64_t group, uint64_t slot) noexcept;
uint8_t dsp_start_percussion(DspEngine& engine, uint32_t voice_id, const NoteRecord& note,
                             const PercussionNoteParams& params, uint64_t group,
                             uint64_t slot) noexcept;
uint8_t dsp_start_tonewheel(DspEngine& engine, uint32_t voice_id, const NoteRecord& note,
                            const LayeredNoteParams& params, bool route_to_cabinet,
                            uint64_t cabinet, uint64_t group, uint64_t slot) noexcept;

// ---- Resource preparation (host thread, before rendering starts) ----

EngineResult<std::array<Wavetable, 4>> waveforms_prepare(double sample_rate);
uint8_t dsp_prepare_tine(DspEngine& engine, std::span<const double> host_noise,
                         const NoiseBurstKey& key);
uint8_t dsp_prepare_strings(DspEngine& engine, const NoiseBurstKey& key);
uint8_t dsp_prepare_organ(DspEngine& engine, const std::optional<NoiseBurstKey>& click);
uint8_t dsp_prepare_bowed(DspEngine& engine);
uint8_t dsp_prepare_partials(DspEngine& engine);
uint8_t dsp_prepare_resonator(DspEngine& engine);
uint8_t dsp_prepare_percussion(DspEngine& engine);
// Installs the waveform bank unless it exists (the after-start rule applies
// to building it).
uint8_t dsp_prepare_waveforms(DspEngine& engine);

// Drops the sample holds of every finished voice (once each); nothing
// without an arena.
void dsp_release_finished_samples(DspEngine& engine) noexcept;

// Whether any place holds a live voice.
bool dsp_any_live(const DspEngine& engine) noexcept;

inline constexpr uint64_t kOpenStringBanks = 4;

// `count` unassigned sympathetic banks at the rate.
std::vector<OpenStrings> open_strings_banks_build(double sample_rate, uint64_t count);

}  // namespace vorn
