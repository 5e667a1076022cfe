/*
 * Small JSON edits are applied to a tine definition through the fixture, and the tests check what
 * the family's reader makes of the result. An edit goes in as a function on the document root; the
 * fixture then holds the spec or its diagnostic, along with the expression table that the spec's
 * slots point into. The tests cover how the source list selects the optional parts, which edits
 * are refused and with what path, kind and message, and which variants are accepted. Fragments and
 * index helpers shared by the cases come first, and the positions used in the edits depend on the
 * order in which sources are inserted.
 */
#include <gtest/gtest.h>

#include <string>

#include "instrument/src/compile/tine/compile.h"
#include "tests/instrument/compile/tine/tine_fixture.h"

namespace vorn {
namespace {

using test::json_text;
using test::TineDoc;

// Expected when the list as a whole has the wrong shape, with the path at "$.voice.sources". Four
// sources are required and two are optional, so the accepted count runs from four to six.
constexpr const char* long_sources =
    "this voice family's sources are, in order: fm, oscillator (tone), oscillator (bell), "
    "optional oscillator (tonebar), noise (hammer), optional noise with \"start\": \"release\" "
    "(damper)";
// The same text serves two failures: a chain that lacks its pan is reported at the whole chain,
// while swapped stages are reported at index 1, the first one out of place.
constexpr const char* chain_order =
    "this voice family's chain is, in order: shaper, highpass, gain, low_shelf, high_shelf, "
    "lowpass, delay, pan";

// This belongs at index 3, between the bell and the hammer. Placed after the hammer, it makes the
// source list invalid.
const std::string tonebar =
    "{'type': 'oscillator', 'ratio': 7, 'level': {'from': 0.0001, "
    "'stages': [{'to': 0.1, 'end': 0.003}, {'to': 0.01, 'end': 2}]}}";
// The burst must match the hammer's exactly, since the damper replays it; a length of 0.0600001 in
// place of 0.06 is already refused. The filter and level are the damper's own. Its "start" is what
// marks it as a damper and not a second hammer.
const std::string damper =
    "{'type': 'noise', 'burst': {'seconds': 0.06, 'fade': {'power': 1.6}, 'random': 'host'}, "
    "'filter': {'type': 'bandpass', 'frequency': 900, 'q': 2}, 'level': 0.05, 'start': 'release'}";

// Returning a reference lets the cases edit the document in place.
Json& sources(Json& root) { return root["voice"]["sources"]; }
Json& chain(Json& root) { return root["voice"]["chain"]; }

// The position counts in the list as it stands at the call, and a position equal to the size
// appends. After a tonebar goes in at 3, the hammer sits at 4 and a damper has to go in at 5.
void insert_source(Json& root, std::size_t at, const std::string& text) {
  Json& s = sources(root);
  s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), json_text(text));
}

TEST(TineCompile, SourceShapesChooseTonebarAndDamper) {
  // The unedited list is fm, tone, bell and hammer at indices 0 to 3. The row with an empty change
  // checks that neither optional part is reported for it.
  const struct {
    const char* label;
    std::function<void(Json&)> change;
    bool tonebar;
    bool damper;
  } cases[] = {
      {"four", {}, false, false},
      {"tonebar", [](Json& r) { insert_source(r, 3, tonebar); }, true, false},
      {"damper", [](Json& r) { insert_source(r, 4, damper); }, false, true},
      {"both", [](Json& r) { insert_source(r, 3, tonebar), insert_source(r, 5, damper); }, true,
       true},
      {"damper with its own filter and level",
       [](Json& r) {
         insert_source(r, 4, damper);
         // The damper was appended at index 4, so these lines change only its own filter and level
         // and leave the shared burst alone.
         sources(r)[4]["filter"]["frequency"] = 5000;
         sources(r)[4]["level"] = 0.3;
       },
       false, true},
  };
  for (const auto& k : cases) {
    TineDoc doc(k.change);
    // The two checks below read the spec, so a failed compile has to stop here.
    ASSERT_TRUE(doc.spec.ok()) << k.label << ": " << doc.spec.error().path << " "
                               << doc.spec.error().message;
    EXPECT_EQ(doc.spec->tonebar_level.has_value(), k.tonebar) << k.label;
    EXPECT_EQ(doc.spec->damper_present, k.damper) << k.label;
  }
}

