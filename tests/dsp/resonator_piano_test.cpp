/*
 * Checks how piano keys are accepted and turned into the values that a strike later reads.
 * piano_model_new tests the keys against their limits, builds one row per key and indexes both by
 * MIDI number. The limit tests start from good_key and change one thing at a time, so a refusal
 * points at that change. The later tests call piano_model_banks directly, which lets them use keys
 * that were never put through the limit checks. Its per-mode lists are flat: the modes of the
 * partial rows come first, then those of the body rows.
 */
#include "dsp/src/resonator_piano.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace vorn {
namespace {

// Comparisons such as < and > are false for NaN, so a limit written only as "too large or too
// small" would let it pass. The cases below guard against that.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Mode i is detuned by 0.1 x i and has T60 5, gain 1 and phase 0, so the first mode sits exactly
// at hz. Slots after the last mode keep their defaults, and modes may not exceed the size of the
// array.
PianoPartial row(float hz, std::uint8_t modes) {
  PianoPartial p;
  p.hz = hz;
  p.level_db = -10;
  p.mode_count = modes;
  for (std::size_t i = 0; i < modes; ++i) p.modes[i] = {0.1f * float(i), 5.0f, 1.0f, 0.0f};
  return p;
}

// Both sides get the same gain and opposite angles: pan(-1, 0.2) is {-1, 0.2, -1, -0.2}.
PianoPan pan(float g = 0, float a = 0) { return {g, a, g, -a}; }

// A key that passes every limit, with something in every group so that each
// mutation below reaches its test.
PianoKey good_key(std::uint8_t midi = 60) {
  PianoKey k;
  k.midi = midi;
  // The number of rows here fixes the length of other lists below: damper rates, hammer, voicing,
  // strip and image entries. Change them together.
  k.partials = {row(261.6f, 2), row(523.5f, 2)};
  k.body = {row(120, 2)};
  k.excitation = {15, 3, 0.75f, 0.0006f, 0.3f, 2};
  k.knock.modes = {{200, -30, 0.5f, 1}, {400, -32, 0.3f, -1}};
  k.knock.noise = {{1000, -40, 0.05f, 1}};
  k.knock.pulse_s = 0.002f;
  k.knock.pulse_exponent = 0.3f;
  k.knock.slope_db = 20;
  PianoImageEntry one;
  one.pans[0] = pan(-1, 0.2f);
  // A single pan serves both modes of its row.
  one.pan_count = 1;
  k.image.partials = {one, one};
  k.image.body = {one};
  k.image.knock_modes = {pan(), pan()};
  k.image.knock_noise = {{0, 0, 0.5f}};
  k.longitudinal.modes = {{3800, -20, 0.3f}};
  k.longitudinal.spread_hz = 700;
  k.arrival = {258, 0.00037f, 0.3f};
  k.damper.damped = true;
  // A damped key needs one rate per partial row and one per body row, and zero is an allowed rate.
  k.damper.partials = {20, 30};
  k.damper.body = {0};
  k.damper.delay_s = 0.02f;
  k.damper.landing_s = 0.01f;
  k.damper.thump_db = -30;
  k.damper.thump_pulse_s = 0.01f;
  // 16 values per partial row, so two rows need 32; strip follows the same rule, and voicing has
  // one pair per row.
  k.hammer.assign(32, 1.0f);
  k.voicing = {{0, 0}, {1, 2}};
  k.strip.assign(32, -3.0f);
  // These 16 values and the two in voicing_contact do not depend on the number of rows.
  k.strip_contact.assign(16, 0.5f);
  k.voicing_contact = {-0.3f, -0.3f};
  k.rise_s = 0.001f;
  k.delay_s = 0.002f;
  k.velocity_curve_db = -13.7f;
  return k;
}

// Reduces the result to pass or fail. Tests that need the error or the model call piano_model_new
// themselves.
bool accepted(std::vector<PianoKey> keys, float reference = 0.5625f) {
  return piano_model_new(std::move(keys), reference).ok();
}

TEST(PianoModel, ReferenceVelocityRange) {
  struct Case { float v; bool ok; };
  // Both ends of the range are allowed. 1.0000001f rounds to the next float above 1, so it is the
  // smallest possible excess.
  const Case cases[] = {{0, true}, {1, true}, {0.5625f, true}, {1.0000001f, false}, {-0.0001f, false}, {kNaN, false}};
  for (const Case& c : cases) {
    EngineResult<PianoModel> r = piano_model_new({good_key()}, c.v);
    EXPECT_EQ(r.ok(), c.ok) << c.v;
    if (!c.ok) {
      EXPECT_EQ(r.error(), EngineError::InvalidParameter);
    }
  }
}

TEST(PianoModel, KeyLimits) {
  struct Case {
    const char* what;
    std::function<void(PianoKey&)> change;
    bool ok;
  };
  // Changing the row count alone would break the lists tied to it and fail for the wrong reason.
  // The damper must keep one rate per row because the key is damped; the other lists may be empty,
  // so they are cleared.
  auto rows = [](PianoKey& k, std::size_t n) {
    k.partials.assign(n, row(100, 1));
    k.image.partials.clear();
    k.damper.partials.assign(n, 1);
    k.hammer.clear();
    k.voicing.clear();
    k.strip.clear();
  };
  // The same care for body rows: one damper rate each, and no image entries that could disagree
  // with the new count.
  auto body_rows = [](PianoKey& k, std::size_t n) {
    k.body.assign(n, row(100, 1));
    k.image.body.clear();
    k.damper.body.assign(n, 0);
  };
  // An image list must match its modes or be empty, and clearing it leaves the mode count as the
  // one thing under test.
  auto knock_modes = [](PianoKey& k, std::size_t n) {
    k.knock.modes.assign(n, {200, -30, 0.5f, 1});
    k.image.knock_modes.clear();
  };
  // As for the knock modes, with the noise image list cleared so that only the number of bands
  // matters.
  auto knock_noise = [](PianoKey& k, std::size_t n) {
    k.knock.noise.assign(n, {200, -30, 0.5f, 1});
    k.image.knock_noise.clear();
  };
  // Many limits come as a pair, one case on the limit and one just past it, such as 96 and 97
  // partial rows. Signed limits bound the size, so slope -120 passes while 121 does not. The name
  // is printed on failure. Lambdas that use the helpers above capture by reference, which holds
  // because the table and the helpers live in the same scope.
  const Case cases[] = {
      {"good key", [](PianoKey&) {}, true},
      {"midi 128", [](PianoKey& k) { k.midi = 128; }, false},
      {"rise 0.5", [](PianoKey& k) { k.rise_s = 0.5f; }, true},
      {"rise above 0.5", [](PianoKey& k) { k.rise_s = 0.51f; }, false},
      {"rise NaN", [](PianoKey& k) { k.rise_s = kNaN; }, false},
      {"delay 0.05", [](PianoKey& k) { k.delay_s = 0.05f; }, true},
      {"delay negative", [](PianoKey& k) { k.delay_s = -0.001f; }, false},
      {"velocity curve infinite", [](PianoKey& k) { k.velocity_curve_db = kInf; }, false},
      {"decay velocity 4", [](PianoKey& k) { k.decay_velocity_oct = -4; }, true},
      {"decay velocity 4.1", [](PianoKey& k) { k.decay_velocity_oct = 4.1f; }, false},
      {"slope 120", [](PianoKey& k) { k.excitation.slope_db = -120; }, true},
      {"slope 121", [](PianoKey& k) { k.excitation.slope_db = 121; }, false},
      {"bright 61", [](PianoKey& k) { k.excitation.bright_db = 61; }, false},
      {"bright power 4.1", [](PianoKey& k) { k.excitation.bright_power = 4.1f; }, false},
      {"contact 0.011", [](PianoKey& k) { k.excitation.contact_s = 0.011f; }, false},
      {"contact exponent negative", [](PianoKey& k) { k.excitation.contact_exponent = -0.1f; }, false},
      {"rolloff 16", [](PianoKey& k) { k.excitation.rolloff = 16; }, true},
      {"rolloff 17", [](PianoKey& k) { k.excitation.rolloff = 17; }, false},
      {"96 partial rows", [&](PianoKey& k) { rows(k, 96); }, true},
      {"97 partial rows", [&](PianoKey& k) { rows(k, 97); }, false},
      {"72 body rows", [&](PianoKey& k) { body_rows(k, 72); }, true},
      {"73 body rows", [&](PianoKey& k) { body_rows(k, 73); }, false},
      {"hammer one row short", [](PianoKey& k) { k.hammer.resize(16); }, false},
      {"hammer 161", [](PianoKey& k) { k.hammer[5] = 161; }, false},
      {"voicing one pair short", [](PianoKey& k) { k.voicing.resize(1); }, false},
      {"voicing 81", [](PianoKey& k) { k.voicing[1].harder = 81; }, false},
      {"strip one value short", [](PianoKey& k) { k.strip.resize(31); }, false},
      {"strip NaN", [](PianoKey& k) { k.strip[0] = kNaN; }, false},
      {"strip contact 15 values", [](PianoKey& k) { k.strip_contact.resize(15); }, false},
      {"strip contact 8.5", [](PianoKey& k) { k.strip_contact[3] = 8.5f; }, false},
      {"voicing contact 1 value", [](PianoKey& k) { k.voicing_contact.resize(1); }, false},
      {"voicing contact empty", [](PianoKey& k) { k.voicing_contact.clear(); }, true},
      {"hz 0", [](PianoKey& k) { k.partials[1].hz = 0; }, false},
      {"body level infinite", [](PianoKey& k) { k.body[0].level_db = kInf; }, false},
      {"no modes", [](PianoKey& k) { k.partials[0].mode_count = 0; }, false},
      {"t60 0", [](PianoKey& k) { k.partials[0].modes[1].t60 = 0; }, false},
      {"unused mode slot is not tested", [](PianoKey& k) { k.partials[0].modes[2].t60 = kNaN; }, true},
      {"gain negative", [](PianoKey& k) { k.partials[0].modes[0].gain = -0.1f; }, false},
      {"gain 0", [](PianoKey& k) { k.partials[0].modes[0].gain = 0; }, true},
      {"phase 8", [](PianoKey& k) { k.partials[0].modes[0].phase = -8; }, true},
      {"phase 8.1", [](PianoKey& k) { k.partials[0].modes[0].phase = 8.1f; }, false},
      {"64 knock modes", [&](PianoKey& k) { knock_modes(k, 64); }, true},
      {"65 knock modes", [&](PianoKey& k) { knock_modes(k, 65); }, false},
      {"32 noise bands", [&](PianoKey& k) { knock_noise(k, 32); }, true},
      {"33 noise bands", [&](PianoKey& k) { knock_noise(k, 33); }, false},
      {"polarity -1", [](PianoKey& k) { k.knock.modes[0].polarity = -1; }, true},
      {"polarity 0.5", [](PianoKey& k) { k.knock.modes[0].polarity = 0.5f; }, false},
      {"knock level 40", [](PianoKey& k) { k.knock.noise[0].level_db = 40; }, true},
      {"knock level 41", [](PianoKey& k) { k.knock.noise[0].level_db = 41; }, false},
      {"knock t60 61", [](PianoKey& k) { k.knock.modes[1].t60_s = 61; }, false},
      {"pulse 0", [](PianoKey& k) { k.knock.pulse_s = 0; }, false},
      {"pulse 0.021", [](PianoKey& k) { k.knock.pulse_s = 0.021f; }, false},
      {"pulse exponent 2.1", [](PianoKey& k) { k.knock.pulse_exponent = 2.1f; }, false},
      {"empty knock skips pulse and slope",
       [](PianoKey& k) {
         k.knock = {};
         // NaN would be refused in a knock that had modes or bands; passing here shows that the
         // slope is not looked at when both lists are empty.
         k.knock.slope_db = kNaN;
         // The image lists have to go too, since entries without a matching mode or band are
         // refused.
         k.image.knock_modes.clear();
         k.image.knock_noise.clear();
       },
       true},
      {"law one pair per mode", [](PianoKey& k) { k.knock.law_modes = {{1, 2}, {3, 4}}; }, true},
      {"law pair count differs", [](PianoKey& k) { k.knock.law_modes = {{1, 2}}; }, false},
      {"law value 201", [](PianoKey& k) { k.knock.law_noise = {{201, 0}}; }, false},
      {"image partials shorter", [](PianoKey& k) { k.image.partials.resize(1); }, false},
      {"image knock noise longer", [](PianoKey& k) { k.image.knock_noise.push_back({}); }, false},
      {"image partials empty", [](PianoKey& k) { k.image.partials.clear(); }, true},
      {"knock lag 0.005", [](PianoKey& k) { k.image.knock_lag_s = -0.005f; }, true},
      {"knock lag 0.0051", [](PianoKey& k) { k.image.knock_lag_s = 0.0051f; }, false},
      {"two pans for two modes",
       [](PianoKey& k) {
         k.image.partials[0].pans[1] = pan();
         // A row may have one pan for all its modes or one for each; this is the second form.
         k.image.partials[0].pan_count = 2;
       },
       true},
      {"three pans for two modes",
       [](PianoKey& k) {
         k.image.partials[0].pans[1] = k.image.partials[0].pans[2] = pan();
         // Three is neither one nor the row's two modes.
         k.image.partials[0].pan_count = 3;
       },
       false},
      {"pan gain 12", [](PianoKey& k) { k.image.body[0].pans[0].gain_b_db = 12; }, true},
      {"pan gain 12.5", [](PianoKey& k) { k.image.body[0].pans[0].gain_b_db = 12.5f; }, false},
      {"pan angle infinite", [](PianoKey& k) { k.image.partials[1].pans[0].angle_b = kInf; }, false},
      {"knock pan gain -61", [](PianoKey& k) { k.image.knock_modes[1].gain_a_db = -61; }, false},
      {"noise blend 1.1", [](PianoKey& k) { k.image.knock_noise[0].blend = 1.1f; }, false},
      {"4 longitudinal modes", [](PianoKey& k) { k.longitudinal.modes.resize(4, {3800, -20, 0.3f}); }, true},
      {"5 longitudinal modes", [](PianoKey& k) { k.longitudinal.modes.resize(5, {3800, -20, 0.3f}); }, false},
      {"spread 0", [](PianoKey& k) { k.longitudinal.spread_hz = 0; }, false},
      {"longitudinal t60 10.5", [](PianoKey& k) { k.longitudinal.modes[0].t60_s = 10.5f; }, false},
      {"no longitudinal modes skips spread",
       [](PianoKey& k) {
         k.longitudinal.modes.clear();
         // A spread of zero is refused while a longitudinal mode exists. With none, neither it nor
         // the out-of-range level is tested.
         k.longitudinal.spread_hz = 0;
         k.longitudinal.left_db = 100;
       },
       true},
      {"arrival f0 0 skips the rest", [](PianoKey& k) { k.arrival = {0, 5, 5}; }, true},
      {"arrival f0 3.9", [](PianoKey& k) { k.arrival.f0 = 3.9f; }, false},
      {"arrival f0 3", [](PianoKey& k) { k.arrival.f0 = 3; }, false},
      {"arrival f0 NaN", [](PianoKey& k) { k.arrival.f0 = kNaN; }, false},
      {"arrival b 0.11", [](PianoKey& k) { k.arrival.b = 0.11f; }, false},
      {"damped, rate per row missing", [](PianoKey& k) { k.damper.partials.pop_back(); }, false},
      {"damped, rate 10000", [](PianoKey& k) { k.damper.partials[0] = 10000; }, true},
      {"damped, rate -0", [](PianoKey& k) { k.damper.body[0] = -0.0f; }, true},
      {"damped, rate negative", [](PianoKey& k) { k.damper.partials[0] = -1; }, false},
      {"damped, landing 0", [](PianoKey& k) { k.damper.landing_s = 0; }, false},
      {"undamped with rates", [](PianoKey& k) { k.damper.damped = false; }, false},
      {"undamped, landing 0",
       [](PianoKey& k) {
         // Replacing the whole damper also drops the rate lists; an undamped key that still
         // carries rates is refused, as the case before shows.
         k.damper = {};
       },
       true},
      {"damper delay 0.11", [](PianoKey& k) { k.damper.delay_s = 0.11f; }, false},
      {"damper buzz 101", [](PianoKey& k) { k.damper.buzz = 101; }, false},
      {"thump -121", [](PianoKey& k) { k.damper.thump_db = -121; }, false},
      {"thump pulse 0.03", [](PianoKey& k) { k.damper.thump_pulse_s = 0.03f; }, false},
  };
  for (const Case& c : cases) {
    // A fresh key for each case, so no change leaks into the next one.
    PianoKey k = good_key();
    c.change(k);
    EXPECT_EQ(accepted({k}), c.ok) << c.what;
  }
}

TEST(PianoModel, KeyIndex) {
  // Two keys with the same MIDI number cannot share one index entry, so the model is refused.
  EXPECT_FALSE(accepted({good_key(60), good_key(60)}));

  // A model without keys is valid, and its index holds the "no key" mark throughout.
  EngineResult<PianoModel> empty = piano_model_new({}, 0.5f);
  ASSERT_TRUE(empty.ok());
  for (std::uint16_t at : empty.value.key_index) EXPECT_EQ(at, kPianoNoKey);

  // The keys arrive out of pitch order and stay that way: 64 keeps position 0 and 21 keeps
  // position 1. The index, not the storage order, finds a note.
  EngineResult<PianoModel> r = piano_model_new({good_key(64), good_key(21)}, 0.5625f);
  ASSERT_TRUE(r.ok());
  const PianoModel& m = r.value;
  EXPECT_EQ(m.reference_velocity, 0.5625f);
  EXPECT_EQ(m.keys.size(), 2u);
  EXPECT_EQ(m.rows.size(), 2u);
  EXPECT_EQ(m.key_index[64], 0);
  EXPECT_EQ(m.key_index[21], 1);
  // The lookup points into the model's own vectors, and a key and its row share one position. The
  // pointers are good only as long as the model stays where it is.
  EXPECT_EQ(piano_model_lookup(m, 21).key, &m.keys[1]);
  EXPECT_EQ(piano_model_lookup(m, 21).row, &m.rows[1]);
  // A note without a key gives null, and so does 128, which is past the MIDI range and must not be
  // used as an index unchecked.
  EXPECT_EQ(piano_model_lookup(m, 22).key, nullptr);
  EXPECT_EQ(piano_model_lookup(m, 128).key, nullptr);
}

TEST(PianoModel, RowsHoldOneEntryPerModeInOrder) {
  PianoKey k = good_key();
  k.partials = {row(261.6f, 2), row(1400, 3), row(3000, 1)};
  k.partials[1].modes[0].detune = 0;
  k.partials[1].modes[2].phase = 1.0f;
  // good_key has image entries for two rows and there are now three; without entries the modes
  // take the centred default.
  k.image.partials.clear();
  PianoModelRow r = piano_model_banks(k);
  // Eight modes: 0 and 1 belong to the first row, 2 to 4 to the second, 5 to the third, and 6 and
  // 7 to the body row. The indices below rely on this.
  const std::size_t modes = 2 + 3 + 1 + 2;  // partials, then the body row
  ASSERT_EQ(r.treble_factor.size(), modes);
  ASSERT_EQ(r.arrival_factor.size(), modes);
  ASSERT_EQ(r.longitudinal_weight.size(), modes);
  ASSERT_EQ(r.phase.size(), modes);
  ASSERT_EQ(r.image.size(), modes);
  EXPECT_EQ(r.treble_factor[0], 1.0);
  // 0.35355 is 0.5 to the power 1.5. The factor is 1 for the low rows, falls with frequency and
  // has reached 0.2 at 3000 Hz.
  EXPECT_NEAR(r.treble_factor[2], 0.35355, 1e-5);  // 1400 Hz
  EXPECT_EQ(r.treble_factor[5], 0.2);               // 3000 Hz
  EXPECT_EQ(r.treble_factor[6], 1.0);               // body row at 120 Hz
  // Index 4 is the third mode of the second row. Its phase of 1 radian is stored as cosine and
  // sine, so the strike need not compute them.
  EXPECT_NEAR(r.phase[4].first, std::cos(1.0), 1e-7);
  EXPECT_NEAR(r.phase[4].second, std::sin(1.0), 1e-7);
  // No image partial rows: centred; the body row has one pan for both modes.
  EXPECT_EQ(r.image[0], (PianoQuad{0, 1, 0, 1}));
  EXPECT_EQ(r.image[6], r.image[7]);
  EXPECT_NE(r.image[6], (PianoQuad{0, 1, 0, 1}));
  // Body modes have no longitudinal coupling and no arrival.
  EXPECT_EQ(r.longitudinal_weight[6], 0.0f);
  EXPECT_EQ(r.arrival_factor[7], 1.0);
}

TEST(PianoModel, TrebleFactorStartsAtFirstBodyRowWithoutPartials) {
  PianoKey k;
  k.body = {row(3000, 1), row(3000, 1)};
  PianoModelRow r = piano_model_banks(k);
  // Both rows are at 3000 Hz, yet the first gets 1 and the second 0.2: the first row of this key
  // is exempt from the treble reduction, whatever its frequency.
  EXPECT_EQ(r.treble_factor, (std::vector<double>{1.0, 0.2}));
}

TEST(PianoModel, LongitudinalWeightPeaksAtHalfTheModeFrequency) {
  PianoKey k = good_key();
  // The key's longitudinal mode is at 3800 Hz with a spread of 700 Hz. The first partial sits at
  // half of 3800, where the weight is 1; the second is 700 Hz higher, where a bell curve gives
  // exp(-0.5), about 0.607.
  k.partials = {row(1900, 1), row(1900 + 700, 1)};
  k.partials[0].modes[0].detune = 0;
  k.partials[1].modes[0].detune = 0;
  PianoModelRow r = piano_model_banks(k);
  EXPECT_FLOAT_EQ(r.longitudinal_weight[0], 1.0f);
  EXPECT_NEAR(r.longitudinal_weight[1], std::exp(-0.5), 1e-6);  // one spread away
  // Without longitudinal modes there is nothing to couple to, so the weight is zero even at the
  // former peak.
  k.longitudinal.modes.clear();
  EXPECT_EQ(piano_model_banks(k).longitudinal_weight[0], 0.0f);
}

TEST(PianoModel, ArrivalFactorFollowsStiffStringGroupDelay) {
  PianoKey k = good_key();
  const float f0 = 27.1579f;
  k.arrival = {f0, 0.00025122f, 0.3f};
  k.partials = {row(10 * f0, 1), row(40 * f0, 1)};
  k.partials[0].modes[0].detune = k.partials[1].modes[0].detune = 0;
  PianoModelRow r = piano_model_banks(k);
  // With x = b x (f / f0)^2 and s = (sqrt(1 + 4x) - 1) / 2, the factor is sqrt(1 + s) / (1 + 2s).
  // At the tenth partial x = 0.025122 and s = 0.02452, which gives 0.96487. At the fortieth x =
  // 0.40195 and s = 0.30744, which gives 0.70806, so higher partials arrive earlier.
  EXPECT_NEAR(r.arrival_factor[0], 0.96487, 1e-5);
  EXPECT_NEAR(r.arrival_factor[1], 0.70806, 1e-5);
  // An f0 of zero turns the dispersion off: the factor is 1 whatever the other two values are, and
  // nothing is divided by f0.
  k.arrival = {0, 0.5f, 0.5f};
  EXPECT_EQ(piano_model_banks(k).arrival_factor[1], 1.0);
}

TEST(PianoModel, ArrivalFactorSquaresTheRatioBeforeScalingByB) {
  // Keys where b * (f/f0)^2 and (b * f/f0) * f/f0 round apart.
  struct Case { float f0, b, hz; };
  const Case cases[] = {{117.448677f, 0.000234105624f, 3876.91943f},
                        {29.8209229f, 0.000206882789f, 457.606323f},
                        {120.585335f, 0.00011923445f, 6370.31445f}};
  for (const Case& c : cases) {
    PianoKey k = good_key();
    k.arrival = {c.f0, c.b, 0.3f};
    k.partials = {row(c.hz, 1)};
    k.partials[0].modes[0].detune = 0;
    // Both values are widened before the division. Dividing as floats would round first and spoil
    // the exact comparison below.
    const double r = double(c.hz) / double(c.f0);
    const double s = (std::sqrt(1 + 4 * (double(c.b) * (r * r))) - 1) / 2;
    // Compared for equality, not nearness, so even a regrouping of the products that is equal on
    // paper would fail here.
    EXPECT_EQ(piano_model_banks(k).arrival_factor[0], std::sqrt(1 + s) / (1 + 2 * s)) << c.hz;
  }
}

TEST(PianoModel, EnergyAndImageQuadruples) {
  PianoKey k;
  k.partials = {row(100, 2), row(200, 1)};
  k.partials[0].level_db = 10;  // 10 x (1 + 1)
  k.partials[1].level_db = 0;   // 1 x 1
  k.partials[0].modes[1].gain = 1;
  PianoImageEntry two;
  two.pan_count = 2;
  two.pans[0] = {0, 0.5f, -6, -0.5f};
  // 20 log10(2) dB is a gain of 2, and the angle is a quarter turn, so sine is 1 and cosine 0. The
  // first half of the quadruple must come out as 2 and 0.
  two.pans[1] = {20 * std::log10(2.0f), 1.5707964f, 0, 0};
  PianoImageEntry one;
  one.pan_count = 1;
  one.pans[0] = two.pans[1];
  k.image.partials = {two, one};
  // One entry for two knock modes, and likewise one for two noise bands below. The model check
  // would refuse this, but piano_model_banks must fill the gap with defaults.
  k.image.knock_modes = {two.pans[0]};
  k.image.knock_noise = {{-6, 0, 1.5f}};
  k.knock.modes = {{200, 0, 1, 1}, {300, 0, 1, 1}};
  k.knock.noise = {{200, 0, 1, 1}, {300, 0, 1, 1}};
  PianoModelRow r = piano_model_banks(k);
  // Levels count as power here: 10 dB is a factor of 10, where the amplitude rule used for the
  // pans would give 3.16. The first row gives 20 and the second adds 1.
  EXPECT_NEAR(r.energy, 21.0, 1e-9);
  const double b = std::pow(10.0, -6.0 / 20);
  // The order is gain x sine and gain x cosine for side a, then the same for side b. -6 dB is a
  // gain of about 0.501.
  const PianoQuad first{float(std::sin(0.5)), float(std::cos(0.5)), float(b * std::sin(-0.5)),
                        float(b * std::cos(-0.5))};
  EXPECT_EQ(r.image[0], first);
  EXPECT_NEAR(r.image[1][0], 2.0f, 1e-6);
  EXPECT_NEAR(r.image[1][1], 0.0f, 1e-6);
  EXPECT_EQ(r.image[2], r.image[1]);  // one pan serves the row
  ASSERT_EQ(r.knock_image.size(), 2u);
  EXPECT_EQ(r.knock_image[0], first);
  EXPECT_EQ(r.knock_image[1], (PianoQuad{0, 1, 0, 1}));
  ASSERT_EQ(r.noise_image.size(), 2u);
  // A noise quadruple is laid out differently: the two side gains, then the blend and its
  // complement, which is 0 at full blend.
  EXPECT_FLOAT_EQ(r.noise_image[0][0], float(b));
  EXPECT_EQ(r.noise_image[0][1], 1.0f);
  EXPECT_EQ(r.noise_image[0][2], 1.0f);  // blend clamped to 1
  EXPECT_EQ(r.noise_image[0][3], 0.0f);
  // A band without an entry gets unit gain on both sides and full blend.
  EXPECT_EQ(r.noise_image[1], (PianoQuad{1, 1, 1, 0}));
}

TEST(PianoModel, CheckServices) {
  // True means that a bad value was found, so two empty lists give false.
  EXPECT_FALSE(values_outside_0_10000({}, {}));
  // Both ends belong to the range, and negative zero equals zero, so it is not below it.
  EXPECT_FALSE(values_outside_0_10000({0, -0.0f, 10000}, {5}));
  // Near 10000 floats are about 0.001 apart, so this is the next float above the limit. A bad
  // value in either list is enough.
  EXPECT_TRUE(values_outside_0_10000({1}, {10000.001f}));
  EXPECT_TRUE(values_outside_0_10000({kNaN}, {}));
  EXPECT_TRUE(values_outside_0_10000({}, {-kInf}));

  // Three pans can serve a row of exactly three modes, but not one of two.
  PianoImageEntry three;
  three.pan_count = 3;
  // Pairs reach only as far as the shorter list.
  EXPECT_FALSE(piano_keys_check({three}, {}, {}, {row(100, 2)}));
  // Again true means a fault. Here the image entry and the row are both in the body lists, so they
  // form a pair and the counts 3 and 2 are compared; in the call before, each stood without a
  // partner.
  EXPECT_TRUE(piano_keys_check({}, {}, {three}, {row(100, 2)}));
  EXPECT_FALSE(piano_keys_check({three}, {row(100, 3)}, {}, {}));
}

}  // namespace
}  // namespace vorn
