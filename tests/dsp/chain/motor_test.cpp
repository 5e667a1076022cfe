#include "dsp/src/chain/motor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/src/chain/mod_kinds.h"
#include "tests/dsp/chain/chain_test_util.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

std::vector<double> values(double rate, double depth, double upper, double spread, double per_bar) {
  return {rate, depth, 1400.0, upper, spread, per_bar, 1.0};
}

TEST(MotorBlock, ExportModeIsTransparentAndExportsPhaseRateAndDepth) {
  Chain chain = test::build_ok(
      ChainSpec{{test::block_with(BlockKind::Motor, values(4.5, 0.5, 0.2, 0.2, 0.0)),
                 test::block_with(BlockKind::Motor, values(3.0, 0.7, 0.2, 0.2, 1.0)),
                 test::block_with(BlockKind::Motor, values(6.0, 0.1, 0.2, 0.2, 1.0))},
                1});
  // The first motor modulates; switch it to export so the chain is transparent.
  EXPECT_EQ(chain_set_param(chain, 5, 1.0), kChainStatusOk);
  auto s = chain_motor_state(chain);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rate, 4.5);  // the first motor with per_bar on answers
  EXPECT_EQ(s->depth, 0.5);
  chain_set_param(chain, 5, 0.0);  // off again: the search skips it
  s = chain_motor_state(chain);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rate, 3.0);
  EXPECT_EQ(s->depth, 0.7);
  chain_set_param(chain, 5, 1.0);
  for (int i = 0; i < 4800; ++i) {
    const float x = float(std::sin(0.01 * i)), y = float(std::cos(0.3 * i));
    const SamplePair out = chain_process(chain, {x, y}, KeySignals{});
    ASSERT_EQ(out.left, x) << i;
    ASSERT_EQ(out.right, y) << i;
  }
  s = chain_motor_state(chain);
  EXPECT_NEAR(s->phase, std::fmod(4800 * 4.5 / kRate, 1.0), 1e-9);
  // Rate and depth glide toward new targets and are exported as they move.
  chain_set_param(chain, 0, 9.0);
  for (int i = 0; i < 100; ++i) chain_process(chain, {0.1f, 0.1f}, KeySignals{});
  s = chain_motor_state(chain);
  EXPECT_GT(s->rate, 4.5);
  EXPECT_LT(s->rate, 9.0);
}

// Gain of a steady tone over one rotation: (lowest, highest) of the output peaks.
std::pair<double, double> gain_swing(MotorBlock& b, double hz) {
  double lo = 10, hi = 0;
  const int period = int(kRate / hz);
  double peak = 0.0;
  for (int i = 0; i < int(kRate); ++i) {
    const float x = float(0.5 * std::sin(2.0 * std::numbers::pi * hz * i / kRate));
    peak = std::max(peak, double(std::fabs(motor_process(b, {x, x}).left)));
    if (i % period == period - 1) {
      if (i > 4800) {
        lo = std::min(lo, peak / 0.5);
        hi = std::max(hi, peak / 0.5);
      }
      peak = 0.0;
    }
  }
  return {lo, hi};
}

TEST(MotorBlock, AudioModePullsTheBandsByDepthAndUpper) {
  struct Case {
    double depth, upper, hz, lo, hi;
  };
  const Case cases[] = {
      {0.0, 0.2, 100.0, 1.0, 1.0},    // depth 0: input unchanged
      {0.8, 0.0, 60.0, 0.2, 1.0},     // the low band swings by depth
      {0.8, 0.0, 12000.0, 1.0, 1.0},  // upper 0 leaves the highs alone
      {0.8, 1.0, 12000.0, 0.2, 1.0},  // upper 1 moves everything alike
  };
  for (const Case& c : cases) {
    MotorBlock b = motor_new(kRate, values(4.5, c.depth, c.upper, 0.0, 0.0));
    const auto [lo, hi] = gain_swing(b, c.hz);
    EXPECT_NEAR(lo, c.lo, 0.03) << c.depth << " " << c.upper << " " << c.hz;
    EXPECT_NEAR(hi, c.hi, 0.03) << c.depth << " " << c.upper << " " << c.hz;
  }
  MotorBlock flat = motor_new(kRate, values(4.5, 0.0, 0.2, 0.0, 0.0));
  for (int i = 0; i < 1000; ++i) {
    const float x = float(std::sin(0.05 * i));
    EXPECT_NEAR(motor_process(flat, {x, x}).left, x, 1e-6);
  }
}

TEST(MotorBlock, SpreadMovesTheRightChannelAQuarterAhead) {
  MotorBlock same = motor_new(kRate, values(4.5, 0.8, 1.0, 0.0, 0.0));
  MotorBlock apart = motor_new(kRate, values(4.5, 0.8, 1.0, 1.0, 0.0));
  // Phase 0.25 on the right: r = 1/2, so the right gain is 1 - 0.4 while the
  // left is still near its top.
  for (int i = 0; i < 100; ++i) {
    const SamplePair a = motor_process(same, {0.5f, 0.5f});
    const SamplePair b = motor_process(apart, {0.5f, 0.5f});
    ASSERT_EQ(a.left, a.right);
    if (i == 99) {
      EXPECT_GT(b.left, b.right + 0.1f);
    }
  }
}

TEST(MotorBlock, RestResetAndTail) {
  MotorBlock b = motor_new(kRate, values(4.5, 0.5, 0.2, 0.2, 0.0));
  motor_process(b, {0.5f, 0.5f});
  EXPECT_FALSE(motor_at_rest(b));
  motor_reset(b);
  EXPECT_TRUE(motor_at_rest(b));
  EXPECT_EQ(b.control_countdown, 0u);
  motor_process(b, {0.5f, 0.5f});
  motor_set_param(b, 5, 0.5);  // export mode rests always
  EXPECT_TRUE(motor_at_rest(b));
  EXPECT_EQ(motor_tail_length(b), 2400u);
  const double phase = b.phase;
  motor_idle_tick(b);
  EXPECT_NE(b.phase, phase);  // the oscillator keeps turning while asleep
}

}  // namespace
}  // namespace vorn
