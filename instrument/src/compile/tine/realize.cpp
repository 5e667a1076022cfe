/*
 * Turns a compiled tine spec into the values one note plays with, and prices the voice.
 * tine_realize checks the note, builds the frame and evaluates the spec's slots. Index end, delay,
 * pan and attack come first, since each has a rule of its own and a note that breaks one stops
 * there. The hammer's burst settings do not depend on the note, so tine_stage_params copies them
 * straight from the spec and tine_realize takes them over. tine_cost needs only the spec.
 */
#include "instrument/src/compile/tine/realize.h"

#include "instrument/src/compile/blocks/evaluator.h"

#include <algorithm>
#include <cmath>

#include "dsp/src/engine_error.h"

namespace vorn {
namespace {

constexpr const char* index_end_rule = "the index sweep must end after the onset";
constexpr const char* delay_rule =
    "the delay time plus its modulator's depth must stay within 0.05 s";
constexpr const char* pan_rule =
    "the pan position plus its modulator's depth must stay within -1..1";
constexpr const char* attack_rule = "an exponential envelope needs an attack above 0";

using Evaluator = SlotEvaluator;

}  // namespace

Realized<TineNoteParams> tine_realize(const TineVoiceSpec& spec,
                                      const RealizeInstrument& instrument, double sample_rate,
                                      const NoteContext& note, const PlayerValues& player,
                                      bool strict) noexcept {
  const auto invalid = engine_status(EngineError::InvalidParameter);
  double hz = 0.0;
  if (RealizeError failure; !realize_note_check(sample_rate, note, hz, failure)) return failure;

  const VariableFrame frame = note_frame_build(instrument.velocity_min, instrument.velocity_max,
                                               sample_rate, note, hz, player);
  Evaluator e{instrument.table, frame, sample_rate, strict};
  TineNoteParams out;

  out.index_end_a = e.get(spec.index_end_a);
  out.index_end_b = e.get(spec.index_end_b);
  if (e.failed) return e.error;
  // The test is written as a negated comparison so that NaN fails too. Terms of 0 and 0.2 pass, 0
  // and 0 do not.
  if (!(out.index_end_a + out.index_end_b > 0.0)) {
    return realize_rule_failure(spec.index_end_a, index_end_rule);
  }

  out.modulators = blocks_lfo_table(spec.modulators);
  out.delay_time = e.get_f32(spec.delay_time.base);
  if (e.failed) return e.error;
  // The longest delay the modulator can reach is what counts: base 0.03 with depth 0.015 gives
  // 0.045 and passes, 0.04 with 0.02 gives 0.06 and fails. A strict run reports the slot and the
  // rule, a non-strict one just the engine's invalid parameter status.
  if (!(out.delay_time + blocks_modulator_depth(spec.modulators, spec.delay_time) <= 0.05)) {
    if (strict) return realize_rule_failure(spec.delay_time.base, delay_rule);
    return realize_engine_failure(invalid);
  }
  out.pan = e.get_f32(spec.pan_position.base);
  if (e.failed) return e.error;
  // The absolute value covers both sides in one test: with depth 0.4, positions 0.7 and -0.7 both
  // reach 1.1 and fail.
  if (!(std::fabs(out.pan) + blocks_modulator_depth(spec.modulators, spec.pan_position) <= 1.0)) {
    if (strict) return realize_rule_failure(spec.pan_position.base, pan_rule);
    return realize_engine_failure(invalid);
  }

  out.attack = e.get(instrument.attack_slot);
  if (e.failed) return e.error;
  if (!(out.attack > 0.0)) {
    if (strict) return realize_rule_failure(instrument.attack_slot, attack_rule);
    return realize_engine_failure(invalid);
  }
  out.release = e.get(instrument.release_slot);
  if (spec.release_scale) out.release *= e.get(*spec.release_scale);

  // Offset and reed may be evaluated only for the pickup curve, as the compiler does not set their
  // indices for rhodes.
  if (spec.pickup == tine_curve_pickup) {
    out.pickup_offset = e.get_f32(spec.pickup_offset);
    out.pickup_reed = e.get_f32(spec.pickup_reed);
    out.pickup_output = spec.pickup_output;
  } else {
    out.pickup_output = kTinePickupNone;
  }
  // A filled tonebar_level is the sign that a tonebar exists. Without a tonebar or damper, their
  // fields keep the record's defaults.
  if (spec.tonebar_level) {
    out.tonebar_ratio = e.get(spec.tonebar_ratio);
    out.tonebar_level = e.curve(*spec.tonebar_level);
    out.tonebar_present = 1;
  }
  if (spec.damper_present) {
    e.three(spec.damper_filter, out.damper_filter);
    out.damper_level = e.get_f32(spec.damper_level);
    out.damper_present = 1;
  }
  out.envelope_level = e.get_f32(spec.envelope_level);
  if (spec.lift) out.lift = std::clamp(e.get_f32(*spec.lift), 0.0f, 1.0f);
  out.tone_ratio = e.get(spec.tone_ratio);
  out.fm_ratio = e.get(spec.fm_ratio);
  out.modulator_ratio = e.get(spec.modulator_ratio);
  out.bell_ratio = e.get(spec.bell_ratio);
  out.tone_level = e.curve(spec.tone_level);
  out.fm_level = e.curve(spec.fm_level);
  out.bell_level = e.curve(spec.bell_level);
  out.index_from = e.get_f32(spec.index_from);
  out.index_to = e.get_f32(spec.index_to);
  e.three(spec.hammer.filter, out.hammer_filter);
  out.hammer_level = e.get_f32(spec.hammer.level);
  out.drive = e.get_f32(spec.drive);
  e.three(spec.highpass, out.highpass);
  out.gain = e.get_f32(spec.gain);
  e.three(spec.low_shelf, out.low_shelf);
  e.three(spec.high_shelf, out.high_shelf);
  e.three(spec.lowpass, out.lowpass);
  out.delay_mix = e.get_f32(spec.delay_mix);
  if (e.failed) return e.error;

  // Nothing from here on evaluates an expression, so the failed check just above is the last one
  // needed.
  const RhodesBankParams burst = tine_stage_params(spec);
  out.hammer_fade_kind = burst.hammer_fade_kind;
  out.hammer_fade = burst.hammer_fade;
  out.hammer_random_kind = burst.hammer_random_kind;
  out.hammer_seed = burst.hammer_seed;
  out.hammer_seconds = burst.hammer_seconds;
  out.hammer_round = burst.hammer_round;
  out.delay_mod_present = spec.delay_time.modulated ? 1 : 0;
  out.delay_mod_index = spec.delay_time.modulator;
  out.pan_mod_present = spec.pan_position.modulated ? 1 : 0;
  out.pan_mod_index = spec.pan_position.modulator;
  return out;
}

RhodesBankParams tine_stage_params(const TineVoiceSpec& spec) noexcept {
  const NoiseSourceSpec& h = spec.hammer;
  RhodesBankParams p;
  p.hammer_fade_kind = h.fade.kind;
  p.hammer_fade = h.fade.value;
  // The kind tells a seed of 0 apart from no seed, since both leave hammer_seed at 0. A given seed
  // is cut to its low 32 bits.
  p.hammer_random_kind = h.seed ? 1 : 0;
  p.hammer_seed = h.seed ? static_cast<std::uint32_t>(*h.seed) : 0;
  p.hammer_seconds = h.burst_seconds;
  p.hammer_round = h.round_up ? 1 : 0;
  return p;
}

VoiceCost tine_cost(const TineVoiceSpec& spec) {
  static constexpr std::uint32_t prices[] = {151, 303, 45, 41, 29, 697, 0, 3, 510, 160, 70};
  static constexpr const char* names[] = {"envelope",   "table oscillator", "stages", "noise",
                                          "biquad",     "2x shaper",        "pan",    "moving pan",
                                          "tine graph", "pickup",           "damper"};
  VoiceCost out;
  for (std::size_t i = 0; i < 11; ++i) {
    if (i > 0) out.text += ", ";
    out.text += std::string(names[i]) + " " + cost_price_text(prices[i]);
  }
  // The base is one envelope 151, four oscillators 1212 (tone, bell, FM carrier and modulator),
  // noise 41, five biquads 145, the shaper 697 and the tine graph 510, together 2756.
  std::uint32_t total = 2756;
  for (const LevelSpec* level : {&spec.tone_level, &spec.fm_level, &spec.bell_level}) {
    if (level->kind == level_stages) total += 45;
  }
  if (spec.pan_position.modulated) total += 3;
  if (spec.pickup == tine_curve_pickup) total += 160;
  // A tonebar adds one oscillator, 303, and 45 more when its level has stages, which makes 348.
  if (spec.tonebar_level) total += spec.tonebar_level->kind == level_stages ? 348 : 303;
  if (spec.damper_present) total += 70;
  out.total = total;
  return out;
}

}  // namespace vorn
