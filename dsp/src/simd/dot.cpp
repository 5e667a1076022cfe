// Vector kernels chosen at run time for the machine (SSE2, AVX2 or AVX-512) from
// one portable build. Audio thread; nothing allocates.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dsp/src/simd/dot.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "dsp/src/simd/dot.h"

HWY_BEFORE_NAMESPACE();
namespace vorn {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Each f32 product is exact in f64, so a fused multiply-add rounds exactly as a
// multiply and an add would; four vectors of sums keep the adds independent.
float DotF32InF64(const float* a, const float* b, size_t n) {
  const hn::ScalableTag<double> d;
  const hn::Rebind<float, decltype(d)> f;
  const size_t lanes = hn::Lanes(d);
  auto wide = [&](const float* p) { return hn::PromoteTo(d, hn::LoadU(f, p)); };
  auto s0 = hn::Zero(d), s1 = hn::Zero(d), s2 = hn::Zero(d), s3 = hn::Zero(d);
  size_t k = 0;
  for (; k + 4 * lanes <= n; k += 4 * lanes) {
    s0 = hn::MulAdd(wide(a + k), wide(b + k), s0);
    s1 = hn::MulAdd(wide(a + k + lanes), wide(b + k + lanes), s1);
    s2 = hn::MulAdd(wide(a + k + 2 * lanes), wide(b + k + 2 * lanes), s2);
    s3 = hn::MulAdd(wide(a + k + 3 * lanes), wide(b + k + 3 * lanes), s3);
  }
  double sum = hn::GetLane(hn::SumOfLanes(d, hn::Add(hn::Add(s0, s1), hn::Add(s2, s3))));
  for (; k < n; ++k) sum += static_cast<double>(a[k]) * static_cast<double>(b[k]);
  return static_cast<float>(sum);
}

// The same with the first operand already in f64.
float DotF64F32(const double* a, const float* b, size_t n) {
  const hn::ScalableTag<double> d;
  const hn::Rebind<float, decltype(d)> f;
  const size_t lanes = hn::Lanes(d);
  auto wide = [&](const float* p) { return hn::PromoteTo(d, hn::LoadU(f, p)); };
  auto s0 = hn::Zero(d), s1 = hn::Zero(d), s2 = hn::Zero(d), s3 = hn::Zero(d);
  size_t k = 0;
  for (; k + 4 * lanes <= n; k += 4 * lanes) {
    s0 = hn::MulAdd(hn::LoadU(d, a + k), wide(b + k), s0);
    s1 = hn::MulAdd(hn::LoadU(d, a + k + lanes), wide(b + k + lanes), s1);
    s2 = hn::MulAdd(hn::LoadU(d, a + k + 2 * lanes), wide(b + k + 2 * lanes), s2);
    s3 = hn::MulAdd(hn::LoadU(d, a + k + 3 * lanes), wide(b + k + 3 * lanes), s3);
  }
  double sum = hn::GetLane(hn::SumOfLanes(d, hn::Add(hn::Add(s0, s1), hn::Add(s2, s3))));
  for (; k < n; ++k) sum += a[k] * static_cast<double>(b[k]);
  return static_cast<float>(sum);
}

}  // namespace HWY_NAMESPACE
}  // namespace vorn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vorn {
HWY_EXPORT(DotF32InF64);

float dot_f32_in_f64(const float* a, const float* b, size_t n) noexcept {
  return HWY_DYNAMIC_DISPATCH(DotF32InF64)(a, b, n);
}

HWY_EXPORT(DotF64F32);

float dot_f64_f32(const double* a, const float* b, size_t n) noexcept {
  return HWY_DYNAMIC_DISPATCH(DotF64F32)(a, b, n);
}

}  // namespace vorn
#endif
