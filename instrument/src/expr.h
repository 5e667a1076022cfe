// The expression language: a text compiles once, while the engine is built,
// into a short postfix program over numbered variables. Compilation runs on
// the host thread and may allocate; evaluation (expr_eval.h) needs no
// allocation because every limit is checked here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/src/compile/diagnostic.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/compile/result.h"

namespace vorn {

inline constexpr std::size_t expr_max_bytes = 512;
inline constexpr std::size_t expr_max_ops = 128;
inline constexpr std::size_t expr_max_nesting = 24;
inline constexpr std::size_t expr_max_stack = 32;
inline constexpr std::size_t variable_count = 40;
inline constexpr std::size_t builtin_variable_count = 14;

// Built-in variable indices; bit i of a scope's mask allows variable i.
enum BuiltinVariable : std::uint8_t {
  var_v = 0,
  var_key = 1,
  var_hz = 2,
  var_pitch_t = 3,
  var_b = 4,
  var_sr = 5,
  var_attack = 6,
  var_release = 7,
  var_key_hash = 8,
  var_heard = 9,
  var_cutoff = 10,
  var_rand = 11,
  var_rand2 = 12,
  var_rand3 = 13,
  var_macro0 = 14,  // macros 14..21
  var_value0 = 22,  // named values 22..37
  var_x = 38,
  var_y = 39,
};

// The fixed masks callers use.
inline constexpr std::uint32_t expr_mask_voice = 0x39FF;    // all but heard and cutoff
inline constexpr std::uint32_t expr_mask_sweep = 0x3DFF;    // the same plus cutoff
inline constexpr std::uint32_t expr_mask_attack = 0x40;     // attack only
inline constexpr std::uint32_t expr_mask_release = 0x80;    // release only
inline constexpr std::uint32_t expr_mask_heard = 0x200;     // heard only

// Name of built-in variable i (0..13).
std::string_view builtin_variable_name(std::size_t index);

enum class OpCode : std::uint8_t {
  Const = 0,
  Var = 1,
  Neg = 2,
  Add = 3,
  Sub = 4,
  Mul = 5,
  Div = 6,
  Min = 7,
  Max = 8,
  Clamp = 9,
  Lerp = 10,
  Pow = 11,
  Exp = 12,
  Log = 13,
  F32 = 14,
};

struct ExprOp {
  OpCode code;
  std::uint8_t variable = 0;  // Var only; below 40
  double constant = 0;        // Const only
};

struct Expr {
  std::vector<ExprOp> ops;      // 1..128 in postfix order once compiled
  std::uint64_t vars_read = 0;  // bit i: some Var reads variable i
};

struct ScopeName {
  std::string name;
  std::uint8_t variable;  // 0..39
};

struct NameScope {
  std::vector<ScopeName> names;  // searched in order after the built-ins
  std::uint32_t builtins = 0;    // mask over built-in variables 0..13
};

enum class ExprErrorKind : std::uint8_t {
  TooLong = 0,
  Syntax = 1,
  UnknownIdentifier = 2,
  UnknownFunction = 3,
  Arity = 4,
  TooComplex = 5,
  NonFiniteConstant = 6,
};

struct ExprError {
  ExprErrorKind kind;
  std::string text;     // Syntax: its text; the three name variants: the name
  std::string allowed;  // UnknownIdentifier: the names allowed here, ", "-joined
  std::uint64_t expected = 0;  // Arity
  std::uint64_t found = 0;     // Arity
};

enum class TokenKind : std::uint8_t {
  Number = 0,
  Identifier = 1,
  Plus = 2,
  Minus = 3,
  Times = 4,
  Divide = 5,
  Open = 6,
  Close = 7,
  Comma = 8,
};

struct Token {
  TokenKind kind;
  double number = 0;      // Number
  std::string_view name;  // Identifier (a view into the compiled text)
};

// "number 2.5", "'rand'", "'+'", "'-'", "'*'", "'/'", "'('", "')'", "','".
std::string expr_token_text(const Token& token);

Result<Expr, ExprError> expr_compile(std::string_view text, const NameScope& scope);
// The same over a borrowed list of extra names.
Result<Expr, ExprError> expr_compile(std::string_view text, std::span<const ScopeName> names,
                                     std::uint32_t builtins);

// One Const operation, mask 0.
Expr expr_constant(double value);

// The 14 built-in variables, the 8 functions, x and y.
bool expr_is_reserved_name(std::string_view name);

std::string expr_error_display(const ExprError& error);
DiagnosticKind expr_error_kind(const ExprError& error);
Diagnostic expr_error_to_diagnostic(const JsonNode& node, const ExprError& error);

}  // namespace vorn
