/*
 * Checks the block readers and evaluators that turn pieces of instrument JSON into expression
 * slots and then into numbers. One table of bad fixtures drives the readers through small lambdas
 * with a common signature and compares the resulting diagnostics. The remaining tests read valid
 * fixtures into an ExprTable and evaluate the returned slot indexes against a VariableFrame. Those
 * indexes have meaning only with the table that was passed to the read, so each test keeps one
 * table for both steps. Evaluation runs in a lenient mode, which repairs values, and a strict
 * mode, which refuses them.
 */
#include "instrument/src/compile/blocks/blocks.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "tests/instrument/compile/voice_fixture.h"

namespace vorn {
namespace {

using test::DiagCase;
using test::json_of;
using test::node_at;

// Order is part of the expectation: the chain check compares position by position, and the refusal
// message prints these names in this sequence. Reordering the entries changes both the accepted
// chain and the expected texts.
constexpr std::array<std::string_view, 6> strings_chain{"lowpass", "amp",        "shaper",
                                                        "gain",    "high_shelf", "highpass"};
// Positions matter here: a spec stores the index of the matched name, so chorus_motion must stay
// at 1. The unknown-modulator message also lists the names in this order.
const std::vector<std::string> two_modulators{"pan_motion", "chorus_motion"};
constexpr ValueRange hz_range = value_range(0, 100000);

// Runs one reader over a fixture at "$.b"; only the diagnostic matters here.
using Reader = std::function<std::optional<Diagnostic>(ExprTable&, const JsonNode&)>;

// Drops a successful value and moves the error out, so readers with different result types all fit
// the one Reader signature. Nullopt therefore means the fixture was accepted.
template <class T>
std::optional<Diagnostic> failure(Read<T> r) {
  if (r.ok()) return std::nullopt;
  return std::move(r).error();
}

// The fixture must be a JSON object, because get_ptr yields a null pointer for another JSON type.
// A known ending such as max_length is refused as Unsupported, while a word outside the list, such
// as never, is WrongType.
const Reader ends = [](ExprTable&, const JsonNode& n) {
  return failure(blocks_read_ends(JsonObject{n.path, n.value->get_ptr<const Json::object_t*>()}));
};
// The last argument is the text reported when the fixture is an object, as with {'base': 1}. A
// bool gets the general type message instead, so the two refusals differ in kind as well as
// wording.
const Reader plain = [](ExprTable& t, const JsonNode& n) {
  return failure(blocks_read_plain_value(t, n, value_range(1e-6, 4),
                                         "the envelope level is not modulated"));
};
const Reader gain = [](ExprTable& t, const JsonNode& n) { return failure(blocks_read_gain(t, n)); };
// The lower bound is above zero, so a stage with 'to': 0 is refused with "0 is outside
// 0.000001..=4". A level may also be a bare expression, in which case a bad name is reported at
// the level itself and not at a stage.
const Reader level = [](ExprTable& t, const JsonNode& n) {
  return failure(blocks_read_level(t, n, value_range(1e-6, 4)));
};
// Passes the one curve this voice accepts. A curve that exists but differs, rhodes, is
// Unsupported, while tube is not a known curve and is WrongType. Oversampling splits the same way:
// 4 is within 1..=8 but not compiled, and 9 is out of range.
const Reader shaper = [](ExprTable& t, const JsonNode& n) {
  return failure(blocks_read_shaper(t, n, "tape"));
};
// The type decides which keys are legal: lowpass and highpass take cutoff, bandpass and the
// shelves take frequency, and gain_db belongs to the shelves. The lambda copies only the view, so
// the characters behind it must outlive the Reader; the callers pass string literals.
Reader biquad(std::string_view type) {
  return [type](ExprTable& t, const JsonNode& n) {
    return failure(blocks_read_biquad(t, n, type, hz_range));
  };
}
// The lambda holds a reference to the vector, not a copy, so names must outlive the returned
// Reader. Passing a temporary vector would leave the reference dangling by the time the case loop
// calls it.
Reader base_mod(const std::vector<std::string>& names) {
  return [&names](ExprTable& t, const JsonNode& n) {
    return failure(blocks_read_base_mod(t, n, names, value_range(-1, 1)));
  };
}
// The path tells how the chain went wrong. With gain skipped, high_shelf stands at index 3 and
// $.b[3] is blamed; a chain that stops after four blocks has no element to blame, so the path is
// $.b; a seventh block is blamed at $.b[6]. An unknown word such as reverb is caught earlier, at
// its type field.
const Reader chain_order = [](ExprTable&, const JsonNode& n) {
  return failure(blocks_check_chain_order(n, strings_chain));
};
// Oscillator appears twice, so the check has to go by position and not by mere presence. For [fm,
// noise] the second element is refused at $.b[1], although noise is legal later in the list.
const Reader source_order = [](ExprTable&, const JsonNode& n) {
  static constexpr std::array<std::string_view, 4> tine{"fm", "oscillator", "oscillator", "noise"};
  return failure(blocks_check_source_order(n, tine));
};

// Each refusal is compared through a DiagCase that holds the fixture text, path, kind and message,
// so rewording a diagnostic in a reader breaks the matching row.
TEST(BlocksRead, RefusalsCarryTheirPathKindAndMessage) {
  // Declared before the cases because the base_mod readers below keep a reference to it. With no
  // names declared, the message ends in "(declared: none)" instead of an empty list.
  const std::vector<std::string> none;
  struct Case {
    Reader reader;
    DiagCase expect;
  };
  const Case cases[] = {
      {ends, {"ends max_length", "{'ends': 'max_length'}", "$.b.ends", DiagnosticKind::Unsupported,
              "'max_length' is not compiled for this voice family (it ends by release)"}},
      {ends, {"ends unknown", "{'ends': 'never'}", "$.b.ends", DiagnosticKind::WrongType,
              "'never' is not one of: release, max_length, samples, resonator, percussion"}},
      {plain, {"plain object", "{'base': 1}", "$.b", DiagnosticKind::Unsupported,
               "the envelope level is not modulated"}},
      {plain, {"plain bool", "true", "$.b", DiagnosticKind::WrongType,
               "expected a number or an expression string"}},
      {gain, {"gain missing value", "{'type': 'gain'}", "$.b.value", DiagnosticKind::MissingField,
              "required field 'value' is missing"}},
      {gain, {"gain above 4", "{'type': 'gain', 'value': 4.5}", "$.b.value",
              DiagnosticKind::OutOfRange, "4.5 is outside 0..=4"}},
      {level, {"no stages", "{'from': 0.5, 'stages': []}", "$.b.stages",
               DiagnosticKind::OutOfRange, "1 to 4 stages are required"}},
      {level, {"five stages",
               "{'from': 0.5, 'stages': [{'to': 1, 'end': 1}, {'to': 1, 'end': 2}, "
               "{'to': 1, 'end': 3}, {'to': 1, 'end': 4}, {'to': 1, 'end': 5}]}",
               "$.b.stages", DiagnosticKind::OutOfRange, "1 to 4 stages are required"}},
      {level, {"stage key", "{'from': 0.5, 'stages': [{'to': 1, 'end': 1, 'hold': 2}]}",
               "$.b.stages[0].hold", DiagnosticKind::UnknownField,
               "unknown field 'hold' (allowed: to, end, over)"}},
      {level, {"stage to zero", "{'from': 0.5, 'stages': [{'to': 0, 'end': 1}]}",
               "$.b.stages[0].to", DiagnosticKind::OutOfRange, "0 is outside 0.000001..=4"}},
      {level, {"level names heard", "'heard * 2'", "$.b", DiagnosticKind::UnknownName,
               "unknown identifier 'heard' (allowed here: v, key, hz, pitch_t, b, sr, attack, "
               "release, key_hash, rand, rand2, rand3, k1, click)"}},
      {shaper, {"oversample 4", "{'type': 'shaper', 'curve': 'tape', 'oversample': 4, 'drive': 1}",
                "$.b.oversample", DiagnosticKind::Unsupported, "only 2x oversampling is compiled"}},
      {shaper, {"oversample 9", "{'type': 'shaper', 'curve': 'tape', 'oversample': 9, 'drive': 1}",
                "$.b.oversample", DiagnosticKind::OutOfRange, "9 is outside 1..=8"}},
      {shaper, {"other curve", "{'type': 'shaper', 'curve': 'rhodes', 'drive': 1}", "$.b.curve",
                DiagnosticKind::Unsupported, "this voice family prepares the 'tape' curve"}},
      {shaper, {"unknown curve", "{'type': 'shaper', 'curve': 'tube', 'drive': 1}", "$.b.curve",
                DiagnosticKind::WrongType, "'tube' is not one of: rhodes, tape, pickup"}},
      {biquad("lowpass"), {"lowpass frequency", "{'type': 'lowpass', 'frequency': 900}",
                           "$.b.frequency", DiagnosticKind::UnknownField,
                           "unknown field 'frequency' (allowed: type, cutoff, q)"}},
      {biquad("high_shelf"), {"shelf without gain", "{'type': 'high_shelf', 'frequency': 900}",
                              "$.b.gain_db", DiagnosticKind::MissingField,
                              "required field 'gain_db' is missing"}},
      {biquad("highpass"), {"highpass gain", "{'type': 'highpass', 'cutoff': 90, 'gain_db': 2}",
                            "$.b.gain_db", DiagnosticKind::UnknownField,
                            "unknown field 'gain_db' (allowed: type, cutoff, q)"}},
      {biquad("bandpass"), {"q range", "{'type': 'bandpass', 'frequency': 900, 'q': 41}", "$.b.q",
                            DiagnosticKind::OutOfRange, "41 is outside 0.0001..=40"}},
      {base_mod(none), {"mod with none declared", "{'base': 0.2, 'mod': 'wobble'}", "$.b.mod",
                        DiagnosticKind::UnknownName,
                        "no instrument modulator named 'wobble' (declared: none)"}},
      {base_mod(two_modulators), {"mod unknown of two", "{'base': 0.2, 'mod': 'tape'}", "$.b.mod",
                                  DiagnosticKind::UnknownName,
                                  "no instrument modulator named 'tape' (declared: pan_motion, "
                                  "chorus_motion)"}},
      {base_mod(none), {"base missing", "{'mod': 'tape'}", "$.b.base", DiagnosticKind::MissingField,
                        "required field 'base' is missing"}},
      {chain_order, {"chain skips gain",
                     "[{'type': 'lowpass'}, {'type': 'amp'}, {'type': 'shaper'}, "
                     "{'type': 'high_shelf'}]",
                     "$.b[3]", DiagnosticKind::Unsupported,
                     "this voice family's chain is, in order: lowpass, amp, shaper, gain, "
                     "high_shelf, highpass"}},
      {chain_order, {"chain stops early",
                     "[{'type': 'lowpass'}, {'type': 'amp'}, {'type': 'shaper'}, {'type': 'gain'}]",
                     "$.b", DiagnosticKind::Unsupported,
                     "this voice family's chain is, in order: lowpass, amp, shaper, gain, "
                     "high_shelf, highpass"}},
      {chain_order, {"chain reverb", "[{'type': 'reverb'}]", "$.b[0].type",
                     DiagnosticKind::Unsupported,
                     "'reverb' is not one of: lowpass, tremolo, pan, low_shelf, highpass, "
                     "high_shelf, shaper, gain, delay, amp, ladder (no renderer family compiles "
                     "this chain block yet)"}},
      {chain_order, {"chain too long",
                     "[{'type': 'lowpass'}, {'type': 'amp'}, {'type': 'shaper'}, {'type': 'gain'}, "
                     "{'type': 'high_shelf'}, {'type': 'highpass'}, {'type': 'gain'}]",
                     "$.b[6]", DiagnosticKind::Unsupported,
                     "this voice family's chain is, in order: lowpass, amp, shaper, gain, "
                     "high_shelf, highpass"}},
      {source_order, {"source without type", "[{'type': 'fm'}, {}]", "$.b[1].type",
                      DiagnosticKind::MissingField, "required field 'type' is missing"}},
      {source_order, {"source word", "[{'type': 'fm'}, {'type': 'sine'}]", "$.b[1].type",
                      DiagnosticKind::Unsupported,
                      "'sine' is not one of: modal, samples, drawbars, percussion, fm, string, "
                      "oscillator, noise, resonator_piano, drum_kit, partials, bowed (no renderer "
                      "family compiles this source type yet)"}},
      {source_order, {"source out of place", "[{'type': 'fm'}, {'type': 'noise'}]", "$.b[1]",
                      DiagnosticKind::Unsupported,
                      "this voice family's sources are, in order: fm, oscillator, oscillator, "
                      "noise"}},
  };
  // A fresh table for each case keeps slots left by a partly completed read from reaching the next
  // one. The parsed value is a named local because the node refers to it by pointer while the
  // reader runs.
  for (const Case& c : cases) {
    Json value = json_of(c.expect.json);
    ExprTable table = test::table_with_names();
    auto d = c.reader(table, node_at(value, "$.b"));
    // Stops the test before the optional is dereferenced if the reader accepted a fixture that
    // should fail; the case name identifies the row.
    ASSERT_TRUE(d.has_value()) << c.expect.name;
    test::expect_diag(*d, c.expect);
  }
}

constexpr double sr = 48000;

// A filter read always yields three slots here, frequency, q and gain_db, even when the JSON gives
// only the cutoff. The evaluator can then treat the lowpass and the shelf alike.
TEST(BlocksRead, BiquadSlotsAndDefaults) {
  ExprTable table = test::table_with_names();
  Json lowpass = json_of("{'type': 'lowpass', 'cutoff': 'k1 * 1000'}");
  auto slots = blocks_read_biquad(table, node_at(lowpass, "$.b"), "lowpass", hz_range);
  ASSERT_TRUE(slots.ok()) << slots.error().message;
  // Slots filled from defaults still carry the path the key would have had in the JSON, so a later
  // evaluation error can point at a field the author left out.
  EXPECT_EQ(table.slots[slots->q].path, "$.b.q");
  EXPECT_EQ(table.slots[slots->gain_db].path, "$.b.gain_db");
  VariableFrame frame{};
  // var_macro0 is the frame entry behind k1. With 2 stored there, 'k1 * 1000' gives a cutoff of
  // 2000, while q and gain_db fall back to 0.707 and 0.
  frame[var_macro0] = 2;
  auto values = blocks_eval_biquad(table.slots, *slots, frame, sr, false);
  ASSERT_TRUE(values.ok());
  EXPECT_EQ((*values)[0], 2000);
  EXPECT_EQ((*values)[1], 0.707);
  EXPECT_EQ((*values)[2], 0);

  // Reads into the same table as the lowpass, so this also shows that the evaluator follows the
  // slot indexes and does not assume that a filter starts at slot 0.
  Json shelf = json_of("{'type': 'low_shelf', 'frequency': 200, 'q': 0.5, 'gain_db': -6}");
  auto shelf_slots = blocks_read_biquad(table, node_at(shelf, "$.s"), "low_shelf", hz_range);
  ASSERT_TRUE(shelf_slots.ok());
  auto shelf_values = blocks_eval_biquad(table.slots, *shelf_slots, frame, sr, false);
  ASSERT_TRUE(shelf_values.ok());
  EXPECT_EQ(*shelf_values, (std::array<double, 3>{200, 0.5, -6}));
}

// The accepted counterparts of the refusals above. The shaper read returns the slot of its drive,
// and an absent oversample is as good as the compiled 2.
TEST(BlocksRead, ShaperAndEndsAccepted) {
  ExprTable table = test::table_with_names();
  Json shaper_json = json_of("{'type': 'shaper', 'curve': 'tape', 'drive': 1.5}");
  auto drive = blocks_read_shaper(table, node_at(shaper_json, "$.b"), "tape");
  ASSERT_TRUE(drive.ok());
  EXPECT_EQ(expr_slot_constant(table.slots, *drive), 1.5);
  Json with2 = json_of("{'type': 'shaper', 'curve': 'tape', 'oversample': 2, 'drive': 1}");
  EXPECT_TRUE(blocks_read_shaper(table, node_at(with2, "$.b"), "tape").ok());
  // A voice that omits ends is treated like one that says release, so both texts must pass.
  for (const char* voice : {"{}", "{'ends': 'release'}"}) {
    Json v = json_of(voice);
    EXPECT_TRUE(blocks_read_ends(test::object_at(v, "$.voice")).ok()) << voice;
  }
}

// A base can be a bare number or an object with base and mod; both forms give a spec with a base
// slot, a modulated flag and a modulator index.
TEST(BlocksRead, BaseModFindsTheModulator) {
  ExprTable table = test::table_with_names();
  Json plain_json = json_of("0.3");
  auto plain_spec = blocks_read_base_mod(table, node_at(plain_json, "$.p"), two_modulators,
                                         value_range(-1, 1));
  ASSERT_TRUE(plain_spec.ok());
  EXPECT_FALSE(plain_spec->modulated);
  // Zero is only a filler here, and it is also the valid index of pan_motion. Code that uses the
  // index must look at modulated first.
  EXPECT_EQ(plain_spec->modulator, 0u);
  Json modded = json_of("{'base': 0.2, 'mod': 'chorus_motion'}");
  auto spec = blocks_read_base_mod(table, node_at(modded, "$.p"), two_modulators,
                                   value_range(-1, 1));
  ASSERT_TRUE(spec.ok());
  EXPECT_TRUE(spec->modulated);
  EXPECT_EQ(spec->modulator, 1u);
  // In the object form the slot path gains .base, so errors point inside the object and not at the
  // whole value.
  EXPECT_EQ(table.slots[spec->base].path, "$.p.base");
  // The range applies to the base inside the object too: 2 lies beyond the upper bound of 1 and is
  // refused even though no modulator is named.
  Json far = json_of("{'base': 2}");
  auto out = blocks_read_base_mod(table, node_at(far, "$.p"), two_modulators, value_range(-1, 1));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "2 is outside -1..=1");
}

TEST(BlocksRead, TypeListAndOrderedElements) {
  // Mixes good elements with a numeric type and an element that is not an object. The type list
  // keeps an empty entry for each of these two, so its four positions still match the four JSON
  // elements.
  Json list = json_of("[{'type': 'fm'}, {'type': 3}, 'x', {'type': 'noise'}]");
  const auto nodes = json_array_nodes(*list.get_ptr<const Json::array_t*>(), "$.s");
  const auto types = block_type_list_read(nodes);
  ASSERT_EQ(types.size(), 4u);
  EXPECT_EQ(types[0], "fm");
  EXPECT_FALSE(types[1].has_value());
  EXPECT_FALSE(types[2].has_value());
  EXPECT_EQ(types[3], "noise");

  Json chain = json_of(
      "[{'type': 'lowpass'}, {'type': 'amp'}, {'type': 'shaper'}, {'type': 'gain'}, "
      "{'type': 'high_shelf'}, {'type': 'highpass'}]");
  // On success the check hands back the elements as nodes with their own paths, so the caller can
  // read block 5 and report errors under $.c[5].
  auto elements = blocks_check_chain_order(node_at(chain, "$.c"), strings_chain);
  ASSERT_TRUE(elements.ok());
  ASSERT_EQ(elements->size(), 6u);
  EXPECT_EQ((*elements)[5].path, "$.c[5]");

  EXPECT_EQ(blocks_name_position(two_modulators, "chorus_motion"), std::optional<std::size_t>(1));
  // Names match by exact case, so a capital P is enough to miss.
  EXPECT_FALSE(blocks_name_position(two_modulators, "Pan_motion").has_value());
}

// Reads one level fixture and keeps the table beside the spec, since the spec holds only slot
// indexes into that table. Evaluating the spec against another table would read unrelated slots.
struct StageRun {
  ExprTable table = test::table_with_names();
  Json json;
  LevelSpec spec;
  explicit StageRun(const char* text) : json(json_of(text)) {
    auto r = blocks_read_level(table, node_at(json, "$.l"), value_range(1e-6, 4));
    // Uses EXPECT because ASSERT returns from the function, which a constructor does not allow.
    // After a failed read the spec keeps its default state, and the tests go on to check its kind.
    // The conditional avoids asking a successful result for its error.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    if (r.ok()) spec = std::move(r).value();
  }
  // Evaluates with a zeroed frame, which suits these fixtures because they hold only constant
  // numbers. The strict flag chooses between refusing a bad value and repairing it, and the same
  // run can be evaluated both ways.
  Realized<StageValues> eval(bool strict) {
    return blocks_eval_stages(table.slots, spec, VariableFrame{}, sr, strict);
  }
};

// A bare level becomes a single stage that starts and ends at the same value: from and to are both
// 0.5, with an end and a ramp of 1. Entries past count stay zero.
TEST(BlocksEval, PlainLevelIsOneStage) {
  StageRun run("0.5");
  ASSERT_EQ(run.spec.kind, level_plain);
  auto v = run.eval(true);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->count, 1u);
  EXPECT_EQ(v->from, 0.5f);
  EXPECT_EQ(v->tos[0], 0.5f);
  EXPECT_EQ(v->ends[0], 1.0);
  EXPECT_EQ(v->overs[0], 1.0);
  EXPECT_EQ(v->ends[1], 0.0);
}

