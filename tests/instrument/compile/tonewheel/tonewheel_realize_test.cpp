/*
 * Writes small tonewheel voices as single-quoted JSON, compiles each into a spec, then checks the
 * numbers derived from it. The Voice struct compiles in its constructor and keeps the table, the
 * JSON, the spec and the player values together. Its realize method then turns the spec into one
 * note's parameters, so a test can change a player value or a note without compiling again.
 * Contact timing and cost are computed straight from the spec. The two control slots must enter
 * the table before the voice is compiled, because the instrument refers to them by position.
 */
#include "instrument/src/compile/tonewheel/realize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "dsp/src/engine_error.h"
#include "instrument/src/compile/tonewheel/compile.h"
#include "tests/instrument/compile/voice_fixture.h"

namespace vorn {
namespace {

using test::json_of;

// Gives no q, so the 0.707 that the first test expects for lowpass_q comes from the compile's
// default.
const std::string lowpass = "{'type': 'lowpass', 'cutoff': 8000}";
// The enabled field is an expression that reads the named value "click", so a player value
// switches this source on or off for each note.
const std::string click =
    "{'type': 'noise', 'enabled': 'click', 'burst': {'seconds': 0.004, 'fade': {'power': 2}, "
    "'random': {'seed': -3}}, 'filter': {'type': 'highpass', 'cutoff': 2000, 'q': 1}, "
    "'level': 0.1}";

std::string bars(int n, const std::string& bar = "{'ratio': 1, 'level': 0.5}") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + bar;
  return out;
}

// The keys text is spliced in straight after the type, so it is either empty or starts with a
// comma. The percussion helper needs the same.
std::string drawbars(const std::string& keys, int n = 1) {
  return "{'type': 'drawbars'" + keys + ", 'bars': [" + bars(n) + "]}";
}

std::string percussion(const std::string& keys) {
  return "{'type': 'percussion', 'ratio': 2, 'level': 0.4" + keys + "}";
}

std::string voice(const std::string& sources) {
  return "{'sources': [" + sources + "], 'chain': [" + lowpass + "], 'envelope': {'level': 0.5}}";
}

// A compiled voice with the two control slots first, as a document has them.
struct Voice {
  ExprTable table = test::table_with_names();
  // object_at points into this value instead of copying it, so it has to stay alive while the
  // constructor compiles.
  Json json;
  TonewheelVoiceSpec spec;
  RealizeInstrument instrument;
  PlayerValues player{};

  explicit Voice(const std::string& text) : json(json_of(text)) {
    // Doubling makes the realized attack differ from the note's own, so a test can tell that the
    // slot was evaluated and not just the note's value passed through.
    auto attack = expr_compile("attack * 2", table.names, expr_mask_attack);
    auto release = expr_compile("release", table.names, expr_mask_release);
    table.slots.push_back(ExprSlot{value_range(0, 10), "$.controls.attack", *attack});
    table.slots.push_back(ExprSlot{value_range(0, 10), "$.controls.release", *release});
    auto r = tonewheel_compile(table, test::object_at(json, "$.voice"));
    // GoogleTest's fatal assertions can't be used in a constructor, so a refused compile is
    // recorded as a plain failure and spec keeps its default value.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().path + ": " + r.error().message);
    if (r.ok()) spec = std::move(r).value();
    // Set after the compile so that it takes the table as that call left it. The first 0 and 1 are
    // the positions of the attack and release slots pushed above; the last pair is the velocity
    // range.
    instrument = RealizeInstrument{table.slots, 0, 1, 0, 1};
    player[0] = 1;  // the value "click"
  }

