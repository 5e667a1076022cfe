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

// One f32 rounding of an f64 lane (exact for a sum, product or quotient of f32
// values: f64 holds more than twice their digits).
template <class DD, class VV>
HWY_INLINE VV R(DD d, VV x) {
  return hn::PromoteTo(d, hn::DemoteTo(hn::Rebind<float, DD>(), x));
}
template <class DD>
HWY_INLINE hn::Vec<DD> C(DD d, float x) {
  return hn::Set(d, static_cast<double>(x));
}
template <class VV>
HWY_INLINE VV MaxNum(VV a, VV b) {
  return hn::IfThenElse(hn::Or(hn::Gt(b, a), hn::IsNaN(a)), b, a);
}
template <class DD, class VV>
HWY_INLINE VV Pow10(DD d, VV y) {
  return hn::Exp(d, hn::Mul(y, hn::Set(d, 2.302585092994046)));
}

// The louder channel's level.
template <class DD>
HWY_INLINE hn::Vec<DD> Level(DD d, const float* left, const float* right) {
  const hn::Rebind<float, DD> df;
  return MaxNum(hn::Abs(hn::PromoteTo(d, hn::LoadU(df, left))),
                hn::Abs(hn::PromoteTo(d, hn::LoadU(df, right))));
}

// Knee: threshold + (1 - e^(-k (x - threshold))) / k.
template <class DD, class VV>
HWY_INLINE VV Knee(DD d, const CompressorLaneCurve& c, VV x) {
  const VV thr = C(d, c.threshold), k = C(d, c.knee_rate);
  const VV e = R(d, hn::Exp(d, R(d, hn::Mul(hn::Neg(k), R(d, hn::Sub(x, thr))))));
  return R(d, hn::Add(thr, R(d, hn::Div(R(d, hn::Sub(C(d, 1.0f), e)), k))));
}

// Above the knee: straight at the ratio in dB.
template <class DD, class VV>
HWY_INLINE VV Straight(DD d, const CompressorLaneCurve& c, VV x) {
  const VV x_db = R(d, hn::Mul(C(d, 20.0f), R(d, hn::Log10(d, x))));
  const VV out_db = R(d, hn::Add(C(d, c.knee_top_out_db),
                                 R(d, hn::Div(R(d, hn::Sub(x_db, C(d, c.knee_top_db))),
                                              C(d, c.ratio)))));
  return R(d, Pow10(d, R(d, hn::Mul(C(d, 0.05f), out_db))));
}

// The curve gain: 1 at or below 0.0001, NaN for a non-finite level.
template <class DD, class VV>
HWY_INLINE VV Gain(DD d, VV level, VV x) {
  const VV h = hn::IfThenElse(hn::Le(x, C(d, 0.0001f)), C(d, 1.0f), R(d, hn::Div(level, x)));
  return hn::IfThenElse(hn::Le(x, C(d, 3.40282347e38f)), h, hn::NaN(d));
}

// The detector's recovery factor minus 1; a constant floor from h 0.8 up.
template <class DD, class VV>
HWY_INLINE VV Step(DD d, const CompressorLaneCurve& c, VV h) {
  const VV h_db = R(d, hn::Mul(C(d, 20.0f), R(d, hn::Log10(d, h))));
  const VV reduction = MaxNum(hn::Neg(h_db), C(d, 2.0f));
  const VV p =
      R(d, Pow10(d, R(d, hn::Div(R(d, hn::Mul(C(d, 0.05f), reduction)), C(d, c.detector_rate)))));
  return hn::IfThenElse(hn::Ge(h, C(d, 0.8f)), C(d, c.detector_floor_step),
                        R(d, hn::Sub(p, C(d, 1.0f))));
}

