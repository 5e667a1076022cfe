/*
 * Checks the rhodes voice section from compile through cost to realized note values. The middle
 * tests start from the built-in JSON, often edited by a lambda, let TineDoc compile it, and then
 * read the spec's cost or the note that realize() returns, strict or loose. The first and last
 * tests use the whole document compiler, so they also cover the family wrappers and the noise
 * burst. realize() dereferences the spec, so the document must have compiled before it is called.
 */
#include <gtest/gtest.h>

#include <string>

#include "dsp/src/rhodes/tine_voice.h"
#include "instrument/src/compile/mod.h"
#include "instrument/src/compile/player.h"
#include "instrument/src/compile/realize.h"
#include "instrument/src/compile/tine/realize.h"
#include "tests/instrument/compile/tine/tine_fixture.h"

namespace vorn {
namespace {

using test::json_text;
using test::TineDoc;

// Returns a reference into the document, so assigning through it edits the JSON that TineDoc is
// about to compile.
Json& sources(Json& root) { return root["voice"]["sources"]; }
Json& chain(Json& root) { return root["voice"]["chain"]; }

TEST(TineRealize, RhodesCompilesThroughTheDocumentCompilerAtItsCost) {
  auto compiled = instrument_compile_json(*builtin_family_json("rhodes"));
  ASSERT_TRUE(compiled.ok()) << compiled.error().path << ": " << compiled.error().message;
  EXPECT_EQ(compiled->voice.family, VoiceFamily::Tine);
  const VoiceCost cost = voice_cost(compiled->voice);
  // The total counts hundredths of the units printed in the text. The text lists unit prices,
  // including a pickup this voice does not have, so its figures do not add up to the total.
  EXPECT_EQ(cost.total, 2894u);
  EXPECT_EQ(cost.text,
            "envelope 1.51, table oscillator 3.03, stages 0.45, noise 0.41, biquad 0.29, 2x shaper "
            "6.97, pan 0.00, moving pan 0.03, tine graph 5.10, pickup 1.60, damper 0.70");

  // Every realized note of it passes the voice's start guard.
  const PlayerValues player = player_values_defaults(*compiled);
  for (double key : {21.0, 60.0, 69.0, 108.0}) {
    for (double velocity : {0.0, 0.5, 1.0}) {
      NoteContext note;
      note.key = key;
      note.velocity = velocity;
      auto p = realize_tine_note(*compiled, 48000.0, note, player);
      ASSERT_TRUE(p.ok()) << key << " " << velocity;
      EXPECT_TRUE(tine_params_is_valid(p.value)) << key << " " << velocity;
    }
  }
  // The family wrappers refuse each other's instruments.
  NoteContext note;
  EXPECT_EQ(realize_modal_note(*compiled, 48000.0, note, player).status,
            engine_status(EngineError::InvalidParameter));
}

TEST(TineRealize, CostsCountStagesTonebarPickupDamperAndMovingPan) {
  const std::string staged_tonebar =
      "{'type': 'oscillator', 'ratio': 7, 'level': {'from': 0.0001, 'stages': [{'to': 0.1, "
      "'end': 0.003}]}}";
  const std::string damper =
      "{'type': 'noise', 'burst': {'seconds': 0.06, 'fade': {'power': 1.6}, 'random': 'host'}, "
      "'filter': {'type': 'bandpass', 'frequency': 900}, 'level': 0.05, 'start': 'release'}";
  // Totals are the rhodes' 2894 adjusted by the parts a case changes. A staged tonebar adds 303
  // for its oscillator and 45 for its stages, giving 3242; the plain one adds only the 303, giving
  // 3197.
  const struct {
    const char* label;
    std::function<void(Json&)> change;
    std::uint32_t total;
  } cases[] = {
      {"plain levels",
       [](Json& r) {
         // A bare number replaces each stage list, which removes three times 45: 2894 - 135 =
         // 2759.
         for (int i = 0; i < 3; ++i) sources(r)[i]["level"] = 0.3;
       },
       2759},
      {"Zerir 77 shape",
       [&](Json& r) { sources(r).insert(sources(r).begin() + 3, json_text(staged_tonebar)); },
       3242},
      {"plain tonebar",
       [](Json& r) {
         sources(r).insert(sources(r).begin() + 3,
                           json_text("{'type': 'oscillator', 'level': 0.1}"));
       },
       3197},
      {"Electric piano shape",
       [&](Json& r) {
         // Adds 348 for the staged tonebar, 160 for the pickup and 70 for the release noise, and
         // saves 3 because a plain number in chain[7] ends the pan's modulation: 3469.
         sources(r).insert(sources(r).begin() + 3, json_text(staged_tonebar));
         sources(r).push_back(json_text(damper));
         chain(r)[0] = json_text(
             "{'type': 'shaper', 'curve': 'pickup', 'drive': 1, 'offset': 0.6, 'output': 'emf'}");
         chain(r)[7]["position"] = 0.1;
       },
       3469},
  };
  for (const auto& k : cases) {
    TineDoc doc(k.change);
    ASSERT_TRUE(doc.spec.ok()) << k.label << ": " << doc.spec.error().message;
    EXPECT_EQ(tine_cost(*doc.spec).total, k.total) << k.label;
  }
}

TEST(TineRealize, NoteValuesFollowTheFamilyRules) {
  // Two index terms: the second is v * 0.22, 0 at velocity 0.
  TineDoc rhodes;
  auto at_zero = rhodes.realize(0.0);
  ASSERT_TRUE(at_zero.ok());
  EXPECT_EQ(at_zero->index_end_a, 0.14);
  EXPECT_EQ(at_zero->index_end_b, 0.0);
  // These indexes point into modulators.groups: the delay uses group 1, whose depth of 0.0016 is
  // checked below, and the pan uses group 0. The pan limit cases rely on this when they edit
  // modulators[0].
  EXPECT_EQ(at_zero->delay_mod_present, 1u);
  EXPECT_EQ(at_zero->delay_mod_index, 1u);
  EXPECT_EQ(at_zero->pan_mod_index, 0u);
  EXPECT_EQ(at_zero->pickup_output, kTinePickupNone);
  EXPECT_EQ(at_zero->lift, 0.0f);
  EXPECT_EQ(at_zero->release, 0.7);
  EXPECT_EQ(at_zero->modulators.count, 2u);
  EXPECT_FLOAT_EQ(at_zero->modulators.groups[1].lfos[0].depth, 0.0016f);

  // A sweep that never ends refuses the note even outside strict mode.
  TineDoc no_sweep([](Json& r) { sources(r)[0]["modulator"]["index"]["end"] = 0; });
  // This refusal keeps the code realize_error_rule in both modes, whereas the limits below answer
  // with realize_error_engine when loose.
  for (bool strict : {false, true}) {
    auto refused = no_sweep.realize(0.5, 60, strict);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, realize_error_rule);
    EXPECT_STREQ(refused.error().message, "the index sweep must end after the onset");
  }

