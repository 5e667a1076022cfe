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

// Whole vectors over n <= 32 samples, in groups whose chains overlap; the tail
// through padded copies.
void LanesGain(const CompressorLaneCurve& c, const float* left, const float* right, size_t n,
               float* h_out, float* step_out) {
  const D d;
  const DF df;
  const size_t N = hn::Lanes(d);
  HWY_ALIGN float l[32 + 16] = {}, r[32 + 16] = {}, hb[32 + 16], sb[32 + 16];
  for (size_t k = 0; k < n; ++k) {
    l[k] = left[k];
    r[k] = right[k];
  }
  constexpr size_t G = 4;
  for (size_t i = 0; i < n; i += G * N) {
    V x[G], lv[G], h[G];
    for (size_t j = 0; j < G; ++j) x[j] = Level(d, l + i + j * N, r + i + j * N);
    for (size_t j = 0; j < G; ++j) lv[j] = Straight(d, c, x[j]);
    for (size_t j = 0; j < G; ++j) {
      const V knee = Knee(d, c, x[j]);
      lv[j] = hn::IfThenElse(hn::Lt(x[j], C(d, c.threshold)), x[j],
                             hn::IfThenElse(hn::Le(x[j], C(d, c.knee_top)), knee, lv[j]));
    }
    for (size_t j = 0; j < G; ++j) h[j] = Gain(d, lv[j], x[j]);
    for (size_t j = 0; j < G; ++j) hn::Store(hn::DemoteTo(df, h[j]), df, hb + i + j * N);
    for (size_t j = 0; j < G; ++j)
      hn::Store(hn::DemoteTo(df, Step(d, c, h[j])), df, sb + i + j * N);
  }
  for (size_t k = 0; k < n; ++k) {
    h_out[k] = hb[k];
    step_out[k] = sb[k];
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
