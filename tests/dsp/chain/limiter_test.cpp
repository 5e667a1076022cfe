/*
 * Checks that the limiter holds its ceiling, delays by a known amount and leaves quieter sound
 * untouched. Input waits in a delay while the gain is worked out ahead of it, so the length of
 * that delay is also the latency the tests count with. Peaks are judged both on the samples and
 * between them, by an interpolator separate from the block's own detector. The follower and the
 * averaged gain must return to exactly 1.0 after release or reset, or quiet sound would no longer
 * pass bit for bit.
 */
#include "dsp/src/chain/limiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/src/chain/block.h"
#include "tests/dsp/chain/chain_test_util.h"

namespace vorn {
namespace {

// The value order is ceiling in dB, release in seconds, push in dB, then a closing 1.0.
LimiterBlock make(double rate, double ceiling_db, double release = 0.08, double push_db = 0.0) {
  const double values[] = {ceiling_db, release, push_db, 1.0};
  return limiter_new(rate, values, kLimiterLookAhead);
}

// Peak of a signal interpolated at four points per sample by a long windowed sinc.
double true_peak_4x(const std::vector<float>& x) {
  double peak = 0.0;
  const int half = 48;
  for (size_t i = 0; i + 1 < x.size(); ++i) {
    for (int q = 0; q < 4; ++q) {
      const double t0 = double(i) + q / 4.0;
      double s = 0.0;
      // These 96 samples surround the point t0, and the window falls to zero 48 samples away from
      // it.
      for (int k = -half + 1; k <= half; ++k) {
        const long j = long(i) + k;
        // Samples beyond either end of the signal count as zero.
        if (j < 0 || j >= long(x.size())) continue;
        const double t = t0 - double(j);
        const double w = 0.5 + 0.5 * std::cos(std::numbers::pi * t / half);
        // The sinc is 0/0 at its centre, so that point is set to 1. Quarter steps are exact in
        // binary, which makes the comparison with 0.0 reliable.
        s += x[j] * (t == 0.0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t)) * w;
      }
      peak = std::max(peak, std::fabs(s));
    }
  }
  return peak;
}

TEST(LimiterBlock, LatencyIsTheRoundedUpLookAheadPlus15) {
  struct Case {
    double rate;
    uint64_t latency;
  };
  // The numbers fit a look-ahead of 1.5 ms: at 44100 Hz that is 66.15 samples, rounded up to 67,
  // plus 15 gives 82.
  for (const Case c :
       {Case{44100.0, 82}, Case{48000.0, 87}, Case{96000.0, 159}, Case{8000.0, 27}}) {
    EXPECT_EQ(limiter_look_ahead(c.rate, kLimiterLookAhead) + 15, c.latency) << c.rate;
    EXPECT_EQ(block_latency(BlockKind::Limiter, {}, c.rate), c.latency) << c.rate;
    LimiterBlock b = make(c.rate, -1.0);
    // The helper, the latency reported for the block kind and the actual delay must agree.
    EXPECT_EQ(b.delay.size(), c.latency);
  }
}

TEST(LimiterBlock, ALoneFullScaleSampleLeavesAtTheCeilingAfterTheLatency) {
  for (double rate : {44100.0, 48000.0}) {
    // A release of 5 ms is 240 samples at 48 kHz, so the 10000 samples after the peak span over 40
    // releases and the follower can reach 1.0 exactly.
    LimiterBlock b = make(rate, -1.0, 0.005);
    const uint64_t lat = b.delay.size();
    std::vector<float> out;
    for (uint64_t i = 0; i < lat + 10000; ++i)
      out.push_back(limiter_process(b, {i == 0 ? 1.0f : 0.0f, 0.0f}).left);
    for (uint64_t i = 0; i < out.size(); ++i) {
      if (i == lat)
        EXPECT_NEAR(out[i], std::pow(10.0, -1.05 / 20.0), 1e-6);  // 0.8861
      else
        EXPECT_EQ(out[i], 0.0f) << i;
    }
    EXPECT_EQ(b.follower, 1.0);  // released to exactly unity
  }
}

TEST(LimiterBlock, BelowTheCeilingTheInputPassesExactlyDelayed) {
  // The input peaks at 0.5, well below the -1 dB ceiling of about 0.89, so the gain has no reason
  // to move.
  LimiterBlock b = make(48000.0, -1.0);
  const uint64_t lat = b.delay.size();
  std::vector<float> in;
  for (int i = 0; i < 3000; ++i) in.push_back(float(0.5 * std::sin(0.05 * i)));
  for (size_t i = 0; i < in.size(); ++i) {
    const SamplePair y = limiter_process(b, {in[i], -in[i]});
    const float want = i >= lat ? in[i - lat] : 0.0f;
    ASSERT_EQ(y.left, want) << i;
    ASSERT_EQ(y.right, -want) << i;
  }
  EXPECT_EQ(b.averaged_gain, 1.0);
}

TEST(LimiterBlock, RandomPeaksNeverPassTheCeilingAsTruePeaks) {
  struct Case {
    double ceiling_db, push_db, release;
  };
  for (const Case c : {Case{-1.0, 0.0, 0.08}, Case{-6.0, 6.0, 0.005}, Case{-12.0, 12.0, 1.0}}) {
    LimiterBlock b = make(48000.0, c.ceiling_db, c.release, c.push_db);
    Pcg32 g = pcg32_from_seed(7);
    std::vector<float> left, right;
    for (int i = 0; i < 12000; ++i) {
      // Quiet noise with sparse loud bursts and a sine near a quarter of the rate.
      double x = 0.05 * pcg32_next_bipolar(g) + 0.3 * std::sin(0.5 * std::numbers::pi * i + 0.785);
      if (pcg32_next_unit(g) < 0.01) x += 4.0 * pcg32_next_bipolar(g);
      const SamplePair y = limiter_process(b, {float(x), float(-0.7 * x)});
      left.push_back(y.left);
      right.push_back(y.right);
    }
    const double ceiling = std::pow(10.0, c.ceiling_db / 20.0);
    for (const auto* ch : {&left, &right}) {
      double sample_peak = 0.0;
      for (float y : *ch) sample_peak = std::max(sample_peak, double(std::fabs(y)));
      // Samples are held 0.05 dB under the ceiling, the same margin that gave -1.05 dB for the
      // lone sample above.
      EXPECT_LE(sample_peak, ceiling * std::pow(10.0, -0.05 / 20.0) * (1.0 + 1e-6)) << c.ceiling_db;
      // The detector sees four points per sample through short filters; a longer
      // interpolator finds the peaks between them within a hundredth of a dB.
      EXPECT_LE(true_peak_4x(*ch), ceiling * std::pow(10.0, 0.01 / 20.0)) << c.ceiling_db;
      // The right input is 0.7 of the left and need not come near the ceiling, so the lower bound
      // applies to the left.
      if (ch == &left) {
        EXPECT_GT(sample_peak, ceiling * 0.95) << c.ceiling_db;  // it did limit
      }
    }
  }
}

TEST(LimiterBlock, AResetWhileLimitingRestoresUnityAndEmptiesTheDelay) {
  LimiterBlock b = make(48000.0, -6.0);
  for (int i = 0; i < 500; ++i) limiter_process(b, {1.0f, 1.0f});
  // Full-scale input against a -6 dB ceiling needs a gain near 0.5, so the block is clearly
  // limiting when the reset comes.
  EXPECT_LT(b.averaged_gain, 0.6);
  limiter_reset(b);
  EXPECT_EQ(b.follower, 1.0);
  EXPECT_EQ(b.averaged_gain, 1.0);
  for (uint64_t i = 0; i < b.delay.size(); ++i)
    EXPECT_EQ(limiter_process(b, {0.1f, 0.1f}).left, 0.0f);
  // The first sample fed after the reset leaves once the delay has been filled, and matches
  // exactly because the gain is back at 1.0.
  EXPECT_EQ(limiter_process(b, {0.1f, 0.1f}).left, 0.1f);
}

}  // namespace
}  // namespace vorn
