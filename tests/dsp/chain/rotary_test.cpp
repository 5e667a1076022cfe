/*
 * Checks the rotary speaker block: its gain normalisers, the switch between slow and fast, the
 * rotor speeds heard in the output, Doppler, width and reset. Rotor speed and pitch wobble are not
 * read from the block but measured from rendered tones, by the level envelope and by zero
 * crossings. Parameters are set by index on top of the defaults, so these tests depend on the
 * order of the block's parameter list.
 */
#include "dsp/src/chain/rotary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/src/chain/mod_kinds.h"
#include "tests/dsp/chain/chain_test_util.h"
#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

std::vector<double> defaults() {
  std::vector<double> v;
  for (const ParamDescriptor& d : block_params(BlockKind::Rotary, {})) v.push_back(d.default_value);
  return v;
}

// Works on a copy, so calls can be nested to change several parameters. The indices used below are
// 0 speed, 1 slow horn speed, 9 Doppler, 10 width and 12 reflection.
std::vector<double> with(std::vector<double> v, uint32_t j, double x) {
  v[j] = x;
  return v;
}

TEST(RotaryBlock, NormalisersMakeEachPatternUnitPower) {
  EXPECT_NEAR(rotary_drum_normaliser(), 1.29777, 1e-5);
  EXPECT_NEAR(rotary_drum_normaliser(), 1.0 / std::sqrt(0.59375), 1e-12);
  struct Case {
    double reflection, gain;
  };
  // The gains fit 1.67381 / sqrt(1 + r * r), the reflection adding its own power to the direct
  // sound: r = 0.4 gives 1.67381 / 1.0770 = 1.5541.
  for (const Case c : {Case{0.0, 1.67381}, Case{0.4, 1.55409}, Case{1.0, 1.18356}})
    EXPECT_NEAR(rotary_horn_normaliser(c.reflection), c.gain, 1e-5) << c.reflection;
}

TEST(RotaryBlock, SpeedSwitchesWithHysteresis) {
  RotaryBlock b = rotary_new(kRate, defaults(), 1);
  // Runs 0.2 s of silence after the change so that it can take effect before the state is read.
  // The calls share one block and their order matters: 0.5 gives fast or slow depending on what
  // came before.
  auto settle = [&](double speed) {
    rotary_set_param(b, 0, speed);
    for (int i = 0; i < 9600; ++i) rotary_process(b, {0.0f, 0.0f});
    return b.fast;
  };
  EXPECT_FALSE(b.fast);
  EXPECT_FALSE(settle(0.54));
  EXPECT_TRUE(settle(0.56));
  EXPECT_TRUE(settle(0.5));  // between the thresholds it stays fast
  EXPECT_TRUE(settle(0.46));
  EXPECT_FALSE(settle(0.44));
  EXPECT_FALSE(settle(0.5));  // ... and stays slow
  // Starting fast takes the fast speeds at once.
  const RotaryBlock f = rotary_new(kRate, with(defaults(), 0, 1.0), 1);
  EXPECT_TRUE(f.fast);
  EXPECT_EQ(f.horn.speed, 6.75);
  EXPECT_EQ(f.drum.speed, 5.7);
}

// Frequency of the level modulation of the left output for a steady tone:
// the rectified output through two 20 Hz one-poles, taken every 1 ms and
// autocorrelated.
double modulation_hz(std::vector<double> values, double tone_hz, double near_hz) {
  RotaryBlock b = rotary_new(kRate, values, 7);
  std::vector<float> envelope;
  // Two poles at 20 Hz smooth away the ripple of the rectified tone, which lies at twice its
  // frequency (300 Hz for the 150 Hz tone), and let the rotor rates of a few Hz through.
  const double pole = std::exp(-2.0 * std::numbers::pi * 20.0 / kRate);
  double e1 = 0.0, e2 = 0.0;
  for (int i = 0; i < int(kRate) * 3; ++i) {
    const float x = float(0.5 * std::sin(2.0 * std::numbers::pi * tone_hz * i / kRate));
    const SamplePair y = rotary_process(b, {x, x});
    e1 = std::fabs(y.left) + (e1 - std::fabs(y.left)) * pole;
    e2 = e1 + (e2 - e1) * pole;
    // One value per millisecond, so lags count in ms at a rate of 1000 Hz; the first 100 ms are
    // dropped while the filters settle.
    if (i % 48 == 47 && i > 4800) envelope.push_back(float(e2));
  }
  double mean = 0.0;
  for (float e : envelope) mean += e;
  mean /= double(envelope.size());
  // A constant level would correlate at every lag and hide the peak at the rotor's period.
  for (float& e : envelope) e -= float(mean);
  // Lags within a fifth of the expected period either way, clear of its multiples.
  return test::autocorrelation_hz(envelope, 1000.0, 0, envelope.size(), size_t(800.0 / near_hz),
                                  size_t(1250.0 / near_hz));
}

