// The resonator piano family against the compiled-in "vorn-piano" document and
// the generated "vorn-grand" tables: compile, cost, realize and the sound of
// real notes through the resonator voice slots and the open strings.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/src/open_strings.h"
#include "dsp/src/resonator_voice.h"
#include "instrument/src/compile/builtin.h"
#include "instrument/src/compile/compiled_instrument.h"
#include "instrument/src/compile/mod.h"
#include "instrument/src/compile/player.h"
#include "instrument/src/compile/realize.h"
#include "instrument/src/compile/resonator/compile.h"
#include "instrument/src/compile/resonator/realize.h"
#include "instrument/src/compile/voice_step.h"
#include "instrument/src/piano_tables.h"
#include "tests/dsp/pitch_measure.h"
#include "tests/instrument/compile/voice_fixture.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;
constexpr double kPi = 3.141592653589793;

// The stock Piano, compiled whole (racks and probe included).
CompiledInstrument stock_piano() {
  // Goes through the full document compiler, so a probe failure in the stock document shows up
  // here as a compile error.
  auto piano = instrument_compile_json(*builtin_instrument_json("vorn-piano"));
  EXPECT_TRUE(piano.ok()) << (piano.ok() ? "" : piano.error().message);
  return piano.ok() ? std::move(piano).value() : CompiledInstrument{};
}

const PianoModel& grand() {
  // Looked up on first use and then shared, so the struck voice and the open strings read the same
  // key tables.
  static const PianoModel* model = piano_tables_get("vorn-grand").model;
  return *model;
}

// Takes the path that clamps instead of refusing. A failure is recorded without stopping the test,
// and the returned value is then whatever the failed result holds.
ResonatorNoteParams realized(const CompiledInstrument& piano, double key, double velocity) {
  NoteContext note;
  note.key = key;
  note.velocity = velocity;
  note.release = 1.4;
  auto r = realize_resonator_note(piano, kRate, note, player_values_defaults(piano));
  EXPECT_TRUE(r.ok());
  return r.value;
}

// A held note rendered through one voice slot (mono sum).
std::vector<float> play(const ResonatorNoteParams& p, std::uint8_t key, std::size_t frames) {
  auto voices = std::move(resonator_voices_new(kRate, 1).value);
  // The multiplied key wraps in 32 bits and depends on the key alone, so rendering the same key
  // again passes the same number.
  resonator_voices_strike(voices, 0, &grand(), true, key, p.velocity, p.hardness, p.felt, p.centre,
                          key * 0x9E3779B9u, resonator_voice_filter_new(kRate, p).value);
  std::vector<float> out(frames);
  ResonatorVoice& slot = voices.slots[0];
  for (std::size_t i = 0; i < frames; i += kResonatorBlock) {
    // The last block is shorter when the length is not a multiple of the block size; without the
    // min the copy would run past the end of out.
    const std::size_t n = std::min(kResonatorBlock, frames - i);
    resonator_voice_render_block(slot, i, n);
    // The slot's block is indexed from 0 on every pass while i counts from the strike, so samples
    // are moved to i + k before the next render.
    for (std::size_t k = 0; k < n; ++k) out[i + k] = 0.5f * (slot.block[k][0] + slot.block[k][1]);
  }
  return out;
}

// Goertzel level with a Hann window.
double band_level(const std::vector<float>& x, double hz, std::size_t from, std::size_t to) {
  // Correlates the samples with a cosine and a sine of one frequency. The sum is not divided by
  // the length, so levels compare fairly only between windows of equal size. The range includes
  // from, excludes to, and has to lie inside x.
  double re = 0, im = 0;
  const double w = 2 * kPi * hz / kRate;
  for (std::size_t i = from; i < to; ++i) {
    // The window is 0 at the start and 1 in the middle, which keeps neighbouring partials from
    // leaking into the measured frequency.
    const double h = 0.5 - 0.5 * std::cos(2 * kPi * double(i - from) / double(to - from));
    re += h * x[i] * std::cos(w * double(i));
    im -= h * x[i] * std::sin(w * double(i));
  }
  return std::hypot(re, im);
}

