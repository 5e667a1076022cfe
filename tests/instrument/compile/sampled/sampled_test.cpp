// The sampled family's compiler, realize and cost: refusals of the voice
// section, the defaults it fills, the samples a note picks and the cost of
// the "piano" family definition's shape.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "dsp/src/piano/voice.h"
#include "instrument/src/compile/player.h"
#include "instrument/src/compile/realize.h"
#include "instrument/src/compile/sampled/compile.h"
#include "instrument/src/compile/sampled/realize.h"
#include "instrument/src/compile/voice_section.h"
#include "instrument/src/compile/voice_step.h"
#include "tests/instrument/compile/document_fixture.h"
#include "tests/instrument/compile/voice_fixture.h"

namespace vorn {
namespace {

using K = DiagnosticKind;

// The voice of the "piano" family definition: the set, a lowpass and a low shelf.
const std::string piano_voice = R"J({"voice": {
    "velocity": {"min": 0, "max": 1},
    "sources": [{"type": "samples", "set": "salamander-grand",
                 "roots": {"lowest": 21, "highest": 108, "step": 3},
                 "layers": {"velocities": [3, 7, 11, 15], "out_of": 16, "crossfade": "neighbors"},
                 "offset": 0.004}],
    "chain": [{"type": "lowpass",
               "cutoff": "min(clamp((4000 + 14000 * v) * b, 1000, 20000), 0.45 * sr)", "q": 0.707},
              {"type": "low_shelf", "frequency": 120, "q": 0.707, "gain_db": 1}],
    "envelope": {"level": 1},
    "ends": "samples"},
  "controls": {"attack": {"seconds": 0.001},
               "release": {"seconds": "0.2 + release * 0.5", "inverse": "(heard - 0.2) / 0.5"}}})J";

// Failure is recorded with EXPECT because a gtest ASSERT cannot be used in a function that returns
// a value. The caller then gets a default CompiledInstrument and keeps running, so a broken
// document shows first as the path and message printed here and then as failed checks further
// down.
CompiledInstrument compiled(const std::string& patch) {
  auto r = instrument_compile_json(fixture::document(patch));
  EXPECT_TRUE(r.ok()) << r.error().path << ": " << r.error().message;
  return r.ok() ? std::move(r).value() : CompiledInstrument{};
}

// The text is the voice object itself, not a document wrapped around it; "$.voice" only sets the
// path that diagnostics start from. Expressions land in the caller's table and the compiled voice
// refers to them by slot index, so a result is only meaningful together with the table passed in.
Read<CompiledVoice> compile_voice(const std::string& text, ExprTable& table) {
  const Json voice = test::json_of(text);
  return voice_compile(table, test::node_at(voice, "$.voice"), {});
}

// The pieces are spliced in as raw text. Source may therefore hold two objects separated by a
// comma, which is how the two-sources case is built, and ends carries its own leading comma so
// that passing an empty string drops the whole field and still leaves valid JSON.
std::string with_source(const std::string& source, const std::string& chain = "[]",
                        const std::string& ends = ", 'ends': 'samples'") {
  return "{'sources': [" + source + "], 'chain': " + chain + ", 'envelope': {'level': 1}" + ends +
         "}";
}

// The object is left open on purpose: each user appends either a closing brace or more fields and
// then the brace, such as ", 'crossfade': 'none'}". Adding the brace here would break those
// callers.
const std::string set_source =
    "{'type': 'samples', 'set': 'salamander-grand', 'roots': {'lowest': 21, 'highest': 108, "
    "'step': 3}, 'layers': {'velocities': [3, 7, 11, 15], 'out_of': 16}";

// An empty argument gives an empty zones array, which is the input of the "no zones" refusal.
std::string zones_source(const std::string& zones) {
  return "{'type': 'samples', 'zones': [" + zones + "]}";
}

