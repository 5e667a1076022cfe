#include "dsp/src/chain/width.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tests/dsp/chain/chain_test_util.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

WidthBlock make(double width, double bass_mono) {
  const double values[] = {width, bass_mono, 1.0};
  return width_new(kRate, values);
}

TEST(WidthBlock, WidthScalesTheSideOnly) {
  struct Case { double width; };
  for (const Case c : {Case{0.0}, Case{1.0}, Case{2.0}, Case{0.5}}) {
    WidthBlock b = make(c.width, 0.0);
    for (int i = 0; i < 40; ++i) {
      const float l = float(std::sin(0.01 * i)), r = float(0.3 * std::cos(0.07 * i));
      const SamplePair y = width_process(b, {l, r});
      const float mid = (l + r) * 0.5f, side = (l - r) * 0.5f;
      const float w = float(c.width) * side;
      EXPECT_EQ(y.left, mid + w);
      EXPECT_EQ(y.right, mid - w);
      if (c.width == 0.0) {
        EXPECT_EQ(y.left, y.right);
      }
      if (c.width == 1.0) {
        EXPECT_NEAR(y.left, l, 1e-6);
        EXPECT_NEAR(y.right, r, 1e-6);
      }
    }
  }
}

// Peak level of the side signal after the block, for a side-only sine.
double side_gain(double bass_mono, double hz) {
  WidthBlock b = make(1.0, bass_mono);
  double peak = 0.0;
  const int n = 48000;
  for (int i = 0; i < n; ++i) {
    const float s = float(0.5 * std::sin(2.0 * std::numbers::pi * hz * i / kRate));
    const SamplePair y = width_process(b, {s, -s});
    if (i > n / 2) peak = std::max(peak, std::fabs(double(y.left - y.right) * 0.5));
  }
  return peak / 0.5;
}

TEST(WidthBlock, BassMonoIsAFourthOrderHighPassOnTheSide) {
  EXPECT_NEAR(side_gain(200.0, 2000.0), 1.0, 0.01);
  EXPECT_NEAR(side_gain(200.0, 200.0), std::sqrt(0.5), 0.02);  // Butterworth: -3 dB at the corner
  EXPECT_LT(side_gain(200.0, 50.0), 0.005);                    // two octaves down: about -48 dB
  EXPECT_NEAR(side_gain(0.5, 50.0), 1.0, 1e-6);                // below 1 Hz: off

  // A side offset held for 3 s: the 1 Hz filter removes it, at 0.5 Hz the
  // filter is off and it stays.
  for (double bass_mono : {0.5, 1.0}) {
    WidthBlock d = make(1.0, bass_mono);
    SamplePair y{};
    for (int i = 0; i < 3 * 48000; ++i) y = width_process(d, {0.5f, -0.5f});
    if (bass_mono < 1.0) {
      EXPECT_EQ(y.left, 0.5f);
    } else {
      EXPECT_LT(std::fabs(y.left), 0.01);
    }
  }

  // Mid passes untouched whatever the side filter does.
  WidthBlock b = make(1.0, 300.0);
  for (int i = 0; i < 500; ++i) {
    const float s = float(std::sin(0.003 * i));
    const SamplePair y = width_process(b, {s, s});
    EXPECT_EQ(y.left, s);
    EXPECT_EQ(y.right, s);
  }
}

TEST(WidthBlock, BassMonoRedesignsAtTheNextControlUpdateOnly) {
  WidthBlock b = make(1.0, 100.0);
  width_process(b, {0.1f, -0.1f});  // the first sample runs the update
  const double b0 = b.side_section1.b0;
  width_set_param(b, 0, 0.2);
  for (int i = 0; i < 40; ++i) width_process(b, {0.1f, -0.1f});
  EXPECT_EQ(b.side_section1.b0, b0);  // moving width alone designs nothing

  width_set_param(b, 1, 300.0);
  const uint32_t wait = b.control_countdown;
  for (uint32_t i = 0; i < wait; ++i) width_process(b, {0.1f, -0.1f});
  EXPECT_EQ(b.side_section1.b0, b0);
  width_process(b, {0.1f, -0.1f});
  EXPECT_NE(b.side_section1.b0, b0);
  EXPECT_GT(b.bass_mono.current, 100.0);
  EXPECT_LT(b.bass_mono.current, 300.0);
}

TEST(WidthBlock, ResetAndRest) {
  WidthBlock b = make(1.5, 120.0);
  EXPECT_TRUE(width_at_rest(b));
  width_process(b, {0.5f, -0.2f});
  EXPECT_FALSE(width_at_rest(b));
  width_reset(b);
  EXPECT_TRUE(width_at_rest(b));
  EXPECT_EQ(b.width.target, 1.5);  // parameters survive a reset

  // Without the side filter nothing is remembered.
  WidthBlock open = make(1.0, 0.0);
  width_process(open, {0.5f, -0.2f});
  EXPECT_TRUE(width_at_rest(open));

  // A chain holding the block sleeps once the filter has decayed.
  Chain chain = test::build_ok(
      ChainSpec{{test::block_with(BlockKind::Width, {1.0, 120.0, 1.0})}, 0});
  chain_process(chain, {0.5f, -0.5f}, KeySignals{});
  int frames = 0;
  while (!chain.sleeping && frames < 480000) {
    chain_process(chain, {0.0f, 0.0f}, KeySignals{});
    ++frames;
  }
  EXPECT_TRUE(chain.sleeping);
  EXPECT_GT(frames, 128);
  EXPECT_EQ(frames % 128, 0);
}

}  // namespace
}  // namespace vorn
