/*
 * Works out what one note plays and what a kit costs. percussion_realize validates the rate, note
 * and overrides, builds a variable frame, finds the pad through the note table, and has
 * percussion_eval_pad turn the pad's ten slots into final parameters. In strict mode it evaluates
 * every pad in the kit, so a bad expression shows up whichever key is probed. percussion_cost
 * works from the spec and the slot table alone and prices the kit by its most expensive pad.
 */
#include "instrument/src/compile/percussion/realize.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "dsp/src/engine_error.h"

namespace vorn {
namespace {

// The key rounded to the nearest integer, halves away from zero.
double rounded_key(double key) { return std::round(key); }

}  // namespace

Realized<PadEvaluation> percussion_eval_pad(const RealizeInstrument& instrument, const KitPad& pad,
                                            const VariableFrame& frame, double sample_rate, bool strict,
                                            const PadHitOverrides& o) noexcept {
  // Filled by position, in the order of the hits table in percussion_compile: v[0] is tune, v[3]
  // drive, v[9] highpass.
  double v[10];
  for (std::size_t i = 0; i < 10; ++i) {
    auto r = blocks_eval_slot(instrument.table, pad.hit_slots[i], frame, sample_rate, strict);
    if (!r) return r.error();
    v[i] = *r;
  }
  PercussionHit hit;
  // Overrides add to the pad's own value and the sum is clamped again, so a decay of 0.5 with an
  // override of 0.7 becomes 1.0.
  hit.tune = static_cast<float>(std::clamp(v[0] + o.tune, -48.0, 48.0));
  hit.decay = static_cast<float>(std::clamp(v[1] + o.decay, 0.0, 1.0));
  hit.tone = static_cast<float>(std::clamp(v[2] + o.tone, 0.0, 1.0));
  hit.drive = static_cast<float>(std::clamp(v[3] + o.drive, 0.0, 1.0));
  // Level is scaled, not shifted: a gain_db of -6 multiplies it by about 0.501, and 0 leaves it
  // unchanged.
  hit.level = static_cast<float>(v[4] * std::pow(10.0, std::clamp(o.gain_db, -96.0, 24.0) / 20.0));
  hit.pan = static_cast<float>(std::clamp(v[5] + o.pan, -1.0, 1.0));
  hit.punch = static_cast<float>(std::clamp(v[6] + o.punch, 0.0, 1.0));
  hit.snap = static_cast<float>(std::clamp(v[7] + o.snap, 0.0, 1.0));
  hit.spread = static_cast<float>(std::clamp(v[8] + o.spread, 0.0, 1.0));
  hit.highpass = static_cast<float>(v[9]);

  PadEvaluation out;
  if (o.sample_present) {
    out.has_sample = true;
    out.sample = percussion_sample_ref_new(o.sample_generation, o.sample_index, hit.tune, hit.decay, hit.tone,
                                           pad.pad.response_curve);
  }
  out.pad = percussion_pad_for_note(pad.pad, hit);
  return out;
}

Realized<PercussionNoteParams> percussion_realize(const PercussionVoiceSpec& spec,
                                                  const RealizeInstrument& instrument, double sample_rate,
                                                  const NoteContext& note, const PlayerValues& player,
                                                  bool strict, const PadHitOverrides& overrides) noexcept {
  const auto invalid = engine_status(EngineError::InvalidParameter);
  const auto bad_rate = engine_status(EngineError::InvalidSampleRate);
  // A rate that is not a positive number is reported ahead of bad note fields, while the 8000 to
  // 384000 limit is tested after them. The order decides which error the caller sees.
  if (!std::isfinite(sample_rate) || !(sample_rate > 0.0)) return realize_engine_failure(bad_rate);
  // Level is tested as float too, since 1e300 is finite as a double but not as a float.
  if (!std::isfinite(note.key) || !std::isfinite(note.velocity) || !std::isfinite(note.release) ||
      !std::isfinite(note.onset) || !std::isfinite(note.b) || !std::isfinite(note.attack) ||
      !std::isfinite(note.level) || !std::isfinite(static_cast<float>(note.level))) {
    return realize_engine_failure(invalid);
  }
  // Equal temperament with key 69 at 440 Hz, so key 81 gives 880. A finite but huge key can still
  // overflow, hence the second test.
  const double hz = 440.0 * std::pow(2.0, (note.key - 69.0) / 12.0);
  if (!std::isfinite(hz)) return realize_engine_failure(invalid);
  if (sample_rate < 8000.0 || sample_rate > 384000.0) return realize_engine_failure(bad_rate);
  // std::clamp passes NaN through, so the clamps in percussion_eval_pad would not catch it.
  for (double x : {overrides.tune, overrides.decay, overrides.tone, overrides.drive, overrides.punch,
                   overrides.snap, overrides.spread, overrides.gain_db, overrides.pan}) {
    if (!std::isfinite(x)) return realize_engine_failure(invalid);
  }

  const VariableFrame frame =
      note_frame_build(instrument.velocity_min, instrument.velocity_max, sample_rate, note, hz, player);

  auto attack = blocks_eval_slot(instrument.table, instrument.attack_slot, frame, sample_rate, strict);
  if (!attack) return attack.error();

  // The raw value is evaluated first so that a negative release is rejected. Release serves as a
  // check here, because the note's own release is fixed at 15.0 below.
  const SlotEval plain = expr_slot_eval(instrument.table, instrument.release_slot, frame);
  if (!plain.ok()) {
    RealizeError e{};
    e.code = realize_error_eval;
    e.fault = plain.fault;
    e.slot = instrument.release_slot;
    return e;
  }
  if (plain.value < 0) return realize_engine_failure(invalid);
  auto release = blocks_eval_slot(instrument.table, instrument.release_slot, frame, sample_rate, strict);
  if (!release) return release.error();

  const double w = rounded_key(note.key);
  const KitPad* pad = nullptr;
  // The range test comes before the cast and the lookup. Key 60.4 plays note 60, while 127.5
  // rounds to 128 and finds no pad.
  if (w >= 0.0 && w <= 127.0) {
    const KitNoteEntry& entry = spec.notes[static_cast<std::size_t>(w)];
    if (entry.mapped) pad = &spec.pads[entry.pad];
  }

  if (strict) {
    // Every pad's expressions are checked at every probe point, whichever key is probed.
    for (const KitPad& each : spec.pads) {
      auto r = percussion_eval_pad(instrument, each, frame, sample_rate, true, overrides);
      if (!r) return r.error();
    }
  }
  // A key without a pad is not an error: sounding is left at its default, and the envelope values
  // are still filled in.
  PercussionNoteParams out;
  if (pad != nullptr) {
    auto r = percussion_eval_pad(instrument, *pad, frame, sample_rate, strict, overrides);
    if (!r) return r.error();
    out.sounding = true;
    out.pad = r->pad;
    out.has_sample = r->has_sample;
    out.sample = r->sample;
  }

  auto level = blocks_eval_slot(instrument.table, spec.envelope_level, frame, sample_rate, strict);
  if (!level) return level.error();

  // Keeps the attack above zero.
  out.attack = std::max(*attack, 1e-6);
  out.level = *level;
  out.release = 15.0;
  out.velocity = std::clamp(frame[var_v], 0.0, 1.0);
  if (pad != nullptr) {
    out.note = pad->note;
    out.choke = overrides.choke_present ? std::min<std::uint8_t>(overrides.choke, 8) : pad->choke;
  } else {
    // Without a pad the rounded key is reported, or 0 when it lies outside the note range.
    out.note = w >= 0.0 && w <= 127.0 ? static_cast<std::uint8_t>(w) : 0;
    out.choke = 0;
  }
  return out;
}

// Takes the maximum over the pads, not their sum, and names the pad that set it.
VoiceCost percussion_cost(const PercussionVoiceSpec& spec, std::span<const ExprSlot> table) {
  std::uint32_t best = 0;
  const KitPad* costliest = nullptr;
  for (const KitPad& kp : spec.pads) {
    const PercussionPad& p = kp.pad;
    // Counts the active body modes, 0 to 3. A snare has 3: with its noise, two noise filters and
    // click that makes 300 + 375 + 60 + 50 = 785, if drive and highpass are constant zero.
    const std::uint32_t c = (p.body_level > 0.0f) + (p.body_partials[0].level > 0.0f) +
                            (p.body_partials[1].level > 0.0f);
    std::uint32_t cost;
    if (p.noise_level > 0.0f) {
      cost = 300 + 125 * c;
      for (float f : {p.noise_highpass, p.noise_bandpass, p.noise_lowpass}) cost += f > 0.0f ? 30 : 0;
      if (p.wires > 0.0f && c > 0) cost += 30;
    } else {
      cost = 260 + 125 * c;
    }
    if (p.metal_level > 0.0f || p.metal_low_level > 0.0f) cost += 100 + 45 * p.metal_ratio_count;
    if (p.click_level > 0.0f) cost += 50;
    // Drive is free only when its slot is known to be constant zero; an expression is charged
    // because it may become nonzero. Highpass follows the same rule.
    const std::optional<double> drive = expr_slot_constant(table, kp.hit_slots[3]);
    if (!(drive && *drive == 0.0)) cost += 95;
    const std::optional<double> highpass = expr_slot_constant(table, kp.hit_slots[9]);
    if (!(highpass && *highpass == 0.0)) cost += 40;
    // The null test makes the first pad count whatever its cost; on a tie the earlier pad keeps
    // its place.
    if (costliest == nullptr || cost > best) {
      best = cost;
      costliest = &kp;
    }
  }
  VoiceCost out;
  // The 151 is the envelope's share, added once per voice; the text below repeats the number, so
  // change both.
  out.total = best + 151;
  out.text = "percussion pad '" + (costliest ? costliest->name : std::string()) + "' " + cost_price_text(best) +
             ", envelope " + cost_price_text(151);
  return out;
}

}  // namespace vorn
