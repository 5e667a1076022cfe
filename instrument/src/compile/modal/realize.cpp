/*
 * Turns the slot indices of a compiled modal voice into the numbers of one note. modal_realize
 * checks the note, builds a variable frame and evaluates the envelope and modes, then settles
 * which modes are audible before it goes on to the filter and the optional parts. Partials, bowed
 * and ladder values come from separate functions that take the same table and frame but use an
 * evaluator of their own. Failures are tested after batches of reads, and a record is returned
 * only when none is pending. Strict mode also reports two rule breaks that otherwise are repaired
 * or let through.
 */
#include "instrument/src/compile/modal/realize.h"

#include "instrument/src/compile/blocks/evaluator.h"

#include <cmath>
#include <limits>

#include "dsp/src/engine_error.h"

namespace vorn {
namespace {

constexpr const char* decay_rule = "mode decay must be longer than its attack";
constexpr const char* max_length_rule =
    "with ends: \"max_length\" the first mode must have the lowest ratio (the voice reports "
    "source end from it)";

using Evaluator = SlotEvaluator;

// Rounds to the nearest count, halves away from zero, so 2.5 gives 3 and 0.4 gives 0. The negated
// comparison also catches NaN, which r <= 0.0 would let through; converting NaN or a negative
// count to an unsigned integer is undefined.
std::uint64_t round_count(double x) noexcept {
  const double r = std::round(x);
  if (!(r > 0.0)) return 0;
  return static_cast<std::uint64_t>(r);
}

}  // namespace

// The two sets of codes are ordered differently, so the value can't be passed through: square is 4
// in the spec and 1 here, while the table sine is 1 there and 0 here. The direct sine takes the
// default branch, as does any code not listed.
std::uint8_t modal_oscillator_code(std::uint8_t waveform) noexcept {
  switch (waveform) {
    case modal_wave_sine_table:
      return 0;
    case modal_wave_square:
      return 1;
    case modal_wave_sawtooth:
      return 2;
    case modal_wave_triangle:
      return 3;
    default:
      return kWaveformDirectSine;
  }
}

// Uses its own evaluator, so a failure reaches the caller only through the returned value; the
// caller's own failed flag does not show it.
Realized<EnvelopeParams> modal_eval_adsr(const AdsrSpec& spec, std::span<const ExprSlot> table,
                                         const VariableFrame& frame, double sample_rate,
                                         bool strict) noexcept {
  Evaluator e{table, frame, sample_rate, strict};
  EnvelopeParams out;
  out.attack = e.get_f32(spec.attack);
  out.decay = e.get_f32(spec.decay);
  out.sustain = e.get_f32(spec.sustain);
  out.release = e.get_f32(spec.release);
  if (e.failed) return e.error;
  return out;
}

Realized<PartialsParams> modal_eval_partials(const PartialsSpec& spec,
                                             std::span<const ExprSlot> table,
                                             const VariableFrame& frame, double sample_rate,
                                             bool strict) noexcept {
  Evaluator e{table, frame, sample_rate, strict};
  PartialsParams out;
  // The record takes eight resonances, so the loop and body_count both stop there, even though the
  // reader already refuses longer lists.
  for (std::size_t i = 0; i < spec.body.size() && i < 8; ++i) {
    out.body[i].hz = e.get_f32(spec.body[i].hz);
    out.body[i].width = e.get_f32(spec.body[i].q);
    out.body[i].gain = e.get_f32(spec.body[i].gain);
  }
  out.body_count = spec.body.size() < 8 ? spec.body.size() : 8;
  out.position = e.get_f32(spec.position);
  // For a bowed source this slot holds the attack, not a width. The excitation copied further down
  // tells which of the two it is.
  out.width = e.get_f32(spec.width_or_attack);
  out.count = round_count(e.get(spec.partials));
  out.level = e.get_f32(spec.level);
  out.stiffness = e.get_f32(spec.stiffness);
  out.loss_b1 = e.get_f32(spec.loss.b1);
  out.loss_b3 = e.get_f32(spec.loss.b3);
  out.release_b1 = e.get_f32(spec.release.b1);
  out.release_b3 = e.get_f32(spec.release.b3);
  out.pickup_tag = 0;
  if (spec.pickup) {
    out.pickup_tag = 1;
    out.pickup = e.get_f32(*spec.pickup);
  }
  out.players = round_count(e.get(spec.players));
  // Positions in this array carry the meaning: detune, stagger, vibrato rate, vibrato depth. The
  // vibrato's delay goes to vibrato_fade instead.
  out.spread[0] = e.get_f32(spec.detune);
  out.spread[1] = e.get_f32(spec.stagger);
  out.spread[2] = e.get_f32(spec.vibrato.rate);
  out.spread[3] = e.get_f32(spec.vibrato.depth);
  out.vibrato_fade = e.get_f32(spec.vibrato.delay);
  out.noise_level = e.get_f32(spec.noise.first);
  out.noise_hz = e.get_f32(spec.noise.second);
  out.glide_cents = e.get_f32(spec.glide.first);
  out.glide_time = e.get_f32(spec.glide.second);
  out.onset = e.get_f32(spec.onset);
  out.fret_level = e.get_f32(spec.fret.first);
  out.fret_hz = e.get_f32(spec.fret.second);
  out.excitation = spec.excitation;
  if (e.failed) return e.error;
  return out;
}

Realized<BowedParams> modal_eval_bowed(const BowedSpec& spec, std::span<const ExprSlot> table,
                                       const VariableFrame& frame, double sample_rate,
                                       bool strict) noexcept {
  Evaluator e{table, frame, sample_rate, strict};
  BowedParams out;
  out.players = round_count(e.get(spec.players));
  out.position = e.get_f32(spec.position);
  out.pressure = e.get_f32(spec.pressure);
  out.speed = e.get_f32(spec.speed);
  out.attack = e.get_f32(spec.attack);
  out.bite = e.get_f32(spec.bite);
  out.settle = e.get_f32(spec.settle);
  out.release = e.get_f32(spec.release);
  out.vibrato_rate = e.get_f32(spec.vibrato.rate);
  out.vibrato_depth = e.get_f32(spec.vibrato.depth);
  out.vibrato_delay = e.get_f32(spec.vibrato.delay);
  out.detune = e.get_f32(spec.detune);
  out.stagger = e.get_f32(spec.stagger);
  out.noise = e.get_f32(spec.noise);
  out.brightness = e.get_f32(spec.brightness);
  out.loss = e.get_f32(spec.loss);
  out.body = e.get_f32(spec.body);
  out.width = e.get_f32(spec.width);
  out.bow_change = e.get_f32(spec.bow_change);
  out.level = e.get_f32(spec.level);
  if (e.failed) return e.error;
  return out;
}

// The mono argument is written only on success, so the caller has to initialise it, as
// modal_realize does with false. A value of exactly 0.5 does not count as mono.
Realized<LadderParams> modal_eval_ladder(const LadderSpec& spec, std::span<const ExprSlot> table,
                                         const VariableFrame& frame, double sample_rate,
                                         bool strict, bool& mono) noexcept {
  Evaluator e{table, frame, sample_rate, strict};
  LadderParams out;
  out.cutoff = e.get_f32(spec.cutoff);
  out.env_octaves = e.get_f32(spec.env_octaves);
  out.resonance = e.get_f32(spec.resonance);
  out.drive = e.get_f32(spec.drive);
  out.output = e.get_f32(spec.output);
  // Tested before the envelopes are evaluated, so a failure in an earlier value is returned ahead
  // of one in an envelope.
  if (e.failed) return e.error;
  auto filter_env = modal_eval_adsr(spec.filter_env, table, frame, sample_rate, strict);
  if (!filter_env) return filter_env.error();
  out.filter_env = *filter_env;
  auto amp_env = modal_eval_adsr(spec.amp_env, table, frame, sample_rate, strict);
  if (!amp_env) return amp_env.error();
  out.amp_env = *amp_env;
  out.glide = e.get_f32(spec.glide);
  const double mono_value = e.get(spec.mono);
  if (e.failed) return e.error;
  mono = mono_value > 0.5;
  return out;
}

Realized<ModalNoteParams> modal_realize(const ModalVoiceSpec& spec,
                                        const RealizeInstrument& instrument, double sample_rate,
                                        const NoteContext& note, const PlayerValues& player,
                                        bool strict) noexcept {
  const auto invalid = engine_status(EngineError::InvalidParameter);
  double hz = 0.0;
  // The check also fills in hz, which the frame and the drop limits below depend on, so it has to
  // come first.
  if (RealizeError failure; !realize_note_check(sample_rate, note, hz, failure)) return failure;

  VariableFrame frame = note_frame_build(instrument.velocity_min, instrument.velocity_max,
                                         sample_rate, note, hz, player);
  Evaluator e{instrument.table, frame, sample_rate, strict};
  ModalNoteParams out;

  out.level = e.get(spec.envelope_level);
  out.attack = e.get(instrument.attack_slot);
  out.release = e.get(instrument.release_slot);
  if (e.failed) return e.error;

  const double limit_base = sample_rate;
  std::uint32_t audible = 0;
  // Mode k of the spec, slot k of the record and bit k of the audible mask belong together, and
  // the source ranges below rely on that. The second bound keeps k within the supported number of
  // modes.
  for (std::size_t k = 0; k < spec.modes.size() && k < modal_max_modes; ++k) {
    const ModalModeSpec& mode = spec.modes[k];
    ModeSlot& slot = out.slots[k];
    slot.ratio = e.get(mode.ratio);
    slot.attack = e.get(mode.attack);
    if (e.failed) return e.error;
    if (mode.decay) {
      double decay = e.get(*mode.decay);
      // Tested before the comparison, so that a failed read is not reported as a broken decay
      // rule.
      if (e.failed) return e.error;
      // Equal times break the rule too. Strict mode reports it against the decay's slot; at note
      // start the decay is moved just past the attack instead, so an attack of 0.5 with a decay of
      // 0.2 plays with a decay of 0.501.
      if (slot.attack >= decay) {
        if (strict) return realize_rule_failure(*mode.decay, decay_rule);
        decay = slot.attack + 0.001;
      }
      slot.decay = decay;
    } else {
      // Infinity marks a mode without a decay, which sustains.
      slot.decay = std::numeric_limits<double>::infinity();
    }
    slot.level = e.get(mode.level);
    slot.detune = e.get(mode.detune);
    slot.phase = e.get(mode.phase);
    slot.tube = e.get_f32(mode.tube);
    if (e.failed) return e.error;
    slot.waveform = modal_oscillator_code(mode.waveform);
    slot.kind = mode.start == 1 ? kSlotStartsAtRelease : kSlotStartsAtOnset;
    bool is_audible = true;
    // Keep and drop differ only exactly at the limit. At a sample rate of 48000 and a fraction of
    // 0.5 the limit is 24000, so ratio 10 on a 2400 Hz note is audible with keep and not with
    // drop. The slot is filled in either case; an inaudible mode just leaves its bit clear.
    if (mode.drop_at_limit != modal_drop_none) {
      const double f = slot.ratio * hz;
      const double limit = mode.drop_fraction * limit_base;
      is_audible = mode.drop_at_limit == modal_drop_keep ? f <= limit : f < limit;
    }
    if (is_audible) audible |= 1u << k;
  }

  // Needs the ratios of all modes, so it follows the loop. Only mode 0 is compared, and ties pass:
  // ratios 1, 1, 2 are accepted and 2, 1 are not.
  if (strict && spec.ends_max_length && !spec.modes.empty()) {
    for (std::size_t k = 1; k < spec.modes.size() && k < modal_max_modes; ++k) {
      if (out.slots[0].ratio > out.slots[k].ratio) {
        return realize_rule_failure(spec.modes[0].ratio, max_length_rule);
      }
    }
  }

  // A marked range fails the note, strict or not, when none of its modes is audible; a marked
  // range with a count of 0 fails as well. With first 2 and count 3, bits 2, 3 and 4 are tested.
  for (const ModalSourceRange& range : spec.source_ranges) {
    if (!range.reject_if_empty) continue;
    bool any = false;
    for (std::uint64_t k = range.first; k < range.first + range.count && k < modal_max_modes; ++k) {
      any = any || ((audible >> k) & 1u) != 0;
    }
    if (!any) return realize_engine_failure(invalid);
  }
  out.active_slots = audible;

  out.cutoff = e.get(spec.cutoff);
  out.q = e.get(spec.q);
  if (e.failed) return e.error;

  if (spec.sweep) {
    // Set before the sweep's slots are read, so that their expressions can use the filter cutoff
    // as a variable.
    frame[var_cutoff] = out.cutoff;
    const float from = e.get_f32(spec.sweep->from);
    const float to = e.get_f32(spec.sweep->to);
    const double duration = e.get(spec.sweep->duration);
    if (e.failed) return e.error;
    out.sweep_present = 1;
    out.sweep_duration = duration;
    out.sweep_q = out.q;
    out.sweep_from = from;
    out.sweep_to = to;
    // With a sweep the note's cutoff becomes the sweep's starting value, replacing the one
    // evaluated above.
    out.cutoff = static_cast<double>(from);
  }

  if (spec.tremolo) {
    out.tremolo_present = 1;
    out.tremolo_rate = e.get(spec.tremolo->rate);
    out.tremolo_base = e.get(spec.tremolo->base);
    out.tremolo_depth = e.get(spec.tremolo->depth);
  }
  if (spec.pan) {
    out.pan_present = 1;
    out.pan = e.get(spec.pan->position);
  }
  // String loss has no presence flag, so an absent one is passed on as 0.
  out.string_loss = spec.string_loss ? e.get(*spec.string_loss) : 0.0;
  if (spec.knock) {
    out.knock_present = 1;
    out.knock_level = e.get_f32(spec.knock->level);
    out.knock_hz = e.get_f32(spec.knock->hz);
    out.knock_decay = e.get_f32(spec.knock->decay);
  }
  if (spec.drift) {
    out.drift_present = 1;
    out.drift_cents = e.get(spec.drift->cents);
    out.drift_rate = e.get(spec.drift->rate);
  }
  // Covers the reads since the sweep in one test. It must stay ahead of the groups below, whose
  // evaluators know nothing of this one's failures.
  if (e.failed) return e.error;

  if (spec.partials) {
    auto partials =
        modal_eval_partials(*spec.partials, instrument.table, frame, sample_rate, strict);
    if (!partials) return partials.error();
    out.partials = *partials;
  }
  if (spec.bowed) {
    auto bowed = modal_eval_bowed(*spec.bowed, instrument.table, frame, sample_rate, strict);
    if (!bowed) return bowed.error();
    out.bowed_present = 1;
    out.bowed = *bowed;
  }
  if (spec.ladder) {
    bool mono = false;
    auto ladder =
        modal_eval_ladder(*spec.ladder, instrument.table, frame, sample_rate, strict, mono);
    if (!ladder) return ladder.error();
    out.ladder = *ladder;
    out.ladder_mono = mono ? 1 : 0;
  }
  out.ends_by_max_length = spec.ends_max_length ? 1 : 0;
  out.parameters_at_admission = spec.parameter_start;
  return out;
}

}  // namespace vorn
