/*
 * Looks up the built-in instrument and family documents by key, then checks both the match and the
 * text that comes back. A lookup yields an optional: a hit is parsed and its fields compared with
 * the key and the expected values, while a miss must be empty.
 */
#include "instrument/src/compile/builtin.h"

#include <gtest/gtest.h>

#include <string>

#include "instrument/src/compile/json_read.h"
#include "instrument/src/compile/mod.h"

namespace vorn {
namespace {

TEST(Builtin, LookupsMatchWholeKeys) {
  auto piano = builtin_instrument_json("vorn-piano");
  ASSERT_TRUE(piano.has_value());
  // A shortened key, a trailing space, another case and the empty key must miss, which rules out
  // prefix matching, trimming and case folding. The family key misses too, because the two tables
  // are separate.
  for (const char* key : {"vorn-pian", "vorn-piano ", "VORN-PIANO", "", "rhodes"}) {
    EXPECT_FALSE(builtin_instrument_json(key).has_value()) << key;
  }
  auto rhodes = builtin_family_json("rhodes");
  ASSERT_TRUE(rhodes.has_value());
  for (const char* key : {"Rhodes", "", "rhodes ", "vorn-piano"}) {
    EXPECT_FALSE(builtin_family_json(key).has_value()) << key;
  }
}

TEST(Builtin, TextsParseAndCarryTheirKeyAsId) {
  struct Entry {
    std::optional<std::string_view> text;
    const char* id;
    const char* name;
    int gm_program;
  };
  for (const Entry& e : {Entry{builtin_instrument_json("vorn-piano"), "vorn-piano", "Piano", 0},
                         Entry{builtin_family_json("rhodes"), "rhodes", "Rhodes", 4}}) {
    ASSERT_TRUE(e.text.has_value()) << e.id;
    auto doc = json_parse(*e.text);
    ASSERT_TRUE(doc.ok()) << e.id << ": " << doc.error();
    EXPECT_EQ(doc->at("id"), e.id);
    EXPECT_EQ(doc->at("name"), e.name);
    EXPECT_EQ(doc->at("gm_program"), e.gm_program);
    EXPECT_EQ(doc->at("format"), "vorn.instrument/1");
  }
  // The loop's ASSERTs return from the test when a text is absent or does not parse, so the
  // dereferences from here on depend on the loop running first.
  auto piano = json_parse(*builtin_instrument_json("vorn-piano"));
  EXPECT_EQ(piano->at("version"), 9);
  EXPECT_EQ(piano->at("macros").size(), 5u);
  EXPECT_EQ(piano->at("voice").at("sources").at(0).at("type"), "resonator_piano");
}

TEST(Builtin, StockAndFamilyTablesAnswerNoneForUnwrittenDocuments) {
  for (const char* id : {"vorn-phase-77", "vorn-electric-piano", "vorn-organ", "vorn-clav",
                         "vorn-bells", "vorn-waves", "vorn-bass", "vorn-synth", "vorn-strings",
                         "vorn-star-saw"}) {
    EXPECT_FALSE(builtin_instrument_json(id).has_value()) << id;
  }
  for (const char* name : {"glass", "waves", "wurlitzer", "vibraphone", "piano", "lofi", "organ",
                           "ice"}) {
    EXPECT_FALSE(builtin_family_json(name).has_value()) << name;
  }
}

}  // namespace
}  // namespace vorn
