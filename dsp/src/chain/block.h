// What every chain block shares: the sample pair, the control countdown, the
// block seed and the Pcg32 random generator. Audio thread only, except that
// constructors (which seed generators) run on the thread building the engine.
#pragma once
#include <cmath>
#include <cstdint>

#include "dsp/src/chain/smoother.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

// Samples between two control updates of a block.
inline constexpr uint32_t kControlPeriod = 16;

// Tail of a kind that gives no formula of its own, in samples.
inline constexpr uint64_t kDefaultBlockTail = 512;

// Remembered outputs and integrator states below this magnitude count as silent.
inline constexpr double kRestThreshold = 1e-60;

// Blocks flush a value strictly below the threshold (1e-30 unless a kind says
// otherwise) to exactly 0.
inline double flush_below(double x, double threshold = 1e-30) noexcept { return std::fabs(x) < threshold ? 0.0 : x; }

// Called at the start of every per-sample and idle step with the block's
// countdown. True means the control update must run now (before this sample);
// the countdown is then reloaded with 16. It always ends one lower, so a fresh
// block (countdown 0) updates on its first sample and again on its 17th.
inline bool control_countdown_due(uint32_t& countdown) noexcept {
  const bool due = countdown == 0;
  if (due) countdown = kControlPeriod;
  --countdown;
  return due;
}

// Seed of the block at `position` (0 = first) in a chain seeded with `chain_seed`.
constexpr uint64_t block_seed(uint64_t chain_seed, uint64_t position) noexcept {
  return chain_seed * 0x9e3779b97f4a7c15ull + (position + 1) * 0xbf58476d1ce4e5b9ull;
}

struct Pcg32 {
  uint64_t state = 0;
};

inline constexpr uint64_t kPcg32Multiplier = 0x5851f42d4c957f2dull;
inline constexpr uint64_t kPcg32Increment = 0x14057b7ef767814full;

constexpr Pcg32 pcg32_from_seed(uint64_t x) noexcept {
  return Pcg32{((x * 0x9e3779b97f4a7c15ull) ^ 0x853c49e6748fea9bull) * kPcg32Multiplier + kPcg32Increment};
}

// Output comes from the state before the step.
constexpr uint32_t pcg32_next_u32(Pcg32& g) noexcept {
  const uint64_t old = g.state;
  g.state = old * kPcg32Multiplier + kPcg32Increment;
  const auto x = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
  const auto r = static_cast<uint32_t>(old >> 59);
  return (x >> r) | (x << ((32u - r) & 31u));
}

// Uniform in [0, 1).
constexpr double pcg32_next_unit(Pcg32& g) noexcept { return static_cast<double>(pcg32_next_u32(g)) * 0x1p-32; }

// Uniform in [-1, 1): 2u - 1, with the exact doubling folded into the scale.
constexpr double pcg32_next_bipolar(Pcg32& g) noexcept {
  return static_cast<double>(pcg32_next_u32(g)) * 0x1p-31 - 1.0;
}

// Sum of four bipolar draws scaled to unit variance; bounded by +-3.4641.
constexpr double pcg32_next_gauss(Pcg32& g) noexcept {
  const double b1 = pcg32_next_bipolar(g);
  const double b2 = pcg32_next_bipolar(g);
  const double b3 = pcg32_next_bipolar(g);
  const double b4 = pcg32_next_bipolar(g);
  return (((b1 + b2) + b3) + b4) * 0.8660254037844386;
}

}  // namespace vorn
