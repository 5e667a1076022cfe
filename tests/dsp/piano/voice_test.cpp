// The sampled piano voice over an arena of synthetic sines: the note check,
// which samples play and at what pitch and level, the mechanics, bends and
// the filters' channel count.
#include "dsp/src/piano/voice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/dsp/piano/sine_arena.h"
#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;
constexpr double kInf = INFINITY;

SampledNoteParams set_note(std::uint8_t root, double key) {
  SampledNoteParams p;
  p.root_key = root;
  p.first_index = 7;
  p.second_index = 11;
  p.first_gain = 0.75;
  p.second_gain = 0.25;
  p.sample_count = 2;
  p.attack = 0.001;
  p.level = 1;
  p.release = 0.3;
  p.cutoff = kRate / 2;
  // The recording sounds at its root's pitch, so it is replayed faster by the distance in
  // semitones: key 61 on root 60 gives about 1.0595.
  p.rate = static_cast<float>(std::pow(2.0, (key - root) / 12.0));
  return p;
}

struct Played {
  std::vector<float> left, right;
};

// The envelope slots belong to the caller and are written during rendering, so a test that plays
// on in several calls can pass the same pair again.
Played play(PianoVoice& v, const PianoResources& arena, std::size_t frames,
            PianoEnvelopeSlot (&env)[2]) {
  Played out{std::vector<float>(frames), std::vector<float>(frames)};
  for (std::size_t i = 0; i < frames; ++i) {
    const PianoFrame f = piano_voice_render(v, arena, env);
    EXPECT_EQ(f.status, kEngineOk);
    out.left[i] = f.left;
    out.right[i] = f.right;
  }
  return out;
}

Played play(PianoVoice& v, const PianoResources& arena, std::size_t frames) {
  // These slots are made anew on each call; a test that needs to read them afterwards, such as for
  // the ended flag, must pass its own.
  PianoEnvelopeSlot env[2] = {{kInf, 1, 0}, {kInf, 1, 0}};
  return play(v, arena, frames, env);
}

double peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double m = 0;
  for (std::size_t i = from; i < to; ++i) m = std::max(m, std::fabs(double(x[i])));
  return m;
}

TEST(SampledNoteCheck, RefusesWhatCannotPlay) {
  struct Case {
    const char* name;
    void (*change)(SampledNoteParams&);
    bool valid;
  };
  // Root 0 makes the two indices zone numbers rather than set layers, which is why 5 passes there
  // but fails as a layer of root 60. The gain of 1e39 fits a double but is above the largest
  // float, about 3.4e38.
  const Case cases[] = {
      {"the note", [](SampledNoteParams&) {}, true},
      {"three samples", [](SampledNoteParams& p) { p.sample_count = 3; }, false},
      {"root 22", [](SampledNoteParams& p) { p.root_key = 22; }, false},
      {"layer 5", [](SampledNoteParams& p) { p.second_index = 5; }, false},
      {"zone indices", [](SampledNoteParams& p) { p.root_key = 0, p.first_index = 5; }, true},
      {"align 0.06", [](SampledNoteParams& p) { p.align = 0.06; }, false},
      {"width 2.5", [](SampledNoteParams& p) { p.width = 2.5; }, false},
      {"pan 1.5", [](SampledNoteParams& p) { p.pan = 1.5; }, false},
      {"attack 0", [](SampledNoteParams& p) { p.attack = 0; }, false},
      {"rate 0", [](SampledNoteParams& p) { p.rate = 0; }, false},
      {"gain beyond f32", [](SampledNoteParams& p) { p.second_gain = 1e39; }, false},
      {"hammer q 0", [](SampledNoteParams& p) { p.hammer.q = 0; }, false},
  };
  for (const Case& c : cases) {
    // Every row starts from a fresh valid note, so a refusal can only come from its one change.
    SampledNoteParams p = set_note(60, 61);
    c.change(p);
    EXPECT_EQ(sampled_note_is_valid(p), c.valid) << c.name;
  }
}

