// Pieces the feedback-network reverbs share: sample counts from seconds, the
// eight-point Hadamard mix and the first-order sections they run per line.
// Pure inline arithmetic; safe on any thread, allocates nothing.
#pragma once
#include <array>
#include <cmath>
#include <cstdint>

#include "dsp/src/numeric.h"

namespace vorn {

// Truncating count: negative and NaN give 0, 2^64 and above the largest u64.
inline uint64_t count_floor(double x) noexcept { return saturate_cast<uint64_t>(x); }

// Rounded half away from zero, saturating the same way.
inline uint64_t count_round(double x) noexcept { return saturate_cast<uint64_t>(std::round(x)); }

// Rows of the Sylvester Hadamard matrix applied to v, by butterflies: pairs
// first, then pairs of pairs, then halves. Scaled by 1/sqrt(8).
inline std::array<double, 8> hadamard8(const std::array<double, 8>& v) noexcept {
  const double a = v[0] + v[1], b = v[2] + v[3], e = v[4] + v[5], f = v[6] + v[7];
  const double a2 = v[0] - v[1], b2 = v[2] - v[3], e2 = v[4] - v[5], f2 = v[6] - v[7];
  constexpr double h = 0.35355339059327373;
  return {((a + b) + (e + f)) * h,     ((a2 + b2) + (e2 + f2)) * h, ((a - b) + (e - f)) * h,
          ((a2 - b2) + (e2 - f2)) * h, ((a + b) - (e + f)) * h,     ((a2 + b2) - (e2 + f2)) * h,
          ((a - b) - (e - f)) * h,     ((a2 - b2) - (e2 - f2)) * h};
}

// Signs with which the diffused input enters lines 0..7.
inline constexpr std::array<double, 8> kFdnInjectionSigns = {1, 1, -1, 1, -1, -1, 1, -1};

// A first-order shelf: y = b0 x + b1 x1 - a1 y1, flushed below 1e-30.
struct FirstOrderSection {
  double b0 = 1.0, b1 = 0.0, a1 = 0.0;
  double x1 = 0.0, y1 = 0.0;
};

inline double first_order_process(FirstOrderSection& s, double x) noexcept {
  double y = s.b0 * x + s.b1 * s.x1 - s.a1 * s.y1;
  if (std::fabs(y) < 1e-30) y = 0.0;
  s.x1 = x;
  s.y1 = y;
  return y;
}

// Shelf with gain g_low at 0 Hz and g_high at the Nyquist frequency, turning
// over at the prewarped corner t = tan(pi fc / sr). States are kept.
inline void first_order_set_shelf(FirstOrderSection& s, double t, double g_low,
                                  double g_high) noexcept {
  s.b0 = (t * g_low + g_high) / (t + 1.0);
  s.b1 = (t * g_low - g_high) / (t + 1.0);
  s.a1 = (t - 1.0) / (t + 1.0);
}

}  // namespace vorn
