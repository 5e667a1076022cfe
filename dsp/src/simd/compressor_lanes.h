// The bus compressor's input-only per-sample work and its gain sine, side by
// side in f64 lanes chosen at run time for the machine. Every f32 step of the
// scalar text is taken in f64 and rounded to f32 at once, which gives its f32
// result exactly; the exponential, logarithm and sine are the lanes' own f64
// evaluators, rounded to f32 within one f32 ulp of the exact value. Any
// thread; nothing allocates.
#pragma once
#include <cstddef>

namespace vorn {

struct CompressorLaneCurve {
  float threshold = 1.0f;
  float knee_top = 1.0f;
  float knee_rate = 5.0f;
  float knee_top_db = 0.0f;
  float knee_top_out_db = 0.0f;
  float ratio = 1.0f;
  float detector_rate = 1.0f;
  float detector_floor_step = 0.0f;
};

// For k < n: the curve gain h of the louder channel (1 for a level at
// or below 0.0001, NaN for a non-finite level) and the detector's recovery
// step for it (the floor step from h 0.8 up).
void compressor_lanes_gain(const CompressorLaneCurve& c, const float* left, const float* right,
                           size_t n, float* h, float* step) noexcept;

// The same for one sample, bit for bit; the step is computed only where h is
// above `detector` (it is 1 elsewhere).
void compressor_lanes_gain_one(const CompressorLaneCurve& c, float left, float right,
                               float detector, float* h, float* step) noexcept;

// sin(position * pi / 2) for k < n.
void compressor_lanes_sine(const float* position, size_t n, float* out) noexcept;

// The same for one position, bit for bit.
float compressor_lanes_sine_one(float position) noexcept;

// The lanes' evaluators alone, on f32 arguments, rounded to f32:
// e^x, log10 x, 10^x and sin x.
void compressor_lanes_eval(int which, const float* x, size_t n, float* out) noexcept;

}  // namespace vorn