TEST(PianoVoice, PlaysTheLayersAtTheNotesPitchAndWeight) {
  PianoResources arena = piano_resources_new();
  test::add_set_sample(arena, 60, 7, 48000);
  test::add_set_sample(arena, 60, 11, 48000);
  auto made = piano_voice_new(arena, kRate, 0, 0.0, set_note(60, 61));
  ASSERT_TRUE(made.ok());
  PianoVoice v = made.value;
  EXPECT_EQ(piano_voice_hold_samples(v, arena), kEngineOk);
  // A second hold is refused and adds no reader, so one release is enough to bring both counts
  // back to zero.
  EXPECT_EQ(piano_voice_hold_samples(v, arena), engine_status(EngineError::InvalidParameter));
  EXPECT_EQ(arena.slots[0].readers, 1u);
  const Played out = play(v, arena, 9600);
  EXPECT_NEAR(test::zero_crossing_hz(out.left, kRate, 480), test::key_hz(61), 0.05);
  // 0.75 x 7/16 + 0.25 x 11/16 in phase.
  EXPECT_NEAR(peak(out.left, 480, 9600), 0.75 * 7 / 16 + 0.25 * 11 / 16, 2e-3);
  EXPECT_EQ(out.left, out.right);  // no mechanics: no width or pan stage

  // A bend of a semitone glides to the next key's pitch.
  ASSERT_EQ(piano_voice_apply(v, 1.0), kEngineOk);
  const Played bent = play(v, arena, 19200);
  // The first 9600 frames, 0.2 s, are left out to let the glide settle before the pitch is
  // measured.
  EXPECT_NEAR(test::zero_crossing_hz(bent.left, kRate, 9600), test::key_hz(62), 0.1);
  EXPECT_EQ(piano_voice_apply(v, NAN), engine_status(EngineError::InvalidParameter));
  piano_voice_release_samples(v, arena);
  EXPECT_EQ(arena.slots[0].readers, 0u);
  EXPECT_EQ(arena.slots[1].readers, 0u);

  // A missing recording, or a slot of other kinds, is not prepared.
  SampledNoteParams other = set_note(63, 63);
  EXPECT_EQ(piano_voice_new(arena, kRate, 0, 0.0, other).status,
            engine_status(EngineError::NotPrepared));
  // The entries for root 63 now point at the live recordings of root 60, whose index is 13 * 4
  // plus 1 or 2 for layers 7 and 11. The handles resolve, but the stored root does not match the
  // note.
  arena.sample_index[*piano_sample_index_of_set(63, 7)] = arena.sample_index[0 + 13 * 4 + 1];
  arena.sample_index[*piano_sample_index_of_set(63, 11)] = arena.sample_index[0 + 13 * 4 + 2];
  EXPECT_EQ(piano_voice_new(arena, kRate, 0, 0.0, other).status,
            engine_status(EngineError::NotPrepared));
}

TEST(PianoVoice, LightSamplesAreSkipped) {
  PianoResources arena = piano_resources_new();
  test::add_set_sample(arena, 60, 7, 4800);
  test::add_set_sample(arena, 60, 11, 4800);
  SampledNoteParams p = set_note(60, 60);
  p.second_gain = 0.0005;
  PianoVoice one = piano_voice_new(arena, kRate, 0, 0.0, p).value;
  EXPECT_EQ(one.layers[0].tag, kPianoLayerFilled);
  EXPECT_EQ(one.layers[1].tag, kPianoLayerUnused);
  EXPECT_FALSE(piano_voice_is_finished(one));
  // The second gain is still 0.0005, so now both samples are too light; the voice is built without
  // error yet finished from the start.
  p.first_gain = 0.0009;
  PianoVoice none = piano_voice_new(arena, kRate, 0, 0.0, p).value;
  EXPECT_TRUE(none.built);
  EXPECT_TRUE(piano_voice_is_finished(none));
  // A finished voice accepts even a NaN bend, which a playing voice refuses.
  EXPECT_EQ(piano_voice_apply(none, NAN), kEngineOk);
  // The tone part alone never plays and never finishes.
  PianoVoice tone = piano_voice_tone_new(kRate, 0.0, p).value;
  EXPECT_EQ(play(tone, arena, 10).left, std::vector<float>(10));
  EXPECT_FALSE(piano_voice_is_finished(tone));
}

