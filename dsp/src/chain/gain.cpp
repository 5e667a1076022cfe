/*
 * Scales a stereo pair by a smoothed dB level and pan. Both the audio step and the idle tick go
 * through advance_smoothers, so a sleeping block follows the same glide as a running one.
 */
#include "dsp/src/chain/gain.h"

#include <bit>
#include <cmath>
#include <limits>

namespace vorn {
namespace {

void advance_smoothers(GainBlock& b) {
  smoother_step(b.gain_db);
  // pow runs only when the level's bits change. Comparing bits also lets a NaN level match itself,
  // which != would not.
  if (std::bit_cast<uint64_t>(b.gain_db.current) != std::bit_cast<uint64_t>(b.last_gain_db)) {
    b.last_gain_db = b.gain_db.current;
    b.gain = std::pow(10.0, b.gain_db.current / 20.0);
  }
  smoother_step(b.pan);
}

}  // namespace

GainBlock gain_new(double sample_rate, std::span<const double> values) {
  GainBlock b;
  // A NaN never matches, so the first sample computes the linear gain.
  b.last_gain_db = std::numeric_limits<double>::quiet_NaN();
  b.gain = 0.0;
  b.gain_db = smoother_new(values[0], smoother_coefficient(0.02, sample_rate));
  b.pan = smoother_new(values[1], smoother_coefficient(0.03, sample_rate));
  return b;
}

SamplePair gain_process(GainBlock& b, SamplePair in) {
  advance_smoothers(b);
  const double p = b.pan.current;
  if (p == 0.0) {
    const auto g = static_cast<float>(b.gain);
    return {g * in.left, g * in.right};
  }
  // Pan 0.5 leaves the right at 1 and scales the left by sqrt(0.5), about 0.707. Pan must stay
  // within -1..1, or a root turns NaN.
  const double gl = p > 0.0 ? std::sqrt(1.0 - p) : 1.0;
  const double gr = p < 0.0 ? std::sqrt(1.0 + p) : 1.0;
  return {static_cast<float>(b.gain * static_cast<double>(in.left) * gl),
          static_cast<float>(b.gain * static_cast<double>(in.right) * gr)};
}

void gain_idle_tick(GainBlock& b) { advance_smoothers(b); }

void gain_set_param(GainBlock& b, uint32_t index, double value) {
  if (index == 0)
    b.gain_db.target = value;
  else if (index == 1)
    b.pan.target = value;
}

}  // namespace vorn
