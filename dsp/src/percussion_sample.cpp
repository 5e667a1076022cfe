/*
 * Plays a recorded sample at a variable rate by summing nearby frames under a tabulated
 * Kaiser-windowed sinc. A reader is created once with its table, set up for a hit, then read once
 * per output frame until it clears `playing`. Each read interpolates at the current position,
 * filters, applies level and fade, and then advances. Copies of a reader share the constant table
 * but own their position, filters and fade.
 */
#include "dsp/src/percussion_sample.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorn {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kCutoff = 0.94;  // of the input Nyquist

// Power series of the modified Bessel function I0: term k is the previous one times (x/2)^2 / k^2.
// For the largest argument used here, 9, the terms shrink from k = 5 on, so 60 are ample.
double bessel_i0(double x) {
  const double q = (x / 2) * (x / 2);
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 60; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

// Index j is a distance of j / 512 input frames from the kernel's centre; index 8192 is distance
// 16, where the kernel is cut to 0. At distance 0 the sinc would be 0 / 0, so its limit is used.
double kernel_at(uint64_t j) {
  const double m = static_cast<double>(j) / 512.0;
  if (m >= 16.0) return 0.0;
  const double s = m == 0.0 ? kCutoff : kCutoff * std::sin(kCutoff * kPi * m) / (kCutoff * kPi * m);
  const double w = bessel_i0(9.0 * std::sqrt(std::max(0.0, 1.0 - (m / 16) * (m / 16)))) / bessel_i0(9.0);
  return s * w;
}

// Trapezoidal state-variable filter; low-pass, high-pass or through.
float filter_tick(SampleFilter& f, float x) noexcept {
  if (f.mode == kSampleFilterOff) return x;
  const float t = x - f.ic2;
  // Both outputs must be formed from the old integrator states before those are overwritten.
  const float band = f.a1 * f.ic1 + f.a2 * t;
  const float low = f.ic2 + f.a2 * f.ic1 + f.a3 * t;
  f.ic1 = 2 * band - f.ic1;
  f.ic2 = 2 * low - f.ic2;
  return f.mode == kSampleFilterLowpass ? low : x - f.k * band - low;
}

float interpolate(const PercussionSampleReader& r, std::span<const float> frames) noexcept {
  const double pos = r.position;
  const double b = std::floor(pos);
  const uint64_t n = frames.size();
  const uint64_t e = static_cast<uint64_t>(b);
  // At unit rate on a whole position the frame is returned as recorded, without the kernel's 0.94
  // cutoff.
  if (r.unity && pos == b) return e < n ? frames[e] : 0.0f;
  // At position 100.5 with half-width 16 this spans frames 85..116, 16 on either side. The test
  // keeps the unsigned subtraction from wrapping near the start. `frames` must not be empty, or n
  // - 1 wraps.
  const uint64_t first = e + 1 > r.half_width ? e + 1 - r.half_width : 0;
  const uint64_t last = std::min(e + r.half_width, n - 1);
  const float* t = r.table->data();
  float sum = 0.0f;
  for (uint64_t i = first; i <= last; ++i) {
    // The distance in table steps. A kernel_scale of 0.5, at rate 2, stretches the kernel over
    // twice the frames and so halves its cutoff against aliasing.
    const float g = static_cast<float>(std::fabs(pos - static_cast<double>(i))) * r.kernel_scale * 512.0f;
    const uint64_t j = static_cast<uint64_t>(g);
    // Keeps t[j + 1] inside the 8193 entries.
    if (j >= 8192) continue;
    const float w = t[j] + (t[j + 1] - t[j]) * (g - static_cast<float>(j));
    sum += w * frames[i];
  }
  // A stretched kernel sums proportionally more frames; the scale brings the gain back to about 1.
  return r.kernel_scale * sum;
}

}  // namespace

void percussion_sinc_table_new(uint64_t first, uint64_t last, std::vector<double>& out) {
  for (uint64_t j = first; j <= last; ++j) out.push_back(kernel_at(j));
}

std::shared_ptr<const std::vector<float>> percussion_sample_collect(std::span<const double> values,
                                                                    double normaliser) {
  auto list = std::make_shared<std::vector<float>>();
  list->reserve(values.size());
  for (double v : values) list->push_back(static_cast<float>(v / normaliser));
  return list;
}

PercussionSampleReader percussion_sample_new() {
  std::vector<double> t;
  t.reserve(kSincTableLength);
  percussion_sinc_table_new(0, kSincTableLength - 1, t);
  double sum = 0.0;
  // The kernel at whole distances 1..15. With the centre and both sides counted, this is the gain
  // at a whole position, so dividing by it makes that gain 1.
  for (uint64_t j = 512; j <= 7680; j += 512) sum += t[j];
  const double n = t[0] + 2 * sum;
  PercussionSampleReader r;
  r.table = percussion_sample_collect(t, n);
  r.table_len = kSincTableLength;
  return r;
}

