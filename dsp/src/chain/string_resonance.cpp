/*
 * Rings a set of tuned delay loops from the DC-blocked mono input and returns only what they feed
 * back. string_resonance_new lays the loops end to end in one buffer and runs a first control tick
 * to fill their coefficients. string_resonance_process then reads, damps and rewrites each loop
 * once per sample. Ticks glide the parameters and redo loss filters, loop gains or pans only when
 * the value behind them has moved far enough.
 */
#include "dsp/src/chain/string_resonance.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "dsp/src/chain/block.h"
#include "dsp/src/chain/mod_kinds.h"
#include "dsp/src/numeric.h"

namespace vorn {
namespace {

// During a glide a value counts as changed only beyond the threshold, which saves work; on
// reaching its target any difference counts, so the final value is applied exactly. used stays put
// between updates, so small moves add up.
bool changed(double current, double target, double used, double threshold) {
  return current != used && (current == target || std::fabs(current - used) > threshold);
}

void losses(StringResonanceBlock& b) {
  const double c = std::cos(2.0 * std::numbers::pi *
                            std::min(b.damping.current, 0.45 * b.sample_rate) / b.sample_rate);
  for (ResonantString& s : b.strings) {
    // Solves for the one-pole coefficient p whose power gain at the damping frequency is a. The
    // two roots multiply to 1, and the minus sign picks the one inside the unit circle. The max
    // guards the square root against rounding below 0.
    const double a = s.loss_target;
    const double u = 1.0 - c * a;
    const double p = (u - std::sqrt(std::max(u * u - (1.0 - a) * (1.0 - a), 0.0))) / (1.0 - a);
    s.loss_coefficient = static_cast<float>(p);
    s.loss_gain = (1.0 - p) / std::hypot(1.0 - p * s.cos_omega, p * s.sin_omega);
    // The filter's phase delay at the fundamental, in samples. It is taken off the period so that
    // the whole loop stays in tune.
    const double phase = std::atan2(p * s.sin_omega, 1.0 - p * s.cos_omega) / s.omega;
    const double read = s.period - phase;
    const double whole = std::floor(read);
    s.delay = saturate_cast<uint64_t>(whole);
    s.fraction = static_cast<float>(read - whole);
  }
}

void gains(StringResonanceBlock& b) {
  for (ResonantString& s : b.strings) {
    // e is the gain per period that gives the wanted decay. Dividing by loss_gain makes up for the
    // filter's loss at the fundamental, and the other two limits keep the feedback below 1.
    const double e = std::exp(-s.decay_constant / b.decay.current);
    const double fb = std::min({e / s.loss_gain, std::sqrt(e), 0.99999});
    s.feedback = static_cast<float>(fb);
    // The output is taken after the feedback gain, hence the division by fb; the root evens out
    // the energy of long and short decays. fb = 0.99 gives about 0.14.
    s.excitation = static_cast<float>(std::sqrt(1.0 - fb * fb) / fb);
  }
}

void pans(StringResonanceBlock& b) {
  for (ResonantString& s : b.strings) {
    // Equal-power pan: the squares of both gains sum to the same total at any x from -1 to 1.
    const double x = s.position * b.spread.current;
    s.left_gain = static_cast<float>(std::sqrt((1.0 - x) / 2.0) * b.normalisation);
    s.right_gain = static_cast<float>(std::sqrt((1.0 + x) / 2.0) * b.normalisation);
  }
}

}  // namespace

StringResonanceBlock string_resonance_new(double sample_rate, uint8_t lowest, uint8_t highest,
                                          uint8_t step, std::span<const double> values) {
  StringResonanceBlock b;
  b.sample_rate = sample_rate;
  const StringResonanceRange range = string_resonance_range_check(lowest, highest, step);
  const uint32_t n = range.accepted ? range.strings : 1;
  uint64_t offset = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const double key = lowest + double(i) * step;
    const double f = 440.0 * std::exp2((key - 69.0) / 12.0);
    const double g = sample_rate / f;
    // Strings with a period under four samples are dropped; position uses i and n, so the others
    // keep their places.
    if (g < 4.0) continue;
    ResonantString s;
    // A power of two lets the mask wrap indices, and the extra 4 leaves room for the cubic read.
    // Key 69 at 48 kHz has a period of 109.09, so 110 + 4 rounds up to 128.
    const uint64_t length = std::bit_ceil(static_cast<uint64_t>(std::ceil(g)) + 4);
    s.offset = offset;
    s.mask = length - 1;
    offset += length;
    s.period = g;
    s.omega = 2.0 * std::numbers::pi * f / sample_rate;
    s.cos_omega = std::cos(s.omega);
    s.sin_omega = std::sin(s.omega);
    const double l = std::pow(0.4, (key - lowest) / 48.0);
    // ln(1000) over l * f, so the decay parameter is a 60 dB time, shortened to 0.4 of itself 48
    // keys above the lowest.
    s.decay_constant = 6.907755278982138 / (l * f);
    s.loss_target = std::pow(10.0, -6.0 / f);
    s.position = n == 1 ? 0.0 : 2.0 * i / (n - 1) - 1.0;
    s.delay = static_cast<uint64_t>(g);
    b.strings.push_back(s);
  }
  b.buffer.assign(std::max<uint64_t>(offset, 1), 0.0f);
  b.amount =
      smoother_new(std::pow(10.0, values[0] / 20.0), smoother_coefficient(0.03, sample_rate));
  b.decay = smoother_new(values[1], smoother_coefficient(0.1, sample_rate));
  b.damping = smoother_new(values[2], smoother_coefficient(0.05, sample_rate));
  b.spread = smoother_new(values[3], smoother_coefficient(0.05, sample_rate));
  b.dc_coefficient = std::exp(-2.0 * std::numbers::pi * 50.0 / sample_rate);
  b.normalisation = 1.0 / std::sqrt(std::max<double>(double(b.strings.size()), 1.0));
  b.first_period = b.strings.empty() ? 0.0 : b.strings.front().period;
  string_resonance_control_tick(b);
  return b;
}

