/*
 * Checks what a strike sets up, from the knock bank's pulse, lag and noise bands to the choice,
 * order and start of the string modes. Some tests call resonator_piano_set_modes on a bare
 * ResonatorBank and run it sample by sample, so that the drive can be read from its state. Others
 * strike a whole piano and read its fields before a render, or measure the rendered audio. Several
 * tables hold their own index as value, so an expected level also tells which entries were read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/src/resonator_piano_state.h"
#include "tests/dsp/piano_fixture.h"
#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

constexpr float kRate = 48000.0f;

std::unique_ptr<ResonatorPiano> piano() { return std::move(resonator_piano_new(kRate).value); }

// Returns the left channel, rendered in blocks of at most 32 samples; the right is dropped.
std::vector<float> render_mono(ResonatorPiano& p, std::size_t n) {
  std::vector<float> out(n), right(n);
  for (std::size_t i = 0; i < n; i += 32) {
    const std::size_t m = std::min<std::size_t>(32, n - i);
    resonator_piano_render(p, out.data() + i, m, right.data() + i, m);
  }
  return out;
}

TEST(ResonatorBank, OneSamplePulseDrivesWithTwoAndHalfItsFraction) {
  PianoKey key = test::piano_plain_key(60, 261.6f, 5);
  key.knock.modes = {{500, 0, 1.0f, 1}};
  key.knock.noise = {{2000, 0, 0.1f, 1}};
  key.knock.pulse_s = 0.002f;
  const PianoModel model = test::piano_fixture_model({key});
  ASSERT_EQ(model.keys.size(), 1u);
  ResonatorBank bank;
  // 1e-5 s is 0.48 of a sample at 48 kHz, yet the pulse must last one whole sample, or the knock
  // would get no drive.
  resonator_piano_set_modes(bank, model.keys[0], model.rows[0], 1e-5, 0, kRate, 60, {}, false, 0);
  ASSERT_EQ(bank.pulse_length, 1u);
  float l[1] = {}, r[1] = {};
  resonator_bank_run(bank, l, r, 1);
  // The same pulse sample reaches the mode poles with weight 2 and the noise envelope with weight
  // 0.5.
  EXPECT_FLOAT_EQ(bank.pole_re[0], 2.0f * bank.pole_gain[0]);
  EXPECT_FLOAT_EQ(bank.band_env[0], 0.5f * bank.band_gain[0]);
  EXPECT_EQ(l[0], 0.0f);  // the output reads the state from before the pulse
}

TEST(ResonatorBank, PrePulseWeightSplitsTheDrive) {
  PianoKey key = test::piano_plain_key(60, 261.6f, 5);
  key.knock.modes = {{1, 0, 50.0f, 1}};  // nearly still: the state sums the drive
  key.knock.pulse_s = 0.002f;
  const PianoModel model = test::piano_fixture_model({key});
  ASSERT_EQ(model.keys.size(), 1u);
  struct Case {
    float weight;
    double after_pre, after_main;
  };
  // The pre-pulse adds the weight w in total and the main pulse adds 2 x (1 - w). For w = 0.25
  // that is 0.25 first, then 1.5 more, which makes 1.75.
  for (const Case c : {Case{1.0f, 1.0, 1.0}, Case{0.0f, 0.0, 2.0}, Case{0.25f, 0.25, 1.75}}) {
    ResonatorBank bank;
    resonator_piano_set_modes(bank, model.keys[0], model.rows[0], 1e-5, 0, kRate, 60, {}, false,
                              0);
    // Written straight into the prepared bank before its first run, so the pre-pulse lasts exactly
    // the 4 samples of that run.
    bank.pre_length = 4;
    bank.pre_weight = c.weight;
    float l[5] = {}, r[5] = {};
    resonator_bank_run(bank, l, r, 4);
    EXPECT_NEAR(bank.pole_re[0], c.after_pre, 1e-4) << c.weight;
    // The one sample that follows is the whole main pulse.
    resonator_bank_run(bank, l, r, 1);
    EXPECT_NEAR(bank.pole_re[0], c.after_main, 1e-4) << c.weight;
  }
}

TEST(ResonatorBank, LagIsCutAndBandsAtTheLimitAreSkipped) {
  struct Case {
    float lag_s;
    std::size_t lag;
    bool right;
  };
  // 0.05 s would be 2400 samples and is cut to 1023; 0.001 s is 48. The sign does not change the
  // length, it picks the delayed side.
  for (const Case c :
       {Case{0.05f, 1023, true}, Case{-0.05f, 1023, false}, Case{0.001f, 48, true}}) {
    PianoKey key = test::piano_plain_key(60, 261.6f, 5);
    // The band at 0.47 of the sample rate is left out, so the 1000 Hz band moves to index 0.
    key.knock.noise = {{0.47f * kRate, 0, 0.1f, 1}, {1000, 0, 0.1f, 1}};
    key.knock.pulse_s = 0.002f;
    key.image.knock_noise = {{0, 0, 1}, {0, 0, 1}};
    // This lag is within the model's limits and gets the key accepted; the lag of the case
    // replaces it afterwards.
    key.image.knock_lag_s = 0.001f;
    PianoModel model = test::piano_fixture_model({key});
    ASSERT_EQ(model.keys.size(), 1u) << c.lag_s;
    model.keys[0].image.knock_lag_s = c.lag_s;  // beyond what the tables admit
    ResonatorBank bank;
    resonator_piano_set_modes(bank, model.keys[0], model.rows[0], 0.002, 0, kRate, 60, {}, false,
                              0);
    EXPECT_EQ(bank.lag, c.lag) << c.lag_s;
    EXPECT_EQ(bank.lag_right, c.right) << c.lag_s;
    EXPECT_EQ(bank.band_count, 1u);
    // The pole is radius times sine. A third-octave width at 1000 Hz is 231.6 Hz, and divided by
    // 0.51 it is 454 Hz. The radius is then exp(-pi x 454 / 48000), about 0.9707, and the product
    // with sin(0.1309) is about 0.1267.
    EXPECT_FLOAT_EQ(bank.band_coef_im[0],
                    float(std::exp(-3.141592653589793 * 1000 *
                                   (std::exp2(1.0 / 6) - std::exp2(-1.0 / 6)) / 0.51 / kRate) *
                          std::sin(6.283185307179586 * 1000 / kRate)));
  }
}

TEST(ResonatorStrike, VelocityPicksTheHammerColumns) {
  PianoKey key = test::piano_plain_key(60, 261.6f, 5);
  // Column i holds i dB, so the level found names the column position that was read.
  for (int i = 0; i < 16; ++i) key.hammer.push_back(float(i));
  const PianoModel model = test::piano_fixture_model({key});
  ASSERT_EQ(model.keys.size(), 1u);
  // The position is 16 x velocity - 1: 0.5 gives column 7, and 0.53125 lies halfway between 7 and
  // 8.
  struct Case {
    float velocity;
    double level_db;
  };
  // 0 extrapolates below column 0; 1 is the last column exactly.
  for (const Case c : {Case{0.0f, -1}, Case{1.0f, 15}, Case{0.5f, 7}, Case{0.53125f, 7.5}}) {
    auto p = piano();
    ASSERT_TRUE(resonator_piano_strike(*p, model, 60, c.velocity, {0, 0, 0}, 7u));
    // Read before a render, while the strike's amplitude is still pending. Decibels become a
    // linear factor, so -1 dB is about 0.891.
    EXPECT_NEAR(p->pending[0][0], std::pow(10.0, c.level_db / 20), 1e-5) << c.velocity;
  }
}

TEST(ResonatorStrike, QuietModesAreDroppedAndTheRestKeepTheirOrder) {
  PianoKey key = test::piano_plain_key(60, 261.6f, 5);
  // Of five modes two survive. -141 dB is about 8.9e-8, under the 1e-7 limit, and the last row
  // lies at 22560 Hz, too near half the sample rate.
  key.partials = {test::piano_row(261.6f, 5, 2), test::piano_row(523.0f, 5, 1, -141),
                  test::piano_row(800.0f, 5, 1), test::piano_row(0.47f * kRate, 5, 1)};
  key.partials[0].modes[1].gain = 1e-8f;  // below 1e-7 after the row level
  const PianoModel model = test::piano_fixture_model({key});
  ASSERT_EQ(model.keys.size(), 1u);
  auto p = piano();
  ASSERT_TRUE(resonator_piano_strike(*p, model, 60, 0.5625f, {0, 0, 0}, 1u));
  ASSERT_EQ(p->mode_count, 2u);
  EXPECT_NEAR(p->angle[0], 6.283185307179586 * 261.6 / kRate, 1e-6);
  EXPECT_NEAR(p->angle[1], 6.283185307179586 * 800 / kRate, 1e-6);
  // The slots after the two live modes must hold zero coefficients, not leftovers.
  for (std::size_t i = 2; i < 8; ++i) EXPECT_EQ(p->coef_re[i], 0.0f);
  // Striking a note without a key fails, and it also leaves the piano silent although the strike
  // before it had set up modes.
  EXPECT_FALSE(resonator_piano_strike(*p, model, 61, 0.5f, {0, 0, 0}, 1u));
  EXPECT_FALSE(resonator_piano_is_sounding(*p));
}

TEST(ResonatorStrike, ModeSortIsByStartThenIndex) {
  const std::uint32_t start[] = {5, 1, 5, 0, 1, 3};
  std::uint16_t order[] = {0, 1, 2, 3, 4, 5};
  // Only the indices move; start is read through them. The equal starts at 1 and 4, and at 0 and
  // 2, keep their index order.
  piano_mode_sort(order, 6, start);
  const std::uint16_t expected[] = {3, 1, 4, 5, 0, 2};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(order[i], expected[i]);
}

TEST(ResonatorStrike, FeltTableInterpolatesAndRampsFromZero) {
  std::vector<float> t(16);
  // Read as four felt rows of four velocity columns, entry = 4 x row + column.
  for (int i = 0; i < 16; ++i) t[i] = float(i);
  struct Case {
    double felt, velocity, db;
  };
  // Felt 0.25 is row 0 and 0.5 is row 1; below 0.25 the row 0 value shrinks towards zero, so 0.125
  // at full velocity gives half of 3. Felt 0.625 is row 1.5, hence 6 at column 0. Values outside
  // the table take its edge, as felt 2 does.
  for (const Case c : {Case{0.0, 0.5, 0}, Case{0.125, 0.2, 0}, Case{0.25, 0.2, 0},
                       Case{0.25, 1.5, 3}, Case{0.5, 0.6875, 5.5}, Case{0.625, 0.3125, 6},
                       Case{2.0, 1.0, 15}, Case{0.125, 1.0, 1.5}}) {
    EXPECT_NEAR(felt_table_lookup(t.data(), 16, c.felt, c.velocity), c.db, 1e-9)
        << c.felt << " " << c.velocity;
  }
  // A table of any other size, here 15, gives 0 dB.
  EXPECT_EQ(felt_table_lookup(t.data(), 15, 1, 1), 0.0);
}

TEST(ResonatorStrike, OneModeRingsAtItsFrequencyWithItsT60) {
  const float hz = 440.0f, t60 = 2.0f;
  const PianoModel model = test::piano_fixture_model({test::piano_plain_key(69, hz, t60)});
  ASSERT_EQ(model.keys.size(), 1u);
  auto p = piano();
  ASSERT_TRUE(resonator_piano_strike(*p, model, 69, 0.5625f, {0, 0, 0}, 3u));
  const std::vector<float> out = render_mono(*p, 96000);
  EXPECT_NEAR(test::zero_crossing_hz(out, kRate, 100), hz, hz * 1e-4);
  // The windows start one second apart, so 20 log10(a / b) is the fall in dB per second: 30 dB for
  // a T60 of 2 s.
  const double a = test::rms(out, 4800, 9600), b = test::rms(out, 52800, 57600);
  const double measured = 60.0 * 1.0 / (20.0 * std::log10(a / b));
  EXPECT_NEAR(measured, t60, 0.01 * t60);
}

TEST(ResonatorStrike, SeedEqualToAConstantKeepsTheConstant) {
  const PianoModel model = test::piano_fixture_model({test::piano_plain_key(60, 261.6f, 5)});
  auto p = piano();
  // The seed is the very value expected in noise_a, so mixing the two must not cancel to zero.
  resonator_piano_strike(*p, model, 60, 0.5f, {0, 0, 0}, 0x9E3779B9u);
  EXPECT_EQ(p->knock.noise_a, 0x9E3779B9u);
  EXPECT_NE(p->knock.noise_b, 0u);
}

TEST(ResonatorStrike, ArrivalStartsHighPartialsFirst) {
  PianoKey key = test::piano_plain_key(36, 65.4f, 5);
  // The rows are neither rising nor falling in frequency, so the order expected below differs from
  // both the index order and its reverse.
  key.partials = {test::piano_row(65.4f, 5), test::piano_row(2000.0f, 5),
                  test::piano_row(700.0f, 5)};
  key.arrival = {65.4f, 0.01f, 0.3f};
  key.delay_s = 0.007f;
  key.rise_s = 0.001f;
  const PianoModel model = test::piano_fixture_model({key});
  ASSERT_EQ(model.keys.size(), 1u);
  auto p = piano();
  ASSERT_TRUE(resonator_piano_strike(*p, model, 36, 0.5f, {0, 0, 0}, 1u));
  ASSERT_EQ(p->mode_count, 3u);
  // Mode 1 (2 kHz) arrives first, then mode 2, then the fundamental.
  EXPECT_EQ(p->order[0], 1);
  EXPECT_EQ(p->order[1], 2);
  EXPECT_EQ(p->order[2], 0);
  // Starts count from the earliest arrival; the wait common to the modes is kept in
  // start_countdown.
  EXPECT_EQ(p->start[1], 0u);
  // Countdown plus start is the full onset: the 7 ms delay scaled by the mode's arrival factor, in
  // rounded samples.
  EXPECT_EQ(p->start_countdown + p->start[0],
            std::uint32_t(std::round(0.007 * model.rows[0].arrival_factor[0] * kRate)));
  EXPECT_EQ(p->rise[0], 48u);
  // The knock's pre-pulse takes the unscaled delay, 0.007 x 48000 = 336 samples.
  EXPECT_EQ(p->knock.pre_length, 336u);
  EXPECT_FALSE(resonator_bank_has_content(p->knock));
}

TEST(ResonatorStrike, AKnockOnlyKeyRendersItsKnock) {
  PianoKey key = test::piano_plain_key(60, 261.6f, 5);
  // -150 dB is about 3e-8, below the mode limit, so no string mode is left and yet the strike must
  // succeed.
  key.partials[0].level_db = -150;
  key.knock.modes = {{400, 0, 0.05f, 1}};
  key.knock.pulse_s = 0.001f;
  const PianoModel model = test::piano_fixture_model({key});
  auto p = piano();
  ASSERT_TRUE(resonator_piano_strike(*p, model, 60, 0.5625f, {0, 0, 0}, 1u));
  EXPECT_EQ(p->mode_count, 0u);
  const std::vector<float> out = render_mono(*p, 4800);
  EXPECT_GT(test::rms(out, 0, 480), 1e-4);
  EXPECT_NEAR(test::zero_crossing_hz(out, kRate, 200), 400, 2);
  // One more second is twenty times the knock's T60 of 0.05 s.
  render_mono(*p, 48000);
  EXPECT_FALSE(resonator_piano_is_sounding(*p));  // the pruned knock ends the note
}

}  // namespace
}  // namespace vorn