double peak_hz(const std::vector<float>& x, double around, std::size_t from, std::size_t to) {
  // Levels are never negative, so starting at -1 lets the first candidate win.
  double best = around, best_level = -1;
  // Scans 2 percent to either side in steps of 0.01 percent, about 0.17 cents, which is finer than
  // the 1 cent tolerance of the tuning test. A peak outside that span is not found.
  for (double f = around * 0.98; f <= around * 1.02; f += around * 1e-4) {
    const double l = band_level(x, f, from, to);
    if (l > best_level) {
      best_level = l;
      best = f;
    }
  }
  return best;
}

TEST(ResonatorFamily, StockPianoCompilesAt35Units) {
  const CompiledInstrument piano = stock_piano();
  // A failed compile returns a default instrument, so these assertions stop the test before it
  // reads voice data that was never filled in.
  ASSERT_TRUE(piano.chains.has_value());
  ASSERT_EQ(piano.voice.family, VoiceFamily::Resonator);
  const VoiceCost cost = voice_step_cost(piano.voice, piano.expressions);
  EXPECT_EQ(cost.total, 3421u);
  // Costs are counted in hundredths and rounded up to whole units: (3421 + 99) / 100 = 35.
  EXPECT_EQ((cost.total + 99) / 100, 35u);
  EXPECT_EQ(cost.text, "resonator piano 32.70, stereo filter 0.01, envelope 1.51");
  EXPECT_EQ(piano.voice.resonator.tables, "vorn-grand");
  EXPECT_EQ(expr_slot_constant(piano.expressions, piano.voice.resonator.centre), 150.0);
  EXPECT_EQ(expr_slot_constant(piano.expressions, piano.voice.resonator.sympathy), 0.46);
  // The two flags add up to 0 only if the stock voice has neither filter.
  EXPECT_EQ(piano.voice.resonator.lowpass_present + piano.voice.resonator.low_shelf_present, 0u);
}

