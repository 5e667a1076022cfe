// Strings notes of the "ice" definition played through the voice engine with
// a prepared ice bank, measured on what dsp_render_frame adds up.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/src/dsp_engine.h"
#include "instrument/src/compile/blocks/noise_source.h"
#include "instrument/src/compile/builtin.h"
#include "instrument/src/compile/mod.h"
#include "instrument/src/compile/player.h"
#include "instrument/src/compile/realize.h"
#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;
constexpr uint64_t kSlot = 9;

CompiledInstrument ice() { return instrument_compile_json(*builtin_family_json("ice")).value(); }

NoteContext note_at(double key) {
  NoteContext n;
  n.key = key;
  n.velocity = 1.0;
  return n;
}

std::unique_ptr<DspEngine> prepared(const CompiledInstrument& doc) {
  auto built = dsp_engine_new(kRate);
  EXPECT_TRUE(built.ok());
  const NoiseBurstKey key = noise_source_key(doc.voice.strings.noise);
  EXPECT_EQ(dsp_prepare_strings(*built.value, key), kEngineOk);
  return std::move(built.value);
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

TEST(StringsNote, IceNoteRendersInTuneWithThePreparedBank) {
  const CompiledInstrument doc = ice();
  const PlayerValues player = player_values_defaults(doc);
  auto e = prepared(doc);
  const NoteContext a3 = note_at(57.0);
  auto p = realize_strings_note(doc, kRate, a3, player);
  ASSERT_TRUE(p.ok()) << int(p.status);
  // The amp holds its peak, so the pitch is read on a steady level.
  for (std::uint64_t i = 2; i <= p.value.stage.amp.count; ++i) p.value.stage.amp.points[i] = p.value.stage.amp.points[1];
  ASSERT_EQ(dsp_start_strings(*e, 1, a3, p.value.layered, p.value.stage, 0, kSlot), kEngineOk);
  EXPECT_TRUE((*e->scopes)[kSlot].capture == kScopePresent);  // the layer's tape motion

  const std::vector<float> x = render(*e, 156000);
  for (float v : x) ASSERT_TRUE(std::isfinite(v));
  EXPECT_GT(test::rms(x, 0, 2400), 1e-4);     // the onset with its noise burst
  EXPECT_GT(test::rms(x, 24000, 48000), 1e-2);
  // The three strings' detunes average 0 and the tape swings both ways: over
  // one of its 2.2 s periods, once the partial has faded, the ensemble sits
  // on the key.
  const double hz = test::autocorrelation_hz(x, kRate, 48000, 48000 + 106667, 180, 260);
  EXPECT_NEAR(test::cents_between(hz, 220.0), 0.0, 1.0) << hz;

  // A second voice of the layer with another tape is refused.
  IceStageParams other = p.value.stage;
  other.lfo_table.groups[0].lfos[0].rate *= 2.0f;
  NoteContext later = note_at(60.0);
  later.onset = static_cast<double>(e->clock) / kRate;
  EXPECT_EQ(dsp_start_strings(*e, 2, later, p.value.layered, other, 0, kSlot),
            engine_status(EngineError::InvalidParameter));
}

TEST(StringsNote, TapeDriveAddsOddHarmonicsThatGrowWithTheDrive) {
  const CompiledInstrument doc = ice();
  const PlayerValues player = player_values_defaults(doc);
  const NoteContext a3 = note_at(57.0);
  double last_third = 0.0;
  for (float drive : {0.4f, 1.4f, 3.0f}) {
    auto e = prepared(doc);
    auto p = realize_strings_note(doc, kRate, a3, player);
    ASSERT_TRUE(p.ok());
    // Only the body's sine, steady in pitch, into the shaper.
    IceStageParams& st = p.value.stage;
    for (float& m : st.string_mix) m = 0.0f;
    st.noise_level = 0.0f;
    st.partial_level.points[0] = st.partial_level.points[1] = 1e-6f;
    st.detune_mod_present = 0;
    st.drive = drive;
    for (std::uint64_t i = 2; i <= st.amp.count; ++i) st.amp.points[i] = st.amp.points[1];  // a steady level
    ASSERT_EQ(dsp_start_strings(*e, 1, a3, p.value.layered, st, 0, kSlot), kEngineOk);
    const std::vector<float> x = render(*e, 72000);
    const size_t from = 48000, to = 72000;  // 1.0 .. 1.5 s: past the sweep and the amp rise
    const double h1 = test::tone_level(x, 220.0, kRate, from, to);
    const double h2 = test::tone_level(x, 440.0, kRate, from, to);
    const double h3 = test::tone_level(x, 660.0, kRate, from, to);
    ASSERT_GT(h1, 1e-3) << drive;
    const double third = h3 / h1;
    EXPECT_GT(third, last_third * 1.5) << drive;
    EXPECT_LT(h2 / h1, 0.1 * third + 1e-4) << drive;  // odd, not even
    last_third = third;
  }
  EXPECT_GT(last_third, 0.01);
}

}  // namespace
}  // namespace vorn
