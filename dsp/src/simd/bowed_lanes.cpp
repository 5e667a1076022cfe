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

// One sample of the resonances, their gained outputs to `gained`.
HWY_INLINE void BodyStep(BowedBody& b, double left_in, double right_in, double* gained) {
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
    hn::Store(hn::Mul(hn::Load(d, b.gain + c), y0), d, gained + c);
  }
}

void BowedBodyRun(BowedBody& b, double left_in, double right_in) {
  BodyStep(b, left_in, right_in, b.gained);
}

// The resonances over a stretch with their states in registers, where the
// machine's vectors are wide enough to hold all of them (no store and load
// between one sample's output and the next sample's input).
// Each sample's two sums follow its resonances in the same pass, so that the
// sums of a few samples run while the next samples' resonances wait on theirs.
template <class D>
HWY_INLINE void BodyFramesHeld(D d, BowedBody& b, const double* in, uint32_t frames,
                               double (*gained)[kBowedBodyLanes], double* left, double* right) {
  constexpr size_t kVectors = kBowedBodyLanes / hn::MaxLanes(D());
  const size_t n = hn::Lanes(d);
  using V = decltype(hn::Zero(d));
  V a1[kVectors], a2[kVectors], gain[kVectors], y1[kVectors], y2[kVectors];
  for (size_t v = 0; v < kVectors; ++v) {
    a1[v] = hn::Load(d, b.a1 + v * n);
    a2[v] = hn::Load(d, b.a2 + v * n);
    gain[v] = hn::Load(d, b.gain + v * n);
    y1[v] = hn::Load(d, b.y1 + v * n);
    y2[v] = hn::Load(d, b.y2 + v * n);
  }
  for (uint32_t f = 0; f < frames; ++f) {
    // Lane k takes the input of channel k mod 2.
    const auto drive = hn::LoadDup128(d, in + 2 * f);
    for (size_t v = 0; v < kVectors; ++v) {
      const auto y0 = hn::Add(hn::Add(hn::Mul(a1[v], y1[v]), hn::Mul(a2[v], y2[v])), drive);
      y2[v] = y1[v];
      y1[v] = y0;
      hn::Store(hn::Mul(gain[v], y0), d, gained[f] + v * n);
    }
    const hn::CappedTag<double, 2> d2;
    auto sums = hn::Zero(d2);
    for (size_t i = 0; i < kBowedBodyLanes; i += 2)
      sums = hn::Add(sums, hn::Load(d2, gained[f] + i));
    HWY_ALIGN double pair[2];
    hn::Store(sums, d2, pair);
    left[f] = pair[0];
    right[f] = pair[1];
  }
  for (size_t v = 0; v < kVectors; ++v) {
    hn::Store(y1[v], d, b.y1 + v * n);
    hn::Store(y2[v], d, b.y2 + v * n);
  }
}

// The resonances over a stretch where the machine's vectors are too narrow to
// hold all of them: `kHeld` vectors of them at a time from lane `first`, their
// states in registers over the whole stretch (the coefficients stay in memory,
// read where they are multiplied). Two samples a turn, the older state taking
// the newer one's place, so no state moves between registers.
template <size_t kHeld, class D>
HWY_INLINE void BodyFramesPart(D d, BowedBody& b, size_t first, const double* in,
                               uint32_t frames, double (*gained)[kBowedBodyLanes]) {
  const size_t n = hn::Lanes(d);
  using V = decltype(hn::Zero(d));
  const double* a1 = b.a1 + first;
  const double* a2 = b.a2 + first;
  const double* gain = b.gain + first;
  V y1[kHeld], y2[kHeld];
  for (size_t v = 0; v < kHeld; ++v) {
    y1[v] = hn::Load(d, b.y1 + first + v * n);
    y2[v] = hn::Load(d, b.y2 + first + v * n);
  }
  // One sample: `older` becomes its output, `newer` the state before it.
  const auto step = [&](uint32_t f, V* newer, V* older) HWY_ATTR {
    // Lane k takes the input of channel k mod 2 (`first` and the width are even).
    const auto drive = hn::LoadDup128(d, in + 2 * f);
    for (size_t v = 0; v < kHeld; ++v) {
      older[v] = hn::Add(hn::Add(hn::Mul(hn::Load(d, a1 + v * n), newer[v]),
                                 hn::Mul(hn::Load(d, a2 + v * n), older[v])),
                         drive);
      hn::Store(hn::Mul(hn::Load(d, gain + v * n), older[v]), d, gained[f] + first + v * n);
    }
  };
  uint32_t f = 0;
  for (; f + 2 <= frames; f += 2) {
    step(f, y1, y2);      // y2 holds the newest
    step(f + 1, y2, y1);  // and y1 again
  }
  if (f < frames) {
    step(f, y1, y2);
    for (size_t v = 0; v < kHeld; ++v) {
      const V t = y1[v];
      y1[v] = y2[v];
      y2[v] = t;
    }
  }
  for (size_t v = 0; v < kHeld; ++v) {
    hn::Store(y1[v], d, b.y1 + first + v * n);
    hn::Store(y2[v], d, b.y2 + first + v * n);
  }
}

