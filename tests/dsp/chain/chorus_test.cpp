/*
 * Drives the chorus block one sample at a time and compares its output with separately filtered
 * impulses, echo positions and the block's own state. The sweep tests all start from one builder
 * that sets the mix to fully wet, so what comes out is the delayed signal alone. Mode 0 is the
 * plain chorus and mode 1 the ensemble. The last test also runs the block inside a chain, feeding
 * sound first and then silence until the chain goes to sleep.
 */
#include "dsp/src/chain/chorus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/src/chain/mod_kinds.h"
#include "tests/dsp/chain/chain_test_util.h"
#include "tests/dsp/chain/flush_denormals.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

// Builds a fully wet block with the base delay fixed at 8 ms, which is 384 samples at 48 kHz; the
// tests below count on that number.
ChorusBlock make(uint8_t mode, double depth_ms, double spread, double feedback = 0.0,
                 double rate = 0.6) {
  const double v[] = {rate, depth_ms, 8.0, spread, feedback, 1.0};
  return chorus_new(kRate, mode, v);
}

// The two 180 Hz sections on their own, for comparison.
std::vector<float> highpassed_impulse(int n, int at) {
  const auto c = biquad_design(FilterShape::Highpass, kRate, 180.0, 0.7071067811865476, 0.0).value;
  BiquadChannel s1, s2;
  biquad_channel_set(s1, c);
  biquad_channel_set(s2, c);
  std::vector<float> out;
  for (int i = 0; i < n; ++i) {
    const double x = i == at ? 1.0 : 0.0;
    // The result is rounded to float between the two sections because the comparison is exact:
    // carrying full double precision into the second section could change the last bit.
    const auto y = static_cast<float>(biquad_channel_process(s1, x));
    out.push_back(static_cast<float>(biquad_channel_process(s2, y)));
  }
  return out;
}

// Depth 0 holds the delay at "delay" (8 ms, 384 samples): the output is the
// high-passed input 384 samples later; the ensemble's three coinciding voices
// give the same signal raised by sqrt 3.
TEST(ChorusBlock, DepthZeroIsAFixedDelay) {
  ChorusBlock chorus = make(0, 0.0, 1.0), ensemble = make(1, 0.0, 1.0);
  const std::vector<float> want = highpassed_impulse(2000, 384);
  for (int i = 0; i < 2000; ++i) {
    const float x = i == 0 ? 1.0f : 0.0f;
    const SamplePair c = chorus_process(chorus, {x, x});
    const SamplePair e = chorus_process(ensemble, {x, x});
    ASSERT_EQ(c.left, want[i]) << i;
    ASSERT_EQ(c.right, want[i]) << i;
    // Three equal voices add up to 3, and 3 / sqrt 3 = 1.732. The product is taken in double and
    // rounded once, to match bit for bit.
    ASSERT_EQ(e.left, float(1.7320508075688772 * double(want[i]))) << i;
    ASSERT_EQ(e.right, e.left) << i;
  }
}

TEST(ChorusBlock, SpreadSeparatesTheChannels) {
  struct Case {
    uint8_t mode;
    double spread;
    bool same;
  };
  for (const Case c :
       {Case{0, 0.0, true}, Case{0, 1.0, false}, Case{1, 0.0, true}, Case{1, 1.0, false}}) {
    // At 2 Hz the 24000 samples are half a second, one whole sweep cycle, so the channels are
    // compared at every phase.
    ChorusBlock b = make(c.mode, 3.0, c.spread, 0.0, 2.0);
    bool same = true;
    for (int i = 0; i < 24000; ++i) {
      const float x = float(std::sin(0.03 * i));
      const SamplePair y = chorus_process(b, {x, x});
      same = same && y.left == y.right;
    }
    EXPECT_EQ(same, c.same) << int(c.mode) << " " << c.spread;
  }
}

