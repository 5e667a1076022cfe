/*
 * Prepares an impulse response for the convolver and runs audio through it. impulse_new checks the
 * response's length, resamples it, scales its energy and only then builds the convolver, returning
 * an error at the first step that refuses. Per sample the signal passes predelay, convolver,
 * optional cuts, gain and width in that order. The cut filters are redesigned at control ticks,
 * while predelay, gain and width glide sample by sample.
 */
#include "dsp/src/chain/impulse.h"

#include <bit>
#include <cmath>
#include <numbers>

#include "dsp/src/chain/block.h"
#include "dsp/src/numeric.h"

namespace vorn {
namespace {

constexpr double kButterworthQ = 0.7071067811865476;

// Rounds the section's output to float, so the low-pass after the high-pass starts from a
// single-precision value.
double filter(BiquadChannel& s, double x) {
  return static_cast<float>(biquad_channel_process(s, x));
}

}  // namespace

std::vector<float> impulse_resample(std::span<const float> x, double response_rate,
                                    double engine_rate) {
  if (response_rate == engine_rate) return {x.begin(), x.end()};
  const double ratio = engine_rate / response_rate;
  // Cutoff as a fraction of the response's Nyquist frequency. It drops with the ratio when the
  // rate goes down, so content the new rate cannot hold is filtered out: 96 to 48 kHz gives 0.485.
  const double c = std::min(ratio, 1.0) * 0.97;
  const auto n = static_cast<int64_t>(x.size());
  const auto out_len = saturate_cast<uint64_t>(std::ceil(double(n) * ratio));
  // A lower cutoff widens the sinc, so the reach grows to keep about 24 of its zero crossings a
  // side: 25 input samples for c = 0.97, 50 for c = 0.485.
  const auto half = static_cast<int64_t>(std::ceil(24.0 / c));
  std::vector<float> y(out_len);
  for (uint64_t i = 0; i < out_len; ++i) {
    const double p = double(i) / ratio;
    const auto centre = static_cast<int64_t>(std::floor(p));
    double sum = 0.0;
    // The bounds clip the window to the input, so samples beyond either end count as zero.
    for (int64_t k = std::max<int64_t>(centre - half, 0); k <= std::min(centre + half, n - 1);
         ++k) {
      const double u = p - double(k);
      const double cu = c * u;
      const double sinc =
          std::fabs(cu) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * cu) / (std::numbers::pi * cu);
      const double v = u / double(half + 1);
      const double window = std::fabs(v) < 1.0 ? 0.42 + 0.5 * std::cos(std::numbers::pi * v) +
                                                     0.08 * std::cos(2.0 * std::numbers::pi * v)
                                               : 0.0;
      // The factor c offsets the wider sinc's larger sum, keeping the passband gain near 1.
      sum += sinc * x[k] * window * c;
    }
    y[i] = static_cast<float>(sum);
  }
  return y;
}

std::variant<ImpulseBlock, ChainBuildError> impulse_new(double sample_rate,
                                                        const ImpulseSamples* impulse,
                                                        std::span<const double> values) {
  const char* kTooLong = "the impulse response is empty or longer than the convolver allows";
  if (impulse == nullptr) return chain_error_text(ChainBuildErrorCode::ImpulseRejected, kTooLong);
  // Refused before resampling, so an overlong response costs no work.
  const double ratio = sample_rate / impulse->rate;
  // Predicts the length impulse_resample will produce. 1000 samples going from 44.1 to 48 kHz
  // become ceil(1088.4) = 1089.
  const double resampled = impulse->rate == sample_rate
                               ? double(impulse->left.size())
                               : std::ceil(double(impulse->left.size()) * ratio);
  if (resampled < 1.0 || resampled > double(kConvolverMaxLength))
    return chain_error_text(ChainBuildErrorCode::ImpulseRejected, kTooLong);
  std::vector<float> left = impulse_resample(impulse->left, impulse->rate, sample_rate);
  std::optional<std::vector<float>> right;
  if (impulse->right) right = impulse_resample(*impulse->right, impulse->rate, sample_rate);
  const uint64_t n = left.size();
  if (n == 0 || n > kConvolverMaxLength)
    return chain_error_text(ChainBuildErrorCode::ImpulseRejected, kTooLong);
  // Stereo energy is the mean of both channels, and one factor scales both, so their balance
  // survives. Energies 3 and 1 give e = 2 and become 1.5 and 0.5.
  double e = 0.0;
  for (float s : left) e += double(s) * s;
  if (right) {
    for (float s : *right) e += double(s) * s;
    e /= 2.0;
  }
  // Written as a negated test so that a NaN energy, which fails every comparison, is refused too.
  if (!(e > 1e-20 && std::isfinite(e)))
    return chain_error_text(ChainBuildErrorCode::ImpulseRejected,
                            "the impulse response is silent or not finite");
  const auto norm = static_cast<float>(1.0 / std::sqrt(e));
  for (float& s : left) s *= norm;
  if (right)
    for (float& s : *right) s *= norm;
  ImpulseResponseResult ir = impulse_response_new(sample_rate, std::move(left), std::move(right));
  if (!ir.response) return chain_error_dsp(ir.error);
  ConvolverResult conv = convolver_new(*ir.response);
  if (!conv.convolver) return chain_error_dsp(conv.error);

  ImpulseBlock b;
  b.convolver = std::move(conv.convolver);
  b.sample_rate = sample_rate;
  b.predelay = smoother_new(values[0], smoother_coefficient(0.1, sample_rate));
  b.gain_db = smoother_new(values[1], smoother_coefficient(0.02, sample_rate));
  const double c = smoother_coefficient(0.03, sample_rate);
  b.low_cut = smoother_new(values[2], c);
  b.high_cut = smoother_new(values[3], c);
  b.width = smoother_new(values[4], c);
  // Predelay is in seconds: 0.3 s at 48 kHz is 14400 samples, and 12 more leave a margin for the
  // cubic read.
  const uint64_t line = static_cast<uint64_t>(std::floor(0.3 * sample_rate)) + 12;
  b.predelay_left = delay_line_new(line);
  b.predelay_right = delay_line_new(line);
  b.response_len = n;
  // A NaN with every bit set, which an ordinary level does not match, so the first sample replaces
  // the initial linear gain of 0.
  b.gain_key = std::bit_cast<double>(~uint64_t{0});
  impulse_set_filters(b);
  return b;
}

