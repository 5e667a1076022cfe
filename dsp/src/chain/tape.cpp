/*
 * Plays a stereo signal through a tape model: optional saturation, a delay line read at a wavering
 * distance, dropouts, gated hiss, then a peak and a low-pass filter. tape_new seeds the random
 * streams and derives the coefficients, and tape_process handles one frame. Both channels share
 * the delay and the dropout but have their own hiss. tape_idle_tick advances the same modulators,
 * dropouts and gate without audio, so that processing can resume in step. Setters move only
 * targets, which the control tick follows before calling tape_update.
 */
#include "dsp/src/chain/tape.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "dsp/src/numeric.h"
#include "dsp/src/rounded_math.h"

namespace vorn {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kButterworthQ = 0.7071067811865476;
constexpr double kGateRelease = 1.0;  // seconds per 40 dB of fade
// From this saturation value upward the saturator is bypassed.
constexpr double kSaturationOff = 30.0;

double smoothing_time(uint32_t j) {
  switch (j) {
    case kTapeBumpDb:
    case kTapeBumpHz:
    case kTapeHfLoss:
    case kTapeHissDb:
    case kTapeSaturationDb: return 0.03;
    default: return 0.05;
  }
}

// Reads the smoothed value, not the target.
double p(const TapeBlock& b, uint32_t j) { return b.params[j].current; }

BiquadCoeffs hiss_lowpass(double rate) {
  const auto r = biquad_design(FilterShape::Lowpass, rate, 9000.0, kButterworthQ, 0.0);
  return r.ok() ? r.value : BiquadCoeffs{};
}

// Returns 1 / RMS of the shaped noise, so that the hiss gain sets its level directly. The loop
// repeats the chain in hiss_sample, f32 rounding included, and the two must stay alike. The first
// 2048 samples let the filters settle; at 48 kHz the next 24000 are measured.
double hiss_calibration(uint64_t seed, double rate, double c_h) {
  Pcg32 g = pcg32_from_seed(seed ^ 0xa5a5u);
  BiquadChannel section;
  biquad_channel_set(section, hiss_lowpass(rate));
  const auto n = static_cast<uint64_t>(std::floor(rate / 2.0));
  double l = 0.0, energy = 0.0;
  for (uint64_t i = 0; i < n + 2048; ++i) {
    const double noise = pcg32_next_gauss(g);
    l = noise + (l - noise) * c_h;
    const auto h = static_cast<float>(noise - l);
    const double y = biquad_channel_process(section, static_cast<double>(h));
    if (i >= 2048) {
      const auto yf = static_cast<double>(static_cast<float>(y));
      energy += yf * yf;
    }
  }
  return 1.0 / std::sqrt(energy / static_cast<double>(n));
}

void drift_init(TapeDrift& d, uint64_t seed, double hz, double rate) {
  d.generator = pcg32_from_seed(seed);
  d.coefficient = 1.0 - std::exp(-kTwoPi * hz / rate);
  // Samples between random draws, at least one: 0.7 Hz at 48 kHz gives 68571.
  d.hold = std::max<uint32_t>(1, saturate_cast<uint32_t>(std::floor(rate / hz)));
  d.countdown = 0;
}

double drift_step(TapeDrift& d) {
  if (d.countdown == 0) {
    d.held = pcg32_next_bipolar(d.generator);
    d.countdown = d.hold;
  }
  --d.countdown;
  // Two one-pole low-passes turn the stepped random values into a smooth wander.
  d.stage1 += (d.held - d.stage1) * d.coefficient;
  d.stage2 += (d.stage1 - d.stage2) * d.coefficient;
  return d.stage2;
}

void advance_phase(double& phase, double increment) {
  phase += increment;
  // One subtraction is enough while the increment stays below a full turn.
  if (phase >= 1.0) phase -= 1.0;
}

// The depths glide together at 0.0005 samples per sample at most.
void slew_depths(TapeBlock& b) {
  if (b.depth == b.depth_target) return;
  double total = 0.0;
  for (uint32_t i = 0; i < kTapeDepths; ++i) total += std::fabs(b.depth_target[i] - b.depth[i]);
  if (total == 0.0) return;
  if (total <= 0.0005) {
    b.depth = b.depth_target;
    return;
  }
  // The same fraction of each distance is covered, so the depths arrive together. Distances of
  // 0.003 and 0.001 give k = 0.125 and steps of 0.000375 and 0.000125, which add up to the limit.
  const double k = 0.0005 / total;
  for (uint32_t i = 0; i < kTapeDepths; ++i) b.depth[i] += (b.depth_target[i] - b.depth[i]) * k;
}

void control_cadence(TapeBlock& b) {
  if (control_countdown_due(b.control_countdown)) tape_control_tick(b);
}

void gate_step(TapeBlock& b, bool loud) {
  if (loud) {
    // quiet counts samples since the last loud one and stops at the maximum, since wrapping to 0
    // would reopen the gate.
    b.quiet = 0;
  } else if (b.quiet != std::numeric_limits<uint64_t>::max()) {
    ++b.quiet;
  }
  if (b.quiet > b.gate_hold) {
    b.gate -= b.gate * b.gate_fall;
    // An exponential fall would take far longer to reach 0. The snap lets tape_process skip the
    // hiss and lets tape_at_rest become true.
    if (b.gate < 0.001) b.gate = 0.0;
  } else {
    b.gate += (1.0 - b.gate) * b.gate_rise;
  }
}

// Keyed on the bits of db, so pow runs only when the value changes, and a steady NaN is not
// recomputed.
double cached_power(uint64_t& key, double& value, double db) {
  const uint64_t bits = std::bit_cast<uint64_t>(db);
  if (bits != key) {
    key = bits;
    value = std::pow(10.0, db / 20.0);
  }
  return value;
}

// Boosts the highs, limits with tanh, then undoes the boost, so treble saturates first. Well below
// level, tanh is nearly linear and the two filters cancel; the limited signal stays within level
// before the second filter.
double saturate(TapeEmphasis& pre, TapeEmphasis& de, double level, double x) {
  const double pp = pre.b0 * x + pre.s;
  pre.s = pre.b1 * x - pre.a1 * pp;
  const double q = level * std::tanh(pp / level);
  const double z = de.b0 * q + de.s;
  de.s = de.b1 * q - de.a1 * z;
  return z;
}

// White noise minus its low-passed copy is a high-pass; the section then takes off the top. The
// generator advances only when this is called, so a closed gate also halts the noise sequence.
[[gnu::always_inline]] inline double hiss_sample(TapeBlock& b, int c, BiquadChannel& section,
                                                 double amplitude) {
  const double n = pcg32_next_gauss(b.hiss_generator[c]);
  b.hiss_state[c] = n + (b.hiss_state[c] - n) * b.hiss_coefficient;
  const auto h = static_cast<float>(n - b.hiss_state[c]);
  const double y = biquad_channel_process(section, static_cast<double>(h));
  return static_cast<double>(static_cast<float>(y)) * amplitude;
}

[[gnu::always_inline]] inline float playback(TapeBlock& b, int c, DelayLine& line, float x,
                                             double d, double dropout, double amplitude,
                                             BiquadChannel& hiss, BiquadChannel& bump,
                                             BiquadChannel& loss) {
  delay_line_write(line, x);
  const float v = delay_line_read_cubic(line, d);
  const double h = amplitude > 0.0 ? hiss_sample(b, c, hiss, amplitude) : 0.0;
  // The dropout scales the recorded signal but not the hiss, which keeps playing through it. Both
  // then pass the two playback filters.
  auto m = static_cast<float>(static_cast<double>(v) * dropout + h);
  m = static_cast<float>(biquad_channel_process(bump, static_cast<double>(m)));
  return static_cast<float>(biquad_channel_process(loss, static_cast<double>(m)));
}

bool emphasis_quiet(const TapeEmphasis& e) { return std::fabs(e.s) < kRestThreshold; }

}  // namespace

