// Engine time to sample index. Pure; safe on any thread.
#pragma once
#include <cmath>
#include <cstdint>

#include "dsp/src/numeric.h"

namespace vorn {

inline constexpr uint64_t kNeverIndex = ~uint64_t{0};

// ceil(round(t * sr * 1024) / 1024), saturated to u64. The 1/1024 grid keeps a
// time that lands a hair past a sample from starting one sample late; +inf
// gives all ones ("never"), NaN and negative times 0.
inline uint64_t sample_index_at(double seconds, double sample_rate) noexcept {
  const double scaled = std::round(seconds * sample_rate * 1024.0) / 1024.0;
  return saturate_cast<uint64_t>(std::ceil(scaled));
}

}  // namespace vorn
