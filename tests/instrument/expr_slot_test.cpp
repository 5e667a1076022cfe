/*
 * Checks how JSON members become expression slots and how those slots are evaluated. A read
 * compiles a number or a string, tests a constant against a fixed range and appends a slot with
 * its path; the index it returns is what later calls use. Evaluation takes the slot table, an
 * index and a variable frame, and either leaves the value alone, limits it to the slot's range or,
 * in strict mode, reports that it lies outside. Defaults and built-in texts enter the same table
 * by other calls, so indexes follow the order of all successful appends.
 */
#include "instrument/src/expr_slot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vorn {
namespace {

// Dereferenced without a test, so the text has to be valid JSON.
Json parse(const std::string& text) { return *json_parse(text); }

// doc comes before obj because obj is taken from a node that holds the address of doc. The
// "$.voice" given here is the prefix of each path the cases expect.
struct Fixture {
  ExprTable table{{}, {{"tone", 22}}};
  Json doc;
  JsonObject obj;
  explicit Fixture(const std::string& text) : doc(parse(text)) {
    obj = *json_object(JsonNode{&doc, "$.voice"});
  }
  JsonNode member(const char* key) { return *json_field_required(obj, key); }
};

TEST(ExprSlot, ReadNumbersAndExpressions) {
  struct Case {
    const char* json;  // the value of member "x"
    ValueRange range;
    const char* message;  // empty: accepted
    DiagnosticKind kind;
  };
  // Only a constant can be judged while reading: "0.5 + 1" folds to 1.5 and is refused for 0..=1,
  // while "v * 2" is accepted and left to evaluation. 30000 and -1 pass because ranges that end at
  // sr/2 are not tested until the sample rate is known.
  const Case cases[] = {
      {"1.5", value_range(0, 1), "1.5 is outside 0..=1", DiagnosticKind::OutOfRange},
      {"\"1.5\"", value_range(0, 1), "1.5 is outside 0..=1", DiagnosticKind::OutOfRange},
      {"\"0.5 + 1\"", value_range(0, 1), "1.5 is outside 0..=1", DiagnosticKind::OutOfRange},
      {"-0.5", value_range(0.001, 60), "-0.5 is outside 0.001..=60", DiagnosticKind::OutOfRange},
      {"1", value_range(0, 1), "", DiagnosticKind::OutOfRange},
      {"\"v * 2\"", value_range(0, 1), "", DiagnosticKind::OutOfRange},
      {"30000", value_range_audible, "", DiagnosticKind::OutOfRange},
      {"-1", value_range_nyquist, "", DiagnosticKind::OutOfRange},
      {"\"tone * 2\"", value_range(0, 1), "", DiagnosticKind::OutOfRange},
      {"true", value_range(0, 1), "expected a number or an expression string", DiagnosticKind::WrongType},
      {"null", value_range(0, 1), "expected a number or an expression string", DiagnosticKind::WrongType},
      {"[1]", value_range(0, 1), "expected a number or an expression string", DiagnosticKind::WrongType},
      {"\"v +\"", value_range(0, 1), "expression syntax: expression ends early",
       DiagnosticKind::ExpressionSyntax},
      {"\"heard\"", value_range(0, 1),
       "unknown identifier 'heard' (allowed here: v, key, hz, pitch_t, b, sr, attack, release, "
       "key_hash, rand, rand2, rand3, tone)",
       DiagnosticKind::UnknownName},
      {"\"1/0\"", value_range(0, 1), "constant part evaluates to a non-finite number",
       DiagnosticKind::NotFinite},
  };
  for (const Case& c : cases) {
    Fixture f(std::string("{\"x\": ") + c.json + "}");
    auto r = expr_read(f.table, f.member("x"), expr_mask_voice, c.range);
    // An empty message marks an accepted row; its kind is not looked at.
    if (c.message[0] == '\0') {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().message;
      // Each case has a new table, so the first slot gets index 0.
      EXPECT_EQ(*r, 0u);
      ASSERT_EQ(f.table.slots.size(), 1u);
      EXPECT_EQ(f.table.slots[0].path, "$.voice.x");
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
    EXPECT_EQ(r.error().path, "$.voice.x");
    EXPECT_EQ(static_cast<int>(r.error().kind), static_cast<int>(c.kind)) << c.json;
    EXPECT_TRUE(f.table.slots.empty()) << "a failed read appends nothing";
  }
}

TEST(ExprSlot, DefaultsAndBuiltinTexts) {
  Fixture f(R"({"to": 30000, "level": "v"})");
  // Absent member: the default becomes a constant even outside the range.
  auto a = expr_read_or_number(f.table, f.obj, "gain", expr_mask_voice, value_range(0, 1), 7.5);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(f.table.slots[*a].path, "$.voice.gain");
  EXPECT_EQ(expr_slot_constant(f.table.slots, *a), 7.5);
  auto b = expr_read_or_number(f.table, f.obj, "level", expr_mask_voice, value_range(0, 1), 7.5);
  ASSERT_TRUE(b.ok());
  // Indexes count up per table: the default for gain took 0.
  EXPECT_EQ(*b, 1u);
  EXPECT_FALSE(expr_slot_constant(f.table.slots, *b).has_value());

  // Absent sweep end follows the filter's cutoff; present one is range-tested.
  auto from = expr_read_hz_or_default_text(f.table, f.obj, "from", expr_mask_sweep, "cutoff");
  ASSERT_TRUE(from.ok());
  const ExprSlot& s = f.table.slots[*from];
  EXPECT_EQ(s.path, "$.voice.from");
  // Unlike the audible range, this one has a fixed upper end, so the constant 30000 for "to" can
  // be refused while reading.
  EXPECT_EQ(value_range_text(s.range), "10..=24000");
  VariableFrame frame{};
  frame[var_cutoff] = 1234.5;
  // The default text is compiled and not replaced by a number, so it follows whatever cutoff the
  // frame holds.
  EXPECT_EQ(expr_slot_eval(f.table.slots, *from, frame).value, 1234.5);
  auto to = expr_read_hz_or_default_text(f.table, f.obj, "to", expr_mask_sweep, "cutoff");
  ASSERT_FALSE(to.ok());
  EXPECT_EQ(to.error().message, "30000 is outside 10..=24000");
  EXPECT_EQ(to.error().path, "$.voice.to");

  // Half the sample rate, so 44100 in the frame gives 22050.
  const auto half = expr_push_builtin_text(f.table, "$.voice.cutoff", "0.5 * sr", value_range_nyquist);
  frame[var_sr] = 44100;
  EXPECT_EQ(expr_slot_eval(f.table.slots, half, frame).value, 22050);
  EXPECT_EQ(f.table.slots[half].path, "$.voice.cutoff");
  // Stored as given: -3 is outside 0..=1, yet this call does not test it.
  const auto k = expr_table_push_constant(f.table, "$.p", -3, value_range(0, 1));
  EXPECT_EQ(k, half + 1);
  EXPECT_EQ(expr_slot_constant(f.table.slots, k), -3);

  // expr_slot_constant: only a single Const counts; past the end is none.
  ExprTable t;
  // Folded to the single constant 6, which is why expr_slot_constant finds a value here and none
  // for "v".
  expr_push_builtin_text(t, "$.a", "2 * 3", value_range(0, 10));
  expr_push_builtin_text(t, "$.b", "v", value_range(0, 10));
  EXPECT_EQ(expr_slot_constant(t.slots, 0), 6);
  EXPECT_FALSE(expr_slot_constant(t.slots, 1).has_value());
  EXPECT_FALSE(expr_slot_constant(t.slots, 2).has_value());
}

TEST(ExprSlot, BuiltinTextThatDoesNotCompileStops) {
  ExprTable t;
  // A built-in text has no user to report to, so an error in it ends the program, where expr_read
  // returns the error to its caller.
  EXPECT_DEATH(expr_push_builtin_text(t, "$.a", "heard", value_range(0, 1)),
               "built-in default expression");
}

TEST(ExprSlot, RangeTexts) {
  EXPECT_EQ(value_range_text(value_range(0, 1)), "0..=1");
  EXPECT_EQ(value_range_text(value_range(0.001, 60)), "0.001..=60");
  EXPECT_EQ(value_range_text(value_range(-16, 0.5)), "-16..=0.5");
  // The upper end is printed as a formula because it depends on the sample rate.
  EXPECT_EQ(value_range_text(value_range_audible), "10 Hz..=sr/2");
  EXPECT_EQ(value_range_text(value_range_nyquist), "0 Hz..=sr/2");
}

TEST(ExprSlot, ClampedEvaluation) {
  Fixture f(R"j({"gain": "v * 2", "cut": 30000, "low": "v - 1", "bad": "clamp(v, 1, 0)",
                 "nyq": "v * 100000 - 10"})j");
  const auto gain = *expr_read(f.table, f.member("gain"), expr_mask_voice, value_range(0, 1));
  const auto cut = *expr_read(f.table, f.member("cut"), expr_mask_voice, value_range_audible);
  const auto low = *expr_read(f.table, f.member("low"), expr_mask_voice, value_range_audible);
  const auto bad = *expr_read(f.table, f.member("bad"), expr_mask_voice, value_range(0, 1));
  const auto nyq = *expr_read(f.table, f.member("nyq"), expr_mask_voice, value_range_nyquist);
  VariableFrame frame{};
  // With v at 0.8, gain is 1.6, low is -0.2 and nyq is 0.8 * 100000 - 10 = 79990.
  frame[var_v] = 0.8;

  struct Case {
    std::uint64_t slot;
    double sr;
    bool strict;
    std::uint8_t status;
    double value;
  };
  // Strict mode reports the raw value where the other mode limits it: gain gives 1.6 or 1.0. The
  // upper end for cut is sr/2, so 30000 becomes 24000 at 48000 but stays as it is at 96000. At
  // 192000 the limit is 96000, and nyq passes even in strict mode.
  const Case cases[] = {
      {gain, 48000, false, slot_eval_ok, 1.0},
      {gain, 48000, true, slot_eval_out_of_range, 1.6},
      {cut, 48000, false, slot_eval_ok, 24000},
      {cut, 96000, false, slot_eval_ok, 30000},
      {cut, 48000, true, slot_eval_out_of_range, 30000},
      {low, 48000, false, slot_eval_ok, 10},
      {nyq, 48000, false, slot_eval_ok, 24000},
      {nyq, 192000, true, slot_eval_ok, 79990},
  };
  for (const Case& c : cases) {
    const SlotEval r = expr_slot_eval_clamped(f.table.slots, c.slot, frame, c.sr, c.strict);
    EXPECT_EQ(r.status, c.status) << c.slot << " " << c.sr;
    // The index is handed back, so a caller can tell which slot a status belongs to.
    EXPECT_EQ(r.slot, c.slot);
    EXPECT_DOUBLE_EQ(r.value, c.value) << c.slot << " " << c.sr;
  }
  frame[var_v] = 0.0;
  // nyq is now -10 and is raised to the lower end, 0; the audible range would have given 10.
  EXPECT_EQ(expr_slot_eval_clamped(f.table.slots, nyq, frame, 48000, false).value, 0);
  // Limiting cannot repair a fault: the reversed bounds inside the expression leave no value to
  // limit, so the fault is reported without strict mode too.
  const SlotEval fault = expr_slot_eval_clamped(f.table.slots, bad, frame, 48000, false);
  EXPECT_EQ(fault.status, slot_eval_fault);
  EXPECT_EQ(fault.fault, EvalFault::ClampBounds);
  EXPECT_EQ(fault.slot, bad);
  // Unclamped evaluation reports the same fault and leaves values alone.
  frame[var_v] = 0.8;
  EXPECT_EQ(expr_slot_eval(f.table.slots, gain, frame).value, 1.6);
  EXPECT_EQ(expr_slot_eval(f.table.slots, bad, frame).status, slot_eval_fault);
}

TEST(ExprSlot, ReleaseSeconds) {
  struct Case {
    const char* text;
    double release;
    std::optional<double> want;
  };
  // Only release is set in the frame. The result is not limited to the slot's range, as -0.5
  // shows, and a fault such as 1 / (0.7 - 0.7) gives no value.
  const Case cases[] = {
      {"release * 2", 0.7, 1.4},
      {"release - 1", 0.5, -0.5},
      {"1 / (release - 0.7)", 0.7, std::nullopt},
      {"release + v + sr + rand", 0.25, 0.25},  // every other variable is zero
  };
  for (const Case& c : cases) {
    ExprTable t;
    // Fills index 0, so that the release text lands at index 1, the one passed to
    // release_seconds_eval.
    expr_table_push_constant(t, "$.controls.attack", 0.01, value_range(0, 60));
    expr_push_builtin_text(t, "$.controls.release", c.text, value_range(0, 60));
    EXPECT_EQ(release_seconds_eval(t.slots, 1, c.release), c.want) << c.text;
  }
}

}  // namespace
}  // namespace vorn
