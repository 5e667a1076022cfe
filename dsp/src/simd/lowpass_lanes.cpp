// The low-pass filters of many voices at once, four voices to a vector: one
// voice's filter is a chain of dependent steps, so it waits on latency; side
// by side the chains overlap. Audio thread; nothing allocates.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dsp/src/simd/lowpass_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "dsp/src/simd/lowpass_lanes.h"
#include "dsp/src/simd/round_inl.h"

HWY_BEFORE_NAMESPACE();
namespace vorn {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void LowpassLanesRun(LowpassLanes& L, const float* const* in, SamplePair* const* out,
                     uint32_t frames) {
  const hn::CappedTag<double, 4> d;
  const hn::Rebind<float, decltype(d)> df;
  constexpr size_t kN = hn::MaxLanes(d);
  frames = frames < kLowpassFrames ? frames : kLowpassFrames;
  HWY_ALIGN double x[kLowpassFrames][kN];
  HWY_ALIGN float lo[kLowpassFrames][kN];
  HWY_ALIGN float ro[kLowpassFrames][kN];
  for (size_t c = 0; c < L.count; c += kN) {
    const size_t n = L.count - c < kN ? L.count - c : kN;
    // The inputs frame by frame, lane beside lane; an unused lane filters 0.
    for (size_t i = 0; i < kN; ++i)
      for (uint32_t f = 0; f < frames; ++f)
        x[f][i] = i < n ? static_cast<double>(in[c + i][f]) : 0.0;
    const auto b0 = hn::LoadU(d, L.b0 + c), b1 = hn::LoadU(d, L.b1 + c);
    const auto b2 = hn::LoadU(d, L.b2 + c);
    const auto a1 = hn::LoadU(d, L.a1 + c), a2 = hn::LoadU(d, L.a2 + c);
    auto x1 = hn::LoadU(d, L.x1 + c), x2 = hn::LoadU(d, L.x2 + c);
    auto y1 = hn::LoadU(d, L.y1 + c), y2 = hn::LoadU(d, L.y2 + c);
    const auto left = hn::LoadU(df, L.left + c), right = hn::LoadU(df, L.right + c);
    const auto side = hn::LoadU(df, L.side + c), held = hn::LoadU(df, L.held + c);
    const auto level = hn::LoadU(df, L.level + c);
    for (uint32_t f = 0; f < frames; ++f) {
      const auto xv = hn::Load(d, x[f]);
      const auto yd = hn::Sub(
          hn::Sub(hn::Add(hn::Add(hn::Mul(b0, xv), hn::Mul(b1, x1)), hn::Mul(b2, x2)),
                  hn::Mul(a1, y1)),
          hn::Mul(a2, y2));
      x2 = x1;
      x1 = xv;
      y2 = y1;
      y1 = yd;
      const auto y = RoundF32(df, yd);
      hn::Store(hn::Mul(hn::Mul(hn::Add(hn::Mul(left, y), side), held), level), df, lo[f]);
      hn::Store(hn::Mul(hn::Mul(hn::Sub(hn::Mul(y, right), side), held), level), df, ro[f]);
    }
    hn::StoreU(x1, d, L.x1 + c);
    hn::StoreU(x2, d, L.x2 + c);
    hn::StoreU(y1, d, L.y1 + c);
    hn::StoreU(y2, d, L.y2 + c);
    for (size_t i = 0; i < n; ++i)
      for (uint32_t f = 0; f < frames; ++f) out[c + i][f] = SamplePair{lo[f][i], ro[f][i]};
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace vorn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vorn {
HWY_EXPORT(LowpassLanesRun);

void lowpass_lanes_run(LowpassLanes& lanes, const float* const* in, SamplePair* const* out,
                       uint32_t frames) noexcept {
  HWY_DYNAMIC_DISPATCH(LowpassLanesRun)(lanes, in, out, frames);
}

}  // namespace vorn
#endif
