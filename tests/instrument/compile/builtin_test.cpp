/*
 * Pins the JSON texts built in for the piano instrument and the rhodes family, and checks that a
 * set of other keys resolves. The tests work inwards: first the lookup by key, then the raw JSON
 * tree, then the typed document level that the fixture compiles from the same text. A lookup that
 * finds nothing answers with an empty optional.
 */
#include "instrument/src/compile/builtin.h"

#include <gtest/gtest.h>

#include <string>

#include "instrument/src/compile/json_read.h"
#include "instrument/src/compile/mod.h"
#include "instrument/src/compile/probe.h"
#include "tests/instrument/compile/document_fixture.h"

namespace vorn {
namespace {

TEST(Builtin, LookupsMatchWholeKeys) {
  auto piano = builtin_instrument_json("vorn-piano");
  ASSERT_TRUE(piano.has_value());
  // Near misses: a cut key, a trailing space, other case, the empty key, and a key that exists
  // among the families. The last shows that the two lookups don't share their keys.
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
    // Dereferencing an empty optional is undefined, so a missing text has to end the test here,
    // before the parse.
    ASSERT_TRUE(e.text.has_value()) << e.id;
    auto doc = json_parse(*e.text);
    ASSERT_TRUE(doc.ok()) << e.id << ": " << doc.error();
    EXPECT_EQ(doc->at("id"), e.id);
    EXPECT_EQ(doc->at("name"), e.name);
    EXPECT_EQ(doc->at("gm_program"), e.gm_program);
    EXPECT_EQ(doc->at("format"), "vorn.instrument/1");
  }
  auto piano = json_parse(*builtin_instrument_json("vorn-piano"));
  // These values follow the text itself: raising the version or adding a macro there means
  // changing them here and in the document level test below.
  EXPECT_EQ(piano->at("version"), 9);
  EXPECT_EQ(piano->at("macros").size(), 5u);
  EXPECT_EQ(piano->at("voice").at("sources").at(0).at("type"), "resonator_piano");
}

TEST(Builtin, DocumentLevelsOfTheWrittenTexts) {
  const CompiledInstrument piano =
      fixture::document_level_of_text(std::string(*builtin_instrument_json("vorn-piano")));
  EXPECT_EQ(piano.metadata.author, std::optional<std::string>("VORN"));
  EXPECT_EQ(piano.metadata.version, 9u);
  EXPECT_EQ(piano.metadata.tags, (std::vector<std::string>{"piano", "felt", "grand", "suite"}));
  ASSERT_EQ(piano.macros.size(), 5u);
  const char* names[] = {"pad_x", "pad_y", "k1", "k2", "k3"};
  const char* labels[] = {"Muffled to open", "Small room to big room", "Hammer", "Pedal", "Tape"};
  const double defaults[] = {0.5, 0.5, 0.45, 0.4, 0.4};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(piano.macros[i].name, names[i]);
    EXPECT_EQ(piano.macros[i].label, labels[i]);
    EXPECT_EQ(piano.macros[i].default_value, defaults[i]);
    // The two pads carry poles and no readout, the three knobs a readout and no poles, so the
    // index alone decides both checks.
    EXPECT_EQ(piano.macros[i].poles.has_value(), i < 2);
    EXPECT_EQ(piano.macros[i].readout.has_value(), i >= 2);
  }
  EXPECT_EQ(piano.controls.shown, (std::vector<std::uint8_t>{control_release}));
  ASSERT_TRUE(piano.controls.defaults.has_value());
  EXPECT_EQ(piano.controls.defaults->release_ms, 1400);
  // The attack is kept as an expression slot even when it is a plain number; 0.0005 is in seconds,
  // half a millisecond.
  EXPECT_EQ(expr_slot_constant(piano.expressions, piano.controls.attack_seconds),
            std::optional<double>(0.0005));
  EXPECT_FALSE(release_mapping_check(piano).has_value());

  const CompiledInstrument rhodes =
      fixture::document_level_of_text(std::string(*builtin_family_json("rhodes")));
  EXPECT_TRUE(rhodes.macros.empty());
  EXPECT_FALSE(rhodes.controls.defaults.has_value());
  EXPECT_EQ(rhodes.metadata.description, "Warm tine piano with suitcase motion.");
  EXPECT_FALSE(release_mapping_check(rhodes).has_value());
}

TEST(Builtin, EveryStockAndFamilyKeyHasItsText) {
  for (const char* id :
       {"vorn-phase-77", "vorn-electric-piano", "vorn-organ", "vorn-clav", "vorn-bells",
        "vorn-waves", "vorn-bass", "vorn-synth", "vorn-strings", "vorn-star-saw"}) {
    // Checks presence alone; whether these texts parse is not tested here.
    EXPECT_TRUE(builtin_instrument_json(id).has_value()) << id;
  }
  for (const char* name :
       {"glass", "waves", "wurlitzer", "vibraphone", "piano", "lofi", "organ", "ice"}) {
    EXPECT_TRUE(builtin_family_json(name).has_value()) << name;
  }
}

}  // namespace
}  // namespace vorn
