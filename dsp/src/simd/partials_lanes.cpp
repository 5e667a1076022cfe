// Vector kernels of the partials bank for SSSE3 up to AVX-512 (and a one-lane
// form) from one portable build. Only adds, multiplies, divisions, square roots and conversions, each
// rounded as its scalar form is (no fused multiply-add). Audio thread; nothing
// allocates.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dsp/src/simd/partials_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>

#include "dsp/src/partials.h"
#include "dsp/src/simd/partials_lanes.h"

HWY_BEFORE_NAMESPACE();
namespace vorn {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// sin x for |x| < 1.6: the terms, grouping and order of sin_fast.
template <class D, class V>
HWY_INLINE V SinPoly(D d, V x) {
  const V y = hn::Mul(x, x);
  const V y2 = hn::Mul(y, y);
  const V y4 = hn::Mul(y2, y2);
  const V a = hn::Sub(hn::Set(d, 1.0), hn::Mul(y, hn::Set(d, 1.0 / 6.0)));
  const V b = hn::Sub(hn::Set(d, 1.0 / 120.0), hn::Mul(y, hn::Set(d, 1.0 / 5040.0)));
  const V c = hn::Sub(hn::Set(d, 1.0 / 362880.0), hn::Mul(y, hn::Set(d, 1.0 / 39916800.0)));
  const V e = hn::Sub(hn::Set(d, 1.0 / 6227020800.0), hn::Mul(y, hn::Set(d, 1.0 / 1307674368000.0)));
  return hn::Mul(x, hn::Add(hn::Add(a, hn::Mul(y2, b)), hn::Mul(y4, hn::Add(c, hn::Mul(y2, e)))));
}

// sin x and cos x for 0 <= x <= pi, folded as sin_fast_half_turn and
// cos_fast_half_turn fold them.
template <class D, class V>
HWY_INLINE void SinCosHalfTurn(D d, V x, V& sin_x, V& cos_x) {
  constexpr double kPi = 3.141592653589793;
  constexpr double kHalfPi = 1.5707963267948966;
  const V folded = hn::IfThenElse(hn::Gt(x, hn::Set(d, 0.5 * kPi)), hn::Sub(hn::Set(d, kPi), x), x);
  sin_x = SinPoly(d, folded);
  cos_x = SinPoly(d, hn::Sub(hn::Set(d, kHalfPi), x));
}

// e^x: x = k ln 2 + r with k the nearest integer and |r| <= ln 2 / 2, e^r by its
// Taylor series to r^11 / 11! (the first term left out is below 1e-14 of the
// sum), 2^k built in the exponent bits.
template <class D, class V>
HWY_INLINE V Exp(D d, V x) {
  const hn::RebindToSigned<D> di;
  const V lowest = hn::Set(d, -708.0);
  const V xc = hn::Min(hn::Max(x, lowest), hn::Set(d, 709.0));
  const V shifter = hn::Set(d, 6755399441055744.0);  // 1.5 * 2^52: adding it rounds to an integer
  const V kf = hn::Add(hn::Mul(xc, hn::Set(d, 1.4426950408889634)), shifter);
  const V k = hn::Sub(kf, shifter);
  // ln 2 in two parts; the first has its low 21 bits clear, so k times it is exact.
  const V r = hn::Sub(hn::Sub(xc, hn::Mul(k, hn::Set(d, 6.93147180369123816490e-01))),
                      hn::Mul(k, hn::Set(d, 1.90821492927058770002e-10)));
  V p = hn::Set(d, 1.0 / 39916800.0);
  constexpr double kCoeff[] = {1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0,
                               1.0 / 720.0,     1.0 / 120.0,    1.0 / 24.0,    1.0 / 6.0,
                               0.5,             1.0,            1.0};
  for (const double c : kCoeff) p = hn::Add(hn::Mul(p, r), hn::Set(d, c));
  const auto whole = hn::Sub(hn::BitCast(di, kf), hn::BitCast(di, shifter));
  const V scale = hn::BitCast(d, hn::ShiftLeft<52>(hn::Add(whole, hn::Set(di, int64_t{1023}))));
  return hn::IfThenZeroElse(hn::Lt(x, lowest), hn::Mul(p, scale));
}

void UpdatePlayer(PartialsState& s, const PartialsPlayerTerms& q) {
  constexpr double kTwoPi = 2.0 * 3.14159265358979323846;
  const hn::ScalableTag<double> d;
  const hn::Rebind<float, decltype(d)> df;
  using V = decltype(hn::Zero(d));
  const size_t lanes = hn::Lanes(d);
  const PartialsParams& p = s.params;
  const bool bow = p.excitation == kPartialsBow;
  const uint64_t players = std::min<uint64_t>(p.players, kPartialsPlayers);
  const uint64_t kept = s.kept;
  const uint64_t offset = q.player * kPartialsMax;
  float* cos_out = s.cos + offset;
  float* sin_out = s.sin + offset;
  float* amp = s.amp + offset;
  float* step = s.step + offset;

  const V m = hn::Set(d, q.m);
  const V rate = hn::Set(d, s.sample_rate);
  const V guard = hn::Set(d, 0.45 * s.sample_rate);
  const V dt = hn::Set(d, q.dt);
  const V one = hn::Set(d, 1.0);
  const V reach = hn::Set(d, static_cast<double>(3.14159265f));
  const bool sounding = !(q.dt < 0.0);
  const bool body = bow && p.body_count > 0;
  const uint64_t body_count = std::min<uint64_t>(p.body_count, 8);
  // Over 1, 2 or 4 players, multiplying by the reciprocal gives the quotient
  // exactly.
  const bool by_halves = (players & (players - 1)) == 0;
  const V share = hn::Set(d, by_halves ? 1.0 / static_cast<double>(players) : static_cast<double>(players));
  const bool turn = !(s.rotation_m[q.player] == q.m);
  s.rotation_m[q.player] = q.m;

  for (uint64_t n0 = 0; n0 < kept; n0 += lanes) {
    const V nn = hn::Iota(d, static_cast<double>(n0 + 1));
    const auto valid = hn::Le(nn, hn::Set(d, static_cast<double>(kept)));
    const V f = hn::Mul(hn::LoadU(d, s.freq_base + n0), m);
    const V w = hn::Mul(hn::Set(d, kTwoPi), f);
    if (turn) {
      const auto arg_f = hn::DemoteTo(df, hn::Div(w, rate));
      const V arg = hn::PromoteTo(d, arg_f);
      V sin_x, cos_x;
      SinCosHalfTurn(d, arg, sin_x, cos_x);
      // Partials past the kept ones stand still.
      hn::StoreU(hn::DemoteTo(df, hn::IfThenElse(valid, cos_x, one)), df, cos_out + n0);
      hn::StoreU(hn::DemoteTo(df, hn::IfThenElseZero(valid, sin_x)), df, sin_out + n0);
      // The argument lies in [0, pi] for every kept partial below the guard;
      // beyond it (a bend past the guard) the library answers.
      if (!hn::AllTrue(d, hn::Or(hn::Le(arg, reach), hn::Not(valid)))) {
        alignas(64) float args[HWY_MAX_BYTES / sizeof(double)];
        hn::StoreU(arg_f, df, args);
        for (uint64_t i = 0; i < lanes && n0 + i < kept; ++i) {
          if (args[i] <= 3.14159265f) continue;
          cos_out[n0 + i] = std::cos(args[i]);
          sin_out[n0 + i] = std::sin(args[i]);
        }
      }
    }

    const V weight = hn::PromoteTo(d, hn::LoadU(df, s.weights + n0));
    V a = hn::Zero(d);
    if (sounding) {
      if (bow) {
        const V rise = hn::Mul(hn::Add(one, hn::Mul(hn::Set(d, 0.04), nn)), hn::Set(d, p.width));
        const V grown = hn::Sub(one, Exp(d, hn::Neg(hn::Div(dt, rise))));
        a = hn::Mul(weight, hn::IfThenElse(hn::Gt(rise, hn::Zero(d)), grown, one));
        if (body) {
          V sum = hn::Zero(d);
          for (uint64_t b = 0; b < body_count; ++b) {
            const V hz = hn::Set(d, p.body[b].hz);
            const V x = hn::Mul(hn::Sub(hn::Div(f, hz), hn::Div(hz, f)), hn::Set(d, p.body[b].width));
            sum = hn::Add(sum, hn::Div(hn::Set(d, p.body[b].gain), hn::Sqrt(hn::Add(hn::Mul(x, x), one))));
          }
          a = hn::Mul(a, sum);
        }
      } else {
        const V loss = hn::Add(hn::Set(d, p.loss_b1), hn::Mul(hn::Set(d, p.loss_b3), hn::Mul(w, w)));
        a = hn::Mul(hn::Mul(weight, Exp(d, hn::Mul(hn::Neg(loss), dt))), hn::Set(d, q.smooth));
        if (p.fret_level > 0.0f) {
          const V x = hn::Div(f, hn::Set(d, std::max(static_cast<double>(p.fret_hz), 1.0)));
          const V x2 = hn::Mul(x, x);
          const V shape = hn::Div(hn::Mul(hn::Set(d, p.fret_level), x2),
                                  hn::Mul(hn::Add(one, x2), hn::Add(one, hn::Div(x2, hn::Set(d, 64.0)))));
          a = hn::Add(a, hn::Mul(hn::Div(shape, hn::Mul(nn, nn)), hn::Set(d, q.fret_decay)));
        }
      }
      if (s.release_set) {
        const V loss = hn::Add(hn::Set(d, p.release_b1), hn::Mul(hn::Set(d, p.release_b3), hn::Mul(w, w)));
        a = hn::Mul(a, Exp(d, hn::Mul(hn::Neg(loss), hn::Set(d, q.r))));
      }
      const auto silent = hn::Or(hn::Or(hn::Ge(f, guard), hn::Eq(weight, hn::Zero(d))), hn::Not(valid));
      a = hn::IfThenZeroElse(silent, a);
    }
    // At or below 1e-30 an amplitude is silence: flushed, so a long decay ends
    // at 0 instead of lingering as subnormal values.
    const auto tiny = hn::Set(df, 1e-30f);
    const V scaled = hn::Mul(a, hn::Set(d, p.level));
    const auto target_raw = hn::DemoteTo(df, by_halves ? hn::Mul(scaled, share) : hn::Div(scaled, share));
    const auto target = hn::IfThenZeroElse(hn::Le(hn::Abs(target_raw), tiny), target_raw);
    auto now = hn::LoadU(df, amp + n0);
    now = hn::IfThenZeroElse(hn::Le(hn::Abs(now), tiny), now);
    hn::StoreU(now, df, amp + n0);
    hn::StoreU(hn::Mul(hn::Sub(target, now), hn::Set(df, 0.03125f)), df, step + n0);
  }
}

#if HWY_TARGET == HWY_SCALAR
// Without vectors: one sample at a time, each partial in order.
void RenderPeriod(PartialsState& s) {
  const uint64_t players = std::min<uint64_t>(s.params.players, kPartialsPlayers);
  for (float& x : s.block) x = 0.0f;
  for (uint64_t j = 0; j < players; ++j) {
    const uint64_t from = j * kPartialsMax, to = from + s.kept;
    for (float& sum : s.block) {
      for (uint64_t n = from; n < to; ++n) {
        const float r0 = s.re[n], i0 = s.im[n];
        s.re[n] = r0 * s.cos[n] - i0 * s.sin[n];
        s.im[n] = i0 * s.cos[n] + r0 * s.sin[n];
        s.amp[n] += s.step[n];
        sum += s.amp[n] * s.im[n];
      }
    }
    for (uint64_t n = from; n < to; ++n) {
      const float len = std::sqrt(s.re[n] * s.re[n] + s.im[n] * s.im[n]);
      if (len != 0.0f) {
        s.re[n] /= len;
        s.im[n] /= len;
      }
    }
  }
}
#else
// Lanes are partials while the phasors turn (each partial's rotation depends on
// its previous sample) and samples while the sums are taken (each sample's sum
// runs over the partials in order). Between the two, every four samples'
// products are transposed inside 128-bit blocks: 4 x 4 floats per block.
void RenderPeriod(PartialsState& s) {
  constexpr size_t kPeriod = 32;
  constexpr size_t kGroups = kPeriod / 4;
  constexpr size_t kChunks = 2;  // vectors of partials in flight, to hide the rotation's latency
  const hn::ScalableTag<float> d;
  const hn::FixedTag<float, 4> d4;
  const hn::RepartitionToWide<hn::RebindToUnsigned<decltype(d)>> d64;
  using V = decltype(hn::Zero(d));
  using V4 = decltype(hn::Zero(d4));
  const size_t lanes = hn::Lanes(d);
  const PartialsParams& p = s.params;
  const uint64_t players = std::min<uint64_t>(p.players, kPartialsPlayers);
  const uint64_t kept = s.kept;

  // products[group][chunk][q][lanes]: 4 consecutive floats at 4 * (l / 4) of
  // row q = l % 4 hold partial l of the chunk at the group's four samples.
  alignas(64) float products[kGroups * kChunks * 4 * (HWY_MAX_BYTES / sizeof(float))];
  V4 sums[kGroups];
  for (V4& v : sums) v = hn::Zero(d4);

  for (uint64_t j = 0; j < players; ++j) {
    float* re = s.re + j * kPartialsMax;
    float* im = s.im + j * kPartialsMax;
    const float* c = s.cos + j * kPartialsMax;
    const float* sn = s.sin + j * kPartialsMax;
    float* amp = s.amp + j * kPartialsMax;
    const float* step = s.step + j * kPartialsMax;
    for (uint64_t n0 = 0; n0 < kept; n0 += kChunks * lanes) {
      V r[kChunks], i[kChunks], cv[kChunks], sv[kChunks], a[kChunks], st[kChunks];
      for (size_t k = 0; k < kChunks; ++k) {
        const uint64_t at = n0 + k * lanes;
        r[k] = hn::LoadU(d, re + at);
        i[k] = hn::LoadU(d, im + at);
        cv[k] = hn::LoadU(d, c + at);
        sv[k] = hn::LoadU(d, sn + at);
        a[k] = hn::LoadU(d, amp + at);
        st[k] = hn::LoadU(d, step + at);
      }
      for (size_t g = 0; g < kGroups; ++g) {
        V out[kChunks][4];
        for (size_t u = 0; u < 4; ++u) {
          for (size_t k = 0; k < kChunks; ++k) {
            const V r1 = hn::Sub(hn::Mul(r[k], cv[k]), hn::Mul(i[k], sv[k]));
            const V i1 = hn::Add(hn::Mul(i[k], cv[k]), hn::Mul(r[k], sv[k]));
            r[k] = r1;
            i[k] = i1;
            a[k] = hn::Add(a[k], st[k]);
            out[k][u] = hn::Mul(a[k], i1);
          }
        }
        for (size_t k = 0; k < kChunks; ++k) {
          const auto t0 = hn::BitCast(d64, hn::InterleaveLower(d, out[k][0], out[k][1]));
          const auto t1 = hn::BitCast(d64, hn::InterleaveLower(d, out[k][2], out[k][3]));
          const auto t2 = hn::BitCast(d64, hn::InterleaveUpper(d, out[k][0], out[k][1]));
          const auto t3 = hn::BitCast(d64, hn::InterleaveUpper(d, out[k][2], out[k][3]));
          float* row = products + (g * kChunks + k) * 4 * lanes;
          hn::StoreU(hn::BitCast(d, hn::InterleaveLower(d64, t0, t1)), d, row);
          hn::StoreU(hn::BitCast(d, hn::InterleaveUpper(d64, t0, t1)), d, row + lanes);
          hn::StoreU(hn::BitCast(d, hn::InterleaveLower(d64, t2, t3)), d, row + 2 * lanes);
          hn::StoreU(hn::BitCast(d, hn::InterleaveUpper(d64, t2, t3)), d, row + 3 * lanes);
        }
      }
      // Single-precision rotation drifts off the unit circle; pull it back once
      // per update period.
      for (size_t k = 0; k < kChunks; ++k) {
        const uint64_t at = n0 + k * lanes;
        const V len = hn::Sqrt(hn::Add(hn::Mul(r[k], r[k]), hn::Mul(i[k], i[k])));
        const auto turning = hn::Ne(len, hn::Zero(d));
        hn::StoreU(hn::IfThenElse(turning, hn::Div(r[k], len), r[k]), d, re + at);
        hn::StoreU(hn::IfThenElse(turning, hn::Div(i[k], len), i[k]), d, im + at);
        hn::StoreU(a[k], d, amp + at);
      }
      const uint64_t count = std::min<uint64_t>(kChunks * lanes, kept - n0);
      for (uint64_t n = 0; n < count; ++n) {
        const uint64_t k = n / lanes, l = n % lanes;
        const float* at = products + (k * 4 + l % 4) * lanes + 4 * (l / 4);
        for (size_t g = 0; g < kGroups; ++g)
          sums[g] = hn::Add(sums[g], hn::LoadU(d4, at + g * kChunks * 4 * lanes));
      }
    }
  }
  for (size_t g = 0; g < kGroups; ++g) hn::StoreU(sums[g], d4, s.block + 4 * g);
}
#endif

void ExpLanes(const double* x, double* y, size_t n) {
  const hn::ScalableTag<double> d;
  const size_t lanes = hn::Lanes(d);
  alignas(64) double in[HWY_MAX_BYTES / sizeof(double)] = {};
  alignas(64) double out[HWY_MAX_BYTES / sizeof(double)];
  for (size_t k = 0; k < n; k += lanes) {
    const size_t count = std::min(lanes, n - k);
    std::copy(x + k, x + k + count, in);
    hn::Store(Exp(d, hn::Load(d, in)), d, out);
    std::copy(out, out + count, y + k);
  }
}

void SinCosHalfTurnLanes(const double* x, double* sin_x, double* cos_x, size_t n) {
  const hn::ScalableTag<double> d;
  using V = decltype(hn::Zero(d));
  const size_t lanes = hn::Lanes(d);
  alignas(64) double in[HWY_MAX_BYTES / sizeof(double)] = {};
  alignas(64) double out_s[HWY_MAX_BYTES / sizeof(double)];
  alignas(64) double out_c[HWY_MAX_BYTES / sizeof(double)];
  for (size_t k = 0; k < n; k += lanes) {
    const size_t count = std::min(lanes, n - k);
    std::copy(x + k, x + k + count, in);
    V vs, vc;
    SinCosHalfTurn(d, hn::Load(d, in), vs, vc);
    hn::Store(vs, d, out_s);
    hn::Store(vc, d, out_c);
    std::copy(out_s, out_s + count, sin_x + k);
    std::copy(out_c, out_c + count, cos_x + k);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace vorn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vorn {
HWY_EXPORT(UpdatePlayer);
HWY_EXPORT(RenderPeriod);
HWY_EXPORT(ExpLanes);
HWY_EXPORT(SinCosHalfTurnLanes);

void partials_update_player(PartialsState& s, const PartialsPlayerTerms& terms) noexcept {
  HWY_DYNAMIC_DISPATCH(UpdatePlayer)(s, terms);
}

void partials_render_period(PartialsState& s) noexcept { HWY_DYNAMIC_DISPATCH(RenderPeriod)(s); }

void exp_lanes(const double* x, double* y, size_t n) noexcept { HWY_DYNAMIC_DISPATCH(ExpLanes)(x, y, n); }

void sin_cos_half_turn_lanes(const double* x, double* sin_x, double* cos_x, size_t n) noexcept {
  HWY_DYNAMIC_DISPATCH(SinCosHalfTurnLanes)(x, sin_x, cos_x, n);
}

}  // namespace vorn
#endif
