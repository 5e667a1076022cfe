/*
 * Checks how expression text becomes a postfix program and what is reported when it cannot. Texts
 * go through expr_compile with a NameScope that decides which variables are visible; the result is
 * either an error, compared by its message, or a list of operations plus a bit mask of the
 * variables read. The tests cover error wording and precedence, name lookup, constant folding, the
 * size limits on both sides of each boundary, and the helpers for reserved names and token text.
 * No variable values are supplied, so the only arithmetic checked is what the compiler folds.
 */
#include "instrument/src/expr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/src/expr_eval.h"

namespace vorn {
namespace {

// Adds three named variables, with their indices, to the built-in ones the voice mask allows.
// Error messages list these extra names after the built-in ones.
const NameScope voice_scope{{{"k1", 14}, {"pad_x", 15}, {"tone", 22}}, expr_mask_voice};

// Returns a fixed marker on success, so that accepted and rejected texts can both be checked with
// one string comparison.
std::string compile_error(const std::string& text, const NameScope& scope = voice_scope) {
  auto r = expr_compile(text, scope);
  if (r.ok()) return "<compiled>";
  return expr_error_display(r.error());
}

// Each case is checked for message and kind, and for the document path that the diagnostic takes
// from its node.
TEST(ExprCompile, ErrorMessagesAndKinds) {
  struct Case {
    std::string text;
    std::string message;
    DiagnosticKind kind;
  };
  // Prefix of the grammar errors. Arity, unknown name, non-finite and length errors come without
  // it, although the length error shares the ExpressionSyntax kind.
  const std::string syn = "expression syntax: ";
  const std::string funcs = " (functions: min, max, clamp, lerp, pow, exp, log, f32)";
  // Numbers in messages are printed from their value, so 2.50 is reported as 2.5. In "2exp(1)" the
  // lexer takes the e as the start of an exponent and fails on '2e' before any function is seen.
  // The text of 513 ones would also overflow a double, yet the length error is the one reported.
  const std::vector<Case> cases = {
      {"", syn + "empty expression", DiagnosticKind::ExpressionSyntax},
      {"   ", syn + "empty expression", DiagnosticKind::ExpressionSyntax},
      {"1 +", syn + "expression ends early", DiagnosticKind::ExpressionSyntax},
      {"+1", syn + "unexpected '+'", DiagnosticKind::ExpressionSyntax},
      {"1 2", syn + "unexpected number 2 after the expression", DiagnosticKind::ExpressionSyntax},
      {"1 2.50", syn + "unexpected number 2.5 after the expression", DiagnosticKind::ExpressionSyntax},
      {"2v", syn + "unexpected 'v' after the expression", DiagnosticKind::ExpressionSyntax},
      {"(1", syn + "missing ')'", DiagnosticKind::ExpressionSyntax},
      {"(1,2)", syn + "expected ')' but found ','", DiagnosticKind::ExpressionSyntax},
      {"min(1, 2", syn + "missing ')'", DiagnosticKind::ExpressionSyntax},
      {"min(1 2)", syn + "expected ')' but found number 2", DiagnosticKind::ExpressionSyntax},
      {"1 \u00D7 \u00D7 2", syn + "unexpected '*'", DiagnosticKind::ExpressionSyntax},
      {"1 \u2212", syn + "expression ends early", DiagnosticKind::ExpressionSyntax},
      {"1 ) ", syn + "unexpected ')' after the expression", DiagnosticKind::ExpressionSyntax},
      {"(/2)", syn + "unexpected '/'", DiagnosticKind::ExpressionSyntax},
      {"min()", syn + "unexpected ')'", DiagnosticKind::ExpressionSyntax},
      {"min(,1)", syn + "unexpected ','", DiagnosticKind::ExpressionSyntax},
      {"v % 2", syn + "unexpected character '%'", DiagnosticKind::ExpressionSyntax},
      {"v \u00E9", syn + "unexpected character '\u00E9'", DiagnosticKind::ExpressionSyntax},
      {"1.2.3", syn + "invalid number '1.2.3'", DiagnosticKind::ExpressionSyntax},
      {"1e", syn + "invalid number '1e'", DiagnosticKind::ExpressionSyntax},
      {"1e+", syn + "invalid number '1e+'", DiagnosticKind::ExpressionSyntax},
      {".", syn + "invalid number '.'", DiagnosticKind::ExpressionSyntax},
      {"2exp(1)", syn + "invalid number '2e'", DiagnosticKind::ExpressionSyntax},
      {"min + 1", syn + "function 'min' needs parenthesized arguments",
       DiagnosticKind::ExpressionSyntax},
      {"clamp(1, 2, 1)", syn + "clamp lower bound is above its upper bound",
       DiagnosticKind::ExpressionSyntax},
      {"min(1)", "function 'min' takes 2 argument(s), found 1", DiagnosticKind::Arity},
      {"min(1, 2, 3)", "function 'min' takes 2 argument(s), found 3", DiagnosticKind::Arity},
      {"clamp(v, 1, 2, 3, 4)", "function 'clamp' takes 3 argument(s), found 5", DiagnosticKind::Arity},
      {"sin(1)", "unknown function 'sin'" + funcs, DiagnosticKind::UnknownName},
      {"v(2)", "unknown function 'v'" + funcs, DiagnosticKind::UnknownName},
      {"V", "unknown identifier 'V' (allowed here: v, key, hz, pitch_t, b, sr, attack, release, "
            "key_hash, rand, rand2, rand3, k1, pad_x, tone)",
       DiagnosticKind::UnknownName},
      {"1/0", "constant part evaluates to a non-finite number", DiagnosticKind::NotFinite},
      {"0/0", "constant part evaluates to a non-finite number", DiagnosticKind::NotFinite},
      {"1e400", "constant part evaluates to a non-finite number", DiagnosticKind::NotFinite},
      {"log(0)", "constant part evaluates to a non-finite number", DiagnosticKind::NotFinite},
      {"exp(1000)", "constant part evaluates to a non-finite number", DiagnosticKind::NotFinite},
      {"f32(1e39)", "constant part evaluates to a non-finite number", DiagnosticKind::NotFinite},
      {"pow(-8, 1/3)", "constant part evaluates to a non-finite number", DiagnosticKind::NotFinite},
      {std::string(513, '1'), "expression is longer than 512 bytes", DiagnosticKind::ExpressionSyntax},
  };
  for (const Case& c : cases) {
    auto r = expr_compile(c.text, voice_scope);
    ASSERT_FALSE(r.ok()) << c.text;
    // The text is wrapped in a JSON value because the diagnostic is built from a node. The path
    // given to that node must come back unchanged.
    Json holder = c.text;
    const Diagnostic d = expr_error_to_diagnostic(JsonNode{&holder, "$.voice.envelope.level"}, r.error());
    EXPECT_EQ(d.message, c.message) << c.text;
    // Compared as integers, which makes a mismatch print readable numbers.
    EXPECT_EQ(static_cast<int>(d.kind), static_cast<int>(c.kind)) << c.text;
    EXPECT_EQ(d.path, "$.voice.envelope.level");
  }
}

TEST(ExprCompile, ErrorPrecedenceFollowsTheTextLeftToRight) {
  // Lexing runs over the whole text before parsing; folding fails in parse order.
  EXPECT_EQ(compile_error("foo + %"), "expression syntax: unexpected character '%'");
  // The division is folded as soon as it is parsed, before foo is looked up. With the operands
  // swapped, the unknown name comes first and wins.
  EXPECT_EQ(compile_error("1/0 + foo"), "constant part evaluates to a non-finite number");
  EXPECT_EQ(compile_error("foo + 1/0"),
            "unknown identifier 'foo' (allowed here: v, key, hz, pitch_t, b, sr, attack, release, "
            "key_hash, rand, rand2, rand3, k1, pad_x, tone)");
  // The function name is rejected before its argument is parsed, so the unknown foo inside is not
  // reported.
  EXPECT_EQ(compile_error("sin(foo)"),
            "unknown function 'sin' (functions: min, max, clamp, lerp, pow, exp, log, f32)");
  // The argument count is checked at the closing parenthesis, ahead of the stray number behind it.
  EXPECT_EQ(compile_error("min(1) 2"), "function 'min' takes 2 argument(s), found 1");
}

// Which names resolve depends on the scope alone: a built-in name is unknown unless its mask bit
// is set.
TEST(ExprCompile, ScopeMaskAndExtraNames) {
  const NameScope attack_only{{}, expr_mask_attack};
  EXPECT_EQ(compile_error("release", attack_only),
            "unknown identifier 'release' (allowed here: attack)");
  EXPECT_EQ(compile_error("x", NameScope{{}, 0}), "unknown identifier 'x' (allowed here: )");
  // Only the first 27 characters are compared, which is the message up to the closing quote,
  // without the list of allowed names.
  EXPECT_EQ(compile_error("cutoff").substr(0, 27), "unknown identifier 'cutoff'");
  EXPECT_EQ(compile_error("cutoff", NameScope{{}, expr_mask_sweep}), "<compiled>");
  EXPECT_EQ(compile_error("heard", NameScope{{}, expr_mask_heard}), "<compiled>");

  // The first extra name of that spelling wins; racks name 38 and 39.
  const NameScope rack{{{"x", 38}, {"y", 39}, {"x", 20}}, 1u << var_sr};
  auto r = expr_compile("x * y + sr", rack);
  ASSERT_TRUE(r.ok());
  // Bit n of the mask stands for variable n, and sr is number 5. The shifts need 64-bit constants
  // because 38 and 39 do not fit in 32 bits.
  EXPECT_EQ(r->vars_read, (1ull << 38) | (1ull << 39) | (1ull << 5));
  EXPECT_EQ(r->ops[0].variable, 38);
}

// One expected operation. For codes other than Const and Var the value is not compared, and the
// tables below put 0 there.
struct Op {
  OpCode code;
  double value;  // the constant, or the variable index
};

// Compares the program operation by operation, constants exactly rather than within a tolerance.
// The size check returns early, so the loop cannot index past the end. Equality treats 0 and -0 as
// the same, so the sign of a zero needs a separate check.
void expect_ops(const std::string& text, const std::vector<Op>& want, std::uint64_t mask) {
  auto r = expr_compile(text, voice_scope);
  ASSERT_TRUE(r.ok()) << text << ": " << expr_error_display(r.error());
  ASSERT_EQ(r->ops.size(), want.size()) << text;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r->ops[i].code, want[i].code) << text << " op " << i;
    if (want[i].code == OpCode::Const) {
      EXPECT_EQ(r->ops[i].constant, want[i].value) << text;
    }
    if (want[i].code == OpCode::Var) {
      EXPECT_EQ(r->ops[i].variable, want[i].value) << text;
    }
  }
  EXPECT_EQ(r->vars_read, mask) << text;
}

