// The stock piano's attitude rack, read from its document and run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "instrument/src/chain/compiled.h"
#include "instrument/src/chain/params.h"
#include "instrument/src/compile/builtin.h"
#include "instrument/src/compile/chain_step.h"

namespace vorn {
namespace {

TEST(StockAttitude, PianoRackSoundsAtItsLevelAndFallsAsleep) {
  const auto text = builtin_instrument_json("vorn-piano");
  ASSERT_TRUE(text.has_value());
  auto doc = json_parse(*text);
  ASSERT_TRUE(doc.ok());
  auto root = json_object(JsonNode{&*doc, "$"});
  ExprTable table;
  auto macros = macros_read(*root, table);
  ASSERT_TRUE(macros.ok());
  auto chains = chain_step(*root, table, *macros, "vorn-piano");
  ASSERT_TRUE(chains.ok() && chains->has_value());

  for (double rate : {44100.0, 48000.0, 96000.0}) {
    const ChainParams params = chain_params_new(**chains, rate);
    auto spec = chain_spec_build(**chains, params.values, {});
    ASSERT_TRUE(spec.ok());
    // The attitude alone: the environment's reverb is another block module.
    ChainSpec attitude = *spec;
    while (!attitude.blocks.empty() && attitude.blocks.back().kind == BlockKind::Reverb)
      attitude.blocks.pop_back();
    ASSERT_EQ(attitude.blocks.size(), 6u);
    auto built = chain_build(attitude, rate);
    ASSERT_TRUE(std::holds_alternative<Chain>(built))
        << chain_build_error_message(std::get<ChainBuildError>(built));
    Chain& chain = std::get<Chain>(built);

    // A -12 dBFS 220 Hz tone comes out near its own level (the rack colours
    // and glues, it does not boost or cut much).
    double in_energy = 0.0, out_energy = 0.0;
    const int n = int(rate);
    for (int i = 0; i < n; ++i) {
      const auto x = float(0.25 * std::sin(2.0 * std::numbers::pi * 220.0 * i / rate));
      const SamplePair y = chain_process(chain, {x, x}, KeySignals{});
      ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right));
      if (i >= n / 2) {
        in_energy += double(x) * x;
        out_energy += double(y.left) * y.left;
      }
    }
    EXPECT_NEAR(10.0 * std::log10(out_energy / in_energy), 0.0, 3.0) << rate;

    // Silence: the hiss holds and fades; by the end of the chain's tail
    // nothing audible is left, and the filters' last ringing (below 1e-60)
    // lets the chain sleep soon after.
    float last_peak = 0.0f;
    for (uint64_t i = 0; i < chain.total_tail; ++i) {
      const SamplePair y = chain_process(chain, {0.0f, 0.0f}, KeySignals{});
      if (i + uint64_t(0.1 * rate) >= chain.total_tail)
        last_peak = std::max(last_peak, std::fabs(y.left));
    }
    EXPECT_LT(last_peak, 1e-7f) << rate;
    for (int i = 0; i < int(rate) && !chain.sleeping; ++i)
      chain_process(chain, {0.0f, 0.0f}, KeySignals{});
    EXPECT_TRUE(chain.sleeping) << rate;
  }
}

}  // namespace
}  // namespace vorn