TEST(BlocksEval, StageRampsFollowTheEnds) {
  StageRun run(
      "{'from': 0.01, 'stages': [{'to': 1, 'end': 0.004}, {'to': 0.5, 'end': 0.5}, "
      "{'to': 0.2, 'end': 2, 'over': 0.3}]}");
  ASSERT_EQ(run.spec.kind, level_stages);
  // Slots in reading order: from, then to, end, over of each stage.
  EXPECT_EQ(run.table.slots[run.spec.stages.from].path, "$.l.from");
  // The checks are relative to the from slot, so they hold however many slots the fixture table
  // starts with. A change in the order in which fields are read would move these indexes.
  EXPECT_EQ(run.spec.stages.stages[0].to, run.spec.stages.from + 1);
  EXPECT_EQ(run.spec.stages.stages[0].end, run.spec.stages.from + 2);
  EXPECT_EQ(*run.spec.stages.stages[2].over, run.spec.stages.stages[2].end + 1);
  auto v = run.eval(true);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->count, 3u);
  EXPECT_EQ(v->from, 0.01f);
  // A stage without over ramps for the whole gap since the previous end. The first starts from 0,
  // giving 0.004; the second gets 0.5 - 0.004 = 0.496; the third states 0.3, which replaces its
  // gap of 1.5.
  EXPECT_EQ(v->overs[0], 0.004);
  EXPECT_DOUBLE_EQ(v->overs[1], 0.496);
  EXPECT_EQ(v->overs[2], 0.3);
  EXPECT_EQ(v->tos[2], 0.2f);
  EXPECT_EQ(v->ends[3], 0.0);

  // The same stages without the explicit over, so the third ramp falls back to its gap: 2 - 0.5 =
  // 1.5.
  StageRun no_overs("{'from': 0.01, 'stages': [{'to': 1, 'end': 0.004}, {'to': 0.5, 'end': 0.5}, "
                    "{'to': 0.2, 'end': 2}]}");
  auto w = no_overs.eval(false);
  ASSERT_TRUE(w.ok());
  EXPECT_DOUBLE_EQ(w->overs[2], 1.5);
}

