// The oversampled shaper's per-sample steps as vector kernels chosen at run
// time for the machine, one channel or both channels of a stereo pair per call.
// Every window is read before the step's pushes land: the values a step pushes
// enter its dot products from registers, so no load waits on a store just
// made. The windows are held widened and their newer half mirrored, so the
// folded products read their operands straight from memory. Audio thread;
// nothing allocates.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dsp/src/waveshaper_steps.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cassert>
#include <cstddef>
#include <cstring>
#include <utility>

#include "dsp/src/simd/dot_inl.h"
#include "dsp/src/waveshaper.h"

HWY_BEFORE_NAMESPACE();
namespace vorn {
namespace HWY_NAMESPACE {

// A window as it will stand after some more pushes, in the two runs the
// folded dot products read.
struct Window {
  const double* head;
  const double* mirror;
};

HWY_INLINE Window window_after(const ShaperWideRing& r, uint64_t pushes) {
  return {shaper_ring_head(r, pushes), shaper_ring_mirror(r, pushes)};
}

// Every ring of a stage is pushed once per stage step, so the input ring's
// write position is every ring's: it places all the stage's windows (the odd
// ring's lies a fixed distance from the input ring's, so a step's loads need
// few address registers) and all its pushes.
inline constexpr ptrdiff_t kOddDistance =
    (static_cast<ptrdiff_t>(offsetof(OversampledShaper, odd)) -
     static_cast<ptrdiff_t>(offsetof(OversampledShaper, input))) /
    static_cast<ptrdiff_t>(sizeof(double));
static_assert((offsetof(OversampledShaper, odd) - offsetof(OversampledShaper, input)) %
                  sizeof(double) == 0,
              "the odd ring lies whole values from the input ring");

HWY_INLINE Window odd_window(const Window& input) {
  return {input.head + kOddDistance, input.mirror + kOddDistance};
}

// The bodies (pairs 16..63) of windows kFirst.. of a step, as many as the
// target's registers hold sums for; `window(i)` places window i and `taps(i)`
// names its taps, both constant once unrolled, so every load is a base
// register plus a fixed offset.
template <size_t kFirst, class WindowAt, class TapsAt, size_t... I>
HWY_INLINE void FoldPass(DotSums* s, const WindowAt& window, const TapsAt& taps,
                         std::index_sequence<I...>) {
  const DotD d;
  DotV acc[sizeof...(I)][kDotVectors];
  // The first term of each partial sum is a multiply-add onto zero: the exact
  // product plus zero rounds as the product does, and a zero product gives +0
  // as zero plus the product would, so the sums keep their bits, one add fewer.
  constexpr size_t kTop = kFoldPairs - kDotPartials;
#pragma GCC unroll 16
  for (size_t g = 0; g < kDotVectors; ++g) {
    const size_t o = kTop + g * kDotLanes;
    ((acc[I][g] = hn::MulAdd(hn::Load(d, taps(kFirst + I) + o),
                             hn::Add(hn::LoadU(d, window(kFirst + I).head + o),
                                     hn::LoadU(d, window(kFirst + I).mirror + o)),
                             hn::Zero(d))),
     ...);
  }
#pragma GCC unroll 4
  for (size_t k = kTop - kDotPartials; k >= kDotPartials; k -= kDotPartials) {
#pragma GCC unroll 16
    for (size_t g = 0; g < kDotVectors; ++g) {
      const size_t o = k + g * kDotLanes;
      ((acc[I][g] = hn::Add(acc[I][g],
                            FoldTerm(taps(kFirst + I), window(kFirst + I).head,
                                     hn::LoadU(d, window(kFirst + I).mirror + o), o))),
       ...);
    }
  }
  for (size_t i = 0; i < sizeof...(I); ++i)
    for (size_t g = 0; g < kDotVectors; ++g) s[kFirst + i].v[g] = acc[i][g];
}

template <size_t kCount, size_t kFirst = 0, class WindowAt, class TapsAt>
HWY_INLINE void FoldPasses(DotSums* s, const WindowAt& window, const TapsAt& taps) {
  if constexpr (kFirst < kCount) {
    constexpr size_t n = kCount - kFirst < kDotGroup ? kCount - kFirst : kDotGroup;
    FoldPass<kFirst>(s, window, taps, std::make_index_sequence<n>());
    FoldPasses<kCount, kFirst + n>(s, window, taps);
  }
}

template <size_t kFresh>
HWY_INLINE double End(DotSums& s, const double* taps, const Window& w, const float* fresh) {
  return FoldWindowEnd<kFresh>(s, taps, w.head, w.mirror, fresh);
}

// Every window is summed against the interpolation taps; a decimated sum is
// half the f64 sum, rounded once.
HWY_INLINE float Decimated(double sum) { return static_cast<float>(0.5 * sum); }

// shaper_lookup with the position held in a vector register: its clamps are
// a max and a min (the same picks, a NaN included) and its whole part is
// rounded toward zero in place, so only the index passes through an integer
// register and the fraction does not wait for it. The same bits.
HWY_INLINE float Lookup(const ShaperCurveRead& c, float x) {
#if HWY_TARGET <= HWY_SSE4
  const hn::CappedTag<float, 1> d;
  auto pos = hn::Mul(hn::Add(hn::Set(d, x), hn::Set(d, 1.0f)), hn::Set(d, c.half_r));
  pos = hn::Min(hn::Max(pos, hn::Zero(d)), hn::Set(d, c.r));
  const float at = hn::GetLane(pos);
  const float frac = hn::GetLane(hn::Sub(pos, hn::Trunc(pos)));
  // 0 <= at <= n - 1: the truncation is the floor.
  const auto i0 = static_cast<size_t>(static_cast<int64_t>(at));
  const size_t i1 = i0 + 1 < c.n ? i0 + 1 : c.n - 1;
  const float c0 = c.values[i0];
  return c0 + (c.values[i1] - c0) * frac;
#else
  return shaper_lookup(c, x);
#endif
}

template <size_t kChannels>
HWY_INLINE void Shape2x(OversampledShaper* const* st, const float* x, float* y,
                        const OversamplingFir& fir, const ShaperCurve& curve) {
  constexpr size_t C = kChannels;
  const double* taps = fir.interpolation_wide.data();
  const ShaperCurveRead table = shaper_curve_read(curve);
  // Windows: the inputs of every channel, then their odd rings.
  Window in[C];
  for (size_t c = 0; c < C; ++c) {
    assert(st[c]->input.pos == st[c]->odd.pos && st[c]->input.pos == st[c]->even.pos);
    in[c] = window_after(st[c]->input, 1);
  }
  const auto window = [&](size_t i) HWY_ATTR {
    return i < C ? in[i] : odd_window(in[i - C]);
  };
  const auto all_taps = [&](size_t) HWY_ATTR { return taps; };
  DotSums sums[2 * C];
  FoldPasses<2 * C>(sums, window, all_taps);
  // Every sum ends before the first push: no window load waits behind a store.
  float u_odd[C], d[C];
  for (size_t c = 0; c < C; ++c) {
    u_odd[c] = static_cast<float>(End<1>(sums[c], taps, in[c], &x[c]));
    d[c] = Decimated(End<1>(sums[C + c], taps, odd_window(in[c]), &st[c]->pending));
  }
#pragma GCC unroll 2
  for (size_t c = 0; c < C; ++c) {
    OversampledShaper& s = *st[c];
    // 64 pushes before x
    const float s_even = Lookup(table, static_cast<float>(in[c].head[63]));
    const uint64_t p = s.input.pos;  // every ring's (see odd_window)
    const float centre = s.even.values[(p + 64) & (kShaperTaps - 1)];
    shaper_ring_push_at(s.input, p, x[c]);
    shaper_ring_push_at(s.odd, p, s.pending);
    shaper_ring_push_at(s.even, p, s_even);
    s.pending = Lookup(table, u_odd[c]);
    y[c] = 0.5f * centre + d[c];
  }
}

// The inner rings take two values a step from their start at position 0, so
// their write position stays even and a step's two values sit side by side:
// both go in with one store, at each of the two places.
template <class T>
HWY_INLINE void PushTwo(ShaperRingOf<T>& r, uint64_t p, T first, T second) {
  assert(p % 2 == 0);
  const T two[2] = {first, second};
  std::memcpy(r.values.data() + p, two, sizeof two);
  std::memcpy(r.values.data() + p + kShaperTaps, two, sizeof two);
  r.pos = (p + 2) & (kShaperTaps - 1);
}

// The outer stage at the base rate and the inner stage's two steps (even phase
// first, then odd) computed from the windows as they stand, then every push.
// The outer windows move one value per step and are folded (pair adds, half
// the multiplies); each inner ring moves two, and its two windows are one
// unfolded pass over the same run (multiply-adds, half the loads): the two
// kinds share out the adder and the multiplier.
template <size_t kChannels>
HWY_INLINE void Shape4x(OversampledShaper4x* const* st, const float* x, float* y,
                        const OversamplingFir& fir, const ShaperCurve& curve) {
  constexpr size_t C = kChannels;
  const double* taps = fir.interpolation_wide.data();
  const double* shifted = fir.interpolation_shifted.data();
  const double last_tap = taps[kShaperTaps - 1];
  const ShaperCurveRead table = shaper_curve_read(curve);
  // Per channel the outer input window and the inner runs (the windows after
  // one push); the outer odd window lies a fixed distance from the input one.
  Window outer[C];
  const double* inner[C];
  const double* inner_odd[C];
  for (size_t c = 0; c < C; ++c) {
    const OversampledShaper& o = st[c]->outer;
    const OversampledShaperInner& n = st[c]->inner;
    assert(o.input.pos == o.odd.pos && o.input.pos == o.even.pos);
    assert(n.input.pos == n.odd.pos && n.input.pos == n.even.pos);
    outer[c] = window_after(o.input, 1);
    const uint64_t after = (n.input.pos + 1) & (kShaperTaps - 1);
    inner[c] = n.input.values.data() + after;
    inner_odd[c] = n.odd.values.data() + after;
  }
  // Folded: the outer input windows, then the outer odd ones.
  const auto window = [&](size_t i) HWY_ATTR {
    return i < C ? outer[i] : odd_window(outer[i - C]);
  };
  const auto all_taps = [&](size_t) HWY_ATTR { return taps; };
  DotSums folded[2 * C];
  FoldPasses<2 * C>(folded, window, all_taps);
  // Their values are all at hand: the outer sums end before the inner pass,
  // so none of their partial sums stays in a register through it.
  float u_odd[C], d[C];
  for (size_t c = 0; c < C; ++c) {
    u_odd[c] = static_cast<float>(End<1>(folded[c], taps, outer[c], &x[c]));
    d[c] = Decimated(End<1>(folded[C + c], taps, odd_window(outer[c]), &st[c]->outer.pending));
  }
  // Unfolded pairs: the inner input rings, then the inner odd ones; the value
  // each window after one push ends with is the outer even-phase value or the
  // inner pending one.
  const double* run[2 * C];
  double newest[2 * C];
  for (size_t c = 0; c < C; ++c) {
    run[c] = inner[c];
    run[C + c] = inner_odd[c];
    newest[c] = outer[c].head[63];
    newest[C + c] = st[c]->inner.pending;
  }
  float u1[C], u2[C], odd1[C], d1[C], d2[C];
  if constexpr (kUnfoldGroup >= 2 * C) {
    // Every ring in one pass, each tap loaded once.
    DotSums once[2 * C], twice[2 * C];
    UnfoldPairs<2 * C>(once, twice, taps, shifted, run, newest);
    for (size_t c = 0; c < C; ++c) {
      u1[c] = static_cast<float>(DotSum(once[c]));
      u2[c] = static_cast<float>(UnfoldSecondEnd(twice[c], last_tap, u_odd[c]));
      odd1[c] = Lookup(table, u1[c]);
      d1[c] = Decimated(DotSum(once[C + c]));
      d2[c] = Decimated(UnfoldSecondEndLate(twice[C + c], last_tap, odd1[c]));
    }
  } else {
    // Where the registers hold one ring's sums, each ring's sums end before
    // the next ring's pass, so none waits in memory.
    for (size_t c = 0; c < C; ++c) {
      DotSums once, twice;
      UnfoldPairs<1>(&once, &twice, taps, shifted, &run[c], &newest[c]);
      u1[c] = static_cast<float>(DotSum(once));
      u2[c] = static_cast<float>(UnfoldSecondEnd(twice, last_tap, u_odd[c]));
      odd1[c] = Lookup(table, u1[c]);
      UnfoldPairs<1>(&once, &twice, taps, shifted, &run[C + c], &newest[C + c]);
      d1[c] = Decimated(DotSum(once));
      d2[c] = Decimated(UnfoldSecondEnd(twice, last_tap, odd1[c]));
    }
  }
#pragma GCC unroll 2
  for (size_t c = 0; c < C; ++c) {
    OversampledShaper& o = st[c]->outer;
    OversampledShaperInner& n = st[c]->inner;
    const float s1 = Lookup(table, static_cast<float>(inner[c][63]));
    const float s2 = Lookup(table, static_cast<float>(inner[c][64]));
    // Every ring of a stage at its input ring's position (see odd_window).
    const uint64_t p = n.input.pos, r = o.input.pos;
    // Read past the window's end: every value is stored at both its places.
    const float y1 = 0.5f * n.even.values[p + 64] + d1[c];
    const float y2 = 0.5f * n.even.values[p + 65] + d2[c];
    const float centre = o.even.values[r + 64];
    const float pending = n.pending;
    // The even-phase value is an outer ring's, already widened from f32.
    PushTwo<double>(n.input, p, newest[c], u_odd[c]);
    PushTwo<double>(n.odd, p, pending, odd1[c]);
    PushTwo<float>(n.even, p, s1, s2);
    n.pending = Lookup(table, u2[c]);
    shaper_ring_push_at(o.input, r, x[c]);
    shaper_ring_push_at(o.odd, r, o.pending);
    shaper_ring_push_at(o.even, r, y1);
    o.pending = y2;
    y[c] = 0.5f * centre + d[c];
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
namespace {

// The steps run once a sample, and a dispatch through the library's lookup of
// the chosen instruction set is a call into the shared library each time:
// about a tenth of a 2x step. Its record is looked up once, as the engine
// loads (not on the audio thread); every call still reads its mask, which a
// test changes to run each instruction set.
#if HWY_IDE || ((HWY_TARGETS & (HWY_TARGETS - 1)) == 0)
#define VORN_SHAPER_DISPATCH(FUNC_NAME) HWY_DYNAMIC_DISPATCH(FUNC_NAME)
#else
hwy::ChosenTarget& chosen_target = hwy::GetChosenTarget();
#define VORN_SHAPER_DISPATCH(FUNC_NAME) \
  (*(HWY_DISPATCH_TABLE(FUNC_NAME)[chosen_target.GetIndex()]))
#endif

}  // namespace

HWY_EXPORT(Process2x);
HWY_EXPORT(Process2xPair);
HWY_EXPORT(Process4x);
HWY_EXPORT(Process4xPair);

float oversampled_shaper_process(OversampledShaper& stage, float x, const OversamplingFir& fir,
                                 const ShaperCurve& curve) noexcept {
  return VORN_SHAPER_DISPATCH(Process2x)(stage, x, fir, curve);
}

SamplePair oversampled_shaper_process_pair(OversampledShaper& left_stage,
                                           OversampledShaper& right_stage, float left, float right,
                                           const OversamplingFir& fir,
                                           const ShaperCurve& curve) noexcept {
  return VORN_SHAPER_DISPATCH(Process2xPair)(left_stage, right_stage, left, right, fir, curve);
}

float oversampled_shaper_process_4x(OversampledShaper4x& stage, float x, const OversamplingFir& fir,
                                    const ShaperCurve& curve) noexcept {
  return VORN_SHAPER_DISPATCH(Process4x)(stage, x, fir, curve);
}

SamplePair oversampled_shaper_process_stereo(OversampledShaper4x& left_stage,
                                             OversampledShaper4x& right_stage, float left,
                                             float right, const OversamplingFir& fir,
                                             const ShaperCurve& curve) noexcept {
  return VORN_SHAPER_DISPATCH(Process4xPair)(left_stage, right_stage, left, right, fir, curve);
}

}  // namespace vorn
#endif
