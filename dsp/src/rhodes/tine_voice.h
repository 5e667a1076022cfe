// The generator state of one tine (electric-piano) note inside a Voice: its
// parameter check, construction, pedal and release logic with the damper
// model, the silence estimate, and the per-sample render. Construction and
// every event run on the audio thread at note start or on a voice command;
// nothing here allocates or fails by exception.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "dsp/src/biquad.h"
#include "dsp/src/engine_error.h"
#include "dsp/src/noise.h"
#include "dsp/src/note_params.h"
#include "dsp/src/rhodes/tine_params.h"
#include "dsp/src/sample_pair.h"
#include "dsp/src/waveshaper.h"

namespace vorn {

// The scope a voice's tine part or ice stage asks of its layer.
struct ScopeSpec {
  float osc0_rate = 0.0f;
  float osc0_gain = 0.0f;
  float osc1_rate = 0.0f;
  float osc1_gain = 0.0f;
  uint64_t count0 = 0;
  float osc2_rate = 0.0f;
  float osc2_gain = 0.0f;
  float osc3_rate = 0.0f;
  float osc3_gain = 0.0f;
  uint64_t count1 = 0;
  uint64_t channels = 0;
};

// Decides once per 128-sample block whether a stage runs: open while its
// input is active and for `hold` seconds after it last was.
struct TineStageGate {
  uint8_t valid = 0;
  uint64_t block = 0;
  double last_active = 0.0;
  double hold = 0.0;
  uint8_t input = 0;
  uint8_t result = 0;
};

enum TineGate : int {
  kGateHammer = 0,
  kGateShaper,
  kGateHighpass,
  kGateLowShelf,
  kGateHighShelf,
  kGateLowpass,
  kGateDelay,
  kTineGates,
};

struct TineSimpleRelease {
  uint8_t present = 0;
  double start = 0.0;  // s
  double end = 0.0;    // s
  float level = 0.0f;  // fades geometrically from here to 1e-4
};

struct TinePitchCache {
  float cents = 0.0f;
  uint8_t held = 0;
  float factor = 1.0f;  // 2^(cents / 1200)
};

// Follows a BreakpointCurve sample by sample: exact at the first sample a
// block reads, then stepped by the stage's per-sample ratio while the rest
// of the block lies inside one stretch of one stage (exact again per sample
// when a stage boundary falls inside the block).
struct CurveCursor {
  uint64_t block = ~uint64_t{0};
  uint8_t stepping = 0;
  double value = 0.0;
  double ratio = 1.0;
};

inline constexpr uint8_t kDamperHeld = 0;
inline constexpr uint8_t kDamperDamping = 1;
inline constexpr uint8_t kDamperNone = 2;

inline constexpr int kTineSlots = 6;  // the Voice's oscillator and noise slots 0..5

// The voice's 2x shaper state: f32 rings, as its folded dot products read them.
struct TineShaper {
  ShaperRing input;
  ShaperRing even;
  ShaperRing odd;
  float pending = 0.0f;  // shaped odd-phase value, entering `odd` at the next step
};

struct TineVoice {
  uint8_t first_present = 0;
  uint64_t first_sample = 0;  // first rendered sample at or after the start sample

  TineNoteParams params;

  TineSimpleRelease release;

  uint8_t source_end_present[kTineSlots] = {};
  uint64_t source_end[kTineSlots] = {};

  uint8_t damper_noise_armed = 0;
  double damper_noise_at = 0.0;  // s

  TineStageGate gates[kTineGates];

  uint32_t pickup_on = 0;
  float pickup_a = 0.0f, pickup_m = 0.0f, pickup_g1 = 0.0f, pickup_c = 0.0f, pickup_s = 0.0f,
        pickup_g2 = 0.0f, pickup_reed = 0.0f;

  TinePitchCache pitch[kTineSlots];

  // Damper model.
  double damper_start = 0.0;  // s
  double damper_level = 1.0;
  double damper_factor = 1.0;    // per sample
  double damper_rate = 0.0;      // per s
  double damper_duration = 0.0;  // s
  double tail = 1.0;
  double fade_start = 0.0;  // s; +inf while no fade is due
  double fade_gain = 1.0;
  double fade_factor = 1.0;
  float damper_start_level = 0.0f;
  uint32_t countdown = 0;
  uint8_t damper_state = kDamperNone;

  double onset = 0.0;           // s
  double admission_time = 0.0;  // s
  double sample_rate = 0.0;

