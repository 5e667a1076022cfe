// The lane loops are plain code that the compiler vectorises; compiled once
// per instruction set and chosen at run time, they take the machine's widest
// vectors (no fused multiply-add: contraction is off, so every lane rounds as
// the scalar code would).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dsp/src/slot_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <type_traits>

#include "dsp/src/slot_lanes.h"
#include "dsp/src/simd/round_inl.h"

HWY_BEFORE_NAMESPACE();
namespace vorn {
namespace HWY_NAMESPACE {

// Below this the rotation's absolute error (under 1e-14 after a run) could
// exceed 2 ulp of the value; such a sine is evaluated afresh.
constexpr double kRotationFloor = 1.52587890625e-05;  // 2^-16

namespace hn = hwy::HWY_NAMESPACE;

// The retune's steps for one vector of lanes, shared by the retune of one
// sample and the retunes of a drifting run's samples side by side.

// The octaves of the cents: the divisor form stays a division (1/1200 has no
// exact f32).
template <class D, class DF>
HWY_INLINE hn::Vec<D> OctavesOf(D d, DF df, hn::Vec<DF> cents, hn::Vec<DF> multiply) {
  const auto x = hn::IfThenElse(hn::Ne(multiply, hn::Zero(df)),
                                hn::Mul(cents, hn::Set(df, 0.0008333333535119891f)),
                                hn::Div(cents, hn::Set(df, 1200.0f)));
  return hn::PromoteTo(d, x);
}

// f32 of the ratio from the last full evaluation (exp2_near_lane, term by term).
template <class D, class DF>
HWY_INLINE hn::Vec<DF> NearRatio(D d, DF df, hn::Vec<D> octaves, hn::Vec<D> anchor_x,
                                 hn::Vec<D> anchor_ratio) {
  const auto y = hn::Mul(hn::Sub(octaves, anchor_x), hn::Set(d, 0.6931471805599453));
  const auto y2 = hn::Mul(y, y);
  const auto inner = hn::Add(hn::Add(hn::Set(d, 1.0 / 2.0), hn::Mul(y, hn::Set(d, 1.0 / 6.0))),
                             hn::Mul(y2, hn::Set(d, 1.0 / 24.0)));
  const auto p = hn::Add(hn::Add(hn::Set(d, 1.0), y), hn::Mul(y2, inner));
  return RoundF32(df, hn::Mul(anchor_ratio, p));
}

// The step from the ratio. Within half the rate the clamped step is the
// unclamped one (an f32 frequency survives the round trip through f64).
template <class D, class DF>
HWY_INLINE hn::Vec<DF> StepOf(D d, DF df, hn::Vec<DF> ratio, hn::Vec<DF> base_hz,
                              hn::Vec<DF> inv, hn::Vec<D> lo, hn::Vec<D> hi,
                              const float* unclamped_flags) {
  const auto unclamped = hn::Mul(ratio, base_hz);
  auto inc = hn::Mul(unclamped, inv);
  const auto u = hn::PromoteTo(d, unclamped);
  const auto below = hn::Lt(u, lo), above = hn::Gt(u, hi);
  if (!hn::AllFalse(d, hn::Or(below, above))) {
    const auto f = hn::IfThenElse(below, lo, hn::IfThenElse(above, hi, u));
    inc = hn::IfThenElse(hn::Ne(hn::LoadU(df, unclamped_flags), hn::Zero(df)), inc,
                         hn::Mul(RoundF32(df, f), inv));
  }
  return inc;
}

// A step that moved a little since the anchor (a drifting or gliding pitch)
// rotates by the anchor's rotation times the rotation by the difference,
// taken afresh from the anchor each time so no error carries over
// (turn_near_lane, term by term); true where the step is within its reach
// (false for a NaN).
template <class D>
HWY_INLINE hn::Mask<D> TurnFrom(D d, hn::Vec<D> step, hn::Vec<D> turn_step, hn::Vec<D> c,
                                hn::Vec<D> s, hn::Vec<D>& turn_cos, hn::Vec<D>& turn_sin) {
  const auto moved = hn::Sub(step, turn_step);
  const auto x = hn::Mul(moved, hn::Set(d, lanes_detail::kTwoPi));
  const auto z = hn::Mul(x, x);
  const auto ds = hn::Sub(x, hn::Mul(hn::Mul(x, z), hn::Set(d, 1.0 / 6.0)));
  const auto dc = hn::Sub(hn::Set(d, 1.0), hn::Mul(z, hn::Sub(hn::Set(d, 1.0 / 2.0),
                                                              hn::Mul(z, hn::Set(d, 1.0 / 24.0)))));
  turn_cos = hn::Sub(hn::Mul(c, dc), hn::Mul(s, ds));
  turn_sin = hn::Add(hn::Mul(s, dc), hn::Mul(c, ds));
  return hn::Le(hn::Abs(moved), hn::Set(d, kTurnReach));
}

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
    const auto o = OctavesOf(d, df, hn::LoadU(df, l.cents + i), hn::LoadU(df, l.multiply + i));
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
  for (size_t i = 0; i < kSlotLanes; i += n) {
    const auto ratio = NearRatio(d, df, hn::Load(d, octaves + i), hn::LoadU(d, l.anchor_x + i),
                                 hn::LoadU(d, l.anchor_ratio + i));
    const auto inc =
        StepOf(d, df, ratio, hn::LoadU(df, l.base_hz + i), inv, lo, hi, l.unclamped + i);
    hn::StoreU(ratio, df, l.ratio + i);
    hn::StoreU(inc, df, l.inc + i);
    // A lane that moved beyond the rotation's reach is evaluated afresh until
    // the next anchor.
    const auto step = hn::PromoteTo(d, inc);
    hn::Vec<decltype(d)> tc, ts;
    const auto near = TurnFrom(d, step, hn::LoadU(d, l.turn_step + i), hn::LoadU(d, l.step_cos + i),
                               hn::LoadU(d, l.step_sin + i), tc, ts);
    hn::StoreU(tc, d, l.turn_cos + i);
    hn::StoreU(ts, d, l.turn_sin + i);
    hn::StoreU(hn::IfThenElse(near, hn::LoadU(d, l.far + i), one), d, l.far + i);
  }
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

// sine_kernel_exact, term by term.
template <class D>
HWY_INLINE hn::Vec<D> SineKernelExact(D d, hn::Vec<D> r) {
  constexpr double c3 = -1.0 / 6.0, c5 = 1.0 / 120.0, c7 = -1.0 / 5040.0, c9 = 1.0 / 362880.0,
                   c11 = -1.0 / 39916800.0, c13 = 1.0 / 6227020800.0, c15 = -1.0 / 1307674368000.0,
                   c17 = 1.0 / 355687428096000.0, c19 = -1.0 / 121645100408832000.0,
                   c21 = 1.0 / 51090942171709440000.0;
  const auto z = hn::Mul(r, r);
  auto p = hn::Add(hn::Set(d, c19), hn::Mul(z, hn::Set(d, c21)));
  for (const double c : {c17, c15, c13, c11, c9, c7, c5, c3})
    p = hn::Add(hn::Set(d, c), hn::Mul(z, p));
  return hn::Add(r, hn::Mul(hn::Mul(r, z), p));
}

// sine_cosine_lane, term by term.
template <class D>
HWY_INLINE void SineCosineTurns(D d, hn::Vec<D> turns, hn::Vec<D>& sine, hn::Vec<D>& cosine) {
  const auto shifter = hn::Set(d, lanes_detail::kShifter);
  const auto two_pi = hn::Set(d, lanes_detail::kTwoPi);
  const auto quarter = hn::Set(d, 0.25);
  const auto u = hn::Sub(turns, hn::Sub(hn::Add(turns, shifter), shifter));
  const auto a = hn::Abs(u);
  const auto w = hn::IfThenElse(hn::Gt(a, quarter), hn::Sub(hn::Set(d, 0.5), a), a);
  const auto s = SineKernelExact(d, hn::Mul(w, two_pi));
  sine = hn::IfThenElse(hn::Lt(u, hn::Zero(d)), hn::Neg(s), s);
  cosine = SineKernelExact(d, hn::Mul(hn::Sub(quarter, a), two_pi));
}

// exp2_lane, term by term.
template <class D>
HWY_INLINE hn::Vec<D> Exp2Lanes(D d, hn::Vec<D> x) {
  const hn::RebindToUnsigned<D> du;
  const auto low = hn::Set(d, -1000.0), high = hn::Set(d, 1000.0);
  const auto c = hn::IfThenElse(hn::Lt(x, low), low, hn::IfThenElse(hn::Gt(x, high), high, x));
  const auto shifter = hn::Set(d, lanes_detail::kShifter);
  const auto shifted = hn::Add(c, shifter);
  const auto k = hn::Sub(shifted, shifter);
  const auto y = hn::Mul(hn::Sub(c, k), hn::Set(d, 0.6931471805599453));
  auto p = hn::Add(hn::Set(d, 1.0 / 720.0), hn::Mul(y, hn::Set(d, 1.0 / 5040.0)));
  for (const double t : {1.0 / 120.0, 1.0 / 24.0, 1.0 / 6.0, 1.0 / 2.0, 1.0, 1.0})
    p = hn::Add(hn::Set(d, t), hn::Mul(y, p));
  const auto bits = hn::Add(hn::BitCast(du, shifted), hn::Set(du, uint64_t{1023}));
  return hn::Mul(p, hn::BitCast(d, hn::ShiftLeft<52>(bits)));
}

void DecaysAt(const SlotLanes& l, double h0, double* env) {
  const hn::CappedTag<double, 4> d;
  const auto h = hn::Set(d, h0);
  for (size_t i = 0; i < kSlotLanes; i += hn::Lanes(d)) {
    const auto attack = hn::LoadU(d, l.attack + i);
    const auto x = hn::Div(hn::Sub(h, attack), hn::Sub(hn::LoadU(d, l.decay + i), attack));
    const auto e = Exp2Lanes(d, hn::Mul(hn::LoadU(d, l.decay_octaves + i), x));
    hn::StoreU(hn::Mul(hn::LoadU(d, l.level + i), e), d, env + i);
  }
}

void AnchorSines(SlotLanes& l, bool all) {
  if (all) {
    for (int i = 0; i < kSlotLanes; ++i) sine_cosine_lane(l.phase[i], l.sine[i], l.cosine[i]);
    for (int i = 0; i < kSlotLanes; ++i) l.far[i] = 0.0;
    uint64_t moved = 0;
    for (int i = 0; i < kSlotLanes; ++i)
      moved |= std::bit_cast<uint64_t>(static_cast<double>(l.inc[i]) != l.turn_step[i] ? 1.0 : 0.0);
    // A drifting pitch moves every lane's step: all side by side, kept where
    // the step is new (a NaN is).
    const hn::CappedTag<double, 4> d;
    const hn::Rebind<float, decltype(d)> df;
    for (size_t i = 0; moved != 0 && i < kSlotLanes; i += hn::Lanes(d)) {
      const auto step = hn::PromoteTo(d, hn::LoadU(df, l.inc + i));
      const auto next = hn::Not(hn::Eq(step, hn::LoadU(d, l.turn_step + i)));
      hn::Vec<decltype(d)> s, c;
      SineCosineTurns(d, step, s, c);
      hn::StoreU(hn::IfThenElse(next, s, hn::LoadU(d, l.step_sin + i)), d, l.step_sin + i);
      hn::StoreU(hn::IfThenElse(next, s, hn::LoadU(d, l.turn_sin + i)), d, l.turn_sin + i);
      hn::StoreU(hn::IfThenElse(next, c, hn::LoadU(d, l.step_cos + i)), d, l.step_cos + i);
      hn::StoreU(hn::IfThenElse(next, c, hn::LoadU(d, l.turn_cos + i)), d, l.turn_cos + i);
      hn::StoreU(hn::IfThenElse(next, step, hn::LoadU(d, l.turn_step + i)), d, l.turn_step + i);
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
  // As the slot-by-slot path wraps it; a short chain from one sample's phase
  // to the next.
  for (int i = 0; i < kSlotLanes; ++i) {
    l.phase[i] += l.inc[i];
    l.phase[i] -= std::trunc(l.phase[i]);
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

constexpr uint32_t kDriftRows = 32;  // drifting samples retuned side by side
// The lanes of two rows: the retunes of a run's samples go through their rows
// as one array, so a vector of 1, 2, 4 or 8 lanes meets each lane's constants
// at an offset within this many.
constexpr size_t kDriftPeriod = 2 * kSlotLanes;

// What a drifting run's retunes read that stays put between them; the ones
// read lane by lane through the rows twice over.
struct DriftConstants {
  HWY_ALIGN float pitch[kSlotLanes], here[kSlotLanes], steps[kSlotLanes];
  HWY_ALIGN float multiply[kDriftPeriod], base_hz[kDriftPeriod], unclamped[kDriftPeriod];
  HWY_ALIGN double anchor_x[kDriftPeriod], anchor_ratio[kDriftPeriod],
      turn_step[kDriftPeriod], step_cos[kDriftPeriod], step_sin[kDriftPeriod];
  uint8_t any_multiply = 0, all_multiply = 0;  // among the lanes
};

void drift_constants(const SlotLanes& l, const LanesDrift& drift, DriftConstants& k) {
  for (int i = 0; i < kSlotLanes; ++i) {
    k.pitch[i] = l.pitch[i];
    k.here[i] = l.here[i];
    k.steps[i] = drift.steps[i];
  }
  bool any = false, all = true;
  for (size_t e = 0; e < kDriftPeriod; e += kSlotLanes) {
    for (int i = 0; i < kSlotLanes; ++i) {
      k.multiply[e + i] = l.multiply[i];
      k.base_hz[e + i] = l.base_hz[i];
      k.unclamped[e + i] = l.unclamped[i];
      k.anchor_x[e + i] = l.anchor_x[i];
      k.anchor_ratio[e + i] = l.anchor_ratio[i];
      k.turn_step[e + i] = l.turn_step[i];
      k.step_cos[e + i] = l.step_cos[i];
      k.step_sin[e + i] = l.step_sin[i];
    }
  }
  for (int i = 0; i < kSlotLanes; ++i) {
    any |= l.multiply[i] != 0.0f;
    all &= l.multiply[i] != 0.0f;
  }
  k.any_multiply = any ? 1 : 0;
  k.all_multiply = all ? 1 : 0;
}

// A row per sample: what the retune of that sample leaves for its sines; one
// row more, which the last vector through the rows may reach into.
struct DriftRows {
  HWY_ALIGN double inc[kDriftRows + 1][kSlotLanes], turn_cos[kDriftRows + 1][kSlotLanes],
      turn_sin[kDriftRows + 1][kSlotLanes], far[kDriftRows + 1][kSlotLanes];
  HWY_ALIGN float ratio[kDriftRows + 1][kSlotLanes];
  uint8_t always[kDriftRows];  // some sounding lane's step is beyond the rotation's reach
};

// The row of a sample from the lanes as lanes_follow left them.
void drift_row(const SlotLanes& l, DriftRows& r, uint32_t j) {
  for (int i = 0; i < kSlotLanes; ++i) {
    r.inc[j][i] = static_cast<double>(l.inc[i]);
    r.turn_cos[j][i] = l.turn_cos[i];
    r.turn_sin[j][i] = l.turn_sin[i];
    r.far[j][i] = l.far[i];
    r.ratio[j][i] = l.ratio[i];
  }
}

// The octaves of the cents in OctavesOf's steps, only the form every lane
// takes where they all take one.
constexpr int kOctavesEither = 0, kOctavesMultiplied = 1, kOctavesDivided = 2;
template <class D, class DF, class Form>
HWY_INLINE hn::Vec<D> DriftOctaves(D d, DF df, hn::Vec<DF> cents, const float* multiply, Form) {
  if constexpr (Form::value == kOctavesMultiplied)
    return hn::PromoteTo(d, hn::Mul(cents, hn::Set(df, 0.0008333333535119891f)));
  if constexpr (Form::value == kOctavesDivided)
    return hn::PromoteTo(d, hn::Div(cents, hn::Set(df, 1200.0f)));
  return OctavesOf(d, df, cents, hn::Load(df, multiply));
}

// lanes_follow for `count` samples ahead, each after its offsets moved on by
// their steps, with the samples' retunes side by side: one sample's retune is
// a long chain of dependent steps, several fill the vector units. Every lane
// takes the retune's steps in their order, through the rows as one array. A
// sample whose pitch stayed put is retuned all the same: from the same cents
// and constants the retune gives the values it left, and the sticky flag
// takes the same one again. False, with the lanes and the offsets untouched,
// where some sample's pitch leaves the near ratio's reach (a full evaluation
// of every lane at that sample): those samples take lanes_follow one by one.
bool DriftAhead(SlotLanes& l, const LanesDrift& drift, const DriftConstants& k, DriftRows& r,
                uint32_t first, uint32_t count) {
  if (l.ratio_anchored == 0) return false;
  const hn::CappedTag<double, 8> d;
  const hn::Rebind<float, decltype(d)> df;
  // A row's cents in the widest vectors up to sixteen lanes (with sixteen or
  // eight, the last has four idle lanes).
  const hn::CappedTag<float, 16> dr;
  constexpr size_t nr = hn::MaxLanes(dr);
  static_assert(kDriftPeriod % 8 == 0 && kSlotLanes % 4 == 0, "whole vectors");
  constexpr size_t kRowVectors = (kSlotLanes + nr - 1) / nr;
  // The lanes of a row's last vector that hold slots.
  constexpr size_t kRowTail = kSlotLanes - (kRowVectors - 1) * nr;
  const auto row_tail = hn::FirstN(dr, kRowTail);
  auto load_row = [&](const float* p, size_t v) {
    return v + 1 < kRowVectors || kRowTail == nr ? hn::LoadU(dr, p + v * nr)
                                                 : hn::MaskedLoad(row_tail, dr, p + v * nr);
  };
  // The cents of the samples' rows, and a copy of the last row the last
  // vector may reach into; a row's last vector may write into the next row
  // (rows are written in order) or the idle lanes past them.
  constexpr size_t kRowSpill = nr - kRowTail;
  HWY_ALIGN float off[kSlotLanes + kRowSpill];
  HWY_ALIGN float cents_rows[(kDriftRows + 1) * kSlotLanes + kRowSpill];
  auto cents = [&](uint32_t j) { return cents_rows + j * kSlotLanes; };
  using VR = hn::Vec<decltype(dr)>;
  VR o[kRowVectors], old[kRowVectors], pitch[kRowVectors], step[kRowVectors];
  decltype(hn::Eq(o[0], o[0])) here[kRowVectors];
  const auto g = hn::Set(dr, drift.glide);
  for (size_t v = 0; v < kRowVectors; ++v) {
    o[v] = load_row(drift.offsets, v);
    old[v] = load_row(l.cents, v);
    here[v] = hn::Ne(load_row(k.here, v), hn::Zero(dr));
    pitch[v] = load_row(k.pitch, v);
    step[v] = load_row(k.steps, v);
  }
  // Row by row, each row's vectors side by side (each offset is a chain of sums).
  for (uint32_t j = 0; j < count; ++j) {
    for (size_t v = 0; v < kRowVectors; ++v) {
      o[v] = hn::Add(o[v], step[v]);
      hn::StoreU(hn::IfThenElse(here[v], hn::Add(hn::Add(pitch[v], o[v]), g), old[v]), dr,
                 cents(j) + v * nr);
    }
  }
  for (size_t v = 0; v < kRowVectors; ++v) {
    hn::StoreU(hn::LoadU(dr, cents(count - 1) + v * nr), dr, cents(count) + v * nr);
    hn::StoreU(o[v], dr, off + v * nr);
  }
  const size_t total = count * kSlotLanes;
  // Whole vectors over the rows; the lanes past them repeat the last row's.
  HWY_ALIGN double octaves[(kDriftRows + 1) * kSlotLanes];
  const float* flat_cents = cents_rows;
  const auto reach = hn::Set(d, kRatioNearReach);
  // Runs body(e, c) for the vector at e of the rows, its lanes' constants at
  // c, the whole periods without a check of the end.
  constexpr size_t kN = hn::MaxLanes(d);
  auto each = [total](auto&& body) {
    size_t p = 0;
    for (; p + kDriftPeriod <= total; p += kDriftPeriod)
      for (size_t c = 0; c < kDriftPeriod; c += kN) body(p + c, c);
    for (size_t c = 0; p + c < total; c += kN) body(p + c, c);
  };
  auto out_of_reach = hn::FirstN(d, 0);
  auto octaves_of = [&](auto form) {
    each([&](size_t e, size_t c) {
      const auto o = DriftOctaves(d, df, hn::Load(df, flat_cents + e), k.multiply + c, form);
      hn::Store(o, d, octaves + e);
      // A NaN is out of reach.
      const auto off_anchor = hn::Abs(hn::Sub(o, hn::Load(d, k.anchor_x + c)));
      out_of_reach = hn::Or(out_of_reach, hn::Not(hn::Le(off_anchor, reach)));
    });
  };
  if (k.all_multiply) {
    octaves_of(std::integral_constant<int, kOctavesMultiplied>{});
  } else if (k.any_multiply) {
    octaves_of(std::integral_constant<int, kOctavesEither>{});
  } else {
    octaves_of(std::integral_constant<int, kOctavesDivided>{});
  }
  if (!hn::AllFalse(d, out_of_reach)) return false;
  const auto one = hn::Set(d, 1.0), zero = hn::Zero(d);
  const auto hi = hn::Set(d, drift.half_rate), lo = hn::Set(d, -drift.half_rate);
  const auto inv = hn::Set(df, drift.inv_rate);
  double* inc_rows = r.inc[first];
  double* cos_rows = r.turn_cos[first];
  double* sin_rows = r.turn_sin[first];
  double* far_rows = r.far[first];
  float* ratio_rows = r.ratio[first];
  // Stage by stage through the rows: each stage's chain of dependent steps is
  // short and its vectors are independent, so many are in flight at once (one
  // vector's whole retune is a chain too long for that).
  each([&](size_t e, size_t c) {
    hn::StoreU(NearRatio(d, df, hn::Load(d, octaves + e), hn::Load(d, k.anchor_x + c),
                         hn::Load(d, k.anchor_ratio + c)),
               df, ratio_rows + e);
  });
  // The steps unclamped first, which they are wherever every frequency is
  // within half the rate; in full only where some is not.
  auto beyond = hn::FirstN(d, 0);
  each([&](size_t e, size_t c) {
    const auto unclamped = hn::Mul(hn::LoadU(df, ratio_rows + e), hn::Load(df, k.base_hz + c));
    hn::StoreU(hn::PromoteTo(d, hn::Mul(unclamped, inv)), d, inc_rows + e);
    beyond = hn::Or(beyond, hn::Gt(hn::Abs(hn::PromoteTo(d, unclamped)), hi));  // lo is -hi
  });
  if (!hn::AllFalse(d, beyond)) {
    each([&](size_t e, size_t c) {
      const auto inc = StepOf(d, df, hn::LoadU(df, ratio_rows + e), hn::Load(df, k.base_hz + c),
                              inv, lo, hi, k.unclamped + c);
      hn::StoreU(hn::PromoteTo(d, inc), d, inc_rows + e);
    });
  }
  auto beyond_reach = hn::FirstN(d, 0);
  each([&](size_t e, size_t c) {
    const auto step = hn::LoadU(d, inc_rows + e);
    hn::Vec<decltype(d)> tc, ts;
    const auto in_reach = TurnFrom(d, step, hn::Load(d, k.turn_step + c),
                                   hn::Load(d, k.step_cos + c), hn::Load(d, k.step_sin + c),
                                   tc, ts);
    hn::StoreU(tc, d, cos_rows + e);
    hn::StoreU(ts, d, sin_rows + e);
    hn::StoreU(hn::IfThenElse(in_reach, zero, one), d, far_rows + e);  // the sample's own
    beyond_reach = hn::Or(beyond_reach, hn::Not(in_reach));
  });
  // The flag stays set from the first sample whose step left the rotation's
  // reach, up to the next anchor.
  const hn::CappedTag<double, 4> dq;
  const size_t nq = hn::Lanes(dq);
  bool sticky = !hn::AllFalse(d, beyond_reach);
  for (size_t i = 0; !sticky && i < kSlotLanes; i += nq)
    sticky = !hn::AllTrue(dq, hn::Eq(hn::LoadU(dq, l.far + i), hn::Zero(dq)));
  for (size_t i = 0; sticky && i < kSlotLanes; i += nq) {  // else every flag is 0 already
    auto f = hn::LoadU(dq, l.far + i);
    for (uint32_t j = 0; j < count; ++j) {
      f = hn::Max(f, hn::Load(dq, r.far[first + j] + i));
      hn::Store(f, dq, r.far[first + j] + i);
    }
  }
  const uint32_t last = first + count - 1;
  for (int i = 0; i < kSlotLanes; ++i) {
    drift.offsets[i] = off[i];
    l.cents[i] = cents(count - 1)[i];
    l.ratio[i] = r.ratio[last][i];
    l.inc[i] = static_cast<float>(r.inc[last][i]);
    l.turn_cos[i] = r.turn_cos[last][i];
    l.turn_sin[i] = r.turn_sin[last][i];
    l.far[i] = r.far[last][i];
  }
  return true;
}

// Samples from j on into rows of `terms` (each sample's lane products), Sum's
// and Advance's steps lane for lane, until `count` or until some sine must
// be evaluated afresh (`any`, with the lanes flagged); returns the next j.
// The per-sample state stays in vectors, in registers for the stretch: three
// of four lanes, or where the machine has eight, one whole and one of four
// lanes and four idle ones that read and write nothing (fewer operations
// than three of four). `Set`: some sounding gain is set per sample; `Tubed`:
// some lane has a tube factor (one of 1 leaves a product as it is). `Drift`:
// each sample's steps and rotations come from its row of `rows`, sample j's
// at j - base.
template <bool kSet, bool kTubed, bool kDrift>
HWY_INLINE uint32_t Rotate(SlotLanes& l, const float* tube_factor, bool always,
                           float (*terms)[kSlotLanes], uint32_t j, uint32_t count, bool& any,
                           const DriftRows* rows, uint32_t base) {
  constexpr size_t kWide = hn::MaxLanes(hn::CappedTag<double, 8>()) == 8 ? 8 : 4;
  const hn::CappedTag<double, kWide> d;
  const hn::Rebind<float, decltype(d)> df;
  const hn::RebindToUnsigned<decltype(d)> du;
  using V = hn::Vec<decltype(d)>;
  using VF = hn::Vec<decltype(df)>;
  constexpr size_t kN = hn::MaxLanes(d);
  static_assert(kSlotLanes % 4 == 0 && kN <= 8, "vectors of 1, 2, 4 or 8 lanes");
  constexpr size_t kVectors = (kSlotLanes + kN - 1) / kN;
  // The lanes of the last vector that hold slots.
  constexpr size_t kTail = kSlotLanes - (kVectors - 1) * kN;
  const auto tail = hn::FirstN(d, kTail);
  const auto tail_f = hn::FirstN(df, kTail);
  auto load = [&](const double* p, size_t v) {
    return v + 1 < kVectors || kTail == kN ? hn::LoadU(d, p + v * kN)
                                           : hn::MaskedLoad(tail, d, p + v * kN);
  };
  auto load_f = [&](const float* p, size_t v) {
    return v + 1 < kVectors || kTail == kN ? hn::LoadU(df, p + v * kN)
                                           : hn::MaskedLoad(tail_f, df, p + v * kN);
  };
  auto store = [&](V x, double* p, size_t v) {
    if (v + 1 < kVectors || kTail == kN) {
      hn::StoreU(x, d, p + v * kN);
    } else {
      hn::BlendedStore(x, tail, d, p + v * kN);
    }
  };
  const auto zero = hn::Zero(d), one = hn::Set(d, 1.0);
  const auto floor = hn::Set(d, kRotationFloor);
  const auto zero_f = hn::Zero(df);
  const auto all_f = hn::BitCast(df, hn::Set(hn::RebindToUnsigned<decltype(df)>(), ~0u));
  const auto magnitude = hn::BitCast(d, hn::Set(du, ~uint64_t{0} >> 1));
  V phase[kVectors], sine[kVectors], cosine[kVectors], env[kVectors];
  V tc[kVectors], ts[kVectors], step[kVectors], inc[kVectors];
  // Bit masks in vectors rather than mask registers, of which there are few:
  // a sounding lane's sine magnitude (else 0, and 1 beside it, so a silent
  // or idle lane is never small), and the lanes whose product sounds.
  V abs_live[kVectors], dead_one[kVectors];
  VF gain[kVectors], tube[kVectors], on[kVectors], recur[kVectors];
  for (size_t v = 0; v < kVectors; ++v) {
    phase[v] = load(l.phase, v);
    sine[v] = load(l.sine, v);
    cosine[v] = load(l.cosine, v);
    env[v] = load(l.env, v);
    if (!kDrift) {
      tc[v] = load(l.turn_cos, v);
      ts[v] = load(l.turn_sin, v);
      inc[v] = hn::PromoteTo(d, load_f(l.inc, v));
    }
    step[v] = load(l.env_step, v);
    const auto live = hn::Ne(load(l.live, v), zero);
    abs_live[v] = hn::IfThenElseZero(live, magnitude);
    dead_one[v] = hn::IfThenZeroElse(live, one);
    on[v] = hn::IfThenElseZero(hn::Ne(load_f(l.on, v), zero_f), all_f);
    if (kSet) {
      gain[v] = load_f(l.gain, v);
      recur[v] = load_f(l.recur, v);
    }
    if (kTubed) tube[v] = load_f(tube_factor, v);
  }
  do {
    if (kDrift) {
      const uint32_t r = j - base;
      for (size_t v = 0; v < kVectors; ++v) {
        inc[v] = load(rows->inc[r], v);
        tc[v] = load(rows->turn_cos[r], v);
        ts[v] = load(rows->turn_sin[r], v);
      }
      always = rows->always[r] != 0;
    }
    float* row = terms[j];
    auto settled = hn::Not(hn::FirstN(d, 0));
    for (size_t v = 0; v < kVectors; ++v) {
      auto g = hn::DemoteTo(df, env[v]);
      if (kSet) g = hn::IfThenElse(hn::Ne(recur[v], zero_f), g, gain[v]);
      auto o = hn::Mul(hn::DemoteTo(df, sine[v]), g);
      if (kTubed) o = hn::Mul(o, tube[v]);
      if (v + 1 < kVectors || kTail == kN) {
        hn::StoreU(hn::And(o, on[v]), df, row + v * kN);
      } else {
        hn::BlendedStore(hn::And(o, on[v]), tail_f, df, row + v * kN);
      }
      const auto p = hn::Add(phase[v], inc[v]);
      phase[v] = hn::Sub(p, hn::Trunc(p));  // as Advance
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
  // The flags of the last sample's own retune.
  const double* far = kDrift ? rows->far[j - 1 - base] : l.far;
  for (size_t v = 0; v < kVectors; ++v) {
    store(phase[v], l.phase, v);
    store(sine[v], l.sine, v);
    store(cosine[v], l.cosine, v);
    store(env[v], l.env, v);
    if (any) {
      const auto small = hn::IfThenElse(hn::Ge(hn::Abs(sine[v]), floor), load(far, v), two);
      store(hn::IfThenZeroElse(hn::Eq(dead_one[v], one), small), l.fresh, v);
    } else {
      store(zero, l.fresh, v);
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
// then added in slot order. A drifting pitch's retunes go ahead of the sines
// in blocks of rows (they read nothing the sines write).
void Run(SlotLanes& l, float motor, bool anchor, uint32_t frames, float* out,
         const LanesDrift* drift) {
  constexpr uint32_t kRows = 32;
  auto drift_on = [&] {
    for (int i = 0; i < kSlotLanes; ++i) drift->offsets[i] += drift->steps[i];
    Follow(l, drift->offsets, drift->glide, drift->half_rate, drift->inv_rate);
  };
  // The first sample's pitch moves before the anchor reads its steps; without
  // an anchor it is retuned ahead with the others.
  if (drift != nullptr && anchor && frames > 0) drift_on();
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
  DriftConstants constants;
  DriftRows rows;
  bool stale = true;  // the constants are taken again after a full retune
  uint32_t row0 = 0, held = 0;  // the samples the rows hold
  // The rows of the samples from s on within this chunk of `count`.
  auto drift_ahead = [&](uint32_t s, uint32_t count) {
    const uint32_t n = count < kDriftRows ? count : kDriftRows;
    uint32_t first = 0;
    if (s == 0 && anchor) drift_row(l, rows, first++);  // retuned before the anchor
    if (first < n) {
      if (stale) drift_constants(l, *drift, constants);
      stale = !DriftAhead(l, *drift, constants, rows, first, n - first);
      for (uint32_t q = first; stale && q < n; ++q) {
        drift_on();
        drift_row(l, rows, q);
      }
    }
    auto always_at = [&](uint32_t q) {
      bool far = false;
      for (size_t k = 0; k < kSlotLanes; k += kN) {
        const auto live = hn::Ne(hn::LoadU(d, l.live + k), zero);
        far |= !hn::AllFalse(d, hn::And(live, hn::Ne(hn::Load(d, rows.far[q] + k), zero)));
      }
      return far;
    };
    // The flags only get set from one row to the next (no anchor among them):
    // if the last row has none, neither has any before it.
    const bool last = always_at(n - 1);
    for (uint32_t q = 0; q < n; ++q) rows.always[q] = last && always_at(q) ? 1 : 0;
    row0 = s;
    held = n;
  };
  for (uint32_t from = 0; from < frames; from += kRows) {
    const uint32_t count = frames - from < kRows ? frames - from : kRows;
    for (uint32_t j = 0; j < count;) {
      if (drift != nullptr && from + j == row0 + held) drift_ahead(from + j, count - j);
      // Rare: a sine near zero, or a step beyond the rotation's reach.
      if (any) AnchorSines(l, false);
      if (drift != nullptr) {
        const uint32_t base = row0 - from, end = base + held;
        j = set || tubed
                ? Rotate<true, true, true>(l, tube, always, terms, j, end, any, &rows, base)
                : Rotate<false, false, true>(l, tube, always, terms, j, end, any, &rows, base);
      } else {
        j = set || tubed
                ? Rotate<true, true, false>(l, tube, always, terms, j, count, any, nullptr, 0)
                : Rotate<false, false, false>(l, tube, always, terms, j, count, any, nullptr, 0);
      }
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
HWY_EXPORT(DecaysAt);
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

void lanes_decays_at(const SlotLanes& lanes, double h0, double* env) noexcept {
  HWY_DYNAMIC_DISPATCH(DecaysAt)(lanes, h0, env);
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

void lanes_run(SlotLanes& lanes, float motor, bool anchor, uint32_t frames, float* out,
               const LanesDrift* drift) noexcept {
  HWY_DYNAMIC_DISPATCH(Run)(lanes, motor, anchor, frames, out, drift);
}

}  // namespace vorn
#endif
