// The ladder filter of many voices at once, one lane per voice. A voice's own
// ladder is a serial chain of five divisions and some thirty dependent adds and
// multiplies per half-step, so it waits on latency; side by side the lanes fill
// the vector units instead. Audio thread; nothing allocates.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dsp/src/simd/ladder_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "dsp/src/simd/ladder_lanes.h"

HWY_BEFORE_NAMESPACE();
namespace vorn {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// x (x^2 + 27) / (9 x^2 + 27) below |x| = 3, the sign of x above.
template <class D, class V>
V SoftTanh(D d, V x) {
  const auto x2 = hn::Mul(x, x);
  const auto rational = hn::Div(hn::Mul(x, hn::Add(x2, hn::Set(d, 27.0))),
                                hn::Add(hn::Mul(hn::Set(d, 9.0), x2), hn::Set(d, 27.0)));
  const auto sign = hn::IfThenElse(hn::Lt(x, hn::Zero(d)), hn::Set(d, -1.0), hn::Set(d, 1.0));
  return hn::IfThenElse(hn::Lt(x2, hn::Set(d, 9.0)), rational, sign);
}

// (x^2 + 27) / (9 x^2 + 27) below |x| = 3, 1 / |x| above; the second division
// only runs when some lane needs it.
template <class D, class V>
V SoftGain(D d, V x) {
  const auto x2 = hn::Mul(x, x);
  const auto inside = hn::Lt(x2, hn::Set(d, 9.0));
  const auto rational =
      hn::Div(hn::Add(x2, hn::Set(d, 27.0)), hn::Add(hn::Mul(hn::Set(d, 9.0), x2), hn::Set(d, 27.0)));
  if (hn::AllTrue(d, inside)) return rational;
  return hn::IfThenElse(inside, rational, hn::Div(hn::Set(d, 1.0), hn::Abs(x)));
}

// One half-step of every lane; writes each lane's y3. Each phase runs over
// all lanes before the next, so the lanes' chains overlap.
void HalfStep(LadderLanes& L, double* y3) {
  const hn::CappedTag<double, kLadderLanes> d;
  const size_t n = hn::Lanes(d);
  HWY_ALIGN double G[4][kLadderLanes];
  HWY_ALIGN double u[kLadderLanes];
  HWY_ALIGN double y[4][kLadderLanes];
  const auto one = hn::Set(d, 1.0);
  const double* x = L.input != nullptr ? L.input : L.x;
  for (size_t c = 0; c < L.count; c += n) {
    const auto g = hn::Load(d, L.g + c);
    hn::Vec<decltype(d)> Gi[4], Si[4];
    for (int i = 0; i < 4; ++i) {
      const auto gh = hn::Mul(g, hn::Load(d, L.h[i] + c));
      const auto den = hn::Add(one, gh);
      Gi[i] = hn::Div(gh, den);
      Si[i] = hn::Div(hn::Load(d, L.s[i] + c), den);
      hn::Store(Gi[i], d, G[i] + c);
    }
    const auto k = hn::Load(d, L.k + c);
    const auto drive = hn::Load(d, L.drive + c);
    const auto predicted =
        hn::Add(Si[3], hn::Mul(Gi[3], hn::Add(Si[2], hn::Mul(Gi[2], hn::Add(Si[1], hn::Mul(Gi[1], Si[0]))))));
    const auto loop = hn::Add(one, hn::Mul(hn::Mul(hn::Mul(hn::Mul(k, Gi[0]), Gi[1]), Gi[2]), Gi[3]));
    const auto arg =
        hn::Div(hn::Mul(drive, hn::Sub(hn::Load(d, x + c), hn::Mul(k, predicted))), loop);
    hn::Store(hn::Div(SoftTanh(d, arg), drive), d, u + c);
  }
  for (size_t c = 0; c < L.count; c += n) {
    auto input = hn::Load(d, u + c);
    for (int j = 0; j < 4; ++j) {
      const auto s = hn::Load(d, L.s[j] + c);
      const auto v = hn::Mul(hn::Load(d, G[j] + c), hn::Sub(input, s));
      const auto yj = hn::Add(s, v);
      hn::Store(hn::Add(yj, v), d, L.s[j] + c);
      hn::Store(yj, d, y[j] + c);
      input = yj;
    }
    hn::Store(input, d, y3 + c);
  }
  for (size_t c = 0; c < L.count; c += n) {
    const auto drive = hn::Load(d, L.drive + c);
    auto before = hn::Load(d, u + c);
    for (int j = 0; j < 4; ++j) {
      const auto yj = hn::Load(d, y[j] + c);
      hn::Store(SoftGain(d, hn::Mul(drive, hn::Sub(before, yj))), d, L.h[j] + c);
      before = yj;
    }
  }
}

void LadderLanesRun(LadderLanes& L) {
  const hn::CappedTag<double, kLadderLanes> d;
  HWY_ALIGN double first[kLadderLanes];
  HWY_ALIGN double second[kLadderLanes];
  HalfStep(L, first);
  HalfStep(L, second);
  for (size_t c = 0; c < L.count; c += hn::Lanes(d))
    hn::Store(hn::Add(hn::Load(d, first + c), hn::Load(d, second + c)), d, L.sum + c);
}

size_t LadderLanesWidth() {
  const hn::CappedTag<double, kLadderLanes> d;
  return hn::Lanes(d);
}

}  // namespace HWY_NAMESPACE
}  // namespace vorn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vorn {
HWY_EXPORT(LadderLanesRun);

HWY_EXPORT(LadderLanesWidth);

void ladder_lanes_run(LadderLanes& lanes) noexcept { HWY_DYNAMIC_DISPATCH(LadderLanesRun)(lanes); }

size_t ladder_lanes_width() noexcept { return HWY_DYNAMIC_DISPATCH(LadderLanesWidth)(); }

}  // namespace vorn
#endif
