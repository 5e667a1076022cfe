/*
 * Checks the controls section: which controls are shown, the attack and release expressions, the
 * inverse of the release, and the optional default settings. Faults go through the whole compiler,
 * accepted sections through the fixture's document level. The last test applies the defaults to a
 * note context, where milliseconds and a brightness figure turn into the units that a note uses.
 */
#include "instrument/src/compile/controls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/src/compile/player.h"
#include "tests/instrument/compile/document_fixture.h"

namespace vorn {
namespace {

using fixture::document;
using K = DiagnosticKind;

struct Case {
  std::string label;
  std::string controls;  // merged over the base controls
  std::string path;
  K kind;
  std::string message;
};

TEST(Controls, MessageTable) {
  // A null in a patch takes the member out of the base document, which is how the rows for missing
  // fields are made. Ranges apply to the unit written, so seconds end at 10 for the attack and
  // min_ms at 10000. The attack may read attack, whereas the inverse reads heard and not release.
  const std::vector<Case> cases = {
      {"shown twice", R"({"shown": ["release", "release"]})", "$.controls.shown[1]", K::Duplicate,
       "control listed twice"},
      {"shown unknown", R"({"shown": ["volume"]})", "$.controls.shown[0]", K::WrongType,
       "'volume' is not one of: attack, release, brightness, reverb"},
      {"attack constant range", R"({"attack": {"seconds": 12}})", "$.controls.attack.seconds",
       K::OutOfRange, "12 is outside 0..=10"},
      {"attack reads v", R"({"attack": {"seconds": "v * 0.01"}})", "$.controls.attack.seconds",
       K::UnknownName, "unknown identifier 'v' (allowed here: attack)"},
      {"attack without seconds", R"({"attack": {"seconds": null, "min_ms": 2}})",
       "$.controls.attack.seconds", K::MissingField, "required field 'seconds' is missing"},
      {"min_ms range", R"({"attack": {"min_ms": 10001}})", "$.controls.attack.min_ms",
       K::OutOfRange, "10001 is outside 0..=10000"},
      {"release constant range", R"({"release": {"seconds": 0.0005}})",
       "$.controls.release.seconds", K::OutOfRange, "0.0005 is outside 0.001..=60"},
      {"inverse reads release", R"({"release": {"inverse": "release"}})",
       "$.controls.release.inverse", K::UnknownName,
       "unknown identifier 'release' (allowed here: heard)"},
      {"no inverse", R"({"release": {"inverse": null}})", "$.controls.release.inverse",
       K::MissingField, "required field 'inverse' is missing"},
      {"no release", R"({"release": null})", "$.controls.release", K::MissingField,
       "required field 'release' is missing"},
      {"unknown key", R"({"volume": 1})", "$.controls.volume", K::UnknownField,
       "unknown field 'volume' (allowed: shown, attack, release, defaults)"},
      {"defaults without reverb",
       R"({"defaults": {"attack_ms": 5, "release_ms": 1400, "brightness": 6200}})",
       "$.controls.defaults.reverb", K::MissingField, "required field 'reverb' is missing"},
      {"brightness range",
       R"({"defaults": {"attack_ms": 5, "release_ms": 1400, "brightness": 24001, "reverb": 0}})",
       "$.controls.defaults.brightness", K::OutOfRange, "24001 is outside 0..=24000"},
      {"release_ms range",
       R"({"defaults": {"attack_ms": 5, "release_ms": -1, "brightness": 1, "reverb": 0}})",
       "$.controls.defaults.release_ms", K::OutOfRange, "-1 is outside 0..=60000"},
  };
  for (const Case& c : cases) {
    auto r = instrument_compile_json(document("{\"controls\": " + c.controls + "}"));
    // Without an error there is nothing to compare, so an accepted row ends the test.
    ASSERT_FALSE(r.ok()) << c.label;
    fixture::expect_diagnostic(r.error(), c.path, c.kind, c.message, c.label);
  }
  // The allowed list names the document's macros and values after the built-in.
  auto r = instrument_compile_json(document(
      R"({"macros": [{"name": "k1"}, {"name": "tone"}], "values": {"zed": 1, "amp": 2},
          "controls": {"attack": {"seconds": "v"}}})"));
  ASSERT_FALSE(r.ok());
  // Macros keep the order of the document, while values are listed by name: zed is written before
  // amp but comes after it.
  EXPECT_EQ(r.error().message, "unknown identifier 'v' (allowed here: attack, k1, tone, amp, zed)");
}

TEST(Controls, SlotsShownWordsAndDefaults) {
  // The two expressions undo each other: a release setting of 1 is heard as 1.2 + 0.4 = 1.6
  // seconds, and (1.6 - 1.2) / 0.4 leads back to 1.
  auto level = fixture::document_level(R"({
      "macros": [{"name": "k1"}],
      "controls": {"shown": ["reverb", "attack"],
                   "attack": {"seconds": "max(0.12, attack) + 1.8 * k1 * k1", "min_ms": 3},
                   "release": {"seconds": "1.2 + release * 0.4", "inverse": "(heard - 1.2) / 0.4"},
                   "defaults": {"attack_ms": 5, "release_ms": 1400, "brightness": 6200,
                                "reverb": 0.08}}})");
  const ControlsSpec& c = level.controls;
  // The order written in the document is kept, not the order of the control constants or of the
  // allowed list.
  EXPECT_EQ(c.shown, (std::vector<std::uint8_t>{control_reverb, control_attack}));
  // Slots are indices into the expression table. The controls fill it in the order attack,
  // release, inverse, and the paths below confirm that each index points at its own text.
  EXPECT_EQ(c.attack_seconds, 0u);
  EXPECT_EQ(c.release_seconds, 1u);
  EXPECT_EQ(c.release_inverse, 2u);
  EXPECT_EQ(c.attack_min_ms, 3);
  ASSERT_EQ(level.expressions.size(), 3u);
  EXPECT_EQ(level.expressions[0].path, "$.controls.attack.seconds");
  EXPECT_EQ(level.expressions[2].path, "$.controls.release.inverse");
  ASSERT_TRUE(c.defaults.has_value());
  EXPECT_EQ(c.defaults->brightness, 6200);

