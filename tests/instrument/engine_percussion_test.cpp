// Drum kits compiled from documents, realized per hit and played through the
// voice engine's percussion start and frame render.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dsp/src/dsp_engine.h"
#include "instrument/src/compile/mod.h"
#include "instrument/src/compile/percussion/compile.h"
#include "instrument/src/compile/player.h"
#include "instrument/src/compile/realize.h"
#include "instrument/src/live/live_layers.h"
#include "tests/dsp/pitch_measure.h"
#include "tests/instrument/compile/document_fixture.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;
constexpr uint64_t kSlot = 4;

// A document whose voice is a kit of the given pads ({note, name, recipe, ..}).
CompiledInstrument kit_document(const std::string& pads) {
  Json doc = fixture::parse(fixture::base_document);
  doc["voice"] = fixture::parse(R"({"sources": [{"type": "drum_kit", "pads": [)" + pads +
                                R"(]}], "envelope": {"level": 1}, "ends": "percussion"})");
  // An effect chain, which a layer needs to be installed.
  doc["attitude"] = fixture::parse(R"({"chain": [{"type": "gain", "gain_db": -3}]})");
  auto compiled = instrument_compile_json(doc.dump());
  EXPECT_TRUE(compiled.ok()) << compiled.error().path << ": " << compiled.error().message;
  return compiled.ok() ? *compiled : CompiledInstrument{};
}

std::string every_recipe() {
  std::string pads;
  int note = 36;
  for (std::string_view r : kPercussionRecipes) {
    if (!pads.empty()) pads += ", ";
    pads += R"({"note": )" + std::to_string(note++) + R"(, "name": ")" + std::string(r) +
            R"(", "recipe": ")" + std::string(r) + R"("})";
  }
  return pads;
}

std::unique_ptr<DspEngine> engine() {
  auto built = dsp_engine_new(kRate);
  EXPECT_TRUE(built.ok());
  EXPECT_EQ(dsp_prepare_percussion(*built.value), kEngineOk);
  return std::move(built.value);
}

uint8_t hit(DspEngine& e, const CompiledInstrument& doc, uint32_t id, double key, double onset,
            double velocity = 0.8) {
  NoteContext n;
  n.key = key;
  n.velocity = velocity;
  n.onset = onset;
  const auto params = realize_percussion_note(doc, kRate, n, player_values_defaults(doc));
  if (!params.ok()) return params.status;
  return dsp_start_percussion(e, id, n, params.value, 0, kSlot);
}

std::vector<float> render(DspEngine& e, uint64_t frames) {
  std::vector<float> left;
  for (uint64_t i = 0; i < frames; ++i) {
    float out[2] = {0.0f, 0.0f};
    EXPECT_EQ(dsp_render_frame(e, out), kEngineOk);
    left.push_back(out[0]);
  }
  return left;
}

TEST(EnginePercussion, EveryRecipePlaysThroughTheVoiceEngine) {
  const CompiledInstrument doc = kit_document(every_recipe());
  for (uint32_t i = 0; i < std::size(kPercussionRecipes); ++i) {
    auto e = engine();
    ASSERT_EQ(hit(*e, doc, 1, 36.0 + i, 0.0), kEngineOk) << kPercussionRecipes[i];
    const std::vector<float> x = render(*e, 28800);
    bool finite = true;
    for (float v : x) finite &= std::isfinite(v);
    EXPECT_TRUE(finite) << kPercussionRecipes[i];
    EXPECT_GT(test::rms(x, 0, 4800), 1e-3) << kPercussionRecipes[i];
    if (kPercussionRecipes[i] == "kick") {
      // Once the pitch sweep has settled the body rings at its 50 Hz.
      EXPECT_NEAR(test::zero_crossing_hz(x, kRate, 14400), 50.0, 0.3);
    }
  }
}

TEST(EnginePercussion, UnmappedKeyTakesNoVoicePlace) {
  const CompiledInstrument doc = kit_document(every_recipe());
  auto e = engine();
  EXPECT_EQ(hit(*e, doc, 1, 70.0, 0.0), engine_status(EngineError::InvalidParameter));
  EXPECT_FALSE(dsp_any_live(*e));
  EXPECT_EQ(e->strike_count, 0u);

  auto bare = dsp_engine_new(kRate);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(hit(*bare.value, doc, 1, 36.0, 0.0), engine_status(EngineError::NotPrepared));
}

TEST(EnginePercussion, StrikesCountAndOrderTheirChecks) {
  const CompiledInstrument doc = kit_document(every_recipe());
  auto e = engine();
  ASSERT_EQ(hit(*e, doc, 1, 36.0, 0.5), kEngineOk);
  ASSERT_EQ(hit(*e, doc, 2, 38.0, 0.25), kEngineOk);
  EXPECT_EQ(e->strike_count, 2u);
  EXPECT_EQ(e->voices[0].voice->percussion.serial, 1u);
  EXPECT_EQ(e->voices[1].voice->percussion.serial, 2u);
  EXPECT_EQ(e->next_choke_check, 12000u);
}

// Two strikes of one pad on the same sample: the later serial chokes the
// earlier one, never the other way round.
TEST(EnginePercussion, SameSampleStrikesChokeBySerial) {
  const CompiledInstrument doc = kit_document(every_recipe());
  auto e = engine();
  ASSERT_EQ(hit(*e, doc, 1, 36.0, 0.0), kEngineOk);
  ASSERT_EQ(hit(*e, doc, 2, 36.0, 0.0), kEngineOk);
  render(*e, 1);
  EXPECT_EQ(e->voices[0].voice->percussion.choke_index, 0u);
  EXPECT_EQ(e->voices[1].voice->percussion.choke_index, kNeverIndex);
  EXPECT_EQ(e->next_choke_check, kNeverIndex);
}

