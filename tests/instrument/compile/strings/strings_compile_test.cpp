// The strings family's compiler, realize and cost, on the "ice" definition
// and small edits of it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "instrument/src/compile/builtin.h"
#include "instrument/src/compile/controls.h"
#include "instrument/src/compile/macros.h"
#include "instrument/src/compile/mod.h"
#include "instrument/src/compile/blocks/noise_source.h"
#include "instrument/src/compile/player.h"
#include "instrument/src/compile/realize.h"
#include "instrument/src/compile/strings/realize.h"
#include "instrument/src/compile/voice_step.h"
#include "tests/instrument/compile/document_fixture.h"

namespace vorn {
namespace {

// The sample counts expected below follow from this rate: a 0.05 s noise burst is 0.05 * 48000 =
// 2400 values.
constexpr double kRate = 48000.0;

// Each call parses the built-in text again, so a test can edit its document freely without
// changing what the next case starts from.
Json ice_json() { return fixture::parse(std::string(*builtin_family_json("ice"))); }

// The edit receives only the "voice" object, by reference, and changes it in place. The whole
// document is then turned back into text and goes through the full compile, so the edit meets the
// same checks as a definition read from text, the strict probe among them.
Read<CompiledInstrument> ice_with(const std::function<void(Json& voice)>& edit) {
  Json doc = ice_json();
  edit(doc["voice"]);
  return instrument_compile_json(doc.dump());
}

// The edited definition's voice read without the compile's probe.
CompiledInstrument voice_only(const std::function<void(Json& voice)>& edit) {
  // The readers run in a fixed order because they share one expression table and the values need
  // the macros read before them. The root, macros, values and controls are dereferenced unchecked,
  // so an edit must leave them readable; only the voice's own result is tested. This is the way to
  // get a spec that the full compile would refuse at its probe.
  Json doc = ice_json();
  edit(doc["voice"]);
  const JsonNode root_node{&doc, "$"};
  auto root = json_object(root_node);
  ExprTable table;
  CompiledInstrument out;
  auto macros = macros_read(*root, table);
  auto values = values_read(*root, *macros, table);
  auto controls = controls_read(*root, table);
  auto voice = voice_step_compile(table, *root);
  EXPECT_TRUE(voice.ok()) << voice.error().path << ": " << voice.error().message;
  out.macros = *macros;
  out.values = *values;
  out.controls = *controls;
  if (voice.ok()) out.voice = *voice;
  // The table moves out last, once every reader has added its expressions. The specs refer to
  // their expressions by slot, so they are usable only together with this table.
  out.expressions = std::move(table.slots);
  return out;
}

CompiledInstrument ice() { return instrument_compile_json(*builtin_family_json("ice")).value(); }

// Only key and velocity are set; the other fields keep their defaults.
NoteContext note_at(double key, double velocity) {
  NoteContext n;
  n.key = key;
  n.velocity = velocity;
  return n;
}

TEST(StringsCompile, IceDefinitionCompilesAtItsCost) {
  const CompiledInstrument doc = ice();
  // This stops the test on a mismatch, since everything after it reads the strings part of the
  // voice.
  ASSERT_EQ(doc.voice.family, VoiceFamily::Strings);
  const StringsVoiceSpec& s = doc.voice.strings;
  EXPECT_TRUE(s.detune_mod_present);
  // Index 0 points into the modulator names, which hold a single entry here, as checked below.
  EXPECT_EQ(s.detune_mod_index, 0u);
  EXPECT_TRUE(s.sweep_present);
  EXPECT_EQ(s.partial_level.kind, level_stages);
  EXPECT_EQ(s.body.waveform, strings_wave_sine_table);
  EXPECT_EQ(s.parameter_start, 1);
  EXPECT_EQ(s.modulators.names.size(), 1u);
  EXPECT_TRUE(s.noise.seed.has_value());

  const VoiceCost cost = strings_cost(s);
  // The total and the text are pinned exactly, so a change to any price or to the order of the
  // listed items has to be carried over here.
  EXPECT_EQ(cost.total, 4392u);
  EXPECT_EQ(cost.text,
            "envelope 1.51, table oscillator 3.03, modulated detune 0.71, stages 0.45, noise 0.41, "
            "biquad 0.29, lowpass 0.29, sweep 3.05, 2x shaper 6.97, string graph 0.00");

  // Without the modulator, the partial's stages and the sweep: the base price.
  auto plain = ice_with([](Json& v) {
    // Indices 0 to 4 are the three strings and the two oscillators; index 5 is the noise. All five
    // lose the modulator together, because a mixture is refused by the shared-detune rule. Source
    // 4 is the partial, whose staged level becomes a constant.
    for (int i = 0; i < 5; ++i) v["sources"][i]["detune"] = 0;
    v["sources"][4]["level"] = 0.1;
    v["chain"][0].erase("sweep");
  });
  ASSERT_TRUE(plain.ok()) << plain.error().path << ": " << plain.error().message;
  EXPECT_FALSE(plain->voice.strings.detune_mod_present);
  // The three edits together take 4392 - 3474 = 918 off the cost.
  EXPECT_EQ(strings_cost(plain->voice.strings).total, 3474u);
}

// Each row breaks one rule and expects the path of the narrowest place to blame. Dropping a source
// blames the whole list, while swapping the last two blames index 4, the first one out of order.
TEST(StringsCompile, RefusalsCarryTheirPathKindAndMessage) {
  const std::string sources_message =
      "this voice family's sources are, in order: string, string, string, oscillator, "
      "oscillator, noise";
  // The first source decides which modulator the others must share, so a plain detune on source 0
  // is reported at source 1, the first that disagrees. An oscillator that omits its detune counts
  // as unmodulated and breaks this rule; a string that omits it fails earlier as a missing field.
  const std::string shared =
      "string voices detune every tone source by the same modulator (or none)";
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    const char* path;
    DiagnosticKind kind;
    std::string message;  // empty: the reader's own
  } cases[] = {
      {"five sources", [](Json& v) { v["sources"].erase(5); }, "$.voice.sources",
       DiagnosticKind::Unsupported, sources_message},
      {"noise before an oscillator",
       [](Json& v) { std::swap(v["sources"][4], v["sources"][5]); }, "$.voice.sources[4]",
       DiagnosticKind::Unsupported, sources_message},
      {"string without detune", [](Json& v) { v["sources"][1].erase("detune"); },
       "$.voice.sources[1].detune", DiagnosticKind::MissingField, ""},
      {"oscillator without detune beside modulated strings",
       [](Json& v) { v["sources"][3].erase("detune"); }, "$.voice.sources[3].detune",
       DiagnosticKind::Unsupported, shared},
      {"a plain first detune, then a modulated one", [](Json& v) { v["sources"][0]["detune"] = 3; },
       "$.voice.sources[1].detune", DiagnosticKind::Unsupported, shared},
      {"body level with stages",
       [](Json& v) { v["sources"][3]["level"] = v["sources"][4]["level"]; },
       "$.voice.sources[3].level", DiagnosticKind::Unsupported,
       "the body oscillator has a constant level (the partial may move)"},
      {"waveform sine", [](Json& v) { v["sources"][3]["waveform"] = "sine"; },
       "$.voice.sources[3].waveform", DiagnosticKind::Unsupported, ""},
      {"a swept cutoff of 30000", [](Json& v) { v["chain"][0]["cutoff"] = 30000; },
       "$.voice.chain[0].cutoff", DiagnosticKind::OutOfRange, ""},
      {"highpass with gain_db", [](Json& v) { v["chain"][5]["gain_db"] = 1; },
       "$.voice.chain[5].gain_db", DiagnosticKind::UnknownField, ""},
      {"host noise", [](Json& v) { v["sources"][5]["burst"]["random"] = "host"; },
       "$.voice.sources[5].burst.random", DiagnosticKind::Unsupported, ""},
      {"chain without its gain", [](Json& v) { v["chain"].erase(3); }, "$.voice.chain[3]",
       DiagnosticKind::Unsupported,
       "this voice family's chain is, in order: lowpass, amp, shaper, gain, high_shelf, highpass"},
  };
  for (const Case& c : cases) {
    auto r = ice_with(c.edit);
    // The error is read right after this, so a case that compiles by mistake ends the test here,
    // and the label tells which row it was.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().path, c.path) << c.what << ": " << r.error().message;
    EXPECT_EQ(static_cast<int>(r.error().kind), static_cast<int>(c.kind))
        << c.what << ": " << r.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.what;
    }
  }
  auto sine = ice_with([](Json& v) { v["sources"][3]["waveform"] = "sine"; });
  ASSERT_FALSE(sine.ok());
  // The table leaves this message unchecked, so the case is repeated here. Only the explanatory
  // part is searched for, which leaves the rest of the wording free to change.
  EXPECT_NE(sine.error().message.find("(string oscillators read the prepared tables)"),
            std::string::npos)
      << sine.error().message;

