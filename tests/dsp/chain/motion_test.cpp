/*
 * Checks a low-pass filter whose cutoff, and the pan behind it, are moved by slow oscillators with
 * random drift. Blocks are built from named settings, run frame by frame, and judged by their
 * output and by internal fields such as cutoff, pan_gain and the filter states. The last test also
 * runs the block inside a chain, to see that it falls asleep once the input stops.
 */
#include "dsp/src/chain/motion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/src/chain/mod_kinds.h"
#include "tests/dsp/chain/chain_test_util.h"
#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

// Defaults let a test name just the settings it cares about; designated initialisers must follow
// this order.
struct Settings {
  double frequency = 1800, depth = 1, rate = 0.07, drift = 0.5, spread = 0.5, q = 0.9, pan = 0.2;
};

MotionBlock make(const Settings& s, uint64_t seed = 1, double sr = kRate) {
  // The array follows the block's parameter order and ends with the mix at 1.
  const double v[] = {s.frequency, s.depth, s.rate, s.drift, s.spread, s.q, s.pan, 1.0};
  return motion_new(sr, v, seed);
}

// Depth 0 holds the cutoff: the low-pass passes a tone at the cutoff with the
// gain q and takes two octaves above down by about 24 dB.
TEST(MotionBlock, DepthZeroIsAFixedResonantLowPass) {
  struct Case {
    double hz, gain, tolerance;
  };
  for (const Case c :
       {Case{1000.0, 2.0, 0.03}, Case{4000.0, 1.0 / 16.0, 0.01}, Case{100.0, 1.0, 0.02}}) {
    // Pan is 0 so that both pan gains stay at 1 and the measured level is the filter's alone.
    MotionBlock b = make({.frequency = 1000, .depth = 0, .q = 2.0, .pan = 0});
    std::vector<float> out;
    for (int i = 0; i < 24000; ++i) {
      const float x = float(0.5 * std::sin(2.0 * std::numbers::pi * c.hz * i / kRate));
      out.push_back(motion_process(b, {x, x}).left);
    }
    // Measuring starts at frame 4800, 0.1 s in, once the filter has settled. The input's amplitude
    // of 0.5 reads as 0.25 at unity gain, hence the division.
    EXPECT_NEAR(test::tone_level(out, c.hz, kRate, 4800, 24000) / 0.25, c.gain, c.tolerance)
        << c.hz;
    EXPECT_EQ(b.cutoff[0], 1000.0);
    EXPECT_EQ(b.cutoff[1], 1000.0);
  }
}

TEST(MotionBlock, SpreadOneWithoutDriftPutsTheChannelsOpposite) {
  // Drift is off because each channel drifts by its own random generator, which would break the
  // mirror symmetry. Opposite swings of equal size in octaves cancel in the product, leaving 1000
  // x 1000.
  MotionBlock b = make({.frequency = 1000, .depth = 2, .rate = 2, .drift = 0, .spread = 1});
  for (int i = 0; i < 48000; ++i) {
    motion_process(b, {0.1f, 0.1f});
    if (i % 16 == 0) {
      ASSERT_NEAR(b.cutoff[0] * b.cutoff[1], 1e6, 1e-3) << i;  // 2^(d m) x 2^(-d m) = 1
    }
  }
}

TEST(MotionBlock, PanSwingsBetweenItsBounds) {
  struct Case {
    double pan, lo, hi;
  };
  // At full pan the angle swings between pi/8 and 3 pi/8, so a gain runs from about 0.541 to
  // 1.307. The squares of those two, 0.293 and 1.707, add up to the 2 checked below.
  for (const Case c :
       {Case{0.0, 1.0, 1.0}, Case{1.0, std::numbers::sqrt2 * std::cos(3 * std::numbers::pi / 8),
                                  std::numbers::sqrt2 * std::cos(std::numbers::pi / 8)}}) {
    MotionBlock b = make({.rate = 2, .pan = c.pan});
    double lo = 10, hi = -10;
    for (int i = 0; i < 48000; ++i) {
      motion_process(b, {0.0f, 0.0f});
      lo = std::min(lo, b.pan_gain[0]);
      hi = std::max(hi, b.pan_gain[0]);
      ASSERT_NEAR(b.pan_gain[0] * b.pan_gain[0] + b.pan_gain[1] * b.pan_gain[1], 2.0,
                  1e-12);  // equal power
    }
    EXPECT_NEAR(lo, c.lo, 1e-3) << c.pan;
    EXPECT_NEAR(hi, c.hi, 1e-3) << c.pan;
  }
}

TEST(MotionBlock, CutoffStaysWithinTwentyHertzAndTheNyquistGuard) {
  // The base of 12000 Hz already lies above the ceiling of 0.45 x 22050 = 9922.5 Hz, so the upper
  // clamp is certain to act and the highest cutoff can be compared exactly.
  MotionBlock b = make({.frequency = 12000, .depth = 4, .rate = 2, .drift = 0.5}, 3, 22050.0);
  double lo = 1e9, hi = 0;
  for (int i = 0; i < 22050 * 2; ++i) {
    motion_process(b, {0.2f, -0.2f});
    for (double f : b.cutoff) {
      lo = std::min(lo, f);
      hi = std::max(hi, f);
    }
  }
  EXPECT_GE(lo, 20.0);
  EXPECT_EQ(hi, 0.45 * 22050.0);
}

TEST(MotionBlock, SeedsGiveTheirOwnMotionAndRepeat) {
  const MotionBlock a = make({}, 1), b = make({}, 1), c = make({}, 2);
  EXPECT_EQ(a.filter_phase, b.filter_phase);
  EXPECT_NE(a.filter_phase, c.filter_phase);
  // Within one block the two drift generators must also start apart, or both channels would wander
  // alike.
  EXPECT_NE(a.drifts[0].rng.state, a.drifts[1].rng.state);
}

TEST(MotionBlock, IdleGlidesTheGainAndLeavesSilentChannelsAlone) {
  MotionBlock b = make({.rate = 2});
  for (int i = 0; i < 100; ++i) motion_process(b, {0.5f, 0.0f});
  motion_reset(b);
  EXPECT_TRUE(motion_at_rest(b));
  motion_process(b, {0.5f, 0.0f});
  // Saved after the frame, so a later difference comes from the idle ticks alone.
  const double g = b.g[1];
  for (int i = 0; i < 40; ++i) motion_idle_tick(b);
  EXPECT_NE(b.g[1], g);
  // The right channel has had zero input since the reset, so its filter states must remain exactly
  // 0 while its coefficient moves; the left still holds what the last frame put there.
  EXPECT_EQ(b.ic1[1], 0.0);
  EXPECT_EQ(b.ic2[1], 0.0);
  EXPECT_NE(b.ic1[0], 0.0);

  Chain chain = test::build_ok(ChainSpec{{test::default_block(BlockKind::Motion)}, 4});
  for (int i = 0; i < 4800; ++i) chain_process(chain, {0.3f, 0.1f}, KeySignals{});
  int frames = 0;
  // The frame limit ends the loop if the chain stays awake, so a failure is reported instead of
  // hanging.
  while (!chain.sleeping && frames < 48000) {
    chain_process(chain, {0.0f, 0.0f}, KeySignals{});
    ++frames;
  }
  EXPECT_TRUE(chain.sleeping);
  EXPECT_EQ(chain.total_tail, 24000u);
}

}  // namespace
}  // namespace vorn
