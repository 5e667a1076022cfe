#include <gtest/gtest.h>

#include <bit>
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

Chain drawbars_chain(double mix = 1.0) { return build_ok(ChainSpec{{with_mix(default_block(BlockKind::Drawbars), mix)}, 0}); }

// Gives slot 0 a dry-path delay so that wet (the block's output, here the
// current input) and dry (the input n frames ago) differ.
void give_latency(Chain& chain, uint64_t n) {
  chain.slots[0].latency = n;
  chain.slots[0].ring.assign(n, SamplePair{});
  chain.slots[0].ring_position = 0;
}

TEST(ChainProcess, SleepsOnTheQuietTestOf128SilentFrames) {
  Chain chain = drawbars_chain();
  for (int i = 1; i <= 127; ++i) {
    const SamplePair y = chain_process(chain, {0.0f, i % 2 ? -0.0f : 0.0f}, kNoKeys);
    EXPECT_EQ(y.left, 0.0f);
    ASSERT_FALSE(chain.sleeping) << i;
    ASSERT_EQ(chain.silent_input_count, uint32_t(i));
  }
  const SamplePair y = chain_process(chain, {-0.0f, 0.0f}, kNoKeys);
  EXPECT_TRUE(chain.sleeping);
  EXPECT_EQ(chain.silent_input_count, 0u);
  EXPECT_EQ(std::bit_cast<uint32_t>(y.left), 0u);  // +0, not the input's -0
  for (int i = 0; i < 300; ++i) chain_process(chain, {0.0f, 0.0f}, kNoKeys);
  EXPECT_TRUE(chain.sleeping);
  EXPECT_EQ(chain.silent_input_count, 0u);

  // A tiny but non-zero sample wakes the chain and is itself processed (and
  // then flushed, being below 1e-30); a normal one passes.
  chain_process(chain, {0.0f, 1e-31f}, kNoKeys);
  EXPECT_FALSE(chain.sleeping);
  chain_process(chain, {0.0f, 0.0f}, kNoKeys);
  EXPECT_EQ(chain.silent_input_count, 1u);
  const SamplePair z = chain_process(chain, {0.25f, -0.5f}, kNoKeys);
  EXPECT_EQ(z.left, 0.25f);
  EXPECT_EQ(z.right, -0.5f);
  EXPECT_EQ(chain.silent_input_count, 0u);
}

TEST(ChainProcess, NanWakesAndIsFlushed) {
  Chain chain = drawbars_chain();
  for (int i = 0; i < 128; ++i) chain_process(chain, {0.0f, 0.0f}, kNoKeys);
  ASSERT_TRUE(chain.sleeping);
  const SamplePair y = chain_process(chain, {std::nanf(""), 0.0f}, kNoKeys);
  EXPECT_FALSE(chain.sleeping);
  EXPECT_EQ(y.left, 0.0f);
  EXPECT_EQ(y.right, 0.0f);
}

TEST(ChainProcess, NotQuietAtTheTestMeansAnother128Frames) {
  Chain chain = drawbars_chain(1.0);
  ASSERT_EQ(chain_set_param(chain, 10, 0.0), kChainStatusOk);  // the mix now glides for a while
  for (int i = 1; i <= 128; ++i) chain_process(chain, {0.0f, 0.0f}, kNoKeys);
  EXPECT_FALSE(chain.sleeping);
  EXPECT_EQ(chain.silent_input_count, 0u);
  chain.slots[0].mix = 0.0;  // settle it; the next test comes 128 frames later
  for (int i = 1; i <= 127; ++i) chain_process(chain, {0.0f, 0.0f}, kNoKeys);
  EXPECT_FALSE(chain.sleeping);
  chain_process(chain, {0.0f, 0.0f}, kNoKeys);
  EXPECT_TRUE(chain.sleeping);
}

TEST(ChainProcess, EmptyChainPassesItsInputFlushed) {
  Chain chain = build_ok(ChainSpec{});
  const float inf = std::numeric_limits<float>::infinity();
  struct Case { float in, out; };
  const Case cases[] = {{0.5f, 0.5f}, {-1e-30f, 0.0f}, {1e-30f, 0.0f}, {1.1e-30f, 1.1e-30f}, {inf, 0.0f},
                        {-inf, 0.0f}, {std::nanf(""), 0.0f}, {-3.0f, -3.0f}};
  for (const Case& c : cases) {
    const SamplePair y = chain_process(chain, {c.in, 1.0f}, kNoKeys);
    EXPECT_EQ(y.left, c.out) << c.in;
    EXPECT_EQ(y.right, 1.0f);
  }
}

