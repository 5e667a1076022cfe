/*
 * Turns each stereo sample into a driven, biased shaper input, looks it up in a table of the
 * chosen curve, then undoes bias and drive so quiet signals pass at about unity gain. The setter
 * moves only smoother targets; control_tick later advances drive, bias and tone and rebuilds what
 * derives from them, so shaper and normalisation change together. Slow averages of input and
 * output power steer a compensation gain ahead of the tone filter. Construction and reset prime
 * the oversampled shapers with the silent input, and the rest test checks against that same fixed
 * point.
 */
#include "dsp/src/chain/saturation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>

#include "dsp/src/chain/block.h"
#include "dsp/src/numeric.h"

namespace vorn {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr uint32_t kCurvePoints = 8193;
constexpr uint32_t kPrimeSamples = 384;

double bias_offset(SaturationCurve c) { return c == SaturationCurve::Tube ? 0.12 : 0.0; }

double curve_slope(SaturationCurve c, double b) {
  return (saturation_curve(c, b + 1e-5) - saturation_curve(c, b - 1e-5)) / 2e-5;
}

// Samples the curve over -8..8 in steps of 1/512: index 0 is x = -8, 4096 is x = 0 and 8192 is x =
// 8. Shaper inputs must be scaled to match, which is why silent_input and saturation_process
// multiply by 0.125.
ShaperCurve curve_points_collect(SaturationCurve c) {
  ShaperCurve t;
  t.values.resize(kCurvePoints);
  for (uint32_t i = 0; i < kCurvePoints; ++i) {
    const double x = (static_cast<double>(i) / 4096.0 - 1.0) * 8.0;
    t.values[i] = static_cast<float>(saturation_curve(c, x));
    if (!std::isfinite(t.values[i])) std::abort();  // the curves are fixed: a build fault
  }
  return t;
}

double effective_bias(const SaturationBlock& b) {
  return b.bias.current + bias_offset(b.curve_kind);
}

// What the shaper input is in silence.
float silent_input(const SaturationBlock& b) {
  return static_cast<float>(effective_bias(b) * 0.125);
}

// Finds the curve's value and slope at the resting point. Subtracting the value and multiplying by
// 1 / (slope * drive) returns a small input x as about x. Has to run again whenever drive, bias or
// tone moves, or the output gains an offset or a level error.
void saturation_makeup(SaturationBlock& b) {
  const double bias = effective_bias(b);
  b.operating_value = saturation_curve(b.curve_kind, bias);
  b.operating_scale =
      1.0 / (curve_slope(b.curve_kind, bias) * std::pow(10.0, b.drive_db.current / 20.0));
  const double fc = std::min(std::max(b.tone.current, 0.01), 0.49 * b.sample_rate);
  const double c = std::exp(-kTwoPi * fc / b.sample_rate);
  b.tone_coefficient = {c, c};
}

void control_tick(SaturationBlock& b) {
  if (b.drive_db.current == b.drive_db.target && b.bias.current == b.bias.target &&
      b.tone.current == b.tone.target)
    return;
  smoother_advance(b.drive_db, kControlPeriod);
  smoother_advance(b.bias, kControlPeriod);
  smoother_advance(b.tone, kControlPeriod);
  saturation_makeup(b);
}

// The 2x path of both channels, each result through its alignment ring.
SamplePair double_pair(SaturationBlock& b, SaturationStage& s, float vl, float vr) {
  const SamplePair y = oversampled_shaper_process_pair(s.left, s.right, vl, vr, b.fir, b.curve);
  // The oldest cell is read before it is overwritten, which delays the 2x result by 64 samples.
  // The index mask works only while kSaturationAlign is a power of two.
  const uint64_t p = s.align_position;
  const SamplePair out{s.align_left[p], s.align_right[p]};
  s.align_left[p] = y.left;
  s.align_right[p] = y.right;
  s.align_position = (p + 1) & (kSaturationAlign - 1);
  return out;
}

bool wants_quad(const SaturationStage& s, double drive_db) {
  // Two thresholds keep a drive hovering near 12 dB from switching back and forth: a block at 11
  // dB stays on whichever path it has.
  return s.quad_active ? drive_db > 10.0 : drive_db > 12.0;
}

SamplePair shape_switching(SaturationBlock& b, SaturationStage& s, float vl, float vr) {
  // A new switch is considered only when none runs, so a drive change during a crossfade waits for
  // its end.
  if (s.switch_count == 0 && wants_quad(s, b.drive_db.current) != s.quad_active) s.switch_count = 1;
  if (s.switch_count == 0) {
    if (s.quad_active)
      return oversampled_shaper_process_stereo(s.quad_left, s.quad_right, vl, vr, b.fir, b.curve);
    return double_pair(b, s, vl, vr);
  }
  // Both paths run; the incoming one is unheard for 384 samples while its
  // histories fill, then a 128-sample linear crossfade.
  const SamplePair a = double_pair(b, s, vl, vr);
  const SamplePair q =
      oversampled_shaper_process_stereo(s.quad_left, s.quad_right, vl, vr, b.fir, b.curve);
  const float fl = q.left, fr = q.right;
  // Weight of the incoming path: 0 up to count 384, 0.5 at 448 and 1 at 512.
  const float w = static_cast<float>(
      std::min(std::max(static_cast<double>(s.switch_count) - 384.0, 0.0) / 128.0, 1.0));
  SamplePair out;
  if (!s.quad_active) {
    out = {a.left + (fl - a.left) * w, a.right + (fr - a.right) * w};
  } else {
    out = {fl + (a.left - fl) * w, fr + (a.right - fr) * w};
  }
  // The count passes 512 only after a sample made wholly of the incoming path, so flipping
  // quad_active here causes no step.
  if (++s.switch_count == kSaturationSwitch + 1) {
    s.quad_active = !s.quad_active;
    s.switch_count = 0;
  }
  return out;
}

}  // namespace

