// The realized note record of a tine (electric-piano) voice: plain numbers
// only, filled by the tine realize and read by the tine stage and voice.
#pragma once
#include <cstdint>

#include "dsp/src/note_params.h"

namespace vorn {

inline constexpr uint8_t kTinePickupFlux = 0;
inline constexpr uint8_t kTinePickupEmf = 1;
inline constexpr uint8_t kTinePickupNone = 2;  // the Rhodes curve

struct TineNoteParams {
  // The hammer burst, laid out like the tine stage's settings.
  uint64_t hammer_fade_kind = 0;    // 0 power, 1 decay
  double hammer_fade = 0.0;         // exponent, or decay time in s
  uint32_t hammer_random_kind = 0;  // 0 host values, 1 seeded
  uint32_t hammer_seed = 0;
  double hammer_seconds = 0.0;
  uint8_t hammer_round = 0;  // 0 floor, 1 ceil

  uint64_t delay_mod_present = 0;
  uint64_t delay_mod_index = 0;
  uint64_t pan_mod_present = 0;
  uint64_t pan_mod_index = 0;

  uint64_t tonebar_present = 0;
  BreakpointCurve tonebar_level;
  double tonebar_ratio = 0.0;

  uint64_t damper_present = 0;
  double damper_filter[3] = {};  // Hz, q, gain_db
  float damper_level = 0.0f;

  double attack = 0.0;   // s
  double release = 0.0;  // s, release_scale applied
  double tone_ratio = 0.0;
  double fm_ratio = 0.0;
  double modulator_ratio = 0.0;
  double bell_ratio = 0.0;
  BreakpointCurve tone_level;
  BreakpointCurve fm_level;
  BreakpointCurve bell_level;
  float index_from = 0.0f;
  float index_to = 0.0f;
  double index_end_a = 0.0;  // s after the onset
  double index_end_b = 0.0;

  double hammer_filter[3] = {};  // band-pass: Hz, q, gain_db
  double highpass[3] = {};
  double low_shelf[3] = {};
  double high_shelf[3] = {};
  double lowpass[3] = {};

  LfoTable modulators;

  float pickup_offset = 0.0f;
  float pickup_reed = 0.0f;
  uint8_t pickup_output = kTinePickupNone;
  float envelope_level = 0.0f;
  float hammer_level = 0.0f;
  float drive = 0.0f;
  float gain = 0.0f;
  float delay_time = 0.0f;  // s
  float delay_mix = 0.0f;
  float pan = 0.0f;   // -1..1
  float lift = 0.0f;  // 0..1
};

// The burst a tine note's hammer plays, as a prepared-table key.
inline NoiseBurstKey tine_hammer_key(const TineNoteParams& p) noexcept {
  NoiseBurstKey k;
  k.kind = p.hammer_fade_kind;
  k.fade = p.hammer_fade;
  if (p.hammer_random_kind == 1) k.seed = p.hammer_seed;
  k.seconds = p.hammer_seconds;
  k.round_up = p.hammer_round;
  return k;
}

}  // namespace vorn