TapeBlock tape_new(double sample_rate, uint64_t seed, std::span<const double> values) {
  TapeBlock b;
  b.sample_rate = sample_rate;
  const double sr = sample_rate;
  for (uint32_t j = 0; j < kTapeParamCount; ++j)
    b.params[j] = smoother_new(values[j], smoother_coefficient(smoothing_time(j), sr));

  b.hiss_coefficient = std::exp(-kTwoPi * std::min(400.0, 0.49 * sr) / sr);
  b.hiss_norm = hiss_calibration(seed, sr, b.hiss_coefficient);
  biquad_section_set(b.hiss_section, hiss_lowpass(sr));

  // Bilinear transforms with K = 2 sr: a zero at 3183 Hz (50 us) and a pole at
  // 21000 Hz (or 0.45 sr, below 46.7 kHz), and the inverse.
  const double k = 2.0 * sr;
  // Prewarped corner frequencies; the de-emphasis swaps the pole and zero of the pre-emphasis,
  // which makes it the inverse.
  const double w1 = k * std::tan(kPi * std::min(0.45 * sr, 3183.0) / sr);
  const double w2 = k * std::tan(kPi * std::min(0.45 * sr, 21000.0) / sr);
  const double w3 = w1;
  TapeEmphasis pre{(w2 / w1) * (k + w1) / (k + w2), (w2 / w1) * (w1 - k) / (k + w2),
                   (w2 - k) / (w2 + k), 0.0};
  TapeEmphasis de{(w3 / w2) * (k + w2) / (k + w3), (w3 / w2) * (w2 - k) / (k + w3),
                  (w3 - k) / (w3 + k), 0.0};
  b.pre_left = b.pre_right = pre;
  b.de_left = b.de_right = de;

  // The extra 12 samples cover the fixed part of the delay and the neighbours of the cubic read.
  const auto line_length = static_cast<uint64_t>(std::floor(kTapeMaxDelayPerRate * sr)) + 12;
  b.line_left = delay_line_new(line_length);
  b.line_right = delay_line_new(line_length);
  drift_init(b.wow_drift, seed ^ 1u, 0.7, sr);
  drift_init(b.flutter_drift, seed ^ 2u, 9.0, sr);
  b.hiss_generator = {pcg32_from_seed(seed ^ 3u), pcg32_from_seed(seed ^ 4u)};
  b.dropout_generator = pcg32_from_seed(seed ^ 5u);

  b.gate = 0.0;
  b.gate_hold = saturate_cast<uint64_t>(std::floor(1.5 * sr));
  // Starts as if it had been quiet for ever, so no hiss sounds before the first loud input.
  b.quiet = std::numeric_limits<uint64_t>::max();
  b.gate_rise = 1.0 - std::exp(-1.0 / (0.03 * sr));
  b.gate_fall = 1.0 - std::exp(-4.6 / (kGateRelease * sr));
  b.dropout_envelope = 1.0;
  b.dropout_target = 1.0;
  b.dropout_coefficient = 1.0 - std::exp(-1.0 / (0.004 * sr));
  b.dropout_hold = 0;

  tape_update(b);
  // Needs the targets from tape_update; starting on them avoids an opening glide in the delay.
  b.depth = b.depth_target;
  b.control_countdown = 0;
  return b;
}

