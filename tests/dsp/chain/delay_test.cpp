#include "dsp/src/chain/delay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/src/chain/mod_kinds.h"
#include "tests/dsp/chain/chain_test_util.h"
#include "tests/dsp/chain/flush_denormals.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

std::vector<double> values(double time, double feedback, double wobble, double spread,
                           double drive = 0.2) {
  return {time, feedback, 4500.0, 120.0, wobble, spread, drive, 1.0};
}

struct Echoes {
  std::vector<float> left, right;
};

Echoes impulse_response(DelayBlock& b, int n) {
  Echoes e;
  for (int i = 0; i < n; ++i) {
    const float x = i == 0 ? 1.0f : 0.0f;
    const SamplePair y = delay_process(b, {x, x});
    e.left.push_back(y.left);
    e.right.push_back(y.right);
  }
  return e;
}

// Without feedback each input gives one echo, unfiltered, at exactly the
// delay time on the left and 1 + 0.07 spread times it on the right.
TEST(DelayBlock, FeedbackZeroGivesOneUnfilteredEchoAtTheTime) {
  struct Case {
    double spread;
    int right_at;
  };
  for (const Case c : {Case{0.0, 12000}, Case{1.0, 12840}, Case{0.5, 12420}}) {
    DelayBlock b = delay_new(kRate, values(0.25, 0.0, 0.0, c.spread, 1.0), 5);
    const Echoes e = impulse_response(b, 30000);
    for (int i = 0; i < 30000; ++i) {
      ASSERT_EQ(e.left[i], i == 12000 ? 1.0f : 0.0f) << i;
      ASSERT_EQ(e.right[i], i == c.right_at ? 1.0f : 0.0f) << c.spread << " " << i;
    }
  }
}

// The wobble moves the echo by the offset of its two sines and drift, at most
// 0.7 + 0.6 (x 0.663 ms) + 0.0147 ms at full wobble.
TEST(DelayBlock, WobbleBendsTheEchoTimeWithinItsBound) {
  DelayBlock b = delay_new(kRate, values(0.25, 0.0, 1.0, 0.0), 5);
  const Echoes e = impulse_response(b, 14000);
  double sum = 0.0, weighted = 0.0;
  for (int i = 11000; i < 13000; ++i) {
    sum += e.left[i];
    weighted += e.left[i] * double(i);
  }
  const double at = weighted / sum;
  const double bound = (1.3 * 0.0006631455962162307 + 1.4691225516174952e-05) * kRate;
  EXPECT_NEAR(sum, 1.0, 0.01);
  EXPECT_LT(std::fabs(at - 12000.0), bound);
  // The first wow sample reads 0.6 x drift only; with the wow phase at 0 and
  // the drift just started the offset is tiny but the echo is no longer whole.
  EXPECT_NE(e.left[12000], 1.0f);
}

TEST(DelayBlock, RepeatsPassTheToneAndLowCutEachTime) {
  DelayBlock b = delay_new(kRate, values(0.1, 0.5, 0.0, 0.0, 0.0), 5);
  const Echoes e = impulse_response(b, 4800 * 4);
  EXPECT_EQ(e.left[4800], 1.0f);  // the first echo is the line read itself
  double second = 0.0, second_sum = 0.0, third = 0.0;
  for (int i = 9000; i < 14000; ++i) {
    second += double(e.left[i]) * e.left[i];
    second_sum += e.left[i];
  }
  for (int i = 14000; i < 19000; ++i) third += double(e.left[i]) * e.left[i];
  EXPECT_GT(second, 0.0);
  EXPECT_LT(second, 0.25 * 0.5);           // darker than a plain half-level impulse
  EXPECT_LT(std::fabs(second_sum), 0.01);  // the low cut leaves no DC
  EXPECT_LT(third, second * 0.5);
}

TEST(DelayBlock, TailCountsRepeatsDownBy120Decibels) {
  struct Case {
    double feedback, repeats;
  };
  for (const Case c :
       {Case{0.0, 2.0}, Case{0.35, -6.0 / std::log10(0.35)}, Case{0.95, -6.0 / std::log10(0.95)}}) {
    const DelayBlock b = delay_new(kRate, values(0.375, c.feedback, 0.2, 0.2), 1);
    EXPECT_EQ(delay_tail_length(b), uint64_t(((0.375 * 1.07) * c.repeats + 0.05) * kRate))
        << c.feedback;
  }
  DelayBlock b = delay_new(kRate, values(0.375, 0.0, 0.2, 0.2), 1);
  EXPECT_EQ(delay_tail_length(b), 40920u);
  delay_set_param(b, 0, 2.0);  // tails follow targets at once
  delay_set_param(b, 1, 0.95);
  EXPECT_EQ(delay_tail_length(b),
            uint64_t(((2.0 * 1.07) * (-6.0 / std::log10(0.95)) + 0.05) * kRate));
  EXPECT_LT(-6.0 / std::log10(0.95), 400.0);
}

TEST(DelayBlock, ResetSilencesTheLinesAndTheChainSleeps) {
  DelayBlock b = delay_new(kRate, values(0.05, 0.6, 0.2, 0.2), 3);
  for (int i = 0; i < 5000; ++i) delay_process(b, {0.2f, -0.1f});
  EXPECT_FALSE(delay_at_rest(b));
  delay_reset(b);
  EXPECT_EQ(b.last_feedback[0], 0.0);
  for (int i = 0; i < 2399; ++i) {
    const SamplePair y = delay_process(b, {0.0f, 0.0f});
    ASSERT_EQ(y.left, 0.0f) << i;  // exactly silent for one delay time
  }

  test::ScopedFlushDenormals ftz;
  Chain chain =
      test::build_ok(ChainSpec{{test::with_mix(test::default_block(BlockKind::Delay), 1.0)}, 4});
  for (int i = 0; i < 4800; ++i) chain_process(chain, {0.3f, 0.3f}, KeySignals{});
  uint64_t frames = 0, last_sound = 0;
  while (!chain.sleeping && frames < 60 * 48000) {  // repeats fall to 1e-30 within about 25 s
    const SamplePair y = chain_process(chain, {0.0f, 0.0f}, KeySignals{});
    ++frames;
    if (y.left != 0.0f) last_sound = frames;
  }
  EXPECT_TRUE(chain.sleeping);
  EXPECT_GT(last_sound, 48000u);
}

}  // namespace
}  // namespace vorn
