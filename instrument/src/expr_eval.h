// Evaluation of compiled expressions over a note's variable frame, and the
// frame builder. Any thread: the engine calls these on the audio thread, the
// compiler and probe on the host thread. Nothing here allocates, locks or
// does I/O; the only state is the calling thread's random override.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "dsp/src/note_params.h"
#include "instrument/src/compile/result.h"
#include "instrument/src/expr.h"

namespace vorn {

// 40 numbered variables (see BuiltinVariable in expr.h).
using VariableFrame = std::array<double, variable_count>;

// An instrument's current values: 0..15 the named values, 16..23 the macros.
using PlayerValues = std::array<double, 24>;

enum class EvalFault : std::uint8_t {
  NonFinite = 0,
  ClampBounds = 1,
};

// "NonFinite", "ClampBounds".
const char* eval_fault_name(EvalFault fault) noexcept;

using EvalResult = Result<double, EvalFault>;

// A finite value or the fault. An empty list gives 0. An operation list that
// would leave the stack or name a variable above 39 is a programming error
// and stops the program.
EvalResult expr_eval(std::span<const ExprOp> ops, const VariableFrame& frame) noexcept;
EvalResult expr_eval(const Expr& expr, const VariableFrame& frame) noexcept;
// The same evaluation of one stand-alone expression, unclamped.
EvalResult expr_eval_local(const Expr& expr, const VariableFrame& frame) noexcept;

// One operator step with exactly the evaluator's arithmetic (the compiler
// folds constants through it). a, b, c are the operands in argument order.
EvalResult expr_apply(OpCode code, double a, double b, double c) noexcept;

// s - floor(s) with s = sin(12.9898 key + 547.631...) * 43758.5453: a fixed
// pseudo-random number in [0, 1) per key.
double key_hash(double key) noexcept;

// The three note-seeded draws in [0, 1): SplitMix64 outputs 1..3 from
// bits(key) * golden ratio XOR floor(onset * sr). Ignores the override.
std::array<double, 3> note_random_draws(double key, double onset, double sample_rate) noexcept;

// The calling thread's random override (absent by default). While present,
// note_frame_build sets rand, rand2 and rand3 all to it.
std::optional<double> random_override() noexcept;
void random_override_set(std::optional<double> value) noexcept;

// Holds the calling thread's override for its lifetime and clears it when it
// ends, whichever way the scope is left.
class RandomOverrideScope {
 public:
  explicit RandomOverrideScope(double value) noexcept { random_override_set(value); }
  ~RandomOverrideScope() { random_override_set(std::nullopt); }
  void set(double value) noexcept { random_override_set(value); }
  RandomOverrideScope(const RandomOverrideScope&) = delete;
  RandomOverrideScope& operator=(const RandomOverrideScope&) = delete;
};

// The note's frame. velocity_min <= velocity_max is the caller's guarantee
// (anything else stops the program); hz is computed by the caller. cutoff
// and heard are 0, x and y are 0.
VariableFrame note_frame_build(double velocity_min, double velocity_max, double sample_rate,
                               const NoteContext& note, double hz,
                               const PlayerValues& player) noexcept;

}  // namespace vorn
