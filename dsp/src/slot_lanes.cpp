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

// Each loop keeps to one width where it can, so the f64 ones take whole
// vectors.
void Retune(SlotLanes& l, double half_rate, float inv_rate) {
  float x[kSlotLanes];
  for (int i = 0; i < kSlotLanes; ++i) {
    // The divisor form stays a division: 1/1200 has no exact f32.
    const float cents = l.cents[i];
    x[i] = l.multiply[i] != 0.0f ? cents * 0.0008333333535119891f : cents / 1200.0f;
  }
  // A drifting or gliding pitch moves little from one sample to the next: its
  // ratio follows from the last full evaluation by a short series, and only a
  // pitch that moved out of the series' reach (or a NaN) is evaluated in full,
  // all lanes at once.
  double octaves[kSlotLanes];
  for (int i = 0; i < kSlotLanes; ++i) octaves[i] = static_cast<double>(x[i]);
  // The flags reduce as the bits of +0 or 1 (the cheapest reduction).
  uint64_t far = l.ratio_anchored == 0 ? 1 : 0;
  for (int i = 0; i < kSlotLanes; ++i) {
    const bool near = std::fabs(octaves[i] - l.anchor_x[i]) <= kRatioNearReach;
    far |= std::bit_cast<uint64_t>(near ? 0.0 : 1.0);
  }
  if (far != 0) {
    for (int i = 0; i < kSlotLanes; ++i) {
      l.anchor_x[i] = octaves[i];
      l.anchor_ratio[i] = exp2_lane(octaves[i]);
    }
    l.ratio_anchored = 1;
  }
  double ratio[kSlotLanes];
  for (int i = 0; i < kSlotLanes; ++i)
    ratio[i] = l.anchor_ratio[i] * exp2_near_lane(octaves[i] - l.anchor_x[i]);
  double step[kSlotLanes];
  for (int i = 0; i < kSlotLanes; ++i) {
    const float r = static_cast<float>(ratio[i]);
    const float unclamped = r * l.base_hz[i];
    const double u = static_cast<double>(unclamped);
    const double f = u < -half_rate ? -half_rate : (u > half_rate ? half_rate : u);
    const float inc =
        l.unclamped[i] != 0.0f ? unclamped * inv_rate : static_cast<float>(f) * inv_rate;
    l.ratio[i] = r;
    l.inc[i] = inc;
    step[i] = static_cast<double>(inc);
  }
  // A step that moved a little since the anchor (a drifting or gliding
  // pitch) rotates by the anchor's rotation times the rotation by the
  // difference, taken afresh from the anchor each time so no error carries
  // over; a lane that moved farther is evaluated afresh until the next anchor.
  uint64_t wide = 0;
  for (int i = 0; i < kSlotLanes; ++i) {
    const double from = l.turn_step[i];
    double tc, ts;
    turn_near_lane(step[i], from, l.step_cos[i], l.step_sin[i], tc, ts);
    const bool near = std::fabs(step[i] - from) <= kTurnReach;  // false for a NaN
    l.turn_cos[i] = tc;
    l.turn_sin[i] = ts;
    l.far[i] = near ? l.far[i] : 1.0;
    wide |= std::bit_cast<uint64_t>(std::fabs(step[i]) < 1.0 ? 0.0 : 1.0);
  }
  l.wide = wide != 0 ? 1 : 0;
}

constexpr int kSlots = kSlotLanes - 1;  // the idle lane has no drift offset

void Follow(SlotLanes& l, const float* offsets, float glide, double half_rate, float inv_rate) {
  float cents[kSlotLanes];
  if (offsets != nullptr) {
    for (int i = 0; i < kSlots; ++i) cents[i] = (l.pitch[i] + offsets[i]) + glide;
  } else {
    for (int i = 0; i < kSlots; ++i) cents[i] = l.pitch[i] + glide;
  }
  cents[kSlotLanes - 1] = l.cents[kSlotLanes - 1];
  uint32_t moved = 0;
  for (int i = 0; i < kSlotLanes; ++i) {
    const float c = l.here[i] != 0.0f ? cents[i] : l.cents[i];
    moved |= std::bit_cast<uint32_t>(c == l.cents[i] ? 0.0f : 1.0f);  // a NaN moves
    l.cents[i] = c;
  }
  if (moved) Retune(l, half_rate, inv_rate);
}

void AnchorSines(SlotLanes& l, bool all) {
  if (all) {
    for (int i = 0; i < kSlotLanes; ++i) sine_cosine_lane(l.phase[i], l.sine[i], l.cosine[i]);
    for (int i = 0; i < kSlotLanes; ++i) {
      l.far[i] = 0.0;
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

}  // namespace vorn
#endif
