// The live layer table: installation into the voice engine's slots, the
// per-note operations' refusals and the organ's key context.
#include "instrument/src/live/live_layers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "instrument/src/compile/builtin.h"
#include "instrument/src/compile/player.h"
#include "tests/dsp/piano/sine_arena.h"
#include "tests/instrument/compile/document_fixture.h"
#include "tests/instrument/engine_fixture.h"

namespace vorn {
namespace {

// The layer table, the engine and the prepared layers all use this rate, because a layer prepared
// at another one is refused at installation.
constexpr double kRate = 48000.0;

// The attitude chain is what makes the document installable; a gain stage is enough, as the tests
// need no particular sound from it.
CompiledInstrument with_chain() {
  auto compiled = instrument_compile_json(
      fixture::document(R"({"attitude": {"chain": [{"type": "gain", "gain_db": -3}]}})"));
  EXPECT_TRUE(compiled.ok()) << compiled.error().path << ": " << compiled.error().message;
  return std::move(compiled).value();
}

// The document is taken by value and moved into the layer. A caller that still needs it passes a
// copy, and one that does not reads it back from the installed layer.
LiveLayer prepared(std::uint64_t index, double rate, CompiledInstrument doc) {
  auto layer = layer_prepare_default(index, 1, std::move(doc), rate, {});
  EXPECT_TRUE(layer.ok());
  return std::move(layer).value();
}

TEST(LiveLayers, InstallTakesSlotsFromNineAndRefusesBadLayers) {
  auto dsp = dsp_engine_new(kRate);
  ASSERT_TRUE(dsp.ok());
  LiveLayers layers = live_layers_new(kRate);
  // Table index i goes to engine slot 9 + i, so three installs take slots 9, 10 and 11. The
  // returned record, the layer entry and the slot table must agree on it.
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto installed = live_install_layer(layers, *dsp.value, prepared(i, kRate, with_chain()));
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->slot, 9 + i);
    EXPECT_EQ(layers.layers[i].slot, 9 + i);
    EXPECT_EQ(layers.slots[i], kLiveSlotInUse);
  }
  // Another rate, or a document without chains: nothing comes back.
  EXPECT_FALSE(live_install_layer(layers, *dsp.value, prepared(3, 44100.0, with_chain())));
  // An empty object is a valid document and compiles, so the refusal below comes from the
  // installation step and not from the compiler.
  auto plain = instrument_compile_json(fixture::document("{}"));
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(
      live_install_layer(layers, *dsp.value, prepared(4, kRate, std::move(plain).value())));
  // A refused installation must leave its table entry free. Index 4 is the one refused just above,
  // and the entries after it were not tried.
  for (std::uint64_t e = 4; e < kLiveLayerCount; ++e) EXPECT_EQ(layers.slots[e], kLiveSlotFree);
}

TEST(LiveLayers, NoteOperationsOnMissingLayersAndPlainVoices) {
  auto built = dsp_engine_new(kRate);
  ASSERT_TRUE(built.ok());
  DspEngine& dsp = *built.value;
  LiveLayers layers = live_layers_new(kRate);
  ASSERT_TRUE(live_install_layer(layers, dsp, prepared(0, kRate, with_chain())));
  // The compiled document was moved into the layer, so it is read back from there. The reference
  // is good only while that layer stays in the table.
  const CompiledInstrument& doc = layers.layers[0].layer->instrument;
  const PlayerValues player = player_values_defaults(doc);
  const NoteRecord note{60, 0.8, 0, 0.7, 1, 1, 0.016};
  const std::uint8_t not_prepared = engine_status(EngineError::NotPrepared);

  // Only index 0 is installed. The three calls name index 12, then index 0 with a 2 where the
  // later successful start passes 1, then index 1, which holds no layer. Each is refused, and no
  // voice may be left behind.
  EXPECT_EQ(live_note_start(layers, dsp, 1, 12, 1, note, player), not_prepared);
  EXPECT_EQ(live_note_start(layers, dsp, 1, 0, 2, note, player), not_prepared);
  EXPECT_EQ(live_note_start(layers, dsp, 1, 1, 1, note, player), not_prepared);
  EXPECT_FALSE(dsp_any_live(dsp));

  ASSERT_EQ(live_note_start(layers, dsp, 7, 0, 1, note, player), kEngineOk);
  EXPECT_EQ(dsp.voices[0].id, 7u);
  // A voice records the engine slot, 9 + 0, and not the table index 0 that the caller used.
  EXPECT_EQ(dsp.voices[0].voice->layer, 9u);
  // No live values: the update sends nothing and succeeds; a missing layer too.
  EXPECT_EQ(live_note_update(layers, dsp, 7, 0, 1, note, player), kEngineOk);
  EXPECT_EQ(live_note_update(layers, dsp, 7, 5, 1, note, player), kEngineOk);
  // A voice without a ladder refuses the legato retarget.
  EXPECT_EQ(live_note_retarget(layers, dsp, 7, 0, 1, note, player),
            engine_status(EngineError::InvalidParameter));
}

