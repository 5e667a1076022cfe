// Vector kernels chosen at run time for the machine (SSE4, AVX2 or AVX-512) from
// one portable build. Audio thread; nothing allocates.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each further instruction set, so the
// path must keep naming this very file, or the kernels would not be compiled for those targets.
#define HWY_TARGET_INCLUDE "dsp/src/simd/dot.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "dsp/src/simd/dot.h"
#include "dsp/src/simd/dot_inl.h"

HWY_BEFORE_NAMESPACE();
namespace vorn {
namespace HWY_NAMESPACE {

float DotF32InF64(const float* a, const float* b, size_t n) { return DotN(a, b, n); }

float DotF64F32(const double* a, const float* b, size_t n) { return DotN(a, b, n); }

float DotF32F64(const float* a, const double* b, size_t n) { return DotN(a, b, n); }

float DotFolded(const double* taps, const double* head, const double* mirror) {
  // One window only, so head and mirror go in as one-element arrays by address. FoldBodies has to
  // run before FoldWindowEnd, which takes the sums it left in s; the f64 result is rounded to f32
  // once, at the end.
  DotSums s;
  FoldBodies<1, 0>(&s, taps, taps, &head, &mirror);
  return static_cast<float>(FoldWindowEnd<0>(s, taps, head, mirror, nullptr));
}

void DotUnfoldedPair(const double* taps, const double* shifted, const double* run, double v127,
                     double v128, float* out) {
  // One pass over the taps feeds both sums. v127 goes into that shared pass, while v128 enters
  // only out[1], together with the last tap, so taps must hold at least kUnfoldTerms values.
  DotSums once, twice;
  UnfoldPairs<1>(&once, &twice, taps, shifted, &run, &v127);
  out[0] = static_cast<float>(DotSum(once));
  out[1] = static_cast<float>(UnfoldSecondEnd(twice, taps[kUnfoldTerms - 1], v128));
}

}  // namespace HWY_NAMESPACE
}  // namespace vorn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vorn {
// The export tables and public wrappers sit under HWY_ONCE because the text above is compiled once
// per target; repeated, they would be defined twice.
HWY_EXPORT(DotF32InF64);

float dot_f32_in_f64(const float* a, const float* b, size_t n) noexcept {
  return HWY_DYNAMIC_DISPATCH(DotF32InF64)(a, b, n);
}

HWY_EXPORT(DotF64F32);

float dot_f64_f32(const double* a, const float* b, size_t n) noexcept {
  return HWY_DYNAMIC_DISPATCH(DotF64F32)(a, b, n);
}

HWY_EXPORT(DotF32F64);

float dot_f32_f64(const float* a, const double* b, size_t n) noexcept {
  return HWY_DYNAMIC_DISPATCH(DotF32F64)(a, b, n);
}

HWY_EXPORT(DotFolded);

float dot_folded_f64(const double* taps, const double* head, const double* mirror) noexcept {
  return HWY_DYNAMIC_DISPATCH(DotFolded)(taps, head, mirror);
}

HWY_EXPORT(DotUnfoldedPair);

// The 2 in out[2] is not enforced, as the parameter is a plain pointer: the caller must provide
// room for two floats.
void dot_unfolded_pair_f64(const double* taps, const double* shifted, const double* run,
                           double v127, double v128, float out[2]) noexcept {
  HWY_DYNAMIC_DISPATCH(DotUnfoldedPair)(taps, shifted, run, v127, v128, out);
}

}  // namespace vorn
#endif