SamplePair saturation_shape(SaturationBlock& b, float vl, float vr) {
  switch (b.oversampling) {
    case 4: {
      SaturationStage& s = b.stage.front();
      return oversampled_shaper_process_stereo(s.quad_left, s.quad_right, vl, vr, b.fir, b.curve);
    }
    case 2: return shape_switching(b, b.stage.front(), vl, vr);
    default: return {shaper_lookup(b.curve, vl), shaper_lookup(b.curve, vr)};
  }
}

namespace {

// Every shaper state takes 384 samples of the silent input, so silence finds
// the shaper already at its fixed point.
void saturation_prime(SaturationBlock& b) {
  if (b.oversampling == 1) return;
  const float u = silent_input(b);
  SaturationStage& s = b.stage.front();
  for (uint32_t i = 0; i < kPrimeSamples; ++i) {
    // A 2x block primes both paths and its alignment ring, whichever path is active.
    if (b.oversampling == 2) double_pair(b, s, u, u);
    oversampled_shaper_process_stereo(s.quad_left, s.quad_right, u, u, b.fir, b.curve);
  }
}

// Pole radius is exp(-2 pi f / rate): at 48 kHz about 0.99895 for 8 Hz and 0.98958 for 80 Hz,
// which forgets an offset ten times sooner.
void dc_poles(SaturationBlock& b) {
  b.dc_normal = std::exp(-kTwoPi * 8.0 / b.sample_rate);
  b.dc_fast = std::exp(-kTwoPi * 80.0 / b.sample_rate);
  b.dc_coefficient = b.dc_normal;
}

void count_silence(SaturationBlock& b, bool silent) {
  if (silent) {
    if (b.silent_count != std::numeric_limits<uint32_t>::max()) ++b.silent_count;
  } else {
    b.silent_count = 0;
  }
  // Strictly above the limit: at 48 kHz the limit is 240, so the 241st silent sample in a row
  // selects the fast pole.
  b.dc_coefficient = b.silent_count > b.silent_limit ? b.dc_fast : b.dc_normal;
}

// At or below the input threshold the last gain is held, so a pause does not steer it by two
// vanishing powers. The square root turns power into amplitude: 0.04 in over 0.01 out gives 2.
void match_level(SaturationBlock& b) {
  if (b.input_power > 1e-7 && b.output_power > 1e-30)
    b.compensation = std::min(64.0, std::max(0.5, std::sqrt(b.input_power / b.output_power)));
}

// Runs pow only when the bits of the dB value change. The keys start as all ones, a NaN pattern,
// so the first finite value is computed.
double cached_gain(uint64_t& key, double& gain, double db) {
  const uint64_t bits = std::bit_cast<uint64_t>(db);
  if (bits != key) {
    key = bits;
    gain = std::pow(10.0, db / 20.0);
  }
  return gain;
}

bool transformer(const SaturationBlock& b) { return b.curve_kind == SaturationCurve::Transformer; }

}  // namespace