TEST(TineCompile, RefusalsCarryTheirPathKindAndMessage) {
  using K = DiagnosticKind;
  // The path shows how far the reader got. A wrong count or arrangement of sources blames the
  // list, a wrong kind in one place blames that index, and a bad value inside a source or stage
  // blames its field.
  const struct {
    const char* label;
    std::function<void(Json&)> change;
    const char* path;
    K kind;
    const char* message;
  } cases[] = {
      {"oscillator after the hammer", [](Json& r) { insert_source(r, 4, tonebar); },
       "$.voice.sources", K::Unsupported, long_sources},
      {"three sources", [](Json& r) { sources(r).erase(3); }, "$.voice.sources", K::Unsupported,
       long_sources},
      {"seven sources",
       [](Json& r) {
         // Four sources plus three insertions make seven, one above the limit. The insertions run
         // from left to right, so each index allows for the ones before it.
         insert_source(r, 3, tonebar), insert_source(r, 5, damper), insert_source(r, 6, damper);
       },
       "$.voice.sources", K::Unsupported, long_sources},
      {"modal fourth", [](Json& r) { sources(r)[3] = json_text("{'type': 'modal'}"); },
       "$.voice.sources[3]", K::Unsupported,
       "this voice family's sources are, in order: fm, oscillator, oscillator, noise"},
      {"damper at the onset",
       [](Json& r) { insert_source(r, 4, damper), sources(r)[4].erase("start"); },
       "$.voice.sources[4]", K::Unsupported,
       "a tine voice's second noise source is its damper: write \"start\": \"release\""},
      {"damper with another burst",
       [](Json& r) { insert_source(r, 4, damper), sources(r)[4]["burst"]["seconds"] = 0.0600001; },
       "$.voice.sources[4]", K::Unsupported,
       "the damper replays the hammer's burst: give it the same burst"},
      {"hammer at the release",
       [](Json& r) { sources(r)[3]["start"] = "release", insert_source(r, 4, damper); },
       "$.voice.sources[3]", K::Unsupported,
       "the hammer (the first noise source) starts at the onset; a damper follows it"},
      {"empty index end",
       [](Json& r) { sources(r)[0]["modulator"]["index"]["end"] = Json::array(); },
       "$.voice.sources[0].modulator.index.end", K::OutOfRange,
       "the index end is one or two terms added to the onset"},
      {"three index terms",
       [](Json& r) { sources(r)[0]["modulator"]["index"]["end"] = json_text("[0.1, 0.1, 0.1]"); },
       "$.voice.sources[0].modulator.index.end", K::OutOfRange,
       "the index end is one or two terms added to the onset"},
      {"square tone", [](Json& r) { sources(r)[1]["waveform"] = "square"; },
       "$.voice.sources[1].waveform", K::Unsupported,
       "'square' is not one of: sine_table (tine oscillators read the family's sine table)"},
      {"no pan", [](Json& r) { chain(r).erase(7); }, "$.voice.chain", K::Unsupported, chain_order},
      {"gain before highpass", [](Json& r) { std::swap(chain(r)[1], chain(r)[2]); },
       "$.voice.chain[1]", K::Unsupported, chain_order},
      {"tape shaper", [](Json& r) { chain(r)[0]["curve"] = "tape"; }, "$.voice.chain[0].curve",
       K::Unsupported, "a tine voice's shaper is the 'rhodes' curve or the 'pickup'"},
      {"oversample 4", [](Json& r) { chain(r)[0]["oversample"] = 4u; },
       "$.voice.chain[0].oversample", K::Unsupported, "only 2x oversampling is compiled"},
      {"rhodes curve with emf", [](Json& r) { chain(r)[0]["output"] = "emf"; },
       "$.voice.chain[0].output", K::Unsupported, "'output' belongs to the 'pickup' curve"},
      {"sweeping lowpass", [](Json& r) { chain(r)[5]["sweep"] = json_text("{'to': 100}"); },
       "$.voice.chain[5].sweep", K::Unsupported, "the tine lowpass does not sweep"},
      {"linear envelope", [](Json& r) { r["voice"]["envelope"]["curve"] = "linear"; },
       "$.voice.envelope.curve", K::Unsupported, "the tine voice's output envelope is exponential"},
      {"staged envelope level",
       [](Json& r) {
         // Stages would make the level move over time, which this envelope refuses. An expression
         // of velocity such as "0.5 + v" is accepted, as the next test shows.
         r["voice"]["envelope"]["level"] =
             json_text("{'from': 0.1, 'stages': [{'to': 1, 'end': 1}]}");
       },
       "$.voice.envelope.level", K::Unsupported, "the envelope level is not modulated"},
      {"undeclared modulator", [](Json& r) { r["instrument"]["modulators"].erase(1); },
       "$.voice.chain[6].time.mod", K::UnknownName,
       "no instrument modulator named 'chorus_motion' (declared: pan_motion)"},
      {"admission start", [](Json& r) { r["voice"]["parameter_start"] = "admission"; },
       "$.voice.parameter_start", K::Unsupported,
       "this voice family starts its parameters at its first rendered quantum only"},
  };
  for (const auto& k : cases) {
    TineDoc doc(k.change);
    ASSERT_FALSE(doc.spec.ok()) << k.label;
    // The reference is used only within this pass, while the document that owns the diagnostic is
    // still alive.
    const Diagnostic& d = doc.spec.error();
    EXPECT_EQ(d.path, k.path) << k.label;
    EXPECT_EQ(static_cast<int>(d.kind), static_cast<int>(k.kind)) << k.label << ": " << d.message;
    // The full text is compared for each row, so rewording a diagnostic means updating its row
    // too.
    EXPECT_EQ(d.message, k.message) << k.label;
  }
  // The integer reader refuses an oversample of 9 on its own terms.
  TineDoc nine([](Json& r) { chain(r)[0]["oversample"] = 9u; });
  ASSERT_FALSE(nine.spec.ok());
  // An oversample of 4 gets past the integer reader and is then refused by the family as
  // Unsupported; 9 fails earlier, which is why the kind differs.
  EXPECT_EQ(nine.spec.error().kind, DiagnosticKind::OutOfRange);
}