  // Base plus depth decides: 0.049 + 0.0016 = 0.0506 exceeds 0.05 and is refused, while the
  // unedited 0.011 + 0.0016 = 0.0126 fits.
  const struct {
    const char* label;
    std::function<void(Json&)> change;
    const char* strict_message;  // null: the note realizes
  } limits[] = {
      {"delay 0.049 + 0.0016", [](Json& r) { chain(r)[6]["time"]["base"] = 0.049; },
       "the delay time plus its modulator's depth must stay within 0.05 s"},
      {"delay 0.011 + 0.0016", {}, nullptr},
      {"pan 0.99 + 0.04",
       [](Json& r) {
         r["instrument"]["modulators"][0]["lfos"][0]["depth"] = 0.04;
         chain(r)[7]["position"]["base"] = 0.99;
       },
       "the pan position plus its modulator's depth must stay within -1..1"},
      {"pan -0.5 + 0.5",
       [](Json& r) {
         // With the depth taken both ways the pan spans -1 to 0, so touching the limit exactly is
         // still accepted.
         r["instrument"]["modulators"][0]["lfos"][0]["depth"] = 0.5;
         chain(r)[7]["position"]["base"] = -0.5;
       },
       nullptr},
  };
  for (const auto& k : limits) {
    TineDoc doc(k.change);
    ASSERT_TRUE(doc.spec.ok()) << k.label;
    auto loose = doc.realize();
    auto strict = doc.realize(0.7, 60, true);
    EXPECT_EQ(loose.ok(), k.strict_message == nullptr) << k.label;
    EXPECT_EQ(strict.ok(), k.strict_message == nullptr) << k.label;
    if (k.strict_message && !strict.ok()) {
      EXPECT_EQ(loose.error().code, realize_error_engine) << k.label;
      EXPECT_STREQ(strict.error().message, k.strict_message) << k.label;
    }
  }
}

TEST(TineRealize, EnvelopeLevelsAndStageEnds) {
  TineDoc scaled(
      [](Json& r) {
        // Scales the fixture's 0.7 s release: 0.7 * 0.75 = 0.525.
        r["voice"]["envelope"]["release_scale"] = 0.75;
        // Gives 1.3 at velocity 0, which the loose note clamps to 1.
        r["voice"]["envelope"]["lift"] = "1.3 * (v + 1)";
        sources(r)[1]["level"] = 0.36;
        sources(r)[2]["level"] = json_text(
            "{'from': 0.001, 'stages': [{'to': 0.2, 'end': 0.004}, {'to': 0.1, 'end': 0.5}, "
            "{'to': 0.01, 'end': 0.3}]}");
      },
      0.7);
  ASSERT_TRUE(scaled.spec.ok()) << scaled.spec.error().message;
  auto p = scaled.realize(0.0);
  ASSERT_TRUE(p.ok());
  EXPECT_DOUBLE_EQ(p->release, 0.525);
  EXPECT_EQ(p->lift, 1.0f);
  const BreakpointCurve& tone = p->tone_level;
  // A plain number becomes a curve with one flat segment, 1 s long, with the same value at both
  // ends.
  EXPECT_EQ(tone.count, 1u);
  EXPECT_EQ(tone.end_times[0], 1.0);
  EXPECT_EQ(tone.durations[0], 1.0);
  EXPECT_EQ(tone.points[0], 0.36f);
  EXPECT_EQ(tone.points[1], 0.36f);
  const BreakpointCurve& bell = p->bell_level;
  ASSERT_EQ(bell.count, 3u);
  EXPECT_EQ(bell.end_times[0], 0.004);
  EXPECT_EQ(bell.end_times[1], 0.5);
  // The third stage asks for 0.3, earlier than the second one's 0.5, so the loose note moves it to
  // 0.0001 s past that end.
  EXPECT_DOUBLE_EQ(bell.end_times[2], 0.5001);
  // Strict mode reports what the note clamps: first the lift, then the ends.
  auto strict = scaled.realize(0.0, 60, true);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().code, realize_error_range);
  TineDoc ends([](Json& r) {
    // The lift keeps its built-in value here, so the out-of-order end is what strict mode reports.
    sources(r)[2]["level"]["stages"][1]["end"] = 0.5;
    sources(r)[2]["level"]["stages"].push_back(json_text("{'to': 0.01, 'end': 0.3}"));
  });
  auto unordered = ends.realize(0.0, 60, true);
  ASSERT_FALSE(unordered.ok());
  EXPECT_STREQ(unordered.error().message, "stage ends must increase (each after the one before)");