TEST(ChainProcess, MixGlidesFromOneToExactlyZero) {
  Chain chain = drawbars_chain(1.0);
  give_latency(chain, 1);
  ASSERT_EQ(chain_set_param(chain, 10, 0.0), kChainStatusOk);
  EXPECT_EQ(chain.slots[0].mix, 1.0);  // only the target moved
  const double coefficient = chain.slots[0].mix_coefficient;
  chain_process(chain, {0.5f, 0.5f}, kNoKeys);
  EXPECT_EQ(chain.slots[0].mix, 1.0 + (0.0 - 1.0) * coefficient);  // stepped before use
  int steps = 1;
  while (chain.slots[0].mix != 0.0 && steps < 100000) {
    chain_process(chain, {0.5f, 0.5f}, kNoKeys);
    ++steps;
  }
  EXPECT_EQ(chain.slots[0].mix, 0.0);
  // Snapping happens once the distance is within 1e-9: about 30 ms times ln(1e9).
  EXPECT_GT(steps, 25000);
  EXPECT_LT(steps, 31000);
}

// Wet = current input, dry = the input delayed by the slot's latency: a unit
// impulse shows both gains, and which path each one belongs to.
TEST(ChainProcess, MixLaws) {
  struct Case { bool equal_power; double mix; float wet, dry; };
  const double q = 1.5707963267948966;
  const Case cases[] = {
      {false, 0.5, 0.5f, 0.5f},
      {false, 0.25, 0.25f, 0.75f},
      {false, 0.0, 0.0f, 1.0f},
      {false, 1.0, 1.0f, 0.0f},
      {true, 0.5, float(std::sin(0.5 * q)), float(std::cos(0.5 * q))},
      {true, 0.25, float(std::sin(0.25 * q)), float(std::cos(0.25 * q))},
      {true, 0.0, 0.0f, 1.0f},
      {true, 1.0, 1.0f, 0.0f},
  };
  for (const Case& c : cases) {
    Chain chain = drawbars_chain(c.mix);
    give_latency(chain, 3);
    chain.slots[0].equal_power = c.equal_power;
    float out[5];
    for (int i = 0; i < 5; ++i) out[i] = chain_process(chain, {i == 0 ? 1.0f : 0.0f, 0.0f}, kNoKeys).left;
    EXPECT_EQ(out[0], c.wet) << c.equal_power << " " << c.mix;
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[3], c.dry) << c.equal_power << " " << c.mix;
    EXPECT_EQ(out[4], 0.0f);
    EXPECT_EQ(chain.slots[0].ring_position, 2u);  // advances at mix 1 too
  }
}

TEST(ChainProcess, EqualPowerGainsAreCachedByTheMixBits) {
  Chain chain = drawbars_chain(0.5);
  chain.slots[0].equal_power = true;
  chain_process(chain, {1.0f, 1.0f}, kNoKeys);
  EXPECT_EQ(chain.slots[0].gains_mix, 0.5);
  EXPECT_EQ(chain.slots[0].wet_gain, std::sin(0.5 * 1.5707963267948966));
  EXPECT_EQ(chain.slots[0].dry_gain, std::cos(0.5 * 1.5707963267948966));
  // With the mix unchanged the cached gains are used as they stand.
  chain.slots[0].wet_gain = 0.25;
  chain.slots[0].dry_gain = 0.5;
  EXPECT_EQ(chain_process(chain, {1.0f, 1.0f}, kNoKeys).left, 0.75f);
  // A mix one ulp away recomputes them.
  chain.slots[0].mix = chain.slots[0].mix_target = std::nextafter(0.5, 1.0);
  const float y = chain_process(chain, {1.0f, 1.0f}, kNoKeys).left;
  EXPECT_NEAR(y, std::sqrt(2.0), 1e-6);
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// The output of one slot is the input of the next: panning then narrowing
// is not narrowing then panning.
TEST(ChainProcess, SlotsRunInChainOrder) {
  const BlockSpec pan_right = test::block_with(BlockKind::Gain, {0.0, 1.0, 1.0});
  const BlockSpec mono = test::block_with(BlockKind::Width, {0.0, 0.0, 1.0});
  const BlockSpec bars = default_block(BlockKind::Drawbars);
  Chain a = build_ok(ChainSpec{{pan_right, mono, bars}, 0});
  Chain b = build_ok(ChainSpec{{mono, bars, pan_right}, 0});
  const SamplePair ya = chain_process(a, {0.5f, 0.25f}, kNoKeys);
  const SamplePair yb = chain_process(b, {0.5f, 0.25f}, kNoKeys);
  EXPECT_EQ(ya.left, 0.125f);
  EXPECT_EQ(ya.right, 0.125f);
  EXPECT_EQ(yb.left, 0.0f);
  EXPECT_EQ(yb.right, 0.375f);
}

TEST(ChainProcess, LinearMixOfARealBlock) {
  Chain chain = build_ok(ChainSpec{{test::block_with(BlockKind::Gain, {-60.0, 0.0, 0.5})}, 0});
  const SamplePair y = chain_process(chain, {1.0f, -1.0f}, kNoKeys);
  const float wet = static_cast<float>(std::pow(10.0, -3.0));
  EXPECT_EQ(y.left, wet * 0.5f + 1.0f * 0.5f);
  EXPECT_EQ(y.right, -wet * 0.5f + -1.0f * 0.5f);
}

}  // namespace
}  // namespace vorn
