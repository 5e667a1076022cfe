/*
 * Tests note parameters for finite values, ranges and consistent slot use, returning false at the
 * first failure. Optional parts are examined only when their tag, kind or flag marks them in use,
 * so stale values in an absent part do not reject a note. The stage check runs the LFO table check
 * before it compares an index with the group count, and the organ check ties its slots to the
 * caller's active mask.
 */
#include "dsp/src/voice_checks.h"

#include <cmath>

namespace vorn {
namespace {

// The value is tested after narrowing, so a finite double such as 1e39 fails because it becomes
// infinite as a float.
bool single_finite(double x) noexcept { return std::isfinite(static_cast<float>(x)); }

bool fade_ok(const NoiseBurstKey& key) noexcept {
  if (!std::isfinite(key.fade)) return false;
  // An exponential fade needs a length above zero; other kinds may have none.
  return key.kind == kNoiseFadeExponential ? key.fade > 0.0 : key.fade >= 0.0;
}

bool seconds_ok(double s) noexcept { return std::isfinite(s) && s > 0.0 && s <= 1.0; }

bool slot_in_mask(uint64_t slot, uint32_t mask) noexcept {
  // The range test must come first, because shifting a 32-bit mask by 32 or more is undefined.
  // Mask 0b101 accepts slots 0 and 2.
  return slot < kVoiceSlots && ((mask >> slot) & 1u) != 0;
}

bool time_ok(float t) noexcept { return std::isfinite(t) && t >= 0.0f && t <= 1.0f; }

}  // namespace

bool filter_pair_ok(const LfoTable& t) noexcept {
  // The count is bounded before it drives the loop; an empty table passes.
  if (t.count > 2) return false;
  for (uint64_t g = 0; g < t.count; ++g) {
    const LfoGroup& group = t.groups[g];
    if (group.count < 1 || group.count > 2) return false;
    for (uint64_t p = 0; p < group.count; ++p)
      if (!std::isfinite(group.lfos[p].rate) || !std::isfinite(group.lfos[p].depth)) return false;
  }
  return true;
}

bool blocks_params_is_valid(const IceStageParams& s) noexcept {
  for (float x : s.string_mix)
    if (!std::isfinite(x)) return false;
  for (float x : {s.body_level, s.noise_level, s.drive, s.gain})
    if (!std::isfinite(x)) return false;
  if (!breakpoint_curve_ok(s.partial_level) || !breakpoint_curve_ok(s.amp)) return false;
  if (!s.burst.seed || !seconds_ok(s.burst.seconds) || !fade_ok(s.burst)) return false;
  for (double x : s.noise_filter)
    if (!std::isfinite(x)) return false;
  for (double x : s.high_shelf)
    if (!std::isfinite(x)) return false;
  for (double x : s.highpass)
    if (!std::isfinite(x)) return false;
  if (!filter_pair_ok(s.lfo_table)) return false;
  // With no groups, even index 0 fails once the detune is present.
  return !s.detune_mod_present || s.detune_mod_index < s.lfo_table.count;
}

bool tonewheel_part_ok(const OrganNoteParams& o, uint32_t mask) noexcept {
  const bool percussion = o.tag == kOrganStopsWithPercussion;
  if (percussion) {
    if (!slot_in_mask(o.percussion_slot, mask)) return false;
    if (!(std::isfinite(o.percussion_time) && o.percussion_time >= 0.0)) return false;
  }
  if (o.shared_present && !std::isfinite(o.shared_start)) return false;
  if (o.tonewheel_flags == 1) {
    const float s = o.tonewheel_scale;
    if (!(std::isfinite(s) && s >= 0.0f && s <= 1.0f)) return false;
  }
  if (o.click_key.kind != kNoiseKindAbsent) {
    if (!slot_in_mask(o.click_slot, mask)) return false;
    // The click and the percussion may not claim the same slot.
    if (percussion && o.click_slot == o.percussion_slot) return false;
    if (!seconds_ok(o.click_key.seconds) || !fade_ok(o.click_key)) return false;
    if (!(std::isfinite(o.click_hz) && o.click_hz >= 0.0)) return false;
    if (!(std::isfinite(o.click_q) && o.click_q > 0.0)) return false;
    if (!single_finite(o.click_level)) return false;
  }
  return true;
}

bool tonewheel_params_block_ok(const ContactTiming& t) noexcept {
  // No mask is passed in, so the timing of unused slots must be in range too.
  for (int i = 0; i < kVoiceSlots; ++i)
    if (!time_ok(t.contact[i]) || !time_ok(t.bounce_at[i]) || !time_ok(t.release[i])) return false;
  if (!time_ok(t.bounce_length)) return false;
  return std::isfinite(t.ramp) && t.ramp > 0.0f && t.ramp <= 0.1f;
}

}  // namespace vorn