// Takes roots and velocities as JSON text so that a case can spoil one of them and keep the other
// valid; out_of stays 16.
std::string set_with(const std::string& roots, const std::string& velocities) {
  return "{'type': 'samples', 'set': 'salamander-grand', 'roots': " + roots +
         ", 'layers': {'velocities': " + velocities + ", 'out_of': 16}}";
}

TEST(SampledCompile, Refusals) {
  // zone_a covers keys 60-64 and zone_b keys 62-70, so they share 62-64. Neither names velocities,
  // and the expected message shows that they then span 1-127, which makes the shared keys a real
  // overlap.
  const std::string zone_a =
      "{'file': 'a.wav', 'root_key': 62, 'keys': {'lowest': 60, 'highest': 64}}";
  const std::string zone_b =
      "{'file': 'b.wav', 'root_key': 66, 'keys': {'lowest': 62, 'highest': 70}}";
  // Ends in the middle of the loop object: a case appends the end time and then two braces, one
  // for the loop and one for the zone.
  const std::string loop =
      "{'file': 'a.wav', 'root_key': 60, 'keys': {'lowest': 0, 'highest': 127}, 'loop': "
      "{'start': 0, 'end': ";
  // The diagnostic is the complete expectation: path, kind and message are part of the contract,
  // so rewording a message in the compiler means changing its row here.
  struct Case {
    test::DiagCase diag;
    std::string json;
  };
  // Each row should trip just the check it names, so its other values have to stay valid. From 21
  // to 107 is 86, which 3 does not divide, while 22 to 106 is 84, or 28 steps, so that row gets
  // past the step check and fails on the missing recording. Layers 4, 8, 13 have gaps of 4 and 5.
  // Some rows refuse a field for merely being present: an empty layers object beside zones, or an
  // empty sweep.
  const Case cases[] = {
      {{"overlapping zones", nullptr, "$.voice.sources[0].zones[1]", K::OutOfRange,
        "zone overlaps zone 0 (keys 60-64, velocities 1-127): zones that share a key need "
        "separate velocities"},
       with_source(zones_source(zone_a + ", " + zone_b))},
      {{"loop too short", nullptr, "$.voice.sources[0].zones[0].loop.end", K::OutOfRange,
        "a loop ends at least 2 ms after it starts"},
       with_source(zones_source(loop + "0.0015}}"))},
      {{"loop crossfade too long", nullptr, "$.voice.sources[0].zones[0].loop.crossfade",
        K::OutOfRange, "0.0011 is outside 0..=0.001"},
       with_source(zones_source(loop + "0.002, 'crossfade': 0.0011}}"))},
      {{"not a wav", nullptr, "$.voice.sources[0].zones[0].file", K::OutOfRange,
        "'../a.wav' is not a .wav file as a relative path in the instrument's folder: plain names "
        "of a-z, A-Z, 0-9, '.', '_' and '-' (not starting with '.') joined by '/', at most 4 "
        "parts and 200 characters"},
       with_source(zones_source("{'file': '../a.wav', 'root_key': 60, 'keys': {'lowest': 0, "
                                "'highest': 1}}"))},
      {{"no zones", nullptr, "$.voice.sources[0].zones", K::OutOfRange,
        "1 to 256 zones are required"},
       with_source(zones_source(""))},
      {{"roots not whole steps", nullptr, "$.voice.sources[0].roots", K::OutOfRange,
        "highest 107 is not lowest 21 plus a whole number of steps of 3"},
       with_source(set_with("{'lowest': 21, 'highest': 107, 'step': 3}", "[3, 7, 11, 15]"))},
      {{"no recording", nullptr, "$.voice.sources[0]", K::OutOfRange,
        "sample set 'salamander-grand' has no recording for root 22, velocity layer 3"},
       with_source(set_with("{'lowest': 22, 'highest': 106, 'step': 3}", "[3, 7, 11, 15]"))},
      {{"uneven layers", nullptr, "$.voice.sources[0].layers.velocities", K::Unsupported,
        "velocity layers must be evenly spaced (uneven layers are not compiled yet)"},
       with_source(set_with("{'lowest': 21, 'highest': 108, 'step': 3}", "[4, 8, 13]"))},
      {{"layers not rising", nullptr, "$.voice.sources[0].layers.velocities[2]", K::OutOfRange,
        "layer velocities must increase"},
       with_source(set_with("{'lowest': 21, 'highest': 108, 'step': 3}", "[3, 7, 7]"))},
      {{"other set", nullptr, "$.voice.sources[0].set", K::Unsupported,
        "'upright' is not one of: salamander-grand (the asset services provide these sample "
        "sets)"},
       with_source("{'type': 'samples', 'set': 'upright'}")},
      {{"zones and layers", nullptr, "$.voice.sources[0].layers", K::Unsupported,
        "a samples source lists file zones or names a set, not both"},
       with_source("{'type': 'samples', 'layers': {}, 'zones': [" + zone_a + "]}")},
      {{"set with crossfade", nullptr, "$.voice.sources[0].crossfade", K::Unsupported,
        "a set's crossfade is layers.crossfade; source crossfade is for file zones"},
       with_source(set_source + ", 'crossfade': 'none'}")},
      {{"neither zones nor set", nullptr, "$.voice.sources[0].set", K::MissingField,
        "required field 'set' is missing"},
       with_source("{'type': 'samples'}")},
      {{"two sources", nullptr, "$.voice.sources[1]", K::Unsupported,
        "a sampled voice plays one sample set (one samples source)"},
       with_source(set_source + "}, " + set_source + "}")},
      {{"shelf then lowpass", nullptr, "$.voice.chain[1]", K::Unsupported,
        "the voice has one lowpass, before any low_shelf"},
       with_source(set_source + "}",
                   "[{'type': 'low_shelf', 'frequency': 100, 'gain_db': 3}, {'type': 'lowpass', "
                   "'cutoff': 900}]")},
      {{"sweep", nullptr, "$.voice.chain[0].sweep", K::Unsupported,
        "a sampled lowpass does not sweep"},
       with_source(set_source + "}", "[{'type': 'lowpass', 'cutoff': 900, 'sweep': {}}]")},
      {{"highpass", nullptr, "$.voice.chain[0].type", K::Unsupported,
        "'highpass' is not one of: lowpass, low_shelf (a sampled voice compiles lowpass and "
        "low_shelf)"},
       with_source(set_source + "}", "[{'type': 'highpass'}]")},
      {{"no ends", nullptr, "$.voice.ends", K::MissingField,
        "a sampled voice ends when its samples end; write \"ends\": \"samples\""},
       with_source(set_source + "}", "[]", "")},
      {{"ends release", nullptr, "$.voice.ends", K::Unsupported,
        "'release' is not one of: samples (a sampled voice ends when its samples end)"},
       with_source(set_source + "}", "[]", ", 'ends': 'release'")},
      {{"align as expression", nullptr, "$.voice.sources[0].mechanics.align", K::WrongType,
        "expected a number, found a string"},
       with_source(set_source + ", 'mechanics': {'align': 'v'}}")},
  };
  // A fresh table for each case keeps slots added by one refused voice out of the next. The ASSERT
  // stops the test when a voice compiles after all, since there would be no error to compare.
  for (const Case& c : cases) {
    ExprTable table = test::table_with_names();
    auto r = compile_voice(c.json, table);
    ASSERT_FALSE(r.ok()) << c.diag.name;
    test::expect_diag(r.error(), c.diag);
  }
}

