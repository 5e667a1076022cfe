#include "instrument/src/expr_eval.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "dsp/src/numeric.h"

namespace vorn {
namespace {

// Initial-exec: in the plug-in, a library loaded at run time, the default
// model would have the loader allocate this thread's block on its first
// read, which is the audio thread's first note. Initial-exec places it in
// the static block set aside when the thread starts.
[[gnu::tls_model("initial-exec")]] thread_local std::optional<double> tls_random_override;

// Round to single precision (nearest, ties to even) and widen. Values at or
// beyond FLT_MAX + half an ulp round to infinity; checked by hand because the
// plain conversion is undefined out of range.
double round_to_f32(double a) noexcept {
  if (std::isnan(a)) return a;
  if (!(std::fabs(a) < 0x1.ffffffp127)) return std::copysign(std::numeric_limits<double>::infinity(), a);
  return static_cast<double>(static_cast<float>(a));
}

double min_rule(double a, double b) noexcept {
  return (a < b || (a == b && std::signbit(a))) ? a : b;
}

double max_rule(double a, double b) noexcept {
  return (a > b || (a == b && std::signbit(b))) ? a : b;
}

constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ull;

double splitmix_draw(std::uint64_t seed, std::uint64_t k) noexcept {
  std::uint64_t z = seed + k * golden;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  return static_cast<double>(z >> 11) * 0x1p-53;
}

// One computed step; the evaluator and the constant folder share it, so a
// folded constant equals what evaluation would have produced.
[[gnu::always_inline]] inline double step(OpCode code, double a, double b, double c, bool& reversed) noexcept {
  switch (code) {
    case OpCode::Neg: return -a;
    case OpCode::Add: return a + b;
    case OpCode::Sub: return a - b;
    case OpCode::Mul: return a * b;
    case OpCode::Div: return a / b;
    case OpCode::Min: return min_rule(a, b);
    case OpCode::Max: return max_rule(a, b);
    case OpCode::Clamp: {
      if (b > c) {
        reversed = true;
        return 0.0;
      }
      const double t = b > a ? b : a;
      return c < t ? c : t;
    }
    case OpCode::Lerp: return a + (b - a) * c;
    case OpCode::Pow: return std::pow(a, b);
    case OpCode::Exp: return std::exp(a);
    case OpCode::Log: return std::log(a);
    case OpCode::F32: return round_to_f32(a);
    default: return a;  // Const and Var carry their value
  }
}

constexpr int operand_count(OpCode code) noexcept {
  switch (code) {
    case OpCode::Const:
    case OpCode::Var: return 0;
    case OpCode::Neg:
    case OpCode::Exp:
    case OpCode::Log:
    case OpCode::F32: return 1;
    case OpCode::Clamp:
    case OpCode::Lerp: return 3;
    default: return 2;
  }
}

}  // namespace

const char* eval_fault_name(EvalFault fault) noexcept {
  return fault == EvalFault::ClampBounds ? "ClampBounds" : "NonFinite";
}

EvalResult expr_apply(OpCode code, double a, double b, double c) noexcept {
  bool reversed = false;
  const double r = step(code, a, b, c, reversed);
  if (reversed) return EvalFault::ClampBounds;
  if (!std::isfinite(r)) return EvalFault::NonFinite;
  return r;
}

EvalResult expr_eval(std::span<const ExprOp> ops, const VariableFrame& frame) noexcept {
  // The top of the stack lives in a register: chained operators then wait on
  // arithmetic only, not on a store and reload of the value just computed.
  // below[i] holds value i of the stack for i < height - 1.
  double below[expr_max_stack] = {};
  double top = 0.0;
  std::size_t height = 0;
  bool reversed = false;
  // Each case calls step() with a constant code, so its switch folds away and
  // the arithmetic stays the one the folder uses. The height checks only
  // catch lists that no compile produced.
#define VORN_UNARY(code)                          \
  case code:                                      \
    if (height < 1) std::abort();                 \
    top = step(code, top, 0.0, 0.0, reversed);    \
    break;
#define VORN_BINARY(code)                                  \
  case code:                                               \
    if (height < 2) std::abort();                          \
    top = step(code, below[height - 2], top, 0.0, reversed); \
    height -= 1;                                           \
    break;
#define VORN_TERNARY(code)                                                   \
  case code:                                                                 \
    if (height < 3) std::abort();                                            \
    top = step(code, below[height - 3], below[height - 2], top, reversed);   \
    height -= 2;                                                             \
    break;
  for (const ExprOp& op : ops) {
    switch (op.code) {
      case OpCode::Const:
      case OpCode::Var: {
        if (height == expr_max_stack) std::abort();
        if (op.code == OpCode::Var && op.variable >= variable_count) std::abort();
        if (height > 0) below[height - 1] = top;
        top = op.code == OpCode::Const ? op.constant : frame[op.variable];
        ++height;
        continue;
      }
      VORN_UNARY(OpCode::Neg)
      VORN_UNARY(OpCode::Exp)
      VORN_UNARY(OpCode::Log)
      VORN_UNARY(OpCode::F32)
      VORN_BINARY(OpCode::Add)
      VORN_BINARY(OpCode::Sub)
      VORN_BINARY(OpCode::Mul)
      VORN_BINARY(OpCode::Div)
      VORN_BINARY(OpCode::Min)
      VORN_BINARY(OpCode::Max)
      VORN_BINARY(OpCode::Pow)
      VORN_TERNARY(OpCode::Clamp)
      VORN_TERNARY(OpCode::Lerp)
      default: std::abort();  // not an operation code
    }
    if (reversed) return EvalFault::ClampBounds;
    if (!std::isfinite(top)) return EvalFault::NonFinite;
  }
#undef VORN_UNARY
#undef VORN_BINARY
#undef VORN_TERNARY
  const double result = height == 0 ? 0.0 : height == 1 ? top : below[0];
  if (!std::isfinite(result)) return EvalFault::NonFinite;
  return result;
}

EvalResult expr_eval(const Expr& expr, const VariableFrame& frame) noexcept {
  return expr_eval(std::span<const ExprOp>(expr.ops), frame);
}

EvalResult expr_eval_local(const Expr& expr, const VariableFrame& frame) noexcept {
  return expr_eval(expr, frame);
}

double key_hash(double key) noexcept {
  // One ulp above the double nearest 547.631: the constant is fixed by its bits.
  const double offset = std::bit_cast<double>(std::uint64_t{0x40811D0C49BA5E36});
  const double s = std::sin(12.9898 * key + offset) * 43758.5453;
  return s - std::floor(s);
}

std::array<double, 3> note_random_draws(double key, double onset, double sample_rate) noexcept {
  const double start = std::floor(onset * sample_rate);
  const std::int64_t n = std::isfinite(start) ? saturate_cast<std::int64_t>(start) : 0;
  const std::uint64_t seed =
      (std::bit_cast<std::uint64_t>(key) * golden) ^ static_cast<std::uint64_t>(n);
  return {splitmix_draw(seed, 1), splitmix_draw(seed, 2), splitmix_draw(seed, 3)};
}

std::optional<double> random_override() noexcept { return tls_random_override; }

void random_override_set(std::optional<double> value) noexcept { tls_random_override = value; }

VariableFrame note_frame_build(double velocity_min, double velocity_max, double sample_rate,
                               const NoteContext& note, double hz,
                               const PlayerValues& player) noexcept {
  // The compiler refuses reversed velocity bounds; meeting them here means a
  // record was built around it.
  if (!(velocity_min <= velocity_max)) std::abort();
  VariableFrame f{};
  double v = velocity_min > note.velocity ? velocity_min : note.velocity;
  if (velocity_max < v) v = velocity_max;
  f[var_v] = v;
  f[var_key] = note.key;
  f[var_hz] = hz;
  double p = (note.key - 36.0) / 48.0;
  if (0.0 > p) p = 0.0;
  if (1.0 < p) p = 1.0;
  f[var_pitch_t] = p;
  f[var_b] = note.b;
  f[var_sr] = sample_rate;
  f[var_attack] = note.attack;
  f[var_release] = note.release;
  f[var_key_hash] = key_hash(note.key);
  if (tls_random_override) {
    f[var_rand] = f[var_rand2] = f[var_rand3] = *tls_random_override;
  } else {
    const auto draws = note_random_draws(note.key, note.onset, sample_rate);
    f[var_rand] = draws[0];
    f[var_rand2] = draws[1];
    f[var_rand3] = draws[2];
  }
  for (std::size_t i = 0; i < 8; ++i) f[var_macro0 + i] = player[16 + i];
  for (std::size_t i = 0; i < 16; ++i) f[var_value0 + i] = player[i];
  return f;
}

}  // namespace vorn
