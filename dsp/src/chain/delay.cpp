/*
 * Processing and idling both begin with the same modulation step, so the smoothers, both sines and
 * the random drift keep moving while no audio passes. That step must come first, since it
 * refreshes the parameters and filter coefficients the channels then use, and it yields one time
 * offset shared by both. Each channel reads its line before writing to it and returns the raw
 * echo; filtering, clipping and feedback shape only what goes back into the line, so they are
 * first heard on the second repeat.
 */
#include "dsp/src/chain/delay.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/src/chain/fdn.h"

namespace vorn {
namespace {

using P = DelayParam;

constexpr double kWowHz = 0.6;
constexpr double kFlutterHz = 6.5;
constexpr std::array<double, kDelayParamCount> kSmoothing = {0.25, 0.03, 0.03, 0.03,
                                                             0.05, 0.05, 0.03};

double cur(const DelayBlock& b, P p) { return b.params[static_cast<uint32_t>(p)].current; }
double tgt(const DelayBlock& b, P p) { return b.params[static_cast<uint32_t>(p)].target; }
Smoother& param(DelayBlock& b, P p) { return b.params[static_cast<uint32_t>(p)]; }

// The closer the pole is to 1, the slower the filter: 1000 Hz at 48000 gives exp(-0.131), about
// 0.877. The clamp keeps the result strictly between 0 and 1.
double pole(double hz, double sr) {
  return std::exp(-2.0 * std::numbers::pi * std::clamp(hz, 0.01, 0.49 * sr) / sr);
}

void design(DelayBlock& b) {
  b.tone_coefficient = pole(cur(b, P::Tone), b.sample_rate);
  b.low_cut_coefficient = pole(cur(b, P::LowCut), b.sample_rate);
}

void control_tick(DelayBlock& b) {
  const bool moving =
      !(cur(b, P::Tone) == tgt(b, P::Tone)) || !(cur(b, P::LowCut) == tgt(b, P::LowCut));
  // Starts at 1 because Time is stepped on every sample in advance_modulation; moving it once per
  // 16 samples would make the read position jump.
  for (uint32_t j = 1; j < kDelayParamCount; ++j) smoother_advance(b.params[j], kControlPeriod);
  if (moving) design(b);
  const double phases[2] = {b.wow_phase, b.flutter_phase};
  for (uint32_t k = 0; k < 2; ++k) {
    // Recomputing from the phase discards the rounding error that the per-sample rotation has
    // gathered since the last update. On a fresh block this also supplies the first values, as the
    // arrays start at zero.
    b.lfo_sin[k] = std::sin(2.0 * std::numbers::pi * phases[k]);
    b.lfo_cos[k] = std::cos(2.0 * std::numbers::pi * phases[k]);
  }
}

// Sine of LFO k before this sample's advance; then the phase moves on.
double lfo_step(DelayBlock& b, uint32_t k, double& phase, double hz) {
  const double s = b.lfo_sin[k], c = b.lfo_cos[k];
  phase += hz / b.sample_rate;
  if (phase >= 1.0) phase -= 1.0;
  // Angle addition: sin(a + d) = sin a cos d + cos a sin d. Both lines use the saved s and c,
  // because the first one overwrites the sine.
  b.lfo_sin[k] = s * b.turn_cos[k] + c * b.turn_sin[k];
  b.lfo_cos[k] = c * b.turn_cos[k] - s * b.turn_sin[k];
  return s;
}

// Steps 1 to 6 of a sample (also the idle tick's): returns the wobble offset
// in seconds.
double advance_modulation(DelayBlock& b) {
  if (control_countdown_due(b.control_countdown)) control_tick(b);
  smoother_step(param(b, P::Time));
  const double s1 = lfo_step(b, 0, b.wow_phase, kWowHz);
  if (b.drift_countdown == 0) {
    b.drift_target = pcg32_next_bipolar(b.rng);
    b.drift_countdown = b.drift_period;
  }
  --b.drift_countdown;
  // Two equal one-poles in series turn the stepped random target into a smooth curve; it stays
  // within -1 to 1 because each stage only averages.
  b.drift_stage += (b.drift_target - b.drift_stage) * b.drift_coefficient;
  b.drift += (b.drift_stage - b.drift) * b.drift_coefficient;
  const double s2 = lfo_step(b, 1, b.flutter_phase, kFlutterHz);
  // At a Wobble of 1 the offset stays within about 0.88 ms, or 42 samples at 48000.
  const double w = (0.7 * s1 + 0.6 * b.drift) * 0.0006631455962162307 + s2 * 1.4691225516174952e-05;
  return w * cur(b, P::Wobble);
}

// One channel: read the echo, filter and clip the repeat, write input + repeat.
float channel(DelayBlock& b, uint32_t c, double seconds, float input) {
  DelayLine& line = b.lines[c];
  // One sample less than the delay, because this sample is not yet written: 0.5 s at 48000 reads
  // at 23999. The lower bound also catches a short time pushed below zero by the wobble.
  const float y = delay_line_read_cubic(line, std::max(1.0, seconds * b.sample_rate - 1.0));
  double& t = b.tone_states[c];
  double& l = b.low_cut_states[c];
  t = y + (t - y) * b.tone_coefficient;
  l = t + (l - t) * b.low_cut_coefficient;
  // Subtracting the low-passed copy of t leaves the part above the low cut.
  double f = t - l;
  const double drive = cur(b, P::Drive);
  if (drive > 0.0) {
    // Dividing by k keeps quiet repeats at unity gain while loud ones are limited to 1/k: a drive
    // of 1 gives k = 5 and a ceiling of 0.2.
    const double k = 1.0 + 4.0 * drive;
    f = std::tanh(f * k) / k;
  }
  f *= cur(b, P::Feedback);
  b.last_feedback[c] = f;
  double v = static_cast<double>(input) + f;
  // Ends a decaying echo in exact zeros instead of ever smaller values.
  if (std::fabs(v) < 1e-30) v = 0.0;
  delay_line_write(line, v);
  return y;
}

}  // namespace

DelayBlock delay_new(double sr, std::span<const double> values, uint64_t seed) {
  DelayBlock b;
  b.sample_rate = sr;
  for (DelayLine& l : b.lines) l = delay_line_new(count_floor(2.16 * sr) + 12);
  for (uint32_t j = 0; j < kDelayParamCount; ++j)
    b.params[j] = smoother_new(values[j], smoother_coefficient(kSmoothing[j], sr));
  design(b);
  b.rng = pcg32_from_seed(seed ^ 0x1full);
  b.drift_coefficient = 1.0 - std::exp(-std::numbers::pi / sr);
  const double hz[2] = {kWowHz, kFlutterHz};
  for (uint32_t k = 0; k < 2; ++k) {
    b.turn_sin[k] = std::sin(2.0 * std::numbers::pi * hz[k] / sr);
    b.turn_cos[k] = std::cos(2.0 * std::numbers::pi * hz[k] / sr);
  }
  const uint64_t period = std::min<uint64_t>(count_floor(2.0 * sr), 4294967295u);
  // Must be at least 1: the countdown is decremented right after it is reloaded, and a zero would
  // wrap around.
  b.drift_period = period < 2 ? 1 : static_cast<uint32_t>(period);
  return b;
}

SamplePair delay_process(DelayBlock& b, SamplePair in) {
  const double w = advance_modulation(b);
  const double time = cur(b, P::Time);
  const float l = channel(b, 0, time + w, in.left);
  // The wobble is added after the stretch, so both channels sway by the same amount: 0.5 s at full
  // spread becomes 0.535 s plus w.
  const float r = channel(b, 1, time * (1.0 + 0.07 * cur(b, P::Spread)) + w, in.right);
  return {l, r};
}

void delay_idle_tick(DelayBlock& b) {
  advance_modulation(b);
  for (uint32_t c = 0; c < 2; ++c) {
    double& t = b.tone_states[c];
    double& l = b.low_cut_states[c];
    if (t == 0.0 && l == 0.0) continue;
    // The same two filters as in channel, fed an echo of zero; the lines are neither read nor
    // written.
    t = t * b.tone_coefficient;
    l = t + (l - t) * b.low_cut_coefficient;
  }
}

void delay_reset(DelayBlock& b) {
  for (DelayLine& l : b.lines) delay_line_clear(l);
  b.last_feedback = {0.0, 0.0};
}

bool delay_at_rest(const DelayBlock& b) {
  // The negated comparisons make a NaN state count as not at rest.
  for (uint32_t c = 0; c < 2; ++c)
    if (!(std::fabs(b.tone_states[c]) < 1e-60) || !(std::fabs(b.low_cut_states[c]) < 1e-60))
      return false;
  return delay_line_is_silent(b.lines[0]) && delay_line_is_silent(b.lines[1]);
}

// Repeats until the echo has fallen by 120 dB (factor 10^-6), between 1 and 400.
uint64_t delay_tail_length(const DelayBlock& b) {
  // A feedback of 0.5 gives 6 / 0.301, about 19.9 repeats. The floor of 0.001 avoids the logarithm
  // of zero and yields 2 repeats.
  const double repeats =
      std::min(400.0, std::max(1.0, -6.0 / std::log10(std::max(tgt(b, P::Feedback), 0.001))));
  // Counts the right channel's full 7 % stretch whatever the spread; 0.5 s at a feedback of 0.5
  // comes to about 10.7 s.
  return count_floor(((tgt(b, P::Time) * 1.07) * repeats + 0.05) * b.sample_rate);
}

void delay_set_param(DelayBlock& b, uint32_t index, double value) {
  if (index < kDelayParamCount) b.params[index].target = value;
}

}  // namespace vorn