  float fm_ring[128] = {};  // modulator output times index, by sample index mod 128

  BiquadChannel hammer_bp, highpass, low_shelf, high_shelf, lowpass;
  TineShaper shaper;

  double hammer_position = 0.0;
  BiquadChannel damper_bp[2];
  uint64_t damper_noise_index = 0;

  double tail_factor = 1.0;
  double key = 0.0;

  // The index sweep as a one-stage curve, and the cursors of the tone,
  // carrier, bell and tonebar levels and of the sweep.
  BreakpointCurve index_curve;
  CurveCursor cursors[5];

  double pan_cos = 0.0, pan_sin = 0.0;
  float pan_position = 0.0f;  // NaN until the gains are computed

  float envelope = 1.0f;         // current envelope level
  float previous_pickup = 0.0f;  // for the "emf" output
  float emf_scale = 0.0f;
  float quick_stop_level = 1.0f;
  float damper_strength = 0.0f;  // k

  uint8_t started = 0;
  uint8_t hammer_set = 0;
  uint8_t damped = 0;
  uint8_t pedal_down = 0;
  uint8_t silent = 0;

  // What the engine's admission compares with the layer.
  NoiseBurstKey noise_key;
  ScopeSpec scope;

  // Start placement, fixed at construction: the start sample, the onset's
  // sub-sample remainder and the offset the oscillators start from.
  uint64_t start_sample = 0;
  double start_frac = 0.0;
  double start_offset = 0.0;
};

// The start guard: false refuses the note (InvalidParameter).
bool tine_params_is_valid(const TineNoteParams& params) noexcept;

// The voice for one note, admitted at `admission_time`; a filter design's
// error code when one fails.
EngineResult<TineVoice> tine_voice_new(double sample_rate, const NoteRecord& note,
                                       double admission_time,
                                       const TineNoteParams& params) noexcept;

// The same, built in place (the voice start's staging voice); 255 or the
// failing design's code.
uint8_t tine_voice_init(TineVoice& voice, double sample_rate, const NoteRecord& note,
                        double admission_time, const TineNoteParams& params) noexcept;

// The general voice parameters a tine note is admitted with: slots 0..3 the
// tone, carrier, modulator and bell on the sine table, slot 4 the hammer
// noise, slot 5 the tonebar when there is one; no optional part.
LayeredNoteParams tine_layered_params(const TineNoteParams& params) noexcept;

// True when a pending simple release became a pedal-held damper.
bool tine_voice_set_pedal(TineVoice& voice, bool down, double time) noexcept;

struct TineRelease {
  double start = 0.0;  // s
  float level = 0.0f;
};

TineRelease tine_voice_release(TineVoice& voice, double release_time, double now,
                               double release_seconds) noexcept;

// When the voice is expected to fall below 1e-5 of its peak.
double tine_voice_time_to_silence(const TineVoice& voice, double now,
                                  double release_seconds) noexcept;

// The quick stop: a 6 ms fade from the current level.
void tine_voice_quick_stop(TineVoice& voice, double now) noexcept;

// A new note of the same key on the same layer: an earlier voice in its
// damper model fades out over 30 ms from the later of `onset` and its
// damper start.
void tine_voice_restrike(TineVoice& voice, double onset) noexcept;

// Whether the damper model is in force (the voice engine then ends the voice
// by its silence rather than by its release length).
inline bool tine_voice_in_damper_model(const TineVoice& v) noexcept {
  return v.damper_state != kDamperNone;
}

struct TineDelayLine;
struct Wavetable;
struct Voice;

// What one sample of a tine voice reads besides the voice: the bank's sine
// wavetable, hammer table (or the layer's own), curve and filter, the delay
// line of the voice's place, and the layer's two instrument modulators at
// this sample.
struct TineRenderInputs {
  const Wavetable* wavetable = nullptr;
  std::span<const float> noise;
  const ShaperCurve* curve = nullptr;
  const OversamplingFir* fir = nullptr;
  TineDelayLine* line = nullptr;
  float modulators[2] = {};
};

// One stereo sample at engine sample n; `level` is the Voice's level-ramp
// value for this sample.
SamplePair tine_voice_render(const TineRenderInputs& inputs, TineVoice& tine, uint64_t n,
                             Voice& voice, float level) noexcept;

// The layer's instrument modulator values at sample n: each the sum of its
// sine LFOs, depth-scaled.
void tine_modulator_values(const LfoTable& table, uint64_t n, double sample_rate,
                           float out[2]) noexcept;

}  // namespace vorn
