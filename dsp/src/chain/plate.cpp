/*
 * A stereo reverberator: the mono sum is filtered, delayed and smeared by a long allpass cascade,
 * then injected into eight recirculating delay lines. Each line's output passes its own dispersion
 * chain and damping filter; these damped signals form the stereo output and, mixed together, feed
 * the lines again. Every control period the smoothers advance, the gains and high-pass are
 * recomputed if their settings moved, and a predelay change starts a crossfade. Line lengths must
 * be set before plate_update, which derives each line's loss from them.
 */
#include "dsp/src/chain/plate.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/src/chain/block.h"
#include "dsp/src/chain/lanes.h"

namespace vorn {
namespace {

using P = PlateParam;

// Unequal lengths keep the lines' echoes from falling together.
constexpr std::array<double, 8> kLineSeconds = {0.0071, 0.0089, 0.0107, 0.0124,
                                                0.0143, 0.0161, 0.0187, 0.0213};
// Shifts the stage frequencies for each line, so that every line disperses differently.
constexpr std::array<double, 8> kDispersionFactors = {0.92, 0.97, 1.03, 0.95,
                                                      1.06, 1.0,  0.94, 1.08};
// Group delay at 1 kHz of each line's eight stages in their analogue form.
constexpr std::array<double, 8> kGroupDelaySeconds = {
    0.0007268120957957393, 0.0007155111769526429, 0.0007026782870739603, 0.0007199631855341278,
    0.0006965420546134051, 0.0007089987448632204, 0.0007222231144152735, 0.0006925497311169539};
constexpr std::array<double, 8> kStageHz = {53, 348, 813, 2148, 2332, 4504, 4549, 4577};
// The zero belongs to the predelay, whose changes are crossfaded between two taps instead of
// glided.
constexpr std::array<double, kPlateParamCount> kSmoothing = {0.05, 0.0, 0.05, 0.05, 0.03, 0.03};
constexpr double kQ = 0.7071067811865476;

double cur(const PlateBlock& b, P p) { return b.params[static_cast<uint32_t>(p)].current; }
bool unsettled(const PlateBlock& b, P p) {
  const Smoother& s = b.params[static_cast<uint32_t>(p)];
  return !(s.current == s.target);
}

double stage_coefficient(double hz, double sr) {
  const double t = std::tan(std::numbers::pi * std::min(hz, 0.45 * sr) / sr);
  return (1.0 - t) / (1.0 + t);
}

// Every chain of the bank takes its own input through its eight stages, one
// stage of all chains at a time (the chains do not depend on each other).
void run_bank(AllpassBank& bank, std::array<double, 8>& x) {
  // Two chains per pass, held in one vector.
  for (uint32_t h = 0; h < 8; h += 2) {
    Lanes v = lanes_load(&x[h]);
    Lanes previous_in = lanes_load(&bank.x1[h]);
    // Only the first stage needs a stored input, since each later stage's previous input is the
    // previous output of the stage before it. The old value must be loaded before this store
    // replaces it.
    lanes_store(&bank.x1[h], v);
    for (uint32_t i = 0; i < 8; ++i) {
      const Lanes previous_out = lanes_load(&bank.y1[i][h]);
      // Each stage turns a constant signal's sign round, and eight of them restore it. The flush
      // at 1e-30 lets a decaying tail end in exact zeros, which bank_silent tests for.
      const Lanes y =
          lanes_flush(lanes_load(&bank.c[i][h]) * (v + previous_out) - previous_in, 1e-30);
      lanes_store(&bank.y1[i][h], y);
      previous_in = previous_out;  // the next stage's previous input
      v = y;
    }
    lanes_store(&x[h], v);
  }
}

bool bank_silent(const AllpassBank& bank) {
  for (uint32_t g = 0; g < 8; ++g)
    if (bank.x1[g] != 0.0) return false;
  for (uint32_t i = 0; i < 8; ++i)
    for (uint32_t g = 0; g < 8; ++g)
      if (bank.y1[i][g] != 0.0) return false;
  return true;
}

void design_highpass(PlateBlock& b) {
  const double sr = b.sample_rate;
  const auto c =
      biquad_design(FilterShape::Highpass, sr, std::min(cur(b, P::LowCut), 0.45 * sr), kQ, 0.0);
  if (c.ok()) biquad_channel_set(b.input_highpass, c.value);  // checked rate and range: never fails
}

void plate_update(PlateBlock& b) {
  const double sr = b.sample_rate;
  const double t = std::tan(std::numbers::pi * std::min(cur(b, P::DampingHz), 0.45 * sr) / sr);
  const double T = std::max(cur(b, P::Decay), 0.05);
  // The decay time at high frequencies: damping 0.5 with a 2 second decay gives 1.1 seconds, and
  // full damping a tenth of the decay.
  const double t_high = std::max(1.0 - 0.9 * std::clamp(cur(b, P::Damping), 0.0, 1.0), 0.05) * T;
  for (uint32_t k = 0; k < 8; ++k) {
    // One trip round the loop is the line plus its dispersion chain, about 7.83 ms for the first
    // line. A signal must lose 60 dB in T seconds, so with T = 2 the low gain per trip is about
    // 0.973. Leaving out the dispersion delay would make the decay longer than set.
    const double d = static_cast<double>(b.line_lengths[k]) / sr + kGroupDelaySeconds[k];
    first_order_set_shelf(b.damping_filters[k], t, std::pow(10.0, -3.0 * d / T),
                          std::pow(10.0, -3.0 * d / t_high));
  }
  // Long decays build up more energy, so the level falls with the fourth root: 2 seconds gives
  // about 0.40, and 32 seconds half of that.
  b.output_gain =
      std::pow(2.0 / std::max(cur(b, P::Decay), 0.2), 0.25) * 1.134 / 2.8284271247461903;
  design_highpass(b);
}

// 30 ms, or 1440 samples at 48000 Hz; the upper limit keeps the count within the 32-bit
// fade_remaining.
uint64_t fade_length(double sr) { return count_floor(std::clamp(0.03 * sr, 0.0, 4294967295.0)); }

uint64_t predelay_samples(const PlateBlock& b) {
  return std::min(count_round(cur(b, P::Predelay) * b.sample_rate), b.predelay_line.length - 6);
}

void control_tick(PlateBlock& b) {
  // Looked at before the smoothers advance, so the step that arrives at a target is still applied.
  const bool changed = unsettled(b, P::Decay) || unsettled(b, P::Damping) ||
                       unsettled(b, P::DampingHz) || unsettled(b, P::LowCut);
  for (Smoother& s : b.params) smoother_advance(s, kControlPeriod);
  if (changed) plate_update(b);
  const uint64_t d = predelay_samples(b);
  // A fade under way is never redirected, which would make the output jump. A predelay that moves
  // meanwhile is picked up by the first control tick after the fade ends.
  if (b.fade_remaining == 0 && d != b.predelay_current) {
    b.predelay_target = d;
    b.fade_remaining = static_cast<uint32_t>(fade_length(b.sample_rate));
  }
}

double predelay_read(const PlateBlock& b, uint64_t e) {
  return static_cast<double>(delay_line_tap(b.predelay_line, std::min(e, b.predelay_line.mask)));
}

}  // namespace

PlateBlock plate_new(double sr, std::span<const double> values) {
  PlateBlock b;
  b.sample_rate = sr;
  for (uint32_t j = 0; j < kPlateParamCount; ++j)
    b.params[j] = smoother_new(values[j], smoother_coefficient(kSmoothing[j], sr));
  const uint64_t longest = count_floor(std::ceil(0.15 * sr));
  b.predelay_current = b.predelay_target = std::min(count_round(values[1] * sr), longest + 2);
  for (uint32_t k = 0; k < 8; ++k) {
    // 7.1 ms at 48000 Hz is 340.8, rounded to 341 samples.
    b.line_lengths[k] = std::max<uint64_t>(count_round(kLineSeconds[k] * sr), 2);
    b.lines[k] = delay_line_new(b.line_lengths[k] + 6);
  }
  b.predelay_line = delay_line_new(longest + 8);
  design_highpass(b);
  const auto lp = biquad_design(FilterShape::Lowpass, sr, std::min(0.45 * sr, 12000.0), kQ, 0.0);
  if (lp.ok()) biquad_channel_set(b.input_lowpass, lp.value);
  for (uint32_t i = 0; i < 8; ++i) {
    // The diffuser's eight chains share one set of coefficients because they are run in series;
    // the dispersion chains work side by side, one per line, and each gets its own.
    b.diffuser.c[i].fill(stage_coefficient(kStageHz[i], sr));
    for (uint32_t k = 0; k < 8; ++k)
      b.dispersion.c[i][k] = stage_coefficient(kDispersionFactors[k] * kStageHz[i], sr);
  }
  plate_update(b);
  return b;
}

SamplePair plate_process(PlateBlock& b, SamplePair in) {
  if (control_countdown_due(b.control_countdown)) control_tick(b);

  const float m = (in.left + in.right) * 0.5f;
  const auto hp =
      static_cast<float>(biquad_channel_process(b.input_highpass, static_cast<double>(m)));
  delay_line_write(b.predelay_line,
                   biquad_channel_process(b.input_lowpass, static_cast<double>(hp)));

  double p;
  if (b.fade_remaining == 0) {
    p = predelay_read(b, b.predelay_current);
  } else {
    uint64_t f = fade_length(b.sample_rate);
    if (f < 2) f = 1;
    // The weight is 0 on the fade's first sample, so it starts exactly on the old tap; with 720 of
    // 1440 samples left it is 0.5. f is at least 1 here, which keeps the division defined.
    const double w = 1.0 - static_cast<double>(b.fade_remaining) / static_cast<double>(f);
    const double a = predelay_read(b, b.predelay_current);
    const double c = predelay_read(b, b.predelay_target);
    // Done after both taps are read, since switching earlier would make the last faded sample
    // jump.
    if (--b.fade_remaining == 0) b.predelay_current = b.predelay_target;
    p = a + w * (c - a);
  }

  // One sample of delay between groups: each takes its predecessor's last output.
  std::array<double, 8> out{};
  out[0] = p;
  // Using last sample's outputs makes the groups independent within one sample, so run_bank can
  // treat a series cascade as parallel chains. The cost is seven samples of extra delay.
  for (uint32_t g = 1; g < 8; ++g) out[g] = b.diffuser_outputs[g - 1];
  run_bank(b.diffuser, out);
  b.diffuser_outputs = out;
  const double q = 0.5 * out[7];

  std::array<double, 8> d{};
  // All lines are read before any is written, so each new input mixes only earlier outputs.
  for (uint32_t k = 0; k < 8; ++k) {
    const DelayLine& line = b.lines[k];
    d[k] = static_cast<double>(line.buffer[(line.write - b.line_lengths[k]) & line.mask]);
  }
  run_bank(b.dispersion, d);
  for (uint32_t k = 0; k < 8; ++k) d[k] = first_order_process(b.damping_filters[k], d[k]);
  const std::array<double, 8> mixed = hadamard8(d);
  for (uint32_t k = 0; k < 8; ++k)
    delay_line_write(b.lines[k], mixed[k] + kFdnInjectionSigns[k] * q);

  // The halved sum and difference of S and A pick out the even and the odd lines. At width 1 the
  // left output is S and the right A, both times the output gain; at width 0 both sides carry the
  // even lines alone.
  const double S = ((((((d[0] + d[1]) + d[2]) + d[3]) + d[4]) + d[5]) + d[6]) + d[7];
  const double A = ((((((d[0] - d[1]) + d[2]) - d[3]) + d[4]) - d[5]) + d[6]) - d[7];
  const double mid = (S + A) * 0.5 * b.output_gain;
  const double side = (S - A) * 0.5 * b.output_gain * cur(b, P::Width);
  return {static_cast<float>(mid + side), static_cast<float>(mid - side)};
}

// Leaves the delay lines and allpass banks untouched, so it suits only a plate already at rest. A
// predelay fade that starts here does not count down until plate_process runs.
void plate_idle_tick(PlateBlock& b) {
  if (control_countdown_due(b.control_countdown)) control_tick(b);
  biquad_channel_idle(b.input_highpass);
  biquad_channel_idle(b.input_lowpass);
}

void plate_reset(PlateBlock& b) {
  delay_line_clear(b.predelay_line);
  for (DelayLine& l : b.lines) delay_line_clear(l);
  b.diffuser_outputs.fill(0.0);
  for (AllpassBank* bank : {&b.diffuser, &b.dispersion}) {
    bank->x1.fill(0.0);
    for (auto& row : bank->y1) row.fill(0.0);
  }
  biquad_channel_clear(b.input_highpass);
  biquad_channel_clear(b.input_lowpass);
  for (FirstOrderSection& f : b.damping_filters) f.x1 = f.y1 = 0.0;
  // A fade in progress is dropped by jumping to its goal; with the lines cleared the jump cannot
  // be heard.
  b.predelay_current = b.predelay_target;
  b.fade_remaining = 0;
}

bool plate_at_rest(const PlateBlock& b) {
  // A pending predelay change counts as activity, so processing goes on until the crossfade is
  // finished. These quick tests come first and spare the scans of the delay lines below.
  if (b.fade_remaining != 0 || predelay_samples(b) != b.predelay_current ||
      unsettled(b, P::Predelay))
    return false;
  for (double o : b.diffuser_outputs)
    if (o != 0.0) return false;
  if (!bank_silent(b.diffuser) || !bank_silent(b.dispersion)) return false;
  for (const FirstOrderSection& f : b.damping_filters)
    if (f.x1 != 0.0 || f.y1 != 0.0) return false;
  if (!biquad_channel_at_rest(b.input_highpass) || !biquad_channel_at_rest(b.input_lowpass))
    return false;
  if (!delay_line_is_silent(b.predelay_line)) return false;
  for (const DelayLine& l : b.lines)
    if (!delay_line_is_silent(l)) return false;
  return true;
}

// A fixed bound that does not follow the decay setting: about 727200 samples at 48000 Hz.
uint64_t plate_tail_length(const PlateBlock& b) { return count_floor(15.15 * b.sample_rate); }

// Only the target changes here; gains, filters and predelay follow at later control ticks.
void plate_set_param(PlateBlock& b, uint32_t index, double value) {
  if (index < kPlateParamCount) b.params[index].target = value;
}

}  // namespace vorn
