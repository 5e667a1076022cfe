// Tonewheel documents end to end: compile with the bus's organ pair, the
// realize wrapper, the waveform and noise preparation, and one organ note
// rendered through the layered voice.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dsp/src/voice_render.h"
#include "instrument/src/chain/live_layer.h"
#include "instrument/src/compile/player.h"
#include "instrument/src/compile/realize.h"
#include "tests/dsp/pitch_measure.h"
#include "tests/instrument/compile/document_fixture.h"
#include "tests/instrument/compile/organ_fixture.h"

namespace vorn {
namespace {

constexpr double kRate = 48000;
// Footages 16', 5 1/3', 8', 4', 2 2/3', 2', 1 3/5', 1 1/3', 1' as multiples of the 8' pitch.
constexpr double footage_ratio[9] = {0.5, 1.5, 1, 2, 3, 4, 5, 6, 8};
// Index i ties together footage_ratio, bar_names and both levels arrays, so reordering one means
// reordering all of them.
constexpr const char* bar_names[9] = {"bar_16",  "bar_5_13", "bar_8",    "bar_4", "bar_2_23",
                                      "bar_2",   "bar_1_35", "bar_1_13", "bar_1"};

// Each bar's level is the name of an entry in values, not a number, so a realized level has to
// come through the player values. The percussion and click texts are spliced in behind the
// drawbars and must be empty or begin with a comma. With pair set, the scanner and rotary blocks
// go ahead of the compressor and trim.
std::string organ_patch(const std::string& waveform, bool pair, const std::string& percussion,
                        const std::string& click) {
  // The 0.0 for the 2 2/3' bar leaves three times the pitch free, so the percussion can be
  // measured there alone. The rendering test repeats these numbers and must change with them.
  const double levels[9] = {0.5, 0.35, 0.8, 0.25, 0.0, 0.3, 0.15, 0.1, 0.2};
  std::string values, bars;
  for (int i = 0; i < 9; ++i) {
    values += std::string(i ? ", " : "") + "\"" + bar_names[i] + "\": " + std::to_string(levels[i]);
    bars += std::string(i ? ", " : "") + "{\"ratio\": " + std::to_string(footage_ratio[i]) +
            ", \"level\": \"" + bar_names[i] + "\"}";
  }
  std::string bus = R"([{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}])";
  if (pair) {
    bus = std::string("[") + test::organ_scanner_chorus + ", " + test::organ_rotary_cabinet +
          R"(, {"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}])";
  }
  return R"({"values": {)" + values + R"(, "click": 1},
      "voice": {"velocity": {"response": "ignored"},
                "sources": [{"type": "drawbars", "waveform": ")" + waveform +
         R"(", "contacts": {}, "bars": [)" + bars + "]}" + percussion + click + R"(],
                "chain": [{"type": "lowpass", "cutoff": 12000}], "envelope": {"level": 0.7},
                "parameter_start": "admission"},
      "bus": )" + bus + "}";
}

const std::string percussion =
    R"(, {"type": "percussion", "ratio": 3, "level": 0.5, "decay": 1.5, "stop": 0.3})";
const std::string click =
    R"(, {"type": "noise", "enabled": "click", "burst": {"seconds": 0.004, "fade": {"power": 2},
        "random": {"seed": 11}}, "filter": {"type": "highpass", "cutoff": 3000}, "level": 0.05})";

// A failed compile is recorded without stopping the test, and an empty instrument comes back,
// which leaves it to the caller's own assertions to end the test.
CompiledInstrument compiled(const std::string& patch) {
  auto r = instrument_compile_json(fixture::document(patch));
  EXPECT_TRUE(r.ok()) << r.error().path << ": " << r.error().message;
  return r.ok() ? std::move(r).value() : CompiledInstrument{};
}

NoteRecord middle_c() {
  NoteRecord n;
  n.key = 60;
  n.velocity = 0.8;
  n.onset = 0;
  n.level = 1;
  return n;
}

