/*
 * Each sample passes from the control update through the optional low-pass to a phase accumulator
 * that decides whether a new value is taken, and the held pair is returned either way. The
 * smoothers move only at control updates, and the filters follow the smoothed rate, not its
 * target. Both channels share the phase, the jitter and the quantiser step, so they take new
 * values on the same sample.
 */
#include "dsp/src/chain/crush.h"

#include <algorithm>
#include <cmath>

namespace vorn {
namespace {

// Two sections in series with these Q values make a fourth-order Butterworth low-pass.
constexpr double kQ1 = 0.5412;
constexpr double kQ2 = 1.3066;

void design(CrushBlock& b) {
  const BiquadCoeffs c1 = crush_set_antialias(b.sample_rate, b.rate.current, kQ1);
  const BiquadCoeffs c2 = crush_set_antialias(b.sample_rate, b.rate.current, kQ2);
  biquad_channel_set(b.antialias[0], c1);
  biquad_channel_set(b.antialias[1], c2);
  biquad_channel_set(b.antialias[2], c1);
  biquad_channel_set(b.antialias[3], c2);
}

double quantise(double x, double step) {
  const double q = std::round(x / step) * step;  // std::round is half away from zero
  return std::isnan(q) ? q : std::clamp(q, -1.0, 1.0);
}

}  // namespace

// A rate of 8000 at 48000 gives min(21600, 3600) = 3600 Hz, just under half the new rate.
BiquadCoeffs crush_set_antialias(double sample_rate, double sampling_rate, double q) {
  const double f = std::min(0.45 * sample_rate, 0.45 * sampling_rate);
  return biquad_design(FilterShape::Lowpass, sample_rate, f, q, 0.0).value;
}

CrushBlock crush_new(double sample_rate, uint8_t filter, uint64_t seed,
                     std::span<const double> values) {
  CrushBlock b;
  b.sample_rate = sample_rate;
  const double c = smoother_coefficient(0.05, sample_rate);
  b.rate = smoother_new(values[0], c);
  b.bits = smoother_new(values[1], c);
  b.jitter = smoother_new(values[2], c);
  b.rng = pcg32_from_seed(seed);
  b.filter = filter;
  design(b);
  return b;
}

SamplePair crush_process(CrushBlock& b, SamplePair in) {
  if (control_countdown_due(b.countdown)) {
    // Tested before the advance, so the update that brings the rate to its target still redesigns
    // the filters.
    if (b.rate.current != b.rate.target) {
      smoother_advance(b.rate, kControlPeriod);
      if (b.filter == 1) design(b);
    }
    smoother_advance(b.bits, kControlPeriod);
    smoother_advance(b.jitter, kControlPeriod);
  }
  double xl = in.left, xr = in.right;
  if (b.filter == 1) {
    xl = static_cast<float>(biquad_channel_process(b.antialias[0], xl));
    xl = static_cast<float>(biquad_channel_process(b.antialias[1], xl));
    xr = static_cast<float>(biquad_channel_process(b.antialias[2], xr));
    xr = static_cast<float>(biquad_channel_process(b.antialias[3], xr));
  }
  // With no jitter, a rate of 12000 at 48000 adds 0.25, so every fourth sample takes a value.
  b.phase += b.rate.current / b.sample_rate / b.period_factor;
  if (b.phase >= 1.0) {
    b.phase -= std::floor(b.phase);
    // Full jitter (1) scales the period now starting by a factor in [0.5, 1.5); at zero jitter the
    // generator does not advance.
    b.period_factor =
        b.jitter.current > 0.0 ? 1.0 + pcg32_next_bipolar(b.rng) * b.jitter.current * 0.5 : 1.0;
    // 8 bits give a step of 2^-7 = 1/128.
    const double step = std::exp2(1.0 - b.bits.current);
    b.held_left = quantise(xl, step);
    b.held_right = quantise(xr, step);
  }
  return {static_cast<float>(b.held_left), static_cast<float>(b.held_right)};
}

void crush_reset(CrushBlock& b) {
  b.held_left = b.held_right = 0.0;
  // A full phase makes the next sample take a value instead of holding the zeros.
  b.phase = 1.0;
  for (BiquadChannel& ch : b.antialias) biquad_channel_clear(ch);
}

void crush_set_param(CrushBlock& b, uint32_t index, double value) {
  if (index == 0)
    b.rate.target = value;
  else if (index == 1)
    b.bits.target = value;
  else if (index == 2)
    b.jitter.target = value;
}

}  // namespace vorn
