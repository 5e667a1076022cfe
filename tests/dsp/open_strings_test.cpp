/*
 * Tunes a string bank from small hand-built piano models and compares its coefficients with values
 * worked out here. Tuning picks the modes and fills the base rotation and decay arrays;
 * open_strings_set_pedal then derives the damped rotation c from them, the pedal position and the
 * held keys. A change to pedal or held therefore shows in c after another set_pedal call.
 */
#include "dsp/src/open_strings.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/dsp/piano_fixture.h"

namespace vorn {
namespace {

TEST(OpenStrings, TuningTakesTheLoudestModeLaterWinningATie) {
  PianoKey key = test::piano_plain_key(60, 261.6f, 4);
  key.partials[0] = test::piano_row(261.6f, 4, 3);
  // Modes 1 and 2 now tie at gain 0.9. The later one wins, and its offset of 1 Hz gives the 262.6
  // Hz tested below.
  key.partials[0].modes[0].gain = 0.2f;
  key.partials[0].modes[1] = {0.5f, 4, 0.9f, 0};
  key.partials[0].modes[2] = {1.0f, 4, 0.9f, 0};
  key.partials.push_back(test::piano_row(6000, 4));  // above 5000 Hz: not taken
  PianoModel model = test::piano_fixture_model({key});
  ASSERT_EQ(model.keys.size(), 1u);
  model.keys[0].partials[0].modes[2].t60 = 0;  // the tables refuse it; the bank copes
  OpenStrings bank = open_strings_new(48000);
  open_strings_tune(bank, model);
  ASSERT_EQ(bank.mode_count, 1u);
  EXPECT_NEAR(bank.base_s[0], std::sin(262.6 * 6.283185307179586 / 48000), 1e-6);
  EXPECT_FLOAT_EQ(bank.decay[0], 6.907755f);  // t60 0 counts as one second
  EXPECT_EQ(bank.damped[60], 1);              // no damper group at all: damped
  EXPECT_EQ(bank.tuned_for, &model);
}

TEST(OpenStrings, PedalLiftsTheDampers) {
  struct Case {
    float pedal, factor;
  };
  for (const Case c :
       {Case{0, 1}, Case{0.1f, 1.0f / 3}, Case{0.15f, 0}, Case{0.5f, 0}, Case{NAN, 1}}) {
    EXPECT_NEAR(open_strings_damper_factor(c.pedal), c.factor, 1e-6) << c.pedal;
  }
  const PianoModel model = test::piano_fixture_model({test::piano_plain_key(60, 261.6f, 2)});
  OpenStrings bank = open_strings_new(48000);
  open_strings_tune(bank, model);
  bank.pedal = 0.1f;
  open_strings_set_pedal(bank);
  // Decay rates add up: 6.907755 / 2 is the string's own 60 dB fall over 2 s, and a pedal at 0.1
  // leaves 1 - 0.1 / 0.15 = 1/3 of the dampers' 30, so r is about 13.45.
  const float r = 6.907755f / 2 + 30.0f / 3;
  EXPECT_NEAR(bank.c[0], bank.base_c[0] * std::exp(-r / 48000), 1e-7);
  // A held key takes a fixed 69 in place of the pedal's share of 10.
  bank.held[60] = 1;
  open_strings_set_pedal(bank);
  EXPECT_NEAR(bank.c[0], bank.base_c[0] * std::exp(-(6.907755f / 2 + 69) / 48000), 1e-7);
}

TEST(OpenStrings, BankHoldsAtMost528Modes) {
  std::vector<PianoKey> keys;
  for (int m = 0; m < 100; ++m) {
    PianoKey k = test::piano_plain_key(std::uint8_t(m), 50, 4);
    // Eight partials per key over 100 keys exceed both limits, six modes per key and 88 x 6 = 528
    // in total.
    for (int q = 1; q < 8; ++q) k.partials.push_back(test::piano_row(50.0f * (q + 1), 4));
    keys.push_back(k);
  }
  const PianoModel model = test::piano_fixture_model(keys);
  ASSERT_EQ(model.keys.size(), 100u);
  OpenStrings bank = open_strings_new(48000);
  open_strings_tune(bank, model);
  EXPECT_EQ(bank.mode_count, 528u);
  EXPECT_EQ(bank.key[527], 87);  // the first 88 keys, six modes each
  EXPECT_TRUE(open_strings_set_pedal(bank));
}

TEST(OpenStrings, ResetSilencesButKeepsTheTuning) {
  const PianoModel model = test::piano_fixture_model({test::piano_plain_key(60, 261.6f, 2)});
  OpenStrings bank = open_strings_new(48000);
  open_strings_tune(bank, model);
  float l = 0, r = 0;
  open_strings_ring(bank, 1.0f, l, r);
  // A silent frame after the impulse leaves the string ringing by itself, so im holds motion for
  // the reset to clear.
  open_strings_ring(bank, 0.0f, l, r);
  EXPECT_NE(bank.im[0], 0.0f);
  bank.owner_assigned = 1;
  open_strings_reset(bank);
  EXPECT_EQ(bank.im[0], 0.0f);
  EXPECT_EQ(bank.owner_assigned, 0u);
  EXPECT_EQ(bank.mode_count, 1u);
}

}  // namespace
}  // namespace vorn
