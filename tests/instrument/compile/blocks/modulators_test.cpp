/*
 * Checks how the instrument-scope modulator list is read and how its depth is used. A small helper
 * parses the text of a whole root object and runs the reader with a fixed set of names already in
 * scope. Failures are compared as full diagnostics, and successes by their names, LFO counts and
 * rates. The last test passes a read result on to the depth calculation and to the refusal for
 * voice families without modulators.
 */
#include "instrument/src/compile/blocks/modulators.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/instrument/compile/voice_fixture.h"

namespace vorn {
namespace {

using test::DiagCase;
using test::json_of;

// Names already taken before the modulators are read. Declaring a modulator called pad_x or click
// must fail as a duplicate, just like the built-in rand; the expectations here do not depend on
// the numbers.
const std::vector<ScopeName> scope{{"pad_x", 14}, {"click", 22}};

// The parsed JSON is destroyed on return, so what the tests inspect afterwards has to be owned by
// the result and must not point into the document.
Read<InstrumentModulators> read(const std::string& root_text) {
  Json root = json_of(root_text);
  return blocks_read_modulators(test::object_at(root, "$"), scope);
}

std::string with_modulators(const std::string& list) {
  return "{'instrument': {'modulators': " + list + "}}";
}

// Leaves out shape, which the reader accepts, so this LFO is valid by itself and the rows built
// from it fail for another reason.
constexpr const char* sine = "{'rate': 1, 'depth': 2}";

TEST(Modulators, RefusalsCarryTheirPathKindAndMessage) {
  const std::string one = std::string("{'name': 'a', 'lfos': [") + sine + "]}";
  // All three entries are also named 'a', yet the expected error is TooMany at the list. The count
  // must therefore be checked before the names.
  const std::string three = with_modulators("[" + one + ", " + one + ", " + one + "]");
  const std::string reserved = with_modulators("[{'name': 'rand', 'lfos': [{'rate': 1, 'depth': 1}]}]");
  const std::string macro = with_modulators("[{'name': 'pad_x', 'lfos': [{'rate': 1, 'depth': 1}]}]");
  const std::string value = with_modulators("[{'name': 'click', 'lfos': [{'rate': 1, 'depth': 1}]}]");
  // Only the second declaration is at fault: the first 'a' enters the scope, and the error points
  // at modulators[1].name.
  const std::string twice = with_modulators("[" + one + ", " + one + "]");
  const std::string bad_name = with_modulators("[{'name': 'Tape', 'lfos': [{'rate': 1, 'depth': 1}]}]");
  const std::string no_lfos = with_modulators("[{'name': 'a', 'lfos': []}]");
  const std::string three_lfos = with_modulators(std::string("[{'name': 'a', 'lfos': [") + sine +
                                                 ", " + sine + ", " + sine + "]}]");
  const std::string square =
      with_modulators("[{'name': 'a', 'lfos': [{'shape': 'square', 'rate': 1, 'depth': 1}]}]");
  const std::string slow = with_modulators("[{'name': 'a', 'lfos': [{'rate': 0, 'depth': 1}]}]");
  const std::string fast = with_modulators("[{'name': 'a', 'lfos': [{'rate': 41, 'depth': 1}]}]");
  const std::string deep = with_modulators("[{'name': 'a', 'lfos': [{'rate': 1, 'depth': 2401}]}]");
  // LFO settings are plain numbers. A string that would be a valid expression elsewhere is refused
  // as a wrong type, so k1 cannot drive the rate.
  const std::string expression =
      with_modulators("[{'name': 'a', 'lfos': [{'rate': 'k1', 'depth': 1}]}]");
  // The built texts are named locals above, which keeps the pointers from c_str() valid while the
  // loop uses them. The rate and depth rows sit just outside their ranges: 0 and 41 against
  // 0.001..=40, and 2401 against 2400.
  const DiagCase cases[] = {
      {"three modulators", three.c_str(), "$.instrument.modulators", DiagnosticKind::TooMany,
       "3 modulators; an instrument scope holds at most 2"},
      {"reserved name", reserved.c_str(), "$.instrument.modulators[0].name",
       DiagnosticKind::Duplicate, "'rand' is already a built-in, macro, value or modulator name"},
      {"macro name", macro.c_str(), "$.instrument.modulators[0].name", DiagnosticKind::Duplicate,
       "'pad_x' is already a built-in, macro, value or modulator name"},
      {"value name", value.c_str(), "$.instrument.modulators[0].name", DiagnosticKind::Duplicate,
       "'click' is already a built-in, macro, value or modulator name"},
      {"same name twice", twice.c_str(), "$.instrument.modulators[1].name",
       DiagnosticKind::Duplicate, "'a' is already a built-in, macro, value or modulator name"},
      {"malformed name", bad_name.c_str(), "$.instrument.modulators[0].name",
       DiagnosticKind::WrongType,
       "modulator name 'Tape' must be 1-24 characters of a-z, 0-9 and _, starting with a letter"},
      {"no lfos", no_lfos.c_str(), "$.instrument.modulators[0].lfos", DiagnosticKind::OutOfRange,
       "a modulator sums 1 to 2 LFOs"},
      {"three lfos", three_lfos.c_str(), "$.instrument.modulators[0].lfos",
       DiagnosticKind::OutOfRange, "a modulator sums 1 to 2 LFOs"},
      {"square lfo", square.c_str(), "$.instrument.modulators[0].lfos[0].shape",
       DiagnosticKind::Unsupported, "'square' is not one of: sine (instrument LFOs are sines)"},
      {"rate zero", slow.c_str(), "$.instrument.modulators[0].lfos[0].rate",
       DiagnosticKind::OutOfRange, "0 is outside 0.001..=40"},
      {"rate 41", fast.c_str(), "$.instrument.modulators[0].lfos[0].rate",
       DiagnosticKind::OutOfRange, "41 is outside 0.001..=40"},
      {"depth beyond", deep.c_str(), "$.instrument.modulators[0].lfos[0].depth",
       DiagnosticKind::OutOfRange, "2401 is outside -2400..=2400"},
      {"rate expression", expression.c_str(), "$.instrument.modulators[0].lfos[0].rate",
       DiagnosticKind::WrongType, "expected a number, found a string"},
      {"instrument key", "{'instrument': {'lfos': []}}", "$.instrument.lfos",
       DiagnosticKind::UnknownField, "unknown field 'lfos' (allowed: modulators)"},
      {"list not array", "{'instrument': {'modulators': {}}}", "$.instrument.modulators",
       DiagnosticKind::WrongType, "expected an array, found an object"},
  };
  for (const DiagCase& c : cases) {
    auto r = read(c.json);
    ASSERT_FALSE(r.ok()) << c.name;
    test::expect_diag(r.error(), c);
  }
}

// A missing instrument object, an empty one and an empty list all count as no modulators. The path
// is still set to $.instrument, so a later diagnostic has a place to point at even for {}.
TEST(Modulators, AbsentOrEmptyDeclarationsHoldNone) {
  for (const char* root : {"{}", "{'instrument': {}}", "{'instrument': {'modulators': []}}"}) {
    auto r = read(root);
    ASSERT_TRUE(r.ok()) << root;
    EXPECT_TRUE(r->names.empty());
    EXPECT_EQ(r->path, "$.instrument");
    EXPECT_EQ(r->lfos[0].count, 0u);
    EXPECT_EQ(r->lfos[1].count, 0u);
  }
}

TEST(Modulators, DeclarationsAndDepthBound) {
  auto r = read(with_modulators(
      "[{'name': 'pan_motion', 'lfos': [{'shape': 'sine', 'rate': 3.9, 'depth': 0.62}]}, "
      "{'name': 'tape', 'lfos': [{'rate': 0.45, 'depth': 5.5}, {'rate': 6.3, 'depth': -1.6}]}]"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Declaration order fixes the indexes, and names and lfos run in parallel: tape is entry 1 in
  // both.
  ASSERT_EQ(r->names, (std::vector<std::string>{"pan_motion", "tape"}));
  EXPECT_EQ(r->lfos[0].count, 1u);
  EXPECT_EQ(r->lfos[0].rate0, 3.9f);
  // Only one LFO was declared, so the second pair stays zero and count tells how many are in use.
  EXPECT_EQ(r->lfos[0].rate1, 0.0f);
  EXPECT_EQ(r->lfos[1].count, 2u);
  EXPECT_EQ(r->lfos[1].depth1, -1.6f);

  BaseModSpec tape{true, 1, 0};
  // The depth bound adds magnitudes, because the LFOs can peak together: 5.5 + 1.6 = 7.1, not 5.5
  // - 1.6. The tolerance covers depths stored as floats.
  EXPECT_NEAR(blocks_modulator_depth(*r, tape), 7.1, 1e-6);
  BaseModSpec pan{true, 0, 0};
  // The expected value goes through float first, since 0.62 as a double differs from the stored
  // single-precision depth and an exact comparison would fail.
  EXPECT_EQ(blocks_modulator_depth(*r, pan), static_cast<double>(0.62f));
  // A spec that is not modulated has no depth, even though this instrument declares modulators.
  EXPECT_EQ(blocks_modulator_depth(*r, BaseModSpec{}), 0.0);

  // Both numbers lie exactly on a limit, which shows that the ranges include their ends.
  auto edge = read(with_modulators("[{'name': 'a', 'lfos': [{'rate': 40, 'depth': -2400}]}]"));
  ASSERT_TRUE(edge.ok());
  // Builds the refusal from a successful read: the path comes from the result and covers the
  // instrument object, not a single modulator.
  const Diagnostic refusal = blocks_no_modulators(*edge);
  test::expect_diag(refusal, DiagCase{"", "", "$.instrument", DiagnosticKind::Unsupported,
                                      "this voice family reads no instrument-scope modulators"});
}

}  // namespace
}  // namespace vorn
