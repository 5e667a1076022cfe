// The lane loops are plain code that the compiler vectorises; compiled once
// per instruction set and chosen at run time, they take the machine's widest
// vectors (no fused multiply-add: contraction is off, so every lane rounds as
// the scalar code would).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dsp/src/slot_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "dsp/src/slot_lanes.h"

HWY_BEFORE_NAMESPACE();
namespace vorn {
namespace HWY_NAMESPACE {

// Below this the rotation's absolute error (under 1e-14 after a run) could
// exceed 2 ulp of the value; such a sine is evaluated afresh.
constexpr double kRotationFloor = 1.52587890625e-05;  // 2^-16

namespace hn = hwy::HWY_NAMESPACE;

// The f32 rounding of f64 lanes, an overflow to infinity as static_cast
// gives it (the scalar target's own demotion saturates instead).
template <class DF, class V>
HWY_INLINE hn::Vec<DF> RoundF32(DF df, V v) {
#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128
  const hn::Rebind<double, DF> d;
  HWY_ALIGN double wide[hn::MaxLanes(d)];
  HWY_ALIGN float narrow[hn::MaxLanes(d)];
  hn::Store(v, d, wide);
  for (size_t i = 0; i < hn::Lanes(d); ++i) narrow[i] = static_cast<float>(wide[i]);
  return hn::Load(df, narrow);
#else
  return hn::DemoteTo(df, v);
#endif
}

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
  bool wide = false;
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

constexpr size_t kHot = 16;         // the lanes in whole vectors: four idle beside the twelve
constexpr uint32_t kDriftRows = 8;  // drifting samples retuned side by side

// What a drifting run's retunes read that stays put between them.
struct DriftConstants {
  HWY_ALIGN float pitch[kSlotLanes], here[kSlotLanes], multiply[kSlotLanes],
      base_hz[kSlotLanes], unclamped[kSlotLanes], steps[kSlotLanes];
  HWY_ALIGN double anchor_x[kSlotLanes], anchor_ratio[kSlotLanes], turn_step[kSlotLanes],
      step_cos[kSlotLanes], step_sin[kSlotLanes];
};

void drift_constants(const SlotLanes& l, const LanesDrift& drift, DriftConstants& k) {
  for (int i = 0; i < kSlotLanes; ++i) {
    k.pitch[i] = l.pitch[i];
    k.here[i] = l.here[i];
    k.multiply[i] = l.multiply[i];
    k.base_hz[i] = l.base_hz[i];
    k.unclamped[i] = l.unclamped[i];
    k.steps[i] = drift.steps[i];
    k.anchor_x[i] = l.anchor_x[i];
    k.anchor_ratio[i] = l.anchor_ratio[i];
    k.turn_step[i] = l.turn_step[i];
    k.step_cos[i] = l.step_cos[i];
    k.step_sin[i] = l.step_sin[i];
  }
}

// A row per sample: what the retune of that sample leaves for its sines, in
// whole vectors (the four idle lanes 0).
struct DriftRows {
  HWY_ALIGN double inc[kDriftRows][kHot], turn_cos[kDriftRows][kHot],
      turn_sin[kDriftRows][kHot], far[kDriftRows][kHot];
  HWY_ALIGN float ratio[kDriftRows][kSlotLanes];
  uint8_t wide[kDriftRows];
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
  r.wide[j] = l.wide;
}

// lanes_follow for `count` samples ahead, each after its offsets moved on by
// their steps, with the samples' retunes side by side: one sample's retune is
// a long chain of dependent steps, several fill the vector units. Every lane
// takes the retune's steps in their order; only the sticky flag and the
// samples whose pitch stayed put (which keep the last retune's values) go
// sample by sample. False, with nothing changed, where some sample's pitch
// leaves the near ratio's reach (a full evaluation of every lane at that
// sample): those samples take lanes_follow one by one.
bool DriftAhead(SlotLanes& l, const LanesDrift& drift, const DriftConstants& k, DriftRows& r,
                uint32_t count) {
  if (l.ratio_anchored == 0) return false;
  const hn::CappedTag<double, 4> d;  // as the retune's: three whole vectors
  const hn::Rebind<float, decltype(d)> df;
  const size_t n = hn::Lanes(d);
  HWY_ALIGN float off[kSlotLanes], cents[kDriftRows + 1][kSlotLanes];
  bool moved[kDriftRows];
  for (int i = 0; i < kSlotLanes; ++i) {
    off[i] = drift.offsets[i];
    cents[0][i] = l.cents[i];
  }
  const auto zero_f = hn::Zero(df);
  const auto g = hn::Set(df, drift.glide);
  for (uint32_t j = 0; j < count; ++j) {
    bool m = false;
    for (size_t i = 0; i < kSlotLanes; i += n) {
      const auto o = hn::Add(hn::Load(df, off + i), hn::Load(df, k.steps + i));
      hn::Store(o, df, off + i);
      const auto old = hn::Load(df, cents[j] + i);
      const auto c = hn::IfThenElse(hn::Ne(hn::Load(df, k.here + i), zero_f),
                                    hn::Add(hn::Add(hn::Load(df, k.pitch + i), o), g), old);
      m |= !hn::AllTrue(df, hn::Eq(c, old));  // a NaN moves
      hn::Store(c, df, cents[j + 1] + i);
    }
    moved[j] = m;
  }
  const auto one = hn::Set(d, 1.0), zero = hn::Zero(d);
  const auto hi = hn::Set(d, drift.half_rate), lo = hn::Set(d, -drift.half_rate);
  const auto inv = hn::Set(df, drift.inv_rate);
  const auto reach = hn::Set(d, kRatioNearReach);
  // Step by step over every sample, so each step's chains of the samples overlap.
  HWY_ALIGN double octaves[kDriftRows][kSlotLanes];
  bool within = true;
  for (uint32_t j = 0; j < count; ++j) {
    for (size_t i = 0; i < kSlotLanes; i += n) {
      const auto o = OctavesOf(d, df, hn::Load(df, cents[j + 1] + i), hn::Load(df, k.multiply + i));
      hn::Store(o, d, octaves[j] + i);
      within &= hn::AllTrue(d, hn::Le(hn::Abs(hn::Sub(o, hn::Load(d, k.anchor_x + i))), reach));
    }
  }
  if (!within) return false;
  for (uint32_t j = 0; j < count; ++j) {
    bool wide = false;
    for (size_t i = 0; i < kSlotLanes; i += n) {
      const auto ratio = NearRatio(d, df, hn::Load(d, octaves[j] + i), hn::Load(d, k.anchor_x + i),
                                   hn::Load(d, k.anchor_ratio + i));
      const auto inc = StepOf(d, df, ratio, hn::Load(df, k.base_hz + i), inv, lo, hi,
                              k.unclamped + i);
      hn::Store(ratio, df, r.ratio[j] + i);
      const auto step = hn::PromoteTo(d, inc);
      hn::Store(step, d, r.inc[j] + i);
      wide |= !hn::AllTrue(d, hn::Lt(hn::Abs(step), one));
    }
    r.wide[j] = wide ? 1 : 0;
  }
  for (uint32_t j = 0; j < count; ++j) {
    for (size_t i = 0; i < kSlotLanes; i += n) {
      hn::Vec<decltype(d)> tc, ts;
      const auto in_reach =
          TurnFrom(d, hn::Load(d, r.inc[j] + i), hn::Load(d, k.turn_step + i),
                   hn::Load(d, k.step_cos + i), hn::Load(d, k.step_sin + i), tc, ts);
      hn::Store(tc, d, r.turn_cos[j] + i);
      hn::Store(ts, d, r.turn_sin[j] + i);
      hn::Store(hn::IfThenElse(in_reach, zero, one), d, r.far[j] + i);  // the sample's own
    }
  }
  bool all_moved = true;
  for (uint32_t j = 0; j < count; ++j) all_moved &= moved[j];
  for (uint32_t j = 0; !all_moved && j < count; ++j) {
    if (!moved[j]) {
      // No retune: the sample keeps the one before it.
      for (int i = 0; i < kSlotLanes; ++i) {
        r.inc[j][i] = j > 0 ? r.inc[j - 1][i] : static_cast<double>(l.inc[i]);
        r.turn_cos[j][i] = j > 0 ? r.turn_cos[j - 1][i] : l.turn_cos[i];
        r.turn_sin[j][i] = j > 0 ? r.turn_sin[j - 1][i] : l.turn_sin[i];
        r.far[j][i] = j > 0 ? r.far[j - 1][i] : l.far[i];
        r.ratio[j][i] = j > 0 ? r.ratio[j - 1][i] : l.ratio[i];
      }
      r.wide[j] = j > 0 ? r.wide[j - 1] : l.wide;
    }
  }
  // The flag stays set from the first sample whose step left the rotation's
  // reach, up to the next anchor.
  HWY_ALIGN double far_before[kSlotLanes];
  for (int i = 0; i < kSlotLanes; ++i) far_before[i] = l.far[i];
  for (size_t i = 0; i < kSlotLanes; i += n) {
    auto f = hn::Load(d, far_before + i);
    for (uint32_t j = 0; j < count; ++j) {
      if (moved[j]) f = hn::Max(f, hn::Load(d, r.far[j] + i));
      hn::Store(f, d, r.far[j] + i);
    }
  }
  const uint32_t last = count - 1;
  for (int i = 0; i < kSlotLanes; ++i) {
    drift.offsets[i] = off[i];
    l.cents[i] = cents[count][i];
    l.ratio[i] = r.ratio[last][i];
    l.inc[i] = static_cast<float>(r.inc[last][i]);
    l.turn_cos[i] = r.turn_cos[last][i];
    l.turn_sin[i] = r.turn_sin[last][i];
    l.far[i] = r.far[last][i];
  }
  l.wide = r.wide[last];
  return true;
}

// lanes_step over a run of samples, on a copy of the per-sample state in
// whole vectors (four idle lanes beside the twelve) that stays in registers:
// Sum's and Advance's steps lane for lane. Each sample's lane products go to
// a column of `terms`; the sums then run across the samples side by side,
// still adding the slots in slot order.
void Run(SlotLanes& l, float motor, bool anchor, uint32_t frames, float* out,
         const LanesDrift* drift) {
  namespace hn = hwy::HWY_NAMESPACE;
  constexpr uint32_t kColumns = 32;
  auto drift_on = [&] {
    for (int i = 0; i < kSlotLanes; ++i) drift->offsets[i] += drift->steps[i];
    Follow(l, drift->offsets, drift->glide, drift->half_rate, drift->inv_rate);
  };
  // The first sample's pitch moves before the anchor reads its steps; without
  // an anchor it is retuned ahead with the others.
  if (drift != nullptr && anchor && frames > 0) drift_on();
  if (anchor) AnchorSines(l, true);
  HWY_ALIGN double phase[kHot] = {}, sine[kHot] = {}, cosine[kHot] = {}, tc[kHot] = {},
                   ts[kHot] = {}, env[kHot] = {}, step[kHot] = {}, inc[kHot] = {},
                   far[kHot] = {}, live[kHot] = {};
  HWY_ALIGN float gain[kHot] = {}, tube[kHot] = {}, recur[kHot] = {}, on[kHot] = {};
  for (int i = 0; i < kSlotLanes; ++i) {
    phase[i] = l.phase[i];
    sine[i] = l.sine[i];
    cosine[i] = l.cosine[i];
    tc[i] = l.turn_cos[i];
    ts[i] = l.turn_sin[i];
    env[i] = l.env[i];
    step[i] = l.env_step[i];
    inc[i] = static_cast<double>(l.inc[i]);
    far[i] = l.far[i];
    live[i] = l.live[i];
    gain[i] = l.gain[i];
    recur[i] = l.recur[i];
    on[i] = l.on[i];
    const float depth = l.tube[i];
    const float moved = 1.0f - motor * depth;
    tube[i] = depth > 0.0f ? moved : 1.0f;
  }
  const hn::ScalableTag<double> d;
  const hn::Rebind<float, decltype(d)> df;
  const size_t lanes = hn::Lanes(d);
  const auto one = hn::Set(d, 1.0), floor = hn::Set(d, kRotationFloor);
  const auto zero = hn::Zero(d);
  const auto zero_f = hn::Zero(df);
  bool wide = l.wide != 0;
  bool any = l.any_fresh != 0;
  HWY_ALIGN float terms[kSlotLanes][kColumns];
  HWY_ALIGN float sums[kColumns];
  // A drifting pitch: the retunes of a few samples go ahead of their sines
  // (they read nothing the sines write), each sample's steps and rotations
  // in a row of its own.
  const double *inc_of = inc, *tc_of = tc, *ts_of = ts, *far_of = far;
  DriftConstants constants;
  DriftRows rows;
  for (uint32_t j = 0; drift != nullptr && j < kDriftRows; ++j) {
    for (size_t i = kSlotLanes; i < kHot; ++i)
      rows.inc[j][i] = rows.turn_cos[j][i] = rows.turn_sin[j][i] = rows.far[j][i] = 0.0;
  }
  bool stale = true;  // the constants are taken again after a full retune
  uint32_t row = 0, rows_held = 0;
  for (uint32_t from = 0; from < frames; from += kColumns) {
    const uint32_t count = frames - from < kColumns ? frames - from : kColumns;
    for (uint32_t j = 0; j < count; ++j) {
      if (drift != nullptr && (from + j > 0 || !anchor)) {
        if (row == rows_held) {
          rows_held = count - j < kDriftRows ? count - j : kDriftRows;
          row = 0;
          if (stale) drift_constants(l, *drift, constants);
          stale = !DriftAhead(l, *drift, constants, rows, rows_held);
          for (uint32_t q = 0; stale && q < rows_held; ++q) {
            drift_on();
            drift_row(l, rows, q);
          }
        }
        inc_of = rows.inc[row];
        tc_of = rows.turn_cos[row];
        ts_of = rows.turn_sin[row];
        far_of = rows.far[row];
        wide = rows.wide[row] != 0;
        ++row;
      }
      if (any) {
        // Rare: a sine near zero, or a step beyond the rotation's reach.
        for (int i = 0; i < kSlotLanes; ++i) {
          l.phase[i] = phase[i];
          l.sine[i] = sine[i];
          l.cosine[i] = cosine[i];
        }
        AnchorSines(l, false);
        for (int i = 0; i < kSlotLanes; ++i) {
          sine[i] = l.sine[i];
          cosine[i] = l.cosine[i];
        }
      }
      HWY_ALIGN float o[kHot];
      for (size_t k = 0; k < kHot; k += lanes) {
        const auto e = hn::DemoteTo(df, hn::Load(d, env + k));
        const auto g = hn::IfThenElse(hn::Ne(hn::Load(df, recur + k), zero_f), e,
                                      hn::Load(df, gain + k));
        const auto v =
            hn::Mul(hn::Mul(hn::DemoteTo(df, hn::Load(d, sine + k)), g), hn::Load(df, tube + k));
        hn::Store(hn::IfThenElseZero(hn::Ne(hn::Load(df, on + k), zero_f), v), df, o + k);
      }
      for (int i = 0; i < kSlotLanes; ++i) terms[i][j] = o[i];
      bool fresh = false;
      for (size_t k = 0; k < kHot; k += lanes) {
        const auto p = hn::Add(hn::Load(d, phase + k), hn::Load(d, inc_of + k));
        if (wide) {
          hn::Store(hn::Sub(p, hn::Trunc(p)), d, phase + k);
        } else {
          // Both in (-1, 1): the sum lies in (-2, 2), where this is p - trunc(p).
          const auto low = hn::IfThenElse(hn::Le(p, hn::Neg(one)), hn::Add(p, one), p);
          hn::Store(hn::IfThenElse(hn::Ge(p, one), hn::Sub(p, one), low), d, phase + k);
        }
        const auto s0 = hn::Load(d, sine + k), c0 = hn::Load(d, cosine + k);
        const auto tck = hn::Load(d, tc_of + k), tsk = hn::Load(d, ts_of + k);
        const auto s1 = hn::Add(hn::Mul(s0, tck), hn::Mul(c0, tsk));
        hn::Store(s1, d, sine + k);
        hn::Store(hn::Sub(hn::Mul(c0, tck), hn::Mul(s0, tsk)), d, cosine + k);
        hn::Store(hn::Mul(hn::Load(d, env + k), hn::Load(d, step + k)), d, env + k);
        const auto moved = hn::Ne(hn::Load(d, far_of + k), zero);
        const auto small = hn::Not(hn::Ge(hn::Abs(s1), floor));
        const auto flagged = hn::And(hn::Ne(hn::Load(d, live + k), zero), hn::Or(moved, small));
        fresh |= !hn::AllFalse(d, flagged);
      }
      any = fresh;
      if (any) {
        for (int i = 0; i < kSlotLanes; ++i) {
          const double small = std::fabs(sine[i]) >= kRotationFloor ? far_of[i] : 2.0;
          l.fresh[i] = live[i] != 0.0 ? small : 0.0;
        }
      }
    }
    for (uint32_t j = 0; j < count; ++j) sums[j] = 0.0f;
    for (int i = 0; i < kSlotLanes; ++i)
      for (uint32_t j = 0; j < count; ++j) sums[j] += terms[i][j];
    for (uint32_t j = 0; j < count; ++j) out[from + j] = sums[j];
  }
  for (int i = 0; i < kSlotLanes; ++i) {
    l.phase[i] = phase[i];
    l.sine[i] = sine[i];
    l.cosine[i] = cosine[i];
    l.env[i] = env[i];
    if (!any) l.fresh[i] = 0.0;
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

void lanes_run(SlotLanes& lanes, float motor, bool anchor, uint32_t frames, float* out,
               const LanesDrift* drift) noexcept {
  HWY_DYNAMIC_DISPATCH(Run)(lanes, motor, anchor, frames, out, drift);
}

}  // namespace vorn
#endif
