/*
 * Checks the phaser by driving its block functions directly and, at the end, through a chain.
 * Tones measured at chosen frequencies show the notches, while the sweep, feedback delay and tail
 * length are compared with closed formulas. Some tests write the sweep phase by hand to reach a
 * known point without running audio. The last test follows the state after the input stops, once
 * by idle ticks and once by silent chain frames.
 */
#include "dsp/src/chain/phaser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/src/chain/mod_kinds.h"
#include "tests/dsp/chain/chain_test_util.h"
#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

// The arguments are not in the order of the parameter array, where the centre comes third, before
// feedback and spread.
PhaserBlock make(double depth, double feedback, double spread = 0.0, uint8_t stages = 4,
                 double sr = kRate, double centre = 700.0) {
  const double v[] = {0.4, depth, centre, feedback, spread, 1.0};
  return phaser_new(sr, stages, v);
}

// Gain at one frequency, 1.0 being unity: the sine has amplitude 0.5, for which tone_level gives
// 0.25. The first 4800 samples are left out so that the filters can settle. Time runs at kRate, so
// the block must be built at that rate too.
double level_at(PhaserBlock& b, double hz) {
  std::vector<float> out;
  for (int i = 0; i < 24000; ++i) {
    const float x = float(0.5 * std::sin(2.0 * std::numbers::pi * hz * i / kRate));
    out.push_back(phaser_process(b, {x, x}).left);
  }
  return test::tone_level(out, hz, kRate, 4800, 24000) / 0.25;
}

// With depth 0 every stage sits at the centre; four stages give half a turn of
// phase (a notch) where each stage turns by pi/4 or 3 pi/4:
// tan(pi f / sr) = tan(pi / 8) tan(pi fc / sr), and tan(3 pi / 8) likewise.
TEST(PhaserBlock, DepthZeroGivesAFixedNotchPattern) {
  const double tc = std::tan(std::numbers::pi * 700.0 / kRate);
  // With the centre at 700 Hz the notches fall near 290 Hz and 1684 Hz.
  for (double turn : {1.0, 3.0}) {
    const double notch =
        kRate / std::numbers::pi * std::atan(std::tan(turn * std::numbers::pi / 8.0) * tc);
    PhaserBlock b = make(0.0, 0.0);
    EXPECT_LT(level_at(b, notch), 0.01) << notch;
  }
  PhaserBlock b = make(0.0, 0.0);
  EXPECT_NEAR(level_at(b, 30.0), 1.0, 0.02);   // the lows pass in phase
  EXPECT_NEAR(level_at(b, 700.0), 1.0, 1e-3);  // a whole turn at the centre: in phase again
}

TEST(PhaserBlock, SpreadOnePutsTheChannelsAtOppositeEnds) {
  PhaserBlock b = make(3.0, 0.0, 1.0);
  b.phase = 0.5;
  const auto f = phaser_sweep(b);
  EXPECT_NEAR(f[0], 700.0 * std::exp2(1.5), 1e-9);
  EXPECT_NEAR(f[1], 700.0 * std::exp2(-1.5), 1e-9);
  // Depth 6 would lift the 4000 Hz centre by three octaves to 32000 Hz; the sweep has to stop at
  // 0.45 of the rate, here 9922.5 Hz.
  PhaserBlock top = make(6.0, 0.0, 0.0, 8, 22050.0, 4000.0);
  top.phase = 0.5;
  EXPECT_EQ(phaser_sweep(top)[0], 0.45 * 22050.0);
}

TEST(PhaserBlock, FullFeedbackWithALoudInputStaysBounded) {
  for (double g : {-0.9, 0.9}) {
    PhaserBlock b = make(3.0, g, 0.5);
    double peak = 0.0;
    for (int i = 0; i < 96000; ++i) {
      const float x = float(8.0 * std::sin(2.0 * std::numbers::pi * 300.0 * i / kRate));
      const SamplePair y = phaser_process(b, {x, -x});
      ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right));
      peak = std::max(peak, double(std::fabs(y.left)));
    }
    // The limit is 2.5 times the input peak of 8, for feedback of either sign.
    EXPECT_LT(peak, 20.0) << g;
  }
}

// The delay is sr / 48000 samples but at least one: 44100 Hz would give 0.92 and is held at 1,
// while 88200 Hz gives 1.8375.
TEST(PhaserBlock, FeedbackDelayFollowsTheRate) {
  struct Case {
    double sr, d;
  };
  for (const Case c :
       {Case{44100.0, 1.0}, Case{48000.0, 1.0}, Case{96000.0, 2.0}, Case{88200.0, 1.8375}})
    EXPECT_NEAR(make(3.0, 0.5, 0.0, 4, c.sr).feedback_delay, c.d, 1e-12) << c.sr;
}

TEST(PhaserBlock, TailCountsThePoleRingAndTheFeedbackRoundTrips) {
  const double f = 700.0 * std::exp2(-1.5);
  const double t = std::tan(std::numbers::pi * f / kRate);
  const double p = std::fabs((t - 1.0) / (t + 1.0));
  // The constant is ln(1e-6), so this counts the samples until the slowest pole, at the low end of
  // the sweep, has fallen by 120 dB: about 426.
  const double ring = -13.815510557964274 / std::log(p);
  EXPECT_EQ(phaser_tail_length(make(3.0, 0.0)), uint64_t(ring) + 32);
  // Four stages delay low frequencies by about 247 samples per round trip, and halving each time
  // takes about 19.9 trips to fall 120 dB. The feedback of -0.5 counts by its size, not its sign.
  const double loop = 4.0 * (p + 1.0) / (1.0 - p) * -6.0 / std::log10(0.5);
  EXPECT_EQ(phaser_tail_length(make(3.0, -0.5)), uint64_t(ring + loop) + 32);
}

TEST(PhaserBlock, SilenceReachesExactZerosAndTheChainSleeps) {
  PhaserBlock b = make(3.0, 0.7, 0.3, 8);
  for (int i = 0; i < 4800; ++i) phaser_process(b, {0.5f, -0.25f});
  EXPECT_FALSE(phaser_at_rest(b));
  int frames = 0;
  // The frame limit ends the loop if rest never comes; the checks below then fail instead of
  // hanging.
  while (!phaser_at_rest(b) && frames < 48000) {
    phaser_idle_tick(b);
    ++frames;
  }
  EXPECT_TRUE(phaser_at_rest(b));
  EXPECT_LT(frames, 24000);
  phaser_process(b, {0.5f, 0.5f});
  phaser_reset(b);
  EXPECT_TRUE(phaser_at_rest(b));

  BlockOptions six;
  six.stages = 6;
  Chain chain = test::build_ok(ChainSpec{{test::default_block(BlockKind::Phaser, six)}, 2});
  for (int i = 0; i < 4800; ++i) chain_process(chain, {0.3f, 0.1f}, KeySignals{});
  int n = 0;
  while (!chain.sleeping && n < 96000) {
    chain_process(chain, {0.0f, 0.0f}, KeySignals{});
    ++n;
  }
  EXPECT_TRUE(chain.sleeping);
}

}  // namespace
}  // namespace vorn
