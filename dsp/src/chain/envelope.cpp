/*
 * Follows the louder channel's level and sweeps a state-variable filter with it. The envelope
 * moves each sample, but the cutoff and its tangent are computed once per control period, and the
 * coefficient g glides linearly in between. Construction and reset both go through restart_filter,
 * which puts g straight at its value so that no glide starts from a stale one.
 */
#include "dsp/src/chain/envelope.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/src/chain/block.h"

namespace vorn {
namespace {

void follower_coefficients(EnvelopeFilterBlock& b) {
  // This is the fraction moved per sample, not the fraction kept. A time of 0 gives 1, so the
  // envelope jumps to the input at once.
  b.attack_coefficient = 1.0 - std::exp(-1.0 / (b.sample_rate * b.attack));
  b.release_coefficient = 1.0 - std::exp(-1.0 / (b.sample_rate * b.release));
}

void restart_filter(EnvelopeFilterBlock& b) {
  // Reads the envelope, so callers must set that first.
  b.cutoff = envelope_filter_cutoff(b);
  b.g = svf_prewarp(b, b.cutoff);
  b.g_step = 0.0;
}

}  // namespace

double envelope_filter_cutoff(const EnvelopeFilterBlock& b) {
  // The follower's share is capped at 1, so the sweep never exceeds the full range. With 400 Hz, 2
  // octaves and a product of 0.5, the sweep is 1 octave and the cutoff 800 Hz.
  const double sweep = std::min(b.envelope * b.sensitivity, 1.0) * b.range.current;
  const double f = std::max(20.0, b.frequency.current * std::exp2(sweep));
  // Staying below half the sample rate keeps the tangent in svf_prewarp away from its pole.
  return std::min(0.45 * b.sample_rate, f);
}

double svf_prewarp(const EnvelopeFilterBlock& b, double frequency) {
  return std::tan(std::numbers::pi * frequency / b.sample_rate);
}

EnvelopeFilterBlock envelope_filter_new(double sample_rate, uint8_t shape,
                                        std::span<const double> values) {
  EnvelopeFilterBlock b;
  b.sample_rate = sample_rate;
  const double c = smoother_coefficient(0.03, sample_rate);
  b.frequency = smoother_new(values[0], c);
  b.range = smoother_new(values[1], c);
  b.sensitivity = std::pow(10.0, values[2] / 20.0);
  b.attack = values[3];
  b.release = values[4];
  b.q = smoother_new(values[5], c);
  follower_coefficients(b);
  b.envelope = 0.0;
  restart_filter(b);
  b.control_countdown = 0;
  b.bandpass = shape == 1 ? 1 : 0;
  return b;
}

SamplePair envelope_filter_process(EnvelopeFilterBlock& b, SamplePair in) {
  const double al = std::fabs(static_cast<double>(in.left));
  const double ar = std::fabs(static_cast<double>(in.right));
  const double x = ar > al ? ar : al;  // a NaN right side leaves the left level
  b.envelope += (x - b.envelope) * (x > b.envelope ? b.attack_coefficient : b.release_coefficient);

  if (b.control_countdown == 0) {
    smoother_advance(b.frequency, kControlPeriod);
    smoother_advance(b.range, kControlPeriod);
    smoother_advance(b.q, kControlPeriod);
    b.cutoff = envelope_filter_cutoff(b);
    // One sixteenth of the distance per sample: g arrives just as the next update falls due only
    // if kControlPeriod is 16.
    b.g_step = (svf_prewarp(b, b.cutoff) - b.g) * 0.0625;
    b.control_countdown = kControlPeriod - 1;
  } else {
    --b.control_countdown;
  }
  b.g += b.g_step;

  const double k = 1.0 / b.q.current;
  const double a = 1.0 / ((b.g + k) * b.g + 1.0);
  const double bb = b.g * a;
  const double gb = b.g * bb;
  auto svf = [&](double v, double& s1, double& s2) {
    // The low-pass line needs the state from before this sample, and s1 is overwritten first.
    const double s1_old = s1;
    const double band = (v - s2) * bb + s1 * a;
    s1 = 2.0 * band - s1;
    const double low = (v - s2) * gb + (s1_old * bb + s2);
    s2 = 2.0 * low - s2;
    // Scaling by k, which is 1 / q, holds the band-pass peak at unity gain whatever the q.
    return b.bandpass ? band * k : low;
  };
  const double l = svf(static_cast<double>(in.left), b.s1_left, b.s2_left);
  const double r = svf(static_cast<double>(in.right), b.s1_right, b.s2_right);
  return {static_cast<float>(l), static_cast<float>(r)};
}

void envelope_filter_reset(EnvelopeFilterBlock& b) {
  b.s1_left = b.s2_left = b.s1_right = b.s2_right = 0.0;
  // Cleared before restart_filter, so the cutoff restarts at the unswept frequency.
  b.envelope = 0.0;
  restart_filter(b);
  b.control_countdown = 0;
}

bool envelope_filter_at_rest(const EnvelopeFilterBlock& b) {
  // The envelope is not tested: on silent input it can move the cutoff but produces no output
  // itself.
  auto quiet = [](double s) { return std::fabs(s) < kRestThreshold; };
  return quiet(b.s1_left) && quiet(b.s2_left) && quiet(b.s1_right) && quiet(b.s2_right);
}

void envelope_filter_set_param(EnvelopeFilterBlock& b, uint32_t index, double value) {
  switch (index) {
    case 0: b.frequency.target = value; break;
    case 1: b.range.target = value; break;
    case 2: b.sensitivity = std::pow(10.0, value / 20.0); break;
    case 3:
      b.attack = value;
      follower_coefficients(b);
      break;
    case 4:
      b.release = value;
      follower_coefficients(b);
      break;
    case 5: b.q.target = value; break;
    default: break;
  }
}

}  // namespace vorn
