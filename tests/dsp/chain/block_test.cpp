/*
 * Pins down the small helpers that blocks are built from: the parameter smoother, the control-rate
 * countdown, the flush of tiny values and the seeded random generator. All of them keep their
 * state in plain values that the caller owns, or have none, so the tests step them directly and
 * compare results. Many comparisons are exact, so a change in rounding or in draw order can fail
 * them.
 */
#include "dsp/src/chain/block.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

namespace vorn {
namespace {

// Takes the smoother by value, so the caller's copy does not move. The count starts at 1, and -1
// means the target was not hit exactly within max_steps.
int steps_to_target(Smoother s, int max_steps) {
  for (int i = 1; i <= max_steps; ++i) {
    smoother_step(s);
    if (s.current == s.target) return i;
  }
  return -1;
}

TEST(Smoother, ReachesTargetExactlyAtTheSnap) {
  struct Case { double from, to, coefficient; int steps; };
  // With coefficient 0.5 the gap halves at each step. For the target 1000 the snap is at 1001 *
  // 1e-9, about 1.0e-6: after 29 steps the gap is still about 1.9e-6, after 30 it is about
  // 0.93e-6.
  const Case cases[] = {
      {0.0, 1.0, 0.5, 29},   // 2^-29 is the first gap within (1 + 1) * 1e-9
      {0.0, 1.0, 1.0, 1},    // coefficient 1 jumps
      {5.0, -3.0, 1.0, 1},
      {0.0, 1000.0, 0.5, 30},  // the snap scales with the target
  };
  for (const auto& c : cases) {
    Smoother s{c.from, c.to, c.coefficient};
    EXPECT_EQ(steps_to_target(s, 1000), c.steps) << c.from << " -> " << c.to;
  }
  Smoother s{0.0, 1.0, 0.5};
  // After 28 steps the gap is 2^-28, about 3.7e-9, still above the 2e-9 snap.
  for (int i = 0; i < 28; ++i) smoother_step(s);
  EXPECT_NE(s.current, 1.0);
  smoother_step(s);
  EXPECT_EQ(s.current, 1.0);
}

TEST(Smoother, AtTargetStaysBitForBit) {
  Smoother s{-0.0, 0.0, 0.5};  // -0 == +0: nothing to do, the sign survives
  smoother_step(s);
  smoother_advance(s, 16);
  // An equality check would accept +0 as well, so the sign bit is tested instead.
  EXPECT_TRUE(std::signbit(s.current));
}

TEST(Smoother, AdvanceStopsEarlyAndNanRunsOut) {
  Smoother a{0.0, 1.0, 0.5}, b = a;
  // After 16 halvings the gap is 2^-16, far from the snap, so this compares full runs of steps;
  // the early stop comes into play only in the longer advance below.
  smoother_advance(a, 16);
  for (int i = 0; i < 16; ++i) smoother_step(b);
  EXPECT_EQ(a.current, b.current);
  smoother_advance(a, 1000);
  EXPECT_EQ(a.current, 1.0);

  // NaN never equals anything, so reaching the target cannot end the advance; the step count has
  // to.
  Smoother n{0.0, std::nan(""), 0.5};
  smoother_advance(n, 16);
  EXPECT_TRUE(std::isnan(n.current));
}

TEST(Smoother, CoefficientGivesItsTimeConstant) {
  const double sr = 48000, tau = 0.01;
  Smoother s = smoother_new(0.0, smoother_coefficient(tau, sr));
  EXPECT_EQ(s.target, 0.0);
  // The new smoother starts at rest with its target equal to its value, so the target is moved
  // afterwards to start the glide.
  s.target = 1.0;
  // One time constant is 480 samples here, after which a one-pole glide has covered 1 - 1/e, about
  // 63%, of the way.
  smoother_advance(s, static_cast<uint32_t>(tau * sr));
  EXPECT_NEAR(s.current, 1.0 - std::exp(-1.0), 1e-4);
  EXPECT_EQ(smoother_coefficient(0.0, sr), 1.0);
}

TEST(ControlCountdown, DueOnFirstSampleThenEverySixteenth) {
  uint32_t countdown = 0;
  std::vector<int> due;
  for (int i = 0; i < 50; ++i)
    if (control_countdown_due(countdown)) due.push_back(i);
  EXPECT_EQ(due, (std::vector<int>{0, 16, 32, 48}));
  EXPECT_LT(countdown, 16u);
}

TEST(FlushBelow, IsStrict) {
  struct Case { double x, threshold, want; };
  const Case cases[] = {{1e-31, 1e-30, 0.0}, {-1e-31, 1e-30, 0.0}, {1e-30, 1e-30, 1e-30},
                        {-2e-7, 1e-6, 0.0},  {0.5, 1e-30, 0.5},    {std::nan(""), 1e-30, std::nan("")}};
  for (const auto& c : cases) {
    const double y = flush_below(c.x, c.threshold);
    // NaN compares unequal even to itself, so that row needs its own check.
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(y));
    else
      EXPECT_EQ(y, c.want) << c.x;
  }
}

TEST(Pcg32, KnownSequences) {
  struct Case { uint64_t seed; uint64_t state; uint32_t first[4]; };
  const Case cases[] = {
      {0, 0x01f7577d6a4da38eull, {0x3eeae017, 0xc010fd86, 0xad5f8e80, 0x68d47530}},
      {1, 0x98f574b3d7796a45ull, {0x4a3a23d5, 0x8ac874eb, 0xc8e0e32f, 0x35a41197}},
      {0xdeadbeef, 0xa687b6c3d2d13c4full, {0x3ec47d0f, 0x5d434439, 0xb56b395d, 0xb6873fc1}},
  };
  for (const auto& c : cases) {
    Pcg32 g = pcg32_from_seed(c.seed);
    // The state is compared before any draw, since drawing advances it.
    EXPECT_EQ(g.state, c.state);
    for (uint32_t want : c.first) EXPECT_EQ(pcg32_next_u32(g), want) << c.seed;
  }
}

TEST(Pcg32, BlockSeedsDifferByPositionAndRepeatPerChainSeed) {
  EXPECT_EQ(block_seed(0, 0), 0xbf58476d1ce4e5b9ull);
  EXPECT_EQ(block_seed(7, 3), 0x50e571c6ee9cfb77ull);
  // Only the second argument differs between a and b, while a2 repeats a's seed exactly.
  Pcg32 a = pcg32_from_seed(block_seed(42, 0)), b = pcg32_from_seed(block_seed(42, 1));
  Pcg32 a2 = pcg32_from_seed(block_seed(42, 0));
  int same = 0;
  for (int i = 0; i < 64; ++i) {
    const uint32_t x = pcg32_next_u32(a);
    // All three generators draw once per pass, which keeps them in lockstep for the comparison.
    same += x == pcg32_next_u32(b);
    EXPECT_EQ(x, pcg32_next_u32(a2));
  }
  EXPECT_EQ(same, 0);
}

TEST(Pcg32, DrawsHaveTheirRangesAndMoments) {
  Pcg32 g = pcg32_from_seed(2024);
  const int n = 200000;
  double su = 0, sb = 0, sg = 0, sg2 = 0, gmax = 0, umax = 0, bmax = -1;
  for (int i = 0; i < n; ++i) {
    // The three kinds of draw share one generator, so reordering these calls changes the values
    // each one sees.
    const double u = pcg32_next_unit(g);
    const double b = pcg32_next_bipolar(g);
    const double x = pcg32_next_gauss(g);
    ASSERT_GE(u, 0.0);
    ASSERT_GE(b, -1.0);
    su += u;
    sb += b;
    sg += x;
    sg2 += x * x;
    umax = std::max(umax, u);
    bmax = std::max(bmax, b);
    gmax = std::max(gmax, std::fabs(x));
  }
  // Upper bounds are checked once on the running maxima, lower bounds on each draw above.
  EXPECT_LT(umax, 1.0);
  EXPECT_LT(bmax, 1.0);
  // Unlike a true normal draw, this one is bounded.
  EXPECT_LE(gmax, 3.4641017);
  // The mean of 200000 uniform draws has a standard error near 0.00065, so 0.005 is a wide margin,
  // and the fixed seed makes the outcome repeatable.
  EXPECT_NEAR(su / n, 0.5, 0.005);
  EXPECT_NEAR(sb / n, 0.0, 0.01);
  EXPECT_NEAR(sg / n, 0.0, 0.01);
  EXPECT_NEAR(sg2 / n, 1.0, 0.015);
  // The largest 32-bit draw still maps below 1.
  EXPECT_LT(double(UINT32_MAX) * 0x1p-32, 1.0);
}

}  // namespace
}  // namespace vorn
