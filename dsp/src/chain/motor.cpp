/*
 * Splits each channel with a two-pole low-pass into a low band and the remainder, scales both by
 * gains taken from one shared phase, and adds them again. motor_process and motor_idle_tick move
 * the smoothers, crossover and phase through the same helper, so the modulation keeps its place
 * through silence. In export mode only rate, depth and phase move, and the filter memories stay as
 * they were.
 */
#include "dsp/src/chain/motor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/src/chain/block.h"
#include "dsp/src/chain/fdn.h"
#include "dsp/src/rounded_math.h"

namespace vorn {
namespace {

void crossover_update(MotorBlock& b) {
  // The cap keeps the tangent's argument below pi / 2, where it would blow up: at 48000 Hz a 30000
  // Hz crossover is treated as 21600 Hz.
  const double g = std::tan(std::numbers::pi * std::min(b.crossover.current, 0.45 * b.sample_rate) /
                            b.sample_rate);
  b.a1 = 1.0 / (1.0 + g * (g + std::numbers::sqrt2));
  b.a2 = g * b.a1;
  b.a3 = g * b.a2;
}

void advance_phase(MotorBlock& b) {
  b.phase += b.rate.current / b.sample_rate;
  // floor also wraps negative phases and steps of more than a turn: 1.25 becomes 0.25 and -0.25
  // becomes 0.75.
  b.phase -= std::floor(b.phase);
}

// The audio mode's per-sample control: crossover every 16, the rest each sample.
void advance_audio_mode(MotorBlock& b) {
  if (control_countdown_due(b.control_countdown)) {
    smoother_advance(b.crossover, kControlPeriod);
    crossover_update(b);
  }
  for (Smoother* s : {&b.rate, &b.depth, &b.upper, &b.spread}) smoother_step(*s);
  advance_phase(b);
}

// ic1 and ic2 are the two integrator memories. For a constant input of 1 they settle at 0 and 1,
// so low is 1 and the remainder x - low is 0.
double low_pass(MotorBlock& b, uint32_t c, double x) {
  const double d = x - b.ic2[c];
  const double band = b.a1 * b.ic1[c] + b.a2 * d;
  const double low = b.ic2[c] + b.a2 * b.ic1[c] + b.a3 * d;
  b.ic1[c] = 2.0 * band - b.ic1[c];
  b.ic2[c] = 2.0 * low - b.ic2[c];
  return low;
}

// 0 turns gives 0, a quarter 0.5 and a half 1.
double raised_cosine(double turns) {
  double s, c;
  rounded_detail::sine_cosine_turns(turns, s, c);
  return (1.0 - c) / 2.0;
}

}  // namespace

MotorBlock motor_new(double sr, std::span<const double> v) {
  MotorBlock b;
  b.sample_rate = sr;
  b.rate = smoother_new(v[0], smoother_coefficient(0.35, sr));
  b.depth = smoother_new(v[1], smoother_coefficient(0.05, sr));
  b.crossover = smoother_new(v[2], smoother_coefficient(0.05, sr));
  b.upper = smoother_new(v[3], smoother_coefficient(0.05, sr));
  b.spread = smoother_new(v[4], smoother_coefficient(0.05, sr));
  b.exported_rate = v[0];
  b.exported_depth = v[1];
  b.per_bar = v[5] >= 0.5;
  crossover_update(b);
  return b;
}

SamplePair motor_process(MotorBlock& b, SamplePair in) {
  if (b.per_bar) {
    smoother_step(b.rate);
    smoother_step(b.depth);
    advance_phase(b);
    b.exported_rate = b.rate.current;
    b.exported_depth = b.depth.current;
    return in;
  }
  advance_audio_mode(b);
  const double r[2] = {raised_cosine(b.phase), raised_cosine(b.phase + 0.25 * b.spread.current)};
  const double x[2] = {in.left, in.right};
  std::array<float, 2> out{};
  for (uint32_t c = 0; c < 2; ++c) {
    const double low = low_pass(b, c, x[c]);
    const double pull = b.depth.current * r[c];
    // With depth 0.8, upper 0.5 and the cosine at 1, pull is 0.8: the low band is scaled by 0.2
    // and the rest by 0.6. With pull at 0 the bands add up to the input again.
    out[c] = static_cast<float>((1.0 - pull) * low + (1.0 - b.upper.current * pull) * (x[c] - low));
  }
  return {out[0], out[1]};
}

void motor_idle_tick(MotorBlock& b) {
  if (b.per_bar) {
    motor_process(b, SamplePair{});
    return;
  }
  advance_audio_mode(b);
  // Rings the filter out on zeros and discards the output; memories already at zero need no work.
  for (uint32_t c = 0; c < 2; ++c)
    if (b.ic1[c] != 0.0 || b.ic2[c] != 0.0) low_pass(b, c, 0.0);
}

// Phase and smoothers are kept, so the modulation carries on across a reset.
void motor_reset(MotorBlock& b) {
  b.ic1 = {0.0, 0.0};
  b.ic2 = {0.0, 0.0};
  b.control_countdown = 0;
}

bool motor_at_rest(const MotorBlock& b) {
  if (b.per_bar) return true;
  // The negated comparisons make a NaN memory count as not at rest.
  for (uint32_t c = 0; c < 2; ++c)
    if (!(std::fabs(b.ic1[c]) < 1e-60) || !(std::fabs(b.ic2[c]) < 1e-60)) return false;
  return true;
}

uint64_t motor_tail_length(const MotorBlock& b) { return count_floor(0.05 * b.sample_rate); }

void motor_set_param(MotorBlock& b, uint32_t index, double value) {
  switch (index) {
    case 0:
      b.rate.target = value;
      return;
    case 1:
      b.depth.target = value;
      return;
    case 2:
      b.crossover.target = value;
      return;
    case 3:
      b.upper.target = value;
      return;
    case 4:
      b.spread.target = value;
      return;
    case 5:
      b.per_bar = value >= 0.5;
      return;
    default:
      return;
  }
}

}  // namespace vorn
