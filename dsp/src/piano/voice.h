// The sampled piano voice: up to two loaded samples of one note (two
// velocity layers or two zones, weighted), each through a SamplePlayback at
// the note's rate, summed through a lowpass and a low shelf, with optional
// mechanics: a hammer noise at the onset, a damper noise and damper decay at
// the release, stereo width and pan. It is the sampled family's part of an
// engine Voice. Built at note start and rendered one frame at a time on the
// engine's thread; nothing here allocates, locks or does I/O.
#pragma once
#include <cstdint>

#include "dsp/src/biquad.h"
#include "dsp/src/engine_error.h"
#include "dsp/src/note_params.h"
#include "dsp/src/piano/resources/resources.h"
#include "dsp/src/sample/playback.h"

namespace vorn {

inline constexpr int64_t kPianoVoiceNone = -1;
inline constexpr int64_t kPianoVoicePresent = 0;
inline constexpr uint64_t kPianoLayerFilled = 0;
inline constexpr uint64_t kPianoLayerUnused = 2;

inline constexpr uint8_t kMechanicsPresent = 0;
inline constexpr uint8_t kMechanicsArmed = 1;
inline constexpr uint8_t kMechanicsAbsent = 2;

// One played sample.
struct PianoVoiceLayer {
  uint64_t tag = kPianoLayerUnused;  // 0 filled, 2 unused
  SamplePlayback playback;
  PianoResourceHandle handle;
  double applied_end = 0.0;  // s; +inf until the voice sets an end
  float gain = 0.0f;
};

// A band-passed, smoothed noise burst with a decaying envelope.
struct PianoNoiseBurst {
  BiquadCoeffs band;
  double state[4] = {};  // x1, x2, y1, y2
  float smoothed = 0.0f;
  float coeff = 0.0f;
  float level = 0.0f;
  float decay = 0.0f;  // per sample
  float envelope = 0.0f;
  uint8_t fired = 0;
};

struct FilterActivity {
  double ring = 0.0;  // samples
  uint64_t keep_alive = 0;
  uint8_t active = 1;
};

// Two lanes of doubles, left and right, run as one: the same operations in
// the same order as two channels apart.
typedef double StereoLanes __attribute__((vector_size(16)));

// One filter for both channels: shared coefficients, per-channel
// direct-form-I state.
struct PianoFilter {
  BiquadCoeffs c;
  StereoLanes x1 = {0, 0}, x2 = {0, 0}, y1 = {0, 0}, y2 = {0, 0};
};

// What the engine Voice keeps for sample k: the end time it sets at the
// release, whether the slot sounds, and whether the playback has ended.
struct PianoEnvelopeSlot {
  double end_time = 0.0;  // s; +inf while open
  uint8_t active = 1;
  uint8_t ended = 0;
};

struct PianoVoice {
  int64_t tag = kPianoVoiceNone;  // -1 none, 0 a sampled-piano part
  PianoVoiceLayer layers[2];
  uint8_t release = 0;  // 1 once the Voice was released at a finite time
  double release_time = 0.0;
  uint8_t mechanics = kMechanicsAbsent;
  double damper_time = 0.0;
  PianoNoiseBurst hammer;
  PianoNoiseBurst damper_noise;
  double sample_rate = 0.0;
  float pan_gains[2] = {1.0f, 1.0f};
  uint32_t noise_state = 1;
  float damper_factor = 1.0f;
  float damper_decay = 1.0f;
  float width = 1.0f;
  FilterActivity lowpass_activity;
  FilterActivity shelf_activity;
  SampledNoteParams note;
  double onset = 0.0;
  PianoFilter lowpass;
  PianoFilter shelf;
  uint64_t channels_in_use = 1;
  double align = 0.0;
  uint8_t built = 0;
  uint8_t holding = 0;
};

struct PianoFrame {
  uint8_t status = kEngineOk;
  float left = 0.0f;
  float right = 0.0f;
};

bool sampled_note_is_valid(const SampledNoteParams& params) noexcept;

// The tone part alone (filters, mechanics); not built, so it plays nothing.
EngineResult<PianoVoice> piano_voice_tone_new(double sample_rate, double onset,
                                              const SampledNoteParams& params) noexcept;

// The tone part with its samples found in the arena's sample index.
EngineResult<PianoVoice> piano_voice_new(const PianoResources& arena, double sample_rate,
                                         uint64_t clock, double onset,
                                         const SampledNoteParams& params) noexcept;

// `handles` beyond the note's sample count must be absent.
uint8_t piano_voice_choose_samples(PianoVoice& voice, const PianoResources& arena,
                                   double sample_rate, uint64_t clock,
                                   const std::optional<PianoResourceHandle> (&handles)[2],
                                   double bend) noexcept;

uint8_t piano_voice_hold_samples(PianoVoice& voice, PianoResources& arena) noexcept;
void piano_voice_release_samples(PianoVoice& voice, PianoResources& arena) noexcept;

PianoFrame piano_voice_render(PianoVoice& voice, const PianoResources& arena,
                              PianoEnvelopeSlot (&slots)[2]) noexcept;

// A pitch bend in semitones (the caller clamps it to -2..2).
uint8_t piano_voice_apply(PianoVoice& voice, double bend) noexcept;

bool piano_voice_is_finished(const PianoVoice& voice) noexcept;

}  // namespace vorn
