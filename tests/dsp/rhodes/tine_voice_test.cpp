/*
 * Checks the tine voice without rendering any audio: which parameters are accepted, what
 * construction derives from them, and how release and pedal move the voice between a simple fade
 * and the damper model. Most voices come from one helper with an onset at 1 s, and the times
 * passed afterwards are engine times on that same clock. Since no frame is rendered, a test that
 * needs a certain envelope level writes it into the voice itself.
 */
#include "dsp/src/rhodes/tine_voice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/dsp/rhodes/tine_fixture.h"

namespace vorn {
namespace {

using test::tine_note;
using test::tine_params;

// Builds a table with one group holding one oscillator, then switches on either the pan or the
// delay modulation. Depth is the amount the check adds to the fixed setting.
TineNoteParams with_modulator(float depth, bool pan) {
  TineNoteParams p = tine_params();
  p.modulators.count = 1;
  p.modulators.groups[0].count = 1;
  p.modulators.groups[0].lfos[0] = {1.0f, depth};
  (pan ? p.pan_mod_present : p.delay_mod_present) = 1;
  return p;
}

TEST(TineVoice, ParameterCheckHoldsDepthsOffsetsAndCurves) {
  EXPECT_TRUE(tine_params_is_valid(tine_params()));
  // Each row is a complete parameter set made by a lambda that is called on the spot, starting
  // from values the check accepts.
  const struct {
    const char* label;
    TineNoteParams p;
    bool valid;
  } cases[] = {
      {"pan 0.9 + 0.1",
       [] {
         // Pan and depth together may reach 1 but not pass it: 0.9 + 0.1 is accepted and 0.9 +
         // 0.11 in the next row is not.
         auto p = with_modulator(0.1f, true);
         p.pan = 0.9f;
         return p;
       }(),
       true},
      {"pan 0.9 + 0.11",
       [] {
         auto p = with_modulator(0.11f, true);
         p.pan = 0.9f;
         return p;
       }(),
       false},
      {"delay 0.04 + 0.01",
       [] {
         // Delay time and depth share a limit of 0.05 s, so 0.04 + 0.01 just fits and 0.0101 is
         // too much.
         auto p = with_modulator(0.01f, false);
         p.delay_time = 0.04f;
         return p;
       }(),
       true},
      {"delay 0.04 + 0.0101",
       [] {
         auto p = with_modulator(0.0101f, false);
         p.delay_time = 0.04f;
         return p;
       }(),
       false},
      {"modulator past the table",
       [] {
         auto p = with_modulator(0.1f, true);
         // The table holds one group, at index 0, so index 1 is the first one past its end.
         p.pan_mod_index = 1;
         return p;
       }(),
       false},
      {"offset 0.15",
       [] {
         auto p = tine_params();
         p.pickup_output = 0;
         p.pickup_offset = 0.15f;
         return p;
       }(),
       true},
      {"offset 3",
       [] {
         auto p = tine_params();
         p.pickup_output = 1;
         p.pickup_offset = 3.0f;
         return p;
       }(),
       true},
      {"offset 0.149",
       [] {
         auto p = tine_params();
         p.pickup_output = 0;
         p.pickup_offset = 0.149f;
         return p;
       }(),
       false},
      {"offset 0.149 without pickup",
       [] {
         auto p = tine_params();
         // The same offset was refused in the row before. Here the pickup output keeps its
         // default, and the lower limit of 0.15 does not apply.
         p.pickup_offset = 0.149f;
         return p;
       }(),
       true},
      {"attack 0",
       [] {
         auto p = tine_params();
         p.attack = 0.0;
         return p;
       }(),
       false},
      {"lift 1.2",
       [] {
         auto p = tine_params();
         p.lift = 1.2f;
         return p;
       }(),
       false},
      {"index ends sum 0",
       [] {
         auto p = tine_params();
         p.index_end_a = p.index_end_b = 0.0;
         return p;
       }(),
       false},
      {"seeded hammer",
       [] {
         auto p = tine_params();
         p.hammer_random_kind = 1;
         return p;
       }(),
       false},
      {"NaN lowpass q",
       [] {
         auto p = tine_params();
         p.lowpass[1] = std::nan("");
         return p;
       }(),
       false},
      {"tone curve with falling ends",
       [] {
         auto p = tine_params();
         // The second stage ends at 1.8 s, so a third end of 1.0 runs backwards.
         p.tone_level.end_times[2] = 1.0;
         return p;
       }(),
       false},
      {"tonebar without a curve",
       [] {
         auto p = tine_params();
         p.tonebar_present = 1;
         p.tonebar_ratio = 7;
         return p;
       }(),
       false},
      {"negative damper level",
       [] {
         auto p = tine_params();
         p.damper_present = 1;
         p.damper_level = -0.1f;
         return p;
       }(),
       false},
  };
  for (const auto& k : cases) EXPECT_EQ(tine_params_is_valid(k.p), k.valid) << k.label;
}

// Onset and current time are both 1 s, so a release at 2.0 comes one second into the note.
TineVoice voice_of(const TineNoteParams& p, double key = 60.0, double velocity = 1.0) {
  auto v = tine_voice_new(48000.0, tine_note(key, 1.0, velocity), 1.0, p);
  EXPECT_TRUE(v.ok());
  return v.value;
}

TEST(TineVoice, ConstructionDerivesDamperStrengthTailAndPickup) {
  EXPECT_FLOAT_EQ(voice_of(tine_params(), 72.0, 1.4).damper_strength, 0.84f);
  EXPECT_FLOAT_EQ(voice_of(tine_params(), 60.0, 0.5).damper_strength, 0.6f);
  // A falling last stage continues at its own rate; a rising one stops.
  const TineVoice falling = voice_of(tine_params());
  // The last stage falls from 0.36 to 0.05 between 1.8 s and 5.2 s, which is 3.4 s. The factor
  // applies once per sample, so its logarithm times 48000 * 3.4 gives the logarithm of the whole
  // fall.
  EXPECT_NEAR(std::log(falling.tail_factor) * 48000.0 * 3.4, std::log(0.05 / 0.36), 1e-6);
  TineNoteParams rising = tine_params();
  // The stage before ends at 0.36, so a last point of 0.5 makes the curve rise. Carrying that on
  // would grow without end, hence the factor of 1.
  rising.tone_level.points[3] = 0.5f;
  const TineVoice r = voice_of(rising);
  EXPECT_EQ(r.tail_factor, 1.0);
  // The onset is part of the result: 1.0 + 5.2 + 0.1 makes 6.3 s, not 5.3 s.
  EXPECT_EQ(tine_voice_time_to_silence(r, 0.0, 0.2), 1.0 + 5.2 + 0.1);
  // Pickup: its curve is 0 at rest, so silence stays silence.
  TineNoteParams pickup = tine_params();
  pickup.pickup_output = kTinePickupEmf;
  pickup.pickup_offset = 0.6f;
  const TineVoice e = voice_of(pickup);
  EXPECT_EQ(e.pickup_on, 1u);
  EXPECT_FLOAT_EQ(e.emf_scale, static_cast<float>(48000.0 / 1570.7963267948965));
  // Evaluates the pickup curve at displacement 0. The comparison is exact, so pickup_m must equal
  // the float value of the fraction at rest; a rounding difference would leave a constant offset
  // in a silent voice.
  EXPECT_EQ(e.pickup_g1 * (1.0f / ((0.0f - e.pickup_a) * (0.0f - e.pickup_a) + 1.0f) - e.pickup_m),
            0.0f);
  // A filter that cannot be designed refuses the voice.
  TineNoteParams bad = tine_params();
  bad.highpass[0] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(tine_voice_new(48000.0, tine_note(60, 0), 0.0, bad).status,
            engine_status(EngineError::InvalidParameter));
}

TEST(TineVoice, ReleaseChoosesSimpleFadeOrDamperModel) {
  // The simple fade is used when the release is shorter than 0.012 s, or when lift is 0 with the
  // pedal up. Otherwise the damper model takes over, held while the pedal is down and damping
  // while it is up. So 0.011 s fades simply even with lift 0.5, and 0.012 s does not.
  const struct {
    const char* label;
    float lift;
    bool pedal;
    double seconds;
    uint8_t state;  // damper state after the release
    bool simple;    // a simple release installed
  } cases[] = {
      {"short release with lift", 0.5f, false, 0.011, kDamperNone, true},
      {"lift 0.5", 0.5f, false, 0.012, kDamperDamping, false},
      {"lift 0, pedal up", 0.0f, false, 0.3, kDamperNone, true},
      {"lift 0, pedal down", 0.0f, true, 0.3, kDamperHeld, false},
      {"lift 1, pedal up", 1.0f, false, 0.3, kDamperDamping, false},
  };
  for (const auto& k : cases) {
    TineNoteParams p = tine_params();
    p.lift = k.lift;
    p.damper_present = 1;
    p.damper_filter[0] = 3000;
    p.damper_filter[1] = 1;
    TineVoice v = voice_of(p);
    tine_voice_set_pedal(v, k.pedal, 1.0);
    const TineRelease r = tine_voice_release(v, 2.0, 2.0, k.seconds);
    EXPECT_EQ(r.start, 2.0) << k.label;
    EXPECT_EQ(v.damper_state, k.state) << k.label;
    EXPECT_EQ(v.release.present != 0, k.simple) << k.label;
    // The damper noise sounds where the damper falls, never where lift 1
    // keeps it off the tine or the pedal holds it.
    const bool noise = k.lift < 1.0f && !k.pedal && k.seconds >= 0.012;
    // Two of the five rows arm the noise: lift 0.5 at 0.012 s, and lift 0 with the pedal up.
    EXPECT_EQ(v.damper_noise_armed != 0, noise || (k.simple && k.seconds >= 0.012)) << k.label;
  }
  // Released 1 ms after the onset: starts 3 ms after it, at the full level.
  TineVoice early = voice_of(tine_params());
  const TineRelease r = tine_voice_release(early, 1.001, 1.0, 0.3);
  EXPECT_EQ(r.start, 1.003);
  EXPECT_EQ(r.level, 1.0f);
}

TEST(TineVoice, PedalHoldsAFadingReleaseAtItsCurrentLevel) {
  TineVoice v = voice_of(tine_params());
  // Sets the level the release will start from, which rendering would otherwise have produced.
  v.envelope = 0.5f;
  tine_voice_release(v, 2.0, 2.0, 0.4);
  ASSERT_TRUE(v.release.present);
  EXPECT_TRUE(tine_voice_set_pedal(v, true, 2.2));
  EXPECT_EQ(v.damper_state, kDamperHeld);
  EXPECT_FALSE(v.release.present);
  // At 2.2 s the 0.4 s fade is half over. Falling geometrically from 0.5 towards 1e-4, it has
  // reached the geometric mean of the two, about 0.00707, and the damper model must continue from
  // there without a jump.
  EXPECT_NEAR(v.damper_start_level, 0.5 * std::sqrt(1e-4 / 0.5), 1e-7);
  // Up again: the damper falls from where the pedal held it.
  EXPECT_FALSE(tine_voice_set_pedal(v, false, 2.5));
  EXPECT_EQ(v.damper_state, kDamperDamping);

  TineVoice late = voice_of(tine_params());
  tine_voice_release(late, 2.0, 2.0, 0.4);
  // The fade ended at 2.4 s, so a pedal pressed at 2.5 s finds nothing to hold and the release
  // stays installed.
  EXPECT_FALSE(tine_voice_set_pedal(late, true, 2.5));
  EXPECT_TRUE(late.release.present);
}

}  // namespace
}  // namespace vorn
