/*
 * Each sample, the larger channel magnitude feeds three peak followers, and the dB distances
 * between them scale the attack and sustain amounts into one smoothed gain for both channels. The
 * two amounts glide through smoothers, while speed and release act through coefficients that
 * derive recomputes, so a new value must be stored before derive runs.
 */
#include "dsp/src/chain/transient.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vorn {
namespace {

double rise(double seconds, double rate) { return 1.0 - std::exp(-1.0 / (seconds * rate)); }

void derive(TransientBlock& b) {
  b.a_fast = rise(0.0002, b.sample_rate);
  b.a_speed_rise = b.a_speed_fall = rise(b.speed, b.sample_rate);
  b.a_release = rise(b.release, b.sample_rate);
}

double db(double x) { return 20.0 * std::log10(std::max(x, 1e-6)); }

}  // namespace

TransientBlock transient_new(double sample_rate, std::span<const double> values) {
  TransientBlock b;
  // All bits set is a NaN, which no finite gain matches, so the first step converts before the 0
  // in cached_linear can be used.
  b.cached_db = std::bit_cast<double>(~uint64_t{0});
  b.cached_linear = 0.0;
  b.sample_rate = sample_rate;
  const double c = smoother_coefficient(0.02, sample_rate);
  b.attack_db = smoother_new(values[0], c);
  b.sustain_db = smoother_new(values[1], c);
  b.speed = values[2];
  b.release = values[3];
  derive(b);
  b.a_gain = rise(0.0005, sample_rate);
  return b;
}

SamplePair transient_process(TransientBlock& b, SamplePair in) {
  const double l = std::fabs(double(in.left)), r = std::fabs(double(in.right));
  const double p = r > l ? r : l;  // a NaN right reads as the left
  b.fast += (p - b.fast) * (b.fast < p ? b.a_fast : b.a_speed_fall);
  b.hold += (p - b.hold) * (b.hold < p ? b.a_fast : b.a_release);
  b.slow += (p - b.slow) * (b.slow < p ? b.a_speed_rise : b.a_release);
  smoother_step(b.attack_db);
  smoother_step(b.sustain_db);
  double w = 0.0;
  if (b.fast > 1e-6) {
    // Fast 0.5 over slow 0.25 is 6.02 dB, so the full attack amount; hold 0.5 over fast 0.25 gives
    // 6.02 / 12, about half the sustain amount.
    const double df = db(b.fast);
    w = b.attack_db.current * std::clamp((df - db(b.slow)) / 6.0, 0.0, 1.0) +
        b.sustain_db.current * std::clamp((db(b.hold) - df) / 12.0, 0.0, 1.0);
  }
  b.gain_db += (w - b.gain_db) * b.a_gain;
  if (std::bit_cast<uint64_t>(b.gain_db) != std::bit_cast<uint64_t>(b.cached_db)) {
    b.cached_db = b.gain_db;
    b.cached_linear = std::pow(10.0, b.gain_db / 20.0);
  }
  const auto g = static_cast<float>(b.cached_linear);
  return {in.left * g, in.right * g};
}

// The cached conversion stays valid, being keyed on the gain; the smoothers keep their positions.
void transient_reset(TransientBlock& b) { b.fast = b.slow = b.hold = b.gain_db = 0.0; }

void transient_set_param(TransientBlock& b, uint32_t index, double value) {
  switch (index) {
    case 0: b.attack_db.target = value; return;
    case 1: b.sustain_db.target = value; return;
    case 2:
      b.speed = value;
      derive(b);
      return;
    case 3:
      b.release = value;
      derive(b);
      return;
    default: return;
  }
}

}  // namespace vorn
