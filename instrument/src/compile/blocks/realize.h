// What every family realize shares: the failure record of a per-note
// evaluation, the cost report of a compiled voice, and one slot evaluation in
// realize terms. The evaluators run on the thread that starts a note (the
// audio thread) or in the compile-time probe; they allocate nothing.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "instrument/src/compile/result.h"
#include "instrument/src/expr_eval.h"
#include "instrument/src/expr_slot.h"

namespace vorn {

// Codes of RealizeError; 255 is success wherever a status byte is kept.
inline constexpr std::uint8_t realize_error_engine = 0;  // `engine_error` holds an EngineError code
inline constexpr std::uint8_t realize_error_eval = 1;    // an expression faulted (`fault`, `slot`)
inline constexpr std::uint8_t realize_error_range = 2;   // strict only: `slot`, `value` outside
inline constexpr std::uint8_t realize_error_rule = 3;    // a family rule: `slot`, `message`

struct RealizeError {
  std::uint8_t code = realize_error_engine;
  std::uint8_t engine_error = 0;
  EvalFault fault = EvalFault::NonFinite;
  std::uint64_t slot = 0;
  double value = 0;
  const char* message = "";  // a fixed text, never owned
};

template <class T>
using Realized = Result<T, RealizeError>;

RealizeError realize_engine_failure(std::uint8_t engine_code) noexcept;
RealizeError realize_rule_failure(std::uint64_t slot, const char* message) noexcept;

// The checks every family makes of a note before building its frame: a
// positive finite rate, finite note values, a level finite in f32 and a finite
// pitch. Sets `hz` and returns true, or sets `failure`.
bool realize_note_check(double sample_rate, const NoteContext& note, double& hz,
                        RealizeError& failure) noexcept;

// A voice's cost in hundredths of a cost unit, with its line of unit prices.
struct VoiceCost {
  std::uint32_t total = 0;
  std::string text;
};

// Prices in hundredths print as whole units, a point and two digits: 153 -> "1.53".
std::string cost_price_text(std::uint32_t hundredths);

// The instrument-wide inputs a family realize reads besides its own spec:
// the expression table, the controls' attack and release slots and the
// voice's velocity bounds.
struct RealizeInstrument {
  std::span<const ExprSlot> table;
  std::uint64_t attack_slot = 0;
  std::uint64_t release_slot = 1;
  double velocity_min = 0;
  double velocity_max = 1;
};

// expr_slot_eval_clamped in realize terms.
Realized<double> blocks_eval_slot(std::span<const ExprSlot> table, std::uint64_t slot,
                                  const VariableFrame& frame, double sample_rate,
                                  bool strict) noexcept;

}  // namespace vorn
