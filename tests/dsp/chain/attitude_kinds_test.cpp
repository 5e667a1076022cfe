// The attitude kinds through the runtime: build, step, reset, rest and tail.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/dsp/chain/chain_test_util.h"

namespace vorn {
namespace {

// Each row runs through one chain in a fixed order: figures of the fresh chain, a loud passage, a
// parameter write, then reset and silence until the chain sleeps.
TEST(AttitudeKinds, BuildStepResetRestAndTail) {
  BlockOptions eq;
  eq.eq_bands = {{0, 24}, {3, 12}};
  BlockOptions tube;
  tube.curve = 1;
  struct Case {
    BlockSpec block;
    uint64_t tail, latency;
  };
  const Case cases[] = {
      {test::default_block(BlockKind::Eq, eq), 512, 0},
      {test::default_block(BlockKind::Saturation, tube), 576, 192},
      {test::default_block(BlockKind::Tape), 3682 + 76800 + 72000, 0},
      {test::default_block(BlockKind::Compressor), 512, 0},
      {test::default_block(BlockKind::EnvelopeFilter), 48000, 0},
      {test::default_block(BlockKind::Tremolo), 512, 0},
  };
  for (const Case& c : cases) {
    const auto name = block_kind_info(c.block.kind).name;
    Chain chain = test::build_ok(ChainSpec{{c.block}, 5});
    // Stops here on a wrong slot count, before index 0 is used below.
    ASSERT_EQ(chain.slots.size(), 1u) << name;
    EXPECT_EQ(chain.tails[0], c.tail) << name;
    EXPECT_EQ(chain_latency(chain), c.latency) << name;

    double energy = 0.0;
    for (int i = 0; i < 4800; ++i) {
      // The right input is half the left, so the two sides carry different signals.
      const auto x = float(0.5 * std::sin(0.07 * i));
      const SamplePair y = chain_process(chain, {x, 0.5f * x}, KeySignals{});
      ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right)) << name;
      energy += double(y.left) * y.left;
    }
    // The input's own left energy is about 0.125 * 4800 = 600, so this only rules out a
    // near-silent output.
    EXPECT_GT(energy, 1.0) << name;

    // A parameter change keeps the tail (eq, compressor, tremolo, envelope,
    // saturation, tape tails do not follow their values).
    EXPECT_EQ(chain_set_param(chain, 0, c.block.values[0]), kChainStatusOk);
    EXPECT_EQ(chain.tails[0], c.tail) << name;

    chain_reset(chain);
    // Starts non-zero so that the zeros checked below must come from chain_process; a chain
    // already asleep after the reset would skip the loop and fail.
    SamplePair y{1.0f, 1.0f};
    // The limit of 192000 samples exceeds the longest tail in the table, tape's 152482, so every
    // kind has time to fall asleep.
    for (int i = 0; i < 4 * 48000 && !chain.sleeping; ++i)
      y = chain_process(chain, {0.0f, 0.0f}, KeySignals{});
    EXPECT_TRUE(chain.sleeping) << name;
    EXPECT_EQ(y.left, 0.0f) << name;
    EXPECT_EQ(y.right, 0.0f) << name;
  }
}

}  // namespace
}  // namespace vorn
