/*
 * Drives a percussion voice one frame at a time and checks both its internal state and the sound
 * it renders. A voice is built for a sample rate, started with a pad, a gain and a seed, and then
 * read frame by frame until its sounding flag drops. The seed fixes the random part of a hit, so
 * equal seeds must give equal output. Several tests read fields counted at 96 kHz, twice the 48
 * kHz output rate.
 */
#include "dsp/src/percussion_voice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

PercussionVoice voice48() {
  auto v = percussion_voice_new(kRate);
  // EXPECT is needed here because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(v.ok());
  return v.value;
}

// The voice is advanced in place, so a second call carries on where the first stopped.
std::vector<float> render(PercussionVoice& v, int frames) {
  std::vector<float> out(frames);
  for (float& x : out) x = percussion_pad_frame(v, nullptr).left;
  return out;
}

// A steady body with no sweep, or a single metal square with no filters.
PercussionPad body_pad(float hz) {
  PercussionPad p;
  p.body_level = 1.0f, p.body_hz = hz, p.body_decay = 2.0f;
  // Without this the seed could detune the hit: 4 cents at 600 Hz is about 1.4 Hz, more than the
  // 0.5 Hz the tuning test allows.
  p.variation_cents = 0.0f;
  return p;
}

PercussionPad metal_pad(float hz) {
  PercussionPad p;
  p.metal_level = 1.0f, p.metal_hz = hz, p.metal_decay = 2.0f, p.metal_ratio_count = 1;
  p.variation_cents = 0.0f;
  return p;
}

TEST(PercussionVoice, ConstructionRatesAndFixedTables) {
  EXPECT_EQ(percussion_voice_new(7999.0).status, engine_status(EngineError::InvalidSampleRate));
  EXPECT_EQ(percussion_voice_new(NAN).status, engine_status(EngineError::InvalidSampleRate));
  EXPECT_TRUE(percussion_voice_new(8000.0).ok());
  EXPECT_TRUE(percussion_voice_new(384000.0).ok());
  const PercussionVoice v = voice48();
  EXPECT_FLOAT_EQ(v.fir_center, 0.49999997f);
  EXPECT_FLOAT_EQ(v.fir[0], 0.317072868f);
  float dc = v.fir_center;
  // The stored taps are one side of a symmetric filter, so each counts twice beside the centre; a
  // total of 1 means constant input keeps its level.
  for (float h : v.fir) dc += 2 * h;
  EXPECT_NEAR(dc, 1.0f, 1e-6f);
  EXPECT_FLOAT_EQ(v.dc_coeff, 0.999345481f);
  EXPECT_FLOAT_EQ(v.fade_step, 1.0f / 192.0f);
}

TEST(PercussionVoice, ClapBurstOnsetsFromTheSeed) {
  PercussionPad clap;
  clap.noise_level = 4.5f, clap.noise_bursts = 4, clap.noise_spacing = 0.0105f;
  PercussionVoice v = voice48();
  ASSERT_TRUE(percussion_voice_start(v, clap, 1.0f, 4242));
  // The spacing of 0.0105 s is 1008 steps at 96 kHz, and the seed moves each gap around that:
  // 1132, 1081, 1109, 907. All eight entries are filled although the pad asks for four bursts.
  const uint32_t expected[8] = {0, 1132, 2213, 3322, 4229, 5344, 6232, 7250};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(v.burst_at[k], expected[k]) << k;
  EXPECT_EQ(v.bursts, 4);
  // Only the first four bursts start: after the last onset used the count stops.
  render(v, 4000);
  // 4000 frames are 8000 steps at 96 kHz, past even the eighth onset at 7250, so it is the pad's
  // burst count that stops it at four.
  EXPECT_EQ(v.burst, 4);
}

