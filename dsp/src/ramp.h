// Lazily evaluated one-pole exponential glide, read against the engine's
// sample clock. Audio thread only (the owner of the ramp); allocates nothing.
#pragma once
#include <cstdint>

namespace vorn {

struct Ramp {
  uint64_t has_last = 0;     // 1 once evaluated at some index
  uint64_t last_index = 0;   // last index evaluated
  double start = 0.0;        // s, engine time the glide begins
  double tau = 1.0;          // s
  float value = 0.0f;
  float target = 0.0f;
  float coeff = 0.0f;        // per-sample step, 1 - exp(-1/(sr * tau))
  uint8_t active = 0;
  uint8_t pending = 0;       // start still to be moved up to the first read block
  uint8_t retargeted = 0;
};

// Time constants as stored in single precision.
inline constexpr double kBendTau = static_cast<double>(0.025f);
inline constexpr double kLevelTau = static_cast<double>(0.03f);

// Brings the ramp up to sample n one sample at a time and returns its value.
// An index below the last one evaluated changes nothing but the last index.
float ramp_value_at(Ramp& ramp, uint64_t n, double sample_rate) noexcept;

// Advances the ramp by one 128-sample block whose first sample is n.
float ramp_value_block(Ramp& ramp, uint64_t n, double sample_rate) noexcept;

// Gives the ramp a new target gliding from `start_seconds`; the caller brings
// the ramp up to date first.
void ramp_retarget(Ramp& ramp, float target, double start_seconds, double tau,
                   double sample_rate) noexcept;

}  // namespace vorn
