/*
 * Computes the shaping curves and filter taps that the per-sample steps read, and gathers a curve,
 * the taps and a noise burst into an ice bank. The bank's arguments are checked first and its
 * burst built next, so a failure returns before any curve or filter is made. Scalar dot products
 * repeat the steps' folded sums, and the equality functions compare stages by their sample
 * history.
 */
#include "dsp/src/waveshaper.h"

#include <bit>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "dsp/src/numeric.h"
#include "dsp/src/simd/dot.h"

namespace vorn {
namespace {

constexpr double kPi = std::numbers::pi;

// The curves' constants are fixed, so a non-finite point is a build fault, not a
// failure to report.
void require_finite(const ShaperCurve& c) {
  for (float v : c.values)
    if (!std::isfinite(v)) std::abort();
}

// Each ring is read from its own `pos`, so equal histories match even at different write
// positions. Comparing bits makes +0 and -0 differ and lets a NaN equal an identical NaN.
template <class Ring>
bool same_window(const Ring& a, const Ring& b) {
  for (size_t k = 0; k < kShaperTaps; ++k)
    if (std::bit_cast<uint32_t>(static_cast<float>(a.values[a.pos + k])) !=
        std::bit_cast<uint32_t>(static_cast<float>(b.values[b.pos + k])))
      return false;
  return true;
}

// A wide ring's mirror needs no check, since it only repeats the newest half of the window.
template <class Stage>
bool same_stage(const Stage& a, const Stage& b) {
  return same_window(a.input, b.input) && same_window(a.even, b.even) && same_window(a.odd, b.odd) &&
         std::bit_cast<uint32_t>(a.pending) == std::bit_cast<uint32_t>(b.pending);
}

}  // namespace

ShaperCurve tape_curve_build() {
  ShaperCurve c;
  c.values.resize(2048);
  for (size_t i = 0; i < c.values.size(); ++i) {
    const double x = (static_cast<double>(i) / 2047.0) * 2.0 - 1.0;
    // The divisor is tanh(1.35), so the curve ends at -1 and 1. With an even point count none
    // falls on x = 0: points 1023 and 1024 lie at -1/2047 and +1/2047.
    c.values[i] = static_cast<float>(std::tanh(1.35 * x) / 0.874053287886007);
  }
  require_finite(c);  // "finite tape curve"
  return c;
}

ShaperCurve rhodes_curve_build() {
  ShaperCurve c;
  c.values.resize(2049);
  for (size_t i = 0; i < c.values.size(); ++i) {
    const double x = static_cast<double>(i) / 1024.0 - 1.0;
    // The squared term bends the two halves differently. The divisor is tanh(1.8), not the peak,
    // so the ends reach about -0.96 and 1.02 and the output can exceed 1.
    c.values[i] = static_cast<float>(std::tanh(1.8 * (x + 0.14 * x * x)) / 0.9468060128462683);
  }
  require_finite(c);  // "finite Rhodes curve"
  return c;
}

OversamplingFir oversampling_fir_design() {
  OversamplingFir fir;
  for (size_t k = 0; k < kShaperTaps; ++k) {
    // t runs from -63.5 to 63.5 in whole steps and is never 0, so the division below needs no
    // special case.
    const double t = static_cast<double>(k) + 0.5 - 64.0;
    const double s = std::sin(kPi * t) / (kPi * t);
    const double u = (static_cast<double>(k) + 0.5) / 128.0;
    // A Blackman window, sampled at half steps so that it is centred between taps 63 and 64.
    const double w = 0.42 - 0.5 * std::cos(2.0 * kPi * u) + 0.08 * std::cos(4.0 * kPi * u);
    fir.interpolation_taps[k] = static_cast<float>(s * w);
    fir.decimation_taps[k] = static_cast<float>(0.5 * s * w);
  }
  for (size_t i = 0; i < kShaperTaps; ++i) {
    fir.interpolation_wide[i] = fir.interpolation_taps[kShaperTaps - 1 - i];
    // Entry 127 holds tap 1; tap 0 has no place here, so the 4x step multiplies it with the newest
    // value separately.
    fir.interpolation_shifted[i] = i == 0 ? 0.0 : fir.interpolation_taps[kShaperTaps - i];
    // The vector steps take the decimated sums as half the interpolated ones.
    assert(fir.decimation_taps[i] == 0.5f * fir.interpolation_taps[i]);
  }
  return fir;
}

SamplePair shaper_lookup(const ShaperCurve& curve, SamplePair x) noexcept {
  return SamplePair{shaper_lookup(curve, x.left), shaper_lookup(curve, x.right)};
}

float shaper_fir_dot(const ShaperRing& ring, const ShaperTaps& taps) noexcept {
  // The k-th newest value sits at window index 127 - k and meets tap k, which
  // for the system's symmetric taps is tap 127 - k: window value i meets tap i.
  assert(taps[0] == taps[kShaperTaps - 1] && taps[kShaperHalf - 1] == taps[kShaperHalf]);
  const float* w = ring.values.data() + ring.pos;
  double partial[16] = {};
  // Blocks run from the centre pairs outward, k = 48..63 first. Floating-point sums depend on
  // order, so changing this would break bit equality with the vector form.
  for (size_t c = kShaperHalf / 16; c-- > 0;)
    for (size_t j = 0; j < 16; ++j) {
      const size_t k = 16 * c + j;
      const double pair = static_cast<double>(w[k]) + static_cast<double>(w[kShaperTaps - 1 - k]);
      partial[j] += static_cast<double>(taps[k]) * pair;
    }
  // Folds 16 partial sums to 8, 4, 2 and 1, leaving the total in partial[0], which is rounded to
  // float just once.
  for (size_t n = 8; n >= 1; n /= 2)
    for (size_t j = 0; j < n; ++j) partial[j] += partial[j + n];
  return static_cast<float>(partial[0]);
}

float shaper_fir_dot(const ShaperWideRing& ring, const ShaperTaps& taps) noexcept {
  assert(taps[0] == taps[kShaperTaps - 1] && taps[kShaperHalf - 1] == taps[kShaperHalf]);
  // The taps widened in window order, as the steps read them.
  alignas(64) double wide[kShaperHalf];
  for (size_t k = 0; k < kShaperHalf; ++k) wide[k] = taps[kShaperTaps - 1 - k];
  return dot_folded_f64(wide, shaper_ring_head(ring), shaper_ring_mirror(ring));
}

bool shaper_state_eq(const OversampledShaper& a, const OversampledShaper& b) noexcept {
  return same_stage(a, b);
}

bool shaper_state_eq_4x(const OversampledShaper4x& a, const OversampledShaper4x& b) noexcept {
  return same_stage(a.outer, b.outer) && same_stage(a.inner, b.inner);
}

EngineResult<IceBank> tape_shaper_prepare(double sample_rate, const NoiseBurstKey& request) {
  if (!(std::isfinite(sample_rate) && sample_rate >= 1.0 && sample_rate <= 384000.0))
    return engine_fail<IceBank>(EngineError::InvalidSampleRate);
  const bool seconds_ok = std::isfinite(request.seconds) && request.seconds > 0.0 && request.seconds <= 1.0;
  // An exponential fade must be above zero, while the other kinds also accept zero.
  const bool fade_ok = request.kind == kNoiseFadeExponential ? std::isfinite(request.fade) && request.fade > 0.0
                                                             : std::isfinite(request.fade) && request.fade >= 0.0;
  if (!request.seed || !seconds_ok || !fade_ok) return engine_fail<IceBank>(EngineError::InvalidParameter);

  auto burst = noise_burst_build(request, sample_rate, {});
  if (!burst.ok()) return engine_fail<IceBank>(burst.error());
  return engine_ok(IceBank{request, std::move(burst.value), tape_curve_build(), oversampling_fir_design()});
}

}  // namespace vorn