TEST(PianoVoice, MechanicsPanAndDamper) {
  PianoResources arena = piano_resources_new();
  test::add_zone_sample(arena, 0, 60, 96000);
  SampledNoteParams p;
  p.root_key = 0;
  p.first_index = p.second_index = 0;
  p.attack = 0.001;
  p.level = 1;
  p.cutoff = kRate / 2;
  p.pan = -1;
  p.damper = 0.5;
  PianoVoice v = piano_voice_new(arena, kRate, 0, 0.0, p).value;
  EXPECT_EQ(v.mechanics, kMechanicsPresent);
  PianoEnvelopeSlot env[2] = {{kInf, 1, 0}, {kInf, 1, 0}};
  const Played before = play(v, arena, 24000, env);
  // Full left pan raises the left side by the square root of 2, so the sine of amplitude 0.5 peaks
  // near 0.707 and the right side is silent.
  EXPECT_NEAR(peak(before.left, 0, 24000), std::sqrt(2.0) * 0.5, 1e-3);
  EXPECT_LT(peak(before.right, 0, 24000), 1e-6);
  // Released at 0.5 s: the damper multiplies the level by e^-1 every 0.5 s.
  v.release = 1;
  // 24000 frames have been played, so 0.5 s is the present moment at 48 kHz.
  v.release_time = 0.5;
  const Played after = play(v, arena, 48000, env);
  EXPECT_EQ(v.mechanics, kMechanicsArmed);
  // The two windows lie exactly 0.5 s apart, so the ratio is one damper step, about 0.368. Their
  // 200 frames cover a full period of key 60, about 183 frames, so each one contains a peak.
  EXPECT_NEAR(peak(after.left, 23800, 24000) / peak(before.left, 23800, 24000), std::exp(-1.0),
              0.01);
  EXPECT_FALSE(piano_voice_is_finished(v));

  // A hammer burst fires at the onset and dies away by its decay.
  SampledNoteParams h = p;
  h.pan = 0;
  h.damper = 0;
  h.hammer = MechanicsValues{1.0, 2000, 0.8, 0.002};
  h.first_gain = h.second_gain = 0.0001;  // no sample: the burst alone
  PianoVoice hammer = piano_voice_new(arena, kRate, 0, 0.0, h).value;
  hammer.built = 1;
  const Played burst = play(hammer, arena, 4800);
  EXPECT_GT(peak(burst.left, 0, 480), 0.01);
  // The burst must end in exact zeros, not just very small values.
  EXPECT_EQ(peak(burst.left, 4000, 4800), 0.0);
}

TEST(PianoVoice, ChannelCountFollowsTheAudibleSamples) {
  PianoResources arena = piano_resources_new();
  test::add_set_sample(arena, 60, 7, 48000, false);
  test::add_set_sample(arena, 60, 11, 300, true);  // stereo, ends after 300 frames
  PianoVoice v = piano_voice_new(arena, kRate, 0, 0.0, set_note(60, 60)).value;
  EXPECT_EQ(v.channels_in_use, 2u);
  play(v, arena, 256);
  EXPECT_EQ(v.channels_in_use, 2u);
  PianoEnvelopeSlot env[2] = {{kInf, 1, 0}, {kInf, 1, 0}};
  play(v, arena, 256, env);
  // 512 frames have been played at rate 1, so the 300-frame stereo recording has run out and its
  // own envelope slot reports the end.
  EXPECT_EQ(env[1].ended, 1);
  play(v, arena, 129);
  // After 641 frames only the mono recording is still heard, so the filters no longer need a
  // second channel.
  EXPECT_EQ(v.channels_in_use, 1u);
  // A slot that goes vacant while the voice plays is not prepared any more.
  arena.slots[0].state = kResourceVacant;
  EXPECT_EQ(piano_voice_render(v, arena, env).status, engine_status(EngineError::NotPrepared));
}

}  // namespace
}  // namespace vorn
