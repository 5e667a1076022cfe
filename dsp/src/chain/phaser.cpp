/*
 * Adds limited feedback to the input, runs it through the allpass stages and averages the result
 * with the input. Every 16 samples the control tick advances the sweep and sets increments that
 * carry each channel's coefficient to its new value by the next tick. Construction computes the
 * starting coefficients from the same sweep, so the first ramp begins at a real position. Idle
 * ticks are ordinary processing of zeros, and the control tick's clearing of small memories is
 * what lets phaser_at_rest become true.
 */
#include "dsp/src/chain/phaser.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/src/chain/block.h"
#include "dsp/src/chain/fdn.h"

namespace vorn {
namespace {

using P = PhaserParam;

constexpr std::array<double, kPhaserParamCount> kSmoothing = {0.1, 0.05, 0.05, 0.03, 0.05};

double cur(const PhaserBlock& b, P p) { return b.params[static_cast<uint32_t>(p)].current; }
double tgt(const PhaserBlock& b, P p) { return b.params[static_cast<uint32_t>(p)].target; }

// A quarter of the sample rate gives 0, and lower frequencies approach -1: 10 Hz at 48000 Hz gives
// about -0.9987. Sweep frequencies are clamped before they come here, which keeps the magnitude
// below 1 and the stages stable.
double allpass_coefficient(double hz, double sr) {
  const double t = std::tan(std::numbers::pi * hz / sr);
  return (t - 1.0) / (t + 1.0);
}

double sweep_frequency(const PhaserBlock& b, double p) {
  // The inner triangle is -1 at phase 0, 0 at 0.25 and 1 at 0.5. Depth is the full span in
  // octaves: centre 1000 and depth 2 sweep from 500 to 2000 Hz.
  const double s = std::sin(std::numbers::pi / 2.0 * (1.0 - 4.0 * std::fabs(p - 0.5)));
  return std::clamp(cur(b, P::Centre) * std::exp2(0.5 * cur(b, P::Depth) * s), 10.0,
                    0.45 * b.sample_rate);
}

// Largest magnitude among a channel's memories; NaN entries are passed over.
double largest_memory(const PhaserBlock& b, uint32_t c) {
  double m = 0.0;
  auto see = [&m](double v) {
    const double a = std::fabs(v);
    if (a > m) m = a;
  };
  for (double v : b.x1[c]) see(v);
  for (double v : b.y1[c]) see(v);
  see(b.feedback_sample[c]);
  // With a delay of one sample phaser_process never reads the history, so it cannot keep the
  // channel sounding.
  if (b.feedback_delay != 1.0)
    for (double v : b.history[c]) see(v);
  return m;
}

void control_tick(PhaserBlock& b) {
  // Feedback is left out because phaser_process steps it every sample.
  for (P p : {P::Rate, P::Depth, P::Centre, P::Spread})
    smoother_advance(b.params[static_cast<uint32_t>(p)], kControlPeriod);
  b.phase += cur(b, P::Rate) * 16.0 / b.sample_rate;
  if (b.phase >= 1.0) b.phase -= std::floor(b.phase);
  const std::array<double, 2> f = phaser_sweep(b);
  for (uint32_t c = 0; c < 2; ++c) {
    // Starting from the coefficient actually reached, not the previous goal, keeps rounding errors
    // from adding up over the ramps.
    b.increment[c] = (allpass_coefficient(f[c], b.sample_rate) - b.coefficient[c]) * 0.0625;
    // A channel fed only zeros since the last update whose memories have
    // fallen below 1e-6 is cleared, so silence reaches exact zeros.
    if (b.silent[c] && largest_memory(b, c) < 1e-6) {
      b.x1[c].fill(0.0);
      b.y1[c].fill(0.0);
      b.feedback_sample[c] = 0.0;
      b.history[c].fill(0.0);
    }
    // phaser_process withdraws this at the first nonzero input, so at the next tick it speaks for
    // the whole period.
    b.silent[c] = true;
  }
}

}  // namespace

PhaserBlock phaser_new(double sr, uint8_t stages, std::span<const double> values) {
  PhaserBlock b;
  b.sample_rate = sr;
  b.stages = stages < 3 ? 2 : std::min<uint64_t>(stages, 8);
  for (uint32_t j = 0; j < kPhaserParamCount; ++j)
    b.params[j] = smoother_new(values[j], smoother_coefficient(kSmoothing[j], sr));
  // Keeps the loop delay at 1/48000 second: about 2 samples at 96000 Hz and 1.8375 at 88200 Hz.
  b.feedback_delay = std::max(1.0, sr * 2.0833333333333333e-05);
  const std::array<double, 2> f = phaser_sweep(b);
  for (uint32_t c = 0; c < 2; ++c) b.coefficient[c] = allpass_coefficient(f[c], sr);
  return b;
}

std::array<double, 2> phaser_sweep(PhaserBlock& b) {
  const double pl = std::fmod(b.phase, 1.0);
  double pr = std::fmod(b.phase - 0.5 * cur(b, P::Spread), 1.0);
  // fmod keeps the sign: phase 0.1 with spread 1 gives -0.4, which becomes 0.6.
  if (pr < 0.0) pr += 1.0;
  b.frequency = {sweep_frequency(b, pl), sweep_frequency(b, pr)};
  return b.frequency;
}

SamplePair phaser_process(PhaserBlock& b, SamplePair in) {
  if (control_countdown_due(b.control_countdown)) control_tick(b);
  Smoother& fb = b.params[static_cast<uint32_t>(P::Feedback)];
  smoother_step(fb);
  const double g = fb.current;
  const double d = b.feedback_delay;
  const auto whole = static_cast<uint32_t>(d);
  const double part = d - static_cast<double>(whole);
  const std::array<float, 2> x_in = {in.left, in.right};
  std::array<float, 2> out{};
  for (uint32_t c = 0; c < 2; ++c) {
    b.coefficient[c] += b.increment[c];
    const double input = x_in[c];
    // Written as a negation so that NaN counts as sound.
    if (!(input == 0.0)) b.silent[c] = false;
    double back;
    if (d == 1.0) {
      back = b.feedback_sample[c];
    } else {
      const auto& h = b.history[c];
      // history_position is the slot written next, so stepping back by whole finds the output of
      // that many samples ago. Unsigned wrap and the mask agree: position 0 less 2 is slot 14. A
      // fractional delay blends in the sample one older.
      back = h[(b.history_position - whole) & 15];
      if (part != 0.0) back += part * (h[(b.history_position - whole - 1) & 15] - back);
    }
    const double cl = std::clamp(back, -3.0, 3.0);
    // A tanh-like curve that reaches exactly 1 at 3, where the clamp ends, so feedback adds at
    // most g in magnitude.
    double x = input + g * (cl * (27.0 + cl * cl) / (27.0 + 9.0 * cl * cl));
    const double a = b.coefficient[c];
    for (uint64_t s = 0; s < b.stages; ++s) {
      // A constant signal passes each stage unchanged, so the lowest frequencies add up with the
      // dry input; notches form where the chain's phase shift opposes it.
      const double y = a * (x - b.y1[c][s]) + b.x1[c][s];
      b.x1[c][s] = x;
      b.y1[c][s] = y;
      x = y;
    }
    b.feedback_sample[c] = x;
    b.history[c][b.history_position] = x;
    out[c] = static_cast<float>(0.5 * (x + input));
  }
  b.history_position = (b.history_position + 1) & 15;
  return {out[0], out[1]};
}

// Clears only the audio memories; the sweep phase, smoothers and coefficients carry on.
void phaser_reset(PhaserBlock& b) {
  for (uint32_t c = 0; c < 2; ++c) {
    b.x1[c].fill(0.0);
    b.y1[c].fill(0.0);
    b.history[c].fill(0.0);
  }
  b.feedback_sample = {0.0, 0.0};
}

bool phaser_at_rest(const PhaserBlock& b) {
  for (uint32_t c = 0; c < 2; ++c) {
    for (uint32_t s = 0; s < 8; ++s)
      if (b.x1[c][s] != 0.0 || b.y1[c][s] != 0.0) return false;
    for (double h : b.history[c])
      if (h != 0.0) return false;
    if (b.feedback_sample[c] != 0.0) return false;
  }
  return true;
}

// The slowest stage pole's ring down to 10^-6, plus the feedback round trips
// until the loop has fallen by 120 dB.
uint64_t phaser_tail_length(const PhaserBlock& b) {
  const double sr = b.sample_rate;
  // Takes the lowest frequency of both the current and the target settings, so a change under way
  // does not shorten the tail.
  const double fa =
      std::clamp(tgt(b, P::Centre) * std::exp2(-0.5 * std::max(cur(b, P::Depth), tgt(b, P::Depth))),
                 10.0, 0.45 * sr);
  const double fb =
      std::clamp(cur(b, P::Centre) * std::exp2(-0.5 * cur(b, P::Depth)), 10.0, 0.45 * sr);
  const double p = std::min(std::fabs(allpass_coefficient(std::min(fa, fb), sr)), 0.999999);
  const double m = std::max(std::fabs(cur(b, P::Feedback)), std::fabs(tgt(b, P::Feedback)));
  // Stages x (1 + p) / (1 - p) is the chain's delay at low frequencies: 4 stages with p = 0.9 take
  // 76 samples. Feedback of 0.5 needs about 20 trips to fall by 120 dB, so about 1515 samples.
  // Below 0.001 the loop is left out, which also avoids the logarithm of zero.
  const double loop =
      m < 0.001 ? 0.0
                : static_cast<double>(b.stages) * (p + 1.0) / (1.0 - p) * -6.0 / std::log10(m);
  return count_floor(-13.815510557964274 / std::log(p) + loop) + 32;
}

void phaser_set_param(PhaserBlock& b, uint32_t index, double value) {
  if (index < kPhaserParamCount) b.params[index].target = value;
}

}  // namespace vorn