// The expected lists are in postfix order: operands first, then the operation that consumes them.
TEST(ExprCompile, PostfixFormPrecedenceAndFolding) {
  using O = OpCode;
  expect_ops("2 * 3", {{O::Const, 6}}, 0);
  expect_ops("hz * 2", {{O::Var, 2}, {O::Const, 2}, {O::Mul, 0}}, 1u << 2);
  // Folding never reorders: only a constant prefix folds.
  expect_ops("2 * 3 * v", {{O::Const, 6}, {O::Var, 0}, {O::Mul, 0}}, 1);
  // This groups as (v * 2) * 3, so the two constants are never operands of the same multiplication
  // and both stay.
  expect_ops("v * 2 * 3", {{O::Var, 0}, {O::Const, 2}, {O::Mul, 0}, {O::Const, 3}, {O::Mul, 0}}, 1);
  // No algebraic shortcut is taken: the product with zero stays, and v still counts as read.
  expect_ops("v * 0", {{O::Var, 0}, {O::Const, 0}, {O::Mul, 0}}, 1);
  // Unary minus binds tighter than times and applies to one operand.
  expect_ops("-v * key", {{O::Var, 0}, {O::Neg, 0}, {O::Var, 1}, {O::Mul, 0}}, 3);
  // The minus takes just the 2, giving 1; applied to the whole sum it would give -5.
  expect_ops("-2 + 3", {{O::Const, 1}}, 0);
  expect_ops("--v", {{O::Var, 0}, {O::Neg, 0}, {O::Neg, 0}}, 1);
  // Subtraction groups from the left: (1 - 2) - 3 = -4, where grouping from the right would give
  // 2. The division below tells 2 from 8 in the same way.
  expect_ops("1 - 2 - 3", {{O::Const, -4}}, 0);
  expect_ops("8 / 2 / 2", {{O::Const, 2}}, 0);
  expect_ops("v - key * 2", {{O::Var, 0}, {O::Var, 1}, {O::Const, 2}, {O::Mul, 0}, {O::Sub, 0}}, 3);
  expect_ops("(v - key) * 2", {{O::Var, 0}, {O::Var, 1}, {O::Sub, 0}, {O::Const, 2}, {O::Mul, 0}}, 3);
  // The typographic minus, times and division signs act as the ASCII operators.
  expect_ops("2 \u2212 1", {{O::Const, 1}}, 0);
  expect_ops("2 \u00D7 3", {{O::Const, 6}}, 0);
  expect_ops("6 \u00F7 2", {{O::Const, 3}}, 0);
  // Tab, no-break space, ideographic space and newline all separate tokens; the value is 2000 +
  // 0.05.
  expect_ops("\t2e3\u00A0+\u30000.5E-1\n", {{O::Const, 2000.05}}, 0);
  expect_ops(".5 + 1.", {{O::Const, 1.5}}, 0);
  // A number too small for a double becomes 0 and compiles, unlike 1e400, which is refused as
  // non-finite. Zero digits stay 0 whatever the exponent.
  expect_ops("1e-400", {{O::Const, 0}}, 0);
  expect_ops("0.000e99999", {{O::Const, 0}}, 0);
  // Reversed bounds are refused for clamp(1, 2, 1), where all arguments are constant. With a
  // variable first argument the call is not folded, and it compiles as written.
  expect_ops("clamp(v, 2, 1)",
             {{O::Var, 0}, {O::Const, 2}, {O::Const, 1}, {O::Clamp, 0}}, 1);
  expect_ops("lerp(0.2, 0.9, v)", {{O::Const, 0.2}, {O::Const, 0.9}, {O::Var, 0}, {O::Lerp, 0}}, 1);
  // The constants 440 and 2 wait on the stack because a variable part follows them. The mask 2 is
  // bit 1, the key.
  expect_ops("440 * pow(2, (key - 69) / 12)",
             {{O::Const, 440}, {O::Const, 2}, {O::Var, 1}, {O::Const, 69}, {O::Sub, 0},
              {O::Const, 12}, {O::Div, 0}, {O::Pow, 0}, {O::Mul, 0}},
             2);
  expect_ops("min(k1, tone) + pad_x", {{O::Var, 14}, {O::Var, 22}, {O::Min, 0}, {O::Var, 15}, {O::Add, 0}},
             (1ull << 14) | (1ull << 22) | (1ull << 15));
  expect_ops("f32(0.1)", {{O::Const, 0.100000001490116119384765625}}, 0);
  expect_ops("max(-0, 0) + exp(0) + log(1)", {{O::Const, 1}}, 0);
  expect_ops("-0", {{O::Const, -0.0}}, 0);
  // min(0, -0) must yield the negative zero, which the equality in expect_ops could not tell from
  // 0.
  auto neg_zero = expr_compile("min(0, -0)", voice_scope);
  EXPECT_TRUE(std::signbit(neg_zero->ops[0].constant));
}