TEST(RotaryBlock, HornAndDrumSpeedsShowInTheOutputModulation) {
  struct Case {
    double speed, horn_slow, tone_hz, rotor_hz;
  };
  // The tone picks the rotor, 4000 Hz for the horn and 150 Hz for the drum. For 6.75 Hz the lags
  // searched run from 118 to 185 ms, which also covers the drum's period of 175 ms, so it is the 2
  // percent tolerance that tells the two apart.
  const Case cases[] = {
      {1.0, 0.8, 4000.0, 6.75},  // horn band, fast
      {1.0, 0.8, 150.0, 5.7},    // drum band, fast
      {0.0, 3.0, 4000.0, 3.0},   // horn band, slow (at its top slow speed, to fit the window)
  };
  for (const Case& c : cases) {
    const auto v = with(with(defaults(), 0, c.speed), 1, c.horn_slow);
    EXPECT_NEAR(modulation_hz(v, c.tone_hz, c.rotor_hz), c.rotor_hz, c.rotor_hz * 0.02)
        << c.tone_hz << " " << c.speed;
  }
}

// Spread of the tone's frequency measured over 10 ms windows, relative.
double frequency_wobble(double doppler) {
  auto v = with(with(with(defaults(), 0, 1.0), 9, doppler), 12, 0.0);  // no reflection comb
  RotaryBlock b = rotary_new(kRate, v, 3);
  std::vector<float> out;
  for (int i = 0; i < int(kRate); ++i) {
    const float x = float(0.5 * std::sin(2.0 * std::numbers::pi * 2000.0 * i / kRate));
    out.push_back(rotary_process(b, {x, x}).left);
  }
  double lo = 1e9, hi = 0.0;
  // Each window holds 20 periods of the 2000 Hz tone. The windows span 0.9 s, about six turns of
  // the fast horn, so both extremes of the pitch are caught.
  for (int w = 4800; w + 480 <= int(out.size()); w += 480) {
    const std::vector<float> win(out.begin() + w, out.begin() + w + 480);
    const double hz = test::zero_crossing_hz(win, kRate);
    lo = std::min(lo, hz);
    hi = std::max(hi, hz);
  }
  return (hi - lo) / 2000.0;
}

TEST(RotaryBlock, DopplerZeroLeavesNoPitchModulation) {
  // Shows first that the measurement does see Doppler, by more than 30 Hz in 2000; the limit
  // without it is 6 Hz.
  EXPECT_GT(frequency_wobble(1.0), 0.015);
  EXPECT_LT(frequency_wobble(0.0), 0.003);
}

TEST(RotaryBlock, WidthZeroGivesEqualChannels) {
  RotaryBlock b = rotary_new(kRate, with(with(defaults(), 10, 0.0), 0, 1.0), 2);
  for (int i = 0; i < 20000; ++i) {
    const float x = float(std::sin(0.07 * i) + 0.3 * std::sin(0.003 * i));
    const SamplePair y = rotary_process(b, {x, -0.2f * x});
    ASSERT_EQ(y.left, y.right) << i;
  }
}

TEST(RotaryBlock, ResetRestsAtOnceAndTheRotorsKeepTurning) {
  RotaryBlock b = rotary_new(kRate, defaults(), 2);
  for (int i = 0; i < 2000; ++i) rotary_process(b, {0.4f, 0.1f});
  EXPECT_FALSE(rotary_at_rest(b));
  // Reset clears the sound but must leave phase and speed alone. The idle tick then has to move
  // the phase, so the rotors turn on even when no audio is processed.
  const double phase = b.horn.phase, speed = b.horn.speed;
  rotary_reset(b);
  EXPECT_TRUE(rotary_at_rest(b));
  EXPECT_EQ(b.horn.phase, phase);
  EXPECT_EQ(b.horn.speed, speed);
  rotary_idle_tick(b);
  EXPECT_NE(b.horn.phase, phase);
  EXPECT_EQ(rotary_tail_length(b), 1472u);
  // The horn line grows with the rate and is rounded up to a power of two: a sixth of 256 is about
  // 43, and 8000 Hz gets 64.
  EXPECT_EQ(b.horn_line.length, 256u);
  EXPECT_EQ(rotary_new(8000.0, defaults(), 1).horn_line.length, 64u);
}

}  // namespace
}  // namespace vorn
