/*
 * Checks how compiled expressions are evaluated and how the variable frame of a note is filled.
 * The evaluator half compiles a text against a small name scope, puts operands into a frame by
 * index, and compares the result or the reported fault. Hand-built operation lists then go
 * straight to the evaluator, to reach states the other cases do not. The note half builds frames
 * from velocity bounds, sample rate, note, pitch and player values, and compares entries by index.
 * Random draws depend on key and start sample unless a per-thread override is in force, so the
 * override case takes its reference draws before setting one.
 */
#include "instrument/src/expr_eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace {

// These indexes must match the ones frame_with writes, because a compiled variable reads the frame
// by index and not by name.
const NameScope scope{{{"a", 14}, {"bb", 15}, {"c", 16}}, expr_mask_voice};

// A failed compile is recorded without ending the test; the empty Expr that comes back has no
// operations, and an empty operation list evaluates to 0.0.
Expr compile(const std::string& text) {
  auto r = expr_compile(text, scope);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : expr_error_display(r.error()));
  return r.ok() ? std::move(r).value() : Expr{};
}

// All entries other than 14 to 16 stay zero. The Faults cases count on that: v reads as 0 there,
// so log(v) is minus infinity and v / (v - v) is 0 / 0.
VariableFrame frame_with(double a, double b, double c = 0) {
  VariableFrame f{};
  f[14] = a;
  f[15] = b;
  f[16] = c;
  return f;
}

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(ExprEval, MinMaxClampRulesWithSignedZerosAndNaN) {
  struct Case {
    const char* text;
    double a, b, c;
    double want;
    bool want_negative;  // sign of a zero result
  };
  // Expected values are exact, without tolerance. The two lerp rows show that the weight is not
  // limited to 0..1: from 2 to 4, weight 0.25 gives 2 + 2 * 0.25 = 2.5, and weight 2 runs past the
  // end to 6.
  const Case cases[] = {
      {"min(a, bb)", -0.0, 0.0, 0, 0.0, true},
      {"min(a, bb)", 0.0, -0.0, 0, 0.0, true},
      {"max(a, bb)", 0.0, -0.0, 0, 0.0, false},
      {"max(a, bb)", -0.0, 0.0, 0, 0.0, false},
      {"min(a, bb)", 1, 2, 0, 1, false},
      {"min(a, bb)", 3, 2, 0, 2, false},
      {"max(a, bb)", 1, 2, 0, 2, false},
      {"max(a, bb)", 3, 2, 0, 3, false},
      // A NaN operand yields b.
      {"min(a, bb)", nan, 2, 0, 2, false},
      {"max(a, bb)", nan, -2, 0, -2, false},
      {"clamp(a, bb, c)", 5, 0, 1, 1, false},
      {"clamp(a, bb, c)", -5, 0, 1, 0, false},
      {"clamp(a, bb, c)", 0.5, 0, 1, 0.5, false},
      {"clamp(a, bb, c)", 0.5, 0.5, 0.5, 0.5, false},
      {"clamp(a, bb, c)", -0.0, 0.0, 1, 0.0, true},  // x kept when lo is not above it
      {"lerp(a, bb, c)", 2, 4, 0.25, 2.5, false},
      {"lerp(a, bb, c)", 2, 4, 2, 6, false},
      {"-a", 0.0, 0, 0, 0.0, true},
      {"a - bb", 7, 2, 0, 5, false},
      {"a / bb", 1, 4, 0, 0.25, false},
      {"pow(a, bb)", 2, 10, 0, 1024, false},
      {"f32(a)", 0.1, 0, 0, 0.100000001490116119384765625, false},
      // Just below FLT_MAX + half an ulp still rounds to FLT_MAX.
      {"f32(a)", std::nextafter(0x1.ffffffp127, 0.0), 0, 0, 0x1.fffffep127, false},
      {"f32(a)", -std::nextafter(0x1.ffffffp127, 0.0), 0, 0, -0x1.fffffep127, false},
  };
  for (const Case& c : cases) {
    const Expr e = compile(c.text);
    const EvalResult r = expr_eval(e, frame_with(c.a, c.b, c.c));
    ASSERT_TRUE(r.ok()) << c.text << " " << c.a << " " << c.b;
    EXPECT_EQ(*r, c.want) << c.text << " " << c.a << " " << c.b << " " << c.c;
    // -0.0 == 0.0 holds, so the comparison above cannot tell the two zeros apart; the sign bit
    // needs its own test.
    if (c.want == 0) {
      EXPECT_EQ(std::signbit(*r), c.want_negative) << c.text;
    }
  }
}

