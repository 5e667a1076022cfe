/*
 * Tests two sound sources of the organ, a bank of rotating tonewheels and the key click. The
 * wheels move one frame per tonewheels_advance, which turns re and im and brings out, leak and
 * counter up to date. The click is read by organ_click_play, whose voice carries position and step
 * from one call to the next, so those tests depend on the order of calls.
 */
#include "dsp/src/organ.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vorn {
namespace {

constexpr double kTwoPi = 6.283185307179586476925;

// Twelve wheels make an octave: wheel 12 turns at twice the base, wheel 48 at sixteen times.
double wheel_hz(int i) { return kWheelBaseHz * std::exp2(i / 12.0); }

TEST(Tonewheels, StartFromTheSeededPhases) {
  const Tonewheels w = tonewheels_new(48000.0);
  EXPECT_EQ(w.rotation[0].cos, std::cos(kTwoPi * 32.70319566257483 / 48000.0));
  EXPECT_EQ(w.rotation[0].sin, std::sin(kTwoPi * 32.70319566257483 / 48000.0));
  const double phases[3] = {5.5258505, 3.4263815, 2.4760082};
  for (int i = 0; i < 3; ++i) {
    double phi = std::atan2(w.im[i], w.re[i]);
    // atan2 answers between -pi and pi, while the expected phases run up to 2 pi: 5.5258505 comes
    // back as about -0.757 and needs a turn added.
    if (phi < 0.0) phi += kTwoPi;
    EXPECT_NEAR(phi, phases[i], 1e-6) << i;
    EXPECT_EQ(w.out[i], static_cast<float>(w.im[i]));
  }
  EXPECT_EQ(w.counter, 0u);
}

TEST(Tonewheels, LeakSumsNeighboursAndTheFourOctavePartner) {
  Tonewheels w = tonewheels_new(44100.0);
  // The partner lies 48 wheels away. Wheel 45 has none, since -3 and 93 fall outside the bank. The
  // second pass repeats the sums after an advance, so leak has to follow out.
  for (int frame = 0; frame < 2; ++frame) {
    EXPECT_EQ(w.leak[0], w.out[1] + w.out[48]);
    EXPECT_EQ(w.leak[90], w.out[89] + w.out[42]);
    EXPECT_EQ(w.leak[45], w.out[44] + w.out[46]);
    EXPECT_EQ(w.leak[10], w.out[9] + w.out[11] + w.out[58]);
    EXPECT_EQ(w.leak[60], w.out[59] + w.out[61] + w.out[12]);
    tonewheels_advance(w);
  }
}

TEST(Tonewheels, StayOnTheUnitCircleAndTurnAtTheirFrequencies) {
  const double sr = 48000.0;
  Tonewheels w = tonewheels_new(sr);
  double last[kWheelCount], turned[kWheelCount] = {};
  for (int i = 0; i < kWheelCount; ++i) last[i] = std::atan2(w.im[i], w.re[i]);
  for (int frame = 1; frame <= 48000; ++frame) {
    tonewheels_advance(w);
    for (int i = 0; i < kWheelCount; ++i) {
      const double phi = std::atan2(w.im[i], w.re[i]);
      double d = phi - last[i];
      // A drop means the angle wrapped at pi. One added turn is enough, as even the top wheel,
      // near 5.9 kHz, moves about an eighth of a turn per frame.
      if (d < 0.0) d += kTwoPi;
      turned[i] += d;
      last[i] = phi;
    }
    if (frame == 4095) {
      EXPECT_EQ(w.counter, 4095u);
    }
    if (frame == 4096) {
      EXPECT_EQ(w.counter, 0u);
      for (int i = 0; i < kWheelCount; ++i) EXPECT_NEAR(std::hypot(w.re[i], w.im[i]), 1.0, 1e-12) << i;
    }
  }
  // 48000 frames are one second here, so the number of turns is the frequency in Hz.
  for (int i = 0; i < kWheelCount; ++i) EXPECT_NEAR(turned[i] / kTwoPi, wheel_hz(i), 0.01) << i;
}

TEST(OrganClick, BuildsOnlySeededTablesAtChainRates) {
  EXPECT_EQ(organ_click_new(7999.0, std::nullopt).error(), EngineError::InvalidSampleRate);
  EXPECT_EQ(organ_click_new(std::nan(""), std::nullopt).error(), EngineError::InvalidSampleRate);
  const auto none = organ_click_new(48000.0, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value.table.empty());
  NoiseBurstKey key;
  key.kind = kNoiseFadeExponential;
  key.fade = 0.002;
  key.seconds = 0.01;
  // The key has no seed yet and is refused. Once seeded, 0.01 s at 48000 Hz gives 480 entries.
  EXPECT_EQ(organ_click_new(48000.0, key).error(), EngineError::InvalidParameter);
  key.seed = 7;
  const auto click = organ_click_new(48000.0, key);
  ASSERT_TRUE(click.ok());
  EXPECT_EQ(click.value.table.size(), 480u);
  EXPECT_TRUE(click.value.settings.has_value());
}

TEST(OrganClick, StartsAtTheSubSampleOffsetAndStopsAtTheEnd) {
  struct Case { double offset; double position; };
  const float table[4] = {1.0f, 2.0f, 4.0f, 8.0f};
  for (const Case c : {Case{0.25, 0.75}, Case{-0.25, 0.25}, Case{0.0, 0.0}}) {
    OrganClickVoice st;
    st.has_filter = 1;
    // With b0 at 1 the filter passes the sample through, so value is level times raw.
    st.b0 = 1.0;
    st.level = 0.5f;
    // The start position is the negated offset brought into 0 to 1: an offset of 0.25 starts at
    // 0.75, where the table reads 1 + 0.75 = 1.75.
    const OrganClickSample s = organ_click_play(st, table, 4, 5, c.offset, 0.0f, true);
    EXPECT_DOUBLE_EQ(s.raw, 1.0 + c.position) << c.offset;
    EXPECT_FLOAT_EQ(s.value, 0.5f * s.raw);
    EXPECT_DOUBLE_EQ(st.position, c.position + 1.0);
  }
  OrganClickVoice st;
  st.has_filter = 1;
  st.b0 = 1.0;
  st.level = 1.0f;
  float raw[6];
  for (int i = 0; i < 6; ++i) raw[i] = organ_click_play(st, table, 4, 1 + i, -0.5, 0.0f, true).raw;
  // 1.5, 2.5 and 3.5 interpolate, the last entry extrapolates, then the click is over.
  EXPECT_FLOAT_EQ(raw[0], 1.5f);
  EXPECT_FLOAT_EQ(raw[1], 3.0f);
  EXPECT_FLOAT_EQ(raw[2], 6.0f);
  // Position 3.5 has no next entry, so the last slope carries on: 8 + 0.5 x (8 - 4) = 10.
  EXPECT_FLOAT_EQ(raw[3], 10.0f);
  EXPECT_EQ(raw[4], 0.0f);
  // A finished click no longer advances, so position rests at the first value past the table.
  EXPECT_EQ(st.position, 4.5);
}

TEST(OrganClick, PitchFollowsBlocksAndSilenceWithoutTable) {
  OrganClickVoice st;
  const float table[8] = {};
  // The pitch is in cents: 1200 is one octave, which doubles the step.
  organ_click_play(st, table, 8, 100, 0.0, 1200.0f, true);
  EXPECT_EQ(st.step, 2.0);
  organ_click_play(st, table, 8, 101, 0.0, 0.0f, true);
  EXPECT_EQ(st.step, 2.0);  // only a block start picks up the new pitch
  organ_click_play(st, table, 8, 128, 0.0, 0.0f, true);
  EXPECT_EQ(st.step, 1.0);

  OrganClickVoice empty;
  empty.has_filter = 1;
  empty.b0 = 0.3;
  empty.level = 1.0f;
  const OrganClickSample s = organ_click_play(empty, nullptr, 0, 0, 0.0, 0.0f, true);
  EXPECT_EQ(s.value, 0.0f);
  EXPECT_EQ(s.raw, 0.0f);
  OrganClickVoice unfiltered;
  unfiltered.level = 1.0f;
  EXPECT_EQ(organ_click_play(unfiltered, table, 8, 0, 0.0, 0.0f, true).value, 0.0f);
}

}  // namespace
}  // namespace vorn
