/*
 * Checks how a whole instrument document is compiled and refused. The first tests patch a valid
 * base document and pass it through the full compile or through its document level, comparing
 * diagnostics or the metadata that was kept. The later ones call single steps directly with
 * hand-built tables, voices and buses: the velocity check, the organ pair, the budget and the
 * chain sections. Those steps return an optional diagnostic or a result, so an empty optional
 * means that the step had no objection.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/src/compile/metadata.h"
#include "instrument/src/compile/mod.h"
#include "tests/instrument/document_fixture.h"

namespace vorn {
namespace {

using fixture::document;
using K = DiagnosticKind;

// Owns its strings, because many texts are put together at run time and have to last until
// run_cases reads them.
struct Case {
  std::string label;
  std::string text;
  std::string path;
  K kind;
  std::string message;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto r = instrument_compile_json(c.text);
    // A fatal failure leaves only this helper: the remaining cases of the call are skipped, but
    // the calling test goes on.
    ASSERT_FALSE(r.ok()) << c.label;
    fixture::expect_diagnostic(r.error(), c.path, c.kind, c.message, c.label);
  }
}

// The value is raw JSON text, so a string must bring its own quotes. A null in a patch, as in the
// cases below, makes the member count as missing.
std::string with_member(const std::string& key, const std::string& json_value) {
  return document("{\"" + key + "\": " + json_value + "}");
}

// Adds quotes without escaping, so the text must not contain a quote or a backslash.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(DocumentCompile, DocumentLevelMessages) {
  const std::string id_rule =
      "id must be 1-64 characters of a-z, 0-9, _ and -, starting with a letter";
  const std::string allowed =
      "format, id, version, name, author, gm_program, tags, license, description, origin, "
      "instrument, voice, bus, controls, macros, values, variations, attitude, environment, body";
  // The first tag has 40 characters, over the limit of 32, yet the expected error is the count.
  // The number of tags is therefore checked before their lengths.
  std::string seventeen_tags = "[\"" + std::string(40, 't') + "\"";
  for (int i = 1; i < 17; ++i) seventeen_tags += ", \"t\"";
  seventeen_tags += "]";
  // A format that isn't text is reported as missing, and the format is checked before unknown
  // keys. Numbers are tried just past their bounds: 4294967296 is 2^32, one more than a 32-bit
  // version holds. A version of 2.0 is refused for its type, although its value is whole. A
  // malformed id counts as WrongType, while a blank name counts as OutOfRange.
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
      {"long name", with_member("name", quoted(std::string(65, 'n'))), "$.name", K::OutOfRange,
       "text is longer than 64 characters"},
      {"no gm_program", document(R"({"gm_program": null})"), "$.gm_program", K::MissingField,
       "required field 'gm_program' is missing"},
      {"gm_program 128", with_member("gm_program", "128"), "$.gm_program", K::OutOfRange,
       "128 is outside 0..=127"},
      {"17 tags", with_member("tags", seventeen_tags), "$.tags", K::OutOfRange,
       "at most 16 tags"},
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
  // A search from position 0 that must match at 0 is a test for the prefix. The rest of the
  // message is left open, because it is the parser's own wording.
  EXPECT_EQ(broken.error().message.rfind("not valid JSON: ", 0), 0u) << broken.error().message;
}

TEST(DocumentCompile, MetadataKeepsWhatItAccepts) {
  // The lengths 1 and 64 are the accepted ends of the id rule; 65 is refused above.
  for (const std::string& id : std::vector<std::string>{"a", "a-b_9", std::string(64, 'z')}) {
    auto level = fixture::document_level("{\"id\": " + quoted(id) + "}");
    EXPECT_EQ(level.metadata.id, id);
  }
  auto plain = fixture::document_level("{}");
  EXPECT_EQ(plain.metadata.version, 1u);
  EXPECT_EQ(plain.metadata.origin, Origin::Import);
  EXPECT_FALSE(plain.metadata.author.has_value());
  EXPECT_TRUE(plain.metadata.tags.empty());
  EXPECT_EQ(plain.metadata.description, "");

  // Accepted text is stored as written: the spaces around the name stay, and the tags keep their
  // order and their duplicate. Only a name made of nothing but spaces is refused.
  auto full = fixture::document_level(
      R"({"name": " Piano ", "version": 4294967295, "author": "VORN", "tags": ["b", "a", "b"],
          "description": "d", "origin": "builder", "gm_program": 127})");
  EXPECT_EQ(full.metadata.name, " Piano ");
  EXPECT_EQ(full.metadata.version, 4294967295u);
  EXPECT_EQ(full.metadata.author, std::optional<std::string>("VORN"));
  EXPECT_EQ(full.metadata.tags, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(full.metadata.origin, Origin::Builder);
  EXPECT_EQ(full.metadata.gm_program, 127);

  EXPECT_EQ(origin_word_index("recording"), 0);
  EXPECT_EQ(origin_word_index("builder"), 1);
  EXPECT_EQ(origin_word_index("import"), 2);
  // The match is exact, so a trailing space is enough to give 255, the index for no match.
  EXPECT_EQ(origin_word_index("import "), 255);
}

TEST(DocumentCompile, VoiceCostRoundsUpToWholeUnits) {
  EXPECT_EQ(voice_cost_units(0), 0u);
  EXPECT_EQ(voice_cost_units(4800), 48u);
  EXPECT_EQ(voice_cost_units(4801), 49u);
  // Rounding up by first adding 99 in 32 bits would wrap here to 98 and give 0 units, so the
  // largest input guards against that shortcut.
  EXPECT_EQ(voice_cost_units(4294967295u), 42949673u);
}

TEST(DocumentCompile, StepsAfterTheVoice) {
  // Velocity: the first slot that reads v, in table order.
  ExprTable table;
  expr_table_push_constant(table, "$.controls.attack.seconds", 0.1, value_range(0, 10));
  auto push = [&](const char* path, const char* text) {
    // A failed assertion here returns from the lambda only, before anything is pushed.
    auto e = expr_compile(text, table.names, expr_mask_voice);
    ASSERT_TRUE(e.ok()) << text;
    table.slots.push_back(ExprSlot{value_range(0, 4), path, std::move(e).value()});
  };
  push("$.voice.envelope.level", "key / 127");
  EXPECT_FALSE(velocity_ignored_check(table.slots).has_value());
  // Two slots read v, so the check must name this one, the earlier in the table. The constant and
  // the key expression before it are passed over.
  push("$.voice.sources[0].modes[0].level", "0.5 * v");
  push("$.voice.sources[0].modes[1].level", "v");
  auto velocity = velocity_ignored_check(table.slots);
  ASSERT_TRUE(velocity.has_value());
  fixture::expect_diagnostic(
      *velocity, "$.voice.sources[0].modes[0].level", K::UnknownName,
      "this voice ignores velocity (voice.velocity.response), so 'v' is not available", "v");

  // The organ pair: kept for a tonewheel voice, refused in front of any other.
  BusHeadSpec bus;
  CompiledVoice modal;
  // Without an organ pair on the bus there is nothing to refuse, whatever the voice is.
  EXPECT_FALSE(organ_pair_step(modal, bus).has_value());
  // The path is stored with the pair, so the refusal can point at the bus entry and not at the
  // voice.
  bus.organ = BusOrganPair{OrganCabinetSpec{}, "$.bus[0]"};
  for (VoiceFamily family : {VoiceFamily::Modal, VoiceFamily::Sampled, VoiceFamily::Tine,
                             VoiceFamily::Strings, VoiceFamily::Resonator,
                             VoiceFamily::Percussion}) {
    CompiledVoice voice;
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
  auto over = voice_budget_check(VoiceCost{4801, "sine oscillator 1.51"}, 48);
  ASSERT_TRUE(over.has_value());
  fixture::expect_diagnostic(*over, "$.voice", K::OverBudget,
                             "voice cost 49 exceeds the budget of 48 (sine oscillator 1.51)",
                             "budget");
}

TEST(DocumentCompile, RacksAndBodyWaitForTheChainReader) {
  struct Case {
    std::string patch, path, key;
  };
  // The first two patches hold two sections each and expect only one error, which fixes the order:
  // body before attitude, attitude before environment. An empty section is refused as well, since
  // its presence alone counts.
  for (const Case& c : std::vector<Case>{
           {R"({"body": {"chain": []}, "attitude": {}})", "$.body", "body"},
           {R"({"attitude": {"name": "a"}, "environment": {}})", "$.attitude", "attitude"},
           {R"({"environment": {"name": "e"}})", "$.environment", "environment"}}) {
    // A named local, because the node below keeps a pointer to it.
    Json doc = fixture::parse(document(c.patch));
    auto root = json_object(JsonNode{&doc, "$"});
    auto chains = chain_step(*root, ExprTable{}, {}, "test-glass");
    ASSERT_FALSE(chains.ok()) << c.key;
    fixture::expect_diagnostic(
        chains.error(), c.path, K::Unsupported,
        "the " + c.key + " section is not compiled yet (this build has no effect-chain reader)",
        c.key);
  }
  Json plain = fixture::parse(document("{}"));
  auto root = json_object(JsonNode{&plain, "$"});
  auto none = chain_step(*root, ExprTable{}, {}, "test-glass");
  ASSERT_TRUE(none.ok());
  // Success with an empty optional: the step went through and the document has no chains.
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace vorn