// Designs from the current cut values, not the targets, so it has to run after the smoothers are
// set or advanced.
void impulse_set_filters(ImpulseBlock& b) {
  biquad_section_set(b.highpass, biquad_design(FilterShape::Highpass, b.sample_rate,
                                               b.low_cut.current, kButterworthQ, 0.0)
                                     .value);
  biquad_section_set(b.lowpass, biquad_design(FilterShape::Lowpass, b.sample_rate,
                                              b.high_cut.current, kButterworthQ, 0.0)
                                    .value);
}

// With both cuts at rest nothing is redesigned; when either moves, both filters are.
void impulse_control_tick(ImpulseBlock& b) {
  const bool low = b.low_cut.current != b.low_cut.target,
             high = b.high_cut.current != b.high_cut.target;
  if (!low && !high) return;
  if (low) smoother_advance(b.low_cut, kControlPeriod);
  if (high) smoother_advance(b.high_cut, kControlPeriod);
  impulse_set_filters(b);
}

SamplePair impulse_process(ImpulseBlock& b, SamplePair in) {
  if (control_countdown_due(b.countdown)) impulse_control_tick(b);
  smoother_step(b.predelay);
  const double d = b.predelay.current * b.sample_rate;
  // The lines are fed even while the predelay is under one sample and bypassed, so raising it
  // later finds real past audio to read.
  delay_line_write(b.predelay_left, in.left);
  delay_line_write(b.predelay_right, in.right);
  SamplePair x = in;
  if (d >= 1.0) {
    const auto y = delay_line_read_cubic_pair(b.predelay_left, d, b.predelay_right, d);
    x = {y[0], y[1]};
  }
  x = convolver_process(*b.convolver, x);
  smoother_step(b.gain_db);
  if (std::bit_cast<uint64_t>(b.gain_db.current) != std::bit_cast<uint64_t>(b.gain_key)) {
    b.gain_key = b.gain_db.current;
    b.linear_gain = std::pow(10.0, b.gain_db.current / 20.0);
  }
  double l = x.left, r = x.right;
  // Cuts resting at 20 Hz or 20 kHz drop out of the path and cost nothing.
  if (b.low_cut.current > 20.0) {
    l = filter(b.highpass.left, l);
    r = filter(b.highpass.right, r);
  }
  if (b.high_cut.current < 20000.0) {
    l = filter(b.lowpass.left, l);
    r = filter(b.lowpass.right, r);
  }
  smoother_step(b.width);
  const auto g = static_cast<float>(b.linear_gain);
  const float a = static_cast<float>(l) * g, c = static_cast<float>(r) * g;
  // Width scales only the difference between channels: 0 gives mono and 1 leaves the pair as it
  // was. At 2, the input 1 and 0 becomes 1.5 and -0.5.
  const float mid = (a + c) * 0.5f, side = (a - c) * 0.5f * static_cast<float>(b.width.current);
  return {mid + side, mid - side};
}

// Clears audio memory only; the smoothers, filter designs and linear gain carry on from where they
// are.
void impulse_reset(ImpulseBlock& b) {
  convolver_reset(*b.convolver);
  delay_line_clear(b.predelay_left);
  delay_line_clear(b.predelay_right);
  biquad_section_clear(b.highpass);
  biquad_section_clear(b.lowpass);
}

// With 20 ms of predelay at 48 kHz and a response of 48000 samples this is 960 + 48000 + 256 =
// 49216.
uint64_t impulse_tail_length(const ImpulseBlock& b) {
  return saturate_cast<uint64_t>(std::floor(b.predelay.target * b.sample_rate)) + b.response_len +
         256;
}

// Moves targets only; the glide happens in the audio step. Index 5, the mix, falls outside and is
// ignored.
void impulse_set_param(ImpulseBlock& b, uint32_t index, double value) {
  Smoother* const targets[] = {&b.predelay, &b.gain_db, &b.low_cut, &b.high_cut, &b.width};
  if (index < 5) targets[index]->target = value;
}

}  // namespace vorn