// All three curves are odd, have slope 1 at zero and level off towards -1 and 1. At x = 1 they
// give about 0.758 for tube, 0.794 for transformer and 0.762 for tape.
double saturation_curve(SaturationCurve curve, double x) {
  switch (curve) {
    case SaturationCurve::Tube: return x / std::pow(1.0 + std::pow(std::fabs(x), 2.5), 0.4);
    case SaturationCurve::Transformer:
      return x / std::pow(1.0 + std::pow(std::fabs(x), 3.0), 1.0 / 3.0);
    case SaturationCurve::Tape: break;
  }
  return std::tanh(x);
}

// Integrates numerically instead of running a signal: 401 points from -6 to 6 standard deviations,
// each normalised with the same offset and scale as in saturation_makeup and weighted by the
// Gaussian density.
double saturation_level_match(SaturationCurve curve, double drive_db, double bias) {
  const double g = std::pow(10.0, drive_db / 20.0);
  const double b = bias + bias_offset(curve);
  const double fb = saturation_curve(curve, b);
  const double s = 1.0 / (g * curve_slope(curve, b));
  double w = 0.0, p = 0.0, t1 = 0.0, t2 = 0.0;
  for (int l = 0; l <= 400; ++l) {
    const double m = (l / 400.0 - 0.5) * 12.0;
    const double weight = std::exp(-m * m / 2.0);
    const double d = m * 0.12589254117941673;
    const double t = (saturation_curve(curve, g * d + b) - fb) * s;
    w += weight;
    p += weight * d * d;
    t1 += weight * t;
    t2 += weight * t * t;
  }
  // The mean is taken out because the DC blocker removes it from the real signal. The floor keeps
  // the division below finite when hardly any variance is left.
  const double mean = t1 / w;
  const double v = std::max(t2 / w - mean * mean, 1e-30);
  return std::min(64.0, std::max(0.5, std::sqrt((p / w) / v)));
}

SaturationBlock saturation_new(double sample_rate, SaturationCurve curve, uint32_t oversampling,
                               std::span<const double> values) {
  SaturationBlock b;
  b.curve_kind = curve;
  b.oversampling = oversampling == 4 ? 4 : oversampling == 2 ? 2 : 1;
  b.sample_rate = sample_rate;
  b.curve = curve_points_collect(curve);
  if (b.oversampling != 1) {
    b.stage.resize(1);
    // Same threshold as wants_quad uses for an inactive quad path, so a 2x block built at 15 dB
    // starts on the 4x path without a crossfade.
    b.stage.front().quad_active = values[0] > 12.0;
  }
  b.initial_compensation = saturation_level_match(curve, values[0], values[1]);
  b.compensation = b.initial_compensation;

  const double shelf_gain = curve == SaturationCurve::Transformer ? 4.0 : 0.0;
  const auto pre =
      biquad_design(FilterShape::LowShelf, sample_rate, 110.0, 0.7071067811865476, shelf_gain);
  const auto post =
      biquad_design(FilterShape::LowShelf, sample_rate, 110.0, 0.7071067811865476, -shelf_gain);
  if (pre.ok()) biquad_section_set(b.pre_filter, pre.value);
  if (post.ok()) biquad_section_set(b.post_filter, post.value);
  b.fir = oversampling_fir_design();

  const double c30 = smoother_coefficient(0.03, sample_rate);
  b.drive_db = smoother_new(values[0], c30);
  b.bias = smoother_new(values[1], c30);
  b.tone = smoother_new(values[2], c30);
  b.output_db = smoother_new(values[3], smoother_coefficient(0.02, sample_rate));

  // The ring delays the input power by the shaper's latency, so both power averages follow the
  // same stretch of signal. The base-rate step does not touch its one cell.
  b.power_history.assign(b.oversampling == 1 ? 1 : kSaturationLatency, {0.0, 0.0});
  b.power_position = 0;
  b.power_coefficient = 1.0 - std::exp(-1.0 / (0.3 * sample_rate));
  dc_poles(b);
  b.silent_limit = saturate_cast<uint32_t>(std::floor(0.005 * sample_rate));
  b.control_countdown = 0;
  saturation_makeup(b);
  saturation_prime(b);
  return b;
}