// The sweep moves the delay between B and B + D (B + 1.2 D for the ensemble):
// the first echo of clicks spaced a tenth of a cycle apart lands inside it.
TEST(ChorusBlock, SweepStaysBetweenDelayAndDelayPlusDepth) {
  struct Case {
    uint8_t mode;
    double reach;
  };
  for (const Case c : {Case{0, 1.0}, Case{1, 1.2}}) {
    ChorusBlock b = make(c.mode, 5.0, 0.0, 0.0, 1.0);  // D = 240 samples, one cycle per second
    double lo = 1e9, hi = -1e9;
    // State carries over from click to click: ten clicks of 4800 samples cover the full one-second
    // cycle. The longest delay is 384 + 288 = 672 samples, so each echo arrives well before the
    // next click.
    for (int click = 0; click < 10; ++click) {
      double peak = 0.0;
      int at = 0;
      for (int i = 0; i < 4800; ++i) {
        const float x = i == 0 ? 1.0f : 0.0f;
        const SamplePair y = chorus_process(b, {x, x});
        if (std::fabs(y.left) > peak) {
          peak = std::fabs(y.left);
          at = i;
        }
      }
      lo = std::min(lo, double(at));
      hi = std::max(hi, double(at));
    }
    EXPECT_GE(lo, 384.0 - 2.0) << int(c.mode);
    EXPECT_LE(hi, 384.0 + c.reach * 240.0 + 2.0) << int(c.mode);
    // Without this a sweep stuck at one delay would pass both bounds above. Half the reach is
    // asked for (120 samples, or 144 for the ensemble) because ten clicks need not hit the
    // extremes.
    EXPECT_GT(hi - lo, 0.5 * c.reach * 240.0) << int(c.mode);
  }
}

TEST(ChorusBlock, FeedbackReturnsTheFilteredWetWithItsSign) {
  for (double g : {-0.6, 0.6}) {
    ChorusBlock b = make(0, 0.0, 0.0, g);
    double first = 0.0, second = 0.0;
    for (int i = 0; i < 1200; ++i) {
      const float x = i == 0 ? 1.0f : 0.0f;
      const float y = chorus_process(b, {x, x}).left;
      if (i == 384) first = y;
      // The echo leaving at 384 is written with input 385 and needs another 384 samples, hence
      // 769.
      if (i == 769) second = y;  // the last output enters with the next write
    }
    // The leading sample of the high-passed click is `first`; a second pass through the same
    // filter scales it by `first` again, and the feedback by g.
    EXPECT_NEAR(second, g * first * first, 0.02) << g;  // the echo of the echo, high-passed again
    EXPECT_GT(second * g, 0.0) << g;
  }
}

TEST(ChorusBlock, IdleKeepsTheSweepGoingAndTheChainSleeps) {
  ChorusBlock awake = make(1, 2.5, 1.0), asleep = make(1, 2.5, 1.0);
  // Moving the rate target on both blocks leaves its smoothing in progress, so the idle tick has
  // to advance the smoothed value as well as the phases.
  chorus_set_param(awake, 0, 3.0);
  chorus_set_param(asleep, 0, 3.0);
  for (int i = 0; i < 10000; ++i) {
    chorus_process(awake, {0.0f, 0.0f});
    chorus_idle_tick(asleep);
  }
  EXPECT_EQ(asleep.slow_phase, awake.slow_phase);
  EXPECT_EQ(asleep.fast_phase, awake.fast_phase);
  EXPECT_EQ(asleep.params[0].current, awake.params[0].current);
  EXPECT_EQ(awake.lines[0].length, 4096u);

  for (int i = 0; i < 500; ++i) chorus_process(awake, {0.5f, 0.2f});
  EXPECT_FALSE(chorus_at_rest(awake));
  chorus_reset(awake);
  EXPECT_TRUE(chorus_at_rest(awake));

  test::ScopedFlushDenormals ftz;
  BlockOptions ensemble;
  ensemble.chorus_mode = 1;
  Chain chain = test::build_ok(ChainSpec{{test::default_block(BlockKind::Chorus, ensemble)}, 4});
  for (int i = 0; i < 4800; ++i)
    chain_process(chain, {0.3f * float(std::sin(i * 0.2)), 0.0f}, KeySignals{});
  uint64_t frames = 0;
  // The ten-second cap ends the loop if the chain stays awake, and the check on sleeping then
  // fails.
  while (!chain.sleeping && frames < 10 * 48000) {
    chain_process(chain, {0.0f, 0.0f}, KeySignals{});
    ++frames;
  }
  EXPECT_TRUE(chain.sleeping);
  EXPECT_EQ(chain.total_tail, 2048u);
}

}  // namespace
}  // namespace vorn
