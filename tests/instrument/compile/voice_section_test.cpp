/*
 * Sends the voice section of a document through voice_compile and checks what comes out: a refusal
 * with its path, kind and message, or a compiled voice. The type of the first source chooses the
 * renderer family, and the family then reads its own fields. Most tests use the compile helper,
 * which drops its table on return. The Clav-like test keeps its own table, because realizing a
 * note evaluates the slots stored there, and follows one voice from JSON through cost to the
 * numbers of two notes.
 */
#include "instrument/src/compile/voice_section.h"

#include <gtest/gtest.h>

#include "instrument/src/compile/modal/realize.h"
#include "tests/instrument/compile/voice_fixture.h"

namespace vorn {
namespace {

using test::DiagCase;
using test::json_of;

// Holds the members after the sources without a closing brace, so callers can add more members
// before they close the object.
constexpr const char* modal_rest =
    "'chain': [{'type': 'lowpass', 'cutoff': 8000}], 'envelope': {'level': 0.5}";

// The extra text must be empty or start with a comma. It lands at the level of the voice, next to
// sources and envelope, not inside the source.
std::string modal_voice(const std::string& extra) {
  return "{'sources': [{'type': 'modal', 'modes': [{'ratio': 1, 'level': 0.5}]}], " +
         std::string(modal_rest) + extra + "}";
}

// The JSON and the table are locals and end with this call, so callers look only at the returned
// voice or the error. A voice that is to be realized needs a table that lives longer.
Read<CompiledVoice> compile(const std::string& voice_json,
                            const InstrumentModulators& modulators = {}) {
  Json voice = json_of(voice_json);
  ExprTable table = test::table_with_names();
  return voice_compile(table, test::node_at(voice, "$.voice"), modulators);
}

TEST(VoiceCompile, RefusalsCarryTheirPathKindAndMessage) {
  // DiagCase holds plain character pointers, so these strings are named locals that outlive the
  // loop over the cases.
  const std::string velocity_high = modal_voice(", 'velocity': {'min': 0.6, 'max': 0.5}");
  const std::string velocity_out = modal_voice(", 'velocity': {'max': 1.5}");
  const std::string velocity_expr = modal_voice(", 'velocity': {'min': 'k1'}");
  const std::string velocity_word = modal_voice(", 'velocity': {'response': 'off'}");
  const std::string unknown_key = modal_voice(", 'gain': 1");
  // Written out in full because modal_voice already fixes the envelope, and an added key would sit
  // beside it instead of replacing it.
  const std::string exponential =
      "{'sources': [{'type': 'modal', 'modes': [{'ratio': 1, 'level': 0.5}]}], "
      "'chain': [{'type': 'lowpass', 'cutoff': 8000}], "
      "'envelope': {'curve': 'exponential', 'level': 0.5}}";
  const std::string loud =
      "{'sources': [{'type': 'modal', 'modes': [{'ratio': 1, 'level': 0.5}]}], "
      "'chain': [{'type': 'lowpass', 'cutoff': 8000}], 'envelope': {'level': 5}}";
  // The name 'heard' is not in scope for a voice expression. The names k1 and click at the end of
  // the expected list come from the fixture's table.
  const std::string heard =
      "{'sources': [{'type': 'modal', 'modes': [{'ratio': 1, 'level': 0.5}]}], "
      "'chain': [{'type': 'lowpass', 'cutoff': 8000}], 'envelope': {'level': 'heard'}}";
  const std::string no_envelope =
      "{'sources': [{'type': 'modal', 'modes': [{'ratio': 1, 'level': 0.5}]}], "
      "'chain': [{'type': 'lowpass', 'cutoff': 8000}]}";
  const std::string start_word = modal_voice(", 'parameter_start': 'later'");
  // Each row yields one diagnostic, so the rows also pin the order of the checks. Those with a bad
  // source type have no chain or envelope either, yet the source is what gets reported. The drum
  // kit row passes the dispatch and fails on the family's own required field.
  const DiagCase cases[] = {
      {"min above max", velocity_high.c_str(), "$.voice.velocity", DiagnosticKind::OutOfRange,
       "velocity min is above max"},
      {"max outside", velocity_out.c_str(), "$.voice.velocity.max", DiagnosticKind::OutOfRange,
       "1.5 is outside 0..=1"},
      {"bound as expression", velocity_expr.c_str(), "$.voice.velocity.min",
       DiagnosticKind::WrongType, "expected a number, found a string"},
      {"response word", velocity_word.c_str(), "$.voice.velocity.response",
       DiagnosticKind::WrongType, "'off' is not one of: on, ignored"},
      {"unknown key", unknown_key.c_str(), "$.voice.gain", DiagnosticKind::UnknownField,
       "unknown field 'gain' (allowed: velocity, sources, chain, envelope, ends, "
       "parameter_start)"},
      {"no sources", "{'chain': []}", "$.voice.sources", DiagnosticKind::MissingField,
       "required field 'sources' is missing"},
      {"empty sources", "{'sources': []}", "$.voice.sources", DiagnosticKind::OutOfRange,
       "at least one source is required"},
      {"unknown type", "{'sources': [{'type': 'organ'}]}", "$.voice.sources[0].type",
       DiagnosticKind::Unsupported,
       "'organ' is not one of: modal, samples, drawbars, percussion, fm, string, oscillator, "
       "noise, resonator_piano, drum_kit, partials, bowed (no renderer family compiles this "
       "source type yet)"},
      {"type not text", "{'sources': [{'type': 3}]}", "$.voice.sources[0].type",
       DiagnosticKind::Unsupported,
       "expected a string, found a number (no renderer family compiles this source type yet)"},
      {"noise first", "{'sources': [{'type': 'noise'}]}", "$.voice.sources[0].type",
       DiagnosticKind::Unsupported,
       "a voice starts with a modal, samples, drawbars, fm, string, resonator_piano or drum_kit "
       "source; 'noise' follows a drawbars, fm or string source"},
      {"oscillator first", "{'sources': [{'type': 'oscillator'}]}", "$.voice.sources[0].type",
       DiagnosticKind::Unsupported,
       "a voice starts with a modal, samples, drawbars, fm, string, resonator_piano or drum_kit "
       "source; 'oscillator' follows an fm or string source"},
      {"organ percussion first", "{'sources': [{'type': 'percussion'}]}",
       "$.voice.sources[0].type", DiagnosticKind::Unsupported,
       "'percussion' here: a tonewheel voice has one drawbars source, then an optional "
       "percussion, then an optional noise click"},
      {"drum kit reaches its compiler", "{'sources': [{'type': 'drum_kit'}]}", "$.voice.sources[0].pads",
       DiagnosticKind::MissingField, "required field 'pads' is missing"},
      {"exponential envelope", exponential.c_str(), "$.voice.envelope.curve",
       DiagnosticKind::Unsupported,
       "this voice family's output envelope is linear (exponential envelopes are compiled for fm "
       "voices)"},
      {"envelope level range", loud.c_str(), "$.voice.envelope.level", DiagnosticKind::OutOfRange,
       "5 is outside 0..=4"},
      {"envelope reads heard", heard.c_str(), "$.voice.envelope.level",
       DiagnosticKind::UnknownName,
       "unknown identifier 'heard' (allowed here: v, key, hz, pitch_t, b, sr, attack, release, "
       "key_hash, rand, rand2, rand3, k1, click)"},
      {"envelope missing", no_envelope.c_str(), "$.voice.envelope", DiagnosticKind::MissingField,
       "required field 'envelope' is missing"},
      {"parameter start word", start_word.c_str(), "$.voice.parameter_start",
       DiagnosticKind::WrongType, "'later' is not one of: first_pull, admission"},
  };
  for (const DiagCase& c : cases) {
    auto r = compile(c.json);
    // Fatal, because reading the error of a successful result makes no sense.
    ASSERT_FALSE(r.ok()) << c.name;
    test::expect_diag(r.error(), c);
  }
}

TEST(VoiceCompile, VelocityDefaultsAndBounds) {
  // Each bound has its own default, so a lone min of 0.2 leaves max at 1. Equal bounds are
  // accepted, which pins every note to one velocity; only min above max is refused.
  struct Case {
    std::string extra;
    double min, max;
    bool ignored;
  } cases[] = {
      {"", 0, 1, false},
      {", 'velocity': {'response': 'ignored'}", 0, 1, true},
      {", 'velocity': {'min': 0.4, 'max': 0.4}", 0.4, 0.4, false},
      {", 'velocity': {'min': 0.2, 'response': 'on'}", 0.2, 1, false},
  };
  for (const Case& c : cases) {
    auto r = compile(modal_voice(c.extra));
    ASSERT_TRUE(r.ok()) << c.extra << ": " << r.error().message;
    EXPECT_EQ(r->velocity_min, c.min) << c.extra;
    EXPECT_EQ(r->velocity_max, c.max) << c.extra;
    EXPECT_EQ(r->velocity_ignored, c.ignored) << c.extra;
    EXPECT_EQ(r->family, VoiceFamily::Modal);
  }
}

TEST(VoiceCompile, FirstSourceChoosesTheFamily) {
  // The code 255 means that no family starts with this word. It covers sources that may only
  // follow another, such as noise, and words that don't match exactly, such as 'Modal'. A code is
  // not yet a promise to compile: percussion maps to 2 here, but a voice that starts with it is
  // refused.
  struct Case {
    const char* word;
    std::uint8_t code;
  } cases[] = {
      {"modal", 0},    {"partials", 0}, {"bowed", 0},           {"samples", 1},
      {"drawbars", 2}, {"percussion", 2}, {"fm", 3},            {"string", 4},
      {"resonator_piano", 5}, {"drum_kit", 6}, {"oscillator", 255}, {"noise", 255},
      {"Modal", 255},  {"", 255},
  };
  for (const Case& c : cases) EXPECT_EQ(source_type_family(c.word), c.code) << c.word;

  // A partials-only and a bowed-only voice compile through the modal family.
  const std::string partials =
      "{'sources': [{'type': 'partials', 'excitation': 'pluck', 'position': 0.2, 'partials': 64, "
      "'level': 1}], " + std::string(modal_rest) + "}";
  const std::string bowed =
      "{'sources': [{'type': 'bowed', 'position': 0.1, 'pressure': 0.5, 'speed': 0.2, "
      "'level': 1}], " + std::string(modal_rest) + "}";
  for (const std::string& v : {partials, bowed}) {
    auto r = compile(v);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->family, VoiceFamily::Modal);
    // Neither source type has a modes list, so the family's mode tables stay empty while the voice
    // still compiles.
    EXPECT_TRUE(r->modal.modes.empty());
    EXPECT_TRUE(r->modal.source_ranges.empty());
  }
}

TEST(VoiceCompile, ModulatorsOnlyForTineAndStrings) {
  InstrumentModulators modulators;
  // One name and one LFO are enough to make the set count as present. The refusal points at the
  // instrument section, where modulators are declared, and not at the voice.
  modulators.names = {"tape"};
  modulators.lfos[0].count = 1;
  auto modal = compile(modal_voice(""), modulators);
  ASSERT_FALSE(modal.ok());
  test::expect_diag(modal.error(), DiagCase{"modal", "", "$.instrument", DiagnosticKind::Unsupported,
                                            "this voice family reads no instrument-scope modulators"});
  // With an fm or string first source the dispatch goes on to the family.
  for (const char* word : {"fm", "string"}) {
    // These sections lack the fields their families need, so they must fail. What matters is that
    // the message comes from further on than the modulator check.
    auto r = compile(std::string("{'sources': [{'type': '") + word + "'}]}", modulators);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.find("modulators"), std::string::npos) << r.error().message;
  }
}