TEST(TonewheelDocument, CompilesWithItsPairAndRealizesThroughTheWrapper) {
  const CompiledInstrument organ = compiled(organ_patch("sine_table", true, percussion, click));
  ASSERT_EQ(organ.voice.family, VoiceFamily::Tonewheel);
  ASSERT_TRUE(organ.voice.tonewheel.cabinet.has_value());  // the bus's pair, attached
  EXPECT_EQ(organ.voice.tonewheel.cabinet->speeds[kRotaryFast].drum, 5.2);
  EXPECT_TRUE(voice_needs_waveforms(organ));

  const PlayerValues player = player_values_defaults(organ);
  auto note = realize_tonewheel_note(organ, kRate, middle_c(), player, OrganKeyContext{});
  ASSERT_TRUE(note.ok());
  const LayeredNoteParams& p = note.value;
  EXPECT_EQ(p.organ.tag, kOrganStopsWithPercussion);
  // Slots run in source order: bars 0 to 8, percussion 9, click 10. Eleven active slots give the
  // mask 2^11 - 1 = 2047, which includes the bar at level 0. The contact mask is 2^9 - 1 = 511
  // because it covers the nine bars only.
  EXPECT_EQ(p.organ.percussion_slot, 9u);
  EXPECT_EQ(p.organ.percussion_time, 0.3);
  EXPECT_EQ(p.organ.click_slot, 10u);
  EXPECT_EQ(p.organ.click_key.kind, kNoiseFadePower);
  EXPECT_EQ(p.organ.click_key.seed, std::optional<uint32_t>(11));
  EXPECT_EQ(p.organ.click_hz, 3000);
  EXPECT_EQ(p.organ.tonewheel_flags, 0u);  // no leakage
  EXPECT_EQ(p.active_slots, (1u << 11) - 1);
  EXPECT_EQ(p.contact_timing_present, 1u);
  EXPECT_EQ(p.contact_timing.mask, 511u);
  EXPECT_EQ(p.parameters_at_admission, 1);
  EXPECT_EQ(p.level, 0.7);
  EXPECT_EQ(p.slots[2].level, 0.8);  // the 8' bar reads its value

  // The click's burst is built once per layer from its seeded key.
  auto stage = voice_prepare_stage(organ, kRate, {});
  // The empty host list is enough because this burst draws on its own seed.
  ASSERT_TRUE(stage.ok());
  ASSERT_TRUE(stage.value.has_value());
  EXPECT_EQ(stage.value->values.size(), 192u);  // 0.004 s at 48 kHz
  EXPECT_EQ(voice_prepare_stage(organ, 500000, {}).status,
            engine_status(EngineError::InvalidSampleRate));

  // Sine drawbars and no percussion need no tables; no click, no burst.
  const CompiledInstrument sine = compiled(organ_patch("sine", false, "", ""));
  // Leaving the percussion out matters: its waveform defaults to sine_table, which would need
  // tables even over sine drawbars.
  EXPECT_FALSE(voice_needs_waveforms(sine));
  EXPECT_FALSE(sine.voice.tonewheel.cabinet.has_value());
  auto no_stage = voice_prepare_stage(sine, kRate, {});
  // Having nothing to prepare counts as success with an empty value, so ok() alone does not prove
  // there is a burst.
  ASSERT_TRUE(no_stage.ok());
  EXPECT_FALSE(no_stage.value.has_value());

  // Each wrapper refuses the other's family.
  const CompiledInstrument modal = compiled("{}");
  EXPECT_EQ(realize_tonewheel_note(modal, kRate, middle_c(), player, {}).status,
            engine_status(EngineError::InvalidParameter));
  EXPECT_EQ(realize_modal_note(organ, kRate, middle_c(), player).status,
            engine_status(EngineError::InvalidParameter));
  EXPECT_EQ(realize_tonewheel_note(organ, 0, middle_c(), player, {}).status,
            engine_status(EngineError::InvalidSampleRate));
}

