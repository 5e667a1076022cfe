/*
 * Exercises the check that accepts or refuses a compiled effect chain and works out its cost and
 * seed. Some tests compile whole documents through the fixture, so expressions are evaluated over
 * macros, axes and sample rates. Others hand chain_check a small context built by hand, which
 * isolates the budget and the seed. The last test runs the reading steps on the stock piano in
 * order: macros first, then the chain step that takes them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/src/chain/compiled.h"
#include "instrument/src/compile/builtin.h"
#include "instrument/src/compile/chain_step.h"
#include "tests/instrument/chain/chain_fixture.h"

namespace vorn {
namespace {

using K = DiagnosticKind;
using fixture::attitude;

TEST(ChainCheck, ProbeFaultsAndRangesReportTheFirstGridPoint) {
  struct Case {
    std::string label, patch, path;
    K kind;
    std::string message;
  };
  // Each message names the first point that fails, so the order of the probe grid is part of what
  // is tested. In the rate case 96000 / 4000 * 1 is 24, still allowed, and 192000 / 4000 * 0.5 is
  // 24 again; 48 * 0.75 = 36 is the first value past the limit.
  const std::vector<Case> cases = {
      {"division by x", attitude(R"({"type": "gain", "pan": "0.1 / x"})"),
       "$.attitude.chain[0].pan", K::NotFinite, "NonFinite at x = 0, y = 0, sr = 44100"},
      // 0.6 at the defaults; 1.2 once k1 is at its max, with an empty unit.
      {"mix over a macro", attitude(R"({"type": "gain", "mix": "1.2 * k1"})"),
       "$.attitude.chain[0].mix", K::OutOfRange,
       "evaluates to 1.2 at x = 0, y = 0, sr = 44100; mix takes 0..=1 "},
      {"rate and axes in the point", attitude(R"({"type": "gain", "gain_db": "sr / 4000 * y"})"),
       "$.attitude.chain[0].gain_db", K::OutOfRange,
       "evaluates to 36 at x = 0, y = 0.75, sr = 192000; gain_db takes -60..=24 dB"},
      {"two track keys", attitude(R"({"type": "compressor", "key": {"track": 2}},
                   {"type": "dynamic_eq", "key": {"track": 3}, "bands": [{"shape": "peak"}]})"),
       "$", K::Unsupported, "a chain listens to at most one track key"},
  };
  for (const Case& c : cases) {
    auto compiled = fixture::compile_patch(fixture::with_macros(c.patch));
    ASSERT_FALSE(compiled.ok()) << c.label;
    fixture::expect_diagnostic(compiled.error(), c.path, c.kind, c.message, c.label);
  }
  // The limit counts distinct tracks, not keyed blocks: two compressors listening to track 2 are
  // accepted.
  auto same_track = fixture::compile_patch(attitude(
      R"({"type": "compressor", "key": {"track": 2}},
         {"type": "compressor", "key": {"track": 2}})"));
  EXPECT_TRUE(same_track.ok()) << same_track.error().message;
}

// A context with one rack and the given accumulated cost.
ChainContext costed(std::uint32_t cost) {
  ChainContext context = chain_context_new({}, {});
  // The rack, not the cost, makes chain_check return chains: costed(0) still yields a value, which
  // the seed tests read through value().
  context.racks.push_back(Rack{});
  context.cost = cost;
  return context;
}

// Cost accumulates in hundredths of a unit and is rounded up before it meets the budget: 16000
// gives 160 and passes, 16001 gives 161 and fails, and 1 gives 1. The message counts 6.25 ns per
// unit, so 161 units read as 1006.25 ns.
TEST(ChainCheck, BudgetInWholeUnits) {
  auto at_budget = chain_check(costed(16000), "a", 160, "$");
  ASSERT_TRUE(at_budget.ok());
  ASSERT_TRUE(at_budget->has_value());
  EXPECT_EQ((*at_budget)->cost_units, 160u);
  auto over = chain_check(costed(16001), "a", 160, "$");
  ASSERT_FALSE(over.ok());
  fixture::expect_diagnostic(over.error(), "$", K::OverBudget,
                             "bus chain cost 161 exceeds the budget of 160 (1006.25 ns per "
                             "bus-sample)",
                             "16001");
  EXPECT_EQ(chain_check(costed(1), "a", 160, "$")->value().cost_units, 1u);

  // No rack and no block: no chains at all.
  auto none = chain_check(chain_context_new({}, {}), "a", 160, "$");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(ChainCheck, HotTwiceOversampledSaturationCostsMore) {
  struct Case {
    const char* saturation;
    std::uint32_t units;
  };
  // The surcharge depends on the highest drive the macros can reach, not on the default. At k3 =
  // 0.4 the first case has only 14 * 0.064 = 0.896 dB, but k3 = 1 gives 14. A drive of 12 stays at
  // the list price and 13 does not. The first literal needs the j delimiter because its text
  // contains a parenthesis followed by a quote, which would end a plain raw string.
  const Case cases[] = {
      {R"j({"type": "saturation", "drive_db": "14 * pow(k3, 3)"})j", 65},  // 2300 + 4200
      {R"({"type": "saturation", "drive_db": 13})", 65},
      {R"({"type": "saturation", "drive_db": 12})", 23},
      {R"({"type": "saturation", "drive_db": "12 * k3"})", 23},
      {R"({"type": "saturation", "oversampling": 1, "drive_db": "14 * k3"})", 3},
      {R"({"type": "saturation", "oversampling": 4, "drive_db": "14 * k3"})", 65},
  };
  for (const Case& c : cases) {
    auto compiled = fixture::compile_patch(fixture::with_macros(attitude(c.saturation)));
    ASSERT_TRUE(compiled.ok()) << c.saturation << ": " << compiled.error().message;
    EXPECT_EQ(compiled->chains->cost_units, c.units) << c.saturation;
  }
}

TEST(ChainCheck, ProbeVectorsAndSeed) {
  std::vector<MacroSpec> macros(2);
  macros[0].min = -1, macros[0].max = 2, macros[0].default_value = 0.5;
  macros[1].min = 0, macros[1].max = 1, macros[1].default_value = 0.25;
  const auto vectors = chain_probe_values(macros);
  // The vectors are the defaults, each macro alone at its min and then its max, all at min, and
  // all at max: 1 + 2 * 2 + 2 = 7. With no macros the same sum leaves 3.
  ASSERT_EQ(vectors.size(), 7u);
  const std::vector<std::array<double, 2>> expected = {{0.5, 0.25}, {-1, 0.25}, {2, 0.25}, {0.5, 0},
                                                       {0.5, 1},    {-1, 0},    {2, 1}};
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    EXPECT_EQ(vectors[i][0], expected[i][0]) << i;
    EXPECT_EQ(vectors[i][1], expected[i][1]) << i;
    for (std::size_t k = 2; k < 8; ++k) EXPECT_EQ(vectors[i][k], 0.0);
  }
  EXPECT_EQ(chain_probe_values({}).size(), 3u);

  // FNV-1a 64 of the id: the empty text gives the offset basis, "a" the
  // published value.
  EXPECT_EQ(chain_check(costed(0), "", 160, "$")->value().seed, 0xcbf29ce484222325ull);
  EXPECT_EQ(chain_check(costed(0), "a", 160, "$")->value().seed, 0xaf63dc4c8601ec8cull);
  EXPECT_NE(chain_check(costed(0), "vorn-piano", 160, "$")->value().seed,
            chain_check(costed(0), "vorn-organ", 160, "$")->value().seed);

  auto compiled = fixture::compile_patch(fixture::with_macros(attitude(R"({"type": "gain"})")));
  ASSERT_TRUE(compiled.ok());
  const auto& defaults = compiled->chains->macro_defaults;
  // Index 4 is k3, the last of the five fixture macros; slots past the declared macros hold zero.
  EXPECT_EQ(defaults[4], 0.4);
  EXPECT_EQ(defaults[5], 0.0);
}

TEST(ChainCheck, StockPianoRacksPassTheCheck) {
  // The piano's voice family is compiled elsewhere; its racks are read here
  // the way the document compiler reads them.
  const auto text = builtin_instrument_json("vorn-piano");
  ASSERT_TRUE(text.has_value());
  auto doc = json_parse(*text);
  ASSERT_TRUE(doc.ok());
  // The node points into doc, so doc has to outlive root and the reads made through it.
  auto root = json_object(JsonNode{&*doc, "$"});
  ExprTable table;
  auto macros = macros_read(*root, table);
  ASSERT_TRUE(macros.ok()) << macros.error().message;
  auto chains = chain_step(*root, table, *macros, "vorn-piano");
  ASSERT_TRUE(chains.ok()) << chains.error().path << ": " << chains.error().message;
  ASSERT_TRUE(chains->has_value());
  const CompiledChains& c = **chains;
  EXPECT_EQ(c.blocks.size(), 7u);
  EXPECT_EQ(c.racks.size(), 2u);
  // Its 2x saturation reaches 14 dB of drive at k3 = 1, so it costs 4200 more.
  std::uint32_t listed = 0;
  for (const CompiledBlock& b : c.blocks) listed += block_cost(b.kind, b.options, b.impulse_source);
  // Adding 99 before the integer division rounds up to whole units: 6500 gives 65 and 6501 gives
  // 66.
  EXPECT_EQ(c.cost_units, (listed + 4200 + 99) / 100);
}

}  // namespace
}  // namespace vorn