TEST(VoiceCompile, EnvelopeAndParameterStart) {
  const std::string linear =
      "{'sources': [{'type': 'modal', 'modes': [{'ratio': 1, 'level': 0.5}]}], "
      "'chain': [{'type': 'lowpass', 'cutoff': 8000}], "
      "'envelope': {'curve': 'linear', 'level': 0.4}, 'parameter_start': 'admission'}";
  auto r = compile(linear);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Stored as a number: 1 for admission, 0 for first_pull.
  EXPECT_EQ(r->modal.parameter_start, 1);
  auto first_pull = compile(modal_voice(", 'parameter_start': 'first_pull'"));
  ASSERT_TRUE(first_pull.ok());
  EXPECT_EQ(first_pull->modal.parameter_start, 0);

  Json voice = json_of("{'parameter_start': 'admission'}");
  // The false says that the family can't start its parameters at admission. The word itself is
  // valid, so the refusal is Unsupported and not WrongType.
  auto refused = voice_read_parameter_start(test::object_at(voice, "$.voice"), false);
  ASSERT_FALSE(refused.ok());
  test::expect_diag(refused.error(),
                    DiagCase{"", "", "$.voice.parameter_start", DiagnosticKind::Unsupported,
                             "this voice family starts its parameters at its first rendered "
                             "quantum only"});
}

