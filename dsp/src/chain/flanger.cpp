/*
 * Writes the input plus limited feedback into one delay line per channel and reads it back at a
 * moving fractional delay. Control ticks turn the smoothed parameters and the oscillator phase
 * into target delays, and the samples between ticks walk there in straight lines. The kernel table
 * is built once in flanger_new and serves the swept, feedback and centre reads alike. Within a
 * sample the write comes before the reads, and the feedback tap's result enters the line on the
 * next sample.
 */
#include "dsp/src/chain/flanger.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "dsp/src/chain/block.h"
#include "dsp/src/numeric.h"

namespace vorn {
namespace {

double bessel_i0(double z) {
  double sum = 0.0, term = 1.0;  // (z/2)^j / j!
  for (int j = 0; j < 40; ++j) {
    if (j > 0) term *= (z / 2.0) / j;
    sum += term * term;
  }
  return sum;
}

// Phase 0 gives -1, 0.25 gives 0 and 0.5 gives 1, so with positive depth a new block starts at its
// shortest delay.
double oscillator(double p) {
  return std::sin(std::numbers::pi / 2.0 * (1.0 - 4.0 * std::fabs(p - 0.5)));
}

// A coefficient of 0 makes the one-pole filter pass its input unchanged. Otherwise the corner is
// held to 0.45 of the rate, below Nyquist.
double tone_coefficient(double tone, double rate) {
  return tone >= 19999.0 ? 0.0
                         : std::exp(-2.0 * std::numbers::pi * std::min(tone, 0.45 * rate) / rate);
}

double max_read(const FlangerBlock& b) { return static_cast<double>(b.left_line.length) - 20.0; }

std::array<double, 2> targets(const FlangerBlock& b) {
  // The right channel lags by half the spread. fmod keeps the sign, so phase 0.1 with spread 0.5
  // gives -0.15, wrapped to 0.85.
  double pr = std::fmod(b.phase - 0.5 * b.spread.current, 1.0);
  if (pr < 0.0) pr += 1.0;
  const double p[2] = {b.phase, pr};
  std::array<double, 2> d{};
  for (int ch = 0; ch < 2; ++ch) {
    const double raw =
        b.delay.current * (1.0 + b.depth.current * oscillator(p[ch])) / 1000.0 * b.sample_rate;
    d[ch] = std::min(std::max(0.0, raw) + 8.0, max_read(b));
  }
  return d;
}

double centre_target(const FlangerBlock& b) {
  return b.delay.current / 1000.0 * b.sample_rate + 8.0;
}

void control(FlangerBlock& b) {
  smoother_advance(b.delay, kControlPeriod);
  smoother_advance(b.depth, kControlPeriod);
  smoother_advance(b.rate, kControlPeriod);
  smoother_advance(b.spread, kControlPeriod);
  if (b.tone.current != b.tone.target) {
    smoother_advance(b.tone, kControlPeriod);
    b.tone_coefficient = tone_coefficient(b.tone.current, b.sample_rate);
  }
  b.phase += b.rate.current * 16.0 / b.sample_rate;
  if (b.phase >= 1.0) b.phase -= std::floor(b.phase);
  const std::array<double, 2> t = targets(b);
  // Measured from the position actually reached, so rounding does not build up; a sixteenth per
  // sample lands on the target after 16 samples.
  for (int ch = 0; ch < 2; ++ch) b.increment[ch] = (t[ch] - b.read_delay[ch]) * 0.0625;
  b.centre_increment = (centre_target(b) - b.centre) * 0.0625;
  for (int ch = 0; ch < 2; ++ch)
    if (b.silent[ch] >= 16 && std::fabs(b.tone_state[ch]) < 1e-9)
      b.tone_state[ch] = b.fed_back[ch] = 0.0;
}

}  // namespace

// Row p is centred p / 256 of the way from tap 7 to tap 8. Row 256 exists so that flanger_read can
// blend row 255 with its successor. Dividing by the sum gives unit gain at 0 Hz.
FlangerKernelRow flanger_kernel_row(uint32_t p) {
  static const double i0_8 = 427.56411572180474;
  double taps[16];
  double sum = 0.0;
  for (int k = 0; k < 16; ++k) {
    const double x = k - 7 - p / 256.0;
    const double sinc =
        std::fabs(x) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    const double u = x / 8.0;
    const double window =
        std::fabs(u) >= 1.0 ? 0.0 : bessel_i0(8.0 * std::sqrt(1.0 - u * u)) / i0_8;
    taps[k] = sinc * window;
    sum += taps[k];
  }
  FlangerKernelRow row{};
  for (int k = 0; k < 16; ++k) row[k] = static_cast<float>(taps[k] / sum);
  return row;
}

float flanger_read(const std::vector<FlangerKernelRow>& table, const DelayLine& line, double d) {
  const double e = std::floor(d);
  const double q = (d - e) * 256.0;
  const auto p = std::min(static_cast<uint32_t>(q), 255u);
  const auto w = static_cast<float>(q - p);
  const FlangerKernelRow& a = table[p];
  const FlangerKernelRow& b = table[p + 1];
  // Age of the newest sample in the window. For d = 8.5 the ages run from 1 to 16 and row 128
  // weights ages 8 and 9 equally. Below d = 7 this wraps and the window would reach past the
  // newest sample.
  const auto age0 = static_cast<uint64_t>(e) - 7;
  float kernel[16], x[16];
  for (int k = 0; k < 16; ++k) kernel[k] = a[k] + w * (b[k] - a[k]);
  for (int k = 0; k < 16; ++k) x[k] = line.buffer[(line.write - 1 - (age0 + k)) & line.mask];
  // Four partial sums, so the products add as vector lanes.
  float lane[4] = {};
  for (int k = 0; k < 16; k += 4)
    for (int j = 0; j < 4; ++j) lane[j] += kernel[k + j] * x[k + j];
  return (lane[0] + lane[2]) + (lane[1] + lane[3]);
}

FlangerBlock flanger_new(double sample_rate, bool through_zero, std::span<const double> values) {
  FlangerBlock b;
  // Room for 20 ms, the feedback tap's offset and the window. At 96 kHz n = 1920 + 9 + 28 = 1957:
  // a 20 ms delay reads at 1928, and the feedback tap 9 later at 1937.
  const double extra = std::ceil(std::max(0.0, 9.0 * (sample_rate / 48000.0 - 1.0)));
  const uint64_t n =
      static_cast<uint64_t>(std::floor(0.02 * sample_rate)) + static_cast<uint64_t>(extra) + 28;
  b.left_line = delay_line_new(n);
  b.right_line = delay_line_new(n);
  b.table.resize(257);
  for (uint32_t p = 0; p <= 256; ++p) b.table[p] = flanger_kernel_row(p);
  b.sample_rate = sample_rate;
  b.delay = smoother_new(values[0], smoother_coefficient(0.1, sample_rate));
  b.depth = smoother_new(values[1], smoother_coefficient(0.05, sample_rate));
  b.rate = smoother_new(values[2], smoother_coefficient(0.1, sample_rate));
  b.feedback = smoother_new(values[3], smoother_coefficient(0.03, sample_rate));
  b.spread = smoother_new(values[4], smoother_coefficient(0.05, sample_rate));
  b.tone = smoother_new(values[5], smoother_coefficient(0.03, sample_rate));
  b.tone_coefficient = tone_coefficient(values[5], sample_rate);
  // Needs the lines, the sample rate and the smoothers set above; starting on target avoids a
  // glide at the first sample.
  b.read_delay = targets(b);
  b.centre = centre_target(b);
  // Fed-back audio waits one sample for the next write, so at 48 kHz the loop lasts 8 + 1 samples
  // beyond the swept delay. At 96 kHz the offset of 9 makes that 18, the same time.
  b.tap_offset = 9.0 * (sample_rate / 48000.0 - 1.0);
  b.through_zero = through_zero;
  return b;
}

SamplePair flanger_process(FlangerBlock& b, SamplePair in) {
  if (control_countdown_due(b.countdown)) control(b);
  smoother_step(b.feedback);
  const double g = b.feedback.current;
  b.centre += b.centre_increment;
  const float x[2] = {in.left, in.right};
  DelayLine* lines[2] = {&b.left_line, &b.right_line};
  float out[2];
  for (int ch = 0; ch < 2; ++ch) {
    DelayLine& line = *lines[ch];
    b.read_delay[ch] += b.increment[ch];
    if (x[ch] == 0.0f) {
      if (b.silent[ch] != std::numeric_limits<uint32_t>::max()) ++b.silent[ch];
    } else {
      b.silent[ch] = 0;
    }
    const double c = std::clamp(b.fed_back[ch], -3.0, 3.0);
    // Rational soft limiter: it reaches exactly 1 at c = 3 (3 * 36 / 108), where the clamp takes
    // over, so the feedback stays within the gain g.
    double f = g * (c * (27.0 + c * c) / (27.0 + 9.0 * c * c));
    if (x[ch] == 0.0f && std::fabs(f) < 1e-9) f = 0.0;
    delay_line_write(line, static_cast<float>(x[ch] + f));
    const float r = flanger_read(b.table, line, b.read_delay[ch]);
    // Read before being overwritten, the ring yields the input of 8 samples ago, in line with the
    // swept read's minimum of 8.
    const float dry = b.dry[ch][b.dry_index];
    b.dry[ch][b.dry_index] = x[ch];
    // Below 48 kHz the offset is negative; the tap stays where the window
    // reads only samples already written.
    const float t =
        g != 0.0 && b.tap_offset != 0.0
            ? flanger_read(b.table, line,
                           std::max(b.read_delay[ch] + b.tap_offset, kFlangerMinimumRead))
            : r;
    b.tone_state[ch] = t + b.tone_coefficient * (b.tone_state[ch] - t);
    b.fed_back[ch] = b.tone_state[ch];
    const double wet =
        b.through_zero ? double(flanger_read(b.table, line, b.centre)) - r : double(r) + dry;
    out[ch] = static_cast<float>(0.5 * wet);
  }
  b.dry_index = (b.dry_index + 1) & 7;
  return {out[0], out[1]};
}

void flanger_reset(FlangerBlock& b) {
  delay_line_clear(b.left_line);
  delay_line_clear(b.right_line);
  b.dry = {};
  b.fed_back = {};
  b.tone_state = {};
}

uint64_t flanger_tail_length(const FlangerBlock& b) {
  const double m = std::max(std::fabs(b.feedback.current), std::fabs(b.feedback.target));
  // Round trips for the feedback to fall by 120 dB, 20 ms each.
  const double r20 = m < 0.001 ? 20.0 : (-6.0 / std::log10(m)) * 20.0;
  return saturate_cast<uint64_t>(r20 / 1000.0 * b.sample_rate) + 2048;
}

void flanger_set_param(FlangerBlock& b, uint32_t index, double value) {
  Smoother* const targets[] = {&b.delay, &b.depth, &b.rate, &b.feedback, &b.spread, &b.tone};
  if (index < 6) targets[index]->target = value;
}

}  // namespace vorn
