/*
 * Checks the spring reverb's geometry at several rates, then its behaviour in time: when it wakes
 * and idles, when the first echo arrives, and what width and reset do. The block carries an idle
 * flag that sound on either channel clears and a long enough silence sets again; while it is set,
 * silent input gives exact zeros.
 */
#include "dsp/src/chain/spring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vorn {
namespace {

SpringBlock make(double rate, uint64_t springs, double decay = 2.0, double width = 1.0) {
  const double values[] = {decay, 4500.0, 6.0, width, 1.0};
  return spring_new(rate, springs, values);
}

TEST(SpringBlock, TankGeometryFollowsTheRate) {
  const SpringBlock b = make(48000.0, 2);
  EXPECT_EQ(b.stretch, 5u);
  EXPECT_NEAR(b.allpass_coefficient, 0.28792, 1e-4);
  EXPECT_NEAR(b.dispersion, 285.9, 0.1);
  EXPECT_EQ(b.line_lengths, (std::array<uint64_t, 3>{1394, 1706, 2066}));
  EXPECT_EQ(b.lines[0].length, 2048u);
  EXPECT_EQ(b.lines[2].length, 4096u);
  EXPECT_EQ(spring_quiet_limit(b), 4626u);
  // These rates fit the rate over twice 4500 Hz, rounded down but at least 1: 48000 gives 5.33 and
  // so 5, 22050 gives 2.45 and so 2, 8000 gives 0.89 and so 1.
  EXPECT_EQ(make(22050.0, 2).stretch, 2u);
  EXPECT_NEAR(make(22050.0, 2).allpass_coefficient, 0.4, 1e-6);
  EXPECT_EQ(make(8000.0, 3).stretch, 1u);
  // A loop gain below one makes each pass lose energy, even at this long decay.
  for (double g : make(48000.0, 3, 6.0).feedback_gains) EXPECT_LE(g, 0.999);
}

TEST(SpringBlock, SilentUntilSoundThenIdleAfterItsQuietLimit) {
  for (uint64_t springs : {2u, 3u}) {
    SpringBlock b = make(48000.0, springs, 0.5);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(spring_process(b, {0.0f, 0.0f}).left, 0.0f);
    EXPECT_TRUE(b.idle);
    spring_process(b, {0.0f, 0.5f});  // either channel wakes it
    EXPECT_FALSE(b.idle);
    double peak = 0.0;
    uint64_t idle_at = 0;
    // Zero in idle_at means not idle yet, so counting starts at 1. The 20 s bound ends the loop if
    // the block never idles.
    for (uint64_t i = 1; i < 20 * 48000 && idle_at == 0; ++i) {
      const SamplePair y = spring_process(b, {0.0f, 0.0f});
      peak = std::max(peak, double(std::fabs(y.left)));
      if (b.idle) idle_at = i;
    }
    EXPECT_GT(peak, 1e-3) << springs;  // it rang
    ASSERT_GT(idle_at, 0u) << springs;
    EXPECT_LT(idle_at, spring_tail(b)) << springs;  // idles within its reported tail
    for (int i = 0; i < 100; ++i) ASSERT_EQ(spring_process(b, {0.0f, 0.0f}).right, 0.0f);
  }
}

TEST(SpringBlock, AnImpulseArrivesThroughTheFirstSpringAfterItsLoop) {
  SpringBlock b = make(48000.0, 2, 2.0, 1.0);
  std::vector<double> out;
  out.push_back(spring_process(b, {1.0f, 1.0f}).left);
  for (int i = 0; i < 4000; ++i) out.push_back(spring_process(b, {0.0f, 0.0f}).left);
  // 1394 samples of line plus 95 more: the output has to stay silent up to sample 1489.
  const uint64_t first = b.line_lengths[0] + 95;
  double before = 0.0, after = 0.0;
  for (uint64_t i = 0; i < first; ++i) before = std::max(before, std::fabs(out[i]));
  for (uint64_t i = first; i < first + 800; ++i) after = std::max(after, std::fabs(out[i]));
  EXPECT_LT(before, 1e-6);
  EXPECT_GT(after, 1e-3);
}

TEST(SpringBlock, WidthZeroMakesBothOutputsEqualAndResetIdles) {
  SpringBlock b = make(48000.0, 3, 2.0, 0.0);
  for (int i = 0; i < 6000; ++i) {
    // Only the left channel is fed, so equal outputs come from the block and not from equal
    // inputs.
    const SamplePair y = spring_process(b, {float(std::sin(0.05 * i)) * 0.3f, 0.0f});
    ASSERT_EQ(y.left, y.right) << i;
  }
  spring_reset(b);
  EXPECT_TRUE(b.idle);
  EXPECT_TRUE(delay_line_is_silent(b.lines[1]));
  EXPECT_EQ(spring_process(b, {0.0f, 0.0f}).left, 0.0f);
}

}  // namespace
}  // namespace vorn