TEST(TineCompile, AcceptsWhatTheFamilyCompiles) {
  // Several entries are the permitted neighbours of refused cases: one index term where none or
  // three are refused, and 'output' on the pickup curve where the rhodes curve rejects it.
  const std::function<void(Json&)> accepted[] = {
      [](Json& r) { chain(r)[0].erase("oversample"); },
      [](Json& r) { r["voice"]["envelope"]["level"] = "0.5 + v"; },
      [](Json& r) { sources(r)[0]["modulator"]["index"]["end"] = json_text("[0.14]"); },
      [](Json& r) {
        // The whole stage is replaced, so no field of the earlier shaper remains, its oversample
        // included.
        chain(r)[0] = json_text(
            "{'type': 'shaper', 'curve': 'pickup', 'drive': 1, 'offset': 0.6, 'output': 'emf'}");
      },
  };
  for (const auto& change : accepted) {
    TineDoc doc(change);
    // A failure here does not end the loop, so the remaining variants are still tried.
    EXPECT_TRUE(doc.spec.ok()) << doc.spec.error().path << ": " << doc.spec.error().message;
  }
  // One index term gets a constant second term of 0, array or not.
  TineDoc single([](Json& r) { sources(r)[0]["modulator"]["index"]["end"] = 0.14; });
  TineDoc listed([](Json& r) { sources(r)[0]["modulator"]["index"]["end"] = json_text("[0.14]"); });
  // Both specs must exist before their slots are looked up below.
  ASSERT_TRUE(single.spec.ok() && listed.spec.ok());
  EXPECT_EQ(expr_slot_constant(single.table.slots, single.spec->index_end_b), 0.0);
  EXPECT_EQ(expr_slot_constant(listed.table.slots, listed.spec->index_end_b), 0.0);
  // Equal slot counts show that the array form adds no expression beyond those of the plain
  // number.
  EXPECT_EQ(single.table.slots.size(), listed.table.slots.size());
}

}  // namespace
}  // namespace vorn