TEST(ResonatorFamily, VoiceSectionRefusals) {
  const std::string source = "'sources': [{'type': 'resonator_piano', 'tables': 'vorn-grand'}]";
  // Ends with the brace that closes the voice object, so whatever precedes it must leave the
  // object open.
  const std::string tail = ", 'envelope': {'level': 1}, 'ends': 'resonator'}";
  // Rows with a JSON text carry their own sources and chain. Rows with nullptr get their text from
  // the loop, either from the entry of chains at the same index or from a special branch.
  const test::DiagCase cases[] = {
      {"two sources",
       "{'sources': [{'type': 'resonator_piano', 'tables': 'vorn-grand'}, {'type': "
       "'resonator_piano', 'tables': 'vorn-grand'}], 'chain': []}",
       "$.voice.sources[1]", DiagnosticKind::Unsupported,
       "a resonator piano voice plays one resonator_piano source"},
      {"other tables",
       "{'sources': [{'type': 'resonator_piano', 'tables': 'upright'}], 'chain': []}",
       "$.voice.sources[0].tables", DiagnosticKind::Unsupported,
       "unknown piano tables 'upright' (tables: vorn-grand)"},
      {"highpass", nullptr, "$.voice.chain[0]", DiagnosticKind::Unsupported,
       "a resonator piano voice compiles lowpass and low_shelf"},
      {"shelf then lowpass", nullptr, "$.voice.chain[1]", DiagnosticKind::Unsupported,
       "the voice has one lowpass, before any low_shelf"},
      {"two shelves", nullptr, "$.voice.chain[1]", DiagnosticKind::Unsupported,
       "the voice has one low_shelf"},
      {"sweep", nullptr, "$.voice.chain[0].sweep", DiagnosticKind::Unsupported,
       "a resonator piano's lowpass does not sweep"},
      {"shelf without gain", nullptr, "$.voice.chain[0].gain_db", DiagnosticKind::MissingField,
       "required field 'gain_db' is missing"},
      {"no ends", nullptr, "$.voice.ends", DiagnosticKind::MissingField,
       "a resonator piano voice ends when its modes have died; write \"ends\": \"resonator\""},
      {"ends release", nullptr, "$.voice.ends", DiagnosticKind::Unsupported,
       "a resonator piano voice ends when its modes have died; write \"ends\": \"resonator\""},
      {"hardness out of range", nullptr, "$.voice.sources[0].hardness", DiagnosticKind::OutOfRange,
       "2.5 is outside -2..=2"},
  };
  // Runs parallel to cases, with empty placeholders where the entry is not used. Inserting a row
  // means adding an entry here and moving the indices 7, 8 and 9 tested in the loop.
  const std::string chains[] = {
      "",
      "",
      "[{'type': 'highpass', 'cutoff': 100}]",
      "[{'type': 'low_shelf', 'frequency': 100, 'gain_db': 3}, {'type': 'lowpass', 'cutoff': 900}]",
      "[{'type': 'low_shelf', 'frequency': 100, 'gain_db': 3}, {'type': 'low_shelf', 'frequency': "
      "100, 'gain_db': 3}]",
      "[{'type': 'lowpass', 'sweep': {}}]",
      "[{'type': 'low_shelf', 'frequency': 100}]",
      "[]",
      "[]",
      "[]"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string text;
    if (cases[i].json) {
      // Cuts off the row's final brace so that the envelope and ends can be appended; without them
      // the row might be refused for a missing field instead.
      text = std::string(cases[i].json).substr(0, std::string(cases[i].json).size() - 1) + tail;
    } else if (i == 7) {
      // Leaves out ends, so the tail cannot be used and the object is closed by hand.
      text = "{" + source + ", 'chain': [], 'envelope': {'level': 1}}";
    } else if (i == 8) {
      text = "{" + source + ", 'chain': [], 'envelope': {'level': 1}, 'ends': 'release'}";
    } else if (i == 9) {
      text =
          "{'sources': [{'type': 'resonator_piano', 'tables': 'vorn-grand', 'hardness': 2.5}], "
          "'chain': []" +
          tail;
    } else {
      text = "{" + source + ", 'chain': " + chains[i] + tail;
    }
    const Json voice = test::json_of(text);
    // Compiling adds expression slots to the table, so each case starts from a new one and none
    // inherits slots from the case before.
    ExprTable table = test::table_with_names();
    auto compiled = voice_compile(table, test::node_at(voice, "$.voice"), {});
    ASSERT_FALSE(compiled.ok()) << cases[i].name;
    test::expect_diag(compiled.error(), cases[i]);
  }
}

TEST(ResonatorFamily, DefaultsAndFilters) {
  const Json voice = test::json_of(
      "{'sources': [{'type': 'resonator_piano', 'tables': 'vorn-grand'}], 'chain': [{'type': "
      "'lowpass', 'cutoff': 9000}, {'type': 'low_shelf', 'frequency': 120, 'gain_db': -3}], "
      "'envelope': {'level': 1}, 'ends': 'resonator'}");
  ExprTable table = test::table_with_names();
  auto compiled = voice_compile(table, test::node_at(voice, "$.voice"), {});
  ASSERT_TRUE(compiled.ok()) << compiled.error().message;
  const ResonatorVoiceSpec& s = compiled->resonator;
  // These are indices into the expression table, listed in the same order as the expected defaults
  // below. The source gives only its tables and the filters omit q, so all nine come from the
  // compiler.
  const std::uint64_t slots[] = {s.hardness, s.damper, s.lift,      s.felt,       s.centre,
                                 s.sympathy, s.gain,   s.lowpass_q, s.low_shelf_q};
  const double expected[] = {0, 0.15, 0, 0, 0, 0, 1, 0.707, 0.707};
  for (std::size_t i = 0; i < std::size(slots); ++i) {
    EXPECT_EQ(expr_slot_constant(table.slots, slots[i]), expected[i]) << i;
  }
  EXPECT_EQ(resonator_cost(s).total, 3423u);
}