TEST(PercussionVoice, StartIsDeterministicAndScalesTheKickBody) {
  PercussionPad kick;
  kick.body_level = 1.0f, kick.body_hz = 50.0f, kick.body_decay = 0.55f, kick.body_sweep = 26.0f;
  kick.metal_level = 0.2f;
  PercussionVoice a = voice48(), b = voice48();
  ASSERT_TRUE(percussion_voice_start(a, kick, 1.0f, 77));
  ASSERT_TRUE(percussion_voice_start(b, kick, 1.0f, 77));
  EXPECT_EQ(a.pitch_base, b.pitch_base);
  EXPECT_EQ(a.modes[0].gain, b.modes[0].gain);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(a.osc_phase[i], b.osc_phase[i]);
  EXPECT_EQ(render(a, 2000), render(b, 2000));

  // The detune is within the pad's 4 cents; the radius carries the same
  // per-hit decay factor as the 60 dB time.
  const double detune = a.pitch_base / (2 * 3.141592653589793 * 50.0 / 96000.0);
  EXPECT_LE(std::fabs(1200 * std::log2(detune)), 4.0 + 1e-3);
  // -6.9077554 is the natural log of 0.001, which is 60 dB down; dividing by the log of the
  // per-step radius gives the steps needed, and 96000 turns them into seconds.
  const double t60 = -6.9077554 / (std::log(a.modes[0].decay) * 96000.0);
  EXPECT_NEAR(t60 / 0.55, 1.0, 0.031);

  PercussionVoice c = voice48();
  ASSERT_TRUE(percussion_voice_start(c, kick, 1.0f, 78));
  EXPECT_NE(c.pitch_base, a.pitch_base);
}

TEST(PercussionVoice, ZeroStrikeIsOneSampleAtHalfWeight) {
  PercussionVoice v = voice48();
  ASSERT_TRUE(percussion_voice_start(v, body_pad(100.0f), 1.0f, 1));
  EXPECT_EQ(v.modal_length, 1u);
  EXPECT_EQ(v.kick_gain, 0.5f);
}

TEST(PercussionVoice, RefusedStartsLeaveTheVoiceSilent) {
  PercussionVoice v = voice48();
  PercussionPad bad = body_pad(100.0f);
  bad.body_level = NAN;
  EXPECT_FALSE(percussion_voice_start(v, bad, 1.0f, 1));
  EXPECT_FALSE(percussion_voice_start(v, body_pad(100.0f), NAN, 1));
  EXPECT_EQ(v.sounding, 0);
  PercussionSampleRef fast = percussion_sample_ref_new(1, 1, 0.0f, 0.5f, 0.5f, 1.5f);
  // The rate is written straight into the field because the constructor gives 4 even for a tune of
  // 30.
  fast.rate = 5.0f;
  EXPECT_FALSE(percussion_voice_trigger_sample(v, body_pad(100.0f), fast, 100, kSampleMono, 1.0f, 1));
  const PercussionSampleRef ok = percussion_sample_ref_new(1, 1, 0.0f, 0.5f, 0.5f, 1.5f);
  // One frame is refused and two are accepted, which fixes the shortest recording a hit can use.
  EXPECT_FALSE(percussion_voice_trigger_sample(v, body_pad(100.0f), ok, 1, kSampleMono, 1.0f, 1));
  EXPECT_TRUE(percussion_voice_trigger_sample(v, body_pad(100.0f), ok, 2, kSampleMono, 1.0f, 1));
}

// The tuned body and metal squares sound an octave up, measured in the output.
TEST(PercussionVoice, TuneTwelveDoublesBodyAndMetal) {
  PercussionHit up;
  up.tune = 12.0f;
  struct Case {
    PercussionPad pad;
    double hz;
  } cases[] = {{body_pad(110.0f), 110.0}, {metal_pad(300.0f), 300.0}};
  for (const Case& c : cases) {
    for (int octave = 0; octave < 2; ++octave) {
      PercussionVoice v = voice48();
      const PercussionPad pad = octave ? percussion_pad_for_note(c.pad, up) : c.pad;
      ASSERT_TRUE(percussion_voice_start(v, pad, 1.0f, 5));
      const std::vector<float> x = render(v, 24000);
      // The first 2400 frames, 50 ms, are skipped so that the onset does not disturb the
      // crossings.
      EXPECT_NEAR(test::zero_crossing_hz(x, kRate, 2400), c.hz * (octave ? 2 : 1), 0.5) << c.hz;
    }
  }
}

