// A sampled note from the document to the voice engine: realized from a
// set voice, started, held, bent, released and reaped over an arena of
// synthetic sines; without an arena every sampled start is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/src/dsp_engine.h"
#include "instrument/src/compile/player.h"
#include "instrument/src/compile/realize.h"
#include "tests/dsp/piano/sine_arena.h"
#include "tests/dsp/pitch_measure.h"
#include "tests/instrument/compile/document_fixture.h"

namespace vorn {
namespace {

// At this rate the notes' 0.05 s release lasts 2400 frames and the document's 0.002 s attack lasts
// 96.
constexpr double kRate = 48000.0;

// Roots run 21, 24, 27 and so on to 108, so key 61 has root 60 (21 + 13 * 3) as its nearest and
// plays it one semitone up.
const char* set_voice = R"({"voice": {
    "sources": [{"type": "samples", "set": "salamander-grand",
                 "roots": {"lowest": 21, "highest": 108, "step": 3},
                 "layers": {"velocities": [3, 7, 11, 15], "out_of": 16}}],
    "chain": [], "envelope": {"level": 1}, "ends": "samples"},
  "controls": {"attack": {"seconds": 0.002},
               "release": {"seconds": "release", "inverse": "heard"}}})";

// Compiles the document afresh on each call and realizes one note with the default player values.
// The checks are EXPECT because ASSERT returns without a value and so can't be used in a function
// that returns one.
SampledNoteParams realized(double key, double velocity, double onset) {
  auto instrument = instrument_compile_json(fixture::document(set_voice));
  EXPECT_TRUE(instrument.ok()) << instrument.error().message;
  NoteContext note;
  note.key = key;
  note.velocity = velocity;
  note.onset = onset;
  note.release = 0.05;
  auto p = realize_sampled_note(*instrument, kRate, note, player_values_defaults(*instrument));
  EXPECT_TRUE(p.ok());
  return p.value;
}

// Must describe the same note as the parameters passed beside it, so callers give both helpers the
// same key, velocity and onset, and the release of 0.05 is repeated here.
NoteRecord record(double key, double velocity, double onset) {
  NoteRecord n;
  n.key = key;
  n.velocity = velocity;
  n.onset = onset;
  n.release = 0.05;
  return n;
}

// Advances the engine, so successive calls hear successive stretches of the same note. Both
// channels must be equal, which is why returning the left one is enough.
std::vector<float> render(DspEngine& e, std::size_t frames) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float frame[2] = {0, 0};
    EXPECT_EQ(dsp_render_frame(e, frame), kEngineOk);
    EXPECT_EQ(frame[0], frame[1]);
    out[i] = frame[0];
  }
  return out;
}

TEST(SampledEngine, WithoutAnArenaEveryStartIsRefused) {
  auto engine = dsp_engine_new(kRate);
  ASSERT_TRUE(engine.ok());
  DspEngine& e = *engine.value;
  const SampledNoteParams p = realized(61, 0.5, 0);
  const std::uint8_t not_prepared = engine_status(EngineError::NotPrepared);
  EXPECT_EQ(dsp_start_sampled(e, 1, record(61, 0.5, 0), p, false, 0, 0), not_prepared);
  EXPECT_EQ(dsp_start_sampled(e, 1, record(61, 0.5, 0), p, true, 0, 0), not_prepared);
  // Malformed arguments are reported as InvalidParameter even though there is no arena, so they
  // are told apart from the NotPrepared that a well-formed start gets.
  SampledNoteParams bad = p;
  bad.sample_count = 3;
  EXPECT_EQ(dsp_start_sampled(e, 1, record(61, 0.5, 0), bad, false, 0, 0),
            engine_status(EngineError::InvalidParameter));
  EXPECT_EQ(dsp_start_sampled(e, 1, record(61, 0.5, 0), p, false, 0, 27),
            engine_status(EngineError::InvalidParameter));
  EXPECT_FALSE(dsp_any_live(e));
}