// The three voices compiled directly share one table. Slot indices from an earlier compile are
// looked up in it, so a later compile must not renumber existing slots if checks on the first
// voice are ever moved down.
TEST(SampledCompile, DefaultsZonesAndCost) {
  // An empty chain: the cutoff follows half the rate and the shelf is flat.
  ExprTable table = test::table_with_names();
  auto set = compile_voice(with_source(set_source + "}"), table);
  ASSERT_TRUE(set.ok()) << set.error().message;
  ASSERT_EQ(set->family, VoiceFamily::Sampled);
  const SampledVoiceSpec& s = set->sampled;
  // With no filters in the chain the filter slots still exist and hold neutral expressions, so
  // code that reads them needs no special case. These flags are what tells a filled-in default
  // from a filter the document asked for.
  EXPECT_FALSE(s.has_lowpass || s.has_low_shelf);
  // No lowpass entry exists to point at, so the default cutoff is attributed to the chain as a
  // whole.
  EXPECT_EQ(table.slots[s.cutoff].path, "$.voice.chain");
  // The expression depends on the sample rate, so it has no constant value; the other defaults
  // below do.
  EXPECT_FALSE(expr_slot_constant(table.slots, s.cutoff).has_value());  // "0.5 * sr"
  EXPECT_EQ(expr_slot_constant(table.slots, s.q), 0.707);
  EXPECT_EQ(expr_slot_constant(table.slots, s.shelf_frequency), 0.0);
  EXPECT_EQ(expr_slot_constant(table.slots, s.shelf_q), 0.707);
  EXPECT_EQ(expr_slot_constant(table.slots, s.shelf_gain_db), 0.0);
  // The gap between neighbouring layers: 7 - 3 = 4, and the same for 11 and 15.
  EXPECT_EQ(s.source.set.spacing, 4.0);
  // Costs are in hundredths. The text lists unit prices, not the sum: two layers sound at once, so
  // 2 * 119 + 151 = 389. The stereo filter price is listed but not charged, as this chain is
  // empty.
  EXPECT_EQ(sampled_cost(s).total, 389u);
  EXPECT_EQ(sampled_cost(s).text, "sample layer 1.19, stereo filter 0.01, envelope 1.51");

  // Zones that share keys but not velocities compile; a one-layer set has
  // spacing 1 and costs one layer.
  const std::string low =
      "{'file': 'a.wav', 'root_key': 62, 'keys': {'lowest': 60, 'highest': 64}, 'velocities': "
      "{'lowest': 1, 'highest': 63}, 'gain_db': -6, 'loop': {'start': 0, 'end': 0.002, "
      "'crossfade': 0.001}}";
  // Shares keys 62-64 with the low zone, but its velocities start at 64 where the other's stop at
  // 63, so no key and velocity pair belongs to both.
  const std::string high =
      "{'file': 'dir/b.wav', 'root_key': 66, 'keys': {'lowest': 62, 'highest': 70}, "
      "'velocities': {'lowest': 64, 'highest': 127}}";
  auto zones = compile_voice(
      with_source(zones_source(low + ", " + high),
                  "[{'type': 'lowpass', 'cutoff': 900}, {'type': 'low_shelf', 'frequency': 100, "
                  "'gain_db': 3}]"),
      table);
  ASSERT_TRUE(zones.ok()) << zones.error().message;
  const SampleSource& z = zones->sampled.source;
  ASSERT_EQ(z.zones.size(), 2u);
  EXPECT_TRUE(z.zones[0].loop_present);
  // 0.001 is the upper end of the range allowed for a loop of 0.002 seconds and must be accepted;
  // 0.0011 is refused in the Refusals test.
  EXPECT_EQ(z.zones[0].loop_crossfade, 0.001);
  EXPECT_EQ(z.zones[1].velocities_lowest, 64);
  // Zones are priced like a set with two layers: 389 as above, plus 1 for the lowpass and 1 for
  // the shelf.
  EXPECT_EQ(sampled_cost(zones->sampled).total, 391u);

  auto single = compile_voice(
      with_source(set_with("{'lowest': 21, 'highest': 108, 'step': 3}", "[15]")), table);
  ASSERT_TRUE(single.ok()) << single.error().message;
  EXPECT_EQ(single->sampled.source.set.spacing, 1.0);
  // One layer instead of two: 119 + 151 = 270.
  EXPECT_EQ(sampled_cost(single->sampled).total, 270u);

  // The "piano" definition's shape: the set, a lowpass and a low shelf.
  const CompiledInstrument piano = compiled(piano_voice);
  ASSERT_EQ(piano.voice.family, VoiceFamily::Sampled);
  // The same 391 is quoted for the "piano" family definition in stock_documents_test.cpp, so a
  // change in pricing has to be made in both places.
  EXPECT_EQ(voice_step_cost(piano.voice, piano.expressions).total, 391u);
}

