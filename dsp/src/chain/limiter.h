// The look-ahead true-peak limiter ("limiter"): peaks between samples are
// estimated by three fractional-delay filters, the smallest gain over the
// look-ahead window is released smoothly, averaged over the look-ahead and
// applied to the delayed input. Built on the engine-building thread; the step,
// setter and reset run on the audio thread and allocate nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/src/chain/smoother.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

// Look-ahead time the runtime builds every limiter with.
inline constexpr double kLimiterLookAhead = 0.0015;

struct LimiterBlock {
  std::vector<double> queue_values;  // look-ahead minimum, L + 2 entries
  std::vector<uint64_t> queue_stamps;
  uint64_t queue_head = 0;
  uint64_t queue_count = 0;
  uint64_t window = 0;            // L + 1
  std::vector<double> average;    // L entries
  std::vector<SamplePair> delay;  // L + 15 frames
  double sample_rate = 48000.0;
  Smoother ceiling_db, release, push_db;
  double ceiling = 1.0;
  double release_coefficient = 0.0;
  std::array<std::array<float, 32>, 3> taps{};  // offsets 0.25, 0.5, 0.75
  std::array<float, 64> history_left{};
  std::array<float, 64> history_right{};
  uint64_t history_position = 0;
  double follower = 1.0;
  uint64_t average_position = 0;
  double average_sum = 0.0;
  uint64_t delay_position = 0;
  uint64_t stamp = 0;
  double averaged_gain = 1.0;
  float push_gain = 1.0f;
  uint32_t countdown = 0;
};

// L = max(ceil(look_ahead * rate), 1).
uint64_t limiter_look_ahead(double sample_rate, double look_ahead_seconds);

// values: ceiling_db, release, push_db, mix (push_db reads 0 when absent).
// Latency: limiter_look_ahead + 15.
LimiterBlock limiter_new(double sample_rate, std::span<const double> values,
                         double look_ahead_seconds);

// Divides 32 taps by their sum and stores them in single precision.
std::array<float, 32> limiter_fir_normalise(const std::array<double, 32>& taps);

void limiter_gain_advance(LimiterBlock& block);
SamplePair limiter_process(LimiterBlock& block, SamplePair in);
void limiter_reset(LimiterBlock& block);
// 0 ceiling_db, 1 release, 2 push_db: smoother targets.
void limiter_set_param(LimiterBlock& block, uint32_t index, double value);

}  // namespace vorn