void percussion_voice_setup(PercussionSampleReader& r, uint64_t length, uint8_t stereo, float rate,
                            uint64_t oversample, float sample_rate, float fade_at, float tone,
                            float level) noexcept {
  r.playing = length >= 2;
  r.position = 0.0;
  // With oversampling 2 each read advances half as far, but the kernel width still follows the
  // rate itself.
  r.step = static_cast<double>(rate) / static_cast<double>(oversample);
  const double wide = std::max(static_cast<double>(rate), 1.0);
  r.kernel_scale = static_cast<float>(1.0 / wide);
  r.unity = wide == 1.0 && r.step == 1.0;
  const double hw = std::ceil(16.0 * wide);
  constexpr double kMaxSigned = 9223372036854775807.0;
  // Converting NaN or a too large double to an integer is undefined, so both are caught first.
  r.half_width = std::isnan(hw) ? 0 : hw >= kMaxSigned ? uint64_t{9223372036854775807ull}
                                                       : static_cast<uint64_t>(hw);
  r.stereo = stereo;
  r.level = level;
  r.fade_gain = 1.0f;
  r.frames = 0;

  if (fade_at >= 1.0f) {
    r.fade_start = ~uint64_t{0};
    r.fade_coeff = 1.0f;
  } else {
    // Counts reads, not input frames. 48001 frames at step 1 and fade_at 0.5 start the fade at
    // read 24000; at 48 kHz it then falls 60 dB in 0.25 s, half the time before it. The 4 ms floor
    // avoids an abrupt cut.
    const double span = static_cast<double>(length > 0 ? length - 1 : 0) / r.step;
    const float v = static_cast<float>(static_cast<double>(fade_at) * span);
    r.fade_start = !(v > 0.0f) ? 0
                   : v >= 18446744073709551616.0f ? ~uint64_t{0}
                                                  : static_cast<uint64_t>(v);
    const float seconds = std::max(v * 0.5f / sample_rate, 0.004f);
    r.fade_coeff = std::exp(-6.907755f / (seconds * sample_rate));
  }

  // Tone 0 gives a low-pass at 20000 / 64 = 312.5 Hz, tone 1 a high-pass at 20 x 64 = 1280 Hz. The
  // narrow band round 0.5 switches the filter off.
  const float t = tone - 0.5f;
  uint8_t mode = kSampleFilterOff;
  float f = 0.0f;
  if (t < -0.0001f) {
    mode = kSampleFilterLowpass;
    f = std::exp2(12 * t) * 20000.0f;
  } else if (t > 0.0001f) {
    mode = kSampleFilterHighpass;
    f = std::exp2(12 * t) * 20.0f;
  }
  SampleFilter filter;
  filter.mode = mode;
  if (mode != kSampleFilterOff) {
    // Below half the rate, so that the tangent stays finite.
    f = std::clamp(f, 1.0f, 0.45f * sample_rate);
    const float g = std::tan(static_cast<float>(kPi) * f / sample_rate);
    filter.a1 = 1.0f / (1.0f + g * (g + filter.k));
    filter.a2 = g * filter.a1;
    filter.a3 = g * filter.a2;
  }
  r.filter_left = filter;
  r.filter_right = filter;
}

StereoValue percussion_sample_read(PercussionSampleReader& r, const PercussionSample* sample) noexcept {
  if (!r.playing) return {};
  // The last frame itself is still read; a position beyond it ends playback.
  if (sample == nullptr || sample->left.empty() ||
      r.position > static_cast<double>(sample->left.size() - 1)) {
    r.playing = 0;
    return {};
  }
  float left = interpolate(r, sample->left);
  const bool has_right = r.stereo && !sample->right.empty();
  left = filter_tick(r.filter_left, left) * r.level * r.fade_gain;
  float right = left;
  if (has_right) {
    // Read before the position advances, so both channels stay aligned. A mono sample reuses the
    // filtered left value.
    right = filter_tick(r.filter_right, interpolate(r, sample->right)) * r.level * r.fade_gain;
  }
  r.position += r.step;
  if (r.frames >= r.fade_start) {
    r.fade_gain *= r.fade_coeff;
    // About -130 dB. This test runs only during a fade; otherwise the end of the sample stops the
    // reader.
    if (r.fade_gain * r.level < 3.2e-7f) r.playing = 0;
  }
  r.frames += 1;
  return {left, right};
}

}  // namespace vorn
