// The compiled-in stock documents and family definitions: each holds the
// structure of its row below, and compiles without a diagnostic (the compile
// runs the strict probe over every rate and the release check) within the
// budgets and the costs quoted for it.
#include <gtest/gtest.h>

#include <string>

#include "instrument/src/compile/builtin.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/compile/mod.h"
#include "instrument/src/compile/voice_section.h"

namespace vorn {
namespace {

// One expected document. Lists are written as their type names joined by ", " in document order,
// so a reordered chain fails as surely as a missing stage. Text fields are left empty for an
// absent list, and the counts are 0 for an absent one.
struct Row {
  // Selects the lookup in text_of and also decides whether the attitude and environment racks must
  // exist.
  bool stock;
  const char* id;
  const char* name;
  int version;
  int gm_program;
  const char* sources;
  const char* voice_chain;
  const char* macros;  // name "label", ...
  const char* shown;
  // Whether controls has a defaults member at all; its contents are not compared.
  bool defaults;
  const char* bus;
  const char* attitude;
  const char* environment;
  const char* body;
  int modulators;
  int values;
  int variations;
  const char* ends;
  const char* parameter_start;
  // Null means the document must not have an author field, which is stricter than leaving it
  // unchecked.
  const char* author;
  const char* license;
};

constexpr const char* stock_license = "VORN stock instrument";
constexpr const char* built_in = "VORN built-in";
constexpr const char* salamander = "";  // the sample set's own credit line; only checked non-empty

// Both tests walk this table, so a document without a row is checked by neither. A change to a
// document's structure, labels or version needs the same change in its row.
const Row rows[] = {
    {true, "vorn-piano", "Piano", 9, 0, "resonator_piano", "",
     "pad_x \"Muffled to open\", pad_y \"Small room to big room\", k1 \"Hammer\", k2 \"Pedal\", "
     "k3 \"Tape\"",
     "release", true, "gain, compressor, trim", "eq, width, saturation, tape, compressor, gain",
     "reverb", "", 0, 0, 0, "resonator", "", "VORN", stock_license},
    {true, "vorn-phase-77", "Zerir 77", 1, 4, "fm, oscillator, oscillator, oscillator, noise",
     "shaper, highpass, gain, low_shelf, high_shelf, lowpass, delay, pan", "", "release", false,
     "gain, lowpass, compressor, trim", "eq, phaser, saturation, compressor, tape, eq", "reverb",
     "", 2, 0, 0, "release", "", nullptr, stock_license},
    {true, "vorn-electric-piano", "Electric piano", 1, 4,
     "fm, oscillator, oscillator, oscillator, noise, noise",
     "shaper, highpass, gain, low_shelf, high_shelf, lowpass, delay, pan",
     "pad_x \"Mellow to bite\", pad_y \"Dry to tremolo\", k1 \"Tone\", k2 \"Pedal\", k3 \"Amp\"",
     "release", true, "gain, lowpass, compressor, trim",
     "eq, saturation, tremolo, eq, saturation, compressor, tape, gain", "reverb", "", 1, 0, 0,
     "release", "", "VORN", stock_license},
    {true, "vorn-organ", "Organ", 1, 16, "drawbars, percussion", "lowpass",
     "pad_x \"Drawbars\", pad_y \"Leslie\", k1 \"Percussion\", k2 \"Drive\", k3 \"Room\"", "",
     true, "gain, compressor, trim", "eq, saturation, compressor, tape, gain", "reverb",
     "drawbars, scanner, saturation, rotary", 0, 0, 0, "release", "admission", "VORN",
     stock_license},
    {true, "vorn-clav", "Clav", 1, 7, "modal", "lowpass, pan",
     "pad_x \"Thump to quack\", pad_y \"Clean to grit\", k1 \"Wah\", k2 \"Mute\", k3 \"Room\"",
     "release, brightness", true, "gain, compressor, trim",
     "eq, envelope_filter, saturation, saturation, compressor, tape, gain", "reverb", "", 0, 0, 0,
     "release", "", "VORN", stock_license},
    {true, "vorn-bells", "Bells", 1, 11, "modal", "lowpass, pan",
     "pad_x \"Struck to bloom\", pad_y \"Close to shimmer\", k1 \"Mallet\", k2 \"Decay\", "
     "k3 \"Space\"",
     "", true, "gain, compressor, trim",
     "eq, motor, saturation, compressor, tape, chorus, chorus, width, gain", "delay, reverb", "", 0,
     0, 0, "release", "", "VORN", stock_license},
    {true, "vorn-waves", "Waves", 1, 89, "modal", "lowpass, pan",
     "pad_x \"Glow\", pad_y \"Motion\", k1 \"Swell\", k2 \"Drift\", k3 \"Space\"",
     "attack, release", true, "gain, compressor, trim",
     "motion, ensemble, eq, saturation, compressor, tape, width, gain", "delay, plate", "", 0, 0,
     0, "release", "admission", "VORN", stock_license},
    {true, "vorn-bass", "Bass", 1, 33, "partials", "lowpass",
     "pad_x \"Flats to rounds\", pad_y \"Neck to bridge\", k1 \"Tone\", k2 \"Mute\", "
     "k3 \"Drive\"",
     "release", true, "gain, compressor, trim",
     "eq, saturation, saturation, compressor, tape, gain", "reverb", "", 0, 0, 0, "release", "",
     "VORN", stock_license},
    {true, "vorn-synth", "Analog synth", 1, 81, "modal", "ladder, lowpass, pan",
     "pad_x \"Dark to bright\", pad_y \"Pluck to brass\", k1 \"Resonance\", "
     "k2 \"Glide (one note at a time)\", k3 \"Drive\"",
     "release", true, "gain, compressor, trim",
     "eq, saturation, saturation, compressor, tape, gain", "reverb", "", 0, 0, 0, "release", "",
     "VORN", stock_license},
    {true, "vorn-strings", "Strings", 1, 48, "bowed", "lowpass, pan",
     "pad_x \"Fingerboard to bridge\", pad_y \"Light to heavy bow\", k1 \"Vibrato\", "
     "k2 \"Section\", k3 \"Attack\"",
     "release", true, "gain, compressor, trim", "eq, saturation, compressor, tape, gain",
     "reverb", "", 0, 0, 0, "release", "", "VORN", stock_license},
    {true, "vorn-star-saw", "Star Saw", 1, 81, "modal", "ladder, lowpass, pan",
     "pad_x \"Dark to bright\", pad_y \"Stab to swell\", k1 \"Resonance\", k2 \"Phase speed\", "
     "k3 \"Drive\"",
     "release", true, "gain, compressor, trim",
     "eq, phaser, saturation, saturation, compressor, tape, eq, gain", "reverb", "", 0, 0, 0,
     "release", "", "VORN", "GPL-3.0-or-later"},
    {false, "glass", "Glass", 1, 8, "modal", "lowpass, pan", "", "", false,
     "gain, compressor, trim", "", "", "", 0, 0, 0, "release", "", nullptr, built_in},
    {false, "waves", "Waves", 1, 89, "modal", "lowpass, pan", "", "", false,
     "gain, compressor, trim", "", "", "", 0, 0, 0, "release", "admission", nullptr, built_in},
    {false, "wurlitzer", "Wurlitzer", 1, 5, "modal", "lowpass, tremolo", "", "", false,
     "gain, compressor, trim", "", "", "", 0, 0, 0, "max_length", "", nullptr, built_in},
    {false, "vibraphone", "Vibraphone", 1, 11, "modal", "lowpass, tremolo", "", "", false,
     "gain, compressor, trim", "", "", "", 0, 0, 0, "max_length", "", nullptr, built_in},
    {false, "piano", "Grand piano", 1, 0, "samples", "lowpass, low_shelf", "", "", false,
     "gain, compressor, trim", "", "", "", 0, 0, 0, "samples", "", nullptr, salamander},
    {false, "lofi", "Felt", 1, 0, "samples", "lowpass, low_shelf", "", "", true,
     "gain, compressor, trim", "", "", "", 0, 0, 0, "samples", "", nullptr, salamander},
    {false, "organ", "Organ", 1, 16, "drawbars, percussion, noise", "lowpass", "", "", false,
     "scanner_chorus, rotary_cabinet, gain, compressor, trim", "", "", "", 0, 10, 4, "release",
     "admission", nullptr, built_in},
    {false, "rhodes", "Rhodes", 1, 4, "fm, oscillator, oscillator, noise",
     "shaper, highpass, gain, low_shelf, high_shelf, lowpass, delay, pan", "", "release", false,
     "gain, lowpass, compressor, trim", "", "", "", 2, 0, 0, "release", "", nullptr, built_in},
    {false, "ice", "Ice", 1, 49, "string, string, string, oscillator, oscillator, noise",
     "lowpass, amp, shaper, gain, high_shelf, highpass", "", "", true, "gain, compressor, trim",
     "", "", "", 1, 0, 0, "release", "admission", nullptr, built_in},
};

// A null list gives the same result as an empty one, which lets callers pass on what member
// returns without a check. With a key each element is an object and that field is taken; with a
// null key the elements are strings themselves, as in controls.shown. An element that lacks the
// key makes at() throw, which gtest reports as a failure.
std::string joined(const Json* list, const char* key) {
  std::string out;
  if (list == nullptr) return out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ", ";
    out += key ? list->at(i).at(key).get<std::string>() : list->at(i).get<std::string>();
  }
  return out;
}

// The pointer leads into the object passed in, so it is valid only while that document lives. Null
// covers both a missing key and a value that is not an object, so lookups can be chained without
// testing the type first.
const Json* member(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) ? &object.at(key) : nullptr;
}

