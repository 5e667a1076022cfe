/*
 * Checks the amp block by feeding it sample by sample: silence must stay exactly zero, the level
 * must hold across drive settings, and distortion must grow with input level. Blocks come from
 * make, and their state carries over between amp_process calls, so each level or distortion
 * reading starts on a fresh block. Readings use only the second half of a one-second run, after
 * the start-up has passed.
 */
#include "dsp/src/chain/amp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tests/dsp/chain/chain_test_util.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

// The array is positional: drive comes first and sag fifth. The other five entries stay fixed, so
// tests differ only in what they pass.
AmpBlock make(uint8_t cabinet, double drive_db = 12.0, double sag = 0.3) {
  const double values[] = {drive_db, 0.5, 0.5, 0.5, sag, 0.0, 1.0};
  return amp_new(kRate, cabinet, values);
}

// RMS of the output over the second half of a second of a sine.
double sine_rms(AmpBlock& b, double hz, double amp) {
  double sum = 0.0;
  for (int i = 0; i < 48000; ++i) {
    const float x = float(amp * std::sin(2.0 * std::numbers::pi * hz * i / kRate));
    const SamplePair y = amp_process(b, {x, x});
    EXPECT_TRUE(std::isfinite(y.left));
    // The 24000 samples kept hold whole cycles of the tones used (110 at 220 Hz, 500 at 1000 Hz),
    // so no partial cycle skews the mean.
    if (i >= 24000) sum += double(y.left) * y.left;
  }
  return std::sqrt(sum / 24000);
}

TEST(AmpBlock, SilenceGivesExactZeroFromTheFirstSampleAndAfterAReset) {
  for (uint8_t cabinet : {0, 1, 2, 3}) {
    AmpBlock b = make(cabinet, 36.0, 1.0);
    for (int i = 0; i < 2000; ++i) {
      const SamplePair y = amp_process(b, {0.0f, 0.0f});
      ASSERT_EQ(y.left, 0.0f) << int(cabinet) << " " << i;
      ASSERT_EQ(y.right, 0.0f);
    }
    // Run only to load the block with signal, so that the reset has state to clear; the RMS is not
    // needed.
    sine_rms(b, 220.0, 0.5);
    amp_reset(b);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(amp_process(b, {0.0f, 0.0f}).left, 0.0f) << i;
  }
}

TEST(AmpBlock, LatencyTailAndCabinetLevelAtOneKilohertz) {
  EXPECT_EQ(block_latency(BlockKind::Amp, {}, kRate), 128u);
  Chain chain = test::build_ok(ChainSpec{{test::default_block(BlockKind::Amp)}});
  ASSERT_EQ(chain.tails.size(), 1u);
  EXPECT_EQ(chain.tails[0], 9856u);
  for (uint8_t cabinet : {0, 1, 2}) {
    const AmpBlock b = make(cabinet);
    EXPECT_NEAR(amp_cabinet_gain(cabinet, kRate, 1000.0) * b.cabinet_correction, 1.0, 1e-12);
    EXPECT_LT(amp_cabinet_gain(cabinet, kRate, 12000.0), 0.1)
        << int(cabinet);  // the speaker's roll-off
  }
  EXPECT_EQ(make(3).cabinet_correction, 1.0);
}

TEST(AmpBlock, TheLevelMatchKeepsAQuietSignalAtOneLevelWhateverTheDrive) {
  double first = 0.0;
  for (double drive : {0.0, 12.0, 24.0, 36.0}) {
    AmpBlock b = make(3, drive, 0.0);
    const double db = 20.0 * std::log10(sine_rms(b, 1000.0, 0.01));
    // Drive 0 must stay first in the list, because it sets the reference for the later drives.
    if (drive == 0.0) first = db;
    EXPECT_NEAR(db, first, 0.5) << drive;
    EXPECT_GE(b.compensation, 0.5);
    EXPECT_LE(b.compensation, 64.0);
  }
}

// Share of the output's power that is not the 200 Hz fundamental.
double distortion(double amp) {
  AmpBlock b = make(3, 36.0, 0.0);
  double c = 0.0, s = 0.0, all = 0.0;
  const int n = 48000;
  for (int i = 0; i < n; ++i) {
    const double ph = 2.0 * std::numbers::pi * 200.0 * i / kRate;
    const double y = amp_process(b, {float(amp * std::sin(ph)), float(amp * std::sin(ph))}).left;
    if (i < n / 2) continue;
    // Correlating with both cosine and sine catches the fundamental at any phase, so the block's
    // delay does not count as distortion.
    c += y * std::cos(ph);
    s += y * std::sin(ph);
    all += y * y;
  }
  // For a pure sine of amplitude A over N samples, c * c + s * s is (A * N / 2)^2, so this gives
  // A^2 * N / 2, the same as all, and the share returned is 0.
  const double fundamental = 2.0 * (c * c + s * s) / (n / 2);
  return 1.0 - fundamental / all;
}

TEST(AmpBlock, DriveDistortsLoudInputsAndTheShaperMeetsItsPieces) {
  EXPECT_LT(distortion(0.001), 0.01);
  EXPECT_GT(distortion(0.5), 0.05);
  // Beyond the clamp the antiderivative rises with slope 1: the shaped value is 1.
  EXPECT_NEAR(rational_tanh_antiderivative(5.0) - rational_tanh_antiderivative(4.0), 1.0, 1e-12);
  // The difference above would hold for any constant of integration; these absolute values pin the
  // constant too.
  EXPECT_NEAR(rational_tanh_antiderivative(3.0), 6.742841636165626, 1e-12);
  EXPECT_NEAR(rational_tanh_antiderivative(0.15), 4.405661841124039, 1e-12);
  EXPECT_NEAR(rational_tanh_slope(0.15).slope, 0.9802474000841777, 1e-9);
}

}  // namespace
}  // namespace vorn
