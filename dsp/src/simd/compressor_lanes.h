// The bus compressor's input-only per-sample work and its gain sine, side by
// side in vector lanes chosen at run time for the machine. The f32 steps of the
// scalar text run in f32 lanes, which give the same IEEE results; the
// exponential, logarithm and sine are the lanes' own f64
// evaluators, rounded to f32 within one f32 ulp of the exact value. The two
// powers (the curve above the knee and the detector's recovery factor) are
// each one exponential of an f64 argument, not a chain of f32 dB steps. Any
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

// The detector's and the position's recurrences over n samples in which the
// coefficient and target hold, bit for bit the per-sample text: per sample the
// detector falls to h[k] at once or rises by step[k] of the distance, and the
// position moves toward the target (or up by the coefficient where that is 1
// or more); the positions go to position_out, the last detector and position
// back in place.
void compressor_lanes_detector(const float* h, const float* step, size_t n, float coefficient,
                               float target, float* detector, float* position,
                               float* position_out) noexcept;

// The detector's recurrence of the same alone.
void compressor_lanes_detector_only(const float* h, const float* step, size_t n,
                                    float* detector) noexcept;

// sin(position * pi / 2) for k < n.
void compressor_lanes_sine(const float* position, size_t n, float* out) noexcept;

// The same for one position, bit for bit.
float compressor_lanes_sine_one(float position) noexcept;

// The lanes' evaluators alone, on f32 arguments, rounded to f32:
// e^x (which 0 and 2), ln x (1), sin x (3) and the recovery factor's e^x (4).
void compressor_lanes_eval(int which, const float* x, size_t n, float* out) noexcept;

}  // namespace vorn
