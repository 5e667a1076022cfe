#include "dsp/src/chain/flanger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/src/chain/block.h"
#include "tests/dsp/chain/chain_test_util.h"

namespace vorn {
namespace {

// delay ms, depth, rate, feedback, spread, tone, mix
FlangerBlock make(double rate, bool through_zero, std::vector<double> v) {
  v.push_back(1.0);
  return flanger_new(rate, through_zero, v);
}

TEST(FlangerBlock, KernelRowsAreUnitGainAndTheLineSizeFollowsTheRate) {
  const FlangerKernelRow r0 = flanger_kernel_row(0), r256 = flanger_kernel_row(256);
  EXPECT_NEAR(r0[7], 1.0f, 1e-6);
  EXPECT_NEAR(r256[8], 1.0f, 1e-6);
  double sum = 0.0;
  for (float t : flanger_kernel_row(77)) sum += t;
  EXPECT_NEAR(sum, 1.0, 1e-6);
  struct Case {
    double rate;
    uint64_t length;
  };
  for (const Case c : {Case{8000, 256}, Case{44100, 1024}, Case{48000, 1024}, Case{96000, 2048},
                       Case{192000, 4096}, Case{384000, 8192}}) {
    EXPECT_EQ(make(c.rate, false, {2, 0.7, 0.2, 0, 0, 20000}).left_line.length, c.length) << c.rate;
  }
}

TEST(FlangerBlock, ThroughZeroAtDepthZeroIsSilent) {
  FlangerBlock b = make(48000.0, true, {3, 0, 1, 0.6, 0.5, 5000});
  Pcg32 g = pcg32_from_seed(1);
  for (int i = 0; i < 6000; ++i) {
    const SamplePair y =
        flanger_process(b, {float(pcg32_next_bipolar(g)), float(pcg32_next_bipolar(g))});
    ASSERT_EQ(y.left, 0.0f) << i;
    ASSERT_EQ(y.right, 0.0f) << i;
  }
}

TEST(FlangerBlock, WithoutFeedbackItIsTheInputPlusADelayedCopy) {
  // depth 0: the copy sits at delay * rate / 1000 + 8 samples, the dry path at 8.
  FlangerBlock b = make(48000.0, false, {1, 0, 0.2, 0, 0, 20000});
  std::vector<float> out;
  for (int i = 0; i < 200; ++i)
    out.push_back(flanger_process(b, {i == 0 ? 1.0f : 0.0f, 0.0f}).left);
  EXPECT_NEAR(out[8], 0.5f, 1e-6);
  EXPECT_NEAR(out[56], 0.5f, 1e-6);
  for (int i = 0; i < 200; ++i)
    if (i != 8 && i != 56) {
      EXPECT_NEAR(out[i], 0.0f, 1e-6) << i;
    }
}

TEST(FlangerBlock, BelowFortyEightKilohertzTheFeedbackTapReadsOnlyWrittenSamples) {
  // At 22050 Hz the tap sits 4.87 samples nearer than the swept read; at the
  // shortest delay it would reach into the ring's oldest samples and bring an
  // impulse back a line length later. Clamped, the response has died long before.
  FlangerBlock b = make(22050.0, false, {0.1, 0, 0.2, 0.3, 0, 20000});
  const uint64_t n = b.left_line.length;
  double late = 0.0;
  for (uint64_t i = 0; i < 3 * n; ++i) {
    const SamplePair y = flanger_process(b, {i == 0 ? 1.0f : 0.0f, 0.0f});
    if (i > n / 2) late = std::max(late, double(std::fabs(y.left)));
  }
  EXPECT_EQ(late, 0.0);
}

TEST(FlangerBlock, SpreadSweepsTheChannelsApartAndTheTailFollowsTheFeedback) {
  FlangerBlock same = make(48000.0, false, {2, 1, 1, 0, 0, 20000});
  FlangerBlock opposite = make(48000.0, false, {2, 1, 1, 0, 1, 20000});
  for (int i = 0; i < 12000; ++i) {
    flanger_process(same, {0.1f, 0.1f});
    flanger_process(opposite, {0.1f, 0.1f});
    if (i % 1000 == 999) {
      EXPECT_EQ(same.read_delay[0], same.read_delay[1]);
      // Opposite sweeps: the two delays sum to twice the centre.
      EXPECT_NEAR(opposite.read_delay[0] + opposite.read_delay[1], 2.0 * (96.0 + 8.0), 2.0);
    }
  }
  EXPECT_EQ(flanger_tail_length(same), 3008u);
  FlangerBlock fb = make(48000.0, false, {2, 1, 1, 0.5, 0, 20000});
  EXPECT_EQ(flanger_tail_length(fb),
            uint64_t((-6.0 / std::log10(0.5)) * 20.0 / 1000.0 * 48000.0) + 2048);
  flanger_reset(fb);
  EXPECT_TRUE(delay_line_is_silent(fb.left_line));
  EXPECT_EQ(block_latency(BlockKind::Flanger, {}, 48000.0), 8u);
}

}  // namespace
}  // namespace vorn
