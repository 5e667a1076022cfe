/*
 * Runs each stereo sample through input cuts, predelay, early taps, diffusers, the feedback lines
 * with their shelves and a mid/side output stage. Parameter changes only move smoother targets; a
 * periodic control tick advances the smoothers, starts a delay crossfade when size or predelay has
 * moved, and recomputes the coefficients. Processing, idling and the rest test share the same
 * on/off thresholds for the optional filters, so a threshold changed in one place must change in
 * the others. The block has to come from reverb_new, which sizes the lines so that later delay
 * sets fit without reallocating.
 */
#include "dsp/src/chain/reverb.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/src/chain/block.h"

namespace vorn {
namespace {

using P = ReverbParam;

// Seconds at size factor 1. The factor runs from 0.3 to 1.8, so the last line spans about 0.022 to
// 0.132 s.
constexpr std::array<double, 8> kLineSeconds = {0.03171, 0.03733, 0.04187, 0.04713,
                                                0.05329, 0.05993, 0.06773, 0.07311};
constexpr std::array<double, 8> kTapSeconds = {0.0071, 0.0113, 0.0179, 0.0233,
                                               0.0317, 0.0431, 0.0593, 0.0791};
constexpr std::array<double, 8> kTapGains = {0.84, 0.72, 0.63, 0.56, 0.47, 0.4, 0.32, 0.26};
// These do not scale with size, so the diffuser lengths are fixed once the block is built.
constexpr std::array<double, 4> kDiffuserSeconds = {0.004771, 0.003595, 0.01273, 0.009307};
constexpr double kRightDiffuserStretch = 1.071;
constexpr std::array<double, 4> kLfoRates = {0.31, 0.47, 0.73, 1.07};
constexpr double kModulationSeconds = 0.0006;  // depth at modulation 1
constexpr double kLargestSizeFactor = 1.8;     // 0.3 * 6^1
constexpr double kQ = 0.7071067811865476;
// Smoothing times in seconds, in ReverbParam order; a new parameter needs its entry at the
// matching position.
constexpr std::array<double, kReverbParamCount> kSmoothing = {
    0.3, 0.05, 0.1, 0.05, 0.05, 0.05, 0.05, 0.03, 0.03, 0.03, 0.03, 0.03, 0.05};

// cur is the smoothed value that audio and coefficients use. tgt is the requested value, used
// where a change must be seen at once: delay sets, the rest test and the tail length.
double cur(const ReverbBlock& b, P p) { return b.params[static_cast<uint32_t>(p)].current; }
double tgt(const ReverbBlock& b, P p) { return b.params[static_cast<uint32_t>(p)].target; }

// Exponential, so equal steps of size scale the room by equal ratios: 0 gives 0.3, 0.5 gives about
// 0.735, 1 gives 1.8.
double size_factor(double size) { return 0.3 * std::pow(6.0, std::clamp(size, 0.0, 1.0)); }

void design(BiquadPair& p, uint32_t lane, FilterShape shape, double sr, double hz) {
  const auto c = biquad_design(shape, sr, hz, kQ, 0.0);
  if (c.ok()) biquad_pair_set(p, lane, c.value);  // checked rate and range: never fails
}

// Copies only the coefficients. x1 and y1 stay as they are, so a shelf can be retuned while sound
// is passing through it.
void set_shelf(ReverbLineFilters& f, uint32_t i, double t, double g_low, double g_high) {
  FirstOrderSection s;
  first_order_set_shelf(s, t, g_low, g_high);
  f.b0[i] = s.b0;
  f.b1[i] = s.b1;
  f.a1[i] = s.a1;
}

// All eight shelves of a set on the eight line outputs, in place.
void run_shelves(ReverbLineFilters& f, std::array<double, 8>& v) {
  // Each output is computed from the old x1 and y1 before they are overwritten, and v is both
  // input and output.
  for (uint32_t h = 0; h < 8; h += 2) {
    const Lanes x = lanes_load(&v[h]);
    const Lanes y =
        lanes_flush((lanes_load(&f.b0[h]) * x + lanes_load(&f.b1[h]) * lanes_load(&f.x1[h])) -
                        lanes_load(&f.a1[h]) * lanes_load(&f.y1[h]),
                    1e-30);
    lanes_store(&f.x1[h], x);
    lanes_store(&f.y1[h], y);
    lanes_store(&v[h], y);
  }
}

// An exact zero test is enough because run_shelves flushes tiny outputs, so y1 reaches zero
// instead of decaying without end.
bool shelves_silent(const ReverbLineFilters& f) {
  for (uint32_t i = 0; i < 8; ++i)
    if (f.x1[i] != 0.0 || f.y1[i] != 0.0) return false;
  return true;
}

// Derives every coefficient from the smoothed parameters. Gains use the target delays, so during a
// crossfade the shelves already match the new line lengths.
void reverb_update(ReverbBlock& b) {
  const double sr = b.sample_rate;
  const double T = cur(b, P::Decay) * sr;
  // Damping shortens the high-frequency decay time: 0 leaves it equal to T, 1 leaves a tenth of
  // it.
  const double t_hf = (1.0 - 0.9 * cur(b, P::Damping)) * T;
  const double t_lo = cur(b, P::BassRatio) * T;
  // The 0.45 cap keeps the tangent clear of its pole at half the sample rate.
  const double t = std::tan(std::numbers::pi * std::min(cur(b, P::DampingHz), 0.45 * sr) / sr);
  const double tb = std::tan(std::numbers::pi * std::min(200.0, 0.45 * sr) / sr);
  for (uint32_t i = 0; i < 8; ++i) {
    const auto n = static_cast<double>(b.target_delays.lines[i]);
    // A pass through n samples must lose its share of 60 dB over T samples. With a 2 s decay at 48
    // kHz T is 96000, so a 4800-sample line gets 10^-0.15, about 0.71.
    const double G = std::pow(10.0, -3.0 * n / T);
    const double g = std::pow(10.0, -3.0 * n / t_hf);
    const double g_lo = std::pow(10.0, -3.0 * n / t_lo);
    set_shelf(b.damping_filters, i, t, G, g);
    // The damping shelf already applies G to the lows, so this shelf supplies just the ratio g_lo
    // / G and leaves the highs at 1. Together they give g_lo in the bass.
    set_shelf(b.bass_filters, i, tb, g_lo / G, 1.0);
  }
  // Evens out loudness, since a long decay builds up more energy: 1.8 at 2 s, about 3.2 at 0.2 s
  // and below, 0.9 at 32 s.
  b.output_gain = 1.8 * std::pow(2.0 / std::max(cur(b, P::Decay), 0.2), 0.25);
  const double mono = cur(b, P::MonoBelow);
  for (uint32_t c = 0; c < 2; ++c) {
    design(b.low_cut_filters, c, FilterShape::Highpass, sr, cur(b, P::LowCut));
    design(b.high_cut_filters, c, FilterShape::Lowpass, sr, cur(b, P::HighCut));
    design(b.fold_highpass[c], 0, FilterShape::Highpass, sr, mono);
    design(b.fold_highpass[c], 1, FilterShape::Highpass, sr, mono);
    design(b.fold_lowpass[c], 0, FilterShape::Lowpass, sr, mono);
    design(b.fold_lowpass[c], 1, FilterShape::Lowpass, sr, mono);
  }
}

// Size and predelay are compared by target, not by smoothed value, so one move gives one
// crossfade. A move that arrives during a fade waits until that fade has ended.
void control_tick(ReverbBlock& b) {
  bool changed = false;
  if (b.fade >= 1.0 && (tgt(b, P::Size) != b.set_size || tgt(b, P::Predelay) != b.set_predelay)) {
    b.set_size = tgt(b, P::Size);
    b.set_predelay = tgt(b, P::Predelay);
    const ReverbDelaySet next = reverb_delay_set(b.sample_rate, b.set_size, b.set_predelay);
    // A small move can round to the same sample counts; then no fade is started.
    if (!(next == b.current_delays)) {
      b.target_delays = next;
      b.fade = 0.0;
      // The target read starts from the current read's interpolation state, so the fade does not
      // begin with a cold filter.
      for (uint32_t k = 0; k < 4; ++k) b.read_states[2 * k + 1] = b.read_states[2 * k];
      changed = true;
    }
  }
  for (Smoother& s : b.params) {
    // Tested before the advance, so the step that brings a smoother onto its target still triggers
    // an update.
    if (!(s.current == s.target)) changed = true;
    smoother_advance(s, kControlPeriod);
  }
  if (changed) reverb_update(b);
  // Recomputing from the phase removes the rounding error that the per-sample rotation gathers
  // between ticks.
  for (uint32_t k = 0; k < 4; ++k) {
    b.lfo_sin[k] = std::sin(2.0 * std::numbers::pi * b.lfo_phases[k]);
    b.lfo_cos[k] = std::cos(2.0 * std::numbers::pi * b.lfo_phases[k]);
  }
}

// Depth in samples: modulation 1 at 48 kHz gives 28.8.
double modulation_depth(const ReverbBlock& b) {
  return cur(b, P::Modulation) * kModulationSeconds * b.sample_rate;
}

// One sample of LFO k: the phase and its sine and cosine move on together.
void advance_lfo(ReverbBlock& b, uint32_t k) {
  b.lfo_phases[k] += kLfoRates[k] / b.sample_rate;
  // One subtraction is enough because a step is far below a full turn.
  if (b.lfo_phases[k] >= 1.0) b.lfo_phases[k] -= 1.0;
  const double s = b.lfo_sin[k], c = b.lfo_cos[k];
  b.lfo_sin[k] = s * b.lfo_turn_cos[k] + c * b.lfo_turn_sin[k];
  b.lfo_cos[k] = c * b.lfo_turn_cos[k] - s * b.lfo_turn_sin[k];
}

// Read at delay d (after-write sense). The predelay lines are sized for the
// longest predelay plus the longest tap and offset, so d never passes the mask.
double tap(const DelayLine& line, uint64_t d) {
  return static_cast<double>(delay_line_tap(line, d));
}

// Mixes in some of the opposite channel, slightly later, which spreads each reflection across the
// stereo image.
double early_value(const ReverbBlock& b, uint32_t own, uint64_t d) {
  return 0.7 * tap(b.predelay_lines[own], d) +
         0.3 * tap(b.predelay_lines[1 - own], d + b.cross_offset);
}

// Chained Schroeder allpasses: each stage feeds g times its delayed value back into the line and
// subtracts g times the line input from the output. The old sample must be read before the new one
// is written.
double diffuse(std::array<ReverbDiffuser, 4>& chain, double u, double g) {
  for (ReverbDiffuser& df : chain) {
    const auto d = static_cast<double>(df.line.buffer[(df.line.write - df.delay) & df.line.mask]);
    const double v = u + g * d;
    delay_line_write(df.line, v);
    u = d - g * v;
  }
  return u;
}

// Two Butterworth sections in cascade on both lanes, each output rounded to f32.
Lanes cascade(std::array<BiquadPair, 2>& s, Lanes x) {
  x = lanes_round_f32(biquad_pair_process(s[0], x));
  return lanes_round_f32(biquad_pair_process(s[1], x));
}

}  // namespace

uint64_t reverb_feedback_line_length(double sample_rate, uint32_t line) {
  // The modulated read swings over two depths (0 .. 2 x 0.6 ms), so the
  // line holds the longest size plus the full swing.
  const double longest = kLargestSizeFactor * kLineSeconds[line] + 2.0 * kModulationSeconds;
  return delay_line_new(count_floor(longest * sample_rate) + 12).length;
}

ReverbDelaySet reverb_delay_set(double sr, double size, double predelay) {
  ReverbDelaySet s;
  const double k = size_factor(size);
  s.predelay = count_round(std::clamp(predelay, 0.0, 0.3) * sr);
  for (uint32_t i = 0; i < 8; ++i) {
    s.lines[i] = std::max<uint64_t>(2, count_round(k * kLineSeconds[i] * sr));
    s.taps[i] = s.predelay + std::max<uint64_t>(1, count_round(k * kTapSeconds[i] * sr));
  }
  return s;
}

// Needs at least 13 values. The delay set and smoothers must be filled before reverb_update, which
// reads both.
ReverbBlock reverb_new(double sr, std::span<const double> values, uint64_t seed) {
  ReverbBlock b;
  b.sample_rate = sr;
  for (uint32_t j = 0; j < kReverbParamCount; ++j)
    b.params[j] = smoother_new(values[j], smoother_coefficient(kSmoothing[j], sr));
  b.current_delays = b.target_delays = reverb_delay_set(sr, values[0], values[2]);
  b.set_size = values[0];
  b.set_predelay = values[2];

  // 0.4424425 s is the sum of the longest predelay 0.3, the longest tap 1.8 x 0.0791 = 0.14238 and
  // the cross offset 0.0000625. Raising any of these means raising this number too.
  for (DelayLine& l : b.predelay_lines) l = delay_line_new(count_floor(0.4424425 * sr) + 12);
  for (uint32_t i = 0; i < 4; ++i) {
    // The right chain is stretched by 1.071 so the channels diffuse differently: at 48 kHz the
    // first stage is 229 samples left and 245 right.
    const uint64_t nl = std::max<uint64_t>(2, count_round(kDiffuserSeconds[i] * sr));
    const uint64_t nr =
        std::max<uint64_t>(2, count_round(kDiffuserSeconds[i] * kRightDiffuserStretch * sr));
    b.diffusers_left[i] = {delay_line_new(nl + 6), nl};
    b.diffusers_right[i] = {delay_line_new(nr + 6), nr};
  }
  for (uint32_t i = 0; i < 8; ++i) b.lines[i] = delay_line_new(reverb_feedback_line_length(sr, i));

  // One-pole coefficient with a 30 ms time constant for the bass power averages.
  b.power_coefficient = 1.0 - std::exp(-1.0 / (0.03 * sr));
  b.fade = 1.0;
  b.fade_step = 1.0 / std::max(0.03 * sr, 1.0);
  Pcg32 rng = pcg32_from_seed(seed);
  for (uint32_t k = 0; k < 4; ++k) {
    // Start phases come from the seed, so the same seed gives the same modulation.
    b.lfo_phases[k] = pcg32_next_unit(rng);
    b.lfo_turn_sin[k] = std::sin(2.0 * std::numbers::pi * kLfoRates[k] / sr);
    b.lfo_turn_cos[k] = std::cos(2.0 * std::numbers::pi * kLfoRates[k] / sr);
  }
  b.cross_offset = std::max<uint64_t>(1, count_round(0.0000625 * sr));
  b.control_countdown = 0;
  reverb_update(b);
  return b;
}

SamplePair reverb_process(ReverbBlock& b, SamplePair in) {
  if (control_countdown_due(b.control_countdown)) control_tick(b);
  // The weight is held for the whole sample, so all crossfaded reads agree even though b.fade
  // moves on further down.
  const bool fading = b.fade < 1.0;
  const double fade = b.fade;

  // Input filters and predelay.
  const bool low_cut = cur(b, P::LowCut) > 20.0;
  // Cuts at 20 Hz or 20 kHz count as off, and the filter is skipped.
  const bool high_cut = cur(b, P::HighCut) < 20000.0;
  std::array<double, 2> u{};
  Lanes xin = {static_cast<double>(in.left), static_cast<double>(in.right)};
  if (low_cut) xin = lanes_round_f32(biquad_pair_process(b.low_cut_filters, xin));
  if (high_cut) xin = lanes_round_f32(biquad_pair_process(b.high_cut_filters, xin));
  for (uint32_t c = 0; c < 2; ++c) {
    // The write comes first because taps count from the sample just written. Both lines must be
    // written before the early taps, which read across channels.
    delay_line_write(b.predelay_lines[c], xin[c]);
    double v = tap(b.predelay_lines[c], b.current_delays.predelay);
    if (fading) v += (tap(b.predelay_lines[c], b.target_delays.predelay) - v) * fade;
    u[c] = v;
  }

  // Early reflections: even taps left, odd taps right.
  std::array<double, 2> e{};
  const double early = cur(b, P::Early);
  if (early > 0.0) {
    for (uint32_t j = 0; j < 8; ++j) {
      const uint32_t c = j % 2;
      double v = early_value(b, c, b.current_delays.taps[j]);
      if (fading) v += (early_value(b, c, b.target_delays.taps[j]) - v) * fade;
      e[c] += v * kTapGains[j] * early;
    }
  }

  // Diffusion.
  const double gd = 0.72 * cur(b, P::Diffusion);
  // With diffusion at 0 the predelayed signal goes straight to the tank and the diffusers are not
  // touched.
  std::array<double, 2> s = u;
  if (gd > 0.0) {
    s[0] = diffuse(b.diffusers_left, u[0], gd);
    s[1] = diffuse(b.diffusers_right, u[1], gd);
  }

  // Feedback line reads.
  const double depth = modulation_depth(b);
  std::array<double, 8> o{};
  for (uint32_t i = 0; i < 8; ++i) {
    // Even lines read at a whole-sample delay with a throwaway state. Odd lines are modulated and
    // keep their state between samples, one for each end of a crossfade.
    double m = 0.0;
    double scratch = 0.0, scratch_target = 0.0;
    double* state = &scratch;
    double* state_target = &scratch_target;
    if (i % 2 == 1) {
      const uint32_t k = (i - 1) / 2;
      if (depth > 0.0) {
        // Shifting the sine by 1 keeps the offset between 0 and twice the depth, so modulation
        // only lengthens the delay, up to 57.6 samples at full depth and 48 kHz.
        m = (b.lfo_sin[k] + 1.0) * depth;
        advance_lfo(b, k);
      }
      state = &b.read_states[2 * k];
      state_target = &b.read_states[2 * k + 1];
    }
    double y = delay_line_read_allpass(b.lines[i], b.current_delays.lines[i], m, *state);
    if (fading) {
      const double y2 =
          delay_line_read_allpass(b.lines[i], b.target_delays.lines[i], m, *state_target);
      y += (y2 - y) * fade;
    }
    o[i] = y;
  }
  // The shelves run after the crossfade, so one filter state per line serves both delays.
  run_shelves(b.damping_filters, o);
  // At a ratio of 1 the bass shelf has unity gain and can be skipped.
  if (cur(b, P::BassRatio) != 1.0) run_shelves(b.bass_filters, o);

  // Advanced after all reads. When the fade completes, the target set and its read states become
  // current, so the next sample continues from the same read.
  if (fading) {
    b.fade = std::min(b.fade + b.fade_step, 1.0);
    if (b.fade >= 1.0) {
      b.current_delays = b.target_delays;
      for (uint32_t k = 0; k < 4; ++k) b.read_states[2 * k] = b.read_states[2 * k + 1];
    }
  }

  // Lines are written only after all eight were read and filtered, closing the loop; even lines
  // take the left input, odd lines the right.
  const std::array<double, 8> mixed = hadamard8(o);
  for (uint32_t i = 0; i < 8; ++i)
    delay_line_write(b.lines[i], mixed[i] + kFdnInjectionSigns[i] * 0.5 * s[i % 2]);

  // Divides by the square root of 8 for the eight summed lines.
  const double g = b.output_gain / 2.8284271247461903;
  // Left adds all lines, right flips the odd ones, which decorrelates the channels. The
  // parentheses fix the order of additions and so the exact rounding.
  const double sum = ((((((o[0] + o[1]) + o[2]) + o[3]) + o[4]) + o[5]) + o[6]) + o[7];
  const double alt = ((((((o[0] - o[1]) + o[2]) - o[3]) + o[4]) - o[5]) + o[6]) - o[7];
  const double wl = sum * g + e[0];
  const double wr = alt * g + e[1];
  double mid = (wl + wr) * 0.5;
  double side = (wl - wr) * 0.5;

  if (cur(b, P::MonoBelow) > 20.0) {
    const Lanes sm = lanes_round_f32(Lanes{side, mid});
    const Lanes hi = cascade(b.fold_highpass, sm);
    const Lanes lo = cascade(b.fold_lowpass, sm);
    const double side_hi = hi[0], mid_hi = hi[1], side_lo = lo[0];
    double mid_lo = lo[1];
    // Removing the low side would lose bass power, so the low mid is raised to carry both. Equal
    // mid and side power gives a gain of 1.41; the cap of 2 is reached when side power is three
    // times mid power. The 1e-24 floor avoids dividing by nearly nothing.
    b.mid_low_power += (mid_lo * mid_lo - b.mid_low_power) * b.power_coefficient;
    b.side_low_power += (side_lo * side_lo - b.side_low_power) * b.power_coefficient;
    if (b.mid_low_power > 1e-24)
      mid_lo *= std::min(std::sqrt((b.side_low_power + b.mid_low_power) / b.mid_low_power), 2.0);
    mid = mid_lo + mid_hi;
    side = side_hi;
  }
  side *= cur(b, P::Width);
  return {static_cast<float>(mid + side), static_cast<float>(mid - side)};
}

// Keeps smoothers, LFOs and filter states moving without audio. It does not advance a fade: one
// started here keeps reverb_at_rest false until reverb_process has finished it.
void reverb_idle_tick(ReverbBlock& b) {
  if (control_countdown_due(b.control_countdown)) control_tick(b);
  if (modulation_depth(b) > 0.0)
    for (uint32_t k = 0; k < 4; ++k) advance_lfo(b, k);
  if (cur(b, P::LowCut) > 20.0) biquad_pair_idle(b.low_cut_filters);
  if (cur(b, P::HighCut) < 20000.0) biquad_pair_idle(b.high_cut_filters);
  if (cur(b, P::MonoBelow) > 20.0) {
    for (BiquadPair& p : b.fold_highpass) biquad_pair_idle(p);
    for (BiquadPair& p : b.fold_lowpass) biquad_pair_idle(p);
    b.mid_low_power += (0.0 - b.mid_low_power) * b.power_coefficient;
    b.side_low_power += (0.0 - b.side_low_power) * b.power_coefficient;
  }
}

// Clears audio memory only. Parameters, coefficients, LFO phases and a running fade carry on.
void reverb_reset(ReverbBlock& b) {
  for (DelayLine& l : b.predelay_lines) delay_line_clear(l);
  for (ReverbDiffuser& d : b.diffusers_left) delay_line_clear(d.line);
  for (ReverbDiffuser& d : b.diffusers_right) delay_line_clear(d.line);
  for (DelayLine& l : b.lines) delay_line_clear(l);
  biquad_pair_clear(b.low_cut_filters);
  biquad_pair_clear(b.high_cut_filters);
  for (BiquadPair& p : b.fold_highpass) biquad_pair_clear(p);
  for (BiquadPair& p : b.fold_lowpass) biquad_pair_clear(p);
  for (ReverbLineFilters* f : {&b.damping_filters, &b.bass_filters}) {
    f->x1.fill(0.0);
    f->y1.fill(0.0);
  }
  b.read_states.fill(0.0);
  b.mid_low_power = b.side_low_power = 0.0;
}

// Stages that are switched off are not tested, since their leftover state is not being heard.
bool reverb_at_rest(const ReverbBlock& b) {
  if (!(b.fade >= 1.0)) return false;
  for (double s : b.read_states)
    if (s != 0.0) return false;
  if (!shelves_silent(b.damping_filters)) return false;
  if (cur(b, P::BassRatio) != 1.0 && !shelves_silent(b.bass_filters)) return false;
  if (cur(b, P::LowCut) > 20.0 && !biquad_pair_at_rest(b.low_cut_filters)) return false;
  if (cur(b, P::HighCut) < 20000.0 && !biquad_pair_at_rest(b.high_cut_filters)) return false;
  if (cur(b, P::MonoBelow) > 20.0) {
    for (const auto* cascade : {&b.fold_highpass, &b.fold_lowpass})
      for (const BiquadPair& p : *cascade)
        if (!biquad_pair_at_rest(p)) return false;
  }
  // A size or predelay change that has not yet been taken up also counts as activity.
  if (!(reverb_delay_set(b.sample_rate, tgt(b, P::Size), tgt(b, P::Predelay)) == b.current_delays))
    return false;
  for (const DelayLine& l : b.predelay_lines)
    if (!delay_line_is_silent(l)) return false;
  for (const DelayLine& l : b.lines)
    if (!delay_line_is_silent(l)) return false;
  if (cur(b, P::Diffusion) > 0.0) {
    for (const ReverbDiffuser& d : b.diffusers_left)
      if (!delay_line_is_silent(d.line)) return false;
    for (const ReverbDiffuser& d : b.diffusers_right)
      if (!delay_line_is_silent(d.line)) return false;
  }
  return true;
}

// Twice the longer of the mid and bass decay times, about 120 dB of fall, plus predelay and the
// longest line. With 2 s decay, bass ratio 1, size 0, no predelay and 48 kHz: 192000 + 1052.8,
// floored to 193052.
uint64_t reverb_tail_length(const ReverbBlock& b) {
  const double sr = b.sample_rate;
  const double a = std::max(tgt(b, P::BassRatio), 1.0) * tgt(b, P::Decay);
  const double s = std::clamp(tgt(b, P::Size), 0.0, 1.0);
  return count_floor((a + a) * sr +
                     (tgt(b, P::Predelay) * sr + ((std::pow(6.0, s) * 0.3) * 0.07311) * sr));
}

void reverb_set_param(ReverbBlock& b, uint32_t index, double value) {
  if (index < kReverbParamCount) b.params[index].target = value;
}

}  // namespace vorn