// Whole vectors in groups whose chains overlap; the tail through padded copies.
void LanesGain(const CompressorLaneCurve& c, const float* left, const float* right, size_t n,
               float* h_out, float* step_out) {
  const D d;
  const DF df;
  const size_t N = hn::Lanes(d);
  constexpr size_t G = 4;
  HWY_ALIGN float l[G * (HWY_MAX_BYTES / 8)] = {}, r[G * (HWY_MAX_BYTES / 8)] = {};
  HWY_ALIGN float hb[G * (HWY_MAX_BYTES / 8)], sb[G * (HWY_MAX_BYTES / 8)];
  for (size_t i = 0; i < n; i += G * N) {
    // Whole groups straight from the caller; the last through padded copies.
    const size_t count = n - i < G * N ? n - i : G * N;
    const float* lp = left + i;
    const float* rp = right + i;
    float* hp = h_out + i;
    float* sp = step_out + i;
    if (count < G * N) {
      for (size_t k = 0; k < count; ++k) {
        l[k] = left[i + k];
        r[k] = right[i + k];
      }
      lp = l;
      rp = r;
      hp = hb;
      sp = sb;
    }
    V x[G], lv[G], h[G];
    for (size_t j = 0; j < G; ++j) x[j] = Level(d, lp + j * N, rp + j * N);
    // A region no lane of the group reaches is skipped (quiet passages, steady
    // levels); the lanes' values do not depend on it.
    auto below = hn::Lt(x[0], C(d, c.threshold));
    auto in_knee = hn::Le(x[0], C(d, c.knee_top));
    bool any_above = !hn::AllTrue(d, in_knee), any_knee = !hn::AllTrue(d, below);
    for (size_t j = 1; j < G; ++j) {
      any_above = any_above || !hn::AllTrue(d, hn::Le(x[j], C(d, c.knee_top)));
      any_knee = any_knee || !hn::AllTrue(d, hn::Lt(x[j], C(d, c.threshold)));
    }
    for (size_t j = 0; j < G; ++j) lv[j] = x[j];
    if (any_above) {
      for (size_t j = 0; j < G; ++j) lv[j] = Straight(d, c, x[j]);
    }
    if (any_knee) {
      for (size_t j = 0; j < G; ++j) {
        const V knee = Knee(d, c, x[j]);
        lv[j] = hn::IfThenElse(hn::Le(x[j], C(d, c.knee_top)), knee, lv[j]);
      }
    }
    for (size_t j = 0; j < G; ++j) {
      lv[j] = hn::IfThenElse(hn::Lt(x[j], C(d, c.threshold)), x[j], lv[j]);
      h[j] = Gain(d, lv[j], x[j]);
      hn::StoreU(hn::DemoteTo(df, h[j]), df, hp + j * N);
    }
    bool any_step = false;
    for (size_t j = 0; j < G; ++j) any_step = any_step || !hn::AllTrue(d, hn::Ge(h[j], C(d, 0.8f)));
    for (size_t j = 0; j < G; ++j) {
      const V step = any_step ? Step(d, c, h[j]) : C(d, c.detector_floor_step);
      hn::StoreU(hn::DemoteTo(df, step), df, sp + j * N);
    }
    if (count < G * N) {
      for (size_t k = 0; k < count; ++k) {
        h_out[i + k] = hb[k];
        step_out[i + k] = sb[k];
      }
    }
  }
}

// One sample with the same lane arithmetic, only the region it falls in, and
// the step only where the detector will use it (h above `detector`).
void LanesGainOne(const CompressorLaneCurve& c, float left, float right, float detector,
                  float* h_out, float* step_out) {
  const hn::CappedTag<double, 1> d;
  const hn::Rebind<float, decltype(d)> df;
  const auto x = Level(d, &left, &right);
  const double xs = hn::GetLane(x);
  auto lv = x;
  if (!(xs < c.threshold)) lv = xs <= c.knee_top ? Knee(d, c, x) : Straight(d, c, x);
  const auto h = Gain(d, lv, x);
  *h_out = hn::GetLane(hn::DemoteTo(df, h));
  *step_out = 1.0f;
  if (*h_out > detector) *step_out = hn::GetLane(hn::DemoteTo(df, Step(d, c, h)));
}

// Runs f over n floats in whole vectors, the last through a padded copy.
template <class F>
HWY_INLINE void Lanes(size_t n, F f) {
  const size_t N = hn::Lanes(D());
  for (size_t i = 0; i < n; i += N) f(i, n - i < N ? n - i : N);
}

HWY_INLINE V LoadF(const float* p, size_t i, size_t count) {
  HWY_ALIGN float buf[64] = {};
  if (count == hn::Lanes(D())) return hn::PromoteTo(D(), hn::LoadU(DF(), p + i));
  for (size_t k = 0; k < count; ++k) buf[k] = p[i + k];
  return hn::PromoteTo(D(), hn::Load(DF(), buf));
}

HWY_INLINE void StoreF(V v, float* p, size_t i, size_t count) {
  HWY_ALIGN float buf[64];
  if (count == hn::Lanes(D())) return hn::StoreU(hn::DemoteTo(DF(), v), DF(), p + i);
  hn::Store(hn::DemoteTo(DF(), v), DF(), buf);
  for (size_t k = 0; k < count; ++k) p[i + k] = buf[k];
}

void LanesSine(const float* position, size_t n, float* out) {
  constexpr float kHalfPi = 1.57079637f;
  const D d;
  Lanes(n, [&](size_t i, size_t count) {
    const V t = R(d, hn::Mul(LoadF(position, i, count), C(d, kHalfPi)));
    StoreF(hn::Sin(d, t), out, i, count);
  });
}

float LanesSineOne(float position) {
  const hn::CappedTag<double, 1> d;
  const hn::Rebind<float, decltype(d)> df;
  constexpr float kHalfPi = 1.57079637f;
  const auto t = R(d, hn::Mul(hn::PromoteTo(d, hn::Set(df, position)), C(d, kHalfPi)));
  return hn::GetLane(hn::DemoteTo(df, hn::Sin(d, t)));
}

void LanesEval(int which, const float* x, size_t n, float* out) {
  Lanes(n, [&](size_t i, size_t count) {
    const V v = LoadF(x, i, count);
    V y = v;
    if (which == 0) y = hn::Exp(D(), v);
    if (which == 1) y = hn::Log10(D(), v);
    if (which == 2) y = Pow10(D(), v);
    if (which == 3) y = hn::Sin(D(), v);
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