TEST(EnginePercussion, ClosedHatChokesTheOpenOneWithinItsChokeTime) {
  const CompiledInstrument doc = kit_document(
      R"({"note": 42, "name": "closed", "recipe": "closed_hat", "choke": 1},
         {"note": 46, "name": "open", "recipe": "open_hat", "choke": 1})");
  constexpr uint64_t kClosedAt = 4800;  // 0.1 s
  const uint64_t choke_frames = static_cast<uint64_t>(0.004 * kRate);

  auto both = engine(), open = engine(), closed = engine();
  ASSERT_EQ(hit(*both, doc, 1, 46.0, 0.0), kEngineOk);
  ASSERT_EQ(hit(*both, doc, 2, 42.0, kClosedAt / kRate), kEngineOk);
  ASSERT_EQ(hit(*open, doc, 1, 46.0, 0.0), kEngineOk);
  ASSERT_EQ(hit(*closed, doc, 2, 42.0, kClosedAt / kRate), kEngineOk);
  const std::vector<float> a = render(*both, 9600), o = render(*open, 9600), c = render(*closed, 9600);

  // The open hat still rings on its own past the closed one's start.
  const uint64_t after = kClosedAt + choke_frames + 1;
  EXPECT_GT(test::rms(o, after, after + 480), 1e-3);
  // Together, the open hat fades out within the choke time: afterwards only
  // the closed hat is heard.
  for (uint64_t i = after; i < a.size(); ++i) ASSERT_EQ(a[i], c[i]) << i;
  EXPECT_EQ((*both->percussion)[0].sounding, 0);
  EXPECT_EQ(both->voices[0].voice->silent, 1);
}

// A kit layer prepares the drum pads and its keys reach them through the live
// layers; a key no pad answers is refused there too.
TEST(EnginePercussion, KitLayerPlaysThroughTheLiveLayers) {
  CompiledInstrument doc = kit_document(every_recipe());
  auto built = dsp_engine_new(kRate);
  ASSERT_TRUE(built.ok());
  DspEngine& dsp = *built.value;
  ASSERT_EQ(dsp_prepare_family(doc, dsp, {}), kEngineOk);
  ASSERT_TRUE(dsp.percussion);
  LiveLayers layers = live_layers_new(kRate);
  const PlayerValues player = player_values_defaults(doc);
  auto layer = layer_prepare_default(0, 1, std::move(doc), kRate, {});
  ASSERT_TRUE(layer.ok());
  ASSERT_TRUE(live_install_layer(layers, dsp, std::move(layer).value()));
  const NoteRecord unmapped{70, 0.8, 0, 0.7, 1, 1, 0.016};
  EXPECT_EQ(live_note_start(layers, dsp, 1, 0, 1, unmapped, player),
            engine_status(EngineError::InvalidParameter));
  EXPECT_FALSE(dsp_any_live(dsp));
  const NoteRecord snare{37, 0.8, 0, 0.7, 1, 1, 0.016};
  ASSERT_EQ(live_note_start(layers, dsp, 2, 0, 1, snare, player), kEngineOk);
  EXPECT_GT(test::rms(render(dsp, 4800), 0, 4800), 1e-3);
}

// A pad with a sample from the engine's arena plays it, holds it while it
// sounds, and lets it go at the next start once the voice has finished.
TEST(EnginePercussion, HeldSamplePlaysAndIsReleased) {
  const CompiledInstrument doc = kit_document(every_recipe());
  auto e = engine();
  PianoResources arena;
  PianoResourceSlot slot;
  slot.left.assign(480, 0.5f);
  slot.length = 480;
  slot.state = kResourceLive;
  slot.generation = 3;
  arena.slots.push_back(std::move(slot));
  e->piano_samples = std::move(arena);

  NoteContext n;
  n.key = 36;
  n.velocity = 1.0;
  auto params = realize_percussion_note(doc, kRate, n, player_values_defaults(doc));
  ASSERT_TRUE(params.ok());
  params.value.has_sample = true;
  params.value.sample = percussion_sample_ref_new(3, 1, 0.0f, 0.5f, 0.5f, 1.0f);
  ASSERT_EQ(dsp_start_percussion(*e, 1, n, params.value, 0, kSlot), kEngineOk);
  EXPECT_EQ(e->piano_samples->slots[0].readers, 1u);
  EXPECT_EQ(e->voices[0].voice->percussion.hold, 1u);
  const std::vector<float> x = render(*e, 960);
  EXPECT_GT(test::rms(x, 100, 400), 0.05);
  EXPECT_EQ(test::rms(x, 600, 960), 0.0);
  EngineCommand kill;
  kill.code = kCommandKill;
  kill.voice_id = 1;
  ASSERT_EQ(dsp_command(*e, kill), kEngineOk);
  n.key = 37;
  n.onset = 0.1;
  const auto snare = realize_percussion_note(doc, kRate, n, player_values_defaults(doc));
  ASSERT_EQ(dsp_start_percussion(*e, 2, n, snare.value, 0, kSlot), kEngineOk);
  EXPECT_EQ(e->piano_samples->slots[0].readers, 0u);
}

}  // namespace
}  // namespace vorn
