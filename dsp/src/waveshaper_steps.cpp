// The oversampled shaper's per-sample steps as vector kernels chosen at run
// time for the machine, one channel or both channels of a stereo pair per call.
// Every window is read before the step's pushes land: the values a step pushes
// enter its dot products from registers, so no load waits on a store just
// made. The windows are held widened, so each product reads its operand
// straight from memory. Audio thread; nothing allocates.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dsp/src/waveshaper_steps.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "dsp/src/simd/dot_inl.h"
#include "dsp/src/waveshaper.h"

HWY_BEFORE_NAMESPACE();
namespace vorn {
namespace HWY_NAMESPACE {

constexpr uint64_t kRingMask = kShaperTaps - 1;

// The window a ring will show after `pushes` more pushes; its last `pushes`
// values are still to be written and come from registers.
HWY_INLINE const double* window_after(const ShaperWideRing& r, uint64_t pushes) {
  return r.values.data() + ((r.pos + pushes) & kRingMask);
}

// The value written into `even` 64 steps before the one the next push writes.
HWY_INLINE float even_centre(const ShaperRing& r, uint64_t pushes_before) {
  return r.values[(r.pos + pushes_before + 64) & kRingMask];
}

template <size_t kChannels>
HWY_INLINE void Shape2x(OversampledShaper* const* st, const float* x, float* y,
                        const OversamplingFir& fir, const ShaperCurve& curve) {
  const double* interpolation = fir.interpolation_wide.data();
  const double* decimation = fir.decimation_wide.data();
  const ShaperCurveRead table = shaper_curve_read(curve);
  // Windows: the inputs of every channel, then their odd rings.
  const double* w[2 * kChannels];
  for (size_t c = 0; c < kChannels; ++c) {
    w[c] = window_after(st[c]->input, 1);
    w[kChannels + c] = window_after(st[c]->odd, 1);
  }
  DotSums sums[2 * kChannels];
  DotBodies<kChannels, kChannels>(sums, interpolation, decimation, w);
#pragma GCC unroll 2
  for (size_t c = 0; c < kChannels; ++c) {
    OversampledShaper& s = *st[c];
    const float u_odd = DotWindowEnd<1>(sums[c], interpolation, w[c], &x[c]);
    const float d = DotWindowEnd<1>(sums[kChannels + c], decimation, w[kChannels + c], &s.pending);
    // 64 pushes before x
    const float s_even = shaper_lookup(table, static_cast<float>(w[c][63]));
    const float centre = even_centre(s.even, 0);
    shaper_ring_push(s.input, x[c]);
    shaper_ring_push(s.odd, s.pending);
    shaper_ring_push(s.even, s_even);
    s.pending = shaper_lookup(table, u_odd);
    y[c] = 0.5f * centre + d;
  }
}

// The outer stage at the base rate and the inner stage's two steps (even phase
// first, then odd) computed from the windows as they stand, then every push.
template <size_t kChannels>
HWY_INLINE void Shape4x(OversampledShaper4x* const* st, const float* x, float* y,
                        const OversamplingFir& fir, const ShaperCurve& curve) {
  const double* interpolation = fir.interpolation_wide.data();
  const double* decimation = fir.decimation_wide.data();
  const ShaperCurveRead table = shaper_curve_read(curve);
  constexpr size_t C = kChannels;
  // Interpolated windows: outer input, inner input after one and after two
  // pushes; then the decimated ones: outer odd, inner odd after one and two.
  const double* w[6 * C];
  for (size_t c = 0; c < C; ++c) {
    const OversampledShaper& o = st[c]->outer;
    const OversampledShaper& n = st[c]->inner;
    w[c] = window_after(o.input, 1);
    w[C + c] = window_after(n.input, 1);
    w[2 * C + c] = window_after(n.input, 2);
    w[3 * C + c] = window_after(o.odd, 1);
    w[4 * C + c] = window_after(n.odd, 1);
    w[5 * C + c] = window_after(n.odd, 2);
  }
  DotSums sums[6 * C];
  DotBodies<3 * C, 3 * C>(sums, interpolation, decimation, w);
#pragma GCC unroll 2
  for (size_t c = 0; c < C; ++c) {
    OversampledShaper& o = st[c]->outer;
    OversampledShaper& n = st[c]->inner;
    const float u_odd = DotWindowEnd<1>(sums[c], interpolation, w[c], &x[c]);
    const float d = DotWindowEnd<1>(sums[3 * C + c], decimation, w[3 * C + c], &o.pending);
    const float e = static_cast<float>(w[c][63]);
    const float fresh_in[2] = {e, u_odd};
    const float u1 = DotWindowEnd<1>(sums[C + c], interpolation, w[C + c], fresh_in);
    const float u2 = DotWindowEnd<2>(sums[2 * C + c], interpolation, w[2 * C + c], fresh_in);
    const float odd1 = shaper_lookup(table, u1);
    const float fresh_odd[2] = {n.pending, odd1};
    const float d1 = DotWindowEnd<1>(sums[4 * C + c], decimation, w[4 * C + c], fresh_odd);
    const float d2 = DotWindowEnd<2>(sums[5 * C + c], decimation, w[5 * C + c], fresh_odd);
    const float s1 = shaper_lookup(table, static_cast<float>(w[C + c][63]));
    const float s2 = shaper_lookup(table, static_cast<float>(w[2 * C + c][63]));
    const float y1 = 0.5f * even_centre(n.even, 0) + d1;
    const float y2 = 0.5f * even_centre(n.even, 1) + d2;
    const float centre = even_centre(o.even, 0);
    shaper_ring_push(n.input, e);
    shaper_ring_push(n.input, u_odd);
    shaper_ring_push(n.odd, n.pending);
    shaper_ring_push(n.odd, odd1);
    shaper_ring_push(n.even, s1);
    shaper_ring_push(n.even, s2);
    n.pending = shaper_lookup(table, u2);
    shaper_ring_push(o.input, x[c]);
    shaper_ring_push(o.odd, o.pending);
    shaper_ring_push(o.even, y1);
    o.pending = y2;
    y[c] = 0.5f * centre + d;
  }
}

float Process2x(OversampledShaper& stage, float x, const OversamplingFir& fir,
                const ShaperCurve& curve) {
  OversampledShaper* st[1] = {&stage};
  float y;
  Shape2x<1>(st, &x, &y, fir, curve);
  return y;
}

SamplePair Process2xPair(OversampledShaper& left, OversampledShaper& right, float l, float r,
                         const OversamplingFir& fir, const ShaperCurve& curve) {
  OversampledShaper* st[2] = {&left, &right};
  const float x[2] = {l, r};
  float y[2];
  Shape2x<2>(st, x, y, fir, curve);
  return SamplePair{y[0], y[1]};
}

float Process4x(OversampledShaper4x& stage, float x, const OversamplingFir& fir,
                const ShaperCurve& curve) {
  OversampledShaper4x* st[1] = {&stage};
  float y;
  Shape4x<1>(st, &x, &y, fir, curve);
  return y;
}

SamplePair Process4xPair(OversampledShaper4x& left, OversampledShaper4x& right, float l, float r,
                         const OversamplingFir& fir, const ShaperCurve& curve) {
  OversampledShaper4x* st[2] = {&left, &right};
  const float x[2] = {l, r};
  float y[2];
  Shape4x<2>(st, x, y, fir, curve);
  return SamplePair{y[0], y[1]};
}

}  // namespace HWY_NAMESPACE
}  // namespace vorn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vorn {
HWY_EXPORT(Process2x);
HWY_EXPORT(Process2xPair);
HWY_EXPORT(Process4x);
HWY_EXPORT(Process4xPair);