TEST(ExprEval, Faults) {
  struct Case {
    const char* text;
    double a, b, c;
    EvalFault fault;
  };
  // Inputs are picked to leave the finite range in different ways: exp(1000) overflows a double,
  // -1e39 is beyond the float range, and pow of -8 to a non-integer power is NaN. min(1, NaN)
  // passes on b, the NaN, which the multiplication then turns into a fault.
  const Case cases[] = {
      {"clamp(v, 0.9, 0.1)", 0, 0, 0, EvalFault::ClampBounds},
      {"clamp(a, bb, c)", 0, 2, 1, EvalFault::ClampBounds},
      {"log(v)", 0, 0, 0, EvalFault::NonFinite},
      {"v / (v - v)", 0, 0, 0, EvalFault::NonFinite},
      {"exp(a)", 1000, 0, 0, EvalFault::NonFinite},
      {"f32(a)", 0x1.ffffffp127, 0, 0, EvalFault::NonFinite},  // the tie goes to even: infinity
      {"f32(a)", -1e39, 0, 0, EvalFault::NonFinite},
      {"a", inf, 0, 0, EvalFault::NonFinite},      // a lone variable is tested at the end
      {"a", nan, 0, 0, EvalFault::NonFinite},
      {"a * 0", inf, 0, 0, EvalFault::NonFinite},  // every computed step is tested
      {"min(a, bb) * 0", 1, nan, 0, EvalFault::NonFinite},
      {"pow(a, bb)", -8, 1.0 / 3.0, 0, EvalFault::NonFinite},
  };
  for (const Case& c : cases) {
    const EvalResult r = expr_eval(compile(c.text), frame_with(c.a, c.b, c.c));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.fault) << c.text;
  }
  // A clamp with NaN bounds is not reversed; its result is what the rule leaves.
  EXPECT_EQ(*expr_eval(compile("clamp(a, bb, c)"), frame_with(5, nan, 1)), 1);
  // An empty list leaves nothing on the stack and still counts as success, with 0.0 as its value.
  EXPECT_EQ(*expr_eval(std::span<const ExprOp>(), VariableFrame{}), 0.0);
  EXPECT_STREQ(eval_fault_name(EvalFault::NonFinite), "NonFinite");
  EXPECT_STREQ(eval_fault_name(EvalFault::ClampBounds), "ClampBounds");
}

TEST(ExprEval, HandBuiltOperationLists) {
  // The result is the bottom of the stack; lists that would leave the stack
  // or read past the frame stop the program.
  const ExprOp two[] = {{OpCode::Const, 0, 1.0}, {OpCode::Const, 0, 2.0}};
  EXPECT_EQ(*expr_eval(two, VariableFrame{}), 1.0);
  // Add needs two operands and finds one.
  const ExprOp underflow[] = {{OpCode::Const, 0, 1.0}, {OpCode::Add, 0, 0}};
  EXPECT_DEATH(expr_eval(underflow, VariableFrame{}), "");
  const ExprOp far_var[] = {{OpCode::Var, 40, 0}};
  EXPECT_DEATH(expr_eval(far_var, VariableFrame{}), "");
  // 33 pushes are one more than the stack takes. The same list cut to 32 is accepted below, which
  // pins the limit from both sides.
  std::vector<ExprOp> deep(33, ExprOp{OpCode::Const, 0, 1.0});
  EXPECT_DEATH(expr_eval(deep, VariableFrame{}), "");
  deep.resize(32);
  EXPECT_EQ(*expr_eval(deep, VariableFrame{}), 1.0);
}