  // Every tone source without a modulator compiles; so does a staged partial
  // alone, and a sweep that leaves both ends to the cutoff.
  auto none = ice_with([](Json& v) {
    // The detunes become 0, 1, 2, 3 and 4: plain values may differ between sources, since only the
    // modulator has to be common. The new sweep object replaces the old one entirely and gives no
    // start or end.
    for (int i = 0; i < 5; ++i) v["sources"][i]["detune"] = i;
    v["chain"][0]["sweep"] = Json::object({{"duration", 0.5}});
  });
  ASSERT_TRUE(none.ok()) << none.error().path << ": " << none.error().message;
  EXPECT_FALSE(none->voice.strings.detune_mod_present);
  const auto p =
      realize_strings_note(*none, kRate, note_at(60, 1.0), player_values_defaults(*none));
  ASSERT_TRUE(p.ok());
  // The cutoff is a double and the sweep ends are floats, so the cutoff is narrowed before an
  // exact comparison.
  EXPECT_EQ(p.value.layered.sweep_from, static_cast<float>(p.value.layered.cutoff));
  EXPECT_EQ(p.value.layered.sweep_to, static_cast<float>(p.value.layered.cutoff));
}

TEST(StringsRealize, IceAtFullVelocity) {
  const CompiledInstrument doc = ice();
  const auto r = realize_strings_note(doc, kRate, note_at(69, 1.0), player_values_defaults(doc));
  ASSERT_TRUE(r.ok()) << int(r.status);
  const LayeredNoteParams& l = r.value.layered;
  const IceStageParams& st = r.value.stage;

  const float mix[6] = {0.26f, 0.18f, 0.34f, 0.18f, 0.26f, 0.18f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(st.string_mix[i], mix[i]) << i;
  EXPECT_EQ(st.body_level, 0.5f);
  // A curve of n stages has n + 1 points, the start value first, and n end times. One stage
  // therefore fills points 0 and 1 here, and the amp's three stages fill points 0 to 3.
  EXPECT_EQ(st.partial_level.count, 1u);
  EXPECT_FLOAT_EQ(st.partial_level.points[0], 0.18f);  // 0.10 + 0.08 v^2
  EXPECT_FLOAT_EQ(st.partial_level.points[1], 0.0005f);
  EXPECT_DOUBLE_EQ(st.partial_level.end_times[0], 0.9);
  EXPECT_EQ(st.amp.count, 3u);
  EXPECT_FLOAT_EQ(st.amp.points[0], 0.0001f);
  EXPECT_FLOAT_EQ(st.amp.points[1], 0.46f);
  // The later amp points are fractions of the 0.46 peak: 0.42 of it is 0.1932 and 0.03 of it is
  // 0.0138.
  EXPECT_FLOAT_EQ(st.amp.points[2], 0.46f * 0.42f);
  EXPECT_FLOAT_EQ(st.amp.points[3], 0.46f * 0.03f);
  EXPECT_DOUBLE_EQ(st.amp.end_times[0], 0.008);
  EXPECT_FLOAT_EQ(st.noise_level, 0.288f);
  EXPECT_EQ(st.drive, 1.4f);
  EXPECT_EQ(st.gain, 0.62f);
  EXPECT_EQ(st.noise_filter[0], 800.0);
  EXPECT_EQ(st.noise_filter[1], 1.0);
  EXPECT_EQ(st.high_shelf[2], -3.0);
  EXPECT_EQ(st.highpass[0], 60.0);
  EXPECT_EQ(st.highpass[2], 0.0);
  EXPECT_EQ(st.detune_mod_present, 1);
  EXPECT_EQ(st.lfo_table.count, 1u);
  EXPECT_EQ(st.lfo_table.groups[0].count, 2u);
  EXPECT_EQ(st.lfo_table.groups[0].lfos[1].rate, 5.3f);
  EXPECT_TRUE(st.burst.seed.has_value());
  EXPECT_EQ(*st.burst.seed, 11u);
  EXPECT_EQ(st.burst.seconds, 0.05);

  // Slots: triangle then saw per string, body, partial, the noise player.
  struct Slot {
    double ratio, detune;
    uint8_t waveform;
  } slots[] = {{1, -1.7, 3}, {1, -1.7, 2}, {1, 0.2, 3},  {1, 0.2, 2},
               {1, 1.5, 3},  {1, 1.5, 2},  {1, 0, 0},    {2.006, 0, 0},
               {0, 0, 255},  {1, 0, 255},  {1, 0, 255}};
  for (int i = 0; i < kVoiceSlots; ++i) {
    EXPECT_DOUBLE_EQ(l.slots[i].ratio, slots[i].ratio) << i;
    EXPECT_DOUBLE_EQ(l.slots[i].detune, slots[i].detune) << i;
    EXPECT_EQ(l.slots[i].waveform, slots[i].waveform) << i;
    // Slot levels stay at 1 and never decay; the differences in loudness are in the stage
    // parameters checked above.
    EXPECT_EQ(l.slots[i].level, 1.0) << i;
    EXPECT_EQ(l.slots[i].decay, INFINITY) << i;
  }
  // 0x1FF sets bits 0 to 8: six string slots, the body, the partial and the noise player. Slots 9
  // and 10 stay inactive.
  EXPECT_EQ(l.active_slots, 0x1FFu);
  EXPECT_EQ(l.cutoff, 6000.0);  // (2500 + 3500 v) b
  EXPECT_EQ(l.sweep_present, 1u);
  // The sweep starts at 0.4 of the 6000 cutoff and ends on the cutoff itself.
  EXPECT_EQ(l.sweep_from, 2400.0f);
  EXPECT_EQ(l.sweep_to, 6000.0f);
  EXPECT_EQ(l.sweep_duration, 0.6);
  EXPECT_EQ(l.sweep_q, l.q);
  EXPECT_DOUBLE_EQ(l.level, 1.0);  // 0.6 + 0.4 v
  EXPECT_EQ(l.parameters_at_admission, 1);
  EXPECT_EQ(l.organ.tag, kOrganAbsent);
  EXPECT_EQ(l.string_loss, 0.0);
}

TEST(StringsRealize, FailuresRangesAndStageEnds) {
  const CompiledInstrument doc = ice();
  const PlayerValues player = player_values_defaults(doc);
  EXPECT_EQ(realize_strings_note(doc, 0.0, note_at(60, 1), player).error(),
            EngineError::InvalidSampleRate);
  EXPECT_EQ(realize_strings_note(doc, kRate, note_at(60, NAN), player).error(),
            EngineError::InvalidParameter);
  // A copy is changed so that the original stays valid; only its family differs, which isolates
  // the family check.
  CompiledInstrument modal = doc;
  modal.voice.family = VoiceFamily::Modal;
  EXPECT_EQ(realize_strings_note(modal, kRate, note_at(60, 1), player).error(),
            EngineError::InvalidParameter);

  // A detune expression reaching 3000 cents: the compile's strict probe
  // refuses it; read without the probe, a note clamps it to 2400.
  const auto widen = [](Json& v) { v["sources"][0]["detune"]["base"] = "3000 * v"; };
  // Only the base of the detune is replaced. Its modulator stays, so the shared-modulator rule
  // still holds and the range is what gets refused. At velocity 1 the expression gives 3000.
  auto wide = ice_with(widen);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().path, "$.voice.sources[0].detune.base");
  const CompiledInstrument unprobed = voice_only(widen);
  const StringsVoiceSpec& w = unprobed.voice.strings;
  const RealizeInstrument wide_inst = realize_instrument_of(unprobed);
  const PlayerValues wide_player = player_values_defaults(unprobed);
  auto clamped = strings_realize(w, wide_inst, kRate, note_at(60, 1), wide_player, false);
  ASSERT_TRUE(clamped.ok());
  EXPECT_EQ(clamped->layered.slots[0].detune, 2400.0);
  // The last argument selects strict mode. The same input that was clamped with false is an error
  // with true, and the error names the slot of the expression at fault.
  auto out_of_range = strings_realize(w, wide_inst, kRate, note_at(60, 1), wide_player, true);
  ASSERT_FALSE(out_of_range.ok());
  EXPECT_EQ(out_of_range.error().code, realize_error_range);
  EXPECT_EQ(out_of_range.error().slot, w.strings[0].detune);

  // Amp ends 0.5 then 0.5: the strict probe refuses the second end; a note
  // nudges it to 0.5001.
  const auto equal_ends = [](Json& v) {
    v["chain"][1]["stages"][0]["end"] = 0.5;
    v["chain"][1]["stages"][1]["end"] = 0.5;
  };
  auto equal = ice_with(equal_ends);
  ASSERT_FALSE(equal.ok());
  EXPECT_EQ(equal.error().path, "$.voice.chain[1].stages[1].end");
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // lets the message go on with details.
  EXPECT_EQ(equal.error().message.rfind("stage ends must increase (each after the one before)", 0),
            0u)
      << equal.error().message;
  const CompiledInstrument nudged = voice_only(equal_ends);
  const RealizeInstrument nudged_inst = realize_instrument_of(nudged);
  const PlayerValues nudged_player = player_values_defaults(nudged);
  const StringsVoiceSpec& n = nudged.voice.strings;
  auto loose = strings_realize(n, nudged_inst, kRate, note_at(60, 1), nudged_player, false);
  ASSERT_TRUE(loose.ok());
  // The end is moved just past the one before it: 0.5 + 0.0001 = 0.5001.
  EXPECT_DOUBLE_EQ(loose->stage.amp.end_times[1], 0.5001);
  auto strict = strings_realize(n, nudged_inst, kRate, note_at(60, 1), nudged_player, true);
  ASSERT_FALSE(strict.ok());
  // Both ends are acceptable values by themselves and only their order is wrong, hence the rule
  // error and not the range error. The later of the two is blamed.
  EXPECT_EQ(strict.error().code, realize_error_rule);
  EXPECT_EQ(strict.error().slot, n.amp.stages.stages[1].end);
}

TEST(StringsRealize, NoiseBurstIsPreparedPerLayer) {
  const CompiledInstrument doc = ice();
  const auto burst = voice_prepare_stage(doc, kRate, {});
  ASSERT_TRUE(burst.ok());
  // Success and the presence of a burst are separate facts, so both are asserted before the burst
  // is read.
  ASSERT_TRUE(burst.value.has_value());
  EXPECT_EQ(burst.value->values.size(), 2400u);  // 0.05 s, rounded down
  // The prepared burst carries the key that the spec itself yields, which ties the samples to this
  // definition's noise settings.
  EXPECT_TRUE(noise_key_eq(burst.value->key, noise_source_key(doc.voice.strings.noise)));
  EXPECT_EQ(voice_prepare_stage(doc, 0.0, {}).status,
            engine_status(EngineError::InvalidSampleRate));
}

}  // namespace
}  // namespace vorn