  Realized<TonewheelNoteParams> realize(const NoteContext& note, const OrganKeyContext& context = {},
                                        double sr = 48000, bool strict = false) const {
    return tonewheel_realize(spec, instrument, sr, note, player, context, strict);
  }
};

NoteContext at_key(double key, double onset = 0) {
  NoteContext n;
  n.key = key;
  n.onset = onset;
  return n;
}

TEST(TonewheelRealize, BarsAndTheNoteChecks) {
  Voice v(voice("{'type': 'drawbars', 'waveform': 'square', 'leakage': 0.05, "
                "'bars': [{'ratio': 'hz / 220', 'level': 'v', 'phase': 0.25}, "
                "{'ratio': 3, 'level': 4}]}"));
  // Key 69 is 440 Hz, so 'hz / 220' comes out as exactly 2 and can be compared without a
  // tolerance. The second bar keeps constants.
  NoteContext note = at_key(69);
  note.velocity = 0.5;
  note.release = 0.3;
  auto r = v.realize(note);
  ASSERT_TRUE(r.ok());
  const TonewheelNoteParams& p = *r;
  EXPECT_EQ(p.slots[0].ratio, 2.0);  // hz is 440 at key 69
  EXPECT_EQ(p.slots[0].level, 0.5);
  EXPECT_EQ(p.slots[0].phase, 0.25);
  // A bar without a decay holds its level for good, which is expressed as an infinite decay time.
  EXPECT_EQ(p.slots[0].decay, std::numeric_limits<double>::infinity());
  EXPECT_EQ(p.slots[0].waveform, tonewheel_wave_square);
  EXPECT_EQ(p.slots[2].waveform, 255);  // unused
  EXPECT_EQ(p.slots[2].ratio, 0.0);
  // One bit per sounding source, from bit 0 up: two bars give 1 + 2 = 3.
  EXPECT_EQ(p.source_mask, 3u);
  EXPECT_EQ(p.bar_count, 2u);
  EXPECT_EQ(p.attack, 2 * note.attack);
  EXPECT_EQ(p.release, 0.3);
  EXPECT_EQ(p.envelope_level, 0.5);
  EXPECT_EQ(p.lowpass_cutoff, 8000);
  EXPECT_EQ(p.lowpass_q, 0.707);
  EXPECT_EQ(p.leakage, std::optional<float>(0.05f));
  EXPECT_EQ(p.percussion_present, 0u);
  EXPECT_FALSE(p.click.has_value());

  // A constant level of 5 compiles refused; the same level from a value is
  // clamped at a note and refused by the strict probe.
  Voice loud(voice("{'type': 'drawbars', 'bars': [{'ratio': 1, 'level': 'click * 5'}]}"));
  EXPECT_EQ(loud.realize(note)->slots[0].level, 4.0);
  auto strict = loud.realize(note, {}, 48000, true);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().code, realize_error_range);

  const auto code = [&](const NoteContext& n, double sr) {
    auto x = v.realize(n, {}, sr);
    return x.ok() ? kEngineOk : x.error().engine_error;
  };
  EXPECT_EQ(code(note, 0), engine_status(EngineError::InvalidSampleRate));
  // The frequency is 440 * 2^((1e6 - 69) / 12), over 83000 octaves up, which overflows a double to
  // infinity.
  EXPECT_EQ(code(at_key(1e6), 48000), engine_status(EngineError::InvalidParameter));
  NoteContext huge_level = note;
  huge_level.level = 1e300;  // finite, not in single precision
  EXPECT_EQ(code(huge_level, 48000), engine_status(EngineError::InvalidParameter));
}

TEST(TonewheelRealize, LimitRulesFoldBackOrClamp) {
  const double key = 69 + 12 * std::log2(3000.0 / 440.0);  // hz 3000
  // Computed back from the key because the logarithm rounds. The clamp cases divide by this value,
  // not by a plain 3000.
  const double hz = 440.0 * std::pow(2.0, (key - 69.0) / 12.0);
  struct Case {
    const char* limit;
    double ratio;
    double expected;
  };
  // Fold-back halves the ratio until it fits, while clamp lands on the limit itself: 5900 / 3000
  // is about 1.967. A tone exactly at the limit is unchanged under both rules, so the limit is
  // inclusive.
  const Case cases[] = {
      {"{'hz': 5900, 'rule': 'fold_back'}", 8, 1},  // 24000 -> 12000 -> 6000 -> 3000 Hz
      {"{'hz': 5900, 'rule': 'clamp'}", 8, 5900 / hz},
      {"{'hz': 5900, 'rule': 'clamp'}", 1, 1},
      {"{'hz': '2 * hz', 'rule': 'fold_back'}", 2, 2},  // at the limit: left alone
      {"{'hz': '2 * hz', 'rule': 'clamp'}", 2, 2},
  };
  for (const Case& c : cases) {
    Voice v(voice("{'type': 'drawbars', 'limit': " + std::string(c.limit) +
                  ", 'bars': [{'ratio': " + std::to_string(c.ratio) + ", 'level': 1}]}, " +
                  percussion(", 'ratio': 8, 'decay': 1, 'stop': 1, 'limit': " + std::string(c.limit))));
    auto r = v.realize(at_key(key));
    ASSERT_TRUE(r.ok()) << c.limit;
    EXPECT_DOUBLE_EQ(r->slots[0].ratio, c.expected) << c.limit << " " << c.ratio;
  }
  // The percussion keeps its own limit.
  Voice own(voice(drawbars(", 'limit': {'hz': 5900, 'rule': 'clamp'}") + ", " +
                  percussion(", 'ratio': 8, 'decay': 1, 'stop': 1, "
                             "'limit': {'hz': 5900, 'rule': 'fold_back'}")));
  auto r = own.realize(at_key(key));
  ASSERT_TRUE(r.ok());
  // With one bar, the percussion takes slot 1. The bars' clamp rule would have given about 1.967
  // here, so 1.0 shows that fold-back was used.
  EXPECT_DOUBLE_EQ(r->slots[1].ratio, 1.0);
}

