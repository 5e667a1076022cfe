/*
 * Feeds small JSON voices to tonewheel_compile and pairs of bus blocks to
 * tonewheel_read_destinations, then checks the exact diagnostic or the resulting spec. The string
 * helpers assemble voices from valid pieces, so that a refusal case can go wrong in one chosen
 * spot. The two readers work apart: compiling a voice leaves its cabinet empty, and
 * tonewheel_attach_destinations puts the pair's result into the spec afterwards. Where several
 * refusals share one long message, the table leaves it empty and the loop fills it in.
 */
#include "instrument/src/compile/tonewheel/compile.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/instrument/compile/organ_fixture.h"
#include "tests/instrument/compile/voice_fixture.h"

namespace vorn {
namespace {

using test::DiagCase;
using test::json_of;
using K = DiagnosticKind;

const std::string bar = "{'ratio': 1, 'level': 0.5}";
const std::string lowpass = "{'type': 'lowpass', 'cutoff': 8000}";
// Leaves out when, enabled and waveform, so the defaults test can see what the compiler fills in.
const std::string percussion =
    "{'type': 'percussion', 'ratio': 2, 'level': 0.4, 'decay': 1, 'stop': 2}";
const std::string click =
    "{'type': 'noise', 'burst': {'seconds': 0.004, 'fade': {'power': 2}, 'random': {'seed': 7}}, "
    "'filter': {'type': 'highpass', 'cutoff': 2000}, 'level': 0.1}";

// bars(0) yields an empty list and bars(10) one bar too many, which tests the limit of 1 to 9 from
// both sides.
std::string bars(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + bar;
  return out;
}

// The extra keys are spliced in right after the type, so they must bring their own leading comma.
std::string drawbars(const std::string& keys = "", int n = 1) {
  return "{'type': 'drawbars'" + keys + ", 'bars': [" + bars(n) + "]}";
}

// An empty chain argument produces an empty array, which is the missing-lowpass case. A non-empty
// extra has to start with a comma.
std::string voice(const std::string& sources, const std::string& chain = lowpass,
                  const std::string& extra = "") {
  return "{'sources': [" + sources + "], 'chain': [" + chain +
         "], 'envelope': {'level': 0.5}" + extra + "}";
}

// Keeps the table beside the spec because the spec's expressions are slot numbers into it. The
// spec begins as an error and is assigned in the constructor body, once the table and the parsed
// JSON exist.
struct Compiled {
  ExprTable table = test::table_with_names();
  Json json;
  Read<TonewheelVoiceSpec> spec = Diagnostic{};
  explicit Compiled(const std::string& text) : json(json_of(text)) {
    spec = tonewheel_compile(table, test::object_at(json, "$.voice"));
  }
  // Gives a value only when the slot holds a constant. An empty result never equals a number, so
  // comparing the two fails the test instead of passing by accident.
  std::optional<double> constant(std::uint64_t slot) const {
    return expr_slot_constant(table.slots, slot);
  }
};

TEST(TonewheelCompile, RefusalsCarryTheirPathKindAndMessage) {
  // The common tail of the source-order refusals; the loop puts the offending type, in quotes, in
  // front of it.
  const std::string order =
      " here: a tonewheel voice has one drawbars source, then an optional percussion, then an "
      "optional noise click";
  struct Case {
    std::string json;
    DiagCase expect;
  };
  // Limits are probed from just outside: a ratio of 64.5 against 64, a contact ramp of 0.00001
  // against 0.00002. The defaults test holds the accepted side with nine bars and a ratio of
  // exactly 64.
  const Case cases[] = {
      {voice(percussion), {"percussion first", "", "$.voice.sources[0].type", K::Unsupported, ""}},
      {voice(drawbars() + ", " + click + ", " + percussion),
       {"percussion after the click", "", "$.voice.sources[2].type", K::Unsupported, ""}},
      {voice(drawbars() + ", " + percussion + ", " + percussion),
       {"second percussion", "", "$.voice.sources[2].type", K::Unsupported, ""}},
      {voice(drawbars() + ", " + click + ", " + click),
       {"second click", "", "$.voice.sources[2].type", K::Unsupported, ""}},
      {voice(drawbars() + ", {'type': 'fm'}"),
       {"fm", "", "$.voice.sources[1].type", K::Unsupported, ""}},
      {voice(drawbars("", 0)),
       {"no bars", "", "$.voice.sources[0].bars", K::OutOfRange, "1 to 9 drawbars are required"}},
      {voice(drawbars("", 10)),
       {"ten bars", "", "$.voice.sources[0].bars", K::OutOfRange, "1 to 9 drawbars are required"}},
      {voice("{'type': 'drawbars', 'bars': [{'ratio': 64.5, 'level': 1}]}"),
       {"ratio", "", "$.voice.sources[0].bars[0].ratio", K::OutOfRange, "64.5 is outside 0.000001..=64"}},
      {voice("{'type': 'drawbars', 'bars': [{'ratio': 1, 'level': 1, 'gain': 1}]}"),
       {"bar key", "", "$.voice.sources[0].bars[0].gain", K::UnknownField,
        "unknown field 'gain' (allowed: ratio, level, phase)"}},
      {voice(drawbars(", 'leakage': 0.2")),
       {"leakage", "", "$.voice.sources[0].leakage", K::OutOfRange, "0.2 is outside 0..=0.1"}},
      {voice(drawbars(", 'limit': {'hz': 5000, 'rule': 'wrap'}")),
       {"limit rule", "", "$.voice.sources[0].limit.rule", K::WrongType,
        "'wrap' is not one of: fold_back, clamp"}},
      {voice(drawbars(", 'contacts': {'press': {'below': 0.5, 'spread': 0.01}}")),
       {"press ramp", "", "$.voice.sources[0].contacts.press.ramp", K::MissingField,
        "required field 'ramp' is missing"}},
      {voice(drawbars(", 'contacts': {'ramp': 0.00001}")),
       {"contact ramp", "", "$.voice.sources[0].contacts.ramp", K::OutOfRange,
        "0.00001 is outside 0.00002..=0.01"}},
      {voice(drawbars(", 'waveform': 'pulse'")),
       {"waveform", "", "$.voice.sources[0].waveform", K::WrongType,
        "'pulse' is not one of: sine, sine_table, sawtooth, triangle, square"}},
      {voice(drawbars(), "{'type': 'tremolo'}"),
       {"chain type", "", "$.voice.chain[0].type", K::Unsupported,
        "'tremolo' is not one of: lowpass (a tonewheel voice compiles one lowpass)"}},
      {voice(drawbars(), lowpass + ", " + lowpass),
       {"two lowpasses", "", "$.voice.chain[1]", K::Unsupported, "the voice has one lowpass"}},
      {voice(drawbars(),
             "{'type': 'lowpass', 'cutoff': 8000, 'sweep': {'from': 1, 'to': 2, 'duration': 1}}"),
       {"sweep", "", "$.voice.chain[0].sweep", K::Unsupported, "a tonewheel lowpass does not sweep"}},
      {voice(drawbars(), ""),
       {"no lowpass", "", "$.voice.chain", K::Unsupported,
        "a tonewheel voice requires one lowpass in the chain"}},
      {voice(drawbars(), lowpass, ", 'ends': 'max_length'"),
       {"ends", "", "$.voice.ends", K::Unsupported,
        "'max_length' is not one of: release (a tonewheel voice ends by release; the host "
        "delivers its cleanup)"}},
  };
  for (const Case& c : cases) {
    Compiled compiled(c.json);
    ASSERT_FALSE(compiled.spec.ok()) << c.expect.name;
    DiagCase expect = c.expect;
    // Declared outside the branch because expect.message only points at its characters, and
    // expect_diag reads them after the branch has closed.
    std::string message;
    if (std::string(expect.message).empty()) {
      // The source-order refusal quotes the type as written.
      const std::string& path = expect.path;
      // stoul stops at the closing bracket, so $.voice.sources[2].type gives 2, and the type of
      // that source opens the message.
      const std::size_t at = std::stoul(path.substr(path.find('[') + 1));
      message = "'";
      message += compiled.json["sources"][at]["type"].get<std::string>();
      message += "'";
      message += order;
      expect.message = message.c_str();
    }
    test::expect_diag(compiled.spec.error(), expect);
  }
}

TEST(TonewheelCompile, DefaultsAndWhatIsPresent) {
  Compiled plain(voice(drawbars(", 'waveform': 'sine', 'leakage': 0", 9) + ", " + percussion,
                       lowpass, ", 'parameter_start': 'admission', 'ends': 'release'"));
  ASSERT_TRUE(plain.spec.ok()) << plain.spec.error().message;
  const TonewheelVoiceSpec& s = *plain.spec;
  EXPECT_EQ(s.bars.size(), 9u);
  EXPECT_EQ(s.waveform, tonewheel_wave_sine);
  ASSERT_TRUE(s.leakage.has_value());  // 0 is a leakage, absent is none
  EXPECT_EQ(*s.leakage, 0.0f);
  EXPECT_FALSE(s.contacts.has_value());
  EXPECT_FALSE(s.click.has_value());
  EXPECT_EQ(s.limit.rule, limit_none);
  // Neither the bars nor the lowpass name these keys, so 0 and 0.707 are defaults, stored as
  // constant slots.
  EXPECT_EQ(plain.constant(s.bars[0].phase), 0.0);
  EXPECT_EQ(plain.constant(s.lowpass_q), 0.707);
  EXPECT_EQ(s.parameter_start, 1);
  // tonewheel_compile is given only the voice object, so a cabinet cannot come from here.
  EXPECT_FALSE(s.cabinet.has_value());
  ASSERT_TRUE(s.percussion.has_value());
  EXPECT_EQ(s.percussion->when, percussion_always);
  EXPECT_EQ(plain.constant(s.percussion->enabled), 1.0);
  // The drawbars ask for sine, but the percussion does not inherit that and falls back to its own
  // default.
  EXPECT_EQ(s.percussion->waveform, tonewheel_wave_sine_table);

  // An empty contacts object switches contacts on with default timings, whereas leaving the key
  // out, as above, gives none. The ratio of 64 sits exactly on its upper limit.
  Compiled full(voice(
      "{'type': 'drawbars', 'limit': {'hz': '0.45 * sr', 'rule': 'fold_back'}, 'contacts': {}, "
      "'bars': [{'ratio': 64, 'level': 4, 'phase': 0.25}]}, " + click));
  ASSERT_TRUE(full.spec.ok()) << full.spec.error().message;
  const TonewheelVoiceSpec& f = *full.spec;
  EXPECT_FALSE(f.leakage.has_value());
  EXPECT_EQ(f.waveform, tonewheel_wave_sine_table);
  EXPECT_EQ(f.limit.rule, limit_fold_back);
  ASSERT_TRUE(f.contacts.has_value());
  const ContactSpec& c = *f.contacts;
  // Contacts alone do not imply a press; it has to be written out, as in the next voice.
  EXPECT_FALSE(c.has_press);
  EXPECT_EQ((std::array<double, 6>{c.spread, c.bounce_after, c.bounce, c.release, c.ramp, c.vary}),
            (std::array<double, 6>{0.003, 0.0004, 0.0002, 0.002, 0.00008, 0}));
  ASSERT_TRUE(f.click.has_value());
  // The click text has no enabled key, yet the optional is filled with a constant 1 rather than
  // left empty.
  ASSERT_TRUE(f.click->enabled.has_value());
  EXPECT_EQ(full.constant(*f.click->enabled), 1.0);
  EXPECT_EQ(f.parameter_start, 0);

  // The percussion's own words and a press.
  Compiled shared(voice(
      drawbars(", 'contacts': {'press': {'below': 0.5, 'spread': 0.01, 'ramp': 0.002}}") +
      ", {'type': 'percussion', 'when': 'shared', 'waveform': 'triangle', 'enabled': 'k1', "
      "'ratio': 3, 'limit': {'hz': 6000, 'rule': 'clamp'}, 'level': 1, 'decay': 0.5, "
      "'stop': 1}"));
  ASSERT_TRUE(shared.spec.ok()) << shared.spec.error().message;
  EXPECT_EQ(shared.spec->percussion->when, percussion_shared);
  EXPECT_EQ(shared.spec->percussion->waveform, tonewheel_wave_triangle);
  EXPECT_EQ(shared.spec->percussion->limit.rule, limit_clamp);
  EXPECT_TRUE(shared.spec->contacts->has_press);
  EXPECT_EQ(shared.spec->contacts->press_ramp, 0.002);
}

// Replaces just the first match. A missing match fails the test, because otherwise a change to the
// shared fixture text could leave a case running on unedited JSON.
std::string with(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The nodes point at locals that die on return, so the returned spec must own its values. The two
// paths are the prefixes the expected diagnostics carry: bus[0] for the scanner, bus[1] for the
// rotary cabinet.
Read<OrganCabinetSpec> read_pair(const std::string& scanner, const std::string& cabinet) {
  auto s = json_parse(scanner);
  auto c = json_parse(cabinet);
  EXPECT_TRUE(s.ok() && c.ok());
  return tonewheel_read_destinations(JsonNode{&*s, "$.bus[0]"}, JsonNode{&*c, "$.bus[1]"});
}

TEST(TonewheelDestinations, ReadsTheOrganPair) {
  auto pair = read_pair(test::organ_scanner_chorus, test::organ_rotary_cabinet);
  ASSERT_TRUE(pair.ok()) << pair.error().message;
  const OrganCabinetSpec& s = *pair;
  // The f suffix follows the field's precision: 0.65 stored as a float does not equal the double
  // 0.65, so an exact comparison needs the same type.
  EXPECT_EQ(s.input_gain, 0.65f);
  EXPECT_EQ(s.delay, 0.003f);
  EXPECT_EQ(s.max_delay, 0.02);
  EXPECT_EQ(s.initial.depth, 0.00035);
  EXPECT_EQ(s.settings[kScannerWide].mix, 0.5);
  EXPECT_EQ(s.default_setting, kScannerOff);
  EXPECT_EQ(s.crossover_frequency, 800.0);
  EXPECT_EQ(s.drum.ramp, 0.7);
  EXPECT_EQ(s.horn.width, 0.55f);
  EXPECT_EQ(s.speeds[kRotaryFast].horn, 6.7);
  EXPECT_EQ(s.speeds[kRotaryStill].drum, 0.0);
  EXPECT_EQ(s.default_speed, kRotarySlow);
  EXPECT_EQ(rotor_speed_index("fast"), std::optional<std::uint32_t>(1));
  EXPECT_EQ(rotor_speed_index("spin"), std::nullopt);

  const std::string& sc = test::organ_scanner_chorus;
  const std::string& rc = test::organ_rotary_cabinet;
  auto warm = read_pair(with(sc, R"("default": "off")", R"("default": "warm")"), rc);
  ASSERT_TRUE(warm.ok());
  EXPECT_EQ(warm->default_setting, kScannerWarm);
  // 40 is the highest drum rate accepted; the table below shows 41 refused.
  auto fast40 = read_pair(sc, with(rc, R"("fast": {"drum": 5.2)", R"("fast": {"drum": 40)"));
  EXPECT_TRUE(fast40.ok());

  struct Case {
    std::string scanner, cabinet;
    DiagCase expect;
  };
  // In the scanner sweep case 0.01 + 0.003 = 0.013 overruns a max_delay of 0.012. In the
  // single-precision case 0.003 + 0.017 would be exactly 0.02, but the delay is held as a float
  // slightly above 0.003, so the sum lands just over the limit.
  const std::string swept = "every swept delay (delay plus its depth or doppler) must fit its max_delay";
  // The first case needs two edits: the comma after warm goes, then the wide entry, so the text
  // stays valid JSON and the refusal is about the missing setting.
  const Case cases[] = {
      {with(with(sc, R"("mix": 0.3, "depth": 0.0003},)", R"("mix": 0.3, "depth": 0.0003})"),
            R"("wide": {"mix": 0.5, "depth": 0.00065})", ""),
       rc,
       {"no wide", "", "$.bus[0].settings.wide", K::MissingField, "required field 'wide' is missing"}},
      {with(sc, R"("wide": {)", R"("bright": {"mix": 0, "depth": 0}, "wide": {)"), rc,
       {"fourth setting", "", "$.bus[0].settings.bright", K::UnknownField,
        "unknown field 'bright' (allowed: off, warm, wide)"}},
      {with(sc, R"("default": "off")", R"("default": "chorus")"), rc,
       {"setting word", "", "$.bus[0].default", K::WrongType,
        "'chorus' is not one of: off, warm, wide"}},
      {sc, with(rc, R"("fast": {"drum": 5.2)", R"("fast": {"drum": 41)"),
       {"rate 41", "", "$.bus[1].speeds.fast.drum", K::OutOfRange, "41 is outside 0..=40"}},
      {sc, with(rc, R"("default": "slow")", R"("default": "spin")"),
       {"speed word", "", "$.bus[1].default", K::WrongType, "'spin' is not one of: slow, fast, still"}},
      // The scanner is at fault, the rotary cabinet is named.
      {with(with(sc, R"("delay": 0.003, "max_delay": 0.02)", R"("delay": 0.01, "max_delay": 0.012)"),
            R"("depth": 0.00065)", R"("depth": 0.003)"),
       rc, {"scanner sweep", "", "$.bus[1]", K::OutOfRange, ""}},
      {with(sc, R"("depth": 0.00065)", R"("depth": 0.017)"), rc,
       {"single-precision delay", "", "$.bus[1]", K::OutOfRange, ""}},
      {sc, with(rc, R"("doppler": 0.00015)", R"("doppler": 0.023)"),
       {"drum sweep", "", "$.bus[1]", K::OutOfRange, ""}},
  };
  for (const Case& c : cases) {
    auto r = read_pair(c.scanner, c.cabinet);
    ASSERT_FALSE(r.ok()) << c.expect.name;
    DiagCase expect = c.expect;
    if (std::string(expect.message).empty()) expect.message = swept.c_str();
    test::expect_diag(r.error(), expect);
  }
}

TEST(TonewheelDestinations, AttachReplacesOrClears) {
  auto pair = read_pair(test::organ_scanner_chorus, test::organ_rotary_cabinet);
  ASSERT_TRUE(pair.ok());
  TonewheelVoiceSpec spec;
  tonewheel_attach_destinations(spec, *pair);
  ASSERT_TRUE(spec.cabinet.has_value());
  EXPECT_EQ(spec.cabinet->rate, 6.8f);
  // Passing no pair has to remove the earlier cabinet; leaving it would let a reused spec keep a
  // rotor its bus no longer has.
  tonewheel_attach_destinations(spec, std::nullopt);
  EXPECT_FALSE(spec.cabinet.has_value());
}

}  // namespace
}  // namespace vorn