TEST(ResonatorFamily, RealizeClampsAndTheProbeRefusesAZeroAttack) {
  CompiledInstrument piano = stock_piano();
  NoteContext note;
  note.velocity = 0.001;  // below the Piano's velocity minimum
  const ResonatorNoteParams p = realized(piano, 60, 0.001);
  // The velocity of 0.001 is raised to the stock voice's minimum of 0.01.
  EXPECT_EQ(p.velocity, 0.01);
  // The note asked for a release of 1.4, so this parameter is not the note's release passed
  // straight through.
  EXPECT_EQ(p.release, 20.0);
  EXPECT_TRUE(resonator_voice_params_is_valid(p));
  // Replaces the compiled attack expression with a constant 0. The same instrument then shows both
  // behaviours: ordinary realizing lifts the attack to 1e-6, while the strict call refuses it with
  // a rule error.
  piano.expressions[piano.controls.attack_seconds].expr = expr_constant(0);
  EXPECT_EQ(realized(piano, 60, 0.7).attack, 1e-6);
  auto strict = voice_step_realize(piano, kRate, note, player_values_defaults(piano), {}, true);
  ASSERT_TRUE(strict.has_value());
  EXPECT_EQ(strict->code, realize_error_rule);
  EXPECT_STREQ(strict->message, "a resonator piano voice needs an attack above 0");
  // A resonator instrument handed to the modal function is an invalid parameter, whereas a rate of
  // 4000 is blamed on the sample rate.
  EXPECT_EQ(realize_modal_note(piano, kRate, note, player_values_defaults(piano)).status,
            engine_status(EngineError::InvalidParameter));
  EXPECT_EQ(realize_resonator_note(piano, 4000, note, player_values_defaults(piano)).status,
            engine_status(EngineError::InvalidSampleRate));
}

TEST(ResonatorFamily, MiddleCIsInTuneAndDecaysAsTheRegister) {
  const CompiledInstrument piano = stock_piano();
  const std::vector<float> out = play(realized(piano, 60, 0.7), 60, 5 * 48000);
  // Nine semitones below A4: 440 * 2^(-9/12) is about 261.63 Hz.
  const double target = 440.0 * std::exp2((60 - 69) / 12.0);  // the stretch is 0 cents at C4
  // Measures from 0.5 s to 2.5 s, after the strike itself; the long window gives the narrow peak
  // that a 1 cent comparison needs.
  const double f = peak_hz(out, target, 24000, 120000);
  EXPECT_NEAR(test::cents_between(f, target), 0.0, 1.0);
  // Two windows of half a second whose starts lie 120000 samples, or 2.5 s, apart. Their equal
  // length makes the unscaled levels comparable.
  const double a = band_level(out, f, 48000, 72000), b = band_level(out, f, 168000, 192000);
  // Turns the measured drop into the time for 60 dB. A drop of 10 dB over the 2.5 s would give 60
  // * 2.5 / 10 = 15 s. A sound that grew would give a negative time and fail the lower bound.
  const double t60 = 60.0 * 2.5 / (20.0 * std::log10(a / b));
  EXPECT_GT(t60, 7.3 * 0.8);  // between the prompt sound and the aftersound of C4
  EXPECT_LT(t60, 29.0 * 1.2);
}

// Spectral centroid (Hz) of 4096 samples from 10 ms after the strike, by a
// plain DFT with a Hann window.
double centroid(const std::vector<float>& x) {
  // 480 samples are 10 ms at 48 kHz, so x must hold at least 480 + 4096 = 4576 samples; the caller
  // renders 4800.
  constexpr std::size_t n = 4096, from = 480;
  double num = 0, den = 0;
  // Skips bin 0, so a constant offset does not count, and stops below half the sample rate. Bins
  // are 48000 / 4096, or about 11.7 Hz, apart.
  for (std::size_t k = 1; k < n / 2; ++k) {
    double re = 0, im = 0;
    const double w = 2 * kPi * double(k) / n;
    for (std::size_t i = 0; i < n; ++i) {
      const double h = 0.5 - 0.5 * std::cos(2 * kPi * double(i) / n);
      re += h * x[from + i] * std::cos(w * double(i));
      im -= h * x[from + i] * std::sin(w * double(i));
    }
    const double m = std::hypot(re, im);
    num += m * double(k) * kRate / n;
    den += m;
  }
  // Complete silence gives 0 / 0, which is NaN and fails the caller's comparison.
  return num / den;
}