TEST(TonewheelRealize, PercussionRules) {
  // The level a decay ends at, rounded to single precision first and then widened, so the expected
  // powers start from the same number as the code.
  const double floor32 = static_cast<double>(0.00001f);
  struct Case {
    const char* name;
    std::string keys;
    OrganKeyContext context;
    bool sounds;
    double level, decay, stop;  // when it sounds
    std::uint64_t shared;
    double shared_start;
  };
  const OrganKeyContext alone{};
  const OrganKeyContext other_since_half{9.5, false};  // onset 10
  // Joining half a second into a one-second decay leaves 0.4 * sqrt(0.00001 / 0.4), about 0.002,
  // with 0.5 of decay and 1.5 until the stop. The shared flag and start are separate from
  // sounding: a silent note can still report them, with the earlier start 9.5 or its own onset 10.
  // A stop of 0 silences a shared percussion but not one that always plays.
  const Case cases[] = {
      {"always", ", 'decay': 1, 'stop': 2", other_since_half, true, 0.4, 1, 2, 0, 0},
      {"first key alone", ", 'when': 'first_key', 'decay': 1, 'stop': 2", alone, true, 0.4, 1, 2,
       0, 0},
      {"first key after another", ", 'when': 'first_key', 'decay': 1, 'stop': 2",
       other_since_half, false, 0, 0, 0, 0, 0},
      {"shared, joining", ", 'when': 'shared', 'decay': 1, 'stop': 2", other_since_half, true,
       0.4 * std::pow(floor32 / 0.4, 0.5), 0.5, 1.5, 1, 9.5},
      {"shared, past its decay", ", 'when': 'shared', 'decay': 0.4, 'stop': 2", other_since_half,
       false, 0, 0, 0, 1, 9.5},
      {"shared, first, stop 0", ", 'when': 'shared', 'decay': 1, 'stop': 0", alone, false, 0, 0,
       0, 1, 10},
      {"shared, neither flag", ", 'when': 'shared', 'decay': 1, 'stop': 2",
       OrganKeyContext{std::nullopt, false}, false, 0, 0, 0, 0, 0},
      {"always, stop 0", ", 'decay': 1, 'stop': 0", alone, true, 0.4, 1, 0, 0, 0},
      {"disabled", ", 'enabled': 0, 'decay': 1, 'stop': 2", alone, false, 0, 0, 0, 0, 0},
      {"disabled, shared", ", 'enabled': 'click - 1', 'when': 'shared', 'decay': 1, 'stop': 2",
       alone, false, 0, 0, 0, 1, 10},
  };
  for (const Case& c : cases) {
    // Three bars fill slots 0 to 2, so the percussion is slot 3 and adds 8 to the mask: 7 without
    // it, 15 with it.
    Voice v(voice(drawbars("", 3) + ", " + percussion(c.keys)));
    auto r = v.realize(at_key(60, 10), c.context);
    ASSERT_TRUE(r.ok()) << c.name;
    const TonewheelNoteParams& p = *r;
    EXPECT_EQ(p.percussion_present, c.sounds ? 1u : 0u) << c.name;
    EXPECT_EQ(p.source_mask, c.sounds ? 15u : 7u) << c.name;
    EXPECT_EQ(p.percussion_shared, c.shared) << c.name;
    if (c.shared) {
      EXPECT_EQ(p.shared_start, c.shared_start) << c.name;
    }
    // A silent percussion leaves its slot marked unused. The zeros in those rows are only fillers,
    // so the number checks are skipped.
    if (!c.sounds) {
      EXPECT_EQ(p.slots[3].waveform, 255) << c.name;
      continue;
    }
    EXPECT_EQ(p.slots[3].ratio, 2.0) << c.name;
    EXPECT_DOUBLE_EQ(p.slots[3].level, c.level) << c.name;
    EXPECT_DOUBLE_EQ(p.slots[3].decay, c.decay) << c.name;
    EXPECT_DOUBLE_EQ(p.percussion_stop, c.stop) << c.name;
    EXPECT_EQ(p.slots[3].waveform, tonewheel_wave_sine_table) << c.name;
  }
}

