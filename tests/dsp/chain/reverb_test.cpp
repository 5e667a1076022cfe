#include "dsp/src/chain/reverb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/src/chain/mod_kinds.h"
#include "tests/dsp/chain/chain_test_util.h"
#include "tests/dsp/chain/decay_measure.h"
#include "tests/dsp/chain/flush_denormals.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

std::vector<double> defaults() {
  std::vector<double> v;
  for (const ParamDescriptor& d : block_params(BlockKind::Reverb, {})) v.push_back(d.default_value);
  return v;
}

std::vector<double> with(std::vector<double> v, ReverbParam p, double x) {
  v[static_cast<uint32_t>(p)] = x;
  return v;
}

TEST(ReverbBlock, LineLengthsAtFortyEightKilohertz) {
  const ReverbBlock b = reverb_new(kRate, defaults(), 1);
  EXPECT_EQ(b.current_delays.lines,
            (std::array<uint64_t, 8>{1118, 1317, 1477, 1662, 1880, 2114, 2389, 2579}));
  EXPECT_EQ(b.current_delays.taps,
            (std::array<uint64_t, 8>{1210, 1359, 1591, 1782, 2078, 2480, 3052, 3750}));
  EXPECT_EQ(b.current_delays.predelay, 960u);
  EXPECT_EQ(b.predelay_lines[0].length, 32768u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(b.lines[i].length, i < 3 ? 4096u : 8192u) << i;
  const uint64_t left[] = {229, 173, 611, 447}, right[] = {245, 185, 654, 478};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(b.diffusers_left[i].delay, left[i]);
    EXPECT_EQ(b.diffusers_right[i].delay, right[i]);
  }
  EXPECT_EQ(b.cross_offset, 3u);
  EXPECT_EQ(reverb_delay_set(kRate, 1.0, 0.0).lines[7], 6317u);
  EXPECT_EQ(reverb_delay_set(kRate, 0.0, 0.0).taps[0], 102u);  // round(0.3 * 0.0071 * 48000)
  EXPECT_EQ(reverb_delay_set(8000.0, 0.0, 0.0).lines[0], 76u);
}

// The modulated read reaches N + 2 x depth + 1 samples back; at 47700 Hz a line
// sized for one depth only would wrap onto the newest samples.
TEST(ReverbBlock, ModulatedLinesHoldTheFullSwingAtEveryRate) {
  for (double sr : {8000.0, 44100.0, 47700.0, 48000.0, 96000.0, 192000.0, 384000.0}) {
    const ReverbDelaySet largest = reverb_delay_set(sr, 1.0, 0.3);
    const double swing = 2.0 * 0.0006 * sr;
    for (uint32_t i = 1; i < 8; i += 2) {
      const double reach = static_cast<double>(largest.lines[i]) + swing + 2.0;
      EXPECT_GE(static_cast<double>(reverb_feedback_line_length(sr, i)), reach)
          << sr << " line " << i;
    }
  }
  // A rendered check at the boundary rate: full size and modulation, the tail
  // keeps decaying smoothly rather than feeding back on fresh samples.
  const double sr = 47700.0;
  auto v = with(with(defaults(), ReverbParam::Size, 1.0), ReverbParam::Modulation, 1.0);
  ReverbBlock b = reverb_new(sr, v, 3);
  double late = 0.0;
  for (int i = 0; i < int(sr) * 4; ++i) {
    const float x = i < 100 ? 0.5f : 0.0f;
    const SamplePair y = reverb_process(b, {x, x});
    if (i > int(sr) * 3) late = std::max(late, double(std::fabs(y.left)));
  }
  EXPECT_LT(late, 1e-3);
}

TEST(ReverbBlock, ImpulseEnergyFallsSixtyDecibelsInTheDecayTime) {
  for (double decay : {0.6, 1.8, 4.0}) {
    auto v = with(with(defaults(), ReverbParam::Decay, decay), ReverbParam::Damping, 0.0);
    ReverbBlock b = reverb_new(kRate, v, 11);
    std::vector<float> ir;
    for (int i = 0; i < int(kRate * (decay * 1.3 + 0.3)); ++i) {
      const float x = i == 0 ? 1.0f : 0.0f;
      ir.push_back(reverb_process(b, {x, x}).left);
    }
    const double t60 = test::t60_seconds(ir, kRate);
    EXPECT_NEAR(t60, decay, 0.2 * decay) << decay;
  }
}

TEST(ReverbBlock, WidthZeroIsMonoAndModulationZeroFreezesThePhases) {
  auto v = with(with(defaults(), ReverbParam::Width, 0.0), ReverbParam::Modulation, 0.0);
  ReverbBlock b = reverb_new(kRate, v, 5);
  const auto phases = b.lfo_phases;
  for (int i = 0; i < 6000; ++i) {
    const float x = float(std::sin(0.01 * i)) * (i < 3000 ? 0.5f : 0.0f);
    const SamplePair y = reverb_process(b, {x, -0.3f * x});
    ASSERT_EQ(y.left, y.right) << i;
  }
  EXPECT_EQ(b.lfo_phases, phases);
}

