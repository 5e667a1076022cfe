/*
 * Checks the sample-rate and bit-depth reducer by feeding it known signals and looking at the
 * levels, the hold lengths and the random state that result. Each block is built fully wet, so the
 * output is the held, quantised value itself. Quantising is isolated by running at the full sample
 * rate without jitter, and timing is isolated by using 24 bits, where the steps are too fine to
 * hide a change of input.
 */
#include "dsp/src/chain/crush.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "tests/dsp/chain/chain_test_util.h"

namespace vorn {
namespace {

CrushBlock make(double rate_hz, double bits, double jitter, uint8_t filter = 0, uint64_t seed = 1,
                double sample_rate = 48000.0) {
  const double values[] = {rate_hz, bits, jitter, 1.0};
  return crush_new(sample_rate, filter, seed, values);
}

TEST(CrushBlock, QuantisesHalfAwayFromZeroAndClamps) {
  struct Case {
    double bits;
    float in, out;
  };
  // The step is 2^(1 - bits): 1 for one bit, 0.5 for two, 0.25 for three. At two bits 0.25 / 0.5 =
  // 0.5 rounds away from zero to one step, 0.5, while 0.74 / 0.5 = 1.48 rounds down to the same
  // step. At one bit 3.0 is clamped to 1.
  const Case cases[] = {
      {1, 0.5f, 1.0f},  {1, -0.5f, -1.0f}, {1, 0.49f, 0.0f},
      {1, 3.0f, 1.0f},  {1, -7.0f, -1.0f}, {2, 0.25f, 0.5f},
      {2, 0.74f, 0.5f}, {3, 0.3f, 0.25f},  {24, 0.3f, float(std::round(0.3f * 0x1p23) * 0x1p-23)},
  };
  for (const Case& c : cases) {
    CrushBlock b = make(48000.0, c.bits, 0.0);
    EXPECT_EQ(crush_process(b, {c.in, -c.in}).left, c.out) << c.bits << " " << c.in;
  }
}

TEST(CrushBlock, OneBitGivesOnlyMinusOneZeroAndOne) {
  CrushBlock b = make(20000.0, 1.0, 0.3);
  std::set<float> levels;
  for (int i = 0; i < 4000; ++i) {
    const SamplePair y =
        crush_process(b, {float(1.3 * std::sin(0.01 * i)), float(0.4 * std::cos(0.003 * i))});
    levels.insert(y.left);
    levels.insert(y.right);
  }
  // Equality asks for both halves: no other level appears, and all three do. The left sine passes
  // 0.5 both ways, and the right, at most 0.4, stays at zero.
  EXPECT_EQ(levels, (std::set<float>{-1.0f, 0.0f, 1.0f}));
}

TEST(CrushBlock, HoldsForTheSamplingPeriod) {
  struct Case {
    double rate_hz;
    double mean_hold;
  };
  for (const Case c : {Case{48000.0, 1.0}, Case{1000.0, 48.0}, Case{12000.0, 4.0}}) {
    CrushBlock b = make(c.rate_hz, 24.0, 0.0);
    int changes = 0;
    // Lies outside the input range of 0 to 0.999, so the first output counts as a change.
    float last = -2.0f;
    const int n = 48000;
    for (int i = 0; i < n; ++i) {
      // Successive takes land on different points of the ramp, so each new take is a change and n
      // / changes is the mean hold, 48000 / 1000 = 48 samples for the second case.
      const float y = crush_process(b, {float(i % 1000) / 1000.0f, 0.0f}).left;
      if (y != last) ++changes;
      last = y;
    }
    EXPECT_NEAR(double(n) / changes, c.mean_hold, c.mean_hold * 0.01) << c.rate_hz;
  }
}

TEST(CrushBlock, JitterFollowsTheSeedAndZeroJitterDrawsNothing) {
  auto run = [](uint64_t seed, double jitter) {
    CrushBlock b = make(3000.0, 24.0, jitter, 0, seed);
    std::vector<float> out;
    // The ramp has a new value on every sample, so a take that moves by one sample shows in the
    // output.
    for (int i = 0; i < 2000; ++i) out.push_back(crush_process(b, {float(i) * 1e-4f, 0.0f}).left);
    return std::pair{out, b.rng.state};
  };
  EXPECT_EQ(run(5, 0.8).first, run(5, 0.8).first);
  EXPECT_NE(run(5, 0.8).first, run(6, 0.8).first);
  // With zero jitter the generator must still be in the state of a fresh block with the same seed.
  EXPECT_EQ(run(5, 0.0).second, make(3000.0, 24.0, 0.0, 0, 5).rng.state);
}

TEST(CrushBlock, SamplerFilterRemovesWhatTheRateCannotHold) {
  // A 9 kHz tone crushed to 8 kHz: the filter (corner 3.6 kHz, 24 dB/octave) takes it out first.
  auto level = [](uint8_t filter) {
    CrushBlock b = make(8000.0, 24.0, 0.0, filter);
    double sum = 0.0;
    for (int i = 0; i < 9600; ++i) {
      const float y =
          crush_process(b, {float(0.5 * std::sin(2.0 * M_PI * 9000.0 * i / 48000.0)), 0.0f}).left;
      if (i >= 4800) sum += double(y) * y;
    }
    return std::sqrt(sum / 4800);
  };
  // Unfiltered, the tone keeps roughly its RMS of 0.5 / sqrt 2 = 0.354. With the filter, 9 kHz is
  // 1.32 octaves above the corner, about 32 dB down, or near 0.009.
  EXPECT_GT(level(0), 0.2);
  EXPECT_LT(level(1), 0.2 * 0.1);
}

TEST(CrushBlock, ResetTakesTheNextSampleAtOnceFromSilence) {
  CrushBlock b = make(1000.0, 12.0, 0.0, 1);
  for (int i = 0; i < 100; ++i) crush_process(b, {0.5f, 0.5f});
  crush_reset(b);
  EXPECT_EQ(b.held_left, 0.0);
  for (const BiquadChannel& ch : b.antialias) EXPECT_TRUE(biquad_channel_at_rest(ch));
  // At 1 kHz a value is held for 48 samples, so a leftover 0.5 would still be heard here, as would
  // anything left in the filter.
  EXPECT_EQ(crush_process(b, {0.0f, 0.0f}).left, 0.0f);
  EXPECT_GT(b.phase, 0.0);
  EXPECT_LT(b.phase, 1.0);  // a value was taken on that sample
}

}  // namespace
}  // namespace vorn