// A missing rack and a rack without a chain both come out empty, which is why the structure test
// checks the presence of attitude and environment separately.
std::string rack_chain(const Json& doc, const char* rack) {
  const Json* r = member(doc, rack);
  return r ? joined(member(*r, "chain"), "type") : "";
}

// Builds the form used in the macros column, for example pad_x "Glow", pad_y "Motion". Order,
// names and labels are therefore all compared in one string.
std::string macro_list(const Json& doc) {
  std::string out;
  const Json* macros = member(doc, "macros");
  if (!macros) return out;
  for (std::size_t i = 0; i < macros->size(); ++i) {
    if (i > 0) out += ", ";
    out += macros->at(i).at("name").get<std::string>() + " \"" +
           macros->at(i).at("label").get<std::string>() + "\"";
  }
  return out;
}

// Stock instruments and family definitions are looked up by separate functions, so the flag has to
// be right as well as the id. An unknown id gives an empty optional.
std::optional<std::string_view> text_of(const Row& row) {
  return row.stock ? builtin_instrument_json(row.id) : builtin_family_json(row.id);
}

TEST(StockDocuments, EachDocumentHoldsTheStructureOfItsRow) {
  for (const Row& row : rows) {
    // Adds the row's id to every failure below, since the checks themselves don't say which
    // document they were reading.
    SCOPED_TRACE(row.id);
    auto text = text_of(row);
    // An ASSERT leaves the whole test, so rows after a missing or unreadable document are not
    // examined in that run.
    ASSERT_TRUE(text.has_value());
    auto parsed = json_parse(*text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // Every pointer taken from member below leads into this document, which lives until the end of
    // the iteration.
    const Json& doc = *parsed;
    EXPECT_EQ(doc.at("format"), "vorn.instrument/1");
    EXPECT_EQ(doc.at("id"), row.id);
    EXPECT_EQ(doc.at("name"), row.name);
    EXPECT_EQ(doc.at("version"), row.version);
    EXPECT_EQ(doc.at("gm_program"), row.gm_program);
    // Read with at(), as controls is further down: these sections are required, whereas the ones
    // fetched through member may be absent.
    const Json& voice = doc.at("voice");
    EXPECT_EQ(joined(member(voice, "sources"), "type"), row.sources);
    EXPECT_EQ(joined(member(voice, "chain"), "type"), row.voice_chain);
    EXPECT_EQ(macro_list(doc), row.macros);
    const Json& controls = doc.at("controls");
    EXPECT_EQ(joined(member(controls, "shown"), nullptr), row.shown);
    EXPECT_EQ(member(controls, "defaults") != nullptr, row.defaults);
    EXPECT_EQ(joined(member(doc, "bus"), "type"), row.bus);
    EXPECT_EQ(rack_chain(doc, "attitude"), row.attitude);
    EXPECT_EQ(rack_chain(doc, "environment"), row.environment);
    // Checked in both directions: a stock instrument must have both racks, and a family definition
    // must have neither.
    EXPECT_EQ(member(doc, "attitude") != nullptr, row.stock);
    EXPECT_EQ(member(doc, "environment") != nullptr, row.stock);
    EXPECT_EQ(rack_chain(doc, "body"), row.body);
    const Json* instrument = member(doc, "instrument");
    const Json* modulators = instrument ? member(*instrument, "modulators") : nullptr;
    // The size is cast to int to match the signed column, and an absent list counts as 0.
    EXPECT_EQ(modulators ? static_cast<int>(modulators->size()) : 0, row.modulators);
    const Json* values = member(doc, "values");
    EXPECT_EQ(values ? static_cast<int>(values->size()) : 0, row.values);
    const Json* variations = member(doc, "variations");
    EXPECT_EQ(variations ? static_cast<int>(variations->size()) : 0, row.variations);
    EXPECT_FALSE(doc.contains("origin"));
    EXPECT_EQ(voice.at("ends"), row.ends);
    const Json* start = member(voice, "parameter_start");
    // An absent field and an empty string compare equal here.
    EXPECT_EQ(start ? start->get<std::string>() : "", row.parameter_start);
    const Json* author = member(doc, "author");
    // The pointer itself is tested: a row with a name needs the field to be present and equal, a
    // row without one needs it gone.
    if (row.author) {
      ASSERT_NE(author, nullptr);
      EXPECT_EQ(*author, row.author);
    } else {
      EXPECT_EQ(author, nullptr);
    }
    // Tests the first character, so a row can leave the exact wording open and still require some
    // license text.
    if (*row.license) {
      EXPECT_EQ(doc.at("license"), row.license);
    } else {
      EXPECT_FALSE(doc.at("license").get<std::string>().empty());
    }
    // Stock macros: pads give poles, knobs a readout in percent (the strings'
    // section counts players).
    if (const Json* macros = member(doc, "macros")) {
      for (const Json& m : *macros) {
        const std::string name = m.at("name").get<std::string>();
        // The default has to be written out, while min and max must be left out, so no stock macro
        // redefines its range.
        EXPECT_TRUE(m.contains("default")) << name;
        EXPECT_FALSE(m.contains("min") || m.contains("max")) << name;
        // Works both ways: a pad without poles fails, and so does a knob that has them.
        EXPECT_EQ(m.contains("poles"), name == "pad_x" || name == "pad_y") << name;
        if (name[0] == 'k') {
          // The one knob that does not read 0 to 100 %: k2 of the strings runs from 1 to 4
          // players.
          const bool section = std::string(row.id) == "vorn-strings" && name == "k2";
          const Json& readout = m.at("readout");
          EXPECT_EQ(readout.at("from"), section ? 1 : 0) << name;
          EXPECT_EQ(readout.at("to"), section ? 4 : 100) << name;
          EXPECT_EQ(readout.at("unit"), section ? " players" : "%") << name;
        }
      }
    }
  }
}


TEST(StockDocuments, EveryDocumentCompilesWithinItsQuotedCost) {
  struct Quoted {
    const char* id;
    // The same hundredths that voice_cost reports, so 1108 stands for 11.08.
    std::uint32_t cost;  // hundredths; 0 where no cost is quoted
    // A negative value skips both the family check and the sweep check. It is also used for waves,
    // wurlitzer and vibraphone, whose sources are modal as well, so -1 does not prove another
    // family. With 0 or 1 the voice must be of the Modal family, which includes the partials
    // source of vorn-bass and the bowed source of vorn-strings.
    int sweep;           // modal voices: 1 when the lowpass sweeps, -1 for other families
  };
  // Matched by id, so the order need not follow rows. A document that has no entry, such as lofi,
  // is still compiled and held to the budgets, but its exact cost is not pinned.
  const Quoted quoted[] = {
      {"vorn-piano", 0, -1},     {"vorn-phase-77", 3242, -1}, {"vorn-electric-piano", 3469, -1},
      {"vorn-organ", 3686, -1},  {"vorn-clav", 3484, 1},      {"vorn-bells", 0, 1},
      {"vorn-waves", 0, 1},      {"vorn-bass", 0, 0},         {"vorn-synth", 0, 0},
      {"vorn-strings", 0, 0},    {"vorn-star-saw", 0, 0},     {"glass", 1108, 0},
      {"waves", 0, -1},          {"wurlitzer", 0, -1},        {"vibraphone", 0, -1},
      {"organ", 3506, -1},       {"rhodes", 2894, -1},        {"ice", 4392, -1},
      {"piano", 391, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    auto compiled = instrument_compile_json(*text_of(row));
    // Records the diagnostic and moves on instead of asserting, so one broken document does not
    // hide the results of those after it.
    if (!compiled.ok()) {
      ADD_FAILURE() << compiled.error().path << ": " << compiled.error().message;
      continue;
    }
    const VoiceCost cost = voice_cost(compiled->voice);
    // The total is in hundredths and has to go through voice_cost_units before it can be compared
    // with the budget.
    EXPECT_LE(voice_cost_units(cost.total), voice_budget);
    if (compiled->chains) {
      // The effect chains have a budget of their own, already counted in whole units, apart from
      // the voice's.
      EXPECT_LE(compiled->chains->cost_units, 160u);
    }
    // Compiled chains exist exactly for the stock instruments, in line with the racks that the
    // structure test requires of them and forbids in family definitions.
    EXPECT_EQ(compiled->chains.has_value(), row.stock);
    for (const Quoted& q : quoted) {
      // One side is made a std::string so that the characters are compared; two const char
      // pointers would compare addresses.
      if (std::string(q.id) != row.id) continue;
      if (q.cost != 0) {
        EXPECT_EQ(cost.total, q.cost);
      }
      if (q.sweep >= 0) {
        // Must hold before the modal part is read on the next line, as that part describes the
        // voice only in this family.
        ASSERT_EQ(compiled->voice.family, VoiceFamily::Modal);
        EXPECT_EQ(compiled->voice.modal.sweep.has_value(), q.sweep == 1);
      }
    }
  }
}

}  // namespace
}  // namespace vorn
