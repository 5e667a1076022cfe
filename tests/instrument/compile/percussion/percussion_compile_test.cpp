/*
 * Compiles drum kits from JSON text and checks the refusals, the filled-in defaults, the price and
 * the pad chosen for a note. Most tests compile a voice object directly and read the spec next to
 * the expression table, whose slots the spec refers to by index. The last test puts a kit into a
 * whole document and goes through the instrument's own compile and realize calls, as a played note
 * needs both the compiled instrument and a set of player values.
 */
#include "instrument/src/compile/percussion/compile.h"

#include <gtest/gtest.h>

#include <string>

#include "instrument/src/compile/percussion/realize.h"
#include "instrument/src/compile/mod.h"
#include "instrument/src/compile/player.h"
#include "instrument/src/compile/realize.h"
#include "tests/instrument/compile/document_fixture.h"
#include "tests/instrument/compile/voice_fixture.h"

namespace vorn {
namespace {

using test::DiagCase;
using test::json_of;
using K = DiagnosticKind;

// Passing extra replaces the default text whole, so a case that adds another key must repeat
// 'ends', unless its absence is what the case is about.
std::string kit(const std::string& pads, const std::string& extra = ", 'ends': 'percussion'") {
  return "{'sources': [{'type': 'drum_kit', 'pads': [" + pads + "]}], 'envelope': {'level': 1}" + extra + "}";
}

struct Compiled {
  ExprTable table = test::table_with_names();
  Json json;
  // Starts as an error and is assigned in the constructor body, once the table and the JSON it is
  // compiled from exist.
  Read<PercussionVoiceSpec> spec = Diagnostic{};
  explicit Compiled(const std::string& text) : json(json_of(text)) {
    spec = percussion_compile(table, test::object_at(json, "$.voice"));
  }
};

TEST(PercussionCompile, RefusalsCarryTheirPathKindAndMessage) {
  // Valid on its own, so in the cases built on it only the added part can be the reason for a
  // refusal.
  const std::string kick = "{'note': 36, 'name': 'kick', 'recipe': 'kick'}";
  std::string seventeen;
  // Notes 0 to 16 and names p0 to p16 all differ, so neither duplicate check can apply and the
  // count alone is wrong.
  for (int i = 0; i < 17; ++i) {
    seventeen += (i ? ", " : "") + std::string("{'note': ") + std::to_string(i) + ", 'name': 'p" +
                 std::to_string(i) + "', 'recipe': 'rim'}";
  }
  // A missing 'ends' and a wrong one share this message; the kind tells them apart, MissingField
  // against Unsupported.
  const char* one_shot = "a percussion voice is one-shot; write \"ends\": \"percussion\"";
  struct Case {
    std::string json;
    DiagCase expect;
  };
  // The duplicate cases change one key at a time: the same note comes with a new name, and the
  // same name with a new note. In each the path points at the second pad, the one that repeats.
  // The last case's second source has no pads either, but the error expected is the one about
  // having a second source.
  const Case cases[] = {
      {kit(""), {"no pads", "", "$.voice.sources[0].pads", K::OutOfRange, "a kit maps 1 to 16 pads"}},
      {kit(seventeen), {"17 pads", "", "$.voice.sources[0].pads", K::OutOfRange, "a kit maps 1 to 16 pads"}},
      {kit(kick + ", {'note': 36, 'name': 'other', 'recipe': 'tom'}"),
       {"same note", "", "$.voice.sources[0].pads[1].note", K::Duplicate, "note 36 is mapped to two pads"}},
      {kit(kick + ", {'note': 37, 'name': 'kick', 'recipe': 'tom'}"),
       {"same name", "", "$.voice.sources[0].pads[1].name", K::Duplicate, "pad 'kick' is declared twice"}},
      {kit(kick, ", 'chain': [{'type': 'lowpass'}], 'ends': 'percussion'"),
       {"chain", "", "$.voice.chain", K::Unsupported,
        "a percussion voice has no chain blocks (each pad carries its own filters)"}},
      {kit(kick, ""), {"no ends", "", "$.voice.ends", K::MissingField, one_shot}},
      {kit(kick, ", 'ends': 'release'"), {"release", "", "$.voice.ends", K::Unsupported, one_shot}},
      {kit("{'note': 38, 'name': 'sn', 'recipe': 'snare', 'base': {'body': {'partials': [{'ratio': 2, "
           "'level': 1, 'decay': 0.2}, {'ratio': 2, 'level': 1, 'decay': 0.2}, {'ratio': 2, 'level': 1, "
           "'decay': 0.2}]}}}"),
       {"three partials", "", "$.voice.sources[0].pads[0].base.body.partials", K::OutOfRange,
        "a body has at most two partials"}},
      {kit("{'note': 38, 'name': 'sn', 'recipe': 'snare', 'choke': 9}"),
       {"choke", "", "$.voice.sources[0].pads[0].choke", K::OutOfRange, ""}},
      {kit("{'note': 38, 'name': 'sn', 'recipe': 'snare', 'base': {'noise': {'bursts': 0}}}"),
       {"bursts", "", "$.voice.sources[0].pads[0].base.noise.bursts", K::OutOfRange, ""}},
      {kit("{'note': 38, 'name': 'sn', 'recipe': 'gong'}"),
       {"recipe", "", "$.voice.sources[0].pads[0].recipe", K::WrongType,
        "'gong' is not one of: kick, snare, clap, rim, tom, closed_hat, open_hat, crash, ride, cowbell, "
        "shaker, clave, tambourine"}},
      {"{'sources': [{'type': 'drum_kit', 'pads': [" + kick + "]}, {'type': 'drum_kit'}], 'envelope': "
       "{'level': 1}, 'ends': 'percussion'}",
       {"two sources", "", "$.voice.sources[1]", K::Unsupported, "a percussion voice plays one drum_kit source"}},
  };
  for (const Case& c : cases) {
    Compiled compiled(c.json);
    ASSERT_FALSE(compiled.spec.ok()) << c.expect.name;
    const Diagnostic& d = compiled.spec.error();
    EXPECT_EQ(d.path, c.expect.path) << c.expect.name;
    EXPECT_EQ(static_cast<int>(d.kind), static_cast<int>(c.expect.kind)) << c.expect.name << ": " << d.message;
    // An empty expected message leaves the wording unchecked, as for choke and bursts; path and
    // kind are still compared.
    if (*c.expect.message) {
      EXPECT_EQ(d.message, c.expect.message) << c.expect.name;
    }
  }
}

TEST(PercussionCompile, OnePadKitTakesItsDefaultsAndOverrides) {
  Compiled one(kit("{'note': 36, 'name': 'kick', 'recipe': 'kick'}, "
                                  "{'note': 38, 'name': 'sn', 'label': 'Snare', 'recipe': 'snare', "
                                  "'base': {'body': {'partials': [{'ratio': 2, 'level': 1, 'decay': 0.2}]}}}, "
                                  "{'note': 51, 'name': 'ride', 'recipe': 'ride', "
                                  "'base': {'metal': {'ratios': [1, 2]}}}"));
  ASSERT_TRUE(one.spec.ok()) << one.spec.error().message;
  const PercussionVoiceSpec& spec = *one.spec;
  ASSERT_EQ(spec.pads.size(), 3u);
  // A pad without a label takes its name as the label.
  EXPECT_EQ(spec.pads[0].label, "kick");
  EXPECT_EQ(spec.pads[1].label, "Snare");
  // The notes array is indexed by note number and holds the pad's position in the kit, so note 38
  // gives 1, the second pad. Position 0 is a real pad, which is why a separate mapped flag is
  // needed.
  EXPECT_EQ(spec.notes[38].mapped, 1);
  EXPECT_EQ(spec.notes[38].pad, 1);
  EXPECT_EQ(spec.notes[37].mapped, 0);
  // The ten hit values, in slot order, of a pad that sets none of them. They are constant slots,
  // so they can be read from the table without realizing a note.
  const double defaults[10] = {0, 0.5, 0.5, 0, 1, 0, 0.5, 0.5, 0.5, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(expr_slot_constant(one.table.slots, spec.pads[0].hit_slots[i]), defaults[i]);
  // The given list has one partial, and the second place is left at level 0.
  EXPECT_EQ(spec.pads[1].pad.body_partials[0].ratio, 2.0f);
  EXPECT_EQ(spec.pads[1].pad.body_partials[1].level, 0.0f);
  // Two ratios are given, so the count is 2, and the entry after them holds 1.
  EXPECT_EQ(spec.pads[2].pad.metal_ratio_count, 2);
  EXPECT_EQ(spec.pads[2].pad.metal_ratios[2], 1.0f);
}

TEST(PercussionCompile, CostsThePriciestPad) {
  struct Case {
    const char* pads;
    // In hundredths, the kick alone is 435 + 151 = 586. With the snare added the total is 785 +
    // 151 = 936: the dearer pad plus the envelope, not both pads. The drive '0 * k1' comes to 0
    // but is written in terms of a player value, and it still adds 95 to the kick.
    std::uint32_t total;
    const char* text;
  };
  const Case cases[] = {
      {"{'note': 36, 'name': 'kick', 'recipe': 'kick'}", 586, "percussion pad 'kick' 4.35, envelope 1.51"},
      {"{'note': 36, 'name': 'kick', 'recipe': 'kick'}, {'note': 38, 'name': 'sn', 'recipe': 'snare'}", 936,
       "percussion pad 'sn' 7.85, envelope 1.51"},
      {"{'note': 36, 'name': 'kick', 'recipe': 'kick', 'drive': '0 * k1'}", 681,
       "percussion pad 'kick' 5.30, envelope 1.51"},
  };
  for (const Case& c : cases) {
    Compiled compiled(kit(c.pads));
    ASSERT_TRUE(compiled.spec.ok()) << compiled.spec.error().message;
    const VoiceCost cost = percussion_cost(*compiled.spec, compiled.table.slots);
    EXPECT_EQ(cost.total, c.total) << c.pads;
    EXPECT_EQ(cost.text, c.text);
  }
}

TEST(PercussionRealize, FindsThePadByTheRoundedKeyThroughTheDocument) {
  Json doc = fixture::parse(fixture::base_document);
  doc["voice"] = fixture::parse(json_of(kit("{'note': 61, 'name': 'a', 'recipe': 'rim', 'choke': 3}, "
                                            "{'note': 0, 'name': 'b', 'recipe': 'kick', 'tune': 12}"))
                                    .dump());
  auto compiled = instrument_compile_json(doc.dump());
  ASSERT_TRUE(compiled.ok()) << compiled.error().path << ": " << compiled.error().message;
  const PlayerValues player = player_values_defaults(*compiled);
  struct Case {
    // 60.5 rounds to 61 and -0.4 to 0, both of which have pads. Key 70 has none, so it is silent
    // but still reports its note. Key 200 is silent and reports 0, so a note of 0 means the pad on
    // note 0 only when sounding is true.
    double key;
    bool sounding;
    int note, choke;
  };
  for (const Case c : {Case{60.5, true, 61, 3}, Case{-0.4, true, 0, 0}, Case{70, false, 70, 0},
                       Case{200, false, 0, 0}}) {
    NoteContext note;
    note.key = c.key;
    const auto r = realize_percussion_note(*compiled, 48000, note, player);
    // A key without a pad is no error: the status is still ok and only sounding is false.
    ASSERT_EQ(r.status, kEngineOk) << c.key;
    EXPECT_EQ(r.value.sounding, c.sounding) << c.key;
    EXPECT_EQ(r.value.note, c.note) << c.key;
    EXPECT_EQ(r.value.choke, c.choke) << c.key;
    // The release is the same for silent keys as for sounding ones.
    EXPECT_EQ(r.value.release, 15.0);
  }
  NoteContext kick;
  kick.key = 0;
  EXPECT_FLOAT_EQ(realize_percussion_note(*compiled, 48000, kick, player).value.pad.body_hz, 100.0f);
  // The key is mapped and the velocity is valid here, so the refusal comes from the sample rate
  // alone.
  EXPECT_EQ(realize_percussion_note(*compiled, 7999, kick, player).status,
            engine_status(EngineError::InvalidSampleRate));
  // Comes last because the NaN stays in this note and would spoil a later call that used it.
  kick.velocity = NAN;
  EXPECT_EQ(realize_percussion_note(*compiled, 48000, kick, player).status,
            engine_status(EngineError::InvalidParameter));
}

}  // namespace
}  // namespace vorn