TEST(SampledEngine, ANotePlaysBendsAndEndsWithoutAClick) {
  auto engine = dsp_engine_new(kRate);
  ASSERT_TRUE(engine.ok());
  DspEngine& e = *engine.value;
  e.piano_samples = piano_resources_new();
  test::add_set_sample(*e.piano_samples, 60, 7, 96000);
  test::add_set_sample(*e.piano_samples, 60, 11, 96000);
  const PianoResourceSlot& low = e.piano_samples->slots[0];
  const PianoResourceSlot& high = e.piano_samples->slots[1];

  // Key 61 at v = 0.5: layers 7 and 11 weighted 0.75 and 0.25, root 60.
  const SampledNoteParams p = realized(61, 0.5, 0);
  // Velocity 0.5 is 8 of 16, a quarter of the way from layer 7 to layer 11, hence the weights 0.75
  // and 0.25.
  ASSERT_EQ(p.root_key, 60);
  ASSERT_EQ(dsp_start_sampled(e, 7, record(61, 0.5, 0), p, false, 0, 0), kEngineOk);
  // One note reads both layers, so each slot counts one reader.
  EXPECT_EQ(low.readers, 1u);
  EXPECT_EQ(high.readers, 1u);
  const std::vector<float> held = render(e, 9600);
  // Measuring from frame 480 leaves out the first 10 ms, and with them the attack.
  EXPECT_NEAR(test::zero_crossing_hz(held, kRate, 480), test::key_hz(61), 0.05);
  double peak = 0;
  for (std::size_t i = 4800; i < held.size(); ++i) {
    peak = std::max(peak, std::fabs(double(held[i])));
  }
  // The layers sound in phase at 7/16 and 11/16 of full scale, so their weighted peaks add: 0.328
  // + 0.172 = 0.5.
  EXPECT_NEAR(peak, 0.75 * 7 / 16 + 0.25 * 11 / 16, 5e-3);

  EngineCommand bend;
  bend.code = kCommandPitchBend;
  bend.voice_id = 7;
  bend.value = 5.0;  // clamped to two semitones
  ASSERT_EQ(dsp_command(e, bend), kEngineOk);
  const std::vector<float> bent = render(e, 19200);
  // Key 61 plus the two semitones allowed gives 63; only the second half of the stretch is
  // measured.
  EXPECT_NEAR(test::zero_crossing_hz(bent, kRate, 9600), test::key_hz(63), 0.1);

  // Released now: the envelope fades to 0 over 0.05 s and the samples stop
  // just after it, so the sound dies away without a step.
  EngineCommand release;
  release.code = kCommandRelease;
  release.voice_id = 7;
  ASSERT_EQ(dsp_command(e, release), kEngineOk);
  const std::vector<float> tail = render(e, 4800);
  const std::size_t fade = std::size_t(0.05 * kRate);
  std::size_t last = 0;
  for (std::size_t i = 0; i < tail.size(); ++i)
    if (tail[i] != 0.0f) last = i;
  EXPECT_GT(last, fade - 10);
  EXPECT_LE(last, fade);
  // Over the last 240 frames the level must stay under a straight line to zero: at frame 2160 the
  // bound is 0.5 * 240 / 2400 = 0.05, plus the small tolerance.
  for (std::size_t i = fade - 240; i <= last; ++i) {
    ASSERT_LE(std::fabs(tail[i]), peak * double(fade - i) / double(fade) + 1e-4) << i;
  }
  EXPECT_EQ(e.voices[0].voice->slots[0].ended, 1);
  EXPECT_EQ(e.voices[0].voice->slots[1].ended, 1);
  const VoiceStatus status = voice_status(*e.voices[0].voice);
  EXPECT_EQ(status.silent, 1);

  // Killed and reaped: the next start lets the samples go first, and then
  // finds no recording of the top layer, which sounds alone at full velocity.
  EngineCommand kill;
  kill.code = kCommandKill;
  kill.voice_id = 7;
  ASSERT_EQ(dsp_command(e, kill), kEngineOk);
  EXPECT_EQ(dsp_start_sampled(e, 8, record(61, 1.0, 1.0), realized(61, 1.0, 1.0), false, 0, 0),
            engine_status(EngineError::NotPrepared));
  // The refused start has still reaped the killed voice, so its claims on both slots are gone.
  EXPECT_EQ(low.readers, 0u);
  EXPECT_EQ(high.readers, 0u);
  EXPECT_EQ(dsp_start_sampled(e, 8, record(61, 0.5, 1.0), realized(61, 0.5, 1.0), false, 0, 0),
            kEngineOk);
  EXPECT_EQ(low.readers, 1u);
}

}  // namespace
}  // namespace vorn
