/*
 * Checks the transient shaper by feeding it steady levels and reading the gain from output over
 * input. The block keeps fast, slow and hold followers of the level; their differences drive the
 * attack and sustain gains, so a steady level ends at unity and a jump or drop does not. Each test
 * therefore sets up a level history first and then looks at the gain.
 */
#include "dsp/src/chain/transient.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

TransientBlock make(double attack_db, double sustain_db, double speed = 0.012,
                    double release = 0.25) {
  const double values[] = {attack_db, sustain_db, speed, release, 1.0};
  return transient_new(kRate, values);
}

// Gain in dB the block applies to a steady input x at sample i.
double gain_db(float in, SamplePair out) { return 20.0 * std::log10(double(out.left) / in); }

TEST(TransientBlock, NeutralSettingsAndTinyInputsPassExactly) {
  struct Case {
    double attack, sustain;
    float level;
  };
  // The last two cases use the strongest opposite settings but peak below 1e-6, where the block
  // must return its input bit for bit.
  for (const Case c : {Case{0, 0, 0.7f}, Case{18, -18, 5e-7f}, Case{-18, 18, 9e-7f}}) {
    TransientBlock b = make(c.attack, c.sustain);
    for (int i = 0; i < 4000; ++i) {
      const float x = c.level * float(std::sin(0.03 * i));
      const SamplePair y = transient_process(b, {x, -x});
      ASSERT_EQ(y.left, x) << c.attack << " " << i;
      ASSERT_EQ(y.right, -x);
    }
  }
}

TEST(TransientBlock, AttackBoostsTheOnsetThenReturnsToUnity) {
  TransientBlock b = make(12.0, 0.0);
  double peak = 0.0;
  SamplePair last{};
  for (int i = 0; i < 24000; ++i) {
    last = transient_process(b, {0.25f, 0.25f});
    if (i < 2000) peak = std::max(peak, gain_db(0.25f, last));
  }
  EXPECT_GT(peak, 8.0);
  EXPECT_LE(peak, 12.0 + 1e-9);
  // After half a second at one level the followers have met again, so the boost is gone.
  EXPECT_NEAR(gain_db(0.25f, last), 0.0, 0.05);

  TransientBlock cut = make(-12.0, 0.0);
  double low = 0.0;
  for (int i = 0; i < 2000; ++i)
    low = std::min(low, gain_db(0.25f, transient_process(cut, {0.25f, 0.25f})));
  EXPECT_LT(low, -8.0);
}

TEST(TransientBlock, SustainCutsTheDecayOnceHoldLeadsByTwelveDecibels) {
  TransientBlock b = make(0.0, -12.0, 0.005, 1.0);
  for (int i = 0; i < 24000; ++i) transient_process(b, {0.5f, 0.5f});
  // The note stops into a quiet tail: the fast follower drops, the hold stays up.
  double g = 0.0;
  // From 0.5 to 0.001 is a fall of 54 dB. In 0.2 s the 5 ms follower gets down there while the 1 s
  // release holds the other up, far past the 12 dB lead that gives the full cut.
  for (int i = 0; i < 9600; ++i) g = gain_db(0.001f, transient_process(b, {0.001f, 0.001f}));
  EXPECT_NEAR(g, -12.0, 0.3);
}

TEST(TransientBlock, SpeedChangesAtOnceAndResetClearsTheFollowers) {
  TransientBlock b = make(12.0, 0.0, 0.05);
  const double before = b.a_speed_rise;
  transient_set_param(b, 2, 0.002);
  // No sample runs in between, so the coefficient cannot be gliding. The time is 25 times shorter,
  // and more than tenfold is asked for.
  EXPECT_GT(b.a_speed_rise, before * 10.0);
  EXPECT_EQ(b.a_speed_rise, b.a_speed_fall);
  for (int i = 0; i < 100; ++i) transient_process(b, {0.5f, 0.5f});
  transient_reset(b);
  EXPECT_EQ(b.fast, 0.0);
  EXPECT_EQ(b.slow, 0.0);
  EXPECT_EQ(b.hold, 0.0);
  EXPECT_EQ(b.gain_db, 0.0);
}

}  // namespace
}  // namespace vorn
