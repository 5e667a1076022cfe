/*
 * Checks how the bus array of a document becomes the fixed head of gain, lowpass, compressor and
 * trim, with an optional organ pair in front. Faults are driven through the whole document
 * compiler, so their paths and messages are those a caller receives. Accepted buses go straight to
 * bus_compile, and the resulting numbers are compared there.
 */
#include "instrument/src/compile/bus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/instrument/compile/document_fixture.h"
#include "tests/instrument/compile/organ_fixture.h"

namespace vorn {
namespace {

using K = DiagnosticKind;

// Compiles a bare bus array without a document around it. The tree is static because the node
// handed to bus_compile points into it; a local tree would be gone once the function returns. Each
// call overwrites the tree, so nodes from an earlier call must not be used afterwards. The path is
// given by hand to match the one a full document would report.
Read<BusHeadSpec> compile_bus(const std::string& text) {
  static Json keep;  // nodes borrow the tree
  keep = fixture::parse(text);
  return bus_compile(JsonNode{&keep, "$.bus"});
}

struct Case {
  std::string label;
  std::string bus;
  std::string path;
  K kind;
  std::string message;
};

TEST(BusHead, MessageTable) {
  // One message serves both a block out of order and a block given twice: a repeat also fails to
  // come later in the order than the block before it.
  const std::string order =
      "bus blocks appear at most once, in the order scanner_chorus, rotary_cabinet, gain, "
      "lowpass, compressor, trim";
  const std::string composite =
      "the scanner chorus and rotary cabinet are one composite block in this engine: write "
      "scanner_chorus, then rotary_cabinet";
  // The blocks given, then a valid compressor and trim.
  auto ahead = [](std::string blocks) {
    // The compressor is appended directly, so the text passed in must end with a comma and a
    // space. The blocks under test then start at index 0.
    blocks.insert(0, 1, '[');
    blocks.append(
        R"({"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}])");
    return blocks;
  };
  // Adds brackets and nothing else, for rows where the position of the compressor or trim is
  // itself the fault.
  auto listed = [](std::string blocks) {
    blocks.insert(0, 1, '[');
    blocks.push_back(']');
    return blocks;
  };
  // An order fault points at the later block, $.bus[1], while a missing compressor or trim points
  // at $.bus, as there is no element to name. Half of the organ pair is reported before the
  // missing compressor: a lone scanner_chorus gives the composite message.
  const std::vector<Case> cases = {
      {"unknown type", R"([{"type": "eq"}])", "$.bus[0].type", K::Unsupported,
       "'eq' is not one of: gain, lowpass, compressor, trim, scanner_chorus, rotary_cabinet "
       "(no other bus blocks are compiled yet)"},
      {"numeric type", R"([{"type": 3}])", "$.bus[0].type", K::Unsupported,
       "expected a string, found a number (no other bus blocks are compiled yet)"},
      {"trim before compressor",
       listed(R"({"type": "trim", "balance_db": 0}, {"type": "compressor", "preset": "suite"})"),
       "$.bus[1]", K::Unsupported, order},
      {"two gains", ahead(R"({"type": "gain", "value": 1}, {"type": "gain", "value": 1}, )"),
       "$.bus[1]", K::Unsupported, order},
      {"rotary before scanner",
       ahead(R"({"type": "rotary_cabinet"}, {"type": "scanner_chorus"}, )"), "$.bus[1]",
       K::Unsupported, order},
      {"gain above 4", ahead(R"({"type": "gain", "value": 4.5}, )"), "$.bus[0].value",
       K::OutOfRange, "4.5 is outside 0..=4"},
      {"gain as text", ahead(R"({"type": "gain", "value": "0.5"}, )"), "$.bus[0].value",
       K::WrongType, "expected a number, found a string"},
      {"cutoff low", ahead(R"({"type": "lowpass", "cutoff": 0.5}, )"), "$.bus[0].cutoff",
       K::OutOfRange, "0.5 is outside 20..=20000"},
      {"balance high",
       R"([{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 24.5}])",
       "$.bus[1].balance_db", K::OutOfRange, "24.5 is outside -24..=24"},
      {"trim gain high",
       R"([{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0, "gain": 5}])",
       "$.bus[1].gain", K::OutOfRange, "5 is outside 0..=4"},
      {"unknown preset", R"([{"type": "compressor", "preset": "glue"}])", "$.bus[0].preset",
       K::WrongType, "'glue' is not one of: suite, rhodes"},
      {"gain unknown key", ahead(R"({"type": "gain", "value": 1, "db": 0}, )"), "$.bus[0].db",
       K::UnknownField, "unknown field 'db' (allowed: type, value)"},
      {"trim without balance", R"([{"type": "compressor", "preset": "suite"}, {"type": "trim"}])",
       "$.bus[1].balance_db", K::MissingField, "required field 'balance_db' is missing"},
      {"rotary alone", ahead(R"({"type": "rotary_cabinet"}, )"), "$.bus[0]", K::Unsupported,
       composite},
      {"scanner alone", ahead(R"({"type": "scanner_chorus"}, )"), "$.bus[0]", K::Unsupported,
       composite},
      {"composite before compressor", R"([{"type": "scanner_chorus"}])", "$.bus[0]", K::Unsupported,
       composite},
      {"empty bus", "[]", "$.bus", K::MissingField, "the bus needs a compressor block"},
      {"no trim", R"([{"type": "compressor", "preset": "rhodes"}])", "$.bus", K::MissingField,
       "the bus needs a trim block"},
      {"trim without compressor", R"([{"type": "trim", "balance_db": 0}])", "$.bus",
       K::MissingField, "the bus needs a compressor block"},
      {"not an array", R"({"type": "gain"})", "$.bus", K::WrongType,
       "expected an array, found an object"},
  };
  for (const Case& c : cases) {
    auto r = instrument_compile_json(fixture::document("{\"bus\": " + c.bus + "}"));
    // The error is read on the next line, so a row that compiles by mistake has to stop the test
    // here.
    ASSERT_FALSE(r.ok()) << c.label;
    fixture::expect_diagnostic(r.error(), c.path, c.kind, c.message, c.label);
  }
}