TEST(PercussionVoice, ChokeGainsFollowSineSquared) {
  PercussionVoice a = voice48();
  ASSERT_TRUE(percussion_voice_start(a, body_pad(200.0f), 1.0f, 9));
  render(a, 200);
  // The copy is taken in mid-note, so the unchoked voice stays an exact reference for every frame
  // of the choked one.
  PercussionVoice b = a;
  percussion_pad_choke(b);
  // A quarter per frame ends the fade in four frames instead of the usual length.
  b.choke_step = 0.25f;
  const double half_pi = 3.141592653589793 / 2;
  // The level drops before it is applied, so the first choked frame already uses 0.75. The gains
  // are about 0.854, 0.5 and 0.146, and the fourth frame is exactly zero and ends the voice.
  for (double level : {0.75, 0.5, 0.25}) {
    const float plain = percussion_pad_frame(a, nullptr).left;
    const float choked = percussion_pad_frame(b, nullptr).left;
    const double g = std::pow(std::sin(level * half_pi), 2);
    EXPECT_NEAR(choked, plain * g, 1e-6 + 1e-5 * std::fabs(plain)) << level;
  }
  EXPECT_EQ(percussion_pad_frame(b, nullptr).left, 0.0f);
  EXPECT_EQ(b.sounding, 0);
}

TEST(PercussionVoice, DecayedPadStopsAtAMultipleOf64) {
  PercussionPad p = body_pad(500.0f);
  p.body_decay = 0.002f;
  PercussionVoice v = voice48();
  ASSERT_TRUE(percussion_voice_start(v, p, 1.0f, 3));
  int frames = 0;
  // The frame limit keeps a voice that never stops from hanging the test, and lies above the 24000
  // checked below so that such a voice fails.
  while (v.sounding && frames < 48000) {
    percussion_pad_frame(v, nullptr);
    ++frames;
  }
  // The DC blocker's own tail is part of what still sounds.
  EXPECT_LT(frames, 24000);
  EXPECT_GT(v.counter, 128u);
  EXPECT_EQ(v.counter % 64, 0u);
  // 3.2e-6 is about 110 dB below full scale.
  EXPECT_LT(voice_activity(v), 3.2e-6f);
}

TEST(PercussionVoice, ShaperLimitsAtThree) {
  EXPECT_FLOAT_EQ(pad_shape(3.0f), 1.0f);
  EXPECT_FLOAT_EQ(pad_shape(10.0f), 1.0f);
  EXPECT_FLOAT_EQ(pad_shape(-7.0f), -1.0f);
  EXPECT_FLOAT_EQ(pad_shape(0.0f), 0.0f);
}

TEST(PercussionVoice, PoolCopiesShareOneTable) {
  const PercussionVoice t = voice48();
  std::vector<PercussionVoice> pool = percussion_voices_from_template(t, 4);
  percussion_voices_extend(pool, 2, t);
  ASSERT_EQ(pool.size(), 6u);
  // The pointers are compared, not the contents: a copied voice must refer to the template's table
  // and not own a second one.
  for (const PercussionVoice& v : pool) EXPECT_EQ(v.reader.table.get(), t.reader.table.get());
  EXPECT_EQ(percussion_voices_new(1000.0, 32).status, engine_status(EngineError::InvalidSampleRate));
  auto made = percussion_voices_new(kRate, 32);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.value.size(), 32u);
  EXPECT_EQ(made.value[0].reader.table.get(), made.value[31].reader.table.get());
}

// A recorded sample plays through the pad's output stage, panned per channel.
TEST(PercussionVoice, SampleHitPlaysThroughTheOutputStage) {
  // The channels differ in size and sign, so a swap or a mix between them would show in the first
  // frame.
  std::vector<float> left(400, 0.5f), right(400, -0.25f);
  const PercussionSample sample{left, right};
  PercussionPad pad;
  pad.pan = 0.5f;
  const PercussionSampleRef ref = percussion_sample_ref_new(1, 1, 0.0f, 0.5f, 0.5f, 1.0f);
  PercussionVoice v = voice48();
  ASSERT_TRUE(percussion_voice_trigger_sample(v, pad, ref, left.size(), kSampleStereo, 1.0f, 1));
  const StereoValue first = percussion_pad_frame(v, &sample);
  // Panning right turns down only the left channel: pan 0.5 is a quarter of pi, so 0.5 becomes
  // about 0.354 while the right side keeps its full -0.25.
  EXPECT_NEAR(first.left, 0.5f * std::cos(3.14159265f / 4), 1e-6f);
  EXPECT_NEAR(first.right, -0.25f, 1e-6f);
  int frames = 1;
  while (v.sounding && frames < 1000) {
    percussion_pad_frame(v, &sample);
    ++frames;
  }
  // The frame after the last one finds the reader past the end.
  EXPECT_EQ(frames, 401);
}

}  // namespace
}  // namespace vorn