SamplePair saturation_process(SaturationBlock& b, SamplePair in) {
  // Comes before drive and bias are read, so the sample is shaped with the same values that
  // operating_value and operating_scale were computed for.
  if (control_countdown_due(b.control_countdown)) control_tick(b);
  const double drive = cached_gain(b.drive_key, b.drive_gain, b.drive_db.current);
  smoother_step(b.output_db);
  const double out_gain = cached_gain(b.output_key, b.output_gain, b.output_db.current);
  const double bias = effective_bias(b);

  float xl = in.left, xr = in.right;
  // The boost reaches the shaper, so lows saturate sooner, and the post filter takes it back at
  // the end. Input power is measured after this shelf because output power is measured before the
  // opposite one.
  if (transformer(b)) {
    xl = static_cast<float>(biquad_channel_process(b.pre_filter.left, static_cast<double>(xl)));
    xr = static_cast<float>(biquad_channel_process(b.pre_filter.right, static_cast<double>(xr)));
  }
  const auto vl = static_cast<float>((drive * static_cast<double>(xl) + bias) * 0.125);
  const auto vr = static_cast<float>((drive * static_cast<double>(xr) + bias) * 0.125);
  const SamplePair s = saturation_shape(b, vl, vr);

  double pl = static_cast<double>(xl) * static_cast<double>(xl);
  double pr = static_cast<double>(xr) * static_cast<double>(xr);
  if (b.oversampling != 1) {
    std::array<double, 2>& cell = b.power_history[b.power_position];
    const std::array<double, 2> late = cell;
    cell = {pl, pr};
    if (++b.power_position == b.power_history.size()) b.power_position = 0;
    pl = late[0];
    pr = late[1];
  }
  const double p = 0.5 * (pl + pr);
  count_silence(b, p < 1e-7);

  double h[2];
  const float shaped[2] = {s.left, s.right};
  for (int c = 0; c < 2; ++c) {
    // Normalise first, then block DC: an uneven curve shifts the mean under signal, which
    // subtracting the resting value alone does not cover.
    const double y = (static_cast<double>(shaped[c]) - b.operating_value) * b.operating_scale;
    const double v = flush_below((y - b.dc_input[c]) + b.dc_coefficient * b.dc_output[c]);
    b.dc_input[c] = y;
    b.dc_output[c] = v;
    h[c] = v;
  }
  const double q = 0.5 * (h[0] * h[0] + h[1] * h[1]);
  b.input_power += (p - b.input_power) * b.power_coefficient;
  b.output_power += (q - b.output_power) * b.power_coefficient;
  match_level(b);

  const double g = out_gain * b.compensation;
  double o[2] = {h[0] * g, h[1] * g};
  const bool tone_on = b.tone.current < 19999.0;
  for (int c = 0; c < 2; ++c) {
    if (tone_on) {
      b.tone_state[c] = o[c] + (b.tone_state[c] - o[c]) * b.tone_coefficient[c];
      o[c] = b.tone_state[c];
    }
  }
  if (transformer(b)) {
    o[0] =
        biquad_channel_process(b.post_filter.left, static_cast<double>(static_cast<float>(o[0])));
    o[1] =
        biquad_channel_process(b.post_filter.right, static_cast<double>(static_cast<float>(o[1])));
  }
  return {static_cast<float>(o[0]), static_cast<float>(o[1])};
}

void saturation_idle_tick(SaturationBlock& b) {
  if (control_countdown_due(b.control_countdown)) control_tick(b);
  count_silence(b, true);
  // Both averages shrink by the same factor, so their ratio, and with it the compensation, holds
  // while the input average decays.
  b.input_power += (0.0 - b.input_power) * b.power_coefficient;
  b.output_power += (0.0 - b.output_power) * b.power_coefficient;
  match_level(b);
  if (transformer(b)) biquad_section_idle(b.pre_filter);
  if (b.tone.current < 19999.0)
    for (int c = 0; c < 2; ++c)
      if (b.tone_state[c] != 0.0) b.tone_state[c] *= b.tone_coefficient[c];
  if (transformer(b)) biquad_section_idle(b.post_filter);
}