// Largest second difference of the left output over the 100 ms after a size
// change from 0.5 to 0.6 arrives mid-tone.
double worst_second_difference(bool crossfade) {
  auto v = with(with(defaults(), ReverbParam::LowCut, 20.0), ReverbParam::Modulation, 0.0);
  ReverbBlock b = reverb_new(kRate, v, 2);
  if (!crossfade) b.fade_step = 1.0;
  auto tone = [](int i) {
    return float(0.1 * std::sin(2.0 * std::numbers::pi * 60.0 * i / kRate));
  };
  float y1 = 0.0f, y2 = 0.0f;
  double worst = 0.0;
  for (int i = 0; i < 48000 + 4800; ++i) {
    if (i == 48000) reverb_set_param(b, static_cast<uint32_t>(ReverbParam::Size), 0.6);
    const float y = reverb_process(b, {tone(i), tone(i)}).left;
    if (i >= 48000) worst = std::max(worst, std::fabs(double(y) - 2.0 * y1 + y2));
    y2 = y1;
    y1 = y;
  }
  return 20.0 * std::log10(worst);
}

TEST(ReverbBlock, SizeChangeCrossfadesOverThirtyMilliseconds) {
  EXPECT_LT(worst_second_difference(true), -60.0);
  EXPECT_GT(worst_second_difference(false), -40.0);  // the same jump without the fade clicks

  ReverbBlock b = reverb_new(kRate, defaults(), 2);
  reverb_process(b, {0.1f, 0.1f});
  reverb_set_param(b, static_cast<uint32_t>(ReverbParam::Size), 0.9);
  const ReverbDelaySet before = b.current_delays;
  int fading = 0;
  for (int i = 0; i < 4800; ++i) {
    if (i == 100)
      reverb_set_param(b, static_cast<uint32_t>(ReverbParam::Size), 0.2);  // waits for the fade
    reverb_process(b, {0.1f, 0.1f});
    if (b.fade < 1.0) ++fading;
    if (i == 1400) {
      EXPECT_TRUE(b.current_delays == before);
    }
  }
  EXPECT_NEAR(fading, 2 * 1440, 2);  // 30 ms for 0.9, then 30 ms more for 0.2
  EXPECT_TRUE(b.current_delays == reverb_delay_set(kRate, 0.2, 0.02));
}

// Tails decay to exact zeros with denormals flushed, as on the audio thread.
TEST(ReverbBlock, SilenceGivesExactZerosAndTheChainSleeps) {
  test::ScopedFlushDenormals ftz;
  Chain chain =
      test::build_ok(ChainSpec{{test::with_mix(test::default_block(BlockKind::Reverb), 1.0)}, 9});
  uint32_t noise = 1;
  for (int i = 0; i < 4800; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const float x = float(int32_t(noise)) * 0x1p-32f;
    chain_process(chain, {x, -x}, KeySignals{});
  }
  uint64_t frames = 0, last_sound = 0;
  while (!chain.sleeping && frames < 40 * 48000) {
    const SamplePair y = chain_process(chain, {0.0f, 0.0f}, KeySignals{});
    ++frames;
    if (y.left != 0.0f || y.right != 0.0f) last_sound = frames;
  }
  EXPECT_TRUE(chain.sleeping);
  EXPECT_GT(last_sound, 48000u);        // it rang on well past the burst
  EXPECT_GT(frames, last_sound + 128);  // exact zeros came before the sleep

  // A reset clears the memories at once; the next silent output is exactly 0.
  ReverbBlock b = reverb_new(kRate, defaults(), 4);
  for (int i = 0; i < 2000; ++i) reverb_process(b, {0.3f, 0.1f});
  EXPECT_FALSE(reverb_at_rest(b));
  reverb_reset(b);
  EXPECT_TRUE(reverb_at_rest(b));
  const SamplePair z = reverb_process(b, {0.0f, 0.0f});
  EXPECT_EQ(z.left, 0.0f);
  EXPECT_EQ(z.right, 0.0f);
}

TEST(ReverbBlock, TailFollowsTheTargets) {
  ReverbBlock b = reverb_new(kRate, defaults(), 1);
  // 2 x 1.8 x 48000 + 0.02 x 48000 + 0.3 x 6^0.5 x 0.07311 x 48000
  EXPECT_EQ(reverb_tail_length(b), 176338u);
  reverb_set_param(b, static_cast<uint32_t>(ReverbParam::BassRatio), 0.5);
  EXPECT_EQ(reverb_tail_length(b), 176338u);  // only a ratio above 1 lengthens it
  reverb_set_param(b, static_cast<uint32_t>(ReverbParam::BassRatio), 2.0);
  EXPECT_EQ(reverb_tail_length(b), 176338u + 172800u);
}

}  // namespace
}  // namespace vorn
