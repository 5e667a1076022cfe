// The lane loops are plain code that the compiler vectorises; compiled once
// per instruction set and chosen at run time, they take the machine's widest
// vectors (no fused multiply-add: contraction is off, so every lane rounds as
// the scalar code would).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dsp/src/slot_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "dsp/src/slot_lanes.h"
#include "dsp/src/simd/round_inl.h"

HWY_BEFORE_NAMESPACE();
namespace vorn {
namespace HWY_NAMESPACE {

// Below this the rotation's absolute error (under 1e-14 after a run) could
// exceed 2 ulp of the value; such a sine is evaluated afresh.
constexpr double kRotationFloor = 1.52587890625e-05;  // 2^-16

namespace hn = hwy::HWY_NAMESPACE;

// The retune in explicit vectors of up to four lanes, f64 with the f32 of the
// same lanes beside it: the twelve lanes are three whole vectors on AVX2 and
// AVX-512 (the compiler's own loops split them into 8 and 4).
void Retune(SlotLanes& l, double half_rate, float inv_rate) {
  const hn::CappedTag<double, 4> d;
  const hn::Rebind<float, decltype(d)> df;
  const size_t n = hn::Lanes(d);
  static_assert(kSlotLanes % 4 == 0, "whole vectors of 1, 2 or 4 lanes");
  // A drifting or gliding pitch moves little from one sample to the next: its
  // ratio follows from the last full evaluation by a short series, and only a
  // pitch that moved out of the series' reach (or a NaN) is evaluated in full,
  // all lanes at once.
  HWY_ALIGN double octaves[kSlotLanes];
  bool far = l.ratio_anchored == 0;
  for (size_t i = 0; i < kSlotLanes; i += n) {
    // The divisor form stays a division: 1/1200 has no exact f32.
    const auto cents = hn::LoadU(df, l.cents + i);
    const auto x = hn::IfThenElse(hn::Ne(hn::LoadU(df, l.multiply + i), hn::Zero(df)),
                                  hn::Mul(cents, hn::Set(df, 0.0008333333535119891f)),
                                  hn::Div(cents, hn::Set(df, 1200.0f)));
    const auto o = hn::PromoteTo(d, x);
    hn::Store(o, d, octaves + i);
    const auto off = hn::Abs(hn::Sub(o, hn::LoadU(d, l.anchor_x + i)));
    far |= !hn::AllTrue(d, hn::Le(off, hn::Set(d, kRatioNearReach)));
  }
  if (far) {
    for (int i = 0; i < kSlotLanes; ++i) {
      l.anchor_x[i] = octaves[i];
      l.anchor_ratio[i] = exp2_lane(octaves[i]);
    }
    l.ratio_anchored = 1;
  }
  const auto one = hn::Set(d, 1.0);
  const auto hi = hn::Set(d, half_rate), lo = hn::Set(d, -half_rate);
  const auto inv = hn::Set(df, inv_rate);
  bool wide = false;
  for (size_t i = 0; i < kSlotLanes; i += n) {
    // exp2_near_lane, term by term.
    const auto y = hn::Mul(hn::Sub(hn::Load(d, octaves + i), hn::LoadU(d, l.anchor_x + i)),
                           hn::Set(d, 0.6931471805599453));
    const auto y2 = hn::Mul(y, y);
    const auto inner = hn::Add(hn::Add(hn::Set(d, 1.0 / 2.0), hn::Mul(y, hn::Set(d, 1.0 / 6.0))),
                               hn::Mul(y2, hn::Set(d, 1.0 / 24.0)));
    const auto p = hn::Add(hn::Add(one, y), hn::Mul(y2, inner));
    const auto ratio = RoundF32(df, hn::Mul(hn::LoadU(d, l.anchor_ratio + i), p));
    const auto unclamped = hn::Mul(ratio, hn::LoadU(df, l.base_hz + i));
    // Within half the rate the clamped step is the unclamped one (an f32
    // frequency survives the round trip through f64).
    auto inc = hn::Mul(unclamped, inv);
    const auto u = hn::PromoteTo(d, unclamped);
    const auto below = hn::Lt(u, lo), above = hn::Gt(u, hi);
    if (!hn::AllFalse(d, hn::Or(below, above))) {
      const auto f = hn::IfThenElse(below, lo, hn::IfThenElse(above, hi, u));
      inc = hn::IfThenElse(hn::Ne(hn::LoadU(df, l.unclamped + i), hn::Zero(df)), inc,
                           hn::Mul(RoundF32(df, f), inv));
    }
    hn::StoreU(ratio, df, l.ratio + i);
    hn::StoreU(inc, df, l.inc + i);
    // A step that moved a little since the anchor (a drifting or gliding
    // pitch) rotates by the anchor's rotation times the rotation by the
    // difference, taken afresh from the anchor each time so no error carries
    // over (turn_near_lane, term by term); a lane that moved farther is
    // evaluated afresh until the next anchor.
    const auto step = hn::PromoteTo(d, inc);
    const auto moved = hn::Sub(step, hn::LoadU(d, l.turn_step + i));
    const auto x = hn::Mul(moved, hn::Set(d, lanes_detail::kTwoPi));
    const auto z = hn::Mul(x, x);
    const auto ds = hn::Sub(x, hn::Mul(hn::Mul(x, z), hn::Set(d, 1.0 / 6.0)));
    const auto dc = hn::Sub(
        one, hn::Mul(z, hn::Sub(hn::Set(d, 1.0 / 2.0), hn::Mul(z, hn::Set(d, 1.0 / 24.0)))));
    const auto c = hn::LoadU(d, l.step_cos + i), s = hn::LoadU(d, l.step_sin + i);
    hn::StoreU(hn::Sub(hn::Mul(c, dc), hn::Mul(s, ds)), d, l.turn_cos + i);
    hn::StoreU(hn::Add(hn::Mul(s, dc), hn::Mul(c, ds)), d, l.turn_sin + i);
    const auto near = hn::Le(hn::Abs(moved), hn::Set(d, kTurnReach));  // false for a NaN
    hn::StoreU(hn::IfThenElse(near, hn::LoadU(d, l.far + i), one), d, l.far + i);
    wide |= !hn::AllTrue(d, hn::Lt(hn::Abs(step), one));
  }
  l.wide = wide ? 1 : 0;
}

// In the retune's vectors, so it reads the cents in the widths they were
// stored in.
void Follow(SlotLanes& l, const float* offsets, float glide, double half_rate, float inv_rate) {
  const hn::Rebind<float, hn::CappedTag<double, 4>> df;
  const size_t n = hn::Lanes(df);
  const auto g = hn::Set(df, glide);
  bool moved = false;
  for (size_t i = 0; i < kSlotLanes; i += n) {
    const auto pitch = hn::LoadU(df, l.pitch + i);
    const auto cents = offsets != nullptr ? hn::Add(hn::Add(pitch, hn::LoadU(df, offsets + i)), g)
                                          : hn::Add(pitch, g);
    const auto old = hn::LoadU(df, l.cents + i);
    const auto c = hn::IfThenElse(hn::Ne(hn::LoadU(df, l.here + i), hn::Zero(df)), cents, old);
    moved |= !hn::AllTrue(df, hn::Eq(c, old));  // a NaN moves
    hn::StoreU(c, df, l.cents + i);
  }
  if (moved) Retune(l, half_rate, inv_rate);
}

void AnchorSines(SlotLanes& l, bool all) {
  if (all) {
    for (int i = 0; i < kSlotLanes; ++i) sine_cosine_lane(l.phase[i], l.sine[i], l.cosine[i]);
    for (int i = 0; i < kSlotLanes; ++i) l.far[i] = 0.0;
    uint64_t moved = 0;
    for (int i = 0; i < kSlotLanes; ++i)
      moved |= std::bit_cast<uint64_t>(static_cast<double>(l.inc[i]) != l.turn_step[i] ? 1.0 : 0.0);
    for (int i = 0; moved != 0 && i < kSlotLanes; ++i) {
      if (static_cast<double>(l.inc[i]) == l.turn_step[i]) continue;
      double s, c;
      sine_cosine_lane(static_cast<double>(l.inc[i]), s, c);
      l.step_sin[i] = l.turn_sin[i] = s;
      l.step_cos[i] = l.turn_cos[i] = c;
      l.turn_step[i] = static_cast<double>(l.inc[i]);
    }
  } else {
    // A lane with a new step is evaluated afresh until the next anchor starts
    // its rotation, so only a small value needs its cosine too.
    double s[kSlotLanes];
    for (int i = 0; i < kSlotLanes; ++i) s[i] = sine_lane(l.phase[i]);
    for (int i = 0; i < kSlotLanes; ++i) {
      const double ns = s[i], os = l.sine[i];
      l.sine[i] = l.fresh[i] != 0.0 ? ns : os;
    }
    for (int i = 0; i < kSlotLanes; ++i)
      if (l.fresh[i] == 2.0) sine_cosine_lane(l.phase[i], l.sine[i], l.cosine[i]);
  }
  for (int i = 0; i < kSlotLanes; ++i) l.fresh[i] = 0.0;
  l.any_fresh = 0;
}

float Sum(SlotLanes& l, float motor) {
  float sine[kSlotLanes], env[kSlotLanes], out[kSlotLanes];
  for (int i = 0; i < kSlotLanes; ++i) {
    sine[i] = static_cast<float>(l.sine[i]);
    env[i] = static_cast<float>(l.env[i]);
  }
  for (int i = 0; i < kSlotLanes; ++i) {
    const float e = env[i], set = l.gain[i], depth = l.tube[i];
    const float g = l.recur[i] != 0.0f ? e : set;
    const float moved = 1.0f - motor * depth;
    const float tube = depth > 0.0f ? moved : 1.0f;
    const float o = sine[i] * g * tube;
    out[i] = l.on[i] != 0.0f ? o : 0.0f;
  }
  // In slot order; a silent lane adds +0, which leaves a sum that started at +0 unchanged.
  float s = 0.0f;
  for (int i = 0; i < kSlotLanes; ++i) s += out[i];
  return s;
}

void Advance(SlotLanes& l) {
  if (l.wide) {
    for (int i = 0; i < kSlotLanes; ++i) {
      l.phase[i] += l.inc[i];
      l.phase[i] -= std::trunc(l.phase[i]);
    }
  } else {
    // Both in (-1, 1): the sum lies in (-2, 2), where this is phase - trunc(phase).
    for (int i = 0; i < kSlotLanes; ++i) {
      const double p = l.phase[i] + static_cast<double>(l.inc[i]);
      const double down = p - 1.0, up = p + 1.0;
      const double low = p <= -1.0 ? up : p;
      l.phase[i] = p >= 1.0 ? down : low;
    }
  }
  for (int i = 0; i < kSlotLanes; ++i) {
    const double s = l.sine[i], c = l.cosine[i];
    l.sine[i] = s * l.turn_cos[i] + c * l.turn_sin[i];
    l.cosine[i] = c * l.turn_cos[i] - s * l.turn_sin[i];
  }
  for (int i = 0; i < kSlotLanes; ++i) l.env[i] *= l.env_step[i];
  // A silent lane never sounds again: its sine needs no care. A flag is +0
  // or a positive value, so its bits say which (reduced in the loop: a
  // reload of the flags just stored would wait on the stores).
  uint64_t any = 0;
  for (int i = 0; i < kSlotLanes; ++i) {
    const double small = std::fabs(l.sine[i]) >= kRotationFloor ? l.far[i] : 2.0;
    const double fresh = l.live[i] != 0.0 ? small : 0.0;
    l.fresh[i] = fresh;
    any |= std::bit_cast<uint64_t>(fresh);
  }
  l.any_fresh = any != 0 ? 1 : 0;
}

float Step(SlotLanes& l, float motor, bool anchor) {
  if (anchor || l.any_fresh) AnchorSines(l, anchor);
  const float s = Sum(l, motor);
  Advance(l);
  return s;
}

// Samples from j on into rows of `terms` (each sample's lane products), Sum's
// and Advance's steps lane for lane, until `count` or until some sine must
// be evaluated afresh (`any`, with the lanes flagged); returns the next j.
// The per-sample state stays in vectors of up to four lanes, in registers
// for the stretch (the twelve lanes are three whole vectors: wider ones
// would carry idle lanes). `Set`: some sounding gain is set per sample;
// `Tubed`: some lane has a tube factor (one of 1 leaves a product as it is).
template <bool kSet, bool kTubed>
HWY_INLINE uint32_t Rotate(SlotLanes& l, const float* tube_factor, bool always,
                           float (*terms)[kSlotLanes], uint32_t j, uint32_t count, bool& any) {
  const hn::CappedTag<double, 4> d;
  const hn::Rebind<float, decltype(d)> df;
  const hn::RebindToUnsigned<decltype(d)> du;
  using V = hn::Vec<decltype(d)>;
  using VF = hn::Vec<decltype(df)>;
  constexpr size_t kN = hn::MaxLanes(d);
  static_assert(kSlotLanes % kN == 0, "whole vectors of 1, 2 or 4 lanes");
  constexpr size_t kVectors = kSlotLanes / kN;
  const auto zero = hn::Zero(d), one = hn::Set(d, 1.0), minus_one = hn::Set(d, -1.0);
  const auto floor = hn::Set(d, kRotationFloor);
  const auto zero_f = hn::Zero(df);
  const auto all_f = hn::BitCast(df, hn::Set(hn::RebindToUnsigned<decltype(df)>(), ~0u));
  const auto magnitude = hn::BitCast(d, hn::Set(du, ~uint64_t{0} >> 1));
  V phase[kVectors], sine[kVectors], cosine[kVectors], env[kVectors];
  V tc[kVectors], ts[kVectors], step[kVectors], inc[kVectors];
  // Bit masks in vectors rather than mask registers, of which there are few:
  // a sounding lane's sine magnitude (else 0, and 1 beside it, so a silent
  // lane is never small), and the lanes whose product sounds.
  V abs_live[kVectors], dead_one[kVectors];
  VF gain[kVectors], tube[kVectors], on[kVectors], recur[kVectors];
  for (size_t v = 0; v < kVectors; ++v) {
    const size_t k = v * kN;
    phase[v] = hn::LoadU(d, l.phase + k);
    sine[v] = hn::LoadU(d, l.sine + k);
    cosine[v] = hn::LoadU(d, l.cosine + k);
    env[v] = hn::LoadU(d, l.env + k);
    tc[v] = hn::LoadU(d, l.turn_cos + k);
    ts[v] = hn::LoadU(d, l.turn_sin + k);
    step[v] = hn::LoadU(d, l.env_step + k);
    inc[v] = hn::PromoteTo(d, hn::LoadU(df, l.inc + k));
    const auto live = hn::Ne(hn::LoadU(d, l.live + k), zero);
    abs_live[v] = hn::IfThenElseZero(live, magnitude);
    dead_one[v] = hn::IfThenZeroElse(live, one);
    on[v] = hn::IfThenElseZero(hn::Ne(hn::LoadU(df, l.on + k), zero_f), all_f);
    if (kSet) {
      gain[v] = hn::LoadU(df, l.gain + k);
      recur[v] = hn::LoadU(df, l.recur + k);
    }
    if (kTubed) tube[v] = hn::LoadU(df, tube_factor + k);
  }
  const bool wide = l.wide != 0;
  do {
    float* row = terms[j];
    auto settled = hn::Not(hn::FirstN(d, 0));
    for (size_t v = 0; v < kVectors; ++v) {
      auto g = hn::DemoteTo(df, env[v]);
      if (kSet) g = hn::IfThenElse(hn::Ne(recur[v], zero_f), g, gain[v]);
      auto o = hn::Mul(hn::DemoteTo(df, sine[v]), g);
      if (kTubed) o = hn::Mul(o, tube[v]);
      hn::Store(hn::And(o, on[v]), df, row + v * kN);
      const auto p = hn::Add(phase[v], inc[v]);
      if (wide) {
        phase[v] = hn::Sub(p, hn::Trunc(p));
      } else {
        // Both in (-1, 1): the sum lies in (-2, 2), where this is p - trunc(p).
        const auto low = hn::IfThenElse(hn::Le(p, minus_one), hn::Add(p, one), p);
        phase[v] = hn::IfThenElse(hn::Ge(p, one), hn::Sub(p, one), low);
      }
      const auto s0 = sine[v], c0 = cosine[v];
      sine[v] = hn::Add(hn::Mul(s0, tc[v]), hn::Mul(c0, ts[v]));
      cosine[v] = hn::Sub(hn::Mul(c0, tc[v]), hn::Mul(s0, ts[v]));
      env[v] = hn::Mul(env[v], step[v]);
      // A NaN is small.
      const auto a = hn::Or(hn::And(sine[v], abs_live[v]), dead_one[v]);
      settled = hn::And(settled, hn::Ge(a, floor));
    }
    any = always || !hn::AllTrue(d, settled);
  } while (++j < count && !any);
  const auto two = hn::Set(d, 2.0);
  for (size_t v = 0; v < kVectors; ++v) {
    const size_t k = v * kN;
    hn::StoreU(phase[v], d, l.phase + k);
    hn::StoreU(sine[v], d, l.sine + k);
    hn::StoreU(cosine[v], d, l.cosine + k);
    hn::StoreU(env[v], d, l.env + k);
    if (any) {
      const auto far = hn::LoadU(d, l.far + k);
      const auto small = hn::IfThenElse(hn::Ge(hn::Abs(sine[v]), floor), far, two);
      hn::StoreU(hn::IfThenZeroElse(hn::Eq(dead_one[v], one), small), d, l.fresh + k);
    } else {
      hn::StoreU(zero, d, l.fresh + k);
    }
  }
  return j;
}

// The slot sums of `count` rows of lane products, each row added in slot
// order. Where the lanes are four to a vector, four rows at a time side by
// side: a 4x4 transpose per vector turns their lanes into columns.
HWY_INLINE void SumRows(const float (*terms)[kSlotLanes], uint32_t count, float* out) {
  uint32_t j = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::CappedTag<float, 4> df;
  if constexpr (hn::MaxLanes(df) == 4) {
    const hn::Repartition<double, decltype(df)> dd;
    for (; j + 4 <= count; j += 4) {
      auto sum = hn::Zero(df);
      for (size_t k = 0; k < kSlotLanes; k += 4) {
        const auto r0 = hn::Load(df, terms[j] + k), r1 = hn::Load(df, terms[j + 1] + k);
        const auto r2 = hn::Load(df, terms[j + 2] + k), r3 = hn::Load(df, terms[j + 3] + k);
        const auto t0 = hn::BitCast(dd, hn::InterleaveLower(df, r0, r1));
        const auto t1 = hn::BitCast(dd, hn::InterleaveLower(df, r2, r3));
        const auto t2 = hn::BitCast(dd, hn::InterleaveUpper(df, r0, r1));
        const auto t3 = hn::BitCast(dd, hn::InterleaveUpper(df, r2, r3));
        sum = hn::Add(sum, hn::BitCast(df, hn::InterleaveLower(dd, t0, t1)));
        sum = hn::Add(sum, hn::BitCast(df, hn::InterleaveUpper(dd, t0, t1)));
        sum = hn::Add(sum, hn::BitCast(df, hn::InterleaveLower(dd, t2, t3)));
        sum = hn::Add(sum, hn::BitCast(df, hn::InterleaveUpper(dd, t2, t3)));
      }
      hn::StoreU(sum, df, out + j);
    }
  }
#endif
  for (; j < count; ++j) {
    float s = 0.0f;
    for (int i = 0; i < kSlotLanes; ++i) s += terms[j][i];
    out[j] = s;
  }
}

// lanes_step over a run of samples: the rotation in stretches between the
// samples whose sines are evaluated afresh; each sample's lane products are
// then added in slot order.
void Run(SlotLanes& l, float motor, bool anchor, uint32_t frames, float* out) {
  constexpr uint32_t kRows = 32;
  if (anchor) AnchorSines(l, true);
  const hn::CappedTag<double, 4> d;
  const hn::Rebind<float, decltype(d)> df;
  constexpr size_t kN = hn::MaxLanes(d);
  const auto zero = hn::Zero(d);
  const auto zero_f = hn::Zero(df), one_f = hn::Set(df, 1.0f), motor_f = hn::Set(df, motor);
  bool always = false;   // a sounding lane's step is beyond the rotation's reach
  bool set = false;      // some sounding lane's gain is set per sample
  bool tubed = false;
  HWY_ALIGN float tube[kSlotLanes];
  for (size_t k = 0; k < kSlotLanes; k += kN) {
    const auto live = hn::Ne(hn::LoadU(d, l.live + k), zero);
    always |= !hn::AllFalse(d, hn::And(live, hn::Ne(hn::LoadU(d, l.far + k), zero)));
    const auto sounds = hn::Ne(hn::LoadU(df, l.on + k), zero_f);
    set |= !hn::AllFalse(df, hn::And(sounds, hn::Eq(hn::LoadU(df, l.recur + k), zero_f)));
    const auto depth = hn::LoadU(df, l.tube + k);
    const auto by = hn::Gt(depth, zero_f);
    tubed |= !hn::AllFalse(df, by);
    hn::Store(hn::IfThenElse(by, hn::Sub(one_f, hn::Mul(motor_f, depth)), one_f), df, tube + k);
  }
  bool any = l.any_fresh != 0;
  HWY_ALIGN float terms[kRows][kSlotLanes];
  for (uint32_t from = 0; from < frames; from += kRows) {
    const uint32_t count = frames - from < kRows ? frames - from : kRows;
    for (uint32_t j = 0; j < count;) {
      // Rare: a sine near zero, or a step beyond the rotation's reach.
      if (any) AnchorSines(l, false);
      j = set || tubed ? Rotate<true, true>(l, tube, always, terms, j, count, any)
                       : Rotate<false, false>(l, tube, always, terms, j, count, any);
    }
    // In slot order; a silent lane adds +0, which leaves a sum that started at +0 unchanged.
    SumRows(terms, count, out + from);
  }
  l.any_fresh = any ? 1 : 0;
}

}  // namespace HWY_NAMESPACE
}  // namespace vorn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vorn {
HWY_EXPORT(Retune);
HWY_EXPORT(Follow);
HWY_EXPORT(AnchorSines);
HWY_EXPORT(Sum);
HWY_EXPORT(Advance);
HWY_EXPORT(Step);
HWY_EXPORT(Run);