void BowedBodyFrames(BowedBody& b, const double* in, uint32_t frames, double* left,
                     double* right) {
  if (frames == 0) return;
  if (frames > kBowedBodyFrames) frames = kBowedBodyFrames;  // never so: the stretches are shorter
  HWY_ALIGN double gained[kBowedBodyFrames][kBowedBodyLanes];
#if HWY_TARGET != HWY_SCALAR
  if constexpr (hn::MaxLanes(hn::CappedTag<double, 8>()) == 8) {
    BodyFramesHeld(hn::CappedTag<double, 8>(), b, in, frames, gained, left, right);
    for (size_t c = 0; c < kBowedBodyLanes; ++c) b.gained[c] = gained[frames - 1][c];
    return;
  }
#endif
#if HWY_TARGET == HWY_SCALAR
  for (uint32_t f = 0; f < frames; ++f) BodyStep(b, in[2 * f], in[2 * f + 1], gained[f]);
#else
  {
    // Five vectors' states and a drive fit the sixteen registers of SSE and AVX2.
    constexpr size_t kHeld = 5;
    const hn::CappedTag<double, 8> d;
    const size_t part = kHeld * hn::Lanes(d);
    static_assert(kBowedBodyLanes % (kHeld * 2) == 0);
    if (kBowedBodyLanes % part == 0) {
      for (size_t first = 0; first < kBowedBodyLanes; first += part)
        BodyFramesPart<kHeld>(d, b, first, in, frames, gained);
    } else {
      for (uint32_t f = 0; f < frames; ++f) BodyStep(b, in[2 * f], in[2 * f + 1], gained[f]);
    }
  }
#endif
  for (size_t c = 0; c < kBowedBodyLanes; ++c) b.gained[c] = gained[frames - 1][c];
  // Each sample's sums in resonance order, the two channels side by side and
  // eight samples interleaved so that no sum waits on another's.
  constexpr uint32_t kGroup = 8;
  const hn::CappedTag<double, 2> d;
  const size_t n = hn::Lanes(d);
  HWY_ALIGN double pair[kGroup][2];
  for (uint32_t f = 0; f < frames; f += kGroup) {
    const uint32_t count = frames - f < kGroup ? frames - f : kGroup;
    for (size_t h = 0; h < 2; h += n) {
      // Past the last sample the rows repeat it; their sums are not kept.
      const double* g[kGroup];
      for (uint32_t k = 0; k < kGroup; ++k) g[k] = gained[f + (k < count ? k : 0)] + h;
      auto a0 = hn::Zero(d), a1 = hn::Zero(d), a2 = hn::Zero(d), a3 = hn::Zero(d);
      auto a4 = hn::Zero(d), a5 = hn::Zero(d), a6 = hn::Zero(d), a7 = hn::Zero(d);
#pragma GCC unroll 20
      for (size_t i = 0; i < kBowedBodyLanes; i += 2) {
        a0 = hn::Add(a0, hn::LoadU(d, g[0] + i));
        a1 = hn::Add(a1, hn::LoadU(d, g[1] + i));
        a2 = hn::Add(a2, hn::LoadU(d, g[2] + i));
        a3 = hn::Add(a3, hn::LoadU(d, g[3] + i));
        a4 = hn::Add(a4, hn::LoadU(d, g[4] + i));
        a5 = hn::Add(a5, hn::LoadU(d, g[5] + i));
        a6 = hn::Add(a6, hn::LoadU(d, g[6] + i));
        a7 = hn::Add(a7, hn::LoadU(d, g[7] + i));
      }
      hn::StoreU(a0, d, pair[0] + h);
      hn::StoreU(a1, d, pair[1] + h);
      hn::StoreU(a2, d, pair[2] + h);
      hn::StoreU(a3, d, pair[3] + h);
      hn::StoreU(a4, d, pair[4] + h);
      hn::StoreU(a5, d, pair[5] + h);
      hn::StoreU(a6, d, pair[6] + h);
      hn::StoreU(a7, d, pair[7] + h);
    }
    for (uint32_t k = 0; k < count; ++k) {
      left[f + k] = pair[k][0];
      right[f + k] = pair[k][1];
    }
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
  // Rounding is symmetric in sign, so a negated factor gives the negated product
  // and quotient bit for bit: the signs go on the constants, and x (x - 1) serves
  // two weights.
  const auto minus_six = hn::Set(d, -6.0);
  const auto minus_half = hn::Set(d, -0.5);
  for (size_t c = 0; c < count; c += n) {
    // Delays are never negative, so truncation is the floor.
    const auto delay = hn::Load(d, r.delay + c);
    const auto x = hn::Sub(delay, hn::Sub(hn::Trunc(delay), one));
    const auto x1 = hn::Sub(x, one);
    const auto x2 = hn::Sub(x, two);
    const auto x3 = hn::Sub(x, three);
    const auto xx1 = hn::Mul(x, x1);
    hn::Store(hn::Div(hn::Mul(hn::Mul(x1, x2), x3), minus_six), d, r.h[0] + c);
    hn::Store(hn::Mul(hn::Mul(hn::Mul(x, x2), x3), half), d, r.h[1] + c);
    hn::Store(hn::Mul(hn::Mul(xx1, x3), minus_half), d, r.h[2] + c);
    hn::Store(hn::Div(hn::Mul(xx1, x2), six), d, r.h[3] + c);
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

HWY_EXPORT(BowedBodyFrames);

void bowed_body_frames(BowedBody& body, const double* in, uint32_t frames, double* left,
                       double* right) noexcept {
  HWY_DYNAMIC_DISPATCH(BowedBodyFrames)(body, in, frames, left, right);
}

HWY_EXPORT(BowedReadsWeigh);

void bowed_reads_weigh(BowedReadPlan& plan, size_t count) noexcept {
  HWY_DYNAMIC_DISPATCH(BowedReadsWeigh)(plan, count);
}

}  // namespace vorn
#endif