// Clears the signal history but leaves the smoothers where they are, so the shaper is primed for
// the current bias, not the one set at construction.
void saturation_reset(SaturationBlock& b) {
  if (!b.stage.empty()) {
    SaturationStage& s = b.stage.front();
    const bool quad = s.quad_active;  // a reset leaves the block on its path
    s = SaturationStage{};
    s.quad_active = quad;
  }
  b.input_power = 0.0;
  b.output_power = 0.0;
  b.compensation = b.initial_compensation;
  b.silent_count = 0;
  std::fill(b.power_history.begin(), b.power_history.end(), std::array<double, 2>{0.0, 0.0});
  b.power_position = 0;
  biquad_section_clear(b.pre_filter);
  biquad_section_clear(b.post_filter);
  dc_poles(b);
  b.dc_input = {0.0, 0.0};
  b.dc_output = {0.0, 0.0};
  saturation_prime(b);
}

bool saturation_at_rest(const SaturationBlock& b) {
  if (b.drive_db.current != b.drive_db.target || b.bias.current != b.bias.target ||
      b.tone.current != b.tone.target || b.output_db.current != b.output_db.target)
    return false;
  if (transformer(b) &&
      !(biquad_section_at_rest(b.pre_filter) && biquad_section_at_rest(b.post_filter)))
    return false;
  if (b.tone.current < 19999.0 &&
      !(std::fabs(b.tone_state[0]) < kRestThreshold && std::fabs(b.tone_state[1]) < kRestThreshold))
    return false;
  if (b.oversampling != 1)
    for (const auto& cell : b.power_history)
      if (cell[0] != 0.0 || cell[1] != 0.0) return false;

  // The shaper must sit at its fixed point for the silent input: one more
  // step on a copy changes nothing.
  const float u = silent_input(b);
  float s[2];
  if (b.oversampling == 1) {
    s[0] = s[1] = shaper_lookup(b.curve, u);
  } else {
    const SaturationStage& st = b.stage.front();
    const bool on_quad = b.oversampling == 4 || st.quad_active;
    // A running or due switch would change the path on the coming steps, so checking one path's
    // state is not enough.
    if (b.oversampling == 2 &&
        (st.switch_count != 0 || wants_quad(st, b.drive_db.current) != st.quad_active))
      return false;
    if (on_quad) {
      OversampledShaper4x l = st.quad_left, r = st.quad_right;
      const SamplePair y = oversampled_shaper_process_stereo(l, r, u, u, b.fir, b.curve);
      s[0] = y.left;
      s[1] = y.right;
      if (!shaper_state_eq_4x(l, st.quad_left) || !shaper_state_eq_4x(r, st.quad_right))
        return false;
    } else {
      OversampledShaper l = st.left, r = st.right;
      const SamplePair y = oversampled_shaper_process_pair(l, r, u, u, b.fir, b.curve);
      s[0] = y.left;
      s[1] = y.right;
      if (!shaper_state_eq(l, st.left) || !shaper_state_eq(r, st.right)) return false;
      // The 2x path emits what the ring holds, so all 64 cells must already equal the new result
      // bit for bit.
      const uint32_t bits[2] = {std::bit_cast<uint32_t>(s[0]), std::bit_cast<uint32_t>(s[1])};
      for (uint32_t i = 0; i < kSaturationAlign; ++i)
        if (std::bit_cast<uint32_t>(st.align_left[i]) != bits[0] ||
            std::bit_cast<uint32_t>(st.align_right[i]) != bits[1])
          return false;
    }
  }
  // With the last input equal to the settled value and the last output 0, the DC blocker's next
  // output is 0 too.
  for (int c = 0; c < 2; ++c) {
    const double settled = (static_cast<double>(s[c]) - b.operating_value) * b.operating_scale;
    if (b.dc_input[c] != settled || b.dc_output[c] != 0.0) return false;
  }
  return true;
}

void saturation_set_param(SaturationBlock& b, uint32_t index, double value) {
  switch (index) {
    case 0: b.drive_db.target = value; break;
    case 1: b.bias.target = value; break;
    case 2: b.tone.target = value; break;
    case 3: b.output_db.target = value; break;
    default: break;
  }
}

}  // namespace vorn
