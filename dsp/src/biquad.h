// Second-order sections: the chain designer (cookbook forms), the voice
// designer (single-precision parameters, q in dB for low- and high-pass), the
// ring-time estimate used to size tails, and the one way a section runs on a
// stereo pair. Designers are pure and allocation-free, callable from any
// thread (blocks call them from the audio thread at control rate).
#pragma once
#include <cstdint>

#include "dsp/src/engine_error.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

enum class FilterShape : uint8_t {
  Lowpass = 0,
  Highpass = 1,
  Bandpass = 2,  // constant 0 dB peak gain
  LowShelf = 3,
  HighShelf = 4,
  Peak = 5,
};

// Normalised by a0: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
struct BiquadCoeffs {
  double b0 = 1.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;
};

// One channel of a section: coefficients then direct-form-I state.
struct BiquadChannel {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
};

// One section of a stereo filter; each channel keeps its own copy of the coefficients.
struct BiquadSection {
  BiquadChannel left;
  BiquadChannel right;
};

// Chain blocks: frequency clamped to [1, 0.49 * rate], q below 0.01 acts as 0.01.
EngineResult<BiquadCoeffs> biquad_design(FilterShape shape, double sample_rate, double frequency, double q,
                                         double gain_db) noexcept;

// Voices and the bus low-pass: parameters rounded to f32, frequency clamped to
// [0, rate / 2] with exact special cases at both ends, q in dB for low- and
// high-pass, shelves ignore q.
EngineResult<BiquadCoeffs> voice_biquad_design(FilterShape shape, double sample_rate, double frequency, double q,
                                               double gain_db) noexcept;

// The voice low-pass with resonance in dB (Q = 10^(resonance_db / 20)).
BiquadCoeffs biquad_lowpass_coeffs(double frequency, double sample_rate, double resonance_db) noexcept;

// Samples until the impulse response stays below 2^-15, within [0, limit];
// the limit for unstable or non-finite cases. limit must be >= 0.
double biquad_ring_time(const BiquadCoeffs& c, double limit) noexcept;

inline void biquad_channel_set(BiquadChannel& ch, const BiquadCoeffs& c) noexcept {
  ch.b0 = c.b0;
  ch.b1 = c.b1;
  ch.b2 = c.b2;
  ch.a1 = c.a1;
  ch.a2 = c.a2;
}

inline void biquad_section_set(BiquadSection& s, const BiquadCoeffs& c) noexcept {
  biquad_channel_set(s.left, c);
  biquad_channel_set(s.right, c);
}

// Full f64 step; no flushing.
inline double biquad_channel_process(BiquadChannel& ch, double x) noexcept {
  const double y = (((ch.b0 * x + ch.b1 * ch.x1) + ch.b2 * ch.x2) - ch.a1 * ch.y1) - ch.a2 * ch.y2;
  ch.x2 = ch.x1;
  ch.x1 = x;
  ch.y2 = ch.y1;
  ch.y1 = y;
  return y;
}

// Each output rounded to f32; a cascade feeds the rounded value on.
inline SamplePair biquad_section_process(BiquadSection& s, SamplePair in) noexcept {
  const auto l = static_cast<float>(biquad_channel_process(s.left, static_cast<double>(in.left)));
  const auto r = static_cast<float>(biquad_channel_process(s.right, static_cast<double>(in.right)));
  return SamplePair{l, r};
}

inline SamplePair biquad_section_process(BiquadSection& s, float left, float right) noexcept {
  return biquad_section_process(s, SamplePair{left, right});
}

inline void biquad_channel_clear(BiquadChannel& ch) noexcept { ch.x1 = ch.x2 = ch.y1 = ch.y2 = 0.0; }

inline void biquad_section_clear(BiquadSection& s) noexcept {
  biquad_channel_clear(s.left);
  biquad_channel_clear(s.right);
}

// The step a sleeping chain takes: input 0, and only while some state is non-zero.
inline void biquad_channel_idle(BiquadChannel& ch) noexcept {
  if (ch.x1 != 0.0 || ch.x2 != 0.0 || ch.y1 != 0.0 || ch.y2 != 0.0) biquad_channel_process(ch, 0.0);
}

inline void biquad_section_idle(BiquadSection& s) noexcept {
  biquad_channel_idle(s.left);
  biquad_channel_idle(s.right);
}

inline bool biquad_channel_at_rest(const BiquadChannel& ch) noexcept {
  return ch.x1 == 0.0 && ch.x2 == 0.0 && ch.y1 < 1e-60 && ch.y1 > -1e-60 && ch.y2 < 1e-60 && ch.y2 > -1e-60;
}

inline bool biquad_section_at_rest(const BiquadSection& s) noexcept {
  return biquad_channel_at_rest(s.left) && biquad_channel_at_rest(s.right);
}

}  // namespace vorn