// A Clav-like section: two sawtooth and nine sine modes under a swept
// lowpass, compiled through the dispatch, costed and realized for one note.
TEST(VoiceCompile, ClavLikeVoiceCompilesCostsAndRealizes) {
  // Ratios 1 and 2 go to the sawtooth source and 3 to 11 to the sine source. The modes of both
  // sources share one run of slots, so ratio n ends up in slot n - 1.
  std::string saw, sine;
  for (int i = 1; i <= 2; ++i) {
    saw += (i > 1 ? ", " : "") + std::string("{'ratio': ") + std::to_string(i) +
           ", 'level': 0.3, 'decay': 'lerp(1.2, 0.4, pitch_t)'}";
  }
  for (int i = 3; i <= 11; ++i) {
    sine += (i > 3 ? ", " : "") + std::string("{'ratio': ") + std::to_string(i) +
            ", 'level': 'v * 0.1', 'decay': 0.5, 'attack': 0.001}";
  }
  const std::string clav =
      "{'velocity': {'min': 0.1}, 'sources': [{'type': 'modal', 'waveform': 'sawtooth', "
      "'drop_above': {'fraction_of_sr': 0.45}, 'modes': [" + saw + "]}, {'type': 'modal', "
      "'drop_above': {'fraction_of_sr': 0.45, 'at_limit': 'drop'}, 'modes': [" + sine + "]}], "
      "'chain': [{'type': 'lowpass', 'cutoff': 'min(hz * 12, 18000)', 'q': 1.2, "
      "'sweep': {'from': 'cutoff * 1.5', 'duration': 0.25}}, {'type': 'pan', 'position': 0.1}], "
      "'envelope': {'level': 'k1 * 0.5 + 0.3'}}";
  Json voice = json_of(clav);
  ExprTable table = test::table_with_names();
  // Pushed before the compile so that attack and release hold positions 0 and 1, which the
  // instrument below names.
  table.slots.push_back(ExprSlot{value_range(0, 10), "$.controls.attack", expr_constant(0.002)});
  table.slots.push_back(ExprSlot{value_range(0, 10), "$.controls.release", expr_constant(0.3)});
  auto compiled = voice_compile(table, test::node_at(voice, "$.voice"), {});
  ASSERT_TRUE(compiled.ok()) << compiled.error().path << ": " << compiled.error().message;
  EXPECT_EQ(compiled->family, VoiceFamily::Modal);
  EXPECT_EQ(compiled->velocity_min, 0.1);
  const VoiceCost cost = voice_cost(*compiled);
  EXPECT_EQ(cost.total, 3484u);

  // The voice's velocity bounds are passed on here, since realizing a note applies them before an
  // expression reads v.
  const RealizeInstrument instrument{table.slots, 0, 1, compiled->velocity_min,
                                     compiled->velocity_max};
  NoteContext note;
  note.key = 81;  // 880 Hz: modes 11 (9680 Hz) and below sound at 44.1 kHz
  note.velocity = 0.05;
  PlayerValues player{};
  // The place of k1 among the player values. The envelope level becomes 0.4 * 0.5 + 0.3 = 0.5.
  player[16] = 0.4;
  auto r = modal_realize(compiled->modal, instrument, 44100, note, player, true);
  ASSERT_TRUE(r.ok()) << static_cast<int>(r.error().code) << " slot " << r.error().slot;
  // Eleven bits, one for each mode. The highest mode, at 9680 Hz, is well below the drop limit of
  // 0.45 * 44100 = 19845 Hz.
  EXPECT_EQ(r->active_slots, 0x7FFu);
  EXPECT_EQ(r->slots[0].waveform, 2);
  // Slot 2 is the first sine mode. Its bit is set in the active mask, so 255 here stands for a
  // sounding sine and not for an unused slot as in the tonewheel parameters.
  EXPECT_EQ(r->slots[2].waveform, 255);
  EXPECT_DOUBLE_EQ(r->slots[2].level, 0.1 * 0.1);  // velocity raised to the voice's 0.1
  EXPECT_EQ(r->attack, 0.002);
  EXPECT_EQ(r->release, 0.3);
  EXPECT_DOUBLE_EQ(r->level, 0.5);
  // The cutoff is min(880 * 12, 18000) = 10560 Hz, and the sweep starts at 1.5 times that, 15840
  // Hz. The ends are kept in single precision, hence the casts.
  EXPECT_EQ(r->sweep_from, static_cast<float>(880.0 * 12 * 1.5));
  EXPECT_EQ(r->sweep_to, static_cast<float>(880.0 * 12));
  // The filter begins at the start of the sweep, not at the cutoff written in the document, and
  // takes the already rounded value.
  EXPECT_EQ(r->cutoff, static_cast<double>(r->sweep_from));
  EXPECT_EQ(r->pan, 0.1);
  // Two octaves up the top sines pass 0.45 x 44100 Hz and fall silent.
  note.key = 105;
  auto high = modal_realize(compiled->modal, instrument, 44100, note, player, false);
  ASSERT_TRUE(high.ok());
  // Ratio 5 gives 17600 Hz and ratio 6 gives 21120 Hz, so both sawtooth modes and the first three
  // sines remain.
  EXPECT_EQ(high->active_slots, 0x1Fu);  // ratios 1..5 stay under 19845 Hz at 3520 Hz
}

TEST(VoiceCompile, CostGoesThroughTheFamily) {
  auto r = compile(modal_voice(""));
  ASSERT_TRUE(r.ok());
  // 180 for the lowpass and the envelope, 153 for one sine oscillator. A mode without a decay adds
  // nothing more.
  EXPECT_EQ(voice_cost(*r).total, 180u + 153u);
}

}  // namespace
}  // namespace vorn