TEST(ExprEval, FoldedConstantsEqualEvaluation) {
  // The folder and the evaluator share one arithmetic: a constant expression
  // and the same expression over variables give the same bits.
  const char* pairs[][2] = {
      {"lerp(0.1, 0.7, 0.3)", "lerp(a, bb, c)"},
      {"pow(0.1, 0.7) * exp(0.3)", "pow(a, bb) * exp(c)"},
      {"f32(0.1) / log(0.7) - 0.3", "f32(a) / log(bb) - c"},
      {"clamp(0.1, 0.7, 0.3 * 3)", "clamp(a, bb, c * 3)"},
  };
  for (auto& p : pairs) {
    const Expr folded = compile(p[0]);
    // Folding must leave a single operation, or ops[0].constant below would not be the value of
    // the whole expression.
    ASSERT_EQ(folded.ops.size(), 1u) << p[0];
    EXPECT_EQ(*expr_eval(compile(p[1]), frame_with(0.1, 0.7, 0.3)), folded.ops[0].constant) << p[1];
  }
}

TEST(NoteFrame, VariablesOfANote) {
  PlayerValues player{};
  // Each player value is different, so an entry copied from the wrong index shows up in the
  // comparisons below.
  for (std::size_t i = 0; i < player.size(); ++i) player[i] = 100.0 + static_cast<double>(i);
  NoteContext note;
  note.key = 60;
  note.velocity = 1.0;
  note.release = 0.5;
  note.attack = 0.02;
  note.b = 1.25;
  // The first two arguments bound v: with 0.2 and 0.8, velocity 1.0 gives 0.8, velocity 0.0 gives
  // 0.2 and velocity 0.5 gives 0.5.
  const VariableFrame f = note_frame_build(0.2, 0.8, 48000, note, 261.6, player);
  EXPECT_EQ(f[var_v], 0.8);
  EXPECT_EQ(f[var_key], 60);
  EXPECT_EQ(f[var_hz], 261.6);
  EXPECT_EQ(f[var_pitch_t], 0.5);
  EXPECT_EQ(f[var_b], 1.25);
  EXPECT_EQ(f[var_sr], 48000);
  EXPECT_EQ(f[var_attack], 0.02);
  EXPECT_EQ(f[var_release], 0.5);
  EXPECT_EQ(f[var_heard], 0);
  EXPECT_EQ(f[var_cutoff], 0);
  // The player array is not copied in order. Its values 16 to 23 go to frame entries 14 to 21, and
  // its values 0 to 15 to entries 22 to 37; entry 14, for example, holds player[16], which is 116.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(f[14 + i], 116.0 + static_cast<double>(i));
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(f[22 + i], 100.0 + static_cast<double>(i));
  EXPECT_EQ(f[var_x], 0);
  EXPECT_EQ(f[var_y], 0);

  note.velocity = 0.0;
  EXPECT_EQ(note_frame_build(0.2, 0.8, 48000, note, 0, player)[var_v], 0.2);
  note.velocity = 0.5;
  EXPECT_EQ(note_frame_build(0.2, 0.8, 48000, note, 0, player)[var_v], 0.5);
  EXPECT_EQ(note_frame_build(0.5, 0.5, 48000, note, 0, player)[var_v], 0.5);
  // Reversed or NaN bounds never come out of a compile: they stop the program
  // instead of quietly giving the maximum.
  EXPECT_DEATH(note_frame_build(0.8, 0.2, 48000, note, 0, player), "");
  EXPECT_DEATH(note_frame_build(std::nan(""), 1, 48000, note, 0, player), "");

  struct PitchCase {
    double key, want;
  };
  // pitch_t rises linearly from 0 at key 36 to 1 at key 84 and is held at those ends outside: key
  // 48 gives (48 - 36) / 48 = 0.25, and key 127 gives 1.
  for (PitchCase c : {PitchCase{0, 0}, {36, 0}, {48, 0.25}, {60, 0.5}, {84, 1}, {127, 1}}) {
    note.key = c.key;
    EXPECT_EQ(note_frame_build(0, 1, 48000, note, 0, player)[var_pitch_t], c.want) << c.key;
  }
}

