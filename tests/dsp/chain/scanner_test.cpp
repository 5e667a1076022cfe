#include "dsp/src/chain/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/src/chain/mod_kinds.h"
#include "tests/dsp/chain/chain_test_util.h"

namespace vorn {
namespace {

ScannerBlock make(double sr, double rate, double depth_ms) {
  const double v[] = {rate, depth_ms, 1.0};
  return scanner_new(sr, v);
}

TEST(ScannerBlock, LinesAndTail) {
  struct Case {
    double sr;
    uint64_t line, tail;
  };
  for (const Case c :
       {Case{48000.0, 256, 512}, Case{192000.0, 1024, 1020}, Case{8000.0, 64, 512}}) {
    const ScannerBlock b = make(c.sr, 7.0, 0.65);
    EXPECT_EQ(b.lines[0].length, c.line) << c.sr;
    EXPECT_EQ(b.lines[1].length, c.line) << c.sr;
    EXPECT_EQ(scanner_tail_length(b), c.tail) << c.sr;
  }
}

// A slow ramp comes out as itself delayed (the cubic read is exact on a line),
// so input minus output over the slope is the delay in use.
TEST(ScannerBlock, DelaySweepsBetweenTheFloorAndTwiceTheDepth) {
  const double sr = 48000.0, slope = 1e-3;
  ScannerBlock b = make(sr, 7.0, 0.65);
  std::vector<double> delays;
  for (int i = 0; i < 48000; ++i) {
    const double x = (i % 8192) * slope;
    const SamplePair y = scanner_process(b, {float(x), float(x)});
    ASSERT_EQ(y.left, y.right) << i;  // one sweep for both channels
    if (i % 8192 > 200 && i > 4800) delays.push_back((x - double(y.left)) / slope);
  }
  const auto [lo, hi] = std::minmax_element(delays.begin(), delays.end());
  EXPECT_NEAR(*lo, 0.00005 * sr, 0.5);
  EXPECT_NEAR(*hi, (2.0 * 0.00065 + 0.00005) * sr, 0.5);
}

TEST(ScannerBlock, DepthJumpTakesThreeSecondsAndAResetBringsItAtOnce) {
  ScannerBlock b = make(48000.0, 7.0, 0.0);
  scanner_set_param(b, 1, 1.5);
  for (int i = 0; i < 48000 * 29 / 10; ++i) scanner_tick(b);
  EXPECT_LT(b.depth_applied, 0.0015 * 0.98);
  for (int i = 0; i < 48000 / 10 + 16; ++i) scanner_tick(b);
  EXPECT_NEAR(b.depth_applied, 0.0015, 1e-12);

  ScannerBlock r = make(48000.0, 7.0, 0.0);
  scanner_process(r, {0.5f, 0.5f});
  scanner_set_param(r, 1, 1.5);
  scanner_reset(r);
  EXPECT_EQ(r.depth_applied, 0.0015);
  EXPECT_TRUE(scanner_at_rest(r));
}

// Depth 0 holds the delay at 0.05 ms: 0.4 samples at 8 kHz, read by the linear
// step between the newest two samples.
TEST(ScannerBlock, ShortDelayInterpolatesTheNewestTwoSamples) {
  ScannerBlock b = make(8000.0, 7.0, 0.0);
  float previous = 0.0f;
  for (int i = 0; i < 200; ++i) {
    const float x = float(std::sin(0.1 * i));
    const SamplePair y = scanner_process(b, {x, x});
    EXPECT_NEAR(b.delay_samples, 0.4, 1e-12);
    EXPECT_EQ(y.left, x + (previous - x) * float(b.delay_samples)) << i;
    previous = x;
  }
}

TEST(ScannerBlock, ChainSleepsOnceTheLinesHoldSilence) {
  Chain chain = test::build_ok(ChainSpec{{test::default_block(BlockKind::Scanner)}, 1});
  for (int i = 0; i < 1000; ++i) chain_process(chain, {0.3f, -0.3f}, KeySignals{});
  int frames = 0;
  while (!chain.sleeping && frames < 4800) {
    chain_process(chain, {0.0f, 0.0f}, KeySignals{});
    ++frames;
  }
  EXPECT_TRUE(chain.sleeping);
  EXPECT_EQ(frames, 384);  // the first quiet test after the 256-sample line has emptied
}

}  // namespace
}  // namespace vorn