float oversampled_shaper_process(OversampledShaper& stage, float x, const OversamplingFir& fir,
                                 const ShaperCurve& curve) noexcept {
  return HWY_DYNAMIC_DISPATCH(Process2x)(stage, x, fir, curve);
}

SamplePair oversampled_shaper_process_pair(OversampledShaper& left_stage,
                                           OversampledShaper& right_stage, float left, float right,
                                           const OversamplingFir& fir,
                                           const ShaperCurve& curve) noexcept {
  return HWY_DYNAMIC_DISPATCH(Process2xPair)(left_stage, right_stage, left, right, fir, curve);
}

float oversampled_shaper_process_4x(OversampledShaper4x& stage, float x, const OversamplingFir& fir,
                                    const ShaperCurve& curve) noexcept {
  return HWY_DYNAMIC_DISPATCH(Process4x)(stage, x, fir, curve);
}

SamplePair oversampled_shaper_process_stereo(OversampledShaper4x& left_stage,
                                             OversampledShaper4x& right_stage, float left,
                                             float right, const OversamplingFir& fir,
                                             const ShaperCurve& curve) noexcept {
  return HWY_DYNAMIC_DISPATCH(Process4xPair)(left_stage, right_stage, left, right, fir, curve);
}

}  // namespace vorn
#endif
