/*
 * A control tick advances the smoothed parameters and the phase, works out the gains to reach and
 * sets per-sample steps towards them; the samples in between only add the steps and multiply.
 * Gains are normalised by the shape's mean square, which the tick refreshes as the shape moves.
 * Construction sets the smoothers and that power first, since the reset it ends with derives the
 * starting gains from them.
 */
#include "dsp/src/chain/tremolo.h"

#include <cmath>
#include <numbers>

#include "dsp/src/chain/block.h"

namespace vorn {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

double oscillator(double phase, double shape) {
  const double k = 4.0 * shape;
  const double s = std::sin(kTwoPi * phase);
  // Towards k = 0 the quotient tends to the plain sine, but at 0 itself it would be 0 / 0.
  if (k < 0.001) return s;
  return std::tanh(k * s) / std::tanh(k);
}

void control_tick(TremoloBlock& b) {
  smoother_advance(b.rate, kControlPeriod);
  smoother_advance(b.depth, kControlPeriod);
  smoother_advance(b.spread, kControlPeriod);
  smoother_advance(b.shape, kControlPeriod);
  const double sh = b.shape.current;
  // A slow shape change costs one power sum per 0.002 of travel.
  if (sh != b.power_shape && (std::fabs(sh - b.power_shape) > 0.002 || sh == b.shape.target)) {
    b.shape_power = tremolo_shape_power(sh);
    b.power_shape = sh;
  }
  b.phase += b.rate.current * 16.0 / b.sample_rate;
  if (b.phase >= 1.0) b.phase -= std::floor(b.phase);
  const TremoloGains g = tremolo_gains(b);
  // 0.0625 is 1/16, matching the 16 samples of phase just added. Measuring from the gain actually
  // reached keeps rounding errors from piling up.
  b.step_left = (g.left - b.gain_left) * 0.0625;
  b.step_right = (g.right - b.gain_right) * 0.0625;
}

}  // namespace

double tremolo_shape_power(double shape) {
  const double k = 4.0 * shape;
  if (k < 0.001) return 0.5;
  const double norm = std::tanh(k);
  double sum = 0.0;
  // Midpoints over a quarter cycle suffice, as the squared wave repeats by symmetry in the other
  // three.
  for (int j = 0; j < 64; ++j) {
    const double v = std::tanh(k * std::sin((j + 0.5) / 64.0 * (std::numbers::pi / 2.0))) / norm;
    sum += v * v;
  }
  return sum / 64.0;
}

TremoloGains tremolo_gains(const TremoloBlock& b) {
  const double v = oscillator(b.phase, b.shape.current);
  const double t = 0.5 * b.depth.current;
  const double w = 2.0 * b.spread.current - 1.0;
  // The left gain is n((1 - t) - t v) and v averages 0, so its mean square before n is the sum
  // under the root. Depth 1 with power 0.5 gives t = 0.5, 0.125 + 0.25 = 0.375 and n = 1.633.
  const double n = 1.0 / std::sqrt(t * t * b.shape_power + (1.0 - t) * (1.0 - t));
  return {(1.0 - (1.0 + v) * t) * n, (1.0 - (1.0 - w * v) * t) * n};
}

TremoloBlock tremolo_new(double sample_rate, std::span<const double> values) {
  TremoloBlock b;
  b.sample_rate = sample_rate;
  b.rate = smoother_new(values[0], smoother_coefficient(0.12, sample_rate));
  const double c = smoother_coefficient(0.05, sample_rate);
  b.depth = smoother_new(values[1], c);
  b.spread = smoother_new(values[2], c);
  b.shape = smoother_new(values[3], c);
  b.phase = 0.0;
  b.shape_power = tremolo_shape_power(values[3]);
  b.power_shape = values[3];
  tremolo_reset(b);
  return b;
}

SamplePair tremolo_process(TremoloBlock& b, SamplePair in) {
  if (control_countdown_due(b.control_countdown)) control_tick(b);
  b.gain_left += b.step_left;
  b.gain_right += b.step_right;
  return {static_cast<float>(static_cast<double>(in.left) * b.gain_left),
          static_cast<float>(static_cast<double>(in.right) * b.gain_right)};
}

void tremolo_reset(TremoloBlock& b) {
  b.phase = 0.0;
  const TremoloGains g = tremolo_gains(b);
  b.gain_left = g.left;
  b.gain_right = g.right;
  b.step_left = 0.0;
  b.step_right = 0.0;
  b.control_countdown = 0;
}

void tremolo_set_param(TremoloBlock& b, uint32_t index, double value) {
  switch (index) {
    case 0: b.rate.target = value; break;
    case 1: b.depth.target = value; break;
    case 2: b.spread.target = value; break;
    case 3: b.shape.target = value; break;
    default: break;
  }
}

}  // namespace vorn
