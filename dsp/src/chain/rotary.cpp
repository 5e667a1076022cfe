/*
 * Simulates a rotating speaker: the mono sum is split at 800 Hz into a drum band and a horn band,
 * each written to a delay line and read back at delays and gains that follow its rotor's angle.
 * Processing and idling both begin with the same advance step, so the rotors keep turning through
 * silence. Periodic control ticks smooth the parameters, choose slow or fast and refresh the
 * listening angles; rotor acceleration times take effect at once instead. The lines must be
 * written before they are read within a sample.
 */
#include "dsp/src/chain/rotary.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/src/chain/block.h"
#include "dsp/src/chain/fdn.h"
#include "dsp/src/rounded_math.h"

namespace vorn {
namespace {

constexpr double kQ = 0.7071067811865476;
// Extra travel time of the horn's reflected path over the direct one.
constexpr double kReflectionSeconds = 0.0011;
constexpr double kSpeedOfSound = 343.0;

void design(BiquadChannel& ch, FilterShape shape, double sr, double hz) {
  const auto c = biquad_design(shape, sr, hz, kQ, 0.0);
  if (c.ok()) biquad_channel_set(ch, c.value);  // checked rate: never fails
}

// Share of the remaining gap closed per sample; after the given time about 63 percent of a step
// has been covered.
double follow_coefficient(double seconds, double sr) {
  return 1.0 - std::exp(-1.0 / (seconds * sr));
}

void set_rotor_coefficients(RotaryBlock& b) {
  const double sr = b.sample_rate;
  b.horn.rise = follow_coefficient(b.horn_rise, sr);
  b.horn.fall = follow_coefficient(b.horn_fall, sr);
  b.drum.rise = follow_coefficient(b.drum_rise, sr);
  b.drum.fall = follow_coefficient(b.drum_fall, sr);
}

// The 0.49 cap keeps the corner below half the sample rate at low rates.
void set_one_poles(RotaryBlock& b) {
  const double sr = b.sample_rate;
  for (OnePole& p : b.direct)
    p.pole = std::exp(-2.0 * std::numbers::pi * std::min(2000.0, 0.49 * sr) / sr);
  for (OnePole& p : b.reflected)
    p.pole = std::exp(-2.0 * std::numbers::pi * std::min(3000.0, 0.49 * sr) / sr);
}

void control_tick(RotaryBlock& b) {
  // Taken before the smoothers advance, so the final step is included. The normaliser costs 256
  // cosines and is recomputed only while the reflection moves.
  const bool reflection_moving = !(b.reflection.current == b.reflection.target);
  for (Smoother* s : {&b.speed, &b.horn_slow, &b.horn_fast, &b.drum_slow, &b.drum_fast, &b.doppler,
                      &b.width, &b.horn_gain, &b.reflection})
    smoother_advance(*s, kControlPeriod);
  if (reflection_moving) b.horn_normaliser = rotary_horn_normaliser(b.reflection.current);
  // Between 0.45 and 0.55 the previous choice holds, so a control resting near the middle does not
  // flip the rotors back and forth.
  if (b.speed.current > 0.55)
    b.fast = true;
  else if (b.speed.current < 0.45)
    b.fast = false;
  // Width 1 puts the horn pickups at -90 and +90 degrees and the drum pickups at half that; width
  // 0 puts all at the same angle. Angles 0 and 1 are horn left and right, 2 and 3 drum left and
  // right.
  const double theta = b.width.current * 1.5707963267948966;
  const double offsets[4] = {-theta, theta, -0.5 * theta, 0.5 * theta};
  for (uint32_t k = 0; k < 4; ++k) b.angles[k] = {std::sin(offsets[k]), std::cos(offsets[k])};
}

// Speed glides toward the target with separate rates for speeding up and slowing down. Phase
// counts turns and stays below 1; the single subtraction relies on less than one turn per sample.
void turn(RotaryRotor& r, double target, double sr) {
  const double c = target > r.speed ? r.rise : r.fall;
  r.speed = r.speed + c * (target - r.speed);
  r.phase = r.phase + r.speed / sr;
  if (r.phase >= 1.0) r.phase -= 1.0;
}

void advance(RotaryBlock& b) {
  if (control_countdown_due(b.control_countdown)) control_tick(b);
  turn(b.horn, b.fast ? b.horn_fast.current : b.horn_slow.current, b.sample_rate);
  turn(b.drum, b.fast ? b.drum_fast.current : b.drum_slow.current, b.sample_rate);
}

// Rounds the filter output to f32, as the crossover stages do.
double band(BiquadChannel& s, double x) { return static_cast<float>(biquad_channel_process(s, x)); }

double low_pass(OnePole& p, double x) {
  p.state = x + p.pole * (p.state - x);
  return p.state;
}

}  // namespace

// Gain that brings the horn to unit mean power over one turn, adding direct and reflected power as
// if uncorrelated. The gain curves must match those in rotary_process. With no reflection the
// result is about 1.67.
double rotary_horn_normaliser(double reflection) {
  double sum = 0.0;
  for (int k = 0; k < 256; ++k) {
    const double c = std::cos(2.0 * std::numbers::pi * k / 256.0);
    const double b = (1.0 + c) / 2.0, a = (1.0 - c) / 2.0;
    const double facing = 0.25 + 0.75 * b * b;
    const double away = reflection * (0.25 + 0.75 * a * a);
    sum += facing * facing + away * away;
  }
  return 1.0 / std::sqrt(sum / 256.0);
}

// The same for the drum gain 0.75 + 0.25 cos: mean power 0.59375, so about 1.298.
double rotary_drum_normaliser() {
  double sum = 0.0;
  for (int k = 0; k < 256; ++k) {
    const double g = 0.75 + 0.25 * std::cos(2.0 * std::numbers::pi * k / 256.0);
    sum += g * g;
  }
  return 1.0 / std::sqrt(sum / 256.0);
}

// Needs at least 13 values in the index order of rotary_set_param.
RotaryBlock rotary_new(double sr, std::span<const double> v, uint64_t seed) {
  RotaryBlock b;
  b.sample_rate = sr;
  // Covers the 0.0011 s reflection plus a sweep of 0.3 x 2 / 343 s, so doppler may go up to 2; the
  // 12 extra samples cover the fixed read offset. At 48 kHz this is 136 + 12 = 148.
  const uint64_t n = count_floor(0.002849271137026239 * sr) + 12;
  b.horn_line = delay_line_new(n);
  b.drum_line = delay_line_new(n);
  const auto low = biquad_design(FilterShape::Lowpass, sr, 800.0, kQ, 0.0);
  const auto high = biquad_design(FilterShape::Highpass, sr, 800.0, kQ, 0.0);
  // Lane 0 carries the low band for the drum, lane 1 the high band for the horn.
  for (BiquadPair& p : b.crossover) {
    if (low.ok()) biquad_pair_set(p, 0, low.value);  // checked rate: never fails
    if (high.ok()) biquad_pair_set(p, 1, high.value);
  }
  design(b.horn_lowpass, FilterShape::Lowpass, sr, std::min(0.45 * sr, 5500.0));
  const double c02 = smoother_coefficient(0.02, sr), c03 = smoother_coefficient(0.03, sr),
               c05 = smoother_coefficient(0.05, sr);
  b.speed = smoother_new(v[0], c02);
  b.horn_slow = smoother_new(v[1], c05);
  b.horn_fast = smoother_new(v[2], c05);
  b.drum_slow = smoother_new(v[3], c05);
  b.drum_fast = smoother_new(v[4], c05);
  b.horn_rise = v[5];
  b.horn_fall = v[6];
  b.drum_rise = v[7];
  b.drum_fall = v[8];
  b.doppler = smoother_new(v[9], c05);
  b.width = smoother_new(v[10], c05);
  b.horn_gain = smoother_new(std::pow(10.0, v[11] / 20.0), c03);
  b.reflection = smoother_new(v[12], c05);
  b.fast = v[0] > 0.55;
  // Rotors start at their settled speed, so there is no spin-up at the start.
  b.horn.speed = b.fast ? v[2] : v[1];
  b.drum.speed = b.fast ? v[4] : v[3];
  Pcg32 rng = pcg32_from_seed(seed);
  b.horn.phase = pcg32_next_unit(rng);
  b.drum.phase = pcg32_next_unit(rng);
  set_rotor_coefficients(b);
  b.horn_normaliser = rotary_horn_normaliser(v[12]);
  b.drum_normaliser = rotary_drum_normaliser();
  set_one_poles(b);
  b.control_countdown = 0;
  // Fills the pickup angles, which the first sample already needs.
  control_tick(b);
  return b;
}

SamplePair rotary_process(RotaryBlock& b, SamplePair in) {
  advance(b);
  const double sr = b.sample_rate;
  const float m = (in.left + in.right) * 0.5f;
  Lanes split = {static_cast<double>(m), static_cast<double>(m)};
  // Two Butterworth sections in series make each side of the split fourth order.
  split = lanes_round_f32(biquad_pair_process(b.crossover[0], split));
  split = lanes_round_f32(biquad_pair_process(b.crossover[1], split));
  const double drum_in = split[0];
  const double horn_in = band(b.horn_lowpass, split[1]);
  delay_line_write(b.horn_line, horn_in);
  delay_line_write(b.drum_line, drum_in);

  double sh, ch, sd, cd;
  rounded_detail::sine_cosine_turns(b.horn.phase, sh, ch);
  rounded_detail::sine_cosine_turns(b.drum.phase, sd, cd);
  // Doppler distance as samples of travel: a value of 1 at 48 kHz gives about 139.9.
  const double D = b.doppler.current * sr / kSpeedOfSound;
  const double base = 2.0 + kReflectionSeconds * sr;
  std::array<double, 2> us, vs;
  for (uint32_t c = 0; c < 2; ++c) {
    const RotaryAngle& ha = b.angles[c];
    const RotaryAngle& da = b.angles[2 + c];
    // This is the cosine of rotor angle minus pickup angle: 1 when the rotor faces the pickup, -1
    // when it faces away.
    us[c] = ha.cosine * ch + ha.sine * sh;
    vs[c] = da.cosine * cd + da.sine * sd;
  }
  // Delay is shortest when facing the pickup. The drum sweeps up to 0.2 D and the horn 0.3 D: with
  // D at 139.9, 2 to 30 samples and 2 to 44.
  const std::array<float, 2> drums = delay_line_read_cubic_pair(
      b.drum_line, 2.0 + 0.1 * D * (1.0 - vs[0]), b.drum_line, 2.0 + 0.1 * D * (1.0 - vs[1]));
  std::array<float, 2> out{};
  for (uint32_t c = 0; c < 2; ++c) {
    const double u = us[c], v = vs[c];
    // The reflected read uses 1 + u, so its path is longest when the direct path is shortest and
    // its pitch bends the opposite way.
    const std::array<float, 2> horns = delay_line_read_cubic_pair(
        b.horn_line, 2.0 + 0.15 * D * (1.0 - u), b.horn_line, base + 0.15 * D * (1.0 + u));
    const double direct = horns[0];
    const double direct_lp = low_pass(b.direct[c], direct);
    const double back = horns[1];
    const double back_lp = low_pass(b.reflected[c], back);
    const double facing = (1.0 + u) / 2.0, away = (1.0 - u) / 2.0;
    const double f2 = facing * facing;
    // Facing the pickup, the horn is at full gain and unfiltered; turned away it falls to 0.25 and
    // is fully low-passed, while the reflection rises to its full gain.
    const double horn = (0.25 + 0.75 * f2) * ((1.0 - f2) * direct_lp + f2 * direct) +
                        b.reflection.current * (0.25 + 0.75 * away * away) * back_lp;
    const double drum = static_cast<double>(drums[c]) * (0.75 + 0.25 * v) * b.drum_normaliser;
    out[c] = static_cast<float>(horn * b.horn_normaliser * b.horn_gain.current + drum);
  }
  return {out[0], out[1]};
}

void rotary_idle_tick(RotaryBlock& b) {
  advance(b);
  for (BiquadPair& p : b.crossover) biquad_pair_idle(p);
  biquad_channel_idle(b.horn_lowpass);
  // Multiplying by the pole is what low_pass does with zero input.
  for (auto* poles : {&b.direct, &b.reflected})
    for (OnePole& p : *poles)
      if (p.state != 0.0) p.state *= p.pole;
}

// Rotor speeds, phases and smoothers are kept; only audio memory is cleared.
void rotary_reset(RotaryBlock& b) {
  for (BiquadPair& p : b.crossover) biquad_pair_clear(p);
  biquad_channel_clear(b.horn_lowpass);
  delay_line_clear(b.horn_line);
  delay_line_clear(b.drum_line);
  for (auto* poles : {&b.direct, &b.reflected})
    for (OnePole& p : *poles) p.state = 0.0;
  set_one_poles(b);
}

bool rotary_at_rest(const RotaryBlock& b) {
  for (const BiquadPair& p : b.crossover)
    if (!biquad_pair_at_rest(p)) return false;
  if (!biquad_channel_at_rest(b.horn_lowpass)) return false;
  // The one-pole states shrink by a factor and are not flushed, so a tiny threshold stands in for
  // zero. The negated test also reports NaN as not at rest.
  for (const auto* poles : {&b.direct, &b.reflected})
    for (const OnePole& p : *poles)
      if (!(std::fabs(p.state) < 1e-60)) return false;
  return delay_line_is_silent(b.horn_line) && delay_line_is_silent(b.drum_line);
}

// A fixed bound that does not depend on the parameters: 960 + 512 = 1472 samples at 48 kHz.
uint64_t rotary_tail_length(const RotaryBlock& b) {
  return count_floor(0.02 * b.sample_rate) + 512;
}

// Smoothed parameters return at once. The four rotor times break out of the switch instead,
// because their coefficients must be rebuilt at the end.
void rotary_set_param(RotaryBlock& b, uint32_t index, double value) {
  switch (index) {
    case 0:
      b.speed.target = value;
      return;
    case 1:
      b.horn_slow.target = value;
      return;
    case 2:
      b.horn_fast.target = value;
      return;
    case 3:
      b.drum_slow.target = value;
      return;
    case 4:
      b.drum_fast.target = value;
      return;
    case 5:
      b.horn_rise = value;
      break;
    case 6:
      b.horn_fall = value;
      break;
    case 7:
      b.drum_rise = value;
      break;
    case 8:
      b.drum_fall = value;
      break;
    case 9:
      b.doppler.target = value;
      return;
    case 10:
      b.width.target = value;
      return;
    case 11:
      // Decibels become a linear gain before smoothing, so the glide is linear in gain; -6 gives
      // about 0.5.
      b.horn_gain.target = std::pow(10.0, value / 20.0);
      return;
    case 12:
      b.reflection.target = value;
      return;
    default:
      return;
  }
  set_rotor_coefficients(b);
}

}  // namespace vorn
