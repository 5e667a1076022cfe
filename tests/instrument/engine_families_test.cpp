// Notes of compiled instruments, realized per family and started through the
// voice engine's family starts, measured on what dsp_render_frame adds up.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/src/dsp_engine.h"
#include "instrument/src/compile/blocks/noise_source.h"
#include "instrument/src/compile/builtin.h"
#include "instrument/src/compile/mod.h"
#include "instrument/src/compile/player.h"
#include "instrument/src/compile/realize.h"
#include "instrument/src/piano_tables.h"
#include "tests/dsp/pitch_measure.h"
#include "tests/instrument/compile/document_fixture.h"
#include "tests/instrument/engine_fixture.h"

namespace vorn {
namespace {

// The starts take onsets in seconds while dsp_render_frame advances by samples, so this rate
// converts between them: an onset of 0.5 falls on frame 24000.
constexpr double kRate = 48000.0;
// The layer slot of the notes below. It indexes the engine's scopes and is recorded as the owner
// of a string bank, so the tests use kSlot + 1 and kSlot + 2 to stand for other layers.
constexpr uint64_t kSlot = 9;

struct Rendered {
  std::vector<float> left, right;
};

// Advances the engine itself, so consecutive calls continue one timeline and index 0 of a later
// result is the frame after the previous call. A failing frame is reported but does not stop the
// loop, which keeps the result at the requested length.
Rendered render(DspEngine& e, uint64_t frames) {
  Rendered r;
  for (uint64_t i = 0; i < frames; ++i) {
    float out[2] = {0.0f, 0.0f};
    EXPECT_EQ(dsp_render_frame(e, out), kEngineOk);
    r.left.push_back(out[0]);
    r.right.push_back(out[1]);
  }
  return r;
}

// Covers the half-open range from..to. The range must not be empty, since the sum is divided by
// its length.
double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double s = 0.0;
  for (std::size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
  return std::sqrt(s / static_cast<double>(to - from));
}

// Sets just key, velocity and onset. The piano tests fill in the release time themselves before
// they realize the note.
NoteContext note_at(double key, double onset) {
  NoteContext n;
  n.key = key;
  n.velocity = 0.7;
  n.onset = onset;
  return n;
}

// Prepares the stage, plays A4, then strikes the same key again on the same layer. The second half
// depends on the first render stopping at exactly 24000 frames.
TEST(EngineFamilies, TineNotesShareTheStageAndRenderInTune) {
  const CompiledInstrument doc = test::rhodes_definition();
  const PlayerValues player = player_values_defaults(doc);

  auto built = dsp_engine_new(kRate);
  ASSERT_TRUE(built.ok());
  DspEngine& e = *built.value;
  ASSERT_EQ(test::prepare_tine_stage(e, doc), kEngineOk);
  EXPECT_EQ(test::prepare_tine_stage(e, doc), kEngineOk);  // the same stage again
  const NoiseBurstKey key = noise_source_key(doc.voice.tine.hammer);
  // The buffer has the length the original key asks for, while the key passed with it claims half
  // the duration. A stage that is already prepared must refuse that pair.
  const std::vector<double> noise(static_cast<size_t>(std::ceil(key.seconds * kRate)), 0.5);
  NoiseBurstKey other = key;
  other.seconds *= 0.5;
  EXPECT_EQ(dsp_prepare_tine(e, noise, other), engine_status(EngineError::InvalidParameter));

  const NoteContext a4 = note_at(69.0, 0.0);
  const auto params = realize_tine_note(doc, kRate, a4, player);
  ASSERT_TRUE(params.ok()) << int(params.status);
  ASSERT_EQ(dsp_start_tine(e, 1, a4, params.value, 0, kSlot), kEngineOk);
  // Starting the note must have marked the scope of its layer slot as present.
  EXPECT_TRUE((*e.scopes)[kSlot].capture == kScopePresent);
  const Rendered r = render(e, 24000);
  // Drops the first 0.1 s, so the attack does not disturb the pitch measurement.
  std::vector<float> body(r.left.begin() + 4800, r.left.end());
  // A4 has a period of 48000 / 440 = 109.1 samples, inside the 80 to 140 given here. An octave up
  // (54.5) or down (218.2) lies outside, so it cannot be picked by mistake.
  EXPECT_NEAR(test::autocorrelation_hz(body, kRate, 0, body.size(), 80, 140), 440.0, 0.5);
  EXPECT_GT(rms(r.left, 0, 4800), 1e-3);
  for (float x : r.left) ASSERT_TRUE(std::isfinite(x));

  // A second note of the key on the same layer: the first gives way while
  // the new one sounds; tine voices also answer the engine's commands.
  const NoteContext again = note_at(69.0, 0.5);
  // Onset 0.5 is frame 24000, the next one to be rendered.
  const auto p2 = realize_tine_note(doc, kRate, again, player);
  ASSERT_TRUE(p2.ok());
  EngineCommand release;
  release.code = kCommandRelease;
  release.voice_id = 1;
  ASSERT_EQ(dsp_command(e, release), kEngineOk);
  ASSERT_EQ(dsp_start_tine(e, 2, again, p2.value, 0, kSlot), kEngineOk);
  // The first voice has been released but not rendered since, so it still holds place 0 and the
  // new note gets the next one.
  EXPECT_EQ(e.voices[1].id, 2u);
  const Rendered after = render(e, 48000);
  EXPECT_EQ(e.voices[0].voice->state, kVoiceFinished);
  EXPECT_GT(rms(after.left, 0, 4800), 1e-3);
}

// Compiles a drawbar document with a percussion and a key click, then checks pitch and level of
// the sustained tone.
TEST(EngineFamilies, OrganNoteRendersThroughTheVoiceEngine) {
  auto compiled = instrument_compile_json(fixture::document(R"({"values": {"click": 1},
      "voice": {"velocity": {"response": "ignored"},
                "sources": [{"type": "drawbars", "waveform": "sine_table", "contacts": {},
                             "bars": [{"ratio": 1, "level": 0.8}, {"ratio": 2, "level": 0.3},
                                      {"ratio": 4, "level": 0.2}]},
                            {"type": "percussion", "ratio": 3, "level": 0.5, "decay": 1.5,
                             "stop": 0.3},
                            {"type": "noise", "enabled": "click", "burst": {"seconds": 0.004,
                             "fade": {"power": 2}, "random": {"seed": 11}},
                             "filter": {"type": "highpass", "cutoff": 3000}, "level": 0.05}],
                "envelope": {"level": 0.7}}})"));
  ASSERT_TRUE(compiled.ok()) << compiled.error().path << ": " << compiled.error().message;
  const CompiledInstrument& doc = compiled.value();
  ASSERT_EQ(doc.voice.family, VoiceFamily::Tonewheel);

  auto built = dsp_engine_new(kRate);
  ASSERT_TRUE(built.ok());
  DspEngine& e = *built.value;
  // The click is optional in the compiled voice. It has to be present before the next line
  // dereferences it to build the noise key.
  ASSERT_TRUE(doc.voice.tonewheel.click.has_value());
  ASSERT_EQ(dsp_prepare_organ(e, noise_source_key(*doc.voice.tonewheel.click)), kEngineOk);

  const NoteContext c4 = note_at(60.0, 0.0);
  const auto params = realize_tonewheel_note(doc, kRate, c4, player_values_defaults(doc), {});
  ASSERT_TRUE(params.ok()) << int(params.status);
  ASSERT_EQ(dsp_start_tonewheel(e, 1, c4, params.value, false, 0, 0, kSlot), kEngineOk);
  const Rendered r = render(e, 48000);
  // Uses the second half of the note, long after the 4 ms click (192 frames). The bars and the
  // percussion sit at whole multiples of the key's frequency, so the sum still repeats at the
  // fundamental's period of 183.5 samples.
  std::vector<float> held(r.left.begin() + 24000, r.left.end());
  EXPECT_NEAR(test::autocorrelation_hz(held, kRate, 0, held.size(), 150, 220), 261.63, 0.3);
  EXPECT_GT(rms(held, 0, held.size()), 0.05);
}

// Follows one engine through four starts: a first C4, the same key on the same layer, the same key
// on another layer, and a note without sympathy. Each step relies on the voices and banks left by
// the earlier ones.
TEST(EngineFamilies, PianoNotesStrikeLinkAndRingThroughTheVoiceEngine) {
  const CompiledInstrument piano = test::stock_piano_voice();
  ASSERT_EQ(piano.voice.family, VoiceFamily::Resonator);
  const PianoModel* model = piano_tables_get("vorn-grand").model;
  ASSERT_NE(model, nullptr);
  const PlayerValues player = player_values_defaults(piano);

  auto built = dsp_engine_new(kRate);
  ASSERT_TRUE(built.ok());
  DspEngine& e = *built.value;
  ASSERT_EQ(dsp_prepare_resonator(e), kEngineOk);
  EXPECT_EQ(dsp_prepare_resonator(e), kEngineOk);
  ASSERT_EQ(e.open_strings->size(), 4u);
  // The largest possible horizon means no host block end cuts the rendered blocks in this test.
  e.horizon = ~uint64_t{0};

  NoteContext c4 = note_at(60.0, 0.0);
  c4.release = 1.4;
  const auto p = realize_resonator_note(piano, kRate, c4, player);
  ASSERT_TRUE(p.ok()) << int(p.status);
  ASSERT_EQ(dsp_start_resonator(e, 1, c4, p.value, *model, 0, kSlot), kEngineOk);
  // A reference into voice place 0, so the later checks on it see the state as changed by the
  // following renders and starts.
  const Voice& first = *e.voices[0].voice;
  EXPECT_EQ(first.resonator.bank_key, 60);
  const Rendered r = render(e, 48000);
  for (float x : r.left) ASSERT_TRUE(std::isfinite(x));
  std::vector<float> tone(r.left.begin() + 4800, r.left.begin() + 28800);
  EXPECT_NEAR(test::autocorrelation_hz(tone, kRate, 0, tone.size(), 150, 220), 261.63, 1.5);
  // Compares 0.2 s near the end with 0.2 s just after the attack.
  EXPECT_LT(rms(r.left, 38400, 48000), rms(r.left, 4800, 14400));  // it decays
  // Guards the bank checks below: a note with zero sympathy takes no bank, so they would have no
  // meaning for it.
  ASSERT_GT(p.value.sympathy, 0.0);
  EXPECT_EQ(first.resonator.bank, 0);  // the layer took the first sympathetic bank
  EXPECT_EQ((*e.open_strings)[0].owner_slot, kSlot);

  // The same key again while the first still sounds: the first follows the
  // new voice, which then renders one frame at a time until they merge.
  NoteContext again = note_at(60.0, 1.0);
  again.release = 1.4;
  const auto p2 = realize_resonator_note(piano, kRate, again, player);
  ASSERT_TRUE(p2.ok());
  ASSERT_EQ(dsp_start_resonator(e, 2, again, p2.value, *model, 0, kSlot), kEngineOk);
  // The link is stored on the older voice and holds the id of the newer one, while the single-step
  // flag is set on the newer one.
  EXPECT_EQ(first.resonator.link_id, 2u);
  EXPECT_EQ(e.voices[1].voice->resonator.single_step, 1);
  // 9600 frames take the engine from 1.0 s to 1.2 s, which is the onset of the next note.
  const Rendered more = render(e, 9600);
  for (float x : more.left) ASSERT_TRUE(std::isfinite(x));
  EXPECT_GT(rms(more.left, 0, 9600), 1e-3);

  // Another layer slot's note of the key links nothing.
  NoteContext other = note_at(60.0, 1.2);
  other.release = 1.4;
  const auto p3 = realize_resonator_note(piano, kRate, other, player);
  ASSERT_EQ(dsp_start_resonator(e, 3, other, p3.value, *model, 0, kSlot + 1), kEngineOk);
  for (uint64_t k = 0; k < 2; ++k) EXPECT_NE(e.voices[k].voice->resonator.link_id, 3u);
  EXPECT_EQ(e.voices[2].voice->resonator.bank, 1);  // that layer's own bank

  // Without sympathy a note takes no bank and leaves the free ones alone.
  ResonatorNoteParams dry = p3.value;
  dry.sympathy = 0.0;
  ASSERT_EQ(dsp_start_resonator(e, 4, note_at(64.0, 1.3), dry, *model, 0, kSlot + 2), kEngineOk);
  // 255 is the bank value of a voice that has none. Banks 0 and 1 are taken by the two layers
  // above, so bank 2 is the next free one and must still be unassigned.
  EXPECT_EQ(e.voices[3].voice->resonator.bank, 255);
  EXPECT_EQ((*e.open_strings)[2].owner_assigned, 0u);
}

// Watches the block bookkeeping of one resonator voice frame by frame, once with the pedal up and
// once with it down, and checks where blocks may start and end.
TEST(EngineFamilies, PianoBlocksEndAtThirtyTwosTheHorizonAndTheDamper) {
  const CompiledInstrument piano = test::stock_piano_voice();
  const PianoModel* model = piano_tables_get("vorn-grand").model;
  ASSERT_NE(model, nullptr);
  for (const bool pedal : {false, true}) {
    SCOPED_TRACE(pedal ? "pedal down" : "pedal up");
    auto built = dsp_engine_new(kRate);
    ASSERT_TRUE(built.ok());
    DspEngine& e = *built.value;
    ASSERT_EQ(dsp_prepare_resonator(e), kEngineOk);
    NoteContext c4 = note_at(60.0, 0.0);
    c4.release = 1.4;
    const auto p = realize_resonator_note(piano, kRate, c4, player_values_defaults(piano));
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(dsp_start_resonator(e, 1, c4, p.value, *model, 0, kSlot), kEngineOk);
    if (pedal) dsp_set_sustain(e, true);
    const ResonatorVoice& slot = e.resonators->slots[0];
    const ResonatorHandle& r = e.voices[0].voice->resonator;
    const uint64_t acts = pedal ? 150 : 70;  // the damper's sample, or the pedal's release
    uint64_t blocks = 0;
    for (uint64_t n = 0; n < 400; ++n) {
      // Set before every frame because a block's length is fixed when it starts. The block
      // starting at 32 would run to 64, but has to stop at 40.
      e.horizon = n < 40 ? 40 : 1000;  // the host block ends at 40, then at 1000
      if (n == 70) {
        EngineCommand release;
        release.code = kCommandRelease;
        release.voice_id = 1;
        ASSERT_EQ(dsp_command(e, release), kEngineOk);
        // The release records its sample even with the pedal down. What the pedal delays is
        // damper_set, checked after each frame.
        ASSERT_EQ(r.damper_index, 70u);
      }
      // Lifted before frame 150 is rendered, so the damper acts on that very frame. In the pass
      // with the pedal up this changes nothing.
      if (n == 150) dsp_set_sustain(e, false);
      float out[2] = {0.0f, 0.0f};
      ASSERT_EQ(dsp_render_frame(e, out), kEngineOk);
      ASSERT_TRUE(std::isfinite(out[0]));
      ASSERT_EQ(r.damper_set, n >= acts ? 1 : 0) << n;
      // A block that begins with this frame has frame n as its start and has handed out exactly
      // one sample.
      const bool started_here = slot.block_start == n && slot.block_pos == 1;
      // Frame 70 lies inside the stretch 64 to 96 and frame 150 inside 128 to 160, so a start here
      // shows that the running block was cut short.
      if (n == acts) {
        EXPECT_TRUE(started_here);  // the damper cuts the block it falls into
      }
      if (!started_here) continue;
      ++blocks;
      const uint64_t end = n + slot.block_len;
      // The bound is the next multiple of 32 after n: a block cut in at 70 may reach (70 / 32 + 1)
      // * 32 = 96 at most.
      EXPECT_LE(end, (n / 32 + 1) * 32) << n;
      if (n < 40) {
        EXPECT_LE(end, 40u) << n;
      }
    }
    // The grid forces 13 starts (0, 32, up to 384), and frame 40 and the damper add two more.
    // Rendering frame by frame would give 400.
    EXPECT_LT(blocks, 60u);      // rendered ahead, not frame by frame
  }
}

}  // namespace
}  // namespace vorn
