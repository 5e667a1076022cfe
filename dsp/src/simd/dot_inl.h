// Per-target inline dot products for the vector kernels (included once per
// target from a unit built with hwy/foreach_target.h).
//
// Every product of two f32 values is exact in f64, so a fused multiply-add
// rounds as a multiply and an add would. The f64 sum is kept in sixteen
// ordered partial sums (partial j takes the terms j, j + 16, j + 32, ... in
// turn), combined by halves (partial j with partial j + 8, then j with j + 4,
// j + 2, j + 1) and rounded to f32 once: the same additions on every
// instruction set, so every machine renders the same bits.
#if defined(VORN_DSP_SIMD_DOT_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef VORN_DSP_SIMD_DOT_INL_H_
#undef VORN_DSP_SIMD_DOT_INL_H_
#else
#define VORN_DSP_SIMD_DOT_INL_H_
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace vorn {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

inline constexpr size_t kDotPartials = 16;
using DotD = hn::CappedTag<double, 8>;
using DotF = hn::Rebind<float, DotD>;
using DotV = hn::Vec<DotD>;
inline constexpr size_t kDotLanes = hn::MaxLanes(DotD());
inline constexpr size_t kDotVectors = kDotPartials / kDotLanes;
// How many dot products run side by side with their sums in registers (of 32
// vector registers with AVX-512, 16 below it).
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
inline constexpr size_t kDotSumRegisters = 24;
#else
inline constexpr size_t kDotSumRegisters = 12;
#endif
inline constexpr size_t kDotGroup =
    kDotVectors >= kDotSumRegisters ? 1 : kDotSumRegisters / kDotVectors;

struct DotSums {
  DotV v[kDotVectors];
};

HWY_INLINE DotSums DotZero() {
  DotSums s;
  for (size_t g = 0; g < kDotVectors; ++g) s.v[g] = hn::Zero(DotD());
  return s;
}

HWY_INLINE DotV DotWide(const float* HWY_RESTRICT p) {
  return hn::PromoteTo(DotD(), hn::LoadU(DotF(), p));
}
HWY_INLINE DotV DotWide(const double* HWY_RESTRICT p) { return hn::LoadU(DotD(), p); }

// Adds the sixteen products a[i] * b[i], i < 16, to the partial sums.
template <class A, class B>
HWY_INLINE void DotChunk(DotSums& s, const A* HWY_RESTRICT a, const B* HWY_RESTRICT b) {
  for (size_t g = 0; g < kDotVectors; ++g)
    s.v[g] = hn::MulAdd(DotWide(a + g * kDotLanes), DotWide(b + g * kDotLanes), s.v[g]);
}

template <class D>
HWY_INLINE double DotHalves(D d, hn::Vec<D> v) {
#if HWY_TARGET == HWY_SCALAR
  (void)d;
  return hn::GetLane(v);
#else
  if constexpr (hn::MaxLanes(d) == 1) {
    return hn::GetLane(v);
  } else {
    const hn::Half<D> h;
    return DotHalves(h, hn::Add(hn::LowerHalf(h, v), hn::UpperHalf(h, v)));
  }
#endif
}

// The partial sums combined by halves, in f64: callers round it to f32 once
// (scaling by a power of two first where they need it, which commutes with
// every rounding on the way).
HWY_INLINE double DotSum(const DotSums& s) {
  DotV v[kDotVectors];
  for (size_t g = 0; g < kDotVectors; ++g) v[g] = s.v[g];
  for (size_t n = kDotVectors / 2; n >= 1; n /= 2)
    for (size_t g = 0; g < n; ++g) v[g] = hn::Add(v[g], v[g + n]);
  return DotHalves(DotD(), v[0]);
}

// The partial sums combined by halves, rounded to f32.
HWY_INLINE float DotFinish(const DotSums& s) { return static_cast<float>(DotSum(s)); }

// Sum of a[k] * b[k] for k < n: whole chunks in vectors, the rest term by term
// into the partial sum its index names.
template <class A, class B>
HWY_INLINE float DotN(const A* HWY_RESTRICT a, const B* HWY_RESTRICT b, size_t n) {
  DotSums s = DotZero();
  size_t k = 0;
  for (; k + kDotPartials <= n; k += kDotPartials) DotChunk(s, a + k, b + k);
  if (k == n) return DotFinish(s);
  alignas(64) double p[kDotPartials];
  for (size_t g = 0; g < kDotVectors; ++g) hn::Store(s.v[g], DotD(), p + g * kDotLanes);
  for (size_t j = 0; k < n; ++k, ++j) p[j] += static_cast<double>(a[k]) * static_cast<double>(b[k]);
  for (size_t g = 0; g < kDotVectors; ++g) s.v[g] = hn::Load(DotD(), p + g * kDotLanes);
  return DotFinish(s);
}

// Folded dot products over 128 symmetric taps (tap k equals tap 127 - k):
// pair k (k < 64) is window value k plus window value 127 - k in f64, its term
// tap k times the pair; half the multiplies of the straight form. The pair sum
// and the product each round in f64 (the product of an f32 tap by a pair is
// not exact), so multiply and add stay two instructions on every target: a
// fused form would round once and give other bits where it exists. The terms
// go into sixteen partial sums, partial j taking terms j + 48, j + 32, j + 16
// and j in turn (the newest values, which a step may still be computing, come
// last), combined by halves as above and rounded to f32 once. The windows
// come as two runs read front to back: `head`, values 0..63, and `mirror`,
// values 127 down to 64.
inline constexpr size_t kFoldPairs = 64;

HWY_INLINE DotV FoldTerm(const double* HWY_RESTRICT taps, const double* HWY_RESTRICT head,
                         const DotV mirrored, size_t o) {
  const DotD d;
  return hn::Mul(hn::Load(d, taps + o), hn::Add(hn::LoadU(d, head + o), mirrored));
}

// The partial sums of pairs 16..63 of kA windows against taps `ta` and kB more
// against `tb` (taps in window order, aligned), every tap loaded once.
template <size_t kA, size_t kB>
HWY_INLINE void FoldBodyGroup(DotSums* HWY_RESTRICT s, const double* HWY_RESTRICT ta,
                              const double* HWY_RESTRICT tb, const double* const* head,
                              const double* const* mirror) {
  const DotD d;
  DotV acc[kA + kB][kDotVectors];
  for (size_t i = 0; i < kA + kB; ++i)
    for (size_t g = 0; g < kDotVectors; ++g) acc[i][g] = hn::Zero(d);
#pragma GCC unroll 4
  for (size_t k = kFoldPairs - kDotPartials; k >= kDotPartials; k -= kDotPartials) {
    for (size_t g = 0; g < kDotVectors; ++g) {
      const size_t o = k + g * kDotLanes;
      for (size_t i = 0; i < kA + kB; ++i) {
        const double* t = i < kA ? ta : tb;
        acc[i][g] = hn::Add(acc[i][g], FoldTerm(t, head[i], hn::LoadU(d, mirror[i] + o), o));
      }
    }
  }
  for (size_t i = 0; i < kA + kB; ++i)
    for (size_t g = 0; g < kDotVectors; ++g) s[i].v[g] = acc[i][g];
}

// FoldBodyGroup split into groups whose sums fit the target's registers.
template <size_t kA, size_t kB>
HWY_INLINE void FoldBodies(DotSums* s, const double* ta, const double* tb,
                           const double* const* head, const double* const* mirror) {
  if constexpr (kA + kB <= kDotGroup) {
    FoldBodyGroup<kA, kB>(s, ta, tb, head, mirror);
  } else if constexpr (kA > 0) {
    constexpr size_t n = kA < kDotGroup ? kA : kDotGroup;
    FoldBodyGroup<n, 0>(s, ta, ta, head, mirror);
    FoldBodies<kA - n, kB>(s + n, ta, tb, head + n, mirror + n);
  } else {
    constexpr size_t n = kB < kDotGroup ? kB : kDotGroup;
    FoldBodyGroup<0, n>(s, tb, tb, head, mirror);
    FoldBodies<0, kB - n>(s + n, ta, tb, head + n, mirror + n);
  }
}

// Completes a window's folded sum with pairs 0..15; the newest `kFresh` values
// (mirror values 0 .. kFresh - 1, newest first) come from `fresh`, oldest first.
template <size_t kFresh>
HWY_INLINE double FoldWindowEnd(DotSums& s, const double* HWY_RESTRICT taps,
                               const double* HWY_RESTRICT head,
                               const double* HWY_RESTRICT mirror, const float* fresh) {
  static_assert(kFresh <= 2, "at most two values enter a window per step");
  const DotD d;
  for (size_t g = 0; g < kDotVectors; ++g) {
    const size_t o = g * kDotLanes;
    auto m = hn::LoadU(d, mirror + o);
    // Mirror value j < kFresh is fresh[kFresh - 1 - j]; only the vectors
    // holding those take them (constant tests once the loop is unrolled).
    // Newest last: each blend may also cover the lanes before its own, which
    // the next one then sets.
    for (size_t j = kFresh; j-- > 0;) {
      if (j >= o && j < o + kDotLanes)
        m = hn::IfThenElse(hn::FirstN(d, j - o + 1),
                           hn::Set(d, static_cast<double>(fresh[kFresh - 1 - j])), m);
    }
    s.v[g] = hn::Add(s.v[g], FoldTerm(taps, head, m, o));
  }
  return DotSum(s);
}

// Pins a loaded vector to a register: left alone, the compiler folds the load
// into each instruction that uses the value, so a run read once for two sums
// would be read twice.
template <class V>
HWY_INLINE V DotKeep(V v) {
#if HWY_ARCH_X86 && HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128
  asm("" : "+v"(v.raw));
#endif
  return v;
}

// Unfolded window pairs: a ring's window after one more push (w1, values
// 0..127 of `data`) and after two (w2, values 1..128) are the same run shifted
// by one, so one pass over the run serves both, against the taps and against
// the taps shifted by one with a zero in front (`shifted`). Every product of
// two f32 values is exact in f64, so each multiply-add rounds once, as the
// add alone would: the sums are the exact terms added in a fixed order. Term
// i (of w1: taps[i] data[i]; of w2: shifted[i] data[i], and last taps[127]
// data[128]) goes into partial i mod 16, the oldest first; the newest values,
// which the step supplies, come last. `data` holds values 0..126 (127, and
// 128 for w2, are the fresh ones). `taps` and `shifted` are aligned.
inline constexpr size_t kUnfoldTerms = 128;

// Adds the terms of values 16c .. 16c + 15 of kR runs to their pair sums: the
// first chunk leaves value 0 out of w2 (its lane takes +0 there, not the zero
// tap times the value, which a non-finite value would turn into a NaN); the
// last takes value 127 from `fresh`.
template <size_t kR, bool kFirst, bool kLast>
HWY_INLINE void UnfoldChunk(DotV (&a1)[kR][kDotVectors], DotV (&a2)[kR][kDotVectors],
                            const double* HWY_RESTRICT taps, const double* HWY_RESTRICT shifted,
                            const double* const* data, const double* fresh, size_t c) {
  const DotD d;
#pragma GCC unroll 16
  for (size_t g = 0; g < kDotVectors; ++g) {
    const size_t o = c * kDotPartials + g * kDotLanes;
    const DotV t1 = hn::Load(d, taps + o), t2 = hn::Load(d, shifted + o);
    for (size_t r = 0; r < kR; ++r) {
      DotV x = DotKeep(hn::LoadU(d, data[r] + o));
      if (kLast && g + 1 == kDotVectors)
        x = hn::IfThenElse(hn::FirstN(d, kDotLanes - 1), x, hn::Set(d, fresh[r]));
      a1[r][g] = hn::MulAdd(t1, x, a1[r][g]);
      a2[r][g] = hn::MulAdd(t2, kFirst && g == 0 ? hn::IfThenZeroElse(hn::FirstN(d, 1), x) : x,
                            a2[r][g]);
    }
  }
}

// The unfolded pair sums of kR rings at once, every tap loaded once; `fresh`
// is each ring's value 127.
template <size_t kR>
HWY_INLINE void UnfoldPairGroup(DotSums* HWY_RESTRICT w1, DotSums* HWY_RESTRICT w2,
                                const double* HWY_RESTRICT taps,
                                const double* HWY_RESTRICT shifted, const double* const* data,
                                const double* fresh) {
  constexpr size_t kChunks = kUnfoldTerms / kDotPartials;
  DotV a1[kR][kDotVectors], a2[kR][kDotVectors];
  for (size_t r = 0; r < kR; ++r)
    for (size_t g = 0; g < kDotVectors; ++g) a1[r][g] = a2[r][g] = hn::Zero(DotD());
  UnfoldChunk<kR, true, false>(a1, a2, taps, shifted, data, fresh, 0);
  for (size_t c = 1; c + 1 < kChunks; ++c)
    UnfoldChunk<kR, false, false>(a1, a2, taps, shifted, data, fresh, c);
  UnfoldChunk<kR, false, true>(a1, a2, taps, shifted, data, fresh, kChunks - 1);
  for (size_t r = 0; r < kR; ++r)
    for (size_t g = 0; g < kDotVectors; ++g) {
      w1[r].v[g] = a1[r][g];
      w2[r].v[g] = a2[r][g];
    }
}

// UnfoldPairGroup split into groups whose sums fit the target's registers.
inline constexpr size_t kUnfoldGroup =
    2 * kDotVectors >= kDotSumRegisters ? 1 : kDotSumRegisters / (2 * kDotVectors);

template <size_t kR>
HWY_INLINE void UnfoldPairs(DotSums* w1, DotSums* w2, const double* taps, const double* shifted,
                            const double* const* data, const double* fresh) {
  if constexpr (kR > 0) {
    constexpr size_t n = kR < kUnfoldGroup ? kR : kUnfoldGroup;
    UnfoldPairGroup<n>(w1, w2, taps, shifted, data, fresh);
    UnfoldPairs<kR - n>(w1 + n, w2 + n, taps, shifted, data + n, fresh + n);
  }
}

// Lane 0 of `x` through the lane halves of `v` as DotHalves adds them: at
// each level lane 0 of `x` meets the partner lane 0 of `v` meets there.
template <class D>
HWY_INLINE double UnfoldLanes(D d, hn::Vec<D> x, hn::Vec<D> v) {
#if HWY_TARGET == HWY_SCALAR
  (void)d;
  (void)v;
  return hn::GetLane(x);
#else
  if constexpr (hn::MaxLanes(d) > 1) {
    const hn::Half<D> h;
    const auto upper = hn::UpperHalf(h, v);
    return UnfoldLanes(h, hn::Add(hn::LowerHalf(h, x), upper),
                       hn::Add(hn::LowerHalf(h, v), upper));
  } else {
    (void)v;
    return hn::GetLane(x);
  }
#endif
}

// Completes w2 with its last term, tap 127 times the newest value (in
// partial 0), and sums it.
HWY_INLINE double UnfoldSecondEnd(DotSums w2, double last_tap, double newest) {
  const DotD d;
  const DotV term = hn::IfThenElseZero(hn::FirstN(d, 1), hn::Set(d, last_tap * newest));
  w2.v[0] = hn::Add(w2.v[0], term);
  return DotSum(w2);
}

// The same where the newest value is the last of a step's values to be ready
// (a curve read just made): the other sums of the halves are formed first,
// and only partial 0's own path through them (in `x`) waits for it. The same
// additions of the same operands in the same order, the other partials of
// partial 0's vector taking +0 as from the vector holding the term and zeros.
HWY_INLINE double UnfoldSecondEndLate(const DotSums& w2, double last_tap, double newest) {
  const DotD d;
  DotV v[kDotVectors];
  for (size_t g = 0; g < kDotVectors; ++g) v[g] = w2.v[g];
  DotV x = hn::Add(v[0], hn::IfThenElseZero(hn::FirstN(d, 1), hn::Set(d, last_tap * newest)));
  v[0] = hn::Add(v[0], hn::Zero(d));
  for (size_t n = kDotVectors / 2; n >= 1; n /= 2) {
    x = hn::Add(x, v[n]);
    for (size_t g = 0; g < n; ++g) v[g] = hn::Add(v[g], v[g + n]);
  }
  return UnfoldLanes(d, x, v[0]);
}

}  // namespace HWY_NAMESPACE
}  // namespace vorn
HWY_AFTER_NAMESPACE();

#endif
