#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dsp/src/simd/compressor_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

#include "dsp/src/simd/compressor_lanes.h"

HWY_BEFORE_NAMESPACE();
namespace vorn {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;
using DF = hn::Rebind<float, D>;
using V = hn::Vec<D>;
using VF = hn::Vec<DF>;

// One f32 rounding of an f64 lane (exact for a sum, product or quotient of f32
// values: f64 holds more than twice their digits).
template <class DD, class VV>
HWY_INLINE VV R(DD d, VV x) {
  return hn::PromoteTo(d, hn::DemoteTo(hn::Rebind<float, DD>(), x));
}
template <class DD>
HWY_INLINE hn::Vec<DD> C(DD d, float x) {
  return hn::Set(d, static_cast<hn::TFromD<DD>>(x));
}
template <class VV>
HWY_INLINE VV MaxNum(VV a, VV b) {
  return hn::IfThenElse(hn::Or(hn::Gt(b, a), hn::IsNaN(a)), b, a);
}

// The curve's f32 arithmetic runs in f32 lanes (the same IEEE results), each
// exponential and logarithm in the f64 lanes beside them: the f32 tag DF and
// its f64 twin D hold the same number of lanes.

// The louder channel's level.
template <class DF>
HWY_INLINE hn::Vec<DF> Level(DF df, const float* left, const float* right) {
  return MaxNum(hn::Abs(hn::LoadU(df, left)), hn::Abs(hn::LoadU(df, right)));
}

// Knee: threshold + (1 - e^(-k (x - threshold))) / k.
template <class DD, class DF, class VF>
HWY_INLINE VF Knee(DD d, DF df, const CompressorLaneCurve& c, VF x) {
  const VF thr = C(df, c.threshold), k = C(df, c.knee_rate);
  const VF arg = hn::Mul(hn::Neg(k), hn::Sub(x, thr));
  const VF e = hn::DemoteTo(df, hn::Exp(d, hn::PromoteTo(d, arg)));
  return hn::Add(thr, hn::Div(hn::Sub(C(df, 1.0f), e), k));
}

// e^y for the recovery factor's small arguments (a few dB over the rate, under
// 1/8): Taylor terms to y^8 / 8!, the first left out below 3e-14 of the sum;
// lanes at or above 1/8 (or NaN) take the full exponential.
template <class DD, class VV>
HWY_INLINE VV SmallExp(DD d, VV y) {
  VV p = hn::Set(d, 1.0 / 40320.0);
  constexpr double kTerms[] = {1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0, 1.0 / 24.0,
                               1.0 / 6.0,    0.5,          1.0,          1.0};
  for (const double k : kTerms) p = hn::MulAdd(p, y, hn::Set(d, k));
  const auto small = hn::Lt(y, hn::Set(d, 0.125));
  if (hn::AllTrue(d, small)) return p;
  return hn::IfThenElse(small, p, hn::Exp(d, y));
}

// The two powers of the curve in f64, from its f32 constants. Above the knee
// the level is straight at the ratio in dB, 10^((top_out + (20 log10 x - top) / ratio) / 20),
// which is e^(a + b ln x); the detector's recovery factor for a gain h,
// 10^(max(-20 log10 h, 2) / (20 rate)), is e^(max(-ln h, 0.1 ln 10) / rate).
// Each is one exponential of an f64 argument, within one f32 ulp of the exact
// value once rounded.
struct Powers {
  double a, b, b_minus_1, floor_ln, inv_rate;
};

HWY_INLINE Powers MakePowers(const CompressorLaneCurve& c) {
  constexpr double kLn10 = 2.302585092994046;
  const double ratio = c.ratio;
  const double a = (double(c.knee_top_out_db) - double(c.knee_top_db) / ratio) * (kLn10 / 20.0);
  return {a, 1.0 / ratio, 1.0 / ratio - 1.0, 0.1 * kLn10, 1.0 / double(c.detector_rate)};
}

// Above the knee, from ln x.
template <class DD, class DF, class VV>
HWY_INLINE hn::Vec<DF> Straight(DD d, DF df, const Powers& pw, VV ln_x) {
  return hn::DemoteTo(df, hn::Exp(d, hn::Add(hn::Set(d, pw.a), hn::Mul(ln_x, hn::Set(d, pw.b)))));
}

// The detector's recovery factor for ln h, rounded to f32.
template <class DD, class DF, class VV>
HWY_INLINE hn::Vec<DF> Recovery(DD d, DF df, const Powers& pw, VV ln_h) {
  const VV reduction = MaxNum(hn::Neg(ln_h), hn::Set(d, pw.floor_ln));
  return hn::DemoteTo(df, SmallExp(d, hn::Mul(reduction, hn::Set(d, pw.inv_rate))));
}

// The curve gain: 1 at or below 0.0001, NaN for a non-finite level.
template <class DF, class VF>
HWY_INLINE VF Gain(DF df, VF level, VF x) {
  const VF h = hn::IfThenElse(hn::Le(x, C(df, 0.0001f)), C(df, 1.0f), hn::Div(level, x));
  return hn::IfThenElse(hn::Le(x, C(df, 3.40282347e38f)), h, hn::NaN(df));
}

// The curve gain h of G vectors of levels x, and ln h wherever some h is under
// 0.8 (where the detector's step is not the floor). One logarithm per lane:
// of x above the knee (ln h follows from the power), of h elsewhere. A region
// no lane of the group reaches is skipped; lane values do not depend on it.
template <size_t G, class DD, class DF, class VF, class VV>
HWY_INLINE bool GainGroup(DD d, DF df, const CompressorLaneCurve& c, const Powers& pw, const VF* x,
                          VF* h, VV* ln_h) {
  bool any_above = false, any_knee = false;
  for (size_t j = 0; j < G; ++j) {
    any_above = any_above || !hn::AllTrue(df, hn::Le(x[j], C(df, c.knee_top)));
    any_knee = any_knee || !hn::AllTrue(df, hn::Lt(x[j], C(df, c.threshold)));
  }
  VF lv[G];
  for (size_t j = 0; j < G; ++j) lv[j] = x[j];
  if (any_knee) {
    for (size_t j = 0; j < G; ++j)
      lv[j] = hn::IfThenElse(hn::Le(x[j], C(df, c.knee_top)), Knee(d, df, c, x[j]), x[j]);
  }
  bool any_low = false;
  for (size_t j = 0; j < G; ++j) {
    lv[j] = hn::IfThenElse(hn::Lt(x[j], C(df, c.threshold)), x[j], lv[j]);
    h[j] = Gain(df, lv[j], x[j]);
    any_low = any_low || !hn::AllTrue(df, hn::Ge(h[j], C(df, 0.8f)));
  }
  if (!any_above && !any_low) return false;
  for (size_t j = 0; j < G; ++j) {
    const auto above = hn::Not(hn::Le(x[j], C(df, c.knee_top)));
    const VV ln = hn::Log(d, hn::PromoteTo(d, hn::IfThenElse(above, x[j], h[j])));
    ln_h[j] = ln;
    if (any_above) {
      h[j] = hn::IfThenElse(above, Gain(df, Straight(d, df, pw, ln), x[j]), h[j]);
      // ln of the exact quotient: within an f32 step of ln h, far inside what
      // the recovery factor (divided by the rate) can show.
      const auto above_d = hn::Not(hn::Le(hn::PromoteTo(d, x[j]), C(d, c.knee_top)));
      ln_h[j] = hn::IfThenElse(
          above_d, hn::Add(hn::Set(d, pw.a), hn::Mul(ln, hn::Set(d, pw.b_minus_1))), ln);
      // A gain below the normal range has lost the digits that closeness
      // relies on: its own logarithm there.
      const VV hd = hn::PromoteTo(d, h[j]);
      const auto lost = hn::And(above_d, hn::Lt(hd, hn::Set(d, 1.17549435e-38)));
      if (!hn::AllFalse(d, lost)) ln_h[j] = hn::IfThenElse(lost, hn::Log(d, hd), ln_h[j]);
    }
  }
  return true;
}

// The detector's recovery factor minus 1; a constant floor from h 0.8 up.
template <class DD, class DF, class VF, class VV>
HWY_INLINE VF Step(DD d, DF df, const CompressorLaneCurve& c, const Powers& pw, VF h, VV ln_h) {
  return hn::IfThenElse(hn::Ge(h, C(df, 0.8f)), C(df, c.detector_floor_step),
                        hn::Sub(Recovery(d, df, pw, ln_h), C(df, 1.0f)));
}

// G whole vectors from the caller's arrays at once (or through padded copies).
template <size_t G, class DD, class DF>
HWY_INLINE void GainVectors(DD d, DF df, const CompressorLaneCurve& c, const Powers& pw,
                            const float* lp, const float* rp, float* hp, float* sp) {
  const size_t N = hn::Lanes(df);
  hn::Vec<DF> x[G], h[G];
  hn::Vec<DD> ln_h[G];
  for (size_t j = 0; j < G; ++j) x[j] = Level(df, lp + j * N, rp + j * N);
  const bool any_step = GainGroup<G>(d, df, c, pw, x, h, ln_h);
  for (size_t j = 0; j < G; ++j) {
    hn::StoreU(h[j], df, hp + j * N);
    const auto step = any_step ? Step(d, df, c, pw, h[j], ln_h[j]) : C(df, c.detector_floor_step);
    hn::StoreU(step, df, sp + j * N);
  }
}

// Whole vectors in groups whose chains overlap, then the whole vectors left one
// by one, the last part of one through padded copies. A lane's value does not
// depend on the vectors it is grouped with.
void LanesGain(const CompressorLaneCurve& c, const float* left, const float* right, size_t n,
               float* h_out, float* step_out) {
  const D d;
  const DF df;
  const size_t N = hn::Lanes(df);
  const Powers pw = MakePowers(c);
  constexpr size_t G = 4;
  size_t i = 0;
  for (; i + G * N <= n; i += G * N)
    GainVectors<G>(d, df, c, pw, left + i, right + i, h_out + i, step_out + i);
  for (; i + N <= n; i += N)
    GainVectors<1>(d, df, c, pw, left + i, right + i, h_out + i, step_out + i);
  if (i < n) {
    HWY_ALIGN float l[HWY_MAX_BYTES / 8] = {}, r[HWY_MAX_BYTES / 8] = {};
    HWY_ALIGN float hb[HWY_MAX_BYTES / 8], sb[HWY_MAX_BYTES / 8];
    for (size_t k = 0; i + k < n; ++k) {
      l[k] = left[i + k];
      r[k] = right[i + k];
    }
    GainVectors<1>(d, df, c, pw, l, r, hb, sb);
    for (size_t k = 0; i + k < n; ++k) {
      h_out[i + k] = hb[k];
      step_out[i + k] = sb[k];
    }
  }
}

// One sample with the same lane arithmetic, and the step only where the
// detector will use it (h above `detector`).
void LanesGainOne(const CompressorLaneCurve& c, float left, float right, float detector,
                  float* h_out, float* step_out) {
  const hn::CappedTag<double, 1> d;
  const hn::Rebind<float, decltype(d)> df;
  const Powers pw = MakePowers(c);
  const auto x = Level(df, &left, &right);
  hn::Vec<decltype(df)> h;
  hn::Vec<decltype(d)> ln_h;
  const bool any_step = GainGroup<1>(d, df, c, pw, &x, &h, &ln_h);
  *h_out = hn::GetLane(h);
  *step_out = 1.0f;
  if (*h_out > detector)
    *step_out = any_step ? hn::GetLane(Step(d, df, c, pw, h, ln_h)) : c.detector_floor_step;
}

// The serial recurrences of one stretch in one f32 lane, without a branch on
// the data. The detector either rises by the step of the distance or falls at
// once: a fall is the rise with a step of 1, the distance times 1 being the
// distance, so it is the distance added back. Both are worked out and the
// comparison picks one at the end, off the chain from one sample's detector
// to the next (which a choice of the step ahead of the product puts on it).
// min_num(v, 1) and the
// finiteness check after it are one Min(v, 1): x86 min gives its second
// operand where the first is NaN, and v is never -inf (h >= 0 or NaN, the
// step >= 0, the detector in [0, 1]).
template <bool kCapped, class DF, class VF>
HWY_INLINE VF DetectorStep(DF d, const float* h, const float* step, size_t k, VF dg) {
  const VF hk = hn::LoadU(d, h + k);
  const VF distance = hn::Sub(hk, dg);
  const VF rise = hn::Add(hn::Mul(distance, hn::LoadU(d, step + k)), dg);
  const VF v = hn::IfThenElse(hn::Gt(hk, dg), rise, hn::Add(distance, dg));
  return kCapped ? hn::Min(v, hn::Set(d, 1.0f)) : v;
}

// Whether Min(v, 1) changes no step of a run: with every h and step at most 1
// (none NaN) and the detector in [0, 1], a rise rounds to at most 1 (the
// distance to 1 rounded, added back, rounds to 1) and a fall to at most the
// detector, so the run's chain is one Min shorter.
HWY_INLINE bool StaysAtMostOne(const float* h, const float* step, size_t n, float detector) {
  const hn::ScalableTag<float> d;
  const size_t N = hn::Lanes(d);
  const auto one = hn::Set(d, 1.0f);
  // Ordered comparisons: a NaN fails them.
  auto ok = hn::Le(one, one);
  size_t k = 0;
  for (; k + N <= n; k += N)
    ok = hn::And(ok, hn::And(hn::Le(hn::LoadU(d, h + k), one), hn::Le(hn::LoadU(d, step + k), one)));
  bool below = detector >= 0.0f && detector <= 1.0f && hn::AllTrue(d, ok);
  for (; k < n; ++k) below = below && h[k] <= 1.0f && step[k] <= 1.0f;
  return below;
}

template <bool kCapped>
HWY_INLINE void DetectorRun(const float* h, const float* step, size_t n, float coefficient,
                            float target, float* detector, float* position, float* position_out) {
  const hn::CappedTag<float, 1> d;
  using VF = hn::Vec<decltype(d)>;
  const VF one = hn::Set(d, 1.0f);
  const VF coef = hn::Set(d, coefficient), tgt = hn::Set(d, target);
  VF dg = hn::Set(d, *detector), p = hn::Set(d, *position);
  const bool attack = coefficient < 1.0f;
  for (size_t k = 0; k < n; ++k) {
    dg = DetectorStep<kCapped>(d, h, step, k, dg);
    if (attack) {
      p = hn::Add(p, hn::Mul(coef, hn::Sub(tgt, p)));
    } else {
      p = hn::Min(hn::Mul(p, coef), one);
    }
    hn::StoreU(p, d, position_out + k);
  }
  *detector = hn::GetLane(dg);
  *position = hn::GetLane(p);
}

void LanesDetector(const float* h, const float* step, size_t n, float coefficient, float target,
                   float* detector, float* position, float* position_out) {
  if (StaysAtMostOne(h, step, n, *detector))
    DetectorRun<false>(h, step, n, coefficient, target, detector, position, position_out);
  else
    DetectorRun<true>(h, step, n, coefficient, target, detector, position, position_out);
}

// The detector's recurrence alone.
template <bool kCapped>
HWY_INLINE void DetectorOnlyRun(const float* h, const float* step, size_t n, float* detector) {
  const hn::CappedTag<float, 1> d;
  auto dg = hn::Set(d, *detector);
  for (size_t k = 0; k < n; ++k) dg = DetectorStep<kCapped>(d, h, step, k, dg);
  *detector = hn::GetLane(dg);
}

void LanesDetectorOnly(const float* h, const float* step, size_t n, float* detector) {
  if (StaysAtMostOne(h, step, n, *detector))
    DetectorOnlyRun<false>(h, step, n, detector);
  else
    DetectorOnlyRun<true>(h, step, n, detector);
}

// Runs f over n floats in whole vectors, the last through a padded copy.
template <class F>
HWY_INLINE void Lanes(size_t n, F f) {
  const size_t N = hn::Lanes(D());
  for (size_t i = 0; i < n; i += N) f(i, n - i < N ? n - i : N);
}

HWY_INLINE V LoadF(const float* p, size_t i, size_t count) {
  if (count == hn::Lanes(D())) return hn::PromoteTo(D(), hn::LoadU(DF(), p + i));
  HWY_ALIGN float buf[64] = {};
  for (size_t k = 0; k < count; ++k) buf[k] = p[i + k];
  return hn::PromoteTo(D(), hn::Load(DF(), buf));
}

HWY_INLINE void StoreF(V v, float* p, size_t i, size_t count) {
  if (count == hn::Lanes(D())) return hn::StoreU(hn::DemoteTo(DF(), v), DF(), p + i);
  HWY_ALIGN float buf[64];
  hn::Store(hn::DemoteTo(DF(), v), DF(), buf);
  for (size_t k = 0; k < count; ++k) p[i + k] = buf[k];
}

// sin t for the gain sine's 0 <= t <= pi / 2: Taylor terms to t^15 / 15!,
// grouped in pairs so they do not wait on each other (the first left out is
// below 1e-11 of the sum); lanes outside |t| < 1.6 take the full sine.
template <class DD, class VV>
HWY_INLINE VV QuarterSine(DD d, VV t) {
  const VV y = hn::Mul(t, t);
  const VV y2 = hn::Mul(y, y);
  const VV y4 = hn::Mul(y2, y2);
  const auto pair = [&](double a, double b) { return hn::MulAdd(y, hn::Set(d, b), hn::Set(d, a)); };
  const VV a = pair(1.0, -1.0 / 6.0);
  const VV b = pair(1.0 / 120.0, -1.0 / 5040.0);
  const VV c = pair(1.0 / 362880.0, -1.0 / 39916800.0);
  const VV e = pair(1.0 / 6227020800.0, -1.0 / 1307674368000.0);
  const VV p = hn::Mul(t, hn::Add(hn::MulAdd(y2, b, a), hn::Mul(y4, hn::MulAdd(y2, e, c))));
  const auto near = hn::Lt(hn::Abs(t), hn::Set(d, 1.6));
  if (hn::AllTrue(d, near)) return p;
  return hn::IfThenElse(near, p, hn::Sin(d, t));
}

void LanesSine(const float* position, size_t n, float* out) {
  constexpr float kHalfPi = 1.57079637f;
  const D d;
  Lanes(n, [&](size_t i, size_t count) {
    const V t = R(d, hn::Mul(LoadF(position, i, count), C(d, kHalfPi)));
    StoreF(QuarterSine(d, t), out, i, count);
  });
}

float LanesSineOne(float position) {
  const hn::CappedTag<double, 1> d;
  const hn::Rebind<float, decltype(d)> df;
  constexpr float kHalfPi = 1.57079637f;
  const auto t = R(d, hn::Mul(hn::PromoteTo(d, hn::Set(df, position)), C(d, kHalfPi)));
  return hn::GetLane(hn::DemoteTo(df, QuarterSine(d, t)));
}

void LanesEval(int which, const float* x, size_t n, float* out) {
  Lanes(n, [&](size_t i, size_t count) {
    const V v = LoadF(x, i, count);
    V y = v;
    if (which == 0) y = hn::Exp(D(), v);
    if (which == 1) y = hn::Log(D(), v);
    if (which == 2) y = hn::Exp(D(), v);
    if (which == 3) y = QuarterSine(D(), v);
    if (which == 4) y = SmallExp(D(), v);
    StoreF(y, out, i, count);
  });
}

}  // namespace HWY_NAMESPACE
}  // namespace vorn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vorn {
HWY_EXPORT(LanesGain);
HWY_EXPORT(LanesGainOne);
HWY_EXPORT(LanesDetector);
HWY_EXPORT(LanesDetectorOnly);
HWY_EXPORT(LanesSine);
HWY_EXPORT(LanesSineOne);
HWY_EXPORT(LanesEval);