// Tries each limit at the last accepted size and at the first refused one: nesting 24, 128
// operations, 512 bytes and a value stack of 32.
TEST(ExprCompile, Limits) {
  const std::string too_complex = "expression is too complex (limits: 128 operations, nesting 24)";
  auto nested = [](int n, const std::string& open, const std::string& close) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += "v";
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  // Parentheses, unary minus and calls each cost one nesting level per use, so all three forms
  // fail at 25.
  EXPECT_EQ(compile_error(nested(24, "(", ")")), "<compiled>");
  EXPECT_EQ(compile_error(nested(25, "(", ")")), too_complex);
  EXPECT_EQ(compile_error(nested(24, "-", "")), "<compiled>");
  EXPECT_EQ(compile_error(nested(25, "-", "")), too_complex);
  EXPECT_EQ(compile_error(nested(24, "exp(", ")")), "<compiled>");
  EXPECT_EQ(compile_error(nested(25, "exp(", ")")), too_complex);
  // -(-a) reaches 3: minus, parenthesis, minus.
  EXPECT_EQ(compile_error(nested(8, "-(-", ")") ), "<compiled>");
  // Eight repeats of three levels reach 24, and the extra leading minus makes 25.
  EXPECT_EQ(compile_error(std::string("-").append(nested(8, "-(-", ")"))), too_complex);
  // Neighbouring groups do not add up.
  std::string side = nested(24, "(", ")") + "+" + nested(24, "(", ")");
  EXPECT_EQ(compile_error(side), "<compiled>");

  // A sum of n terms compiles to n variables and n - 1 additions, thus 2n - 1 operations: 127 for
  // 64 terms, 129 for 65.
  auto sum_of = [](int n) {
    std::string s = "v";
    for (int i = 1; i < n; ++i) s += "+v";
    return s;
  };
  auto r64 = expr_compile(sum_of(64), voice_scope);
  ASSERT_TRUE(r64.ok());
  EXPECT_EQ(r64->ops.size(), 127u);
  EXPECT_EQ(compile_error(sum_of(65)), too_complex);

  // 512 bytes compile; 513 fail even when they are fewer characters.
  std::string exact = sum_of(64);
  // The sum is 127 bytes long, so trailing spaces fill it up to the byte limit without adding
  // operations.
  exact += std::string(512 - exact.size(), ' ');
  ASSERT_EQ(exact.size(), 512u);
  EXPECT_EQ(compile_error(exact), "<compiled>");
  // One digit and 256 two-byte spaces make 513 bytes but only 257 characters, which shows that
  // bytes are counted.
  std::string wide_chars = "1";
  while (wide_chars.size() + 2 <= 513) wide_chars += "\u00A0";  // two bytes each
  if (wide_chars.size() < 513) wide_chars += " ";
  ASSERT_EQ(wide_chars.size(), 513u);
  EXPECT_EQ(compile_error(wide_chars), "expression is longer than 512 bytes");

  // Stack depth: a right-leaning sum keeps every operand pushed.
  auto right_sum = [](int n) {
    // Opens n - 1 parentheses, so 25 terms sit exactly at nesting 24 and 26 terms exceed it.
    std::string s;
    for (int i = 0; i < n - 1; ++i) s += "v+(";
    s += "v";
    for (int i = 0; i < n - 1; ++i) s += ")";
    return s;
  };
  // Nesting stops this before the stack; min(v, min(v, ...)) is the same shape.
  EXPECT_EQ(compile_error(right_sum(25)), "<compiled>");
  EXPECT_EQ(compile_error(right_sum(26)), too_complex);
  // A depth of 33 through three-operand calls at nesting 16.
  std::string deep;
  // Builds 33 variables and 16 lerps, 49 operations at nesting 16. Both are within their limits,
  // which leaves the stack depth as the reason for the refusal.
  for (int i = 0; i < 16; ++i) deep += "lerp(v, v, ";
  deep += "v";
  for (int i = 0; i < 16; ++i) deep += ")";
  // 16 lerps hold 2 values each below the innermost: depth 33.
  EXPECT_EQ(compile_error(deep), too_complex);
  std::string ok_deep;
  for (int i = 0; i < 15; ++i) ok_deep += "lerp(v, v, ";
  ok_deep += "v+v";
  for (int i = 0; i < 15; ++i) ok_deep += ")";
  EXPECT_EQ(compile_error(ok_deep), "<compiled>");  // 30 + 2 = 32
}

