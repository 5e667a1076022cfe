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
    ASSERT_FALSE(r.ok()) << c.label;
    fixture::expect_diagnostic(r.error(), c.path, c.kind, c.message, c.label);
  }
}

std::string with_member(const std::string& key, const std::string& json_value) {
  return document("{\"" + key + "\": " + json_value + "}");
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(DocumentCompile, DocumentLevelMessages) {
  const std::string id_rule =
      "id must be 1-64 characters of a-z, 0-9, _ and -, starting with a letter";
  const std::string allowed =
      "format, id, version, name, author, gm_program, tags, license, description, origin, "
      "instrument, voice, bus, controls, macros, values, variations, attitude, environment, body";
  std::string seventeen_tags = "[\"" + std::string(40, 't') + "\"";
  for (int i = 1; i < 17; ++i) seventeen_tags += ", \"t\"";
  seventeen_tags += "]";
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
  EXPECT_EQ(broken.error().message.rfind("not valid JSON: ", 0), 0u) << broken.error().message;
}

TEST(DocumentCompile, MetadataKeepsWhatItAccepts) {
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
  EXPECT_EQ(origin_word_index("import "), 255);
}

TEST(DocumentCompile, VoiceCostRoundsUpToWholeUnits) {
  EXPECT_EQ(voice_cost_units(0), 0u);
  EXPECT_EQ(voice_cost_units(4800), 48u);
  EXPECT_EQ(voice_cost_units(4801), 49u);
  EXPECT_EQ(voice_cost_units(4294967295u), 42949673u);
}

}  // namespace
}  // namespace vorn