void compressor_lanes_gain(const CompressorLaneCurve& c, const float* left, const float* right,
                           size_t n, float* h, float* step) noexcept {
  HWY_DYNAMIC_DISPATCH(LanesGain)(c, left, right, n, h, step);
}

void compressor_lanes_gain_one(const CompressorLaneCurve& c, float left, float right,
                               float detector, float* h, float* step) noexcept {
  HWY_DYNAMIC_DISPATCH(LanesGainOne)(c, left, right, detector, h, step);
}

void compressor_lanes_detector(const float* h, const float* step, size_t n, float coefficient,
                               float target, float* detector, float* position,
                               float* position_out) noexcept {
  HWY_DYNAMIC_DISPATCH(LanesDetector)(h, step, n, coefficient, target, detector, position,
                                      position_out);
}

void compressor_lanes_detector_only(const float* h, const float* step, size_t n,
                                    float* detector) noexcept {
  HWY_DYNAMIC_DISPATCH(LanesDetectorOnly)(h, step, n, detector);
}

void compressor_lanes_sine(const float* position, size_t n, float* out) noexcept {
  HWY_DYNAMIC_DISPATCH(LanesSine)(position, n, out);
}

float compressor_lanes_sine_one(float position) noexcept {
  return HWY_DYNAMIC_DISPATCH(LanesSineOne)(position);
}

void compressor_lanes_eval(int which, const float* x, size_t n, float* out) noexcept {
  HWY_DYNAMIC_DISPATCH(LanesEval)(which, x, n, out);
}

}  // namespace vorn
#endif
