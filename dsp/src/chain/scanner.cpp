/*
 * Sweeps one shared read delay over two delay lines to bend the pitch of both channels alike.
 * scanner_tick sets a new target on one sample in 16 and ramps towards it on all of them; it runs
 * before the read in scanner_process and alone when idle, so the sweep keeps its place through
 * silence.
 */
#include "dsp/src/chain/scanner.h"

#include <algorithm>
#include <cmath>

#include "dsp/src/chain/block.h"
#include "dsp/src/chain/fdn.h"

namespace vorn {
namespace {

constexpr double kFloorSeconds = 0.00005;

// Rounded triangle in [0, 2].
double shape(double phase) {
  // The factor 0.9 cancels the peak of 1 + 1/9: phase 0.25 gives 2, phase 0.75 gives 0.
  const double theta = 6.283185307179586 * phase;
  return (std::sin(theta) - std::sin(3.0 * theta) / 9.0) * 0.9 + 1.0;
}

double delay_at(const ScannerBlock& b) {
  return (b.depth_applied * shape(b.sweep_phase) + kFloorSeconds) * b.sample_rate;
}

float read(const DelayLine& line, double d) {
  if (d < 1.0) {
    const float a = delay_line_tap(line, 0), p = delay_line_tap(line, 1);
    return a + (p - a) * static_cast<float>(d);
  }
  return delay_line_read_cubic(line, d);
}

}  // namespace

ScannerBlock scanner_new(double sr, std::span<const double> values) {
  ScannerBlock b;
  b.sample_rate = sr;
  // Room for twice a 1.5 ms depth plus the floor, with 8 spare samples: at 48 kHz, 147 + 8 = 155.
  for (DelayLine& l : b.lines) l = delay_line_new(count_floor(std::ceil(0.00305 * sr)) + 8);
  b.rate = smoother_new(values[0], smoother_coefficient(0.12, sr));
  b.depth_set = b.depth_applied = values[1] * 0.001;
  b.delay_samples = (b.depth_set + kFloorSeconds) * sr;
  return b;
}

void scanner_tick(ScannerBlock& b) {
  if (b.ramp_countdown != 0) {
    b.delay_samples += b.delay_step;
    --b.ramp_countdown;
    return;
  }
  const double sr = b.sample_rate;
  smoother_advance(b.rate, kControlPeriod);
  // This runs once per 16 samples, so 0.5 ms per second becomes 0.0005 * 16 / sr.
  const double m = 0.008 / sr;
  b.depth_applied += std::clamp(b.depth_set - b.depth_applied, -m, m);
  b.sweep_phase += b.rate.current * 16.0 / sr;
  if (b.sweep_phase >= 1.0) b.sweep_phase -= std::floor(b.sweep_phase);
  // Measured from the delay actually reached, so rounding in the ramp does not build up.
  b.delay_step = (delay_at(b) - b.delay_samples) * 0.0625;
  b.ramp_countdown = 15;
  b.delay_samples += b.delay_step;
}

SamplePair scanner_process(ScannerBlock& b, SamplePair in) {
  scanner_tick(b);
  const double d = b.delay_samples;
  delay_line_write(b.lines[0], in.left);
  delay_line_write(b.lines[1], in.right);
  return {read(b.lines[0], d), read(b.lines[1], d)};
}

void scanner_reset(ScannerBlock& b) {
  for (DelayLine& l : b.lines) delay_line_clear(l);
  b.depth_applied = b.depth_set;
  b.delay_samples = delay_at(b);
  b.delay_step = 0.0;
  b.ramp_countdown = 0;
}

bool scanner_at_rest(const ScannerBlock& b) {
  return delay_line_is_silent(b.lines[0]) && delay_line_is_silent(b.lines[1]);
}

uint64_t scanner_tail_length(const ScannerBlock& b) {
  return std::max<uint64_t>(512, b.lines[0].length - 4);
}

void scanner_set_param(ScannerBlock& b, uint32_t index, double value) {
  if (index == 0)
    b.rate.target = value;
  else if (index == 1)
    b.depth_set = value * 0.001;
}

}  // namespace vorn