void string_resonance_control_tick(StringResonanceBlock& b) {
  smoother_advance(b.decay, kControlPeriod);
  smoother_advance(b.damping, kControlPeriod);
  smoother_advance(b.spread, kControlPeriod);
  bool damping = true, decay = true, spread = true;
  if (b.recompute_all) {
    b.recompute_all = false;
  } else {
    damping = changed(b.damping.current, b.damping.target, b.used_damping, 1.95);
    decay = changed(b.decay.current, b.decay.target, b.used_decay, 0.00198);
    spread = changed(b.spread.current, b.spread.target, b.used_spread, 0.0001);
  }
  if (damping) {
    losses(b);
    b.used_damping = b.damping.current;
  }
  // gains divides by the loss_gain that losses sets, so a damping change needs both, in this
  // order.
  if (damping || decay) {
    gains(b);
    b.used_decay = b.decay.current;
  }
  if (spread) {
    pans(b);
    b.used_spread = b.spread.current;
  }
}

SamplePair string_resonance_process(StringResonanceBlock& b, SamplePair in) {
  if (control_countdown_due(b.countdown)) string_resonance_control_tick(b);
  smoother_step(b.amount);
  const double m = (double(in.left) + double(in.right)) / 2.0;
  b.dc_state = flush_below(b.dc_coefficient * b.dc_state + (m - b.dc_previous));
  b.dc_previous = m;
  const auto x = static_cast<float>(b.amount.current * b.dc_state);
  float left = 0.0f, right = 0.0f;
  float* buf = b.buffer.data();
  for (ResonantString& s : b.strings) {
    float* ring = buf + s.offset;
    const uint64_t d = s.delay, w = s.write, mask = s.mask;
    // Four neighbours for a cubic between y1 and y2, where t = 0 gives y1. They are read before
    // this sample is written at w.
    const float y0 = ring[(w - (d - 1)) & mask], y1 = ring[(w - d) & mask];
    const float y2 = ring[(w - (d + 1)) & mask], y3 = ring[(w - (d + 2)) & mask];
    const float t = s.fraction;
    const float c1 = (y2 - y0) * 0.5f;
    const float c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const float c3 = 1.5f * (y1 - y2) + 0.5f * (y3 - y0);
    const float v = ((c3 * t + c2) * t + c1) * t + y1;
    float st = v + (s.loss_state - v) * s.loss_coefficient;
    if (std::fabs(st) < 1e-20f) st = 0.0f;
    s.loss_state = st;
    const float fed = s.feedback * st;
    ring[w] = s.excitation * x + fed;
    s.write = (w + 1) & mask;
    left += fed * s.left_gain;
    right += fed * s.right_gain;
  }
  return {left, right};
}

void string_resonance_reset(StringResonanceBlock& b) {
  std::fill(b.buffer.begin(), b.buffer.end(), 0.0f);
  // Write positions, smoothers and string coefficients are kept.
  for (ResonantString& s : b.strings) s.loss_state = 0.0f;
  b.dc_previous = b.dc_state = 0.0;
  b.dc_coefficient = std::exp(-2.0 * std::numbers::pi * 50.0 / b.sample_rate);
  b.countdown = 0;
}

uint64_t string_resonance_tail_length(const StringResonanceBlock& b) {
  // Four 60 dB times at the target decay, plus one period of the first and longest string.
  return saturate_cast<uint64_t>(b.decay.target * 4.0 * b.sample_rate + b.first_period + 1.0);
}

void string_resonance_set_param(StringResonanceBlock& b, uint32_t index, double value) {
  switch (index) {
    case 0: b.amount.target = std::pow(10.0, value / 20.0); return;
    case 1: b.decay.target = value; return;
    case 2: b.damping.target = value; return;
    case 3: b.spread.target = value; return;
    default: return;
  }
}

}  // namespace vorn
