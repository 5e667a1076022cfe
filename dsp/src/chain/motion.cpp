/*
 * Filters each channel with a low-pass whose cutoff wanders, then pans the pair slowly. Every 16
 * frames control_tick advances the smoothers, phases and random drift and sets new cutoffs and pan
 * gains; between ticks motion_process ramps the filter coefficients frame by frame. While the
 * chain sleeps, motion_idle_tick keeps the same clock running, so the movement carries on instead
 * of freezing.
 */
#include "dsp/src/chain/motion.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/src/chain/fdn.h"

namespace vorn {
namespace {

using P = MotionParam;

double cur(const MotionBlock& b, P p) { return b.params[static_cast<uint32_t>(p)].current; }

double fraction(double x) { return x - std::floor(x); }

// Cutoffs of both channels from the sweep and drift, clamped to 20 Hz .. 0.45 sr.
std::array<double, 2> cutoffs(const MotionBlock& b) {
  const double drift = cur(b, P::Drift);
  const double two_pi = 2.0 * std::numbers::pi;
  // Drift crossfades from the sine to each channel's own random curve. A spread of 1 puts the
  // right sine half a cycle behind the left, so the two move in opposite directions.
  const double m[2] = {
      (1.0 - drift) * std::sin(two_pi * b.filter_phase) + drift * b.drifts[0].value,
      (1.0 - drift) * std::sin(two_pi * (b.filter_phase - 0.5 * cur(b, P::Spread))) +
          drift * b.drifts[1].value};
  std::array<double, 2> f{};
  for (uint32_t c = 0; c < 2; ++c)
    f[c] = std::clamp(cur(b, P::Frequency) * std::exp2(cur(b, P::Depth) * m[c]), 20.0,
                      0.45 * b.sample_rate);
  return f;
}

double prewarp(double hz, double sr) { return std::tan(std::numbers::pi * hz / sr); }

void control_tick(MotionBlock& b) {
  const double sr = b.sample_rate;
  for (Smoother& s : b.params) smoother_advance(s, kControlPeriod);
  const double rate = cur(b, P::Rate);
  // The 16 here and the 0.0625 below both stand for the tick length in frames and must agree with
  // kControlPeriod.
  b.filter_phase = fraction(b.filter_phase + rate * 16.0 / sr);
  b.pan_phase = fraction(b.pan_phase + 0.61 * rate * 16.0 / sr);
  for (MotionDrift& d : b.drifts) {
    if (d.hold == 0) {
      d.target = pcg32_next_bipolar(d.rng);
      d.hold = d.period;
    }
    --d.hold;
    // Two one-pole stages in a row round off the steps of the random target, so the drift has no
    // sudden corners.
    d.stage = d.stage + d.coefficient * (d.target - d.stage);
    d.value = d.value + d.coefficient * (d.stage - d.value);
  }
  b.cutoff = cutoffs(b);
  // The step is measured from where g really is, so rounding errors from the last ramp don't build
  // up.
  for (uint32_t c = 0; c < 2; ++c) b.increment[c] = (prewarp(b.cutoff[c], sr) - b.g[c]) * 0.0625;
  // With pan at 0 alpha is pi/4 and both gains are 1. The squared gains always add up to 2, which
  // holds the power steady as the pan moves.
  const double alpha =
      (1.0 + 0.5 * cur(b, P::Pan) * std::sin(2.0 * std::numbers::pi * b.pan_phase)) *
      std::numbers::pi / 4.0;
  b.pan_gain = {std::numbers::sqrt2 * std::cos(alpha), std::numbers::sqrt2 * std::sin(alpha)};
}

// One trapezoidal state-variable step; returns the low-pass output.
double filter(MotionBlock& b, uint32_t c, double x, double k) {
  const double g = b.g[c];
  const double a1 = 1.0 / (1.0 + g * (g + k));
  const double a2 = g * a1;
  const double a3 = g * a2;
  const double d = x - b.ic2[c];
  const double band = a1 * b.ic1[c] + a2 * d;
  const double low = b.ic2[c] + a2 * b.ic1[c] + a3 * d;
  b.ic1[c] = 2.0 * band - b.ic1[c];
  b.ic2[c] = 2.0 * low - b.ic2[c];
  return low;
}

}  // namespace

MotionBlock motion_new(double sr, std::span<const double> values, uint64_t seed) {
  MotionBlock b;
  b.sample_rate = sr;
  for (uint32_t j = 0; j < kMotionParamCount; ++j)
    b.params[j] = smoother_new(values[j], smoother_coefficient(0.05, sr));
  const double fd = std::max(1.5 * values[static_cast<uint32_t>(P::Rate)], 0.01);
  const double coefficient = 1.0 - std::exp(-2.0 * std::numbers::pi * fd * 16.0 / sr);
  // At the default rate of 0.07 Hz fd is 0.105 Hz, so at 48 kHz a target lasts 3000 / 0.105, or
  // 28571 ticks. The minimum of 1 matters because control_tick decrements hold right after loading
  // it, and 0 would wrap.
  const uint64_t period =
      std::max<uint64_t>(1, std::min<uint64_t>(count_floor((sr / 16.0) / fd), 4294967295u));
  // Different keys give the two channels separate random sequences from one seed.
  const uint64_t keys[2] = {0x5a5a, 0xa5a5};
  for (uint32_t c = 0; c < 2; ++c) {
    MotionDrift& d = b.drifts[c];
    d.rng = pcg32_from_seed(seed ^ keys[c]);
    d.coefficient = coefficient;
    d.period = static_cast<uint32_t>(period);
  }
  Pcg32 rng = pcg32_from_seed(seed);
  b.filter_phase = pcg32_next_unit(rng);
  b.pan_phase = pcg32_next_unit(rng);
  // Needs the parameters and phases set above. Starting g at its target avoids a sweep up from
  // zero on the first frames.
  b.cutoff = cutoffs(b);
  for (uint32_t c = 0; c < 2; ++c) b.g[c] = prewarp(b.cutoff[c], sr);
  return b;
}

SamplePair motion_process(MotionBlock& b, SamplePair in) {
  if (control_countdown_due(b.control_countdown)) control_tick(b);
  const double k = 1.0 / cur(b, P::Q);
  b.g[0] += b.increment[0];
  b.g[1] += b.increment[1];
  const double l = filter(b, 0, static_cast<double>(in.left), k);
  const double r = filter(b, 1, static_cast<double>(in.right), k);
  return {static_cast<float>(l * b.pan_gain[0]), static_cast<float>(r * b.pan_gain[1])};
}

void motion_idle_tick(MotionBlock& b) {
  if (control_countdown_due(b.control_countdown)) control_tick(b);
  const double k = 1.0 / cur(b, P::Q);
  for (uint32_t c = 0; c < 2; ++c) {
    b.g[c] += b.increment[c];
    // With zero input and zero state the filter would only produce zeros, so it is skipped.
    if (b.ic1[c] != 0.0 || b.ic2[c] != 0.0) filter(b, c, 0.0, k);
  }
}

void motion_reset(MotionBlock& b) {
  b.ic1 = {0.0, 0.0};
  b.ic2 = {0.0, 0.0};
}

bool motion_at_rest(const MotionBlock& b) {
  // The negated comparisons make a NaN state count as not at rest.
  for (uint32_t c = 0; c < 2; ++c)
    if (!(std::fabs(b.ic1[c]) < 1e-60) || !(std::fabs(b.ic2[c]) < 1e-60)) return false;
  return true;
}

uint64_t motion_tail_length(const MotionBlock& b) { return count_floor(0.5 * b.sample_rate); }

void motion_set_param(MotionBlock& b, uint32_t index, double value) {
  if (index < kMotionParamCount) b.params[index].target = value;
}

}  // namespace vorn