TEST(LiveLayers, StringsNotesNeedTheIceBank) {
  // The "ice" definition with a rack, so that it installs as a layer.
  Json text = fixture::parse(std::string(*builtin_family_json("ice")));
  // A merge patch adds the attitude member and keeps the rest of the definition. Arrays are not
  // merged by it, so a chain that was already there would be replaced whole.
  text.merge_patch(
      fixture::parse(R"({"attitude": {"chain": [{"type": "gain", "gain_db": -3}]}})"));
  auto compiled = instrument_compile_json(text.dump());
  ASSERT_TRUE(compiled.ok()) << compiled.error().path << ": " << compiled.error().message;
  // Kept as a constant and copied into the layer, because the same document is needed again for
  // the player values and for preparing the family.
  const CompiledInstrument ice = std::move(compiled).value();
  auto built = dsp_engine_new(kRate);
  ASSERT_TRUE(built.ok());
  DspEngine& dsp = *built.value;
  // As the engine build leaves it: the tine stage, no ice bank.
  ASSERT_EQ(test::prepare_tine_stage(dsp, test::rhodes_definition()), kEngineOk);
  LiveLayers layers = live_layers_new(kRate);
  ASSERT_TRUE(live_install_layer(layers, dsp, prepared(0, kRate, ice)));
  const PlayerValues player = player_values_defaults(ice);
  const NoteRecord note{57, 0.8, 0, 0.7, 1, 1, 0.016};
  // Installing the layer does not prepare the bank its notes need, so the start is refused even
  // though the layer is in the table.
  EXPECT_EQ(live_note_start(layers, dsp, 1, 0, 1, note, player),
            engine_status(EngineError::NotPrepared));
  EXPECT_FALSE(dsp_any_live(dsp));

  // The bank can be prepared after the layer was installed. The same note then starts without
  // another installation.
  ASSERT_EQ(dsp_prepare_family(ice, dsp, {}), kEngineOk);
  ASSERT_EQ(live_note_start(layers, dsp, 2, 0, 1, note, player), kEngineOk);
  double energy = 0.0;
  // These 4800 frames are 0.1 s at 48 kHz. A started voice that rendered silence would still
  // return kEngineOk, so the squared left channel is summed to show that sound comes out; both
  // channels must stay finite.
  for (int n = 0; n < 4800; ++n) {
    float out[2] = {0.0f, 0.0f};
    ASSERT_EQ(dsp_render_frame(dsp, out), kEngineOk);
    ASSERT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1]));
    energy += static_cast<double>(out[0]) * out[0];
  }
  EXPECT_GT(energy, 1e-3);
}

