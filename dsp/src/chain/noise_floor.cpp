/*
 * Turns the input peak into an envelope, sums hiss, hum, rumble and crackle, scales the sum by a
 * gain made from the follow amount and that envelope, and adds it to the input. Hiss, rumble and
 * crackle draw from separate generators, so switching one off leaves the random sequence of the
 * others unchanged. The control tick moves the smoothers and recomputes the tone and hum
 * coefficients only while their parameters move. Construction measures the rumble filter's own
 * level, so its pole coefficients must be set before that.
 */
#include "dsp/src/chain/noise_floor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "dsp/src/numeric.h"

namespace vorn {
namespace {

// These index params, kTimes and the values given to noise_floor_new, so all of them must keep
// this order.
enum Param { HissDb, HissTone, HumDb, HumHz, HumHarmonics, Crackle, CrackleDb, RumbleDb, Follow };
constexpr double kTimes[9] = {0.03, 0.03, 0.03, 0.1, 0.03, 0.05, 0.03, 0.03, 0.05};
// In dB. Hiss, hum or rumble at or below this is skipped, which also leaves its filter and
// generator standing still.
constexpr double kOff = -119.9;

// Runs pow only when the level has changed. The cache starts with all bits set, a NaN pattern, so
// the first real level never matches it. -20 dB gives 0.1.
double linear(DbCache& c, double db) {
  const auto bits = std::bit_cast<uint64_t>(db);
  if (bits != c.bits) {
    c.bits = bits;
    c.linear = std::pow(10.0, db / 20.0);
  }
  return c.linear;
}

// The share of the old state a one-pole low-pass keeps per sample: 18 Hz at 48000 Hz gives about
// 0.9976.
double pole(double hz, double rate) {
  return std::exp(-2.0 * std::numbers::pi * std::min(0.49 * rate, hz) / rate);
}

void rumble_stages(NoiseFloorBlock& b, double& s1, double& s2, double& s3, double n) {
  s1 = n + (s1 - n) * b.c18;
  s2 = s1 + (s2 - s1) * b.c18;
  s3 = s2 + (s3 - s2) * b.c6;
}

}  // namespace

NoiseFloorBlock noise_floor_new(std::span<const double> values, double sample_rate, uint64_t seed) {
  NoiseFloorBlock b;
  b.sample_rate = sample_rate;
  b.c18 = pole(18.0, sample_rate);
  b.c6 = pole(6.0, sample_rate);
  b.c7k = pole(7000.0, sample_rate);
  {
    // Measures the RMS of s2 - s3 over half a second, after 4096 samples for the filter to settle,
    // and stores its inverse. An RMS of 0.01 would give a norm of 100. A generator of its own
    // keeps this from using up the audible rumble's sequence.
    Pcg32 cal = pcg32_from_seed(seed ^ 9);
    double s1 = 0.0, s2 = 0.0, s3 = 0.0, energy = 0.0;
    const uint64_t half = static_cast<uint64_t>(sample_rate / 2.0);
    for (uint64_t i = 0; i < half + 4096; ++i) {
      rumble_stages(b, s1, s2, s3, pcg32_next_gauss(cal));
      if (i >= 4096) energy += (s2 - s3) * (s2 - s3);
    }
    b.rumble_norm = 1.0 / std::sqrt(energy / static_cast<double>(half));
  }
  b.hiss_rng = {pcg32_from_seed(seed ^ 0xb), pcg32_from_seed(seed ^ 0xc)};
  b.rumble_rng = pcg32_from_seed(seed ^ 0xd);
  b.crackle_rng = pcg32_from_seed(seed ^ 0xe);
  b.crackle_decay = std::exp(-1.0 / (0.00025 * sample_rate));
  for (int i = 0; i < 9; ++i)
    b.params[i] = smoother_new(values[i], smoother_coefficient(kTimes[i], sample_rate));
  b.hold = static_cast<uint64_t>(2.0 * sample_rate);
  b.rise = 1.0 - std::exp(-1.0 / (0.03 * sample_rate));
  // exp(-4.6) is about 0.01, so the envelope falls to one percent in 1.5 seconds.
  b.fall = 1.0 - std::exp(-4.6 / (1.5 * sample_rate));
  noise_floor_update(b);
  return b;
}

void noise_floor_update(NoiseFloorBlock& b) {
  const double rate = b.sample_rate;
  b.tone_b = pole(std::max(0.01, b.params[HissTone].current), rate);
  // White noise through this low-pass keeps (1 - b) / (1 + b) of its power; the norm undoes that,
  // so the tone control leaves loudness alone. b = 0.5 gives 1.73. The 0.01 Hz floor above keeps b
  // below 1 and the divisor above zero.
  b.tone_norm = std::sqrt((1.0 + b.tone_b) / (1.0 - b.tone_b));
  const double h = b.params[HumHarmonics].current, hz = b.params[HumHz].current;
  double p = 1.0, sum = 0.0;
  for (int k = 1; k <= 7; ++k) {
    // Even harmonics are 0.7 times weaker: with h = 0.5 the amplitudes run 1, 0.35, 0.25, 0.0875.
    // Those at or above 0.45 of the sample rate are zeroed, since they could fold back.
    const double a = k == 1 ? 1.0 : (k % 2 == 0 ? 0.7 * p : p);
    b.hum_amp[k - 1] = k * hz < 0.45 * rate ? a : 0.0;
    if (k > 1) sum += b.hum_amp[k - 1] * b.hum_amp[k - 1];
    p *= h;
  }
  b.hum_norm = 1.0 / std::sqrt(0.5 + 0.5 * sum);
}

void noise_floor_control_tick(NoiseFloorBlock& b) {
  // Compared before the smoothers advance, so the step that reaches a target still refreshes the
  // coefficients.
  const bool moving = b.params[HissTone].current != b.params[HissTone].target ||
                      b.params[HumHz].current != b.params[HumHz].target ||
                      b.params[HumHarmonics].current != b.params[HumHarmonics].target;
  for (Smoother& s : b.params) smoother_advance(s, kControlPeriod);
  if (moving) noise_floor_update(b);
}

SamplePair noise_floor_process(NoiseFloorBlock& b, SamplePair in) {
  if (control_countdown_due(b.countdown)) noise_floor_control_tick(b);
  const float peak = std::max(std::fabs(in.left), std::fabs(in.right));
  bool rising = true;
  // The threshold is about -84 dB. The count stops at its maximum, because wrapping to 0 would
  // raise the envelope again; it also starts there, so with full follow a new block stays silent
  // until a signal arrives.
  if (!(peak > 6.3e-5f)) {
    if (b.quiet != std::numeric_limits<uint64_t>::max()) ++b.quiet;
    rising = b.quiet <= b.hold;
  } else {
    b.quiet = 0;
  }
  if (rising) {
    b.envelope += (1.0 - b.envelope) * b.rise;
  } else {
    b.envelope += (0.0 - b.envelope) * b.fall;
    // An exponential fall would only creep towards zero; the snap lets the gain below become
    // exactly 0 when follow is 1.
    if (b.envelope < 0.001) b.envelope = 0.0;
  }
  const double follow = b.params[Follow].current;
  const double g = (1.0 - follow) + follow * b.envelope;
  const double rate = b.sample_rate;
  auto advance_phase = [&] {
    b.hum_phase += b.params[HumHz].current / rate;
    b.hum_phase -= std::floor(b.hum_phase);
  };
  if (g <= 0.0) {
    // The hum phase runs on while the noise is off, so the hum returns where it would have been.
    advance_phase();
    return in;
  }
  double sum[2] = {0.0, 0.0};
  if (b.params[HissDb].current > kOff) {
    const double level = linear(b.hiss_cache, b.params[HissDb].current);
    for (int ch = 0; ch < 2; ++ch) {
      const double n = pcg32_next_gauss(b.hiss_rng[ch]);
      b.tone_state[ch] = n + (b.tone_state[ch] - n) * b.tone_b;
      sum[ch] = b.tone_state[ch] * b.tone_norm * level;
    }
  }
  if (b.params[HumDb].current > kOff) {
    // sin(k x) by the recurrence 2 cos(x) sin((k - 1) x) - sin((k - 2) x): two
    // library calls for all seven harmonics.
    const double x = 2.0 * std::numbers::pi * b.hum_phase;
    const double s1 = std::sin(x), c2 = 2.0 * std::cos(x);
    double s = b.hum_amp[0] * s1, before = 0.0, now = s1;
    // Stopping at the first zero amplitude loses nothing, as the higher harmonics are then zero
    // too.
    for (int k = 2; k <= 7 && b.hum_amp[k - 1] != 0.0; ++k) {
      const double next = c2 * now - before;
      before = now;
      now = next;
      s += b.hum_amp[k - 1] * now;
    }
    const double hum = s * b.hum_norm * linear(b.hum_cache, b.params[HumDb].current);
    sum[0] += hum;
    sum[1] += hum;
  }
  advance_phase();
  if (b.params[RumbleDb].current > kOff) {
    rumble_stages(b, b.s1, b.s2, b.s3, pcg32_next_gauss(b.rumble_rng));
    const double r =
        (b.s2 - b.s3) * b.rumble_norm * linear(b.rumble_cache, b.params[RumbleDb].current);
    sum[0] += r;
    sum[1] += 0.8 * r;
  }
  if (b.params[Crackle].current > 0.0) {
    // The parameter is an average count per second: 5 at 48000 Hz is a chance of about 0.0001 per
    // sample. A new crackle replaces one still sounding.
    if (b.params[Crackle].current / rate > pcg32_next_unit(b.crackle_rng)) {
      // Mostly small peaks with a few large ones, capped at 1; a draw of 0.5 gives 0.24. The 1e-9
      // floor avoids the logarithm of zero.
      const double amp =
          std::min(-0.35 * std::log(std::max(pcg32_next_unit(b.crackle_rng), 1e-9)), 1.0);
      const double pan = pcg32_next_unit(b.crackle_rng);
      b.pan_left = std::sqrt(1.0 - pan);
      b.pan_right = std::sqrt(pan);
      b.crackle = pcg32_next_unit(b.crackle_rng) < 0.5 ? amp : -amp;
      // The decay time constant lies between 0.1 and 0.7 ms.
      b.crackle_decay =
          std::exp(-1.0 / (rate * (0.0001 + 0.0006 * pcg32_next_unit(b.crackle_rng))));
    }
    if (b.crackle != 0.0) {
      const double level = linear(b.crackle_cache, b.params[CrackleDb].current);
      const double pans[2] = {b.pan_left, b.pan_right};
      for (int ch = 0; ch < 2; ++ch) {
        // The pan gains' squares add up to 1; the factor 1.41 brings a centred crackle back to
        // about full level on both sides.
        const double x = level * b.crackle * pans[ch] * 1.41;
        b.crackle_state[ch] = x + (b.crackle_state[ch] - x) * b.c7k;
        sum[ch] += b.crackle_state[ch];
      }
      b.crackle *= b.crackle_decay;
      if (std::fabs(b.crackle) < 1e-6) b.crackle = 0.0;
    }
  }
  return {static_cast<float>(sum[0] * g + in.left), static_cast<float>(sum[1] * g + in.right)};
}

uint64_t noise_floor_tail_length(const NoiseFloorBlock& b) {
  if (b.params[Follow].current < 1.0) return std::numeric_limits<uint64_t>::max();
  // The envelope needs about 2.25 seconds to fall below 0.001; 2.4 are allowed, plus the hold.
  // Below full follow the noise never ends.
  return saturate_cast<uint64_t>(b.sample_rate * 1.5 * 1.6) + b.hold;
}

void noise_floor_set_param(NoiseFloorBlock& b, uint32_t index, double value) {
  if (index < 9) b.params[index].target = value;
}

}  // namespace vorn