TEST(ResonatorFamily, HarderStrikesAreBrighter) {
  const CompiledInstrument piano = stock_piano();
  for (const int key : {36, 60, 96}) {
    // Restarts for each key, so brightness is compared between velocities of one key only. The
    // softest strike just has to exceed 0, and each harder one must raise the centroid by more
    // than 2 percent.
    double previous = 0;
    for (const double v : {0.2, 0.7, 1.0}) {
      const double c = centroid(play(realized(piano, key, v), std::uint8_t(key), 4800));
      EXPECT_GT(c, previous * 1.02) << key << " at " << v;
      previous = c;
    }
  }
}

TEST(ResonatorFamily, PedalLetsTheOpenC5RingWithAStruckC4) {
  const CompiledInstrument piano = stock_piano();
  const ResonatorNoteParams p = realized(piano, 60, 0.7);
  const std::vector<float> c4 = play(p, 60, 48000);
  // The second partial of C4 lies close to the fundamental of C5, so a struck C4 can drive this
  // string. key_index translates the key number into a position in keys.
  const PianoKey& c5 = grand().keys[grand().key_index[72]];
  double rings[2];
  for (int pedal = 0; pedal < 2; ++pedal) {
    // A new bank for each pedal position, so nothing still ringing from the first pass reaches the
    // second.
    OpenStrings bank = open_strings_new(float(kRate));
    open_strings_tune(bank, grand());
    bank.pedal = float(pedal);
    bank.held[60] = 1;
    // Called after the pedal and the held key are written so that the bank takes them into
    // account, then repeated every 32 samples while it rings.
    open_strings_set_pedal(bank);
    std::vector<float> out(96000);
    for (std::size_t i = 0; i < out.size(); ++i) {
      float l = 0, r = 0;
      // The bank hears the note scaled by its sympathy for one second and silence for the next.
      const float x = i < c4.size() ? c4[i] * float(p.sympathy) : 0.0f;
      open_strings_ring(bank, x, l, r);
      out[i] = 0.5f * (l + r);
      if (i % 32 == 31) open_strings_set_pedal(bank);
    }
    // After the C4 has gone, the C5 string rings on by itself.
    rings[pedal] = band_level(out, c5.partials[0].hz, 52800, 96000);
  }
  EXPECT_GT(rings[1], 0.0);
  // A factor of 100 in level is 40 dB.
  EXPECT_GT(rings[1], 100 * rings[0]);
}

TEST(ResonatorFamily, StockPianoPassesTheStrictRealizeAcrossTheKeyboard) {
  const CompiledInstrument piano = stock_piano();
  // Steps of 1 are exact in a double, so the loop reaches 108 and covers 88 keys at four
  // velocities.
  for (double key = 21; key <= 108; key += 1) {
    // Velocity 0 is below the voice's minimum and must still pass: raising it to the minimum does
    // not count as a failure, even in strict mode.
    for (const double v : {0.0, 0.01, 0.5, 1.0}) {
      NoteContext note;
      note.key = key;
      note.velocity = v;
      note.release = 1.4;
      auto failure =
          voice_step_realize(piano, kRate, note, player_values_defaults(piano), {}, true);
      EXPECT_FALSE(failure.has_value()) << key << " " << v << " slot " << failure->slot;
      EXPECT_TRUE(resonator_voice_params_is_valid(realized(piano, key, v))) << key;
    }
  }
}

TEST(ResonatorFamily, OpenStringsOfTheGrandHold424Modes) {
  // The count is the same at all three rates, so no mode is dropped even at 22050, where half the
  // rate is 11025 Hz.
  for (const float rate : {22050.0f, 48000.0f, 192000.0f}) {
    OpenStrings bank = open_strings_new(rate);
    open_strings_tune(bank, grand());
    EXPECT_EQ(bank.mode_count, 424u) << rate;
    EXPECT_EQ(bank.damped[60], 1);
    EXPECT_EQ(bank.damped[100], 0);  // the top keys have no dampers
  }
}

}  // namespace
}  // namespace vorn
