/*
 * Plays whole tine notes through the rig and judges the rendered samples: where they start, how
 * they are panned, how fast they fall, how loud they are and at what pitch. Most tests render in
 * consecutive stretches, with a release, pedal change or restrike between them at the engine time
 * where the next stretch begins. Levels are then compared as peaks over short windows, whose
 * positions count from the start of their own stretch. The voice and the delay line both keep
 * state between stretches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/dsp/pitch_measure.h"
#include "tests/dsp/rhodes/tine_fixture.h"

namespace vorn {
namespace {

using test::tine_note;
using test::tine_params;
using test::TineRig;

// Looks at [from, to), cut off at the end of the data; an empty window gives 0. A NaN sample is
// passed over, because std::max keeps its first argument when the comparison fails, so finiteness
// needs its own check.
double peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double p = 0.0;
  for (std::size_t i = from; i < to && i < x.size(); ++i) p = std::max(p, std::fabs(double(x[i])));
  return p;
}

// A ratio of 0 gives minus infinity, so a completely silent tail also meets the upper limits
// below.
double db(double ratio) { return 20.0 * std::log10(ratio); }

TEST(TineRender, SilentBeforeItsStartThenSounds) {
  TineRig rig(48000.0);
  const TineNoteParams p = tine_params();
  Voice v = rig.start(p, tine_note(69, 1000.0 / 48000.0));
  const auto out = rig.render(v, 0, 4000);
  for (std::size_t n = 0; n < 1000; ++n) {
    ASSERT_EQ(out.left[n], 0.0f) << n;
    ASSERT_EQ(out.right[n], 0.0f) << n;
  }
  EXPECT_EQ(v.tine.voice.first_sample, 1000u);
  EXPECT_GT(peak(out.left, 1000, 4000), 1e-3);
}

TEST(TineRender, SubSampleOnsetPlacesTheFirstSample) {
  TineRig rig(48000.0);
  const TineNoteParams p = tine_params();
  // 10.25 samples: starts at 11, 0.75 of a sample after the exact onset.
  Voice quarter = rig.start(p, tine_note(69, 10.25 / 48000.0));
  // Frames 0 to 11 run exactly one sample of this voice, which is why the positions below have
  // moved on by a single step.
  rig.render(quarter, 0, 12);
  EXPECT_EQ(quarter.tine.voice.start_sample, 11u);
  EXPECT_NEAR(quarter.tine.voice.start_offset, 0.75, 1e-9);
  EXPECT_EQ(quarter.tine.voice.first_sample, 11u);
  EXPECT_NEAR(quarter.tine.voice.hammer_position, 1.75, 1e-9);  // 0.75, then one step
  // The tone slot starts 0.75 of its period-per-sample into its cycle.
  const double step = 440.0 * rig.bank.wavetable.points_per_hz;
  EXPECT_NEAR(quarter.slots[0].table_phase.position, step * 1.75, 1e-3);
  // 10.0003 rounds to 10 on the 1/1024 grid, lies after it, and so starts at 11.
  Voice hair = rig.start(p, tine_note(69, 10.0003 / 48000.0));
  // One grid step is about 0.00098 of a sample, so an excess of 0.0003 is under half a step and
  // rounds away.
  const auto out = rig.render(hair, 0, 12);
  EXPECT_EQ(hair.tine.voice.start_sample, 10u);
  EXPECT_EQ(hair.tine.voice.first_sample, 11u);
  EXPECT_EQ(out.left[10], 0.0f);
}

TEST(TineRender, PanFullyLeftLeavesTheRightChannelSilent) {
  TineRig rig(48000.0);
  TineNoteParams p = tine_params();
  p.pan = -1.0f;
  // With the damper settings filled in and a release at 0.2 s, the right channel is checked
  // through the release as well as while the note is held.
  p.damper_present = 1;
  p.damper_filter[0] = 3000;
  p.damper_filter[1] = 1;
  p.damper_level = 0.5f;
  Voice v = rig.start(p, tine_note(60, 0.0));
  // The release is handed over at engine time 0 for 0.2 s, ahead of any rendering, so one stretch
  // covers both parts of the note.
  voice_release(v, 0.2, 0.0);
  const auto out = rig.render(v, 0, 48000);
  for (float r : out.right) ASSERT_EQ(r, 0.0f);
  EXPECT_GT(peak(out.left, 0, 48000), 1e-3);
}

TEST(TineRender, ReleaseWithoutLiftFalls80dBWithinTheReleaseTime) {
  const double rate = 48000.0;
  TineRig rig(rate);
  TineNoteParams p = tine_params();
  p.release = 0.3;
  Voice v = rig.start(p, tine_note(69, 0.0));
  const double at = 0.5;
  const auto before = rig.render(v, 0, uint64_t(at * rate));
  voice_release(v, at, at);
  const auto after = rig.render(v, uint64_t(at * rate), uint64_t(0.6 * rate));
  // The reference is the last 50 ms before the release, so the note's own decay up to that point
  // does not count as release.
  const double level = peak(before.left, uint64_t(0.45 * rate), uint64_t(at * rate));
  // Indices in this stretch count from the release, so the window opens just as the 0.3 s fade
  // ends. The limit leaves 2 dB of room below the nominal 80.
  const double tail = peak(after.left, uint64_t(0.3 * rate), uint64_t(0.45 * rate));
  EXPECT_LT(db(tail / level), -78.0);
  // It falls geometrically: about 40 dB down halfway.
  const double half = peak(after.left, uint64_t(0.14 * rate), uint64_t(0.16 * rate));
  EXPECT_NEAR(db(half / level), -40.0, 6.0);
  EXPECT_TRUE(after.finished);
}

TEST(TineRender, DamperFallsByTheReleaseLengthUnlessLiftHoldsItOff) {
  const double rate = 48000.0;
  // A fall of 80 dB over 0.4 s is 40 dB after 0.2 s, the middle of the first band. With lift 1 the
  // level may drop by no more than 6 dB in the same time.
  const struct {
    float lift;
    double low_db, high_db;  // level 0.2 s after the pedal is lifted, release 0.4 s
  } cases[] = {{0.0f, -46.0, -34.0}, {1.0f, -6.0, 0.0}};
  for (const auto& k : cases) {
    TineRig rig(rate);
    TineNoteParams p = tine_params();
    p.lift = k.lift;
    p.release = 0.4;
    // The pedal is down from the onset, so the release at 0.3 s leaves the damper held and the
    // fall starts only when the pedal comes up at 0.5 s.
    Voice v = rig.start(p, tine_note(60, 0.0), 0.0, true);
    rig.render(v, 0, uint64_t(0.3 * rate));
    voice_release(v, 0.3, 0.3);
    const auto held = rig.render(v, uint64_t(0.3 * rate), uint64_t(0.2 * rate));
    EXPECT_EQ(v.tine.voice.damper_state, kDamperHeld);
    tine_voice_set_pedal(v.tine.voice, false, 0.5);
    const auto lifted = rig.render(v, uint64_t(0.5 * rate), uint64_t(0.5 * rate));
    const double level = peak(held.left, uint64_t(0.18 * rate), uint64_t(0.2 * rate));
    const double mid = db(peak(lifted.left, uint64_t(0.19 * rate), uint64_t(0.21 * rate)) / level);
    EXPECT_GT(mid, k.low_db) << k.lift;
    EXPECT_LT(mid, k.high_db) << k.lift;
    if (k.lift == 0.0f) {
      EXPECT_LT(db(peak(lifted.left, uint64_t(0.4 * rate), uint64_t(0.5 * rate)) / level), -78.0);
    }
  }
}

TEST(TineRender, RestruckKeyFadesTheEarlierVoiceWithin30ms) {
  const double rate = 48000.0;
  TineRig rig(rate);
  TineNoteParams p = tine_params();
  p.lift = 0.4f;
  p.release = 2.0;
  Voice v = rig.start(p, tine_note(64, 0.0));
  rig.render(v, 0, uint64_t(0.4 * rate));
  voice_release(v, 0.4, 0.4);
  // The restrike has to act on a voice already falling under its damper. With a release of 2 s,
  // that fall alone would be far too slow for the limits below.
  ASSERT_TRUE(tine_voice_in_damper_model(v.tine.voice));
  const auto held = rig.render(v, uint64_t(0.4 * rate), uint64_t(0.1 * rate));
  tine_voice_restrike(v.tine.voice, 0.5);
  const auto faded = rig.render(v, uint64_t(0.5 * rate), uint64_t(0.05 * rate));
  const double level = peak(held.left, uint64_t(0.09 * rate), uint64_t(0.1 * rate));
  // Guards the ratios that follow: dividing by a near-silent reference would make them
  // meaningless.
  ASSERT_GT(level, 1e-3);
  EXPECT_LT(db(peak(faded.left, uint64_t(0.03 * rate), uint64_t(0.05 * rate)) / level), -80.0);
  // Also demands a fade and not a cut. 80 dB spread evenly over 30 ms is about -27 dB after 10 ms,
  // well above this limit.
  EXPECT_GT(db(peak(faded.left, uint64_t(0.01 * rate), uint64_t(0.015 * rate)) / level), -50.0);
  EXPECT_TRUE(v.tine.voice.silent);
  EXPECT_EQ(v.state, kVoiceFinished);
}

TEST(TineRender, NoteStaysFiniteAtEverySupportedRate) {
  for (double rate : {22050.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
    for (uint8_t output : {kTinePickupNone, kTinePickupEmf}) {
      TineRig rig(rate);
      TineNoteParams p = tine_params();
      p.pickup_output = output;
      p.pickup_offset = 0.5f;
      p.pickup_reed = 0.3f;
      p.lift = 0.3f;
      p.release = 1.5;
      Voice v = rig.start(p, tine_note(96, 0.0, 1.0));
      bool finite = true;
      double loudest = 0.0;
      const uint64_t total = uint64_t(10.0 * rate);
      for (uint64_t n = 0; n < total && finite; ++n) {
        // The release is given just before the frame at 2 s is rendered, leaving 8 s in which the
        // filters and the damper fall could run away.
        if (n == uint64_t(2.0 * rate)) voice_release(v, 2.0, 2.0);
        const auto f = rig.frame(v, n);
        if (!f) continue;
        finite = std::isfinite(f->left) && std::isfinite(f->right);
        loudest = std::max(loudest, double(std::fabs(f->left)));
      }
      EXPECT_TRUE(finite) << rate << " output " << int(output);
      EXPECT_GT(loudest, 1e-3) << rate;
      EXPECT_LT(loudest, 4.0) << rate;
    }
  }
}

TEST(TineRender, A4SoundsAt440Hz) {
  const double rate = 48000.0;
  TineRig rig(rate);
  const TineNoteParams p = tine_params();
  Voice v = rig.start(p, tine_note(69, 0.0));
  const auto out = rig.render(v, 0, uint64_t(1.5 * rate));
  // At 48000 Hz one cycle of 440 Hz lasts about 109.1 samples, inside the bounds 100 and 120,
  // which keep the search away from octaves. The window skips the first 0.4 s, where the attack
  // would disturb the measurement.
  const double hz = test::autocorrelation_hz(out.left, rate, uint64_t(0.4 * rate),
                                             uint64_t(1.4 * rate), 100, 120);
  EXPECT_NEAR(test::cents_between(hz, 440.0), 0.0, 0.5);
}

TEST(TineRender, ANewVoiceNeverHearsThePreviousVoiceOfItsPlace) {
  TineRig rig(48000.0);
  const TineNoteParams p = tine_params();
  Voice first = rig.start(p, tine_note(60, 0.0));
  rig.render(first, 0, 9600);
  // A later voice in the same place, rendered from its admission on: before
  // its onset nothing may come out, delay tail included.
  auto quiet_before_onset = [&](bool cleared) {
    if (cleared) tine_delay_line_clear(rig.bank.lines[0]);
    Voice next = rig.start(p, tine_note(62, 12000.0 / 48000.0), 9600.0 / 48000.0);
    // Frames 9600 to 11999 end right before the onset at 12000. The first voice is no longer
    // rendered, so anything heard here comes out of the delay line.
    const auto out = rig.render(next, 9600, 2400);
    return peak(out.left, 0, 2400) == 0.0;
  };
  // This has to run before the cleared case, which wipes the very content it looks for.
  EXPECT_FALSE(quiet_before_onset(false));  // the line still holds the first note
  EXPECT_TRUE(quiet_before_onset(true));
}

}  // namespace
}  // namespace vorn