TEST(TonewheelRealize, MasksAndTheClick) {
  const std::string perc = percussion(", 'decay': 1, 'stop': 2");
  struct Case {
    std::string sources;
    double click_value;
    std::uint32_t mask;
    std::optional<std::uint64_t> click_index;
  };
  // Bits run through the bars, then the percussion, then the click. Nine bars and a percussion put
  // the click at index 10; without the percussion it moves down to 9, leaving no gap.
  const Case cases[] = {
      {drawbars("", 9) + ", " + perc + ", " + click, 1, (1u << 11) - 1, 10},
      {drawbars("", 9) + ", " + click, 1, (1u << 10) - 1, 9},
      {drawbars("", 9) + ", " + click, 0, (1u << 9) - 1, std::nullopt},  // click disabled
      {drawbars("", 2) + ", " + perc, 1, 7, std::nullopt},
  };
  for (const Case& c : cases) {
    Voice v(voice(c.sources));
    v.player[0] = c.click_value;
    auto r = v.realize(at_key(60));
    ASSERT_TRUE(r.ok()) << c.sources;
    EXPECT_EQ(r->source_mask, c.mask) << c.sources;
    // Fatal on a mismatch, because the checks below dereference both optionals.
    ASSERT_EQ(r->click.has_value(), c.click_index.has_value()) << c.sources;
    if (!r->click) continue;
    const TonewheelClick& k = *r->click;
    EXPECT_EQ(k.index, *c.click_index);
    EXPECT_EQ(k.cutoff, 2000);
    EXPECT_EQ(k.q, 1);
    EXPECT_EQ(k.level, 0.1f);
    EXPECT_EQ(k.seed, std::optional<std::int32_t>(-3));
    EXPECT_EQ(k.burst_seconds, 0.004);
    EXPECT_EQ(k.fade.value, 2);
  }
}