void lanes_retune(SlotLanes& lanes, double half_rate, float inv_rate) noexcept {
  HWY_DYNAMIC_DISPATCH(Retune)(lanes, half_rate, inv_rate);
}

void lanes_follow(SlotLanes& lanes, const float* offsets, float glide, double half_rate,
                  float inv_rate) noexcept {
  HWY_DYNAMIC_DISPATCH(Follow)(lanes, offsets, glide, half_rate, inv_rate);
}

void lanes_anchor_sines(SlotLanes& lanes, bool all) noexcept {
  HWY_DYNAMIC_DISPATCH(AnchorSines)(lanes, all);
}

float lanes_sum(SlotLanes& lanes, float motor) noexcept {
  return HWY_DYNAMIC_DISPATCH(Sum)(lanes, motor);
}

void lanes_advance(SlotLanes& lanes) noexcept { HWY_DYNAMIC_DISPATCH(Advance)(lanes); }

float lanes_step(SlotLanes& lanes, float motor, bool anchor) noexcept {
  return HWY_DYNAMIC_DISPATCH(Step)(lanes, motor, anchor);
}

void lanes_run(SlotLanes& lanes, float motor, bool anchor, uint32_t frames, float* out) noexcept {
  HWY_DYNAMIC_DISPATCH(Run)(lanes, motor, anchor, frames, out);
}

}  // namespace vorn
#endif