// Reserved names cover the functions and built-in variables, including those that a given scope
// does not allow.
TEST(ExprCompile, ReservedNamesAndTokenText) {
  const char* reserved[] = {"b",   "v",    "x",     "y",     "hz",     "sr",     "key",     "min",
                            "max", "pow",  "exp",   "log",   "f32",    "rand",   "lerp",    "heard",
                            "rand2", "rand3", "clamp", "attack", "cutoff", "pitch_t", "release",
                            "key_hash"};
  for (const char* name : reserved) EXPECT_TRUE(expr_is_reserved_name(name)) << name;
  // Matching is exact and case-sensitive: V, keys and rand4 are free although they resemble
  // reserved names. The names a scope adds itself, such as k1, are not reserved either.
  for (const char* name : {"k1", "pad_x", "sin", "V", "rand4", "", "keys"}) {
    EXPECT_FALSE(expr_is_reserved_name(name)) << name;
  }
  // Small numbers are written out in decimals, not in exponent form.
  EXPECT_EQ(expr_token_text(Token{TokenKind::Number, 0.000001, {}}), "number 0.000001");
  EXPECT_EQ(expr_token_text(Token{TokenKind::Identifier, 0, "rand"}), "'rand'");
  EXPECT_EQ(expr_token_text(Token{TokenKind::Comma, 0, {}}), "','");
  // A constant built directly has the same shape as a fully folded text: one Const operation and
  // an empty variable mask.
  Expr c = expr_constant(0.25);
  ASSERT_EQ(c.ops.size(), 1u);
  EXPECT_EQ(c.ops[0].code, OpCode::Const);
  EXPECT_EQ(c.ops[0].constant, 0.25);
  EXPECT_EQ(c.vars_read, 0u);
}

}  // namespace
}  // namespace vorn
