/*
 * Tests the document compiler as a whole: the metadata rules, the order in which its steps report
 * faults, and the result for a valid modal instrument. Most cases patch a small base document
 * through the fixture, compile it, and compare the path, kind and message of the diagnostic. Some
 * steps are also called directly with hand-built tables, voices and buses. Because compilation
 * stops at one diagnostic, a case with several faults fixes which step runs first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/src/compile/metadata.h"
#include "instrument/src/compile/mod.h"
#include "tests/instrument/compile/document_fixture.h"
#include "tests/instrument/compile/organ_fixture.h"

namespace vorn {
namespace {

using fixture::document;
using K = DiagnosticKind;

// One rejected document and its expected diagnostic. Here text is the complete document, already
// patched, unlike a table that stores a section and merges it in the loop.
struct Case {
  std::string label;
  std::string text;
  std::string path;
  K kind;
  std::string message;
};

// Compiles each text and compares its diagnostic. An accepted text stops the remaining rows, but
// the assertion returns from this helper alone: the calling test carries on with its next
// statement.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto r = instrument_compile_json(c.text);
    ASSERT_FALSE(r.ok()) << c.label;
    fixture::expect_diagnostic(r.error(), c.path, c.kind, c.message, c.label);
  }
}

// Replaces one member of the base document. The value is pasted as raw JSON, so a string needs its
// own quotes: "1" sets a number, "\"1\"" a string.
std::string with_member(const std::string& key, const std::string& json_value) {
  return document("{\"" + key + "\": " + json_value + "}");
}

// Adds quotes without escaping, so the text must not hold a quote or a backslash.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(DocumentCompile, DocumentLevelMessages) {
  const std::string id_rule =
      "id must be 1-64 characters of a-z, 0-9, _ and -, starting with a letter";
  // The list is part of the message, so a new top-level field, or a change of order, has to be
  // made here too.
  const std::string allowed =
      "format, id, version, name, author, gm_program, tags, license, description, origin, "
      "instrument, voice, bus, controls, macros, values, variations, attitude, environment, body";
  // The first tag has 40 characters, above the limit of 32, and the loop adds 16 short ones to
  // make 17. The expected fault is the count, at $.tags, which shows that the number of tags is
  // checked before their lengths.
  std::string seventeen_tags = "[\"" + std::string(40, 't') + "\"";
  for (int i = 1; i < 17; ++i) seventeen_tags += ", \"t\"";
  seventeen_tags += "]";
  // The format comes first: a document with both a wrong format and an unknown key reports the
  // format. A version of 2.0 is refused for its type although its value is whole, and 2^32 is one
  // past the largest accepted version. A name made of wide Unicode spaces counts as blank, just
  // like one of plain spaces.
  run_cases({
      {"array root", "[1]", "$", K::WrongType, "expected an object"},
      {"no format", document(R"({"format": null})"), "$.format", K::Format,
       "missing format; expected 'vorn.instrument/1'"},
      {"numeric format", with_member("format", "1"), "$.format", K::Format,
       "missing format; expected 'vorn.instrument/1'"},
      {"other format", with_member("format", "\"vorn.instrument/2\""), "$.format", K::Format,
       "unsupported format 'vorn.instrument/2' (this engine reads 'vorn.instrument/1')"},
      {"format before unknown key", document(R"({"format": "x", "voices": 1})"), "$.format",
       K::Format, "unsupported format 'x' (this engine reads 'vorn.instrument/1')"},
      {"unknown key", with_member("voices", "[]"), "$.voices", K::UnknownField,
       "unknown field 'voices' (allowed: " + allowed + ")"},
      {"id empty", with_member("id", "\"\""), "$.id", K::WrongType, id_rule},
      {"id digit first", with_member("id", "\"9a\""), "$.id", K::WrongType, id_rule},
      {"id dash first", with_member("id", "\"-a\""), "$.id", K::WrongType, id_rule},
      {"id capital", with_member("id", "\"Ab\""), "$.id", K::WrongType, id_rule},
      {"id dot", with_member("id", "\"a.b\""), "$.id", K::WrongType, id_rule},
      {"id 65", with_member("id", quoted(std::string(65, 'a'))), "$.id", K::WrongType, id_rule},
      {"id missing", document(R"({"id": null})"), "$.id", K::MissingField,
       "required field 'id' is missing"},
      {"version 0", with_member("version", "0"), "$.version", K::OutOfRange,
       "0 is outside 1..=4294967295"},
      {"version 2^32", with_member("version", "4294967296"), "$.version", K::OutOfRange,
       "4294967296 is outside 1..=4294967295"},
      {"version float", with_member("version", "2.0"), "$.version", K::WrongType,
       "expected a non-negative integer, found a number"},
      {"blank name", with_member("name", "\"   \""), "$.name", K::OutOfRange,
       "name must not be empty"},
      {"name of wide spaces", with_member("name", R"("\u2003\u00a0\u0085\u205f")"), "$.name",
       K::OutOfRange, "name must not be empty"},
      {"long name", with_member("name", quoted(std::string(65, 'n'))), "$.name", K::OutOfRange,
       "text is longer than 64 characters"},
      {"no gm_program", document(R"({"gm_program": null})"), "$.gm_program", K::MissingField,
       "required field 'gm_program' is missing"},
      {"gm_program 128", with_member("gm_program", "128"), "$.gm_program", K::OutOfRange,
       "128 is outside 0..=127"},
      {"17 tags", with_member("tags", seventeen_tags), "$.tags", K::OutOfRange, "at most 16 tags"},
      {"long tag", with_member("tags", "[\"a\", " + quoted(std::string(33, 't')) + "]"),
       "$.tags[1]", K::OutOfRange, "text is longer than 32 characters"},
      {"no license", document(R"({"license": null})"), "$.license", K::MissingField,
       "required field 'license' is missing"},
      {"origin word", with_member("origin", "\"Recording\""), "$.origin", K::OutOfRange,
       "origin must be recording, builder or import"},
      {"no controls", document(R"({"controls": null})"), "$.controls", K::MissingField,
       "required field 'controls' is missing"},
  });
  auto broken = instrument_compile_json("{");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().path, "$");
  EXPECT_EQ(broken.error().kind, K::InvalidJson);
  // The rest of the message comes from the JSON parser, so just the start is compared; rfind with
  // position 0 matches nowhere but at the beginning.
  EXPECT_EQ(broken.error().message.rfind("not valid JSON: ", 0), 0u) << broken.error().message;
}

TEST(DocumentCompile, MetadataKeepsWhatItAccepts) {
  // Covers both ends of the length rule, 1 and 64 characters, and the dash, underscore and digit
  // that are refused or untested as a first character.
  for (const std::string& id : std::vector<std::string>{"a", "a-b_9", std::string(64, 'z')}) {
    auto level = fixture::document_level("{\"id\": " + quoted(id) + "}");
    EXPECT_EQ(level.metadata.id, id);
  }
  // An empty patch leaves the base document as it is, so these are the values seen when a case
  // doesn't touch the metadata.
  auto plain = fixture::document_level("{}");
  EXPECT_EQ(plain.metadata.version, 1u);
  EXPECT_EQ(plain.metadata.origin, Origin::Import);
  EXPECT_FALSE(plain.metadata.author.has_value());
  EXPECT_TRUE(plain.metadata.tags.empty());
  EXPECT_EQ(plain.metadata.description, "");

  auto full = fixture::document_level(
      R"({"name": " Piano ", "version": 4294967295, "author": "VORN", "tags": ["b", "a", "b"],
          "description": "d", "origin": "builder", "gm_program": 127})");
  // The spaces around the name survive: the check for blank names looks at the text but doesn't
  // trim it.
  EXPECT_EQ(full.metadata.name, " Piano ");
  // A zero-width space is not white space: the name holds a character.
  EXPECT_EQ(fixture::document_level(R"({"name": "\u200b"})").metadata.name, "\u200b");
  EXPECT_EQ(full.metadata.version, 4294967295u);
  EXPECT_EQ(full.metadata.author, std::optional<std::string>("VORN"));
  // Tags are neither sorted nor made unique; the second b stays in its place.
  EXPECT_EQ(full.metadata.tags, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(full.metadata.origin, Origin::Builder);
  EXPECT_EQ(full.metadata.gm_program, 127);

  EXPECT_EQ(origin_word_index("recording"), 0);
  EXPECT_EQ(origin_word_index("builder"), 1);
  EXPECT_EQ(origin_word_index("import"), 2);
  // The word must match in full; 255 is the answer for a word that is not in the list.
  EXPECT_EQ(origin_word_index("import "), 255);
}

// Costs are counted in hundredths, and one hundredth above a whole unit costs a full unit more:
// 4800 gives 48, 4801 gives 49. The largest 32-bit input matters for the way of rounding: adding
// 99 before the division would wrap in 32 bits and give 0 instead of 42949673.
TEST(DocumentCompile, VoiceCostRoundsUpToWholeUnits) {
  EXPECT_EQ(voice_cost_units(0), 0u);
  EXPECT_EQ(voice_cost_units(4800), 48u);
  EXPECT_EQ(voice_cost_units(4801), 49u);
  EXPECT_EQ(voice_cost_units(4294967295u), 42949673u);
}

// Calls the steps that follow the voice directly, so each one is seen without the faults that an
// earlier step could report first.
TEST(DocumentCompile, StepsAfterTheVoice) {
  // Velocity: the first slot that reads v, in table order.
  ExprTable table;
  expr_table_push_constant(table, "$.controls.attack.seconds", 0.1, value_range(0, 10));
  // Compiles a text with the names open to a voice and appends it as a slot with the range 0..4. A
  // text that doesn't compile leaves this lambda early, and the test then goes on without that
  // slot.
  auto push = [&](const char* path, const char* text) {
    auto e = expr_compile(text, table.names, expr_mask_voice);
    ASSERT_TRUE(e.ok()) << text;
    table.slots.push_back(ExprSlot{value_range(0, 4), path, std::move(e).value()});
  };
  push("$.voice.envelope.level", "key / 127");
  // Neither a constant nor an expression in key reads v, so the table passes until the next slot
  // is added.
  EXPECT_FALSE(velocity_ignored_check(table.slots).has_value());
  push("$.voice.sources[0].modes[0].level", "0.5 * v");
  push("$.voice.sources[0].modes[1].level", "v");
  // Two slots now read v, and the diagnostic must carry the path of the first, modes[0].
  auto velocity = velocity_ignored_check(table.slots);
  ASSERT_TRUE(velocity.has_value());
  fixture::expect_diagnostic(
      *velocity, "$.voice.sources[0].modes[0].level", K::UnknownName,
      "this voice ignores velocity (voice.velocity.response), so 'v' is not available", "v");

  // The organ pair: kept for a tonewheel voice, refused in front of any other.
  BusHeadSpec bus;
  CompiledVoice modal;
  // With no organ pair on the bus there is nothing to refuse, whatever the voice.
  EXPECT_FALSE(organ_pair_step(modal, bus).has_value());
  // The path stored with the pair is the one the diagnostic reports, since the step receives no
  // JSON node to take it from.
  bus.organ = BusOrganPair{OrganCabinetSpec{}, "$.bus[0]"};
  for (VoiceFamily family :
       {VoiceFamily::Modal, VoiceFamily::Sampled, VoiceFamily::Tine, VoiceFamily::Strings,
        VoiceFamily::Resonator, VoiceFamily::Percussion}) {
    CompiledVoice voice;
    // A fresh voice with just its family set is enough: the step has to decide from the family,
    // and the other fields keep their defaults.
    voice.family = family;
    auto organ = organ_pair_step(voice, bus);
    ASSERT_TRUE(organ.has_value()) << static_cast<int>(family);
    fixture::expect_diagnostic(*organ, "$.bus[0]", K::Unsupported,
                               "the scanner chorus and rotary cabinet run on Organ destinations; "
                               "only a tonewheel voice (drawbars) compiles them",
                               "organ");
  }
  CompiledVoice tonewheel;
  tonewheel.family = VoiceFamily::Tonewheel;
  EXPECT_FALSE(organ_pair_step(tonewheel, bus).has_value());

  // The budget in whole units, rounded up.
  EXPECT_FALSE(voice_budget_check(VoiceCost{4800, "x"}, 48).has_value());
  // 4800 hundredths are exactly 48 units and fit, so the budget itself is allowed; 4801 round up
  // to 49 and don't. The text given with the cost is repeated in parentheses.
  auto over = voice_budget_check(VoiceCost{4801, "sine oscillator 1.51"}, 48);
  ASSERT_TRUE(over.has_value());
  fixture::expect_diagnostic(*over, "$.voice", K::OverBudget,
                             "voice cost 49 exceeds the budget of 48 (sine oscillator 1.51)",
                             "budget");
}

TEST(DocumentCompile, ChainStepReadsBodyThenAttitudeThenEnvironment) {
  // A patch with its sections, and the chain that must be named as missing. The type hides the
  // wider Case inside this test.
  struct Case {
    std::string patch, path;
  };
  // Each section is read in turn: the first fault of the earliest one wins.
  for (const Case& c : std::vector<Case>{
           {R"({"body": {}, "attitude": {}})", "$.body.chain"},
           {R"({"body": {"chain": []}, "attitude": {}, "environment": {}})", "$.attitude.chain"},
           {R"({"attitude": {"chain": []}, "environment": {"name": "e"}})",
            "$.environment.chain"}}) {
    // The tree has to stay alive while root is in use, as the node holds a pointer to it.
    Json doc = fixture::parse(document(c.patch));
    auto root = json_object(JsonNode{&doc, "$"});
    auto chains = chain_step(*root, ExprTable{}, {}, "test-glass");
    ASSERT_FALSE(chains.ok()) << c.patch;
    fixture::expect_diagnostic(chains.error(), c.path, K::MissingField,
                               "required field 'chain' is missing", c.patch);
  }
  Json plain = fixture::parse(document("{}"));
  auto root = json_object(JsonNode{&plain, "$"});
  auto none = chain_step(*root, ExprTable{}, {}, "test-glass");
  ASSERT_TRUE(none.ok());
  // Success with an empty optional means that the document has no racks, which is a different
  // answer from chains without blocks.
  EXPECT_FALSE(none->has_value());

  // Racks with empty chains still make chains: no blocks, two racks.
  Json empty = fixture::parse(
      document(R"({"attitude": {"chain": []}, "environment": {"axes": {"x": 0.2}, "chain": []}})"));
  auto empty_root = json_object(JsonNode{&empty, "$"});
  auto made = chain_step(*empty_root, ExprTable{}, {}, "test-glass");
  ASSERT_TRUE(made.ok()) << made.error().message;
  // Both levels need checking: the outer result says that the step succeeded, the inner optional
  // that it made chains. Reading the racks relies on both.
  ASSERT_TRUE(made->has_value());
  EXPECT_TRUE((*made)->blocks.empty());
  ASSERT_EQ((*made)->racks.size(), 2u);
  // The environment comes second because the attitude is read before it. Its x is the written 0.2,
  // and y, which the patch leaves out, falls back to the middle, 0.5.
  EXPECT_EQ((*made)->racks[1].rack, rack_environment);
  EXPECT_EQ((*made)->racks[1].x, 0.2);
  EXPECT_EQ((*made)->racks[1].y, 0.5);
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

using K = DiagnosticKind;

// A voice of eleven decaying sawtooth modes with a sweep and a tremolo: 4880
// hundredths, one unit above the budget.
std::string costly_voice(const std::string& level) {
  // The level goes in as raw JSON, so a caller passes either a number, 0.1, or an expression with
  // its own quotes. The ratios run from 1 to 11, one for each mode.
  std::string modes;
  for (int i = 0; i < 11; ++i) {
    modes += std::string(i ? ", " : "") + "{\"ratio\": " + std::to_string(i + 1) +
             ", \"level\": " + level + ", \"decay\": 1, \"waveform\": \"sawtooth\"}";
  }
  return "{\"voice\": {\"sources\": [{\"type\": \"modal\", \"modes\": [" + modes +
         "]}], \"chain\": [{\"type\": \"lowpass\", \"cutoff\": 8000, \"sweep\": "
         "{\"from\": 9000, \"to\": 2000, \"duration\": 0.5}}, {\"type\": \"tremolo\", "
         "\"rate\": 5, \"base\": 1, \"depth\": 0.2}]}}";
}

TEST(DocumentCompile, MessagesAfterTheVoice) {
  // This bus is complete, with the pair in the right order, a compressor and a trim. The bus head
  // therefore accepts it, and the refusal has to come from the step that compares it with the
  // voice.
  const std::string organ_bus = std::string(R"({"bus": [)") + test::organ_scanner_chorus + ", " +
                                test::organ_rotary_cabinet + R"(,
      {"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}]})";
  // Each row passes the earlier steps and fails at the one it names. In the velocity row the first
  // mode has a constant level, so the path points at modes[1]. In the release row 0.05 is heard as
  // 0.05, the inverse makes it 0.05 * 1.01 = 0.0505, and that is heard as 0.0505 instead of the
  // 0.05 it started from.
  const std::vector<Case> cases = {
      {"v with velocity ignored", document(R"({"voice": {"velocity": {"response": "ignored"},
           "sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 0.5},
                                                   {"ratio": 2, "level": "0.5 * v"}]}]}})"),
       "$.voice.sources[0].modes[1].level", K::UnknownName,
       "this voice ignores velocity (voice.velocity.response), so 'v' is not available"},
      {"organ pair before a modal voice", document(organ_bus), "$.bus[0]", K::Unsupported,
       "the scanner chorus and rotary cabinet run on Organ destinations; only a tonewheel "
       "voice (drawbars) compiles them"},
      {"voice over budget", document(costly_voice("0.1")), "$.voice", K::OverBudget,
       "voice cost 49 exceeds the budget of 48 (sine oscillator 1.53, table oscillator 3.03, "
       "table voice 1.47, mode decay 0.79, lowpass 0.29, sweep 3.05, tremolo 0.46, pan 0.00, "
       "envelope 1.51)"},
      // The cost is checked before the probe, which would fail at key=0.
      {"cost before probe", document(costly_voice("\"1 / key\"")), "$.voice", K::OverBudget,
       "voice cost 49 exceeds the budget of 48 (sine oscillator 1.53, table oscillator 3.03, "
       "table voice 1.47, mode decay 0.79, lowpass 0.29, sweep 3.05, tremolo 0.46, pan 0.00, "
       "envelope 1.51)"},
      {"bus missing", document(R"({"bus": null})"), "$.bus", K::MissingField,
       "required field 'bus' is missing"},
      {"voice missing", document(R"({"voice": null})"), "$.voice", K::MissingField,
       "required field 'voice' is missing"},
      {"rack without its chain", document(R"({"attitude": {"name": "a"}})"), "$.attitude.chain",
       K::MissingField, "required field 'chain' is missing"},
      {"release mapping", document(R"({"controls": {"release": {"inverse": "heard * 1.01"}}})"),
       "$.controls.release.inverse", K::NotInverse,
       "does not invert the release mapping: release 0.05 -> heard 0.05 -> setting 0.0505 -> "
       "heard 0.0505"},
  };
  run_cases(cases);
  // The counterpart of the first row: with the response on, the same use of v compiles, so the
  // refusal depends on the response and not on the expression.
  auto on = instrument_compile_json(document(R"({"voice": {"velocity": {"response": "on"},
      "sources": [{"type": "modal", "modes": [{"ratio": 1, "level": "0.5 * v"}]}]}})"));
  EXPECT_TRUE(on.ok()) << on.error().message;
  auto budget = instrument_compile_json(document(costly_voice("0.1")));
  ASSERT_FALSE(budget.ok());
  // Compares the totals alone; the breakdown in the parentheses is fixed by the table above.
  EXPECT_EQ(budget.error().message.rfind("voice cost 49 exceeds the budget of 48 (", 0), 0u);
}

// Builds a voice with one modal source of a single mode. The level is put in quotes, so it is read
// as an expression. The extra text lands inside the voice, after the sources, and must start with
// a comma, as in ", \"velocity\": {...}".
std::string with_mode_level(const std::string& level, const std::string& extra = "") {
  return document(
      "{\"voice\": {\"sources\": [{\"type\": \"modal\", \"modes\": "
      "[{\"ratio\": 1, \"level\": \"" +
      level + "\"}]}]" + extra + "}" + "}");
}

TEST(DocumentCompile, ProbeFailuresOfModalVoices) {
  const std::string level = "$.voice.sources[0].modes[0].level";
  const std::string cutoff = "$.voice.chain[0].cutoff";
  // Patches the chain and nothing else, so the sources are those of the base document.
  auto with_cutoff = [](const std::string& text) {
    return document("{\"voice\": {\"chain\": [{\"type\": \"lowpass\", \"cutoff\": \"" + text +
                    "\"}]}}");
  };
  // The probe evaluates expressions at chosen points, and the message names what differs from the
  // defaults. The default key is 60, so key - 60 divides by zero at once. With rand at 0, 20000 +
  // 10000 * rand passes; it fails at rand=1 with 30000. At sr=192000 the rate row gives 24000 +
  // 92000 = 116000, above half the rate, 96000. At key 127 the level is 0.5 + 4 * 1 = 4.5. At key
  // 108 the upper clamp bound is 84 - 108 = -24, below the lower bound 0.
  const std::vector<Case> cases = {
      {"division by zero", with_mode_level("1 / (key - 60)"), level, K::NotFinite,
       "evaluates to NaN or infinity at defaults"},
      {"only for large draws", with_cutoff("20000 + 10000 * rand"), cutoff, K::OutOfRange,
       "evaluates to 30000 at defaults, rand=1, outside 10 Hz..=sr/2"},
      {"small draws", with_cutoff("40000 * rand"), cutoff, K::OutOfRange,
       "evaluates to 0 at defaults, outside 10 Hz..=sr/2"},
      {"highest rate", with_cutoff("sr / 8 + max(sr - 100000, 0)"), cutoff, K::OutOfRange,
       "evaluates to 116000 at sr=192000, outside 10 Hz..=sr/2"},
      {"key 127 only", with_mode_level("0.5 + 4 * max(key - 126, 0)"), level, K::OutOfRange,
       "evaluates to 4.5 at key=127, outside -4..=4"},
      {"macro at its maximum", document(R"({"macros": [{"name": "tone", "min": -1, "max": 3}],
           "voice": {"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": "tone * 2"}]}]}})"),
       level, K::OutOfRange, "evaluates to 6 at tone=3, outside -4..=4"},
      {"variation",
       document(R"({"values": {"gain": 1}, "variations": [{"name": "loud", "values": {"gain": 9}}],
           "voice": {"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": "gain"}]}]}})"),
       level, K::OutOfRange, "evaluates to 9 at variation loud, outside -4..=4"},
      {"clamp bounds", with_mode_level("clamp(0.5, 0, 84 - key)"), level, K::NotFinite,
       "clamp lower bound exceeds upper bound at key=108"},
      {"velocity without bounds", with_mode_level("0.03 / v"), level, K::NotFinite,
       "evaluates to NaN or infinity at velocity=0"},
  };
  run_cases(cases);
  // The velocity bounds clamp the probe's velocity 0 to 0.02.
  auto bounded = instrument_compile_json(
      with_mode_level("0.03 / v", ", \"velocity\": {\"min\": 0.02, \"max\": 1}"));
  // With velocity held at 0.02 or more, the level peaks at 0.03 / 0.02 = 1.5, well within -4..4,
  // so the expression refused above is accepted here.
  EXPECT_TRUE(bounded.ok()) << bounded.error().message;
  // No override of the random draws may remain once the compiles above have returned, whether they
  // were refused or accepted.
  EXPECT_FALSE(random_override().has_value());
}

// Follows one valid document through the compiler and samples each part of the result: metadata,
// voice, expression table, bus, chains, macros and values. The mode's level reads both a value and
// a macro, so names from both sections must be known when the voice is compiled.
TEST(DocumentCompile, ModalDocumentCompilesEndToEnd) {
  auto r = instrument_compile_json(fixture::document(R"({
      "macros": [{"name": "k1", "default": 0.3}],
      "values": {"click": 0.5},
      "voice": {"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": "click * k1"}]}]},
      "bus": [{"type": "gain", "value": 0.6}, {"type": "lowpass", "cutoff": 8500},
              {"type": "compressor", "preset": "rhodes"}, {"type": "trim", "balance_db": 1.8, "gain": 0.6}]})"));
  // The result is dereferenced next, so a failure stops here and prints its path along with its
  // message.
  ASSERT_TRUE(r.ok()) << r.error().path << ": " << r.error().message;
  const CompiledInstrument& instrument = *r;
  EXPECT_EQ(instrument.metadata.id, "test-glass");
  EXPECT_EQ(instrument.voice.family, VoiceFamily::Modal);
  // The controls take three slots and the voice at least one. The lower bound leaves the voice
  // free to add more, and it keeps the index 3 below within the table.
  ASSERT_GE(instrument.expressions.size(), 4u);
  EXPECT_EQ(instrument.expressions[0].path, "$.controls.attack.seconds");
  EXPECT_EQ(instrument.expressions[1].path, "$.controls.release.seconds");
  EXPECT_EQ(instrument.expressions[2].path, "$.controls.release.inverse");
  // Voice slots start right after those of the controls. Just the start of the path is compared,
  // so the test doesn't depend on which voice expression comes first.
  EXPECT_EQ(instrument.expressions[3].path.rfind("$.voice", 0), 0u);
  EXPECT_EQ(instrument.bus.gain, 0.6);
  EXPECT_EQ(instrument.bus.lowpass, std::optional<double>(8500));
  // Uses the factor function that the bus tests hold to numbers: 10^((1.8 - 4.7) / 20) * 0.6 is
  // about 0.43.
  EXPECT_EQ(instrument.bus.trim, bus_trim_factor(1.8, 0.6));
  // The third number tells the presets apart: 4 for rhodes, 2 for suite.
  EXPECT_EQ(instrument.bus.compressor[2], 4.0f);
  // The document has no body, attitude or environment, so chains stay absent instead of being
  // present and empty.
  EXPECT_FALSE(instrument.chains.has_value());
  ASSERT_EQ(instrument.macros.size(), 1u);
  ASSERT_EQ(instrument.values.size(), 1u);
  EXPECT_FALSE(random_override().has_value());
}

}  // namespace
}  // namespace vorn
