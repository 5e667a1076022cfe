/*
 * Exercises changes to a built chain between frames: single parameters, batches, resets, and the
 * queries for quietness, drawbar levels and motor state. A flat index is looked up in the chain's
 * routes to find a block and a parameter, and an accepted change wakes a sleeping chain while a
 * refused one leaves it asleep. Several tests therefore put the chain to sleep first and then
 * watch the sleeping flag. Drawbars blocks are used throughout because they pass audio unchanged
 * and their levels can be read back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsp/src/chain/mod.h"
#include "tests/dsp/chain/chain_test_util.h"

namespace vorn {
namespace {

using test::build_ok;
using test::default_block;
using test::with_mix;

const KeySignals kNoKeys{};

// Feeds the 128 silent frames after which the chain tests whether it is quiet. The chain must
// already be settled: an unfinished mix glide would fail that test and keep it awake.
void sleep(Chain& chain) {
  for (int i = 0; i < 128; ++i) chain_process(chain, {0.0f, 0.0f}, kNoKeys);
  ASSERT_TRUE(chain.sleeping);
}

TEST(ChainSetParam, RefusalsAndClamping) {
  Chain empty = build_ok(ChainSpec{});
  EXPECT_EQ(chain_set_param(empty, 0, 0.5), uint8_t(ChainBuildErrorCode::UnknownParameter));

  // Two blocks of 11 parameters give routes 0-21. Index 13 is parameter 2 of block 1, index 21 is
  // that block's mix, and 22 is the first index out of range.
  Chain chain = build_ok(ChainSpec{{default_block(BlockKind::Drawbars), default_block(BlockKind::Drawbars)}, 0});
  sleep(chain);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { uint64_t index; double value; uint8_t status; };
  const Case refusals[] = {
      {22, 0.5, uint8_t(ChainBuildErrorCode::UnknownParameter)},
      {UINT64_MAX, 0.5, uint8_t(ChainBuildErrorCode::UnknownParameter)},
      {13, inf, uint8_t(ChainBuildErrorCode::ValueOutOfRange)},
      {0, std::nan(""), uint8_t(ChainBuildErrorCode::ValueOutOfRange)},
  };
  // These run while the chain sleeps, so a refusal that woke it would be seen.
  for (const Case& c : refusals) {
    EXPECT_EQ(chain_set_param(chain, c.index, c.value), c.status) << c.index;
    EXPECT_TRUE(chain.sleeping) << "a refused change leaves the chain asleep";
  }
  EXPECT_EQ(chain.routes[13].block, 1);
  EXPECT_EQ(chain.routes[13].param, 2);

  // A finite value outside the range is clamped, not refused: 1e9 becomes the mix's maximum of 1.
  // Infinity and NaN are refused above.
  EXPECT_EQ(chain_set_param(chain, 21, 1e9), kChainStatusOk);
  EXPECT_FALSE(chain.sleeping);
  EXPECT_EQ(chain.slots[1].mix_target, 1.0);
  EXPECT_EQ(chain_set_param(chain, 21, 0.25), kChainStatusOk);
  EXPECT_EQ(chain.slots[1].mix_target, 0.25);
  // Setting the mix moves its target; the mix itself follows as frames are processed, and none
  // have been.
  EXPECT_EQ(chain.slots[1].mix, 1.0);
  EXPECT_EQ(chain_set_param(chain, 13, -7.0), kChainStatusOk);  // clamped to the bar's 0
  EXPECT_EQ((*chain_drawbar_levels(chain))[2], 1.0f);  // block 0 untouched
  // Read from the slot directly, because the level query answers for the first drawbars block.
  EXPECT_EQ(std::get<DrawbarsBlock>(chain.slots[1].block.record).bars[2], 0.0f);
  EXPECT_EQ(chain.tails, (std::vector<uint64_t>{512, 512}));
  // The total is the sum over the blocks, 512 + 512.
  EXPECT_EQ(chain.total_tail, 1024u);
}

TEST(ChainSetParam, AcceptedChangeAtTheSameValueStillWakes) {
  Chain chain = build_ok(ChainSpec{{default_block(BlockKind::Drawbars)}, 0});
  sleep(chain);
  // Bar 0 already stands at 1, so nothing changes in value, yet the call counts as accepted and
  // wakes the chain.
  EXPECT_EQ(chain_set_param(chain, 0, 1.0), kChainStatusOk);
  EXPECT_FALSE(chain.sleeping);
  EXPECT_EQ(chain.silent_input_count, 0u);
}

// The return value is the number of refused entries. The bad entry sits in the middle to show that
// the ones after it still apply.
TEST(ChainApplyChanges, RefusesOnlyTheBadEntries) {
  Chain chain = build_ok(ChainSpec{{default_block(BlockKind::Drawbars)}, 0});
  ChainParamBatch batch;
  batch.entries[0] = {2, 3.0f};
  batch.entries[1] = {11, 0.5f};  // beyond the 11 routes
  batch.entries[2] = {9, 0.5f};
  batch.count = 3;
  EXPECT_EQ(chain_apply_changes(chain, batch), 1u);
  const auto levels = chain_drawbar_levels(chain);
  ASSERT_TRUE(levels);
  // A reported level is the bar times the block's level: 3 x 0.5 = 1.5, and the untouched bar 0
  // gives 1 x 0.5 = 0.5.
  EXPECT_EQ((*levels)[2], 1.5f);
  EXPECT_EQ((*levels)[0], 0.5f);

  batch.entries[0] = {0, std::numeric_limits<float>::infinity()};
  batch.entries[1] = {0, 2.0f};
  batch.count = 2;
  EXPECT_EQ(chain_apply_changes(chain, batch), 1u);
  // The infinite entry is refused and the next one for the same bar applies: 2 x 0.5 = 1, with the
  // level kept from the first batch.
  EXPECT_EQ((*chain_drawbar_levels(chain))[0], 1.0f);

  // An empty batch is no change, so it must not wake the chain.
  batch.count = 0;
  sleep(chain);
  EXPECT_EQ(chain_apply_changes(chain, batch), 0u);
  EXPECT_TRUE(chain.sleeping);
}

TEST(ChainReset, WakesAndRestartsTheSilenceCount) {
  Chain chain = build_ok(ChainSpec{{with_mix(default_block(BlockKind::Drawbars), 0.5)}, 0});
  sleep(chain);
  chain_reset(chain);
  EXPECT_FALSE(chain.sleeping);
  EXPECT_EQ(chain.silent_input_count, 0u);
  EXPECT_EQ(chain.slots[0].mix, 0.5);  // the slot keeps its mix
  // After a reset the full 128 silent frames are needed again: 127 leave the chain awake and one
  // more puts it to sleep.
  for (int i = 0; i < 127; ++i) chain_process(chain, {0.0f, 0.0f}, kNoKeys);
  EXPECT_FALSE(chain.sleeping);
  chain_process(chain, {0.0f, 0.0f}, kNoKeys);
  EXPECT_TRUE(chain.sleeping);
}

TEST(ChainIsQuiet, RingThenMixThenBlock) {
  Chain chain = build_ok(ChainSpec{{default_block(BlockKind::Drawbars), default_block(BlockKind::Drawbars)}, 0});
  EXPECT_TRUE(chain_is_quiet(chain));
  EXPECT_TRUE(chain_is_quiet(build_ok(ChainSpec{})));

  // Latency and ring length are set together, since the ring holds one dry frame per frame of
  // latency.
  chain.slots[1].latency = 2;
  chain.slots[1].ring.assign(2, SamplePair{});
  EXPECT_TRUE(chain_is_quiet(chain));
  // The ring test is exact, not a threshold: the tiniest leftover keeps the chain awake, while -0
  // counts as zero.
  chain.slots[1].ring[1] = {0.0f, -1e-38f};
  EXPECT_FALSE(chain_is_quiet(chain));
  chain.slots[1].ring[1] = {-0.0f, 0.0f};
  EXPECT_TRUE(chain_is_quiet(chain));

  chain.slots[0].mix_target = 0.999;
  EXPECT_FALSE(chain_is_quiet(chain));
  // NaN never equals itself, so a NaN mix does not count as settled even though both fields hold
  // the same value.
  chain.slots[0].mix_target = chain.slots[0].mix = std::nan("");
  EXPECT_FALSE(chain_is_quiet(chain));
}

TEST(ChainQueries, DrawbarsFirstBlockOnlyAndMotorNone) {
  BlockSpec first = default_block(BlockKind::Drawbars);
  first.values[2] = 3.0;  // bar_8
  first.values[9] = 0.5;  // level
  first.values[0] = 0.1;
  BlockSpec second = default_block(BlockKind::Drawbars);
  // A level of 4 in the second block would show up in the results if the query read or combined
  // both blocks.
  second.values[9] = 4.0;
  Chain chain = build_ok(ChainSpec{{first, second}, 0});
  const auto levels = chain_drawbar_levels(chain);
  ASSERT_TRUE(levels);
  EXPECT_EQ((*levels)[2], 1.5f);
  EXPECT_EQ((*levels)[0], 0.1f * 0.5f);
  EXPECT_EQ((*levels)[8], 0.5f);
  // The record keeps the bar as set; the level is multiplied in for the query.
  EXPECT_EQ(std::get<DrawbarsBlock>(chain.slots[0].block.record).bars[0], 0.1f);

  EXPECT_FALSE(chain_drawbar_levels(build_ok(ChainSpec{})));
  EXPECT_FALSE(chain_motor_state(chain));
}

// Wet equals dry, so any mix gives the input back (bit for bit at 0 and 1,
// up to the crossfade's rounding between).
TEST(DrawbarsBlock, PassesAudioAtAnyMix) {
  // A new chain for each mix starts with that mix already settled, so no glide disturbs the
  // comparison. The opposite sign on the right would reveal swapped channels.
  for (double mix : {0.0, 0.3, 1.0}) {
    Chain chain = build_ok(ChainSpec{{with_mix(default_block(BlockKind::Drawbars), mix)}, 0});
    for (float x : {0.1f, -0.7f, 1e-20f, 3.5f}) {
      const SamplePair y = chain_process(chain, {x, -x}, kNoKeys);
      if (mix == 0.3) {
        EXPECT_FLOAT_EQ(y.left, x);
        EXPECT_FLOAT_EQ(y.right, -x);
      } else {
        EXPECT_EQ(y.left, x) << mix;
        EXPECT_EQ(y.right, -x) << mix;
      }
    }
  }
}

}  // namespace
}  // namespace vorn