TEST(BusHead, NumbersOfTheHead) {
  auto minimal = compile_bus(
      R"([{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}])");
  ASSERT_TRUE(minimal.ok()) << minimal.error().message;
  // Left out, gain is 1 and lowpass stays absent. The trim is 1 because 4.7 dB is the reference
  // balance: 10^((4.7 - 4.7) / 20) * 1 = 1.
  EXPECT_EQ(minimal->gain, 1.0);
  EXPECT_FALSE(minimal->lowpass.has_value());
  EXPECT_EQ(minimal->trim, 1.0);
  EXPECT_EQ(minimal->compressor, (std::array<float, 5>{-14.0f, 12.0f, 2.0f, 0.025f, 0.2f}));
  EXPECT_FALSE(minimal->organ.has_value());

  auto full = compile_bus(R"([{"type": "gain", "value": 0.6}, {"type": "lowpass", "cutoff": 8500},
      {"type": "compressor", "preset": "rhodes"}, {"type": "trim", "balance_db": 2.6, "gain": 0.6}])");
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(full->gain, 0.6);
  EXPECT_EQ(full->lowpass, std::optional<double>(8500));
  // The balance is 2.1 dB below the reference: 10^(-2.1 / 20) is about 0.7852, and times the gain
  // of 0.6 gives about 0.4711. The exact comparison repeats the formula; the next one holds it to
  // a number worked out separately.
  EXPECT_EQ(full->trim, std::pow(10.0, (2.6 - 4.7) / 20.0) * 0.6);
  EXPECT_NEAR(full->trim, 0.471141, 1e-6);
  EXPECT_EQ(full->compressor, (std::array<float, 5>{-12.0f, 12.0f, 4.0f, 0.001f, 0.15f}));

  // The ends of every range are inside it.
  for (
      const char* bus :
      {R"([{"type": "gain", "value": 0}, {"type": "lowpass", "cutoff": 20}, {"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": -24, "gain": 0}])",
       R"([{"type": "gain", "value": 4}, {"type": "lowpass", "cutoff": 20000}, {"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 24, "gain": 4}])"}) {
    auto r = compile_bus(bus);
    // The message is read only when the check fails, as gtest evaluates the streamed part on
    // failure alone.
    EXPECT_TRUE(r.ok()) << bus << ": " << r.error().message;
  }
  // Both upper ends together give a factor of about 36.9, so the product is not clamped to the
  // gain's own limit of 4.
  EXPECT_EQ(bus_trim_factor(24, 4), std::pow(10.0, 19.3 / 20.0) * 4);
}

TEST(BusHead, OrganPairIsKeptWithTheScannerPath) {
  auto r = compile_bus(std::string("[") + test::organ_scanner_chorus + ", " +
                       test::organ_rotary_cabinet + R"(,
      {"type": "gain", "value": 1}, {"type": "compressor", "preset": "suite"},
      {"type": "trim", "balance_db": 4.7}])");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(r->organ.has_value());
  // The pair remembers the path of the scanner chorus, its first block, so that a later step can
  // still point at it when the voice can't use the pair.
  EXPECT_EQ(r->organ->path, "$.bus[0]");
  EXPECT_EQ(r->organ->cabinet.rate, 6.8f);
  EXPECT_EQ(r->organ->cabinet.horn.doppler, 0.00045f);
}

}  // namespace
}  // namespace vorn