TEST(NoteFrame, KeyHashAndDraws) {
  struct HashCase {
    double key, want;
  };
  // Compared bit for bit: any change to the hash alters the values that expressions read through
  // key_hash.
  for (HashCase c : {HashCase{0, 0.12218662635132205}, {21, 0.6750730898165784},
                     {60, 0.43478223762940615}, {69, 0.973859656121931},
                     {108, 0.7840366366435774}, {127, 0.8036796525557293}}) {
    EXPECT_EQ(key_hash(c.key), c.want) << c.key;
  }

  struct DrawCase {
    double key, onset, sr;
    double want[3];
  };
  // The seed uses the start sample, which follows from onset and sample rate. At onset 0 it is 0
  // at either rate, so the first two rows share their draws; a different onset changes all three.
  const DrawCase cases[] = {
      {60, 0, 48000, {0.047353094622339165, 0.7514533166419309, 0.18032443373309337}},
      {60, 0, 44100, {0.047353094622339165, 0.7514533166419309, 0.18032443373309337}},
      {60, 1, 48000, {0.9437841629045931, 0.1711837827789946, 0.045066603604867916}},
      {61, -5, 1, {0.831516079621472, 0.8689527670644237, 0.6749914541414426}},
  };
  PlayerValues player{};
  for (const DrawCase& c : cases) {
    const auto d = note_random_draws(c.key, c.onset, c.sr);
    NoteContext note;
    note.key = c.key;
    note.onset = c.onset;
    const VariableFrame f = note_frame_build(0, 1, c.sr, note, 0, player);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(d[k], c.want[k]) << c.key << " " << c.onset << " draw " << k;
      // Stepping by k relies on the three random variables sitting next to each other in the
      // frame, in draw order.
      EXPECT_EQ(f[var_rand + k], c.want[k]);
    }
    EXPECT_EQ(f[var_key_hash], key_hash(c.key));
  }
  // A start sample that is not finite seeds with 0, like onset 0.
  const auto at_zero = note_random_draws(60, 0, 48000);
  EXPECT_EQ(note_random_draws(60, inf, 48000), at_zero);
  EXPECT_EQ(note_random_draws(60, nan, 48000), at_zero);
  // Beyond the signed range the start sample saturates instead of wrapping.
  EXPECT_EQ(note_random_draws(60, 1e300, 1), note_random_draws(60, 1e19, 1));
  // The two ends saturate to different start samples, so their draws must differ too.
  EXPECT_NE(note_random_draws(60, 1e300, 1), note_random_draws(60, -1e300, 1));
}

TEST(NoteFrame, RandomOverrideIsPerThreadAndScoped) {
  PlayerValues player{};
  NoteContext note;
  note.onset = 1;
  // Taken while no override is set, as the reference for the other thread and for this thread
  // after the scope ends.
  const auto drawn = note_random_draws(note.key, note.onset, 48000);
  EXPECT_FALSE(random_override().has_value());
  {
    // One override value replaces all three draws for as long as this object lives.
    RandomOverrideScope probe(0.9999999999999998);
    VariableFrame f = note_frame_build(0, 1, 48000, note, 0, player);
    EXPECT_EQ(f[var_rand], 0.9999999999999998);
    EXPECT_EQ(f[var_rand2], 0.9999999999999998);
    EXPECT_EQ(f[var_rand3], 0.9999999999999998);
    // Another thread never sees this thread's override.
    VariableFrame other{};
    // The lambda writes to a local by reference, so the join has to come before other is read.
    std::thread([&] { other = note_frame_build(0, 1, 48000, note, 0, player); }).join();
    EXPECT_EQ(other[var_rand], drawn[0]);
    // set swaps the value inside the running scope; no second scope is needed.
    probe.set(0);
    EXPECT_EQ(note_frame_build(0, 1, 48000, note, 0, player)[var_rand2], 0);
  }
  EXPECT_FALSE(random_override().has_value());
  EXPECT_EQ(note_frame_build(0, 1, 48000, note, 0, player)[var_rand3], drawn[2]);

  // Cleared also when the scope is left early.
  auto stops_early = [&]() -> bool {
    RandomOverrideScope probe(0);
    return false;
  };
  EXPECT_FALSE(stops_early());
  EXPECT_FALSE(random_override().has_value());
}

}  // namespace
}  // namespace vorn
