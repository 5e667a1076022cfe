/*
 * Checks how the document compiler reads macros, named values and variations, both when it refuses
 * a document and when it accepts one. Cases start from the fixture's base document with a JSON
 * merge patch laid over it, so they spell out just the keys under test. Refusals go through the
 * full compile and compare the one diagnostic that comes back. Accepted documents are read at the
 * document level, or by calling macros_read and then values_read with one shared expression table.
 * That order matters, because values are checked against the macro names and variations refer to
 * both.
 */
#include "instrument/src/compile/macros.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/src/compile/mod.h"
#include "tests/instrument/compile/document_fixture.h"

namespace vorn {
namespace {

using fixture::document;
using K = DiagnosticKind;

// One refused document. The patch is merge-patch text, the path, kind and message must match the
// diagnostic exactly, and the label serves to name the case in a failure.
struct Case {
  std::string label;
  std::string patch;
  std::string path;
  K kind;
  std::string message;
};

// Wraps a JSON array as a patch with the single key "macros". The base document has no such key
// and a merge patch replaces arrays whole, so the list given here is the complete set of macros.
std::string macros_of(const std::string& list) { return "{\"macros\": " + list + "}"; }

TEST(Macros, MessageTable) {
  // The ninth entry is wrong in itself, with an unknown key and no name. Expecting TooMany at
  // "$.macros" therefore also pins that the count is checked before the ninth entry is read.
  std::string nine = "[";
  for (int i = 0; i < 8; ++i) nine += "{\"name\": \"m" + std::to_string(i) + "\"}, ";
  nine += "{\"bad\": true}]";
  std::string seventeen_values = "{";
  // The names v0 to v16 are distinct and follow the name rule, so the count of 17 is the one thing
  // to refuse.
  for (int i = 0; i < 17; ++i)
    seventeen_values += (i ? ", " : "") + std::string("\"v") + std::to_string(i) + "\": 1";
  seventeen_values += "}";
  std::string seventeen_variations = "[";
  for (int i = 0; i < 17; ++i)
    seventeen_variations +=
        (i ? ", " : "") + std::string("{\"name\": \"v") + std::to_string(i) + "\"}";
  seventeen_variations += "]";
  // A path points at the narrowest place that explains the refusal: a bad default names its
  // member, while a min and max that clash name the whole macro. Defaults take part in the checks,
  // so {"name": "m", "min": 2} fails because the absent max is 1 and 2 is not below it. Blank pole
  // words count wide Unicode spaces as blank too.
  const std::vector<Case> cases = {
      {"nine macros", macros_of(nine), "$.macros", K::TooMany, "9 macros; at most 8"},
      {"reserved rand", macros_of(R"([{"name": "rand"}])"), "$.macros[0].name", K::Duplicate,
       "'rand' is a built-in name"},
      {"reserved x", macros_of(R"([{"name": "x"}])"), "$.macros[0].name", K::Duplicate,
       "'x' is a built-in name"},
      {"name rule", macros_of(R"([{"name": "ok"}, {"name": "Tone"}])"), "$.macros[1].name",
       K::WrongType,
       "macro name 'Tone' must be 1-24 characters of a-z, 0-9 and _, starting with a letter"},
      {"declared twice", macros_of(R"([{"name": "tone"}, {"name": "tone"}])"), "$.macros[1].name",
       K::Duplicate, "macro 'tone' is declared twice"},
      {"min above default max", macros_of(R"([{"name": "m", "min": 2}])"), "$.macros[0]",
       K::OutOfRange, "macro min must be below max"},
      {"min equal max", macros_of(R"([{"name": "m", "min": 3, "max": 3}])"), "$.macros[0]",
       K::OutOfRange, "macro min must be below max"},
      {"player control range", macros_of(R"([{"name": "k1", "max": 2}])"), "$.macros[0]",
       K::OutOfRange, "'k1' is a player control: its range is 0..1"},
      {"player control min", macros_of(R"([{"name": "pad_y", "min": -1}])"), "$.macros[0]",
       K::OutOfRange, "'pad_y' is a player control: its range is 0..1"},
      {"default outside", macros_of(R"([{"name": "m", "default": 1.5}])"), "$.macros[0].default",
       K::OutOfRange, "1.5 is outside 0..=1"},
      {"one pole", macros_of(R"([{"name": "m", "poles": ["dark"]}])"), "$.macros[0].poles",
       K::WrongType, "poles are two words: the low end, then the high end"},
      {"blank pole", macros_of(R"([{"name": "m", "poles": ["dark", "  "]}])"),
       "$.macros[0].poles[1]", K::WrongType, "an empty pole word"},
      {"pole of wide spaces", macros_of(R"([{"name": "m", "poles": ["\u00a0\u3000", "b"]}])"),
       "$.macros[0].poles[0]", K::WrongType, "an empty pole word"},
      {"unknown curve",
       macros_of(R"([{"name": "m", "readout": {"from": 0, "to": 1, "curve": "log"}}])"),
       "$.macros[0].readout.curve", K::WrongType, "unknown curve 'log' (linear, exponential)"},
      {"readout equal ends", macros_of(R"([{"name": "m", "readout": {"from": 1, "to": 1}}])"),
       "$.macros[0].readout", K::OutOfRange, "a readout's from and to must differ"},
      {"exponential from 0",
       macros_of(R"([{"name": "m", "readout": {"from": 0, "to": 10, "curve": "exponential"}}])"),
       "$.macros[0].readout", K::OutOfRange, "an exponential readout needs from and to above 0"},
      {"long unit",
       macros_of(R"([{"name": "m", "readout": {"from": 0, "to": 1, "unit": "123456789"}}])"),
       "$.macros[0].readout.unit", K::OutOfRange, "text is longer than 8 characters"},
      {"readout without to", macros_of(R"([{"name": "m", "readout": {"from": 0}}])"),
       "$.macros[0].readout.to", K::MissingField, "required field 'to' is missing"},
      {"seventeen values", "{\"values\": " + seventeen_values + "}", "$.values", K::TooMany,
       "17 values; at most 16"},
      {"value named like a macro", R"({"macros": [{"name": "tone"}], "values": {"tone": 1}})",
       "$.values.tone", K::Duplicate, "'tone' is already a built-in or macro name"},
      {"value named like a built-in", R"({"values": {"key": 1}})", "$.values.key", K::Duplicate,
       "'key' is already a built-in or macro name"},
      {"value name rule", R"({"values": {"Bar": 1}})", "$.values.Bar", K::WrongType,
       "value name 'Bar' must be 1-24 characters of a-z, 0-9 and _, starting with a letter"},
      {"value as text", R"({"values": {"click": "0"}})", "$.values.click", K::WrongType,
       "expected a number, found a string"},
      {"seventeen variations", "{\"variations\": " + seventeen_variations + "}", "$.variations",
       K::TooMany, "17 variations; at most 16"},
      {"variation twice", R"({"variations": [{"name": "a"}, {"name": "a", "label": "x"}]})",
       "$.variations[1].name", K::Duplicate, "variation 'a' is declared twice"},
      {"override outside range",
       R"({"macros": [{"name": "k1"}], "variations": [{"name": "a"}, {"name": "b", "macros": {"k1": 1.2}}]})",
       "$.variations[1].macros.k1", K::OutOfRange, "1.2 is outside 0..=1"},
      {"override of unknown macro",
       R"({"macros": [{"name": "k1"}], "variations": [{"name": "a", "macros": {"k9": 0}}]})",
       "$.variations[0].macros.k9", K::UnknownName, "no macro named 'k9'"},
      {"override of unknown value",
       R"({"values": {"click": 1}, "variations": [{"name": "a", "values": {"clock": 0}}]})",
       "$.variations[0].values.clock", K::UnknownName, "no value named 'clock'"},
      {"variation unknown key", R"({"variations": [{"name": "a", "level": 1}]})",
       "$.variations[0].level", K::UnknownField,
       "unknown field 'level' (allowed: name, label, macros, values)"},
  };
  for (const Case& c : cases) {
    auto r = instrument_compile_json(document(c.patch));
    // The error may be read only from a failed result, hence the ASSERT. It ends the whole test at
    // the first document that compiles, whereas a wrong path, kind or message is reported and the
    // loop goes on.
    ASSERT_FALSE(r.ok()) << c.label;
    fixture::expect_diagnostic(r.error(), c.path, c.kind, c.message, c.label);
  }
}

TEST(Macros, DefaultsRangesPolesAndReadouts) {
  // The five macros run from a bare name to a full readout, and the checks below find them by
  // their position in this list.
  auto level = fixture::document_level(macros_of(R"([
      {"name": "m"},
      {"name": "k4", "min": -3, "max": 7},
      {"name": "k1", "min": 0, "max": 1, "default": 0.45, "label": "Hammer"},
      {"name": "pad_z", "poles": [" dark", "bright "],
       "readout": {"from": 0, "to": 100, "unit": "%"}},
      {"name": "e", "readout": {"from": 20, "to": 20000, "curve": "exponential"}}])"));
  // The fixture returns a record with no macros when a read fails, so this check must stop the
  // test before the indexing below.
  ASSERT_EQ(level.macros.size(), 5u);
  const MacroSpec& m = level.macros[0];
  // With just a name given, the label falls back to the name, the range to 0..1 and the default to
  // min, while poles and readout stay empty.
  EXPECT_EQ(m.label, "m");
  EXPECT_EQ(m.min, 0);
  EXPECT_EQ(m.max, 1);
  EXPECT_EQ(m.default_value, 0);
  EXPECT_FALSE(m.poles.has_value());
  EXPECT_FALSE(m.readout.has_value());
  // The name "k4" may have the range -3..7, unlike "k1" in the message table, which is held to
  // 0..1 as a player control.
  EXPECT_EQ(level.macros[1].min, -3);
  EXPECT_EQ(level.macros[1].default_value, -3);  // the default is min when absent
  EXPECT_EQ(level.macros[2].default_value, 0.45);
  EXPECT_EQ(level.macros[2].label, "Hammer");
  ASSERT_TRUE(level.macros[3].poles.has_value());
  // Pole words keep their outer spaces. The blank test rejects a word made up of spaces but does
  // not trim one that has letters.
  EXPECT_EQ((*level.macros[3].poles)[0], " dark");
  EXPECT_EQ((*level.macros[3].poles)[1], "bright ");
  ASSERT_TRUE(level.macros[3].readout.has_value());
  // This readout names no curve, which means linear.
  EXPECT_EQ(level.macros[3].readout->curve, readout_linear);
  EXPECT_EQ(level.macros[3].readout->unit, "%");
  EXPECT_EQ(level.macros[3].readout->to, 100);
  EXPECT_EQ(level.macros[4].readout->curve, readout_exponential);
}

TEST(Macros, VariableNumberingOfMacrosAndValues) {
  Json doc = fixture::parse(document(
      R"({"macros": [{"name": "tone"}, {"name": "k1"}], "values": {"b_2": 1, "a_1": 2}})"));
  // The node is built from the address of doc, so doc has to stay in scope through both reads.
  const JsonNode node{&doc, "$"};
  auto root = json_object(node);
  // Both readers add their names to this one table: macros first, in declared order, then values
  // in name order.
  ExprTable table;
  auto macros = macros_read(*root, table);
  ASSERT_TRUE(macros.ok());
  auto values = values_read(*root, *macros, table);
  ASSERT_TRUE(values.ok());
  ASSERT_EQ(values->size(), 2u);
  // The document writes "b_2" first, yet "a_1" becomes value 0, because values are ordered by
  // name.
  EXPECT_EQ((*values)[0].name, "a_1");
  EXPECT_EQ((*values)[0].value, 2);
  EXPECT_EQ((*values)[1].name, "b_2");
  ASSERT_EQ(table.names.size(), 4u);
  // Macros are numbered from 14 and values from 22, which is 14 plus the limit of 8 macros. With
  // two macros declared the values still start at 22, not at 16, so the numbers between are left
  // unused.
  const std::vector<std::pair<std::string, int>> expected = {
      {"tone", 14}, {"k1", 15}, {"a_1", 22}, {"b_2", 23}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(table.names[i].name, expected[i].first);
    EXPECT_EQ(table.names[i].variable, expected[i].second);
  }
}

TEST(Macros, VariationsKeepOverridesInNameOrder) {
  // A variation may be called "rand" or "tone" although macros and values may not reuse such
  // names, and two variations may share a label. Only a repeated variation name is refused.
  auto level = fixture::document_level(R"({
      "macros": [{"name": "tone"}, {"name": "k1"}],
      "values": {"click": 1, "bar": 2},
      "variations": [
        {"name": "rand", "label": "Same", "macros": {"tone": 0.5, "k1": 1},
         "values": {"click": -7, "bar": 3}},
        {"name": "tone", "label": "Same"}]})");
  ASSERT_EQ(level.variations.size(), 2u);
  const VariationSpec& v = level.variations[0];
  EXPECT_EQ(v.label, "Same");
  ASSERT_EQ(v.macro_overrides.size(), 2u);
  // An override stores the index of its macro in declared order, so "k1" is 1 and "tone" is 0,
  // while the list of overrides itself is sorted by name.
  EXPECT_EQ(v.macro_overrides[0].macro, 1u);  // "k1" sorts before "tone"
  EXPECT_EQ(v.macro_overrides[0].value, 1);
  EXPECT_EQ(v.macro_overrides[1].macro, 0u);
  ASSERT_EQ(v.value_overrides.size(), 2u);
  EXPECT_EQ(v.value_overrides[0].value_index, 0u);  // "bar" is value 0
  EXPECT_EQ(v.value_overrides[0].value, 3);
  EXPECT_EQ(v.value_overrides[1].value_index, 1u);
  // A value has no declared range, so -7 is accepted here, whereas a macro override must lie
  // within its macro's min and max.
  EXPECT_EQ(v.value_overrides[1].value, -7);
  EXPECT_EQ(level.variations[1].label, "Same");
}

}  // namespace
}  // namespace vorn
