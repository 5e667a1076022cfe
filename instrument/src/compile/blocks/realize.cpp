/*
 * Checks a note before it is realized, evaluates expression slots for it, and packs each kind of
 * failure into a RealizeError. Failures travel as plain values with fixed message pointers; only
 * the price text builds a string.
 */
#include "instrument/src/compile/blocks/realize.h"

#include <cmath>

#include "dsp/src/engine_error.h"

namespace vorn {

bool realize_note_check(double sample_rate, const NoteContext& note, double& hz,
                        RealizeError& failure) noexcept {
  if (!std::isfinite(sample_rate) || !(sample_rate > 0.0)) {
    failure = realize_engine_failure(engine_status(EngineError::InvalidSampleRate));
    return false;
  }
  // Loaded before the tests so that each bare return below already carries InvalidParameter. It
  // stays set on success too, so callers must go by the return value.
  failure = realize_engine_failure(engine_status(EngineError::InvalidParameter));
  const double values[] = {note.key, note.velocity, note.onset, note.release,
                           note.b,   note.level,    note.attack};
  for (double x : values) {
    if (!std::isfinite(x)) return false;
  }
  // A finite double can still overflow a float: 1e39 becomes infinity.
  if (!std::isfinite(static_cast<float>(note.level))) return false;
  // Key 69 gives 440 Hz and key 81 gives 880 Hz. An extreme key can overflow to infinity, which
  // the return value reports after hz has been written.
  hz = 440.0 * std::pow(2.0, (note.key - 69.0) / 12.0);
  return std::isfinite(hz);
}

RealizeError realize_engine_failure(std::uint8_t engine_code) noexcept {
  RealizeError e;
  e.code = realize_error_engine;
  e.engine_error = engine_code;
  return e;
}

RealizeError realize_rule_failure(std::uint64_t slot, const char* message) noexcept {
  RealizeError e;
  e.code = realize_error_rule;
  e.slot = slot;
  e.message = message;
  return e;
}

std::string cost_price_text(std::uint32_t hundredths) {
  const std::uint32_t cents = hundredths % 100;
  std::string out = std::to_string(hundredths / 100);
  out += '.';
  // Two separate digits keep the leading zero: 1205 prints as "12.05".
  out += static_cast<char>('0' + cents / 10);
  out += static_cast<char>('0' + cents % 10);
  return out;
}

Realized<double> blocks_eval_slot(std::span<const ExprSlot> table, std::uint64_t slot,
                                  const VariableFrame& frame, double sample_rate,
                                  bool strict) noexcept {
  const SlotEval r = expr_slot_eval_clamped(table, slot, frame, sample_rate, strict);
  if (r.ok()) return r.value;
  RealizeError e;
  // The slot comes from the evaluator's result, not from the argument.
  e.slot = r.slot;
  if (r.status == slot_eval_fault) {
    e.code = realize_error_eval;
    e.fault = r.fault;
  } else {
    e.code = realize_error_range;
    e.value = r.value;
  }
  return e;
}

}  // namespace vorn
