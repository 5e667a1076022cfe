// The per-voice stage of a strings note: it mixes the voice's three string
// tones, body and partial oscillators with a filtered noise burst it plays
// from a prepared table, then drives the tape shaper at twice the rate
// through its amplitude curve, a gain, a high shelf and a highpass. Built at
// voice start from the note's IceStageParams; every call runs on the audio
// thread and allocates nothing.
#pragma once
#include <cstdint>
#include <span>

#include "dsp/src/biquad.h"
#include "dsp/src/engine_error.h"
#include "dsp/src/note_params.h"
#include "dsp/src/rhodes/tine_voice.h"
#include "dsp/src/waveshaper.h"

namespace vorn {

// One voice biquad in direct form I, double precision.
struct IceFilter {
  BiquadCoeffs c;
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
};

inline constexpr int kIceInputs = 9;  // string 0..2 (triangle, saw), body, partial, noise

struct IceStage {
  IceStageParams params;
  double position = 0.0;  // noise table read position, table samples
  double rate = 1.0;      // table samples per output sample
  IceFilter noise_lowpass;
  OversampledShaper shaper;
  IceFilter high_shelf;
  IceFilter highpass;
  uint8_t started = 0;
  ScopeSpec scope;  // the tape motion the layer runs for it, from the LFO table
};

// The stage for one note at the rate; a filter that cannot be designed
// answers with its code and builds nothing.
EngineResult<IceStage> ice_stage_new(double sample_rate, const IceStageParams& params) noexcept;

// The same, built in place (the voice start's staging voice); 255 or the code.
uint8_t ice_stage_init(IceStage& stage, double sample_rate, const IceStageParams& params) noexcept;

// The next filtered noise sample. `onset_fraction` is the exact onset in
// samples minus the first sample index, in (-1, 0]; the pitch (cents) is
// taken at 128-sample boundaries and on the first call.
float ice_bank_play(IceStage& stage, std::span<const float> table, uint64_t clock,
                    double onset_fraction, float cents, bool playing) noexcept;

// The weighted sum of the nine inputs at t seconds after the onset.
float ice_stage_mix(const IceStage& stage, const float (&inputs)[kIceInputs], double t) noexcept;

// The filtered mix through amplitude curve, tape shaper, gain, high shelf
// and highpass.
float ice_stage_drive(IceStage& stage, float x, double t, const IceBank& bank) noexcept;

}  // namespace vorn
