// Per-target f32 rounding of f64 lanes for the vector kernels (included once
// per target from a unit built with hwy/foreach_target.h).
#if defined(VORN_DSP_SIMD_ROUND_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef VORN_DSP_SIMD_ROUND_INL_H_
#undef VORN_DSP_SIMD_ROUND_INL_H_
#else
#define VORN_DSP_SIMD_ROUND_INL_H_
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace vorn {
namespace HWY_NAMESPACE {

// The f32 rounding of f64 lanes, an overflow to infinity as static_cast
// gives it (the scalar target's own demotion saturates instead).
template <class DF, class V>
HWY_INLINE hwy::HWY_NAMESPACE::Vec<DF> RoundF32(DF df, V v) {
  namespace hn = hwy::HWY_NAMESPACE;
#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128
  const hn::Rebind<double, DF> d;
  HWY_ALIGN double wide[hn::MaxLanes(d)];
  HWY_ALIGN float narrow[hn::MaxLanes(d)];
  hn::Store(v, d, wide);
  for (size_t i = 0; i < hn::Lanes(d); ++i) narrow[i] = static_cast<float>(wide[i]);
  return hn::Load(df, narrow);
#else
  return hn::DemoteTo(df, v);
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace vorn
HWY_AFTER_NAMESPACE();

#endif  // include guard