TEST(TonewheelDocument, LayerPreparationRefusesThePairAndKeepsTheClick) {
  auto with_pair = layer_prepare_default(
      0, 1, compiled(organ_patch("sine_table", true, percussion, click)), kRate, {});
  // The same document compiles without error in the test above, so this refusal belongs to layer
  // preparation and not to the compiler.
  ASSERT_FALSE(with_pair.ok());
  EXPECT_EQ(with_pair.error().tag, LayerErrorTag::Refused);
  EXPECT_EQ(with_pair.error().text,
            "a custom tonewheel (Organ-family) definition cannot use the bus blocks "
            "scanner_chorus and rotary_cabinet: those cabinets are prepared once per engine for "
            "the built-in Organ. Put a rotary block in the attitude instead");

  auto plain = layer_prepare_default(
      0, 1, compiled(organ_patch("sine_table", false, percussion, click)), kRate, {});
  ASSERT_TRUE(plain.ok()) << plain.error().text;
  ASSERT_TRUE(plain->stage.has_value());  // the click's burst
  EXPECT_EQ(plain->stage->key.seed, std::optional<uint32_t>(11));
}

TEST(TonewheelDocument, OrganNoteSoundsEachDrawbarAtItsFootage) {
  const CompiledInstrument organ = compiled(organ_patch("sine_table", false, percussion, ""));
  const PlayerValues player = player_values_defaults(organ);
  const NoteRecord n = middle_c();
  auto params = realize_tonewheel_note(organ, kRate, n, player, OrganKeyContext{});
  ASSERT_TRUE(params.ok());

  const WavetableBuild sine = wavetable_build(kWaveSine, kRate);
  ASSERT_EQ(sine.status, kEngineOk);
  // All four entries hold the same sine, so the result does not depend on which one the voice
  // picks.
  const Wavetable bank[4] = {sine.value, sine.value, sine.value, sine.value};
  Voice v = voice_new(kRate);
  ASSERT_EQ(voice_start(v, n, 0, kRate, 0, params.value, VoiceStartPart{}), kEngineOk);
  std::vector<float> out;
  // No burst is handed over, since this patch has no click.
  const VoiceBanks banks{bank, std::nullopt};
  // Frames are rendered in order from the start frame, and 36000 of them make 0.75 s. A frame the
  // voice does not deliver is stored as silence, which keeps every index in out tied to its time.
  for (uint64_t i = 0; i < 36000; ++i) {
    const auto f = voice_render_frame(v, i, kRate, banks, 0.0f, nullptr, nullptr, nullptr, nullptr);
    out.push_back(f ? f->left + f->right : 0.0f);
  }
  for (float x : out) ASSERT_TRUE(std::isfinite(x));

  const double hz = 440.0 * std::pow(2.0, (60 - 69) / 12.0);
  const double levels[9] = {0.5, 0.35, 0.8, 0.25, 0.0, 0.3, 0.15, 0.1, 0.2};
  // After the percussion is cut (0.3 s) every footage sounds at its bar's share.
  const double eight = test::tone_level(out, hz, kRate, 19200, 36000);
  // The levels below are divided by this one, so a silent reference has to stop the test here.
  ASSERT_GT(eight, 0.05);
  for (int i = 0; i < 9; ++i) {
    const double level = test::tone_level(out, hz * footage_ratio[i], kRate, 19200, 36000);
    // Dividing by the 8' level cancels gain common to all bars, such as the envelope's 0.7. The
    // 16' bar should give 0.5 / 0.8 = 0.625 and the 2 2/3' bar 0. The window opens at 0.4 s, 0.1 s
    // after the percussion's cut.
    EXPECT_NEAR(level / eight, levels[i] / levels[2], 0.02) << bar_names[i];
  }
  // Nothing sounds between the footages (beyond the window's own spill).
  EXPECT_LT(test::tone_level(out, hz * 1.25, kRate, 19200, 36000), 0.01 * eight);
  // The percussion sounds its 2 2/3' (no bar there), decaying, until it is cut.
  const double percussion_early = test::tone_level(out, hz * 3, kRate, 2400, 7200);
  // Both percussion windows end before the cut at frame 14400: 0.05 to 0.15 s, then 0.15 to 0.25
  // s. They are equally long, so a lower second level shows decay and not a change of window.
  const double percussion_later = test::tone_level(out, hz * 3, kRate, 7200, 12000);
  EXPECT_GT(percussion_early / eight, 0.15);
  EXPECT_LT(percussion_later, percussion_early);
  EXPECT_LT(test::tone_level(out, hz * 3, kRate, 19200, 36000), 0.01 * eight);
}

}  // namespace
}  // namespace vorn
