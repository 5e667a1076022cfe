/*
 * Checks the plate reverb against fixed line lengths and gains, then by listening to what it puts
 * out. Impulses measure the first arrival and the decay time, and paired blocks fed the same
 * signal on different sides are compared sample by sample. The predelay test steps through two
 * queued changes and reads the block's fade state between frames. The last test covers reset on a
 * bare block and falling asleep in a chain.
 */
#include "dsp/src/chain/plate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/src/chain/mod_kinds.h"
#include "tests/dsp/chain/chain_test_util.h"
#include "tests/dsp/chain/decay_measure.h"
#include "tests/dsp/chain/flush_denormals.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

// The order is the one plate_set_param counts by: index 1 is the predelay in seconds.
std::vector<double> values(double decay = 2.4, double predelay = 0.01, double damping = 0.5,
                           double width = 1.0) {
  return {decay, predelay, damping, 5000.0, 120.0, width, 1.0};
}

TEST(PlateBlock, LinesGainAndTailAtFortyEightKilohertz) {
  const PlateBlock b = plate_new(kRate, values());
  EXPECT_EQ(b.line_lengths, (std::array<uint64_t, 8>{341, 427, 514, 595, 686, 773, 898, 1022}));
  // Buffers are powers of two with room beyond the line itself: 1022 samples would fit in 1024,
  // yet that line takes 2048.
  const uint64_t buffers[] = {512, 512, 1024, 1024, 1024, 1024, 1024, 2048};
  for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(b.lines[k].length, buffers[k]) << k;
  EXPECT_EQ(b.predelay_line.length, 8192u);
  EXPECT_EQ(b.predelay_current, 480u);
  EXPECT_EQ(plate_tail_length(b), 727200u);
  struct Case {
    double decay, gain;
  };
  // The longer the decay, the lower the output gain.
  for (const Case c : {Case{2.4, 0.3831}, Case{0.5, 0.567}, Case{8.0, 0.2835}})
    EXPECT_NEAR(plate_new(kRate, values(c.decay)).output_gain, c.gain, 5e-4) << c.decay;
}

// The plate is fed in mono: either side alone gives the same output.
TEST(PlateBlock, LeftOnlyInputMirrorsRightOnlyAndWidthZeroIsMono) {
  PlateBlock a = plate_new(kRate, values()), b = plate_new(kRate, values());
  PlateBlock mono = plate_new(kRate, values(2.4, 0.01, 0.5, 0.0));
  bool stereo = false;
  for (int i = 0; i < 20000; ++i) {
    const float x = i < 2000 ? float(std::sin(0.05 * i) * 0.4) : 0.0f;
    const SamplePair ya = plate_process(a, {x, 0.0f});
    const SamplePair yb = plate_process(b, {0.0f, x});
    ASSERT_EQ(ya.left, yb.left) << i;
    ASSERT_EQ(ya.right, yb.right) << i;
    // Records that full width does make the sides differ; without it the equality checks above
    // would also pass for a plate that is mono throughout.
    stereo = stereo || ya.left != ya.right;
    const SamplePair ym = plate_process(mono, {x, 0.0f});
    ASSERT_EQ(ym.left, ym.right) << i;
  }
  EXPECT_TRUE(stereo);
}

// An impulse passes the seven pipeline registers of the diffuser, then the
// shortest line (341 samples) before anything comes out.
TEST(PlateBlock, FirstOutputAfterThePipelineAndTheShortestLine) {
  PlateBlock b = plate_new(kRate, values(2.4, 0.0));
  int first = -1;
  for (int i = 0; i < 1000 && first < 0; ++i) {
    const float x = i == 0 ? 1.0f : 0.0f;
    const SamplePair y = plate_process(b, {x, x});
    if (y.left != 0.0f || y.right != 0.0f) first = i;
  }
  EXPECT_EQ(first, 7 + 341);
}

TEST(PlateBlock, ImpulseEnergyFallsSixtyDecibelsInTheDecayTime) {
  for (double decay : {1.0, 2.4, 5.0}) {
    // Damping is 0 so that the measured decay follows the decay time alone. The render runs past
    // it, for example 3.42 s for a decay of 2.4 s, and the result may be off by a fifth.
    PlateBlock b = plate_new(kRate, values(decay, 0.01, 0.0));
    std::vector<float> ir;
    for (int i = 0; i < int(kRate * (decay * 1.3 + 0.3)); ++i) {
      const float x = i == 0 ? 1.0f : 0.0f;
      ir.push_back(plate_process(b, {x, x}).left);
    }
    EXPECT_NEAR(test::t60_seconds(ir, kRate), decay, 0.2 * decay) << decay;
  }
}

TEST(PlateBlock, PredelayChangeCrossfadesAndASecondWaits) {
  PlateBlock b = plate_new(kRate, values());
  plate_process(b, {0.1f, 0.1f});
  plate_set_param(b, 1, 0.02);
  int fading = 0;
  for (int i = 0; i < 4000; ++i) {
    // Arrives while the fade from 480 to 960 samples is under way. At frame 1000 that fade is
    // still running, so the target must still be 960 and the new value must wait.
    if (i == 200) plate_set_param(b, 1, 0.03);
    if (i == 1000) {
      EXPECT_EQ(b.predelay_target, 960u);
      EXPECT_EQ(b.predelay_current, 480u);
    }
    plate_process(b, {0.1f, 0.1f});
    if (b.fade_remaining > 0) ++fading;
  }
  // This 1440 is the predelay, 0.03 s at 48 kHz; the 1440 in the next check is the length of one
  // fade, 30 ms. The two are equal only by chance.
  EXPECT_EQ(b.predelay_current, 1440u);
  EXPECT_NEAR(fading, 2 * 1440,
              16);  // the second starts at the first control update after the first
}

TEST(PlateBlock, ResetRestsAndTheChainSleeps) {
  PlateBlock b = plate_new(kRate, values());
  for (int i = 0; i < 3000; ++i) plate_process(b, {0.2f, -0.05f});
  EXPECT_FALSE(plate_at_rest(b));
  plate_reset(b);
  EXPECT_TRUE(plate_at_rest(b));

  // Stays in force to the end of the test: with denormals flushed the tail can reach exact zeros
  // instead of lingering in tiny values.
  test::ScopedFlushDenormals ftz;
  Chain chain = test::build_ok(ChainSpec{{test::default_block(BlockKind::Plate)}, 4});
  for (int i = 0; i < 4800; ++i)
    chain_process(chain, {0.3f * float(std::sin(i * 0.2)), 0.0f}, KeySignals{});
  uint64_t frames = 0, last_sound = 0;
  while (!chain.sleeping && frames < 60 * 48000) {
    const SamplePair y = chain_process(chain, {0.0f, 0.0f}, KeySignals{});
    ++frames;
    if (y.left != 0.0f) last_sound = frames;
  }
  EXPECT_TRUE(chain.sleeping);
  // Guards against a chain that sleeps by cutting the tail short: sound must still come more than
  // 48000 frames after the input stops.
  EXPECT_GT(last_sound, 48000u);
}

}  // namespace
}  // namespace vorn
