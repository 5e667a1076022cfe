#include "dsp/src/slot_lanes.h"

namespace vorn {
namespace {

// Below this the rotation's absolute error (under 1e-14 after a run) could
// exceed 2 ulp of the value; such a sine is evaluated afresh.
constexpr double kRotationFloor = 1.52587890625e-05;  // 2^-16

}  // namespace

void lanes_retune(SlotLanes& l, double half_rate, float inv_rate) noexcept {
  int wide = 0;
  for (int i = 0; i < kSlotLanes; ++i) {
    // The divisor form stays a division: 1/1200 has no exact f32.
    const float x = l.multiply[i] != 0.0f ? l.cents[i] * 0.0008333333535119891f : l.cents[i] / 1200.0f;
    const float ratio = exp2_f32_lane(x);
    const float unclamped = ratio * l.base_hz[i];
    const double u = static_cast<double>(unclamped);
    const double f = u < -half_rate ? -half_rate : (u > half_rate ? half_rate : u);
    const float inc = l.unclamped[i] != 0.0f ? unclamped * inv_rate : static_cast<float>(f) * inv_rate;
    l.ratio[i] = ratio;
    l.inc[i] = inc;
    wide |= !(std::fabs(inc) < 1.0f);
  }
  l.wide = static_cast<uint8_t>(wide);
}

void lanes_anchor_sines(SlotLanes& l, bool all) noexcept {
  if (all) {
    for (int i = 0; i < kSlotLanes; ++i) sine_cosine_lane(l.phase[i], l.sine[i], l.cosine[i]);
    for (int i = 0; i < kSlotLanes; ++i) {
      if (l.inc[i] == l.turn_step[i]) continue;
      double s, c;
      sine_cosine_lane(static_cast<double>(l.inc[i]), s, c);
      l.turn_sin[i] = s;
      l.turn_cos[i] = c;
      l.turn_step[i] = l.inc[i];
    }
  } else {
    for (int i = 0; i < kSlotLanes; ++i) {
      double s, c;
      sine_cosine_lane(l.phase[i], s, c);
      l.sine[i] = l.fresh[i] != 0.0 ? s : l.sine[i];
      l.cosine[i] = l.fresh[i] != 0.0 ? c : l.cosine[i];
    }
  }
  for (int i = 0; i < kSlotLanes; ++i) l.fresh[i] = 0.0;
  l.any_fresh = 0;
}

float lanes_sum(SlotLanes& l, float motor) noexcept {
  float out[kSlotLanes];
  for (int i = 0; i < kSlotLanes; ++i) {
    const float g = l.recur[i] != 0.0f ? static_cast<float>(l.env[i]) : l.gain[i];
    const float tube = l.tube[i] > 0.0f ? 1.0f - motor * l.tube[i] : 1.0f;
    const float o = static_cast<float>(l.sine[i]) * g * tube;
    out[i] = l.on[i] != 0.0f ? o : 0.0f;
  }
  // In slot order; a silent lane adds +0, which leaves a sum that started at +0 unchanged.
  float s = 0.0f;
  for (int i = 0; i < kSlotLanes; ++i) s += out[i];
  return s;
}

void lanes_advance(SlotLanes& l) noexcept {
  if (l.wide) {
    for (int i = 0; i < kSlotLanes; ++i) {
      l.phase[i] += l.inc[i];
      l.phase[i] -= std::trunc(l.phase[i]);
    }
  } else {
    // Both in (-1, 1): the sum lies in (-2, 2), where this is phase - trunc(phase).
    for (int i = 0; i < kSlotLanes; ++i) {
      const double p = l.phase[i] + static_cast<double>(l.inc[i]);
      l.phase[i] = p >= 1.0 ? p - 1.0 : (p <= -1.0 ? p + 1.0 : p);
    }
  }
  int64_t any = 0;
  for (int i = 0; i < kSlotLanes; ++i) {
    const double s = l.sine[i], c = l.cosine[i];
    const double ns = s * l.turn_cos[i] + c * l.turn_sin[i];
    const double nc = c * l.turn_cos[i] - s * l.turn_sin[i];
    l.sine[i] = ns;
    l.cosine[i] = nc;
    // A silent lane never sounds again: its sine needs no care.
    const bool fresh =
        l.on[i] != 0.0f && (!(std::fabs(ns) >= kRotationFloor) || l.inc[i] != l.turn_step[i]);
    l.fresh[i] = fresh ? 1.0 : 0.0;
    any |= fresh ? 1 : 0;
  }
  for (int i = 0; i < kSlotLanes; ++i) l.env[i] *= l.env_step[i];
  l.any_fresh = static_cast<uint8_t>(any);
}

}  // namespace vorn