void tape_update(TapeBlock& b) {
  const double sr = b.sample_rate;
  const auto bump = biquad_design(FilterShape::Peak, sr, p(b, kTapeBumpHz), 1.0, p(b, kTapeBumpDb));
  const double loss_hz = p(b, kTapeHfLoss) * (1.0 - 0.25 * p(b, kTapeAge));
  const auto loss = biquad_design(FilterShape::Lowpass, sr, loss_hz, kButterworthQ, 0.0);
  // Checked values cannot fail to design; should one, the section keeps its coefficients.
  if (bump.ok()) biquad_section_set(b.bump, bump.value);
  if (loss.ok()) biquad_section_set(b.loss, loss.value);

  const double age = p(b, kTapeAge);
  // A chance per sample: at age 1 it averages 0.4 dropouts per second of time outside the holds.
  b.dropout_chance = 0.4 * age * age / sr;
  // The share of wow and flutter moved from the regular sines to the random drift; age adds up to
  // half.
  const double f = std::min(p(b, kTapeDrift) + 0.5 * age, 1.0);
  const double wow = p(b, kTapeWow) / 100.0;
  const double flutter = p(b, kTapeFlutter) / 100.0;
  // A sine's fastest change in delay per sample is its depth times 2 pi rate / sr, so this depth
  // makes the peak speed deviation equal to the wow share. Wow of 0.1 % at 0.5 Hz and 48 kHz gives
  // about 15.3 samples with f = 0.
  b.depth_target[0] = (1.0 - f) * wow * sr / (kTwoPi * p(b, kTapeWowRate));
  b.depth_target[1] = 0.30315227255599114 * f * wow * sr;
  b.depth_target[2] = (1.0 - 0.3 * f) * flutter * sr / (kTwoPi * p(b, kTapeFlutterRate));
  b.depth_target[3] = 0.0235785100876882 * 0.3 * f * flutter * sr;
}