  // An attack of 0 cannot start an exponential envelope.
  TineDoc no_attack;
  ExprTable zero;
  expr_table_push_constant(zero, "$.controls.attack.seconds", 0, value_range(0, 10));
  // The spec refers to slots by index and realize() reads the table when called, so swapping slot
  // 0 changes the attack without a recompile. The slot's range admits 0; the envelope is what
  // refuses it.
  no_attack.table.slots[0] = zero.slots[0];
  auto loose = no_attack.realize();
  ASSERT_FALSE(loose.ok());
  EXPECT_EQ(loose.error().code, realize_error_engine);
  auto refused = no_attack.realize(0.7, 60, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_STREQ(refused.error().message, "an exponential envelope needs an attack above 0");
}

TEST(TineRealize, HammerBurstIsPreparedPerLayer) {
  auto compiled = instrument_compile_json(*builtin_family_json("rhodes"));
  ASSERT_TRUE(compiled.ok());
  // A burst of 0.06 s at 48 kHz takes 2880 host samples. The host value 0.25 becomes 2 * 0.25 - 1
  // = -0.5, with the fade still at full height on the first sample.
  const std::vector<double> host(2880, 0.25);
  auto burst = voice_prepare_stage(*compiled, 48000.0, host);
  ASSERT_TRUE(burst.ok());
  ASSERT_TRUE(burst.value.has_value());
  EXPECT_EQ(burst.value->values.size(), 2880u);
  EXPECT_FLOAT_EQ(burst.value->values[0], -0.5f);
  // The engine's tine stage takes the same burst from the definition.
  const RhodesBankParams stage = tine_stage_params(compiled->voice.tine);
  EXPECT_EQ(rhodes_host_noise_length(stage, 48000.0), 2880u);
  // The bank gets different host samples, 0.5 instead of 0.25, yet the keys match because the key
  // is computed from the stage parameters alone.
  auto bank = rhodes_bank_new(48000.0, 32, std::vector<double>(2880, 0.5), stage);
  ASSERT_TRUE(bank.ok());
  EXPECT_TRUE(noise_key_eq(rhodes_bank_noise_key(stage), burst.value->key));
  EXPECT_EQ(voice_prepare_stage(*compiled, 500000.0, host).status,
            engine_status(EngineError::InvalidSampleRate));
  EXPECT_EQ(voice_prepare_stage(*compiled, 48000.0, std::vector<double>(10, 0.5)).status,
            engine_status(EngineError::InvalidParameter));
}

}  // namespace
}  // namespace vorn