TEST(SampledRealize, SetPicksLayersAndRoots) {
  const CompiledInstrument piano = compiled(piano_voice);
  const PlayerValues player = player_values_defaults(piano);
  // A row with count 1 repeats its only layer in both index fields and has both gains at 1. With
  // count 2 the gains are the linear crossfade weights 1 - f and f.
  struct Case {
    double key, velocity;
    std::uint8_t root, first, second;
    double first_gain, second_gain;
    std::uint64_t count;
  };
  // Velocity is scaled by out_of before the layer position m is taken, so 0.5 becomes 8. The whole
  // part of 1.25 picks layer 7, the next is 11, and the fraction gives gains 0.75 and 0.25.
  // Velocity 1.0 gives (16 - 3) / 4 = 3.25, past the last index 3, so 15 plays alone. Velocity 0
  // gives -0.75, which is held at 0. Keys take the nearest root, and keys beyond the ends take the
  // end root.
  const Case cases[] = {
      {61, 0.5, 60, 7, 11, 0.75, 0.25, 2},  // m = (8 - 3) / 4 = 1.25
      {60, 1.0, 60, 15, 15, 1, 1, 1},       // the top layer sounds alone
      {20, 0.0, 21, 3, 7, 1, 0, 2},         // below the lowest root and layer
      {127, 0.1875, 108, 3, 7, 1, 0, 2},    // exactly on a layer: two samples, f = 0
  };
  for (const Case& c : cases) {
    NoteContext note;
    note.key = c.key;
    note.velocity = c.velocity;
    auto r = realize_sampled_note(piano, 48000, note, player);
    ASSERT_TRUE(r.ok()) << c.key;
    const SampledNoteParams& p = r.value;
    EXPECT_EQ(p.root_key, c.root) << c.key;
    EXPECT_EQ(p.first_index, c.first) << c.key;
    EXPECT_EQ(p.second_index, c.second) << c.key;
    EXPECT_DOUBLE_EQ(p.first_gain, c.first_gain) << c.key;
    EXPECT_DOUBLE_EQ(p.second_gain, c.second_gain) << c.key;
    EXPECT_EQ(p.sample_count, c.count) << c.key;
    // The sample is resampled by the distance from its root: key 61 on root 60 gives 2^(1/12),
    // about 1.059. The expected value is narrowed to float because the parameter is compared at
    // float precision.
    EXPECT_FLOAT_EQ(p.rate, static_cast<float>(std::pow(2.0, (c.key - c.root) / 12.0)));
    EXPECT_EQ(p.offset, 0.004);
    EXPECT_EQ(p.shelf_frequency, 120);
    EXPECT_EQ(p.attack, 0.001);
    // This voice has no mechanics, so no noise seed is drawn; MechanicsAndTheProbe covers the
    // seeded case.
    EXPECT_EQ(p.seed, 0u);
    EXPECT_TRUE(sampled_note_is_valid(p));
  }

  // An alternate of 2 semitones: key 61 plays root 63 when the note's first
  // draw falls below one half, else its nearest root 60.
  Json patch = fixture::parse(piano_voice);
  patch["voice"]["sources"][0]["variation"] = Json::parse(R"({"alternate": 2})");
  const CompiledInstrument alternate = compiled(patch.dump());
  // Indexed by the bool other: seen[0] counts notes on the nearest root 60, seen[1] those on 63.
  int seen[2] = {0, 0};
  for (int n = 0; n < 16; ++n) {
    NoteContext note;
    note.key = 61;
    note.onset = n * 0.01;
    // Repeats the draw that the realize makes, so key, onset and sample rate must match the note
    // exactly. Only the onset changes from note to note, and it alone varies the outcome.
    const bool other = sampled_note_random(61, note.onset, 48000, 1) < 0.5;
    auto r = realize_sampled_note(alternate, 48000, note, player_values_defaults(alternate));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value.root_key, other ? 63 : 60) << n;
    ++seen[other];
  }
  // Both roots must have come up among the 16 onsets; otherwise the comparison in the loop would
  // have tested one branch only.
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);

  // Another family's instrument is refused by the wrapper.
  CompiledInstrument modal = piano;
  modal.voice.family = VoiceFamily::Modal;
  EXPECT_EQ(realize_sampled_note(modal, 48000, NoteContext{}, player).error(),
            EngineError::InvalidParameter);
  NoteContext bad;
  bad.onset = std::nan("");
  EXPECT_EQ(realize_sampled_note(piano, 48000, bad, player).error(), EngineError::InvalidParameter);
  EXPECT_EQ(realize_sampled_note(piano, 4000, NoteContext{}, player).error(),
            EngineError::InvalidSampleRate);
}