// Only a value off its target can change what the update computes, so the
// update runs only then.
void tape_control_tick(TapeBlock& b) {
  // Tested before the advance, so the tick that reaches the last target still updates the
  // coefficients.
  bool moving = false;
  for (const Smoother& s : b.params) moving = moving || s.current != s.target;
  if (!moving) return;
  for (Smoother& s : b.params) smoother_advance(s, kControlPeriod);
  tape_update(b);
}

double tape_dropout_step(TapeBlock& b) {
  if (b.dropout_hold != 0) {
    --b.dropout_hold;
  } else {
    const double age = p(b, kTapeAge);
    const double u1 = pcg32_next_unit(b.dropout_generator);
    if (b.dropout_chance > u1) {
      const double u2 = pcg32_next_unit(b.dropout_generator);
      // The second draw sets the depth: age 1 and u2 = 0.5 give a target gain of 0.6. The third
      // sets a hold of 30 to 120 ms, during which nothing is drawn.
      b.dropout_target = std::max(1.0 - age * (0.2 + 0.4 * u2), 0.25);
      const double u3 = pcg32_next_unit(b.dropout_generator);
      b.dropout_hold = saturate_cast<uint32_t>(b.sample_rate * (0.03 + 0.09 * u3));
    } else {
      // Once the hold has run out and no new dropout starts, the envelope heads back to full
      // level.
      b.dropout_target = 1.0;
    }
  }
  b.dropout_envelope += (b.dropout_target - b.dropout_envelope) * b.dropout_coefficient;
  return b.dropout_envelope;
}

SamplePair tape_process(TapeBlock& b, SamplePair in) {
  control_cadence(b);
  slew_depths(b);
  const double sr = b.sample_rate;

  // The modulation sines come from a short polynomial within a few ulps of
  // libm's; the delay they feed is rounded to f32 at the read.
  const double sw = sine_turns_close(b.wow_phase);
  advance_phase(b.wow_phase, p(b, kTapeWowRate) / sr);
  const double rw = drift_step(b.wow_drift);
  // The second partial runs 1.73 times as fast, so dividing its depth by 1.73 leaves its share of
  // the speed deviation at 0.2.
  const double sf =
      0.8 * sine_turns_close(b.flutter_phase1) + (0.2 / 1.73) * sine_turns_close(b.flutter_phase2);
  const double flutter_increment = p(b, kTapeFlutterRate) / sr;
  advance_phase(b.flutter_phase1, flutter_increment);
  advance_phase(b.flutter_phase2, 1.73 * flutter_increment);
  const double rf = drift_step(b.flutter_drift);
  // Adding 1 to each sine keeps its term from going negative, so the sines only lengthen the base
  // delay of 2 samples.
  const double d = 2.0 + (1.0 + sw) * b.depth[0] + (1.0 + rw) * b.depth[1] +
                   (1.0 + sf) * b.depth[2] + (1.0 + rf) * b.depth[3];

  const double dropout = tape_dropout_step(b);
  const float al = std::fabs(in.left), ar = std::fabs(in.right);
  // The gate follows the input ahead of saturation and the line, using the louder channel.
  gate_step(b, (ar > al ? ar : al) > 6.3e-5f);  // a NaN right side leaves the left level
  const double amplitude =
      b.gate * cached_power(b.hiss_key, b.hiss_gain, p(b, kTapeHissDb)) * b.hiss_norm;

  float xl = in.left, xr = in.right;
  if (p(b, kTapeSaturationDb) < kSaturationOff) {
    const double level =
        cached_power(b.saturation_key, b.saturation_level, p(b, kTapeSaturationDb));
    xl = static_cast<float>(saturate(b.pre_left, b.de_left, level, static_cast<double>(xl)));
    xr = static_cast<float>(saturate(b.pre_right, b.de_right, level, static_cast<double>(xr)));
  }

  const float l = playback(b, 0, b.line_left, xl, d, dropout, amplitude, b.hiss_section.left,
                           b.bump.left, b.loss.left);
  const float r = playback(b, 1, b.line_right, xr, d, dropout, amplitude, b.hiss_section.right,
                           b.bump.right, b.loss.right);
  return {l, r};
}

