// Random bytes and random token sequences through the compiler: nothing may
// crash or hang, and whatever compiles must keep the evaluator's limits.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "instrument/src/expr.h"
#include "instrument/src/expr_eval.h"

namespace vorn {
namespace {

// Index 38 is x, whose name comes from this list and not from the player values at 14 to 37.
const NameScope scope{{{"k1", 14}, {"pad_x", 15}, {"tone", 22}, {"x", 38}}, expr_mask_sweep};

// Operands each operation takes off the stack. The default stands for the two-operand operations,
// so a new operation with another operand count needs its own case, or the depth count in check
// goes wrong.
int pops(OpCode code) {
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

// ASSERT macros only return from this function, so callers have to test HasFatalFailure after each
// call to stop at the first bad text.
void check(const std::string& text, std::mt19937_64& rng) {
  auto r = expr_compile(text, scope);
  if (!r.ok()) {
    const std::string message = expr_error_display(r.error());
    ASSERT_FALSE(message.empty());
    ASSERT_LE(static_cast<int>(r.error().kind), 6);
    // Length wins over any other error: an overlong text is reported as TooLong whatever it
    // contains.
    if (text.size() > expr_max_bytes) {
      ASSERT_EQ(r.error().kind, ExprErrorKind::TooLong);
    }
    return;
  }
  const Expr& e = *r;
  ASSERT_GE(e.ops.size(), 1u) << text;
  ASSERT_LE(e.ops.size(), expr_max_ops) << text;
  int depth = 0;
  std::uint64_t mask = 0;
  for (const ExprOp& op : e.ops) {
    ASSERT_LE(static_cast<int>(op.code), 14);
    // Replays the stack without computing values: take the operands off, test for underflow, then
    // count the one result. For k1 + 2 the depth goes 1, 2, then 2 - 2 + 1 = 1.
    depth -= pops(op.code);
    ASSERT_GE(depth, 0) << text;
    ++depth;
    ASSERT_LE(depth, static_cast<int>(expr_max_stack)) << text;
    if (op.code == OpCode::Var) {
      ASSERT_LT(op.variable, variable_count);
      mask |= std::uint64_t{1} << op.variable;
    }
    if (op.code == OpCode::Const) {
      ASSERT_TRUE(std::isfinite(op.constant)) << text;
    }
  }
  ASSERT_EQ(depth, 1) << text;
  // vars_read must name exactly the variables the operations read; a missing bit and a surplus bit
  // both fail.
  ASSERT_EQ(mask, e.vars_read) << text;
  VariableFrame frame{};
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  for (double& v : frame) v = value(rng);
  const EvalResult out = expr_eval(e, frame);
  // A fault is a valid outcome for random operands; only a result reported as good has to be
  // finite.
  if (out.ok()) {
    ASSERT_TRUE(std::isfinite(*out));
  }
}

TEST(ExprFuzz, RandomBytes) {
  // The fixed seed makes a failure repeatable with the same standard library; the distributions
  // may map the same engine output differently in another one.
  std::mt19937_64 rng(0x5eed1234);
  // Reaches past the 512-byte limit, so some texts are rejected for length alone.
  std::uniform_int_distribution<int> length(0, 600);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::string printable = "0123456789.eE+-*/(),vkhzsrab_ \t";
  for (int n = 0; n < 3000; ++n) {
    std::string text(static_cast<std::size_t>(length(rng)), '\0');
    // Half the cases lean on characters the lexer knows, to get past it.
    for (char& c : text) {
      c = (n % 2) ? printable[static_cast<std::size_t>(byte(rng)) % printable.size()]
                  : static_cast<char>(byte(rng));
    }
    check(text, rng);
    if (HasFatalFailure()) return;
  }
}

TEST(ExprFuzz, RandomTokenSequences) {
  // Order matters: gen below draws names from the first 18 entries, v to x, so a new token belongs
  // after them. 1e400 and 1e-400 lie outside the range of a double.
  const std::vector<std::string> vocabulary = {
      "v",     "key",   "hz",    "pitch_t", "b",    "sr",     "attack", "release", "key_hash",
      "heard", "cutoff", "rand", "rand2",   "rand3", "k1",    "pad_x",  "tone",    "x",
      "y",     "nope",  "min",   "max",     "clamp", "lerp",  "pow",    "exp",     "log",
      "f32",   "sin",   "0",     "1",       "2.5",   ".5",    "1e3",    "1e400",   "1e-400",
      "1.2.3", "1e",    "+",     "-",       "*",     "/",     "(",      ")",       ",",
      "\u2212", "\u00D7", "\u00F7", " ",   "%",     "\u00A0", "0.1",   "1000"};
  std::mt19937_64 rng(0xfeedbeef);
  std::uniform_int_distribution<int> count(1, 80);
  std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
  int compiled = 0;
  for (int n = 0; n < 4000; ++n) {
    std::string text;
    const int tokens = count(rng);
    for (int i = 0; i < tokens; ++i) {
      text += vocabulary[pick(rng)];
      // Without the space neighbours can fuse into another token, as 1 and .5 become 1.5.
      if (rng() % 2) text += ' ';
    }
    if (expr_compile(text, scope).ok()) ++compiled;
    check(text, rng);
    if (HasFatalFailure()) return;
  }
  // Guards against a run in which every sequence is rejected and the checks on compiled code never
  // execute.
  EXPECT_GT(compiled, 0);

  // Well-formed random expressions reach the nesting, operation and stack limits.
  // Each case draws how leafy its tree is; a node budget keeps the bushy ones
  // finite while still reaching past the nesting and operation limits.
  int leaves = 6, budget = 0;
  bool deep = false;
  // Captures by reference, so the leaves, deep and budget values set for each case below take
  // effect.
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    std::string s;
    // Choices 0 and 1 and everything from 8 up are leaves. A deep case mostly
    // wraps one operand, to reach the nesting limit within 512 bytes.
    static constexpr unsigned deep_choices[] = {2, 3, 7, 2, 3, 7, 2, 3, 7, 2, 3, 7, 2, 3, 7, 4, 6, 0};
    // With leaves at 0, 2 of 8 choices end a branch; at 8 it is 10 of 16. Past depth 30 or with
    // the budget spent only choices 0 and 1 remain, which ends the recursion.
    auto choice = (depth > 30 || --budget <= 0) ? rng() % 2 : rng() % (8 + leaves);
    // 15 of the 18 entries wrap one operand. The depth and budget tests are repeated because this
    // would otherwise overwrite the forced leaf.
    if (deep && depth <= 30 && budget > 0) choice = deep_choices[rng() % std::size(deep_choices)];
    switch (choice) {
      case 0: s = vocabulary[rng() % 18]; break;
      case 1: s = std::to_string(rng() % 10); break;
      case 2: s.append("-").append(gen(depth + 1)); break;
      case 3: s.append("(").append(gen(depth + 1)).append(")"); break;
      case 4: s.append(gen(depth + 1)).append(rng() % 2 ? " + " : " * ").append(gen(depth + 1)); break;
      case 5: s.append("min(").append(gen(depth + 1)).append(", ").append(gen(depth + 1)).append(")"); break;
      case 6:
        s.append("lerp(").append(gen(depth + 1)).append(", ").append(gen(depth + 1));
        s.append(", ").append(gen(depth + 1)).append(")");
        break;
      case 7: s.append("exp(").append(gen(depth + 1)).append(")"); break;
      default: s = vocabulary[rng() % 18]; break;
    }
    return s;
  };
  int generated_ok = 0, too_complex = 0;
  for (int n = 0; n < 2000; ++n) {
    leaves = static_cast<int>(rng() % 9);
    deep = n % 4 == 0;
    // gen uses the budget up, so each case needs it refilled.
    budget = 200;
    const std::string text = gen(0);
    auto r = expr_compile(text, scope);
    if (r.ok()) ++generated_ok;
    if (!r.ok() && r.error().kind == ExprErrorKind::TooComplex) ++too_complex;
    check(text, rng);
    if (HasFatalFailure()) return;
  }
  // These floors show that the generator still produces both accepted texts and texts beyond the
  // complexity limits.
  EXPECT_GT(generated_ok, 100);
  EXPECT_GT(too_complex, 10);
}

}  // namespace
}  // namespace vorn
