// The bowed body's forty resonances (twenty per channel) in whole vectors (the
// two ordered sums of their outputs are left to the caller), and the ring-read
// weights of a whole control block at once. Audio thread; nothing allocates.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dsp/src/simd/bowed_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "dsp/src/simd/bowed_lanes.h"

HWY_BEFORE_NAMESPACE();
namespace vorn {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void BowedBodyRun(BowedBody& b, double left_in, double right_in) {
  const hn::CappedTag<double, 8> d;
  const size_t n = hn::Lanes(d);
#if HWY_TARGET == HWY_SCALAR
  const double pattern[2] = {left_in, right_in};
#else
  // Lane k takes the input of channel k mod 2.
  const auto drive = hn::InterleaveLower(d, hn::Set(d, left_in), hn::Set(d, right_in));
#endif
  for (size_t c = 0; c < kBowedBodyLanes; c += n) {
    const auto y1 = hn::Load(d, b.y1 + c);
    const auto y2 = hn::Load(d, b.y2 + c);
#if HWY_TARGET == HWY_SCALAR
    const auto drive = hn::Set(d, pattern[c & 1]);
#endif
    const auto y0 = hn::Add(
        hn::Add(hn::Mul(hn::Load(d, b.a1 + c), y1), hn::Mul(hn::Load(d, b.a2 + c), y2)), drive);
    hn::Store(y1, d, b.y2 + c);
    hn::Store(y0, d, b.y1 + c);
    hn::Store(hn::Mul(hn::Load(d, b.gain + c), y0), d, b.gained + c);
  }
}

void BowedReadsWeigh(BowedReadPlan& r, size_t count) {
  const hn::CappedTag<double, 8> d;
  const size_t n = hn::Lanes(d);
  const auto one = hn::Set(d, 1.0);
  const auto two = hn::Set(d, 2.0);
  const auto three = hn::Set(d, 3.0);
  const auto six = hn::Set(d, 6.0);
  const auto half = hn::Set(d, 0.5);  // halving is exact: the same bits as a division by 2
  for (size_t c = 0; c < count; c += n) {
    // Delays are never negative, so truncation is the floor.
    const auto delay = hn::Load(d, r.delay + c);
    const auto x = hn::Sub(delay, hn::Sub(hn::Trunc(delay), one));
    const auto x1 = hn::Sub(x, one);
    const auto x2 = hn::Sub(x, two);
    const auto x3 = hn::Sub(x, three);
    hn::Store(hn::Div(hn::Mul(hn::Mul(hn::Neg(x1), x2), x3), six), d, r.h[0] + c);
    hn::Store(hn::Mul(hn::Mul(hn::Mul(x, x2), x3), half), d, r.h[1] + c);
    hn::Store(hn::Mul(hn::Mul(hn::Mul(hn::Neg(x), x1), x3), half), d, r.h[2] + c);
    hn::Store(hn::Div(hn::Mul(hn::Mul(x, x1), x2), six), d, r.h[3] + c);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace vorn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vorn {
HWY_EXPORT(BowedBodyRun);

void bowed_body_run(BowedBody& body, double left, double right) noexcept {
  HWY_DYNAMIC_DISPATCH(BowedBodyRun)(body, left, right);
}

HWY_EXPORT(BowedReadsWeigh);

void bowed_reads_weigh(BowedReadPlan& plan, size_t count) noexcept {
  HWY_DYNAMIC_DISPATCH(BowedReadsWeigh)(plan, count);
}

}  // namespace vorn
#endif
