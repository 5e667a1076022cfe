// The one-pole parameter smoother every chain block keeps per smoothed
// parameter. Audio thread only (the runtime writes targets between samples);
// nothing allocates.
#pragma once
#include <cmath>
#include <cstdint>

namespace vorn {

struct Smoother {
  double current = 0.0;
  double target = 0.0;
  double coefficient = 1.0;  // fraction of the remaining distance covered per step
};

// 1 - exp(-1 / (tau * sample_rate)); a time of 0 makes the value jump.
inline double smoother_coefficient(double tau_seconds, double sample_rate) noexcept {
  if (!(tau_seconds > 0.0)) return 1.0;
  return 1.0 - std::exp(-1.0 / (tau_seconds * sample_rate));
}

// current = target = value.
inline Smoother smoother_new(double value, double coefficient) noexcept { return Smoother{value, value, coefficient}; }

// One step. The snap keeps the approach from crawling for ever in the last
// bits; a NaN never compares equal, so it is stepped like any other value.
inline void smoother_step(Smoother& s) noexcept {
  if (s.current == s.target) return;
  const double next = (s.target - s.current) * s.coefficient + s.current;
  if (std::fabs(s.target - next) <= (std::fabs(s.target) + 1.0) * 1e-9)
    s.current = s.target;
  else
    s.current = next;
}

// Up to n steps, stopping once on target.
inline void smoother_advance(Smoother& s, uint32_t n) noexcept {
  for (uint32_t i = 0; i < n && s.current != s.target; ++i) smoother_step(s);
}

}  // namespace vorn
