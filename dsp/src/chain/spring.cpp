/*
 * Simulates two or three springs as feedback loops that run in parallel on one filtered, driven
 * mono signal. spring_new fits the allpass coefficient and the line lengths to the sample rate,
 * then derives filters and loop gains from them. spring_process runs a frame through the loops,
 * mixes their outputs to stereo and counts quiet samples; past the limit it clears the tank and
 * returns silence until a nonzero input arrives. The setter moves only targets, which process
 * follows at its control ticks.
 */
#include "dsp/src/chain/spring.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "dsp/src/chain/block.h"
#include "dsp/src/numeric.h"

namespace vorn {
namespace {

constexpr double kT0[3] = {0.037, 0.0435, 0.051};
// Section Qs of a fourth-order Butterworth filter built from two biquads.
constexpr double kQ1 = 0.5412, kQ2 = 1.3066;
// 1 / sqrt(1 + 0.6 * 0.6), which offsets the power added by mixing in the third spring at 0.6.
constexpr double kThreeSpringScale = 0.8574929257125443;

// Delay in seconds at f through kSpringStages allpasses of the form (a + z^-k) / (1 + a z^-k).
double group_delay(double a, uint64_t k, double f, double rate) {
  return kSpringStages * double(k) * (1.0 - a * a) /
         (1.0 + 2.0 * a * std::cos(double(k) * 2.0 * std::numbers::pi * f / rate) + a * a) / rate;
}

double loop_lowpass_gain(double p, double f, double rate) {
  return (1.0 - p) / std::sqrt(1.0 - 2.0 * p * std::cos(2.0 * std::numbers::pi * f / rate) + p * p);
}

// To fall 60 dB in decay seconds, a loop of T seconds needs a gain of 10^(-3 T / decay) per pass:
// T = 0.037 and decay = 2 give 0.88. Dividing by the damping filter's gain at 1 kHz makes the time
// hold at that frequency, and the cap keeps the feedback gain below 1.
double loop_gain(const SpringBlock& b, int i, double decay) {
  return std::min(std::pow(10.0, -3.0 * b.loop_times[i] / decay) /
                      loop_lowpass_gain(b.damping_pole, 1000.0, b.sample_rate),
                  0.999);
}

BiquadCoeffs lowpass(double rate, double f, double q) {
  return biquad_design(FilterShape::Lowpass, rate, std::min(f, 0.45 * rate), q, 0.0).value;
}

// a > ~b holds exactly when a + b would wrap.
uint64_t add_saturating(uint64_t a, uint64_t b) { return a > ~b ? ~uint64_t{0} : a + b; }

double filter_f32(BiquadChannel& s, double x) {
  return static_cast<float>(biquad_channel_process(s, x));
}

}  // namespace

SpringBlock spring_new(double sample_rate, uint64_t springs, std::span<const double> values) {
  SpringBlock b;
  b.sample_rate = sample_rate;
  b.springs = springs;
  const double k = std::round(sample_rate / 9000.0);
  b.stretch = k >= 1.0 ? static_cast<uint64_t>(k) : 1;
  double lo = 0.05, hi = 0.4;
  // Bisects for the coefficient that delays 3 kHz by 5 ms more than 500 Hz; a larger one widens
  // the gap.
  for (int i = 0; i < 50; ++i) {
    const double a = (lo + hi) / 2.0;
    if (group_delay(a, b.stretch, 3000.0, sample_rate) -
            group_delay(a, b.stretch, 500.0, sample_rate) >
        0.005)
      hi = a;
    else
      lo = a;
  }
  const double a = (lo + hi) / 2.0;
  b.allpass_coefficient = a;
  b.dispersion = group_delay(a, b.stretch, 1000.0, sample_rate) * sample_rate;
  for (int i = 0; i < 3; ++i) {
    // The line gets what the stages leave of the loop time: the dispersion, plus one sample per
    // stage because spring_process hands a stage's output to the next stage one call later.
    const double l = std::round(kT0[i] * sample_rate - b.dispersion - kSpringStages);
    b.line_lengths[i] = l >= 1.0 ? static_cast<uint64_t>(l) : 1;
    b.loop_times[i] = (b.dispersion + double(b.line_lengths[i]) + kSpringStages) / sample_rate;
    b.lines[i] = delay_line_new(b.line_lengths[i] + 5);
  }
  b.damping_pole =
      std::exp(-2.0 * std::numbers::pi * std::min(0.45 * sample_rate, 9000.0) / sample_rate);
  const double hp = std::min(0.45 * sample_rate, 100.0);
  biquad_channel_set(b.input_filters[0],
                     biquad_design(FilterShape::Highpass, sample_rate, hp, kQ1, 0.0).value);
  biquad_channel_set(b.input_filters[1],
                     biquad_design(FilterShape::Highpass, sample_rate, hp, kQ2, 0.0).value);
  biquad_channel_set(b.input_filters[2], lowpass(sample_rate, 4500.0, kQ1));
  biquad_channel_set(b.input_filters[3], lowpass(sample_rate, 4500.0, kQ2));
  b.decay = smoother_new(values[0], smoother_coefficient(0.05, sample_rate));
  const double c = smoother_coefficient(0.03, sample_rate);
  b.tone = smoother_new(values[1], c);
  b.drive_db = smoother_new(values[2], c);
  b.width = smoother_new(values[3], c);
  spring_set_tone(b);
  for (int i = 0; i < 3; ++i) b.feedback_gains[i] = loop_gain(b, i, values[0]);
  const size_t history = 3 * b.stretch * kSpringStages;
  b.stage_history_in.assign(history, 0.0);
  b.stage_history_out.assign(history, 0.0);
  // A NaN bit pattern that an ordinary drive value cannot match, so the first active sample
  // computes drive_gain before dividing by it.
  b.drive_key = std::bit_cast<double>(~uint64_t{0});
  return b;
}

void spring_set_tone(SpringBlock& b) {
  for (auto& pair : b.tone_filters) {
    biquad_channel_set(pair[0], lowpass(b.sample_rate, b.tone.current, kQ1));
    biquad_channel_set(pair[1], lowpass(b.sample_rate, b.tone.current, kQ2));
  }
}

// The quiet test in spring_process sees only what enters the lines, so the count must outlast
// sound still travelling through the longest line and the stages.
uint64_t spring_quiet_limit(const SpringBlock& b) {
  return b.line_lengths[2] + 480 * b.stretch + 160;
}

SamplePair spring_process(SpringBlock& b, SamplePair in) {
  if (control_countdown_due(b.countdown)) {
    if (b.decay.current != b.decay.target) {
      smoother_advance(b.decay, kControlPeriod);
      for (int i = 0; i < 3; ++i) b.feedback_gains[i] = loop_gain(b, i, b.decay.current);
    }
    if (b.tone.current != b.tone.target) {
      smoother_advance(b.tone, kControlPeriod);
      spring_set_tone(b);
    }
    smoother_advance(b.drive_db, kControlPeriod);
    smoother_advance(b.width, kControlPeriod);
  }
  const bool silent_in = in.left == 0.0f && in.right == 0.0f;
  bool input_quiet = silent_in;
  if (b.idle) {
    // The smoothers have already had their tick above, so parameters keep gliding while the tank
    // idles.
    if (silent_in) return {};
    b.idle = false;
    b.quiet_count = 0;
    input_quiet = false;
  }
  double x = (in.left + in.right) * 0.5f;
  for (BiquadChannel& f : b.input_filters) x = filter_f32(f, x);
  if (std::bit_cast<uint64_t>(b.drive_db.current) != std::bit_cast<uint64_t>(b.drive_key)) {
    b.drive_key = b.drive_db.current;
    b.drive_gain = std::pow(10.0, b.drive_db.current / 20.0);
  }
  // Dividing by the gain keeps quiet signals at unity and holds loud ones within 1 / gain: 20 dB
  // of drive limits at 0.1.
  const double d = std::tanh(x * b.drive_gain) / b.drive_gain;

  const double a = b.allpass_coefficient;
  const uint64_t k = b.stretch;
  double loudest = 0.0;
  std::array<double, 3> o{};
  for (uint64_t i = 0; i < b.springs; ++i) {
    const double w = b.feedback_gains[i] * b.feedback[i] + d;
    delay_line_write(b.lines[i], w);
    if (std::fabs(w) > loudest) loudest = std::fabs(w);  // a NaN never compares greater
    const double r = delay_line_tap(b.lines[i], b.line_lengths[i] - 1);
    double* __restrict hin = b.stage_history_in.data() + (i * k + b.ring_pos) * kSpringStages;
    double* __restrict hout = b.stage_history_out.data() + (i * k + b.ring_pos) * kSpringStages;
    double* __restrict xs = b.stage_inputs[i].data();
    double* __restrict ys = b.stage_outputs.data();
    // xs was filled on the previous call, so no stage waits for another's result and the stages
    // can be computed side by side. The slot at ring_pos holds inputs and outputs from k processed
    // samples ago and is overwritten for the next round.
    for (uint32_t j = 0; j < kSpringStages; ++j) {
      const double y = hin[j] + a * (xs[j] - hout[j]);
      hin[j] = xs[j];
      hout[j] = y;
      ys[j] = y;
    }
    xs[0] = r;
    std::copy(ys, ys + kSpringStages - 1, xs + 1);
    o[i] = ys[kSpringStages - 1];
    // The output is taken ahead of the damping filter; only the feedback, used on the next call,
    // is damped.
    b.damping_states[i] = o[i] + b.damping_pole * (b.damping_states[i] - o[i]);
    b.feedback[i] = b.damping_states[i];
  }
  // Advanced once after the loop, since the springs share the slot index.
  b.ring_pos = (b.ring_pos + 1) % k;
  const bool tank_quiet = loudest < 1e-7;

  double A = o[0], B = o[1];
  if (b.springs == 3) {
    A = (o[0] + 0.6 * o[2]) * kThreeSpringScale;
    B = (o[1] - 0.6 * o[2]) * kThreeSpringScale;
  }
  const double mid = (A + B) * 0.5, side = (A - B) * 0.5 * b.width.current;
  double left = static_cast<float>((mid + side) * 1.2),
         right = static_cast<float>((mid - side) * 1.2);
  for (BiquadChannel& f : b.tone_filters[0]) left = filter_f32(f, left);
  for (BiquadChannel& f : b.tone_filters[1]) right = filter_f32(f, right);

  if (input_quiet && tank_quiet) {
    if (++b.quiet_count > spring_quiet_limit(b)) {
      spring_clear(b);
      b.idle = true;
      return {};
    }
  } else {
    b.quiet_count = 0;
  }
  return {static_cast<float>(left), static_cast<float>(right)};
}

void spring_clear(SpringBlock& b) {
  // Clears signal state only: coefficients, smoothers and ring_pos stay, and the caller sets the
  // idle flag.
  for (DelayLine& l : b.lines) delay_line_clear(l);
  std::fill(b.stage_history_in.begin(), b.stage_history_in.end(), 0.0);
  std::fill(b.stage_history_out.begin(), b.stage_history_out.end(), 0.0);
  b.stage_inputs = {};
  b.damping_states = {};
  b.feedback = {};
  for (BiquadChannel& f : b.input_filters) biquad_channel_clear(f);
  for (auto& pair : b.tone_filters)
    for (BiquadChannel& f : pair) biquad_channel_clear(f);
}

void spring_reset(SpringBlock& b) {
  spring_clear(b);
  b.idle = true;
  b.quiet_count = 0;
}

uint64_t spring_tail(const SpringBlock& b) {
  const double current = b.decay.current;
  double d = std::isnan(current) ? b.decay.target : std::max(current, b.decay.target);
  // Fixed before the loop, because d grows there while the loop gains must come from the set
  // decay.
  const double decay = d;
  const double p = b.damping_pole, rate = b.sample_rate;
  for (uint64_t i = 0; i < b.springs; ++i) {
    const double g = loop_gain(b, int(i), decay);
    for (double f : {60.0, 150.0, 400.0, 1000.0, 2000.0, 3000.0, 3800.0, 4300.0}) {
      // The loop time at f, with the 1 kHz dispersion swapped for the delay at f. Low frequencies
      // lose less in the damping filter and can outlast the nominal decay, so the longest time
      // wins.
      const double t = b.loop_times[i] - b.dispersion / rate +
                       group_delay(b.allpass_coefficient, b.stretch, f, rate);
      const double t60 = -3.0 * t / std::log10(g * loop_lowpass_gain(p, f, rate));
      if (!std::isnan(t60)) d = std::max(d, t60);
    }
  }
  // d is a 60 dB time, and 170 / 60 extends it to 170 dB: d = 2 at 48 kHz gives 272000 samples
  // before the allowances for stages and lines.
  return add_saturating(
      add_saturating(saturate_cast<uint64_t>(rate * d * 170.0 / 60.0), 960 * b.stretch),
      2 * b.line_lengths[2] + 320);
}

void spring_set_param(SpringBlock& b, uint32_t index, double value) {
  Smoother* const targets[] = {&b.decay, &b.tone, &b.drive_db, &b.width};
  if (index < 4) targets[index]->target = value;
}

}  // namespace vorn