TEST(SampledRealize, ZonesCrossfadeByCentreAndFallBack) {
  // Built by hand to test the zone choice apart from the compiler. Array order matters, since the
  // choice is reported as indices: soft is 0 and loud is 1.
  SampleZone soft;
  soft.keys_lowest = 60, soft.keys_highest = 64, soft.velocities_lowest = 1;
  soft.velocities_highest = 63, soft.root_key = 62, soft.gain_db = -6;
  SampleZone loud = soft;
  loud.velocities_lowest = 64, loud.velocities_highest = 127, loud.gain_db = 0;
  loud.root_key = 61, loud.cents = 50;
  const SampleZone zones[] = {soft, loud};
  // Centres 32 and 95.5: u = 63.75 lies half way.
  const double half = 63.75 / 127;
  const ZoneChoice both = sampled_pick_zone(zones, true, false, 62, half);
  EXPECT_EQ(both.count, 2u);
  EXPECT_EQ(both.first, 0u);
  EXPECT_EQ(both.second, 1u);
  // The zone's own gain multiplies the crossfade weight: -6 dB is about 0.501, times 0.5 gives
  // about 0.251.
  EXPECT_NEAR(both.first_gain, std::pow(10.0, -6.0 / 20) * 0.5, 1e-12);
  EXPECT_NEAR(both.second_gain, 0.5, 1e-12);
  EXPECT_EQ(both.main, 0u);  // f = 0.5 keeps the zone below
  // The third argument selects equal power: the weight becomes sqrt(f), about 0.707 here, instead
  // of f. The loud zone has 0 dB, so its gain shows the bare weight.
  const ZoneChoice power = sampled_pick_zone(zones, true, true, 62, half);
  EXPECT_NEAR(power.second_gain, std::sqrt(0.5), 1e-12);
  // Without crossfade the nearest velocity range wins; above all centres
  // the top zone sounds alone.
  EXPECT_EQ(sampled_pick_zone(zones, false, false, 62, 0.4).first, 0u);
  // u = 127 lies above the upper centre 95.5, so there is no second zone to fade towards.
  const ZoneChoice top = sampled_pick_zone(zones, true, false, 62, 1.0);
  EXPECT_EQ(top.count, 1u);
  EXPECT_EQ(top.first, 1u);
  // A key outside every zone: the probe takes the nearest, a note fails.
  const ZoneChoice none = sampled_pick_zone(zones, true, false, 70, 0.5);
  EXPECT_EQ(none.count, 0u);
  // Both zones end at key 64 and are equally far from key 70, so the tie goes to the lower index.
  // The last argument is what permits the fallback; without it the empty choice is passed through.
  EXPECT_EQ(sampled_nearest_zone(none, zones, 70, true).first, 0u);
  EXPECT_EQ(sampled_nearest_zone(none, zones, 70, false).count, 0u);

  // Through the realize, both play at the main zone's rate.
  Json patch = fixture::parse(piano_voice);
  patch["voice"]["sources"][0] = Json::parse(R"({"type": "samples", "zones": [
      {"file": "soft.wav", "root_key": 62, "keys": {"lowest": 60, "highest": 64},
       "velocities": {"lowest": 1, "highest": 63}, "gain_db": -6},
      {"file": "loud.wav", "root_key": 61, "cents": 50, "keys": {"lowest": 60, "highest": 64},
       "velocities": {"lowest": 64, "highest": 127}}]})");
  const CompiledInstrument instrument = compiled(patch.dump());
  NoteContext note;
  note.key = 63;
  // u = 0.9 * 127 = 114.3 falls in the loud zone, which makes it the main zone and the one that
  // sets the rate.
  note.velocity = 0.9;
  auto r = realize_sampled_note(instrument, 48000, note, player_values_defaults(instrument));
  ASSERT_TRUE(r.ok());
  // File zones have no set root to report, so the field stays 0 and the tuning shows up in the
  // rate alone.
  EXPECT_EQ(r.value.root_key, 0);
  // The loud zone's root is 61 plus 50 cents, or 61.5, so key 63 is 1.5 semitones above it.
  EXPECT_FLOAT_EQ(r.value.rate, static_cast<float>(std::pow(2.0, 1.5 / 12.0)));
  note.key = 80;
  EXPECT_EQ(realize_sampled_note(instrument, 48000, note, player_values_defaults(instrument))
                .error(),
            EngineError::InvalidParameter);
}

