/*
 * Evaluates a compiled resonator voice for one note. It first checks the sample rate and note
 * numbers, then builds a variable frame from them and runs each needed slot of the spec and
 * instrument against that frame. Evaluation errors are latched, so the first one is what the
 * caller gets. Strict mode also refuses an attack that is not above 0.
 */
#include "instrument/src/compile/resonator/realize.h"

#include <algorithm>
#include <cmath>

#include "dsp/src/engine_error.h"

namespace vorn {
namespace {

constexpr const char* attack_rule = "a resonator piano voice needs an attack above 0";

}  // namespace

Realized<ResonatorNoteParams> resonator_realize(const ResonatorVoiceSpec& spec,
                                                const RealizeInstrument& instrument,
                                                double sample_rate, const NoteContext& note,
                                                const PlayerValues& player, bool strict) noexcept {
  const auto invalid = engine_status(EngineError::InvalidParameter);
  const auto bad_rate = engine_status(EngineError::InvalidSampleRate);
  if (!std::isfinite(sample_rate) || !(sample_rate > 0.0)) return realize_engine_failure(bad_rate);
  if (!std::isfinite(note.key) || !std::isfinite(note.velocity) || !std::isfinite(note.release)) {
    return realize_engine_failure(invalid);
  }
  // Key 69 gives 440 Hz and key 81 gives 880. A huge finite key can still overflow pow, hence the
  // check on the result.
  const double hz = 440.0 * std::pow(2.0, (note.key - 69.0) / 12.0);
  if (!std::isfinite(hz)) return realize_engine_failure(invalid);
  // The level must also fit a float: 1e39 is finite as a double but not after the cast.
  if (!std::isfinite(note.onset) || !std::isfinite(note.b) || !std::isfinite(note.level) ||
      !std::isfinite(note.attack) || !std::isfinite(static_cast<float>(note.level))) {
    return realize_engine_failure(invalid);
  }
  if (sample_rate < 8000.0 || sample_rate > 384000.0) return realize_engine_failure(bad_rate);

  const VariableFrame frame = note_frame_build(instrument.velocity_min, instrument.velocity_max,
                                               sample_rate, note, hz, player);
  RealizeError error{};
  bool failed = false;
  // After one failure the later calls return 0 without evaluating, so a run of reads needs a
  // single check at its end and error keeps the first cause.
  auto get = [&](std::uint64_t slot) {
    if (failed) return 0.0;
    auto r = blocks_eval_slot(instrument.table, slot, frame, sample_rate, strict);
    if (!r) {
      error = r.error();
      failed = true;
      return 0.0;
    }
    return *r;
  };

  ResonatorNoteParams out;
  const double attack = get(instrument.attack_slot);
  // Must come before the attack rule: a failed read returns 0, which strict mode would otherwise
  // report as a broken rule.
  if (failed) return error;
  if (strict && !(attack > 0)) return realize_rule_failure(instrument.attack_slot, attack_rule);

  const SlotEval plain = expr_slot_eval(instrument.table, instrument.release_slot, frame);
  if (!plain.ok()) {
    RealizeError e{};
    e.code = realize_error_eval;
    e.fault = plain.fault;
    e.slot = instrument.release_slot;
    return e;
  }
  // The sign is tested on the plain evaluation, in both modes. The slot then goes through get just
  // for its errors, since the release written below is a constant.
  if (plain.value < 0) return realize_engine_failure(invalid);
  get(instrument.release_slot);
  if (failed) return error;

  if (spec.lowpass_present) {
    out.has_lowpass = 1;
    out.cutoff = get(spec.lowpass_cutoff);
    out.q = get(spec.lowpass_q);
  }
  if (spec.low_shelf_present) {
    out.has_low_shelf = 1;
    out.frequency = get(spec.low_shelf_frequency);
    out.shelf_q = get(spec.low_shelf_q);
    out.gain_db = get(spec.low_shelf_gain_db);
  }
  const double envelope = get(spec.envelope_level);
  const double gain = get(spec.gain);
  out.level = envelope * gain;
  out.velocity = std::clamp(frame[var_v], 0.0, 1.0);
  out.damper = get(spec.damper);
  out.lift = get(spec.lift);
  out.hardness = get(spec.hardness);
  out.felt = get(spec.felt);
  out.centre = get(spec.centre);
  out.sympathy = get(spec.sympathy);
  if (failed) return error;
  // Outside strict mode an attack of 0 gets this far and is raised to 1e-6.
  out.attack = std::max(attack, 1e-6);
  out.release = 20.0;
  return out;
}

}  // namespace vorn
