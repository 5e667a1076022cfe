#include "dsp/src/chain/chorus.h"

#include <cmath>

#include "dsp/src/chain/fdn.h"
#include "dsp/src/rounded_math.h"

namespace vorn {
namespace {

using P = ChorusParam;

constexpr std::array<double, kChorusParamCount> kSmoothing = {0.05, 0.05, 0.2, 0.05, 0.03};
constexpr double kFastHz = 6.1;
constexpr double kSqrt3 = 1.7320508075688772;

double cur(const ChorusBlock& b, P p) { return b.params[static_cast<uint32_t>(p)].current; }

// x - trunc(x) for the non-negative phases here, without a library call.
double fraction(double x) { return x - static_cast<double>(static_cast<int64_t>(x)); }

// Steps 1 and 2 of a sample: returns the phases before the advance.
std::array<double, 2> advance(ChorusBlock& b) {
  for (Smoother& s : b.params) smoother_step(s);
  const std::array<double, 2> before = {b.slow_phase, b.fast_phase};
  b.slow_phase = fraction(b.slow_phase + cur(b, P::Rate) / b.sample_rate);
  b.fast_phase = fraction(b.fast_phase + kFastHz / b.sample_rate);
  return before;
}

// Ensemble read of one channel after its write. `slow_shift` and `fast_shift`
// offset the channel's slow and fast sweeps in cycles.
double ensemble_read(const DelayLine& line, double ps, double pf, double slow_shift, double fast_shift,
                     double depth, double base) {
  // The three voices sit a third of a cycle apart on both sweeps: one sine and
  // cosine per sweep, turned by 120 and 240 degrees.
  double ss, sc, fs, fc;
  rounded_detail::sine_cosine_turns(ps + slow_shift, ss, sc);
  rounded_detail::sine_cosine_turns(pf + fast_shift, fs, fc);
  constexpr double kCos = -0.5, kSin = 0.8660254037844386;
  const double slow[3] = {ss, ss * kCos + sc * kSin, ss * kCos - sc * kSin};
  const double fast[3] = {fs, fs * kCos + fc * kSin, fs * kCos - fc * kSin};
  double d[3];
  for (uint32_t k = 0; k < 3; ++k) d[k] = base + (slow[k] + 1.0) * 0.5 * depth + (fast[k] + 1.0) * 0.1 * depth;
  const std::array<float, 2> first = delay_line_read_cubic_pair(line, d[0], line, d[1]);
  double sum = 0.0;
  sum += first[0];
  sum += first[1];
  sum += delay_line_read_cubic(line, d[2]);
  return static_cast<float>(sum / 3.0);
}

}  // namespace

ChorusBlock chorus_new(double sr, uint8_t mode, std::span<const double> values) {
  ChorusBlock b;
  b.sample_rate = sr;
  b.mode = mode;
  for (DelayLine& l : b.lines) l = delay_line_new(count_floor(0.043 * sr) + 12);
  for (uint32_t j = 0; j < kChorusParamCount; ++j)
    b.params[j] = smoother_new(values[j], smoother_coefficient(kSmoothing[j], sr));
  const auto hp = biquad_design(FilterShape::Highpass, sr, 180.0, 0.7071067811865476, 0.0);
  for (BiquadPair& p : b.highpass)
    for (uint32_t c = 0; c < 2; ++c)
      if (hp.ok()) biquad_pair_set(p, c, hp.value);  // checked rate: never fails
  return b;
}

SamplePair chorus_process(ChorusBlock& b, SamplePair in) {
  const auto [ps, pf] = advance(b);
  const double sr = b.sample_rate;
  const double depth = cur(b, P::Depth) / 1000.0 * sr;
  const double base = cur(b, P::Delay) / 1000.0 * sr;
  const double spread = cur(b, P::Spread);
  const double feedback = cur(b, P::Feedback);
  const double gain = b.mode == 0 ? 1.0 : kSqrt3;
  const std::array<float, 2> x = {in.left, in.right};
  Lanes v{};
  std::array<double, 2> slow_shift{}, fast_shift{};
  for (uint32_t c = 0; c < 2; ++c) {
    delay_line_write(b.lines[c], static_cast<double>(x[c]) + b.last_outputs[c] * feedback);
    if (b.mode == 0)
      slow_shift[c] = c == 0 ? 0.0 : 0.25 * spread;
    else
      (c == 0 ? fast_shift[c] : slow_shift[c]) = spread / 6.0;
  }
  if (b.mode == 0) {
    // Each channel reads its own line only, so both reads go together.
    auto delay = [&](uint32_t c) { return base + (sine_turns_close(ps + slow_shift[c]) + 1.0) * 0.5 * depth; };
    const std::array<float, 2> y = delay_line_read_cubic_pair(b.lines[0], delay(0), b.lines[1], delay(1));
    v = Lanes{y[0], y[1]};
  } else {
    for (uint32_t c = 0; c < 2; ++c)
      v[c] = ensemble_read(b.lines[c], ps, pf, slow_shift[c], fast_shift[c], depth, base);
  }
  // Each channel feeds back only its own previous output, so both high-pass
  // together once both reads are done.
  v = lanes_round_f32(biquad_pair_process(b.highpass[0], v));
  v = lanes_round_f32(biquad_pair_process(b.highpass[1], v));
  b.last_outputs = {v[0], v[1]};
  return {static_cast<float>(gain * v[0]), static_cast<float>(gain * v[1])};
}

void chorus_idle_tick(ChorusBlock& b) {
  advance(b);
  for (BiquadPair& p : b.highpass) biquad_pair_idle(p);
}

void chorus_reset(ChorusBlock& b) {
  for (DelayLine& l : b.lines) delay_line_clear(l);
  for (BiquadPair& p : b.highpass) biquad_pair_clear(p);
  b.last_outputs = {0.0, 0.0};
}

bool chorus_at_rest(const ChorusBlock& b) {
  if (b.last_outputs[0] != 0.0 || b.last_outputs[1] != 0.0) return false;
  for (const BiquadPair& p : b.highpass)
    if (!biquad_pair_at_rest(p)) return false;
  return delay_line_is_silent(b.lines[0]) && delay_line_is_silent(b.lines[1]);
}

void chorus_set_param(ChorusBlock& b, uint32_t index, double value) {
  if (index < kChorusParamCount) b.params[index].target = value;
}

}  // namespace vorn