// Must advance the phases, drifts, dropouts and gate exactly as tape_process does for silent
// input, or the sound after a pause would depend on whether it idled. The delay lines, hiss filter
// and hiss generators are left alone.
void tape_idle_tick(TapeBlock& b) {
  control_cadence(b);
  slew_depths(b);
  const double sr = b.sample_rate;
  advance_phase(b.wow_phase, p(b, kTapeWowRate) / sr);
  drift_step(b.wow_drift);
  const double flutter_increment = p(b, kTapeFlutterRate) / sr;
  advance_phase(b.flutter_phase1, flutter_increment);
  advance_phase(b.flutter_phase2, 1.73 * flutter_increment);
  drift_step(b.flutter_drift);
  tape_dropout_step(b);
  gate_step(b, false);
  if (p(b, kTapeSaturationDb) < kSaturationOff) {
    const double level =
        cached_power(b.saturation_key, b.saturation_level, p(b, kTapeSaturationDb));
    // Feeding zeros lets the leftover emphasis state decay; a channel already at zero needs no
    // work.
    if (b.pre_left.s != 0.0 || b.de_left.s != 0.0) saturate(b.pre_left, b.de_left, level, 0.0);
    if (b.pre_right.s != 0.0 || b.de_right.s != 0.0) saturate(b.pre_right, b.de_right, level, 0.0);
  }
  biquad_section_idle(b.bump);
  biquad_section_idle(b.loss);
}

// Clears the audio path only. Modulator phases, random streams, gate, dropouts, smoothers and the
// hiss filter carry on from where they were.
void tape_reset(TapeBlock& b) {
  delay_line_clear(b.line_left);
  delay_line_clear(b.line_right);
  biquad_section_clear(b.bump);
  biquad_section_clear(b.loss);
  b.pre_left.s = b.pre_right.s = b.de_left.s = b.de_right.s = 0.0;
}

bool tape_at_rest(const TapeBlock& b) {
  // The exact test for 0 works because gate_step snaps small values to it.
  return b.gate == 0.0 && b.quiet > b.gate_hold && emphasis_quiet(b.pre_left) &&
         emphasis_quiet(b.pre_right) && emphasis_quiet(b.de_left) && emphasis_quiet(b.de_right) &&
         biquad_section_at_rest(b.bump) && biquad_section_at_rest(b.loss) &&
         delay_line_is_silent(b.line_left) && delay_line_is_silent(b.line_right);
}

uint64_t tape_tail_length(const TapeBlock& b) {
  const double sr = b.sample_rate;
  // At 40 dB per second the gate needs about 1.5 s to fall to 0.001, so 1.6 leaves a margin; the
  // hold before the fade and the longest delay are added to it.
  const auto fade = saturate_cast<uint64_t>(std::floor(1.6 * kGateRelease * sr));
  const auto lines = saturate_cast<uint64_t>(std::ceil(kTapeMaxDelayPerRate * sr + 2.0));
  return fade + b.gate_hold + lines;
}

void tape_set_param(TapeBlock& b, uint32_t index, double value) {
  if (index < kTapeParamCount) b.params[index].target = value;
}

}  // namespace vorn