TEST(SampledRealize, MechanicsAndTheProbe) {
  Json patch = fixture::parse(piano_voice);
  patch["voice"]["sources"][0]["mechanics"] = Json::parse(
      R"({"hammer": {"level": 0.5, "hz": 3000, "decay": 0.01}, "damper": 0.4, "pan": -0.5,
          "align": 0.01})");
  const CompiledInstrument piano = compiled(patch.dump());
  // The piano voice costs 391; its mechanics add 2.
  EXPECT_EQ(voice_step_cost(piano.voice, piano.expressions).total, 393u);
  NoteContext note;
  note.onset = 0.25;
  auto r = realize_sampled_note(piano, 48000, note, player_values_defaults(piano));
  ASSERT_TRUE(r.ok());
  const SampledNoteParams& p = r.value;
  EXPECT_EQ(p.hammer.level, 0.5);
  // The hammer object leaves q out, so a part that is present still gets defaults field by field.
  EXPECT_EQ(p.hammer.q, 0.8);
  EXPECT_EQ(p.damper_noise.hz, 1000);  // absent part: the defaults
  EXPECT_EQ(p.damper, 0.4);
  EXPECT_EQ(p.width, 1.0);
  EXPECT_EQ(p.pan, -0.5);
  EXPECT_EQ(p.align, 0.01);
  // The seed is draw 6 scaled to the full 32-bit range and truncated; a draw of 0.5 would give
  // 2147483647. The 60 is the key of a NoteContext whose key was never set, so changing that
  // default breaks this line.
  EXPECT_EQ(p.seed, static_cast<std::uint32_t>(sampled_note_random(60, 0.25, 48000, 6) *
                                               4294967295.0));
  EXPECT_TRUE(sampled_note_is_valid(p));

  // The strict probe refuses an attack of 0.
  CompiledInstrument zero = piano;
  // The zero is put into the compiled slot, because the compile runs the strict probe itself and
  // would refuse a document that asked for it. The rest of the instrument stays valid.
  zero.expressions[zero.controls.attack_seconds].expr = expr_constant(0);
  // An empty result means success, so a value here is the refusal. The final argument turns on the
  // strict rules.
  auto strict = voice_step_realize(zero, 48000, note, player_values_defaults(zero), {}, true);
  ASSERT_TRUE(strict.has_value());
  EXPECT_EQ(strict->code, realize_error_rule);
  EXPECT_STREQ(strict->message, "a sampled voice needs an attack above 0");
}

}  // namespace
}  // namespace vorn
