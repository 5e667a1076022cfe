/*
 * Checks how a modal voice's JSON is compiled into a ModalVoiceSpec and the expression slots it
 * refers to. String fragments for sources and chain parts are joined into a whole voice by
 * voice(), and Compiled parses that text and runs modal_compile on it with its own table. The
 * first test expects a diagnostic for each voice in a table of refusals; the later ones inspect
 * accepted voices. Many spec fields hold slot numbers rather than values, so the checks look them
 * up through constant() or in the table, and a spec means nothing without the table it was
 * compiled with.
 */
#include "instrument/src/compile/modal/compile.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/instrument/compile/voice_fixture.h"

namespace vorn {
namespace {

using test::DiagCase;
using test::json_of;

// The fragments use single quotes, so they are not JSON as they stand and have to pass through
// json_of. Strings at this level are initialized in the order they are defined, so mode must stay
// above modal_source, and env above ladder, which are built from them.
const std::string mode = "{'ratio': 1, 'level': 0.5}";
const std::string modal_source = "{'type': 'modal', 'modes': [" + mode + "]}";
const std::string lowpass = "{'type': 'lowpass', 'cutoff': 8000}";
// This source and the bowed one below are each valid alone. When a case puts two of them in one
// voice, the refusal is thus about the combination and not about a field.
const std::string partials =
    "{'type': 'partials', 'excitation': 'pluck', 'position': 0.2, 'partials': 64, 'level': 1}";
const std::string bowed =
    "{'type': 'bowed', 'position': 0.1, 'pressure': 0.5, 'speed': 0.2, 'level': 1}";
const std::string env = "{'attack': 0.01, 'decay': 0.2, 'sustain': 0.5, 'release': 0.3}";
const std::string ladder =
    "{'type': 'ladder', 'cutoff': 800, 'filter_env': " + env + ", 'amp_env': " + env + "}";

// Joins the parts into one voice with a fixed envelope. The extra text is spliced in just before
// the closing brace, so it must bring its own leading comma, as in ", 'ends': 'max_length'". An
// empty chain string gives an empty array, not an absent key, which is why the case for a missing
// chain writes its voice out by hand.
std::string voice(const std::string& sources, const std::string& chain = lowpass,
                  const std::string& extra = "") {
  return "{'sources': [" + sources + "], 'chain': [" + chain +
         "], 'envelope': {'level': 0.5}" + extra + "}";
}

// Builds one modal source with n copies of the same mode, for tests that count modes against the
// limit of the voice.
std::string modes(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + mode;
  return "{'type': 'modal', 'modes': [" + out + "]}";
}

// Compiles one voice and keeps the results together. The table, the parsed JSON and the spec are
// members side by side because the spec's slot numbers index table.slots and the reader works from
// the JSON held here.
struct Compiled {
  ExprTable table = test::table_with_names();
  Json json;
  // A Read needs either a value or an error from the start, so this begins as a failure with a
  // blank diagnostic until the constructor body assigns the real result. By then the table and the
  // JSON are both ready.
  Read<ModalVoiceSpec> spec = Diagnostic{};
  explicit Compiled(const std::string& text) : json(json_of(text)) {
    // The path given here becomes the front of diagnostic paths and slot paths, which is why the
    // expectations start with "$.voice".
    spec = modal_compile(table, test::object_at(json, "$.voice"));
  }
  // Gives the number a slot is fixed to. The result is optional, and an empty one is unequal to
  // any number, so comparing it with a plain value also checks that the slot is constant.
  std::optional<double> constant(std::uint64_t slot) const {
    return expr_slot_constant(table.slots, slot);
  }
};

// The chain cases pin one order: ladder, lowpass, tremolo, pan, with one of each at most and the
// lowpass required. They also pin which part gets the blame. A lowpass after a pan is refused at
// the lowpass, chain[1], but a tremolo before the lowpass is refused at the tremolo, chain[0]. An
// empty chain is Unsupported while an absent one is MissingField, both at "$.voice.chain".
TEST(ModalCompile, RefusalsCarryTheirPathKindAndMessage) {
  const std::string s0 = "$.voice.sources[0]";
  // The refusals for a second partials or bowed source point here, at the later of the two,
  // whichever kind came first.
  const std::string s1 = "$.voice.sources[1]";
  // Pairs the complete voice text with the name, path, kind and message expected for it.
  struct Case {
    std::string json;
    DiagCase expect;
  };
  // Limits that span sources are reported where they are crossed. With 5 modes and then 7, the
  // second source's modes[6] is mode 5 + 7 = 12, one past the 11 slots, so the path names that
  // mode and the message gives its number in the voice. Some limits depend on a neighbour: a
  // cutoff of 30000 is refused once the lowpass has a sweep, and an attack of 11 is refused for a
  // bow. Messages that list allowed words or keys repeat them in full, so adding a key to a reader
  // changes the text expected here.
  const Case cases[] = {
      {voice("{'type': 'fm'}"),
       {"source type", "", "$.voice.sources[0].type", DiagnosticKind::Unsupported,
        "'fm' is not one of: modal, partials, bowed (a modal voice compiles modal, partials and "
        "bowed sources)"}},
      {voice(modal_source + ", {'type': 'noise'}"),
       {"later source type", "", "$.voice.sources[1].type", DiagnosticKind::Unsupported,
        "'noise' is not one of: modal, partials, bowed (a modal voice compiles modal, partials "
        "and bowed sources)"}},
      {voice(partials + ", " + partials),
       {"two partials", "", s1.c_str(), DiagnosticKind::Unsupported,
        "one partials source per voice"}},
      {voice(bowed + ", " + partials),
       {"partials after bowed", "", s1.c_str(), DiagnosticKind::Unsupported,
        "one partials or bowed source per voice"}},
      {voice(partials + ", " + bowed),
       {"bowed after partials", "", s1.c_str(), DiagnosticKind::Unsupported,
        "one partials or bowed source per voice"}},
      {voice(bowed + ", " + bowed),
       {"two bowed", "", s1.c_str(), DiagnosticKind::Unsupported,
        "one partials or bowed source per voice"}},
      {voice("{'type': 'modal', 'knock': {'level': 1, 'hz': 900, 'decay': 0.1}, 'modes': [" + mode +
             "]}, {'type': 'modal', 'knock': {'level': 1, 'hz': 900, 'decay': 0.1}, 'modes': [" +
             mode + "]}"),
       {"two knocks", "", "$.voice.sources[1].knock", DiagnosticKind::Unsupported,
        "one knock for the voice (on one source)"}},
      {voice("{'type': 'modal', 'drift': {'cents': 3, 'rate': 0.2}, 'modes': [" + mode +
             "]}, {'type': 'modal', 'drift': {'cents': 3, 'rate': 0.2}, 'modes': [" + mode + "]}"),
       {"two drifts", "", "$.voice.sources[1].drift", DiagnosticKind::Unsupported,
        "one drift for the voice (on one source)"}},
      {voice("{'type': 'modal', 'modes': []}"),
       {"no modes", "", "$.voice.sources[0].modes", DiagnosticKind::OutOfRange,
        "a modal source needs at least one mode"}},
      {voice("{'type': 'modal'}"),
       {"modes missing", "", "$.voice.sources[0].modes", DiagnosticKind::MissingField,
        "required field 'modes' is missing"}},
      {voice(modes(5) + ", " + modes(7)),
       {"twelfth mode", "", "$.voice.sources[1].modes[6]", DiagnosticKind::SlotLimit,
        "mode 12 exceeds the voice's 11 source slots (all sources together)"}},
      {voice("{'type': 'modal', 'drop_above': {'fraction_of_sr': 0.005}, 'modes': [" + mode + "]}"),
       {"drop fraction range", "", "$.voice.sources[0].drop_above.fraction_of_sr",
        DiagnosticKind::OutOfRange, "0.005 is outside 0.01..=0.5"}},
      {voice("{'type': 'modal', 'drop_above': {'fraction_of_sr': '0.4'}, 'modes': [" + mode + "]}"),
       {"drop fraction expression", "", "$.voice.sources[0].drop_above.fraction_of_sr",
        DiagnosticKind::WrongType, "expected a number, found a string"}},
      {voice("{'type': 'modal', 'if_empty': 'skip', 'modes': [" + mode + "]}"),
       {"if_empty word", "", "$.voice.sources[0].if_empty", DiagnosticKind::WrongType,
        "'skip' is not one of: silent, reject"}},
      {voice("{'type': 'modal', 'waveform': 'pulse', 'modes': [" + mode + "]}"),
       {"source waveform", "", "$.voice.sources[0].waveform", DiagnosticKind::WrongType,
        "'pulse' is not one of: sine, sine_table, sawtooth, triangle, square"}},
      {voice("{'type': 'modal', 'modes': [{'ratio': 1, 'level': 0.5, 'gain': 1}]}"),
       {"mode key", "", "$.voice.sources[0].modes[0].gain", DiagnosticKind::UnknownField,
        "unknown field 'gain' (allowed: ratio, level, attack, decay, detune, waveform, phase, "
        "start, tube)"}},
      {voice("{'type': 'modal', 'modes': [{'level': 0.5}]}"),
       {"ratio missing", "", "$.voice.sources[0].modes[0].ratio", DiagnosticKind::MissingField,
        "required field 'ratio' is missing"}},
      {voice("{'type': 'modal', 'modes': [{'ratio': 65, 'level': 0.5}]}"),
       {"ratio range", "", "$.voice.sources[0].modes[0].ratio", DiagnosticKind::OutOfRange,
        "65 is outside 0.000001..=64"}},
      {voice("{'type': 'modal', 'modes': [{'ratio': 1, 'level': 0.5, 'decay': 0}]}"),
       {"decay range", "", "$.voice.sources[0].modes[0].decay", DiagnosticKind::OutOfRange,
        "0 is outside 0.001..=120"}},
      {voice("{'type': 'modal', 'modes': [{'ratio': 1, 'level': 0.5, 'start': 'later'}]}"),
       {"start word", "", "$.voice.sources[0].modes[0].start", DiagnosticKind::WrongType,
        "'later' is not one of: onset, release"}},
      {voice("{'type': 'modal', 'knock': {'level': 1, 'hz': 5, 'decay': 0.1}, 'modes': [" + mode +
             "]}"),
       {"knock hz", "", "$.voice.sources[0].knock.hz", DiagnosticKind::OutOfRange,
        "5 is outside 10..=20000"}},
      {voice(modal_source, "{'type': 'delay'}"),
       {"chain type", "", "$.voice.chain[0].type", DiagnosticKind::Unsupported,
        "'delay' is not one of: lowpass, tremolo, pan, ladder (a modal voice compiles lowpass, "
        "tremolo and pan)"}},
      {voice(modal_source, lowpass + ", " + ladder),
       {"ladder after lowpass", "", "$.voice.chain[1]", DiagnosticKind::Unsupported,
        "the voice has one ladder, first in its chain"}},
      {voice(modal_source, ladder + ", " + ladder),
       {"two ladders", "", "$.voice.chain[1]", DiagnosticKind::Unsupported,
        "the voice has one ladder, first in its chain"}},
      {voice(modal_source,
             "{'type': 'pan', 'position': 0}, " + lowpass),
       {"lowpass after pan", "", "$.voice.chain[1]", DiagnosticKind::Unsupported,
        "the voice has one lowpass, before any tremolo and pan"}},
      {voice(modal_source, lowpass + ", " + lowpass),
       {"two lowpasses", "", "$.voice.chain[1]", DiagnosticKind::Unsupported,
        "the voice has one lowpass, before any tremolo and pan"}},
      {voice(modal_source, "{'type': 'tremolo', 'rate': 4, 'base': 1, 'depth': 0.2}, " + lowpass),
       {"tremolo before lowpass", "", "$.voice.chain[0]", DiagnosticKind::Unsupported,
        "the voice has one tremolo, after the lowpass and before any pan"}},
      {voice(modal_source, lowpass + ", {'type': 'pan', 'position': 0}, {'type': 'tremolo', "
                                     "'rate': 4, 'base': 1, 'depth': 0.2}"),
       {"tremolo after pan", "", "$.voice.chain[2]", DiagnosticKind::Unsupported,
        "the voice has one tremolo, after the lowpass and before any pan"}},
      {voice(modal_source, lowpass + ", {'type': 'pan', 'position': 0}, {'type': 'pan', "
                                     "'position': 0}"),
       {"two pans", "", "$.voice.chain[2]", DiagnosticKind::Unsupported, "the voice has one pan"}},
      {voice(modal_source, ladder),
       {"ladder only", "", "$.voice.chain", DiagnosticKind::Unsupported,
        "a modal voice requires one lowpass in the chain"}},
      {voice(modal_source, ""),
       {"empty chain", "", "$.voice.chain", DiagnosticKind::Unsupported,
        "a modal voice requires one lowpass in the chain"}},
      {"{'sources': [" + modal_source + "], 'envelope': {'level': 0.5}}",
       {"chain missing", "", "$.voice.chain", DiagnosticKind::MissingField,
        "required field 'chain' is missing"}},
      {voice(modal_source, "{'type': 'lowpass', 'cutoff': 30000, 'sweep': {'duration': 1}}"),
       {"sweep cutoff range", "", "$.voice.chain[0].cutoff", DiagnosticKind::OutOfRange,
        "30000 is outside 10..=24000"}},
      {voice(modal_source, "{'type': 'lowpass', 'cutoff': 900, 'sweep': {'from': 5, 'duration': 1}}"),
       {"sweep from range", "", "$.voice.chain[0].sweep.from", DiagnosticKind::OutOfRange,
        "5 is outside 10..=24000"}},
      {voice(modal_source, "{'type': 'lowpass', 'cutoff': 900, 'sweep': {'to': 900}}"),
       {"sweep duration missing", "", "$.voice.chain[0].sweep.duration",
        DiagnosticKind::MissingField, "required field 'duration' is missing"}},
      {voice(modal_source, "{'type': 'lowpass', 'cutoff': 'cutoff'}"),
       {"cutoff reads cutoff", "", "$.voice.chain[0].cutoff", DiagnosticKind::UnknownName,
        "unknown identifier 'cutoff' (allowed here: v, key, hz, pitch_t, b, sr, attack, release, "
        "key_hash, rand, rand2, rand3, k1, click)"}},
      {voice(modal_source, "{'type': 'lowpass', 'cutoff': 900, 'string_loss': 0.001}"),
       {"string loss range", "", "$.voice.chain[0].string_loss", DiagnosticKind::OutOfRange,
        "0.001 is outside 0..=0.000001"}},
      {voice(modal_source, "{'type': 'lowpass', 'cutoff': 900, 'gain': 1}"),
       {"lowpass key", "", "$.voice.chain[0].gain", DiagnosticKind::UnknownField,
        "unknown field 'gain' (allowed: type, cutoff, q, sweep, string_loss)"}},
      {voice(modal_source, lowpass + ", {'type': 'tremolo', 'rate': 50, 'base': 1, 'depth': 0}"),
       {"tremolo rate", "", "$.voice.chain[1].rate", DiagnosticKind::OutOfRange,
        "50 is outside 0.01..=40"}},
      {voice(modal_source, lowpass + ", {'type': 'pan', 'position': 2}"),
       {"pan position", "", "$.voice.chain[1].position", DiagnosticKind::OutOfRange,
        "2 is outside -1..=1"}},
      {voice(modal_source, lowpass, ", 'ends': 'samples'"),
       {"ends word", "", "$.voice.ends", DiagnosticKind::Unsupported,
        "'samples' is not one of: release, max_length (a modal voice ends by release or "
        "max_length)"}},
      // Partials, bowed and ladder readers.
      {voice("{'type': 'partials', 'position': 0.2, 'partials': 8, 'level': 1}"),
       {"excitation missing", "", "$.voice.sources[0].excitation", DiagnosticKind::MissingField,
        "required field 'excitation' is missing"}},
      {voice("{'type': 'partials', 'excitation': 'pluck', 'position': 0.2, 'partials': 8, "
             "'level': 1, 'body': [{'hz': 100, 'q': 1, 'gain': 1}, {'hz': 100, 'q': 1, 'gain': 1}, "
             "{'hz': 100, 'q': 1, 'gain': 1}, {'hz': 100, 'q': 1, 'gain': 1}, {'hz': 100, 'q': 1, "
             "'gain': 1}, {'hz': 100, 'q': 1, 'gain': 1}, {'hz': 100, 'q': 1, 'gain': 1}, "
             "{'hz': 100, 'q': 1, 'gain': 1}, {'hz': 100, 'q': 1, 'gain': 1}]}"),
       {"nine body resonances", "", "$.voice.sources[0].body", DiagnosticKind::OutOfRange,
        "at most 8 body resonances"}},
      {voice("{'type': 'partials', 'excitation': 'pluck', 'position': 0.2, 'partials': 129, "
             "'level': 1}"),
       {"partials range", "", "$.voice.sources[0].partials", DiagnosticKind::OutOfRange,
        "129 is outside 1..=128"}},
      {voice("{'type': 'partials', 'excitation': 'bow', 'position': 0.2, 'partials': 8, "
             "'level': 1, 'attack': 11}"),
       {"bow attack range", "", "$.voice.sources[0].attack", DiagnosticKind::OutOfRange,
        "11 is outside 0..=10"}},
      {voice("{'type': 'partials', 'excitation': 'pluck', 'position': 0.2, 'partials': 8, "
             "'level': 1, 'loss': {'b1': 1}}"),
       {"loss b3 missing", "", "$.voice.sources[0].loss.b3", DiagnosticKind::MissingField,
        "required field 'b3' is missing"}},
      {voice("{'type': 'partials', 'excitation': 'pluck', 'position': 0.2, 'partials': 8, "
             "'level': 1, 'vibrato': {'rate': 5}}"),
       {"vibrato depth missing", "", "$.voice.sources[0].vibrato.depth",
        DiagnosticKind::MissingField, "required field 'depth' is missing"}},
      {voice("{'type': 'bowed', 'position': 0.1, 'pressure': 0.5, 'speed': 0.2, 'level': 1, "
             "'noise': {'level': 1}}"),
       {"bowed noise object", "", "$.voice.sources[0].noise", DiagnosticKind::WrongType,
        "expected a number or an expression string"}},
      {voice("{'type': 'bowed', 'position': 0.5, 'pressure': 0.5, 'speed': 0.2, 'level': 1}"),
       {"bowed position", "", "$.voice.sources[0].position", DiagnosticKind::OutOfRange,
        "0.5 is outside 0.01..=0.45"}},
      {voice("{'type': 'bowed', 'position': 0.1, 'pressure': 0.5, 'speed': 0.2, 'level': 1, "
             "'live': ['cutoff']}"),
       {"bowed live word", "", "$.voice.sources[0].live[0]", DiagnosticKind::WrongType,
        "'cutoff' is not one of: speed, pressure, position"}},
      {voice(modal_source, "{'type': 'ladder', 'cutoff': 800, 'amp_env': " + env + "}, " + lowpass),
       {"ladder without filter_env", "", "$.voice.chain[0].filter_env",
        DiagnosticKind::MissingField, "required field 'filter_env' is missing"}},
      {voice(modal_source, "{'type': 'ladder', 'cutoff': 800, 'filter_env': " + env +
                               ", 'amp_env': {'attack': 0, 'decay': 0, 'release': 0}}, " + lowpass),
       {"envelope without sustain", "", "$.voice.chain[0].amp_env.sustain",
        DiagnosticKind::MissingField, "required field 'sustain' is missing"}},
      {voice(modal_source, "{'type': 'ladder', 'cutoff': 800, 'filter_env': " + env +
                               ", 'amp_env': " + env + ", 'live': ['speed']}, " + lowpass),
       {"ladder live word", "", "$.voice.chain[0].live[0]", DiagnosticKind::WrongType,
        "'speed' is not one of: cutoff, env_octaves, resonance, drive, output"}},
      {voice(modal_source, "{'type': 'ladder', 'cutoff': 800, 'filter_env': " + env +
                               ", 'amp_env': " + env + ", 'live': 'cutoff'}, " + lowpass),
       {"ladder live text", "", "$.voice.chain[0].live", DiagnosticKind::WrongType,
        "expected an array, found a string"}},
      {voice(modal_source, "{'type': 'ladder', 'cutoff': 4, 'filter_env': " + env +
                               ", 'amp_env': " + env + "}, " + lowpass),
       {"ladder cutoff", "", "$.voice.chain[0].cutoff", DiagnosticKind::OutOfRange,
        "4 is outside 5..=40000"}},
  };
  for (const Case& c : cases) {
    // Each case gets a new Compiled, and with it a new table, so slots added before a refusal
    // cannot carry over into the next case.
    Compiled compiled(c.json);
    // Reading the error needs a failed result, so a voice that compiles ends the test here and
    // prints the name of its case.
    ASSERT_FALSE(compiled.spec.ok()) << c.expect.name;
    test::expect_diag(compiled.spec.error(), c.expect);
  }
}

TEST(ModalCompile, ModesTakeTheirSourceRules) {
  // Three sources with 2, 1 and 1 modes, each with different source-level rules, so that the
  // checks can tell a mode's own setting from one taken from its source and from a default.
  Compiled c(voice(
      "{'type': 'modal', 'waveform': 'sawtooth', 'drop_above': {'fraction_of_sr': 0.45}, "
      "'if_empty': 'reject', 'modes': [{'ratio': 1, 'level': 0.5, 'decay': null}, "
      "{'ratio': 2, 'level': 0.5, 'waveform': 'square', 'decay': 1, 'start': 'release'}]}, "
      "{'type': 'modal', 'drop_above': {'fraction_of_sr': 0.3, 'at_limit': 'drop'}, "
      "'modes': [{'ratio': 3, 'level': -0.5, 'tube': 0.2}]}, "
      "{'type': 'modal', 'modes': [" + mode + "]}"));
  ASSERT_TRUE(c.spec.ok()) << c.spec.error().message;
  const ModalVoiceSpec& s = *c.spec;
  // The modes of all sources land in one flat list in document order: 2 + 1 + 1 = 4.
  ASSERT_EQ(s.modes.size(), 4u);
  // A decay written as null leaves the optional empty, unlike the decay of 1 on the next mode,
  // which gets a slot.
  EXPECT_FALSE(s.modes[0].decay.has_value());
  // This mode names no waveform and takes the sawtooth of its source.
  EXPECT_EQ(s.modes[0].waveform, modal_wave_sawtooth);
  // A drop_above without at_limit means keep. The fraction is stored as a plain number rather than
  // a slot, in line with the refusal of a fraction written as text.
  EXPECT_EQ(s.modes[0].drop_at_limit, modal_drop_keep);
  EXPECT_EQ(s.modes[0].drop_fraction, 0.45);
  // A waveform on the mode itself wins over the one on its source.
  EXPECT_EQ(s.modes[1].waveform, modal_wave_square);
  EXPECT_EQ(s.modes[1].start, 1);
  EXPECT_EQ(c.constant(*s.modes[1].decay), 1.0);
  // The second source asks for "drop" at the limit, and its rule reaches its own mode without
  // touching those of the first source.
  EXPECT_EQ(s.modes[2].drop_at_limit, modal_drop_drop);
  EXPECT_EQ(c.constant(s.modes[2].tube), 0.2);
  // The last source sets neither waveform nor drop_above, so its mode falls back to a sine with no
  // drop rule.
  EXPECT_EQ(s.modes[3].waveform, modal_wave_sine);
  EXPECT_EQ(s.modes[3].drop_at_limit, modal_drop_none);
  // Absent mode keys are constant slots of their defaults at the member's path.
  EXPECT_EQ(c.constant(s.modes[3].attack), 0.0);
  EXPECT_EQ(c.constant(s.modes[3].detune), 0.0);
  EXPECT_EQ(c.constant(s.modes[3].phase), 0.0);
  // The flat index and the path count differently: modes[3] is the fourth mode of the voice but
  // modes[0] of source 2. Paths follow the document, so that a message can point into it.
  EXPECT_EQ(c.table.slots[s.modes[3].attack].path, "$.voice.sources[2].modes[0].attack");
  // Each range maps a source back to its modes in the flat list. With counts of 2, 1 and 1 the
  // first indices are 0, 2 and 3.
  ASSERT_EQ(s.source_ranges.size(), 3u);
  EXPECT_EQ(s.source_ranges[0].first, 0u);
  EXPECT_EQ(s.source_ranges[0].count, 2u);
  EXPECT_TRUE(s.source_ranges[0].reject_if_empty);
  EXPECT_EQ(s.source_ranges[1].first, 2u);
  // Without if_empty a source does not reject the note when it ends up empty.
  EXPECT_FALSE(s.source_ranges[1].reject_if_empty);
  EXPECT_EQ(s.source_ranges[2].first, 3u);
  // Reading order of a mode: tube, ratio, level, phase, start, attack, decay, detune.
  EXPECT_EQ(s.modes[1].ratio, s.modes[1].tube + 1);
  // Slots are numbered as they are added, so these offsets from tube pin the reading order itself.
  // Reading a member earlier or later would shift the numbers after it.
  EXPECT_EQ(s.modes[1].level, s.modes[1].tube + 2);
  EXPECT_EQ(s.modes[1].phase, s.modes[1].tube + 3);
  // The start word is read between phase and attack but takes no slot, so attack follows phase
  // directly, at tube + 4.
  EXPECT_EQ(s.modes[1].attack, s.modes[1].tube + 4);
  EXPECT_EQ(*s.modes[1].decay, s.modes[1].tube + 5);
  EXPECT_EQ(s.modes[1].detune, s.modes[1].tube + 6);
}

TEST(ModalCompile, ElevenModesAcrossSourcesFit) {
  // 4 + 7 = 11 fills the voice exactly. The refusal table covers the next step, where 5 + 7 fails
  // at the twelfth mode.
  Compiled c(voice(modes(4) + ", " + modes(7)));
  ASSERT_TRUE(c.spec.ok()) << c.spec.error().message;
  EXPECT_EQ(c.spec->modes.size(), 11u);
}

TEST(ModalCompile, ChainParts) {
  // A cutoff of 30000 passes here because the lowpass has no sweep. The same number with a sweep
  // is refused in the table above.
  Compiled plain(voice(modal_source, "{'type': 'lowpass', 'cutoff': 30000}"));
  ASSERT_TRUE(plain.spec.ok()) << plain.spec.error().message;
  EXPECT_FALSE(plain.spec->sweep.has_value());
  EXPECT_FALSE(plain.spec->string_loss.has_value());
  EXPECT_EQ(plain.table.slots[plain.spec->cutoff].range.kind, 1);  // 10 Hz..sr/2 per note
  // An absent q still gets a slot, constant at 0.707, whereas an absent sweep or string_loss
  // leaves its optional empty.
  EXPECT_EQ(plain.constant(plain.spec->q), 0.707);
  // A voice that does not say how it ends gets the release ending.
  EXPECT_FALSE(plain.spec->ends_max_length);

  // Uses each of the four chain parts once, in the accepted order. The ladder comes first, so the
  // lowpass sits at chain[1]. Its sweep end may read the name "cutoff", which the cutoff
  // expression itself may not.
  Compiled full(voice(
      modal_source,
      ladder + ", {'type': 'lowpass', 'cutoff': 2000, 'q': 2, 'string_loss': 0.0000005, "
               "'sweep': {'to': 'cutoff * 0.5', 'duration': 0.3}}, {'type': 'tremolo', 'rate': 5, "
               "'base': 1, 'depth': 0.3}, {'type': 'pan', 'position': -0.5}",
      ", 'ends': 'max_length'"));
  ASSERT_TRUE(full.spec.ok()) << full.spec.error().message;
  const ModalVoiceSpec& s = *full.spec;
  // The checks below dereference these optionals, so the test must stop here if one of them is
  // empty.
  ASSERT_TRUE(s.sweep && s.tremolo && s.pan && s.ladder && s.string_loss);
  // With a sweep the cutoff has a fixed range that ends at 24000, in place of the range per note
  // that the plain lowpass got above.
  EXPECT_EQ(full.table.slots[s.cutoff].range.kind, 0);
  EXPECT_EQ(full.table.slots[s.cutoff].range.max, 24000);
  // An absent sweep end is the note's cutoff.
  const ExprSlot& from = full.table.slots[s.sweep->from];
  EXPECT_EQ(from.path, "$.voice.chain[1].sweep.from");
  // vars_read is a bit mask with one bit per variable. Equality with the single var_cutoff bit
  // shows that the filled-in expression reads the cutoff and nothing else.
  EXPECT_EQ(from.expr.vars_read, std::uint64_t{1} << var_cutoff);
  EXPECT_EQ(full.constant(s.pan->position), -0.5);
  EXPECT_TRUE(s.ends_max_length);
  EXPECT_EQ(full.constant(s.ladder->drive), 1.0);
  EXPECT_EQ(full.constant(s.ladder->output), 1.0);
  // Without a live list no bit is set.
  EXPECT_EQ(s.ladder->live, 0);
}

TEST(ModalCompile, PartialsBowedAndLadderDefaults) {
  // The attack of 30 lies beyond the 0..10 that a bow accepts, and eight body resonances are the
  // most allowed, so this voice sits right at one limit and past another that does not apply to a
  // pluck.
  Compiled p(voice(
      "{'type': 'partials', 'excitation': 'pluck', 'position': 0.2, 'attack': 30, 'partials': 64, "
      "'level': 1, 'body': [{'hz': 100, 'q': 1, 'gain': 1}, {'hz': 200, 'q': 2, 'gain': 0.5}, "
      "{'hz': 300, 'q': 1, 'gain': 1}, {'hz': 400, 'q': 1, 'gain': 1}, {'hz': 500, 'q': 1, "
      "'gain': 1}, {'hz': 600, 'q': 1, 'gain': 1}, {'hz': 700, 'q': 1, 'gain': 1}, "
      "{'hz': 800, 'q': 1, 'gain': 1}]}"));
  ASSERT_TRUE(p.spec.ok()) << p.spec.error().message;  // a pluck ignores "attack"
  const PartialsSpec& ps = *p.spec->partials;
  EXPECT_EQ(ps.body.size(), 8u);
  EXPECT_EQ(ps.excitation, partials_pluck);
  // Noise and fret are absent, yet both have their pair of slots: a first value of 0, and a second
  // of 1000 for noise and 3000 for fret. The slot paths are those the members would have had, as
  // "fret.hz" shows.
  EXPECT_EQ(p.constant(ps.noise.first), 0.0);
  EXPECT_EQ(p.constant(ps.noise.second), 1000.0);
  EXPECT_EQ(p.constant(ps.fret.first), 0.0);
  EXPECT_EQ(p.constant(ps.fret.second), 3000.0);
  EXPECT_EQ(p.table.slots[ps.fret.second].path, "$.voice.sources[0].fret.hz");
  EXPECT_EQ(p.constant(ps.players), 1.0);
  // One field serves two keys, and the excitation picks which: a pluck fills it from "width", a
  // bow from "attack". The path below confirms that the 0 is the default width and not the attack
  // of 30.
  EXPECT_EQ(p.constant(ps.width_or_attack), 0.0);
  EXPECT_EQ(p.table.slots[ps.width_or_attack].path, "$.voice.sources[0].width");
  EXPECT_FALSE(ps.pickup.has_value());

  Compiled bow(voice("{'type': 'partials', 'excitation': 'bow', 'position': 0.2, 'width': 9, "
                     "'attack': 0.4, 'partials': 64, 'level': 1, 'pickup': 0.1}"));
  ASSERT_TRUE(bow.spec.ok()) << bow.spec.error().message;  // a bow ignores "width"
  // The 0.4 comes from "attack". Had the reader taken "width", this would be 9.
  EXPECT_EQ(bow.constant(bow.spec->partials->width_or_attack), 0.4);
  EXPECT_EQ(bow.spec->partials->excitation, partials_bow);
  // Pickup has no default slot: it stays empty for the pluck above and is set here because the
  // document gives it.
  EXPECT_TRUE(bow.spec->partials->pickup.has_value());

  // Gives the required members and a live list that is out of order and repeats a word, so the
  // other fields must come from their defaults.
  Compiled b(voice("{'type': 'bowed', 'position': 0.1, 'pressure': 0.5, 'speed': 0.2, "
                   "'level': 1, 'live': ['position', 'speed', 'position']}"));
  ASSERT_TRUE(b.spec.ok()) << b.spec.error().message;
  const BowedSpec& bs = *b.spec->bowed;
  // The live words become bits joined by OR, so neither the order nor the second "position"
  // changes the result, and the bit for pressure stays clear.
  EXPECT_EQ(bs.live, bowed_live_speed | bowed_live_position);
  // Pairs each optional member's slot with its expected default. The vibrato rate is among them: a
  // bowed source without a vibrato object still has a slot for it, constant at 0.
  const std::pair<std::uint64_t, double> defaults[] = {
      {bs.players, 1}, {bs.attack, 0.05}, {bs.bite, 1},   {bs.release, 0.1}, {bs.brightness, 16},
      {bs.loss, 0.02}, {bs.body, 1},      {bs.noise, 0},  {bs.width, 0},     {bs.vibrato.rate, 0},
  };
  // The slot number is printed on a mismatch, since the loop would otherwise not show which
  // default was wrong.
  for (const auto& [slot, value] : defaults) EXPECT_EQ(b.constant(slot), value) << slot;

  // The lowpass follows the ladder because a ladder does not replace it: a chain with the ladder
  // alone is refused.
  Compiled l(voice(modal_source, "{'type': 'ladder', 'cutoff': 800, 'filter_env': " + env +
                                     ", 'amp_env': " + env +
                                     ", 'live': ['cutoff', 'cutoff', 'output']}, " + lowpass));
  ASSERT_TRUE(l.spec.ok()) << l.spec.error().message;
  // "cutoff" appears twice in the list but sets a single bit. The comparison covers the whole
  // mask, so a bit set for env_octaves, resonance or drive would fail it.
  EXPECT_EQ(l.spec->ladder->live, ladder_live_cutoff | ladder_live_output);
}

}  // namespace
}  // namespace vorn