TEST(TonewheelRealize, ContactTimingIsSeededByOnsetAndKey) {
  const std::string contacts =
      ", 'contacts': {'spread': 0.004, 'vary': 0.5, 'press': {'below': 0.5, 'spread': 0.01, "
      "'ramp': 0.002}}";
  Voice nine(voice(drawbars(contacts, 9)));
  Voice one(voice(drawbars(contacts, 1)));
  Voice none(voice(drawbars("", 9)));
  EXPECT_FALSE(tonewheel_contact_timing(none.spec, at_key(60), 48000).has_value());

  NoteContext firm = at_key(60, 1.0);
  // Lies above the press threshold of 0.5, so the wider press spread and its slower ramp stay out
  // of this note.
  firm.velocity = 0.7;
  const auto a = tonewheel_contact_timing(nine.spec, firm, 48000);
  ASSERT_TRUE(a.has_value());
  const auto r = note_random_draws(60, 1.0, 48000);
  // The first draw scales the spread around 0.004: a draw of 0 gives 0.002 and a draw of 1 gives
  // 0.006. The same draw also sets where the bars start below.
  const double spread = 0.004 * (1 + 0.5 * (2 * r[0] - 1));
  EXPECT_EQ(a->mask, 511u);
  EXPECT_EQ(a->ramp, 0.00008f);  // above press_below: no press
  EXPECT_EQ(a->bounce_length, 0.0002f);
  for (int i = 0; i < 9; ++i) {
    // Stepping by the golden ratio and keeping the fraction scatters the bars over the spread
    // without a fresh draw for each. Bar 0 sits at the draw itself, bar 1 at 0.618 further on,
    // wrapped below 1.
    const double g = i * 0.618033988749895;
    const double f = (r[0] + g) - std::trunc(r[0] + g);
    EXPECT_EQ(a->contact[i], static_cast<float>(f * spread)) << i;
    EXPECT_GE(a->bounce_at[i], 0.0004f) << i;  // between one and two times bounce_after
    EXPECT_LT(a->bounce_at[i], 0.0008f) << i;
    EXPECT_GE(a->release[i], 0.0f) << i;
    EXPECT_LT(a->release[i], 0.002f) << i;
  }
  EXPECT_EQ(a->contact[9], 0.0f);

  // The same onset sample and key repeat; another key or the next sample do not.
  const auto same = tonewheel_contact_timing(nine.spec, firm, 48000);
  // Compares the raw bytes of the whole struct, so entries beyond the used bars have to repeat as
  // well.
  EXPECT_EQ(std::memcmp(&*a, &*same, sizeof(ContactTiming)), 0);
  for (NoteContext other : {at_key(61, 1.0), at_key(60, 1.0 + 1.0 / 48000)}) {
    other.velocity = 0.7;
    const auto b = tonewheel_contact_timing(nine.spec, other, 48000);
    int equal = 0;
    for (int i = 0; i < 9; ++i) equal += a->contact[i] == b->contact[i];
    EXPECT_EQ(equal, 0) << other.key << " " << other.onset;
  }

  // The softest press delays the last bar by the whole press spread.
  NoteContext soft = firm;
  soft.velocity = 0;
  const auto s = tonewheel_contact_timing(nine.spec, soft, 48000);
  // Compared with a tolerance because the two sides round to single precision at different points.
  // The first bar gets no press delay, so its check is exact.
  EXPECT_FLOAT_EQ(s->contact[8], a->contact[8] + 0.01f);
  EXPECT_EQ(s->contact[0], a->contact[0]);
  EXPECT_EQ(s->ramp, 0.002f);
  // One bar: no press spread.
  const auto o = tonewheel_contact_timing(one.spec, soft, 48000);
  EXPECT_EQ(o->contact[0], static_cast<float>((r[0] - std::trunc(r[0])) * spread));
  EXPECT_EQ(o->mask, 1u);
}

TEST(TonewheelRealize, CostOfTheVoice) {
  const std::string table_perc = percussion(", 'decay': 1, 'stop': 2");
  struct Case {
    const char* name;
    std::string sources;
    std::uint32_t total;
  };
  // Totals are in hundredths of the units in the text. A lowpass and an envelope make 180, a
  // decaying table percussion 303 + 79 = 382, and the click 41 + 29 = 70. The table voice charge
  // of 147 comes once, however many table oscillators there are: 9 * 303 + 147 + 382 + 180 + 70 =
  // 3506. Without its click that voice is 3436, so contacts add 250.
  const Case cases[] = {
      {"like the stock Organ", drawbars(", 'contacts': {}", 9) + ", " + table_perc, 3686},
      {"the organ family", drawbars("", 9) + ", " + table_perc + ", " + click, 3506},
      {"one sine bar", drawbars(", 'waveform': 'sine'"), 333},
      {"sine bars, table percussion", drawbars(", 'waveform': 'sine'") + ", " + table_perc,
       153 + 180 + 147 + 382},
      {"sine bars, sine percussion",
       drawbars(", 'waveform': 'sine'") + ", " +
           percussion(", 'waveform': 'sine', 'decay': 1, 'stop': 2"),
       153 + 180 + 232},
  };
  for (const Case& c : cases) {
    Voice v(voice(c.sources));
    const VoiceCost cost = tonewheel_cost(v.spec);
    EXPECT_EQ(cost.total, c.total) << c.name;
    // The text is a list of unit prices and does not depend on which sources the voice has.
    EXPECT_EQ(cost.text,
              "sine oscillator 1.53, table oscillator 3.03, table voice 1.47, mode decay 0.79, "
              "noise 0.41, biquad 0.29, lowpass 0.29, envelope 1.51");
  }
}

}  // namespace
}  // namespace vorn
