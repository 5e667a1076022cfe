/*
 * Checks the tremolo's gain curve by running a constant input of 1, so that the output is the gain
 * itself. The gain is normalised so that its mean square over a cycle is 1 whatever the depth or
 * shape tested, and tremolo_shape_power supplies the waveform's share of that sum. The last test
 * covers reset and a chain that sleeps while the LFO keeps running.
 */
#include "dsp/src/chain/tremolo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/dsp/chain/chain_test_util.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

// rate, depth, spread, shape, mix
TremoloBlock make(double rate, double depth, double spread, double shape) {
  const double v[] = {rate, depth, spread, shape, 1.0};
  return tremolo_new(kRate, v);
}

TEST(TremoloBlock, DepthZeroIsTransparent) {
  TremoloBlock b = make(7.0, 0.0, 0.3, 0.8);
  for (int i = 0; i < 5000; ++i) {
    const SamplePair x{float(std::sin(0.01 * i)), float(std::cos(0.03 * i))};
    const SamplePair y = tremolo_process(b, x);
    ASSERT_EQ(y.left, x.left);
    ASSERT_EQ(y.right, x.right);
  }
}

struct Swing {
  double low = 1e9, high = -1e9, mean_square = 0.0;
};

// The gains over whole LFO cycles, on a constant input of 1.
std::pair<Swing, Swing> swing(TremoloBlock b, double lfo_hz) {
  // The block is taken by value, so the caller's phase is untouched. Eight whole cycles, 128000
  // samples at 3 Hz, keep a partial cycle from biasing the mean square.
  Swing l, r;
  const int n = int(std::round(8 * kRate / lfo_hz));
  for (int i = 0; i < n; ++i) {
    const SamplePair y = tremolo_process(b, {1.0f, 1.0f});
    l.low = std::min(l.low, double(y.left));
    l.high = std::max(l.high, double(y.left));
    r.low = std::min(r.low, double(y.right));
    r.high = std::max(r.high, double(y.right));
    l.mean_square += double(y.left) * y.left / n;
    r.mean_square += double(y.right) * y.right / n;
  }
  return {l, r};
}

TEST(TremoloBlock, FullDepthSwingsFromZeroWithMeanPowerOne) {
  const auto [l, r] = swing(make(3.0, 1.0, 1.0, 0.0), 3.0);
  EXPECT_NEAR(l.low, 0.0, 1e-3);
  // The gain runs from 0 to 1 before scaling, with mean square 0.25 + 0.25 * 0.5 = 0.375 for a
  // sine, and 1 / sqrt(0.375) = 1.63299.
  EXPECT_NEAR(l.high, 1.6329931618554523, 1e-3);
  EXPECT_NEAR(l.mean_square, 1.0, 0.005);
  EXPECT_NEAR(r.mean_square, 1.0, 0.005);
  // Spread 1 moves the right channel against the left; 0.5 holds it still.
  const auto [l2, r2] = swing(make(3.0, 1.0, 0.5, 0.0), 3.0);
  // A still channel has one exact value, the midpoint 0.5 times the same scale, about 0.8165.
  EXPECT_EQ(r2.low, r2.high);
  EXPECT_NEAR(r2.low, 0.5 * 1.6329931618554523, 1e-7);
  // A squarer shape spends longer at the peaks, so they come lower.
  const auto [ls, rs] = swing(make(3.0, 1.0, 1.0, 1.0), 3.0);
  EXPECT_NEAR(ls.high, 1.0 / std::sqrt(0.25 * 0.836878 + 0.25), 2e-3);  // 1.47567
  EXPECT_NEAR(ls.mean_square, 1.0, 0.01);
}

TEST(TremoloBlock, ShapePowerReferenceValues) {
  struct Case {
    double shape, power;
  };
  // Mean square of the LFO waveform: 0.5 is a plain sine, and it climbs towards the 1 of a square
  // wave as shape rises.
  for (const Case c :
       {Case{0.0, 0.5}, Case{0.25, 0.570475}, Case{0.5, 0.692622}, Case{1.0, 0.836878}})
    EXPECT_NEAR(tremolo_shape_power(c.shape), c.power, 1e-6) << c.shape;
}

TEST(TremoloBlock, ResetRestartsThePhase) {
  TremoloBlock a = make(5.0, 1.0, 1.0, 0.4), b = make(5.0, 1.0, 1.0, 0.4);
  for (int i = 0; i < 777; ++i) tremolo_process(a, {1.0f, 1.0f});
  tremolo_reset(a);
  const double w = tremolo_shape_power(0.4);
  EXPECT_EQ(a.phase, 0.0);
  // At phase 0 the waveform is at zero, so only the 0.5 midpoint remains above the normalising
  // root.
  EXPECT_NEAR(a.gain_left, 0.5 / std::sqrt(0.25 + 0.25 * w), 1e-15);
  for (int i = 0; i < 1000; ++i) {
    const SamplePair ya = tremolo_process(a, {1.0f, 1.0f}), yb = tremolo_process(b, {1.0f, 1.0f});
    ASSERT_EQ(ya.left, yb.left) << i;
  }
  // Always at rest: a chain sleeps on silence at once and keeps the LFO going.
  Chain chain =
      test::build_ok(ChainSpec{{test::block_with(BlockKind::Tremolo, {4.5, 0.5, 1, 0, 1})}, 0});
  for (int i = 0; i < 128; ++i) chain_process(chain, {0.0f, 0.0f}, KeySignals{});
  EXPECT_TRUE(chain.sleeping);
  const double phase = std::get<TremoloBlock>(chain.slots[0].block.record).phase;
  for (int i = 0; i < 100; ++i) chain_process(chain, {0.0f, 0.0f}, KeySignals{});
  // The phase has to move during sleep too, so sound that returns meets the LFO where it would
  // have been.
  EXPECT_NE(std::get<TremoloBlock>(chain.slots[0].block.record).phase, phase);
  EXPECT_EQ(chain.tails[0], 512u);
}

}  // namespace
}  // namespace vorn