// The second end, 0.3, comes before the first, 0.5. Lenient evaluation moves it to 1e-4 after its
// predecessor, giving 0.5001 and a ramp of 1e-4; strict evaluation refuses and names the slot of
// the later end.
TEST(BlocksEval, EndsThatDoNotIncreaseAreRepairedOrRefused) {
  StageRun run("{'from': 1, 'stages': [{'to': 1, 'end': 0.5}, {'to': 0.5, 'end': 0.3}]}");
  auto repaired = run.eval(false);
  ASSERT_TRUE(repaired.ok());
  EXPECT_EQ(repaired->ends[1], 0.5 + 1e-4);
  // Compared with a tolerance because subtracting 0.5 from 0.5001 leaves a rounding error in the
  // ramp.
  EXPECT_NEAR(repaired->overs[1], 1e-4, 1e-12);
  auto refused = run.eval(true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, realize_error_rule);
  EXPECT_EQ(refused.error().slot, run.spec.stages.stages[1].end);
  EXPECT_STREQ(refused.error().message, "stage ends must increase (each after the one before)");
}

TEST(BlocksEval, RangeAndFaultsOfSlots) {
  ExprTable table = test::table_with_names();
  Json json = json_of("['k1 * 10', 'log(k1)']");
  auto loud = expr_read(table, node_at(json[0], "$.a"), expr_mask_voice, value_range(0, 4));
  auto bad = expr_read(table, node_at(json[1], "$.b"), expr_mask_voice, value_range(0, 4));
  ASSERT_TRUE(loud.ok() && bad.ok());
  VariableFrame frame{};
  frame[var_macro0] = 1;
  // With k1 at 1 the expression gives 10, above the slot's limit of 4. Lenient evaluation clamps
  // it to 4, while the strict run below refuses it and reports the original 10.
  EXPECT_EQ(*blocks_eval_slot(table.slots, *loud, frame, sr, false), 4.0);
  auto strict = blocks_eval_slot(table.slots, *loud, frame, sr, true);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().code, realize_error_range);
  EXPECT_EQ(strict.error().slot, *loud);
  EXPECT_EQ(strict.error().value, 10.0);
  // At k1 = 0 the first and third arguments evaluate to 0, which is in range, so only log(0) can
  // fail. Lenient mode does not repair such a fault; it returns an eval error that names the
  // middle slot.
  frame[var_macro0] = 0;
  auto fault = blocks_eval_three(table.slots, *loud, *bad, *loud, frame, sr, false);
  ASSERT_FALSE(fault.ok());
  EXPECT_EQ(fault.error().code, realize_error_eval);
  EXPECT_EQ(fault.error().slot, *bad);
}

}  // namespace
}  // namespace vorn