TEST(LiveLayers, OrganPercussionSoundsOnlyForTheFirstHeldKey) {
  auto compiled = instrument_compile_json(fixture::document(R"({"voice": {
      "sources": [{"type": "drawbars", "bars": [{"ratio": 1, "level": 0.5}]},
                  {"type": "percussion", "ratio": 3, "level": 0.4, "decay": 0.3, "stop": 1,
                   "when": "first_key"}],
      "chain": [{"type": "lowpass", "cutoff": 8000}], "envelope": {"level": 0.5}, "ends": null},
      "attitude": {"chain": [{"type": "gain", "gain_db": -3}]}})"));
  ASSERT_TRUE(compiled.ok()) << compiled.error().path << ": " << compiled.error().message;
  auto built = dsp_engine_new(kRate);
  ASSERT_TRUE(built.ok());
  DspEngine& dsp = *built.value;
  // The organ has to be prepared before its first note, as the ice bank has above.
  ASSERT_EQ(dsp_prepare_organ(dsp, std::nullopt), kEngineOk);
  LiveLayers layers = live_layers_new(kRate);
  ASSERT_TRUE(live_install_layer(layers, dsp, prepared(0, kRate, std::move(compiled).value())));
  const PlayerValues player = player_values_defaults(layers.layers[0].layer->instrument);
  // Starts a note and returns the organ tag of the voice that carries its id. Entries in the voice
  // table can be empty, hence the test of v.voice before the id is compared; kOrganAbsent answers
  // when no voice matches.
  auto start = [&](std::uint32_t id, double key, double onset) {
    const NoteRecord note{key, 0.8, onset, 0.7, 1, 1, 0.016};
    EXPECT_EQ(live_note_start(layers, dsp, id, 0, 1, note, player), kEngineOk);
    for (const VoiceEntry& v : dsp.voices)
      if (v.voice && v.id == id) return v.voice->organ.tag;
    return kOrganAbsent;
  };
  EXPECT_EQ(start(1, 60, 0.0), kOrganStopsWithPercussion);
  EXPECT_EQ(start(2, 64, 0.0), kOrganStops);  // 60 is held
  // Both keys are released, since one still held would keep the next note from being a first key.
  // No frame is rendered in between, so the release command alone makes the difference and not the
  // end of the sound.
  for (std::uint32_t id : {1u, 2u}) {
    EngineCommand release;
    release.code = kCommandRelease;
    release.voice_id = id;
    ASSERT_EQ(dsp_command(dsp, release), kEngineOk);
  }
  EXPECT_EQ(start(3, 67, 0.0), kOrganStopsWithPercussion);  // every other key was released
}

TEST(LiveLayers, SampledNotesNeedTheSampleArena) {
  auto compiled = instrument_compile_json(fixture::document(R"({
      "attitude": {"chain": [{"type": "gain", "gain_db": -3}]},
      "voice": {"sources": [{"type": "samples", "set": "salamander-grand",
                             "roots": {"lowest": 21, "highest": 108, "step": 3},
                             "layers": {"velocities": [3, 7, 11, 15], "out_of": 16}}],
                "chain": [], "ends": "samples"}})"));
  ASSERT_TRUE(compiled.ok()) << compiled.error().path << ": " << compiled.error().message;
  auto built = dsp_engine_new(kRate);
  ASSERT_TRUE(built.ok());
  DspEngine& dsp = *built.value;
  LiveLayers layers = live_layers_new(kRate);
  ASSERT_TRUE(live_install_layer(layers, dsp, prepared(0, kRate, std::move(compiled).value())));
  const PlayerValues player = player_values_defaults(layers.layers[0].layer->instrument);
  const NoteRecord note{61, 0.5, 0, 0.7, 1, 1, 0.016};
  // Without a sample arena the start is refused, although the document compiled and the layer was
  // installed.
  EXPECT_EQ(live_note_start(layers, dsp, 1, 0, 1, note, player),
            engine_status(EngineError::NotPrepared));
  // Key 61 lies next to root 60, which is 21 + 13 x 3, and velocity 0.5 of 16 is 8, between the
  // layers 7 and 11. Both samples around the note are put into the arena before it is started
  // again.
  dsp.piano_samples = piano_resources_new();
  test::add_set_sample(*dsp.piano_samples, 60, 7, 4800);
  test::add_set_sample(*dsp.piano_samples, 60, 11, 4800);
  ASSERT_EQ(live_note_start(layers, dsp, 1, 0, 1, note, player), kEngineOk);
  ASSERT_TRUE(dsp.voices[0].voice.has_value());
  EXPECT_EQ(dsp.voices[0].voice->layer, layers.layers[0].slot);
  // The started voice must show as one reader of the arena's first slot, so the arena can tell
  // that the sample is in use.
  EXPECT_EQ(dsp.piano_samples->slots[0].readers, 1u);
}

}  // namespace
}  // namespace vorn