  // An empty list is valid and shows no control. The attack of 0.002 seconds comes from the base
  // document, as this patch sets none.
  auto bare = fixture::document_level(R"({"controls": {"shown": []}})");
  EXPECT_TRUE(bare.controls.shown.empty());
  EXPECT_FALSE(bare.controls.defaults.has_value());
  EXPECT_EQ(bare.controls.attack_min_ms, 0);
  EXPECT_EQ(expr_slot_constant(bare.expressions, 0), std::optional<double>(0.002));
}

TEST(Controls, DefaultsApplyOverTheStockBase) {
  // The base differs from the document's defaults in attack, release and brightness, so a value
  // that was not applied shows up.
  const NoteContext base{60, 0.7, 0, 0.7, 1, 1, 0.016};
  auto with = fixture::document_level(R"({"controls": {"defaults": {
      "attack_ms": 5, "release_ms": 1400, "brightness": 6200, "reverb": 0.08}}})");
  const NoteContext applied = controls_defaults_apply(with, base);
  // Milliseconds become seconds: 5 gives 0.005 and 1400 gives 1.4. Brightness becomes a ratio to
  // 8500, so 6200 gives about 0.729.
  EXPECT_EQ(applied.attack, 0.005);
  EXPECT_EQ(applied.release, 1.4);
  EXPECT_EQ(applied.b, 6200.0 / 8500.0);
  EXPECT_DOUBLE_EQ(applied.b, 0.7294117647058823);
  EXPECT_EQ(applied.key, 60);
  EXPECT_EQ(applied.velocity, 0.7);
  EXPECT_EQ(applied.onset, 0);
  EXPECT_EQ(applied.level, 1);

  auto unity = fixture::document_level(R"({"controls": {"defaults": {
      "attack_ms": 0, "release_ms": 0, "brightness": 8500, "reverb": 1}}})");
  // A brightness of 8500 is the neutral point, where the ratio is exactly 1.
  EXPECT_EQ(controls_defaults_apply(unity, base).b, 1.0);

  auto without = fixture::document_level("{}");
  // Without a defaults section the base values come back as they went in.
  const NoteContext same = controls_defaults_apply(without, base);
  EXPECT_EQ(same.release, 0.7);
  EXPECT_EQ(same.b, 1);
  EXPECT_EQ(same.attack, 0.016);

  // The overrides stand for attack, release and brightness, in that order, and win over the
  // document's defaults. They are already in note units: 2.0 is seconds and 0.5 a ratio, with no
  // division by 8500.
  const NoteContext overridden = controls_defaults_apply(with, base, std::nullopt, 2.0, 0.5);
  EXPECT_EQ(overridden.release, 2.0);
  EXPECT_EQ(overridden.b, 0.5);
  EXPECT_EQ(overridden.attack, 0.005);  // absent override keeps the document's value
}

}  // namespace
}  // namespace vorn
