/*
 * Checks the gain block's level, pan and parameter glide, mostly by exact comparison. Blocks are
 * built from three values, gain in decibels, pan and a closing 1.0, and run sample by sample.
 * Setting a parameter moves a target, and processing carries the current value towards it. The
 * last test does the same through a chain, where the glide has to advance during sleep too.
 */
#include "dsp/src/chain/gain.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/dsp/chain/chain_test_util.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

TEST(GainBlock, FirstSampleUsesTheConstructedGain) {
  struct Case { double gain_db; float in; };
  const Case cases[] = {{0.0, 0.37f}, {-60.0, 0.5f}, {24.0, -0.25f}, {-6.0, 1.0f}};
  for (const Case& c : cases) {
    const double values[] = {c.gain_db, 0.0, 1.0};
    GainBlock b = gain_new(kRate, values);
    // No glide from some default level may be heard: the very first sample already carries the
    // constructed gain.
    const SamplePair y = gain_process(b, {c.in, -c.in});
    const double linear = std::pow(10.0, c.gain_db / 20.0);
    EXPECT_EQ(b.gain, linear) << c.gain_db;
    // With the pan centred the expected product is formed in single precision, unlike the panned
    // case below, which multiplies in double and rounds once at the end. The exact comparison
    // tells the two apart.
    EXPECT_EQ(y.left, static_cast<float>(linear) * c.in) << c.gain_db;
    EXPECT_EQ(y.right, static_cast<float>(linear) * -c.in) << c.gain_db;
  }
  const double quiet[] = {-60.0, 0.0, 1.0};
  GainBlock b = gain_new(kRate, quiet);
  gain_process(b, {1.0f, 1.0f});
  EXPECT_NEAR(b.gain, 0.001, 1e-18);
  const double unity[] = {0.0, 0.0, 1.0};
  GainBlock u = gain_new(kRate, unity);
  EXPECT_EQ(gain_process(u, {0.123f, -0.9f}).left, 0.123f);
}

TEST(GainBlock, PanAttenuatesOnlyTheFarSide) {
  struct Case { double pan; double left, right; };
  // The far side is scaled by sqrt(1 - |pan|) and the near side stays at 1: pan 0.5 gives 0.7071
  // on the left, pan -0.25 gives 0.8660 on the right. The pan of 1e-12 checks that the law already
  // holds just off centre.
  const Case cases[] = {{1.0, 0.0, 1.0},
                        {-1.0, 1.0, 0.0},
                        {0.5, std::sqrt(0.5), 1.0},
                        {-0.25, 1.0, std::sqrt(0.75)},
                        {1e-12, std::sqrt(1.0 - 1e-12), 1.0}};
  for (const Case& c : cases) {
    const double values[] = {-6.0, c.pan, 1.0};
    GainBlock b = gain_new(kRate, values);
    const float x = 0.8f;
    const SamplePair y = gain_process(b, {x, x});
    const double g = std::pow(10.0, -6.0 / 20.0);
    EXPECT_EQ(y.left, static_cast<float>(g * double(x) * c.left)) << c.pan;
    EXPECT_EQ(y.right, static_cast<float>(g * double(x) * c.right)) << c.pan;
  }
}

TEST(GainBlock, GlidesToANewGainAndLandsExactly) {
  const double values[] = {0.0, 0.0, 1.0};
  GainBlock b = gain_new(kRate, values);
  gain_set_param(b, 0, -6.0);
  gain_set_param(b, 5, 3.0);  // no such parameter
  // Setting the parameter must leave the current value alone; it moves when samples are processed.
  EXPECT_EQ(b.gain_db.current, 0.0);
  int n = 0;
  double previous = 1.0;
  while (b.gain_db.current != -6.0 && n < 48000) {
    gain_process(b, {1.0f, 1.0f});
    EXPECT_LT(b.gain, previous);
    previous = b.gain;
    ++n;
  }
  EXPECT_EQ(b.gain_db.current, -6.0);
  EXPECT_EQ(b.gain, std::pow(10.0, -6.0 / 20.0));
  // 20 ms, snapping within about 1e-9 relative: ln(6e9 / 7) * 960 samples.
  EXPECT_GT(n, 19000);
  // The distance of 6 dB shrinks to about 7e-9 before the snap, so ln(6 / 7e-9) = 20.57 time
  // constants of 960 samples, or roughly 19750 samples.
  EXPECT_LT(n, 21500);
}

// Through a chain: a sleeping chain still glides its gain, so the level
// heard on waking is the one the target asked for.
TEST(GainBlock, SleepingChainKeepsGliding) {
  Chain chain = test::build_ok(ChainSpec{{test::default_block(BlockKind::Gain)}, 0});
  for (int i = 0; i < 128; ++i) chain_process(chain, {0.0f, 0.0f}, KeySignals{});
  ASSERT_TRUE(chain.sleeping);
  ASSERT_EQ(chain_set_param(chain, 0, -60.0), kChainStatusOk);
  for (int i = 0; i < 128; ++i) chain_process(chain, {0.0f, 0.0f}, KeySignals{});
  ASSERT_TRUE(chain.sleeping);
  // More than twice the samples the 6 dB glide above takes, so the sleeping chain has time to land
  // on -60 exactly.
  for (int i = 0; i < 48000; ++i) chain_process(chain, {0.0f, 0.0f}, KeySignals{});
  const auto& g = std::get<GainBlock>(chain.slots[0].block.record);
  EXPECT_EQ(g.gain_db.current, -60.0);
  EXPECT_EQ(g.last_gain_db, -60.0);
  // The waking sample must already come out at 0.001, with no remainder of the old level.
  const SamplePair y = chain_process(chain, {1.0f, 1.0f}, KeySignals{});
  EXPECT_EQ(y.left, static_cast<float>(std::pow(10.0, -3.0)));
  EXPECT_EQ(chain.tails[0], 512u);
}

}  // namespace
}  // namespace vorn
