// Prepared noise tables (hammer noise, key click, the ice bank's burst, each
// live layer's own table). Built while the engine is built, on the thread that
// builds it; the tables allocate and must never be built while rendering.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dsp/src/engine_error.h"

namespace vorn {

// Fade forms of a noise key. Where a key or a table is optional in a flat
// record, kind 2 stands for "absent".
inline constexpr uint64_t kNoiseFadePower = 0;
inline constexpr uint64_t kNoiseFadeExponential = 1;
inline constexpr uint64_t kNoiseKindAbsent = 2;

// What a table is built from.
struct NoiseBurstKey {
  uint64_t kind = kNoiseFadePower;  // 0 power fade, 1 exponential fade
  double fade = 0.0;                // kind 0: exponent (>= 0); kind 1: time constant in s (> 0)
  std::optional<uint32_t> seed;     // present: seeded generator; absent: host-supplied values
  double seconds = 0.0;             // table length in seconds, within (0, 1]
  uint8_t round_up = 0;             // 1: ceil(seconds * rate), 0: floor
};

struct NoiseBurst {
  NoiseBurstKey key;
  std::vector<float> values;
  double sample_rate = 0.0;
};

// Numeric comparison of the floating fields (a NaN equals nothing); seeds equal
// when both absent or both present with the same value.
bool noise_key_eq(const NoiseBurstKey& a, const NoiseBurstKey& b) noexcept;

// Builds the table values. Host values are read only for an unseeded key and
// must then be exactly as many as the table is long, each finite in [0, 1).
EngineResult<std::vector<float>> noise_burst_build(const NoiseBurstKey& key, double sample_rate,
                                                   std::span<const double> host_values);

// As noise_burst_build, after checking the rate lies in 1..384000 Hz.
EngineResult<NoiseBurst> noise_burst_build_checked(double sample_rate, const NoiseBurstKey& key,
                                                   std::span<const double> host_values);

}  // namespace vorn
