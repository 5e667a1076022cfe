/*
 * Checks a block that adds hiss, hum, crackle and rumble to the input, either constantly or
 * following the signal. Tests start from settings with the sources off, switch on the ones they
 * need by parameter index, and measure level, timing or repeatability on the raw output. With
 * follow at 1 the noise waits for input and fades after it; with follow at 0 it sounds over
 * silence, which lets the level tests feed zeros.
 */
#include "dsp/src/chain/noise_floor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "tests/dsp/chain/chain_test_util.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

// hiss_db, hiss_tone, hum_db, hum_hz, hum_harmonics, crackle, crackle_db, rumble_db, follow, mix
using Values = std::vector<double>;
// A level of -120 dB turns a source off entirely, as the exact pass-through test relies on, and a
// crackle rate of 0 gives no crackles.
const Values kDefaults = {-120, 8000, -120, 60, 0.3, 0, -30, -120, 1, 1};

// Works on its own copy, so kDefaults stays intact between tests. Indices are not range-checked
// and must be below 10.
Values with(Values v, std::initializer_list<std::pair<int, double>> changes) {
  for (auto [i, x] : changes) v[i] = x;
  return v;
}

TEST(NoiseFloorBlock, SourcesOffPassTheInputExactly) {
  for (double follow : {0.0, 0.5, 1.0}) {
    NoiseFloorBlock b = noise_floor_new(with(kDefaults, {{8, follow}}), kRate, 3);
    for (int i = 0; i < 5000; ++i) {
      // Bursts of 300 frames followed by 400 of silence make the follower see both signal and
      // pauses.
      const float x = i % 700 < 300 ? float(0.4 * std::sin(0.02 * i)) : 0.0f;
      const SamplePair y = noise_floor_process(b, {x, -x});
      ASSERT_EQ(y.left, x) << follow << " " << i;
      ASSERT_EQ(y.right, -x);
    }
  }
}

TEST(NoiseFloorBlock, FollowingNoiseHoldsTwoSecondsThenFadesToNothingWithinItsTail) {
  NoiseFloorBlock b = noise_floor_new(with(kDefaults, {{0, -60}, {7, -60}}), kRate, 3);
  for (int i = 0; i < 4800; ++i)
    ASSERT_EQ(noise_floor_process(b, {0.0f, 0.0f}).left, 0.0f);  // silent start
  for (int i = 0; i < 4800; ++i) noise_floor_process(b, {0.5f, 0.5f});
  const uint64_t tail = noise_floor_tail_length(b);
  // The fade allows 48000 x 1.5 x 1.6 = 115200 frames and the hold 96000, together 211200 frames
  // or 4.4 s.
  EXPECT_EQ(tail, uint64_t(kRate * 1.5 * 1.6) + uint64_t(2 * kRate));
  double held = 0.0, last_noise = 0.0;
  // Runs 4800 frames past the tail, so noise outlasting it would be caught.
  for (uint64_t i = 0; i < tail + 4800; ++i) {
    const float y = noise_floor_process(b, {0.0f, 0.0f}).left;
    if (i > 48000 && i < 2 * 48000) held = std::max(held, double(std::fabs(y)));
    if (y != 0.0f) last_noise = double(i);
  }
  EXPECT_GT(held, 1e-3);  // noise at full level through the hold
  EXPECT_GT(last_noise, 2.0 * kRate);
  EXPECT_LT(last_noise, double(tail));
}

TEST(NoiseFloorBlock, APureHumHasItsLevelAndRumbleLeansLeft) {
  NoiseFloorBlock hum =
      noise_floor_new(with(kDefaults, {{2, -40}, {3, 50}, {4, 0}, {8, 0}}), kRate, 1);
  double sum = 0.0, c = 0.0, s = 0.0;
  // One second holds exactly 50 cycles of the hum, so the sums below have no partial cycle to skew
  // them.
  const int n = 48000;
  for (int i = 0; i < n; ++i) {
    const double y = noise_floor_process(hum, {0.0f, 0.0f}).left;
    sum += y * y;
    c += y * std::cos(2.0 * std::numbers::pi * 50.0 * i / kRate);
    s += y * std::sin(2.0 * std::numbers::pi * 50.0 * i / kRate);
  }
  // A hum of -40 dB means an RMS of 0.01.
  EXPECT_NEAR(std::sqrt(sum / n), 0.01, 1e-4);
  // Correlating with both cosine and sine makes the result independent of the hum's phase. A pure
  // tone of amplitude A gives A x A x n / 2 both here and in sum, so the ratio is 1.
  EXPECT_NEAR(2.0 * (c * c + s * s) / n / sum, 1.0, 1e-3);  // all of it at 50 Hz

  NoiseFloorBlock rumble = noise_floor_new(with(kDefaults, {{7, -40}, {8, 0}}), kRate, 1);
  double l2 = 0.0, r2 = 0.0;
  // Rumble is random and slow, so it is averaged over four seconds and still given a wide
  // tolerance. The ratio between the channels is much steadier.
  for (int i = 0; i < 4 * n; ++i) {
    const SamplePair y = noise_floor_process(rumble, {0.0f, 0.0f});
    l2 += double(y.left) * y.left;
    r2 += double(y.right) * y.right;
  }
  EXPECT_NEAR(std::sqrt(l2 / (4 * n)), 0.01, 0.003);  // calibrated RMS
  EXPECT_NEAR(std::sqrt(r2 / l2), 0.8, 1e-3);
}

TEST(NoiseFloorBlock, CracklesComeAtTheirRateAndTheSeedReproducesThem) {
  auto run = [](uint64_t seed) {
    NoiseFloorBlock b = noise_floor_new(with(kDefaults, {{0, -70}, {5, 20}, {8, 0}}), kRate, seed);
    std::vector<float> out;
    int starts = 0;
    for (int i = 0; i < 5 * 48000; ++i) {
      const double before = b.crackle;
      out.push_back(noise_floor_process(b, {0.0f, 0.0f}).left);
      // A crackle decays after it starts, so a rise in magnitude from one frame to the next marks
      // a new one.
      if (b.crackle != 0.0 && std::fabs(b.crackle) > std::fabs(before)) ++starts;
    }
    return std::pair{out, starts};
  };
  const auto [a, starts] = run(8);
  EXPECT_NEAR(starts, 100, 30);  // 20 per second for 5 s
  // A second run with the same seed builds a new block and must match sample for sample, hiss
  // included.
  EXPECT_EQ(a, run(8).first);
  EXPECT_NE(a, run(9).first);
}

TEST(NoiseFloorBlock, FollowBelowOneMakesTheChainTailEndless) {
  Chain chain = test::build_ok(
      ChainSpec{{test::block_with(BlockKind::NoiseFloor, with(kDefaults, {{0, -80}, {8, 0.5}}))}});
  // With follow at 0.5 some noise remains however long the input is silent, so no finite tail
  // would cover it and the largest value stands for endless.
  EXPECT_EQ(chain.total_tail, std::numeric_limits<uint64_t>::max());  // the layer caps it at 60 s
  Chain following = test::build_ok(ChainSpec{{test::default_block(BlockKind::NoiseFloor)}});
  EXPECT_EQ(following.total_tail, uint64_t(kRate * 1.5 * 1.6) + uint64_t(2 * kRate));
}

}  // namespace
}  // namespace vorn
