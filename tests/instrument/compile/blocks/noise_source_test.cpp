/*
 * Checks the noise source reader from JSON text to burst table. The helpers assemble a valid
 * source in which one part can be swapped, and the reader runs under the rules of a strings, tine
 * or tonewheel voice. Those rules decide whether the noise is seeded or comes from the host, which
 * filter type is allowed, and which optional keys may appear. Later tests turn the resulting spec
 * into a burst key and build the samples, so seed conversion and rounding are followed to the end.
 */
#include "instrument/src/compile/blocks/noise_source.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/instrument/compile/voice_fixture.h"

namespace vorn {
namespace {

using test::DiagCase;
using test::json_of;

// A noise source with one part replaced; `burst` and `filter` default to a
// strings-style seeded lowpass burst.
std::string noise(const std::string& extra, const std::string& burst = "",
                  const std::string& filter = "") {
  // An empty argument selects the default part, so a test names only what it changes. The defaults
  // suit the strings rules; the tine and tonewheel cases must pass at least their own filter.
  const std::string b = burst.empty()
                            ? "{'seconds': 0.01, 'fade': {'power': 2}, 'random': {'seed': 127}}"
                            : burst;
  const std::string f = filter.empty() ? "{'type': 'lowpass', 'cutoff': 3000}" : filter;
  return "{'type': 'noise', 'burst': " + b + ", 'filter': " + f + ", 'level': 0.2" + extra + "}";
}

// Keeps the length at 0.01 seconds and varies only the random and fade parts. Both arguments are
// pasted in as JSON text, so a word such as host must bring its own quotes.
std::string burst(const std::string& random, const std::string& fade = "{'power': 2}") {
  return "{'seconds': 0.01, 'fade': " + fade + ", 'random': " + random + "}";
}

// The JSON lives only for this call, while the slots go into the caller's table. The returned spec
// must be used with that same table.
Read<NoiseSourceSpec> read(ExprTable& table, const std::string& text, const NoiseRules& rules,
                           bool release_start) {
  Json json = json_of(text);
  return blocks_read_noise(table, test::node_at(json, "$.n"), rules, release_start);
}

TEST(NoiseSource, RefusalsCarryTheirPathKindAndMessage) {
  const std::string host_burst = burst("'host'");
  const std::string bandpass = "{'type': 'bandpass', 'frequency': 2000, 'q': 1}";
  // The text sits in its own std::string because it is put together at run time; the JSON field
  // inside expect is left blank and the loop does not read it. The rules are held by pointer to
  // the shared rule objects.
  struct Case {
    const NoiseRules* rules;
    bool release_start;
    std::string json;
    DiagCase expect;
  };
  // Rows pair a family with text that its rules refuse. Under the strings rules the start key
  // fails even with the legal word onset, while the tine row gets past that check and fails on the
  // word late. Seeds must be written as integers: 127.0 and 1e3 are whole numbers in value but are
  // refused for their form, as a type error, while 2147483648 is an integer and fails on range.
  const Case cases[] = {
      {&strings_noise_rules, false, noise(", 'start': 'onset'"),
       {"start not allowed", "", "$.n.start", DiagnosticKind::Unsupported,
        "only a tine voice's damper (its second noise source) starts at the release"}},
      {&tine_noise_rules, true, noise(", 'start': 'late'", host_burst, bandpass),
       {"start word", "", "$.n.start", DiagnosticKind::WrongType,
        "'late' is not one of: onset, release"}},
      {&strings_noise_rules, false, noise(", 'enabled': 1"),
       {"enabled not allowed", "", "$.n.enabled", DiagnosticKind::Unsupported,
        "this voice family always plays its noise source (set its level instead)"}},
      {&strings_noise_rules, false, noise(", 'gain': 1"),
       {"unknown key", "", "$.n.gain", DiagnosticKind::UnknownField,
        "unknown field 'gain' (allowed: type, enabled, burst, filter, level, start)"}},
      {&strings_noise_rules, false, noise("", burst("{'seed': 1}", "{}")),
       {"fade empty", "", "$.n.burst.fade", DiagnosticKind::WrongType,
        "expected { \"power\": number } or { \"decay\": seconds }"}},
      {&strings_noise_rules, false, noise("", burst("{'seed': 1}", "{'power': 2, 'decay': 0.1}")),
       {"fade both", "", "$.n.burst.fade", DiagnosticKind::WrongType,
        "expected { \"power\": number } or { \"decay\": seconds }"}},
      {&strings_noise_rules, false, noise("", burst("{'seed': 1}", "{'power': 17}")),
       {"power range", "", "$.n.burst.fade.power", DiagnosticKind::OutOfRange,
        "17 is outside 0..=16"}},
      {&strings_noise_rules, false, noise("", burst("{'seed': 1}", "{'decay': 0}")),
       {"decay range", "", "$.n.burst.fade.decay", DiagnosticKind::OutOfRange,
        "0 is outside 0.00001..=10"}},
      {&strings_noise_rules, false,
       noise("", "{'seconds': 2, 'fade': {'power': 1}, 'random': {'seed': 1}}"),
       {"seconds range", "", "$.n.burst.seconds", DiagnosticKind::OutOfRange,
        "2 is outside 0.0001..=1"}},
      {&strings_noise_rules, false,
       noise("", "{'seconds': 0.01, 'round': 'up', 'fade': {'power': 1}, 'random': {'seed': 1}}"),
       {"round word", "", "$.n.burst.round", DiagnosticKind::WrongType,
        "'up' is not one of: floor, ceil"}},
      {&strings_noise_rules, false, noise("", burst("{'seed': 2147483648}")),
       {"seed above 32 bits", "", "$.n.burst.random.seed", DiagnosticKind::OutOfRange,
        "2147483648 is outside the 32-bit seed range"}},
      {&strings_noise_rules, false, noise("", burst("{'seed': -2147483649}")),
       {"seed below 32 bits", "", "$.n.burst.random.seed", DiagnosticKind::OutOfRange,
        "-2147483649 is outside the 32-bit seed range"}},
      {&strings_noise_rules, false, noise("", burst("{'seed': 127.0}")),
       {"seed fraction form", "", "$.n.burst.random.seed", DiagnosticKind::WrongType,
        "expected an integer seed"}},
      {&strings_noise_rules, false, noise("", burst("{'seed': 1e3}")),
       {"seed exponent form", "", "$.n.burst.random.seed", DiagnosticKind::WrongType,
        "expected an integer seed"}},
      {&strings_noise_rules, false, noise("", burst("{'seed': 18446744073709551615}")),
       {"seed beyond 64 bits", "", "$.n.burst.random.seed", DiagnosticKind::WrongType,
        "expected an integer seed"}},
      {&strings_noise_rules, false, noise("", burst("{'seed': '7'}")),
       {"seed text", "", "$.n.burst.random.seed", DiagnosticKind::WrongType,
        "expected an integer seed"}},
      {&tine_noise_rules, true, noise("", burst("{'seed': 1}"), bandpass),
       {"seed for host family", "", "$.n.burst.random", DiagnosticKind::Unsupported,
        "this family's noise comes from the host: write \"host\""}},
      {&strings_noise_rules, false, noise("", host_burst),
       {"host for seeded family", "", "$.n.burst.random", DiagnosticKind::Unsupported,
        "this family's noise is seeded: write { \"seed\": integer }"}},
      {&strings_noise_rules, false, noise("", burst("'random'")),
       {"random word", "", "$.n.burst.random", DiagnosticKind::WrongType,
        "'random' is not one of: host"}},
      {&strings_noise_rules, false, noise("", burst("5")),
       {"random number", "", "$.n.burst.random", DiagnosticKind::WrongType,
        "expected \"host\" or { \"seed\": integer }"}},
      {&tine_noise_rules, true, noise("", host_burst, "{'type': 'lowpass', 'cutoff': 900}"),
       {"filter kind", "", "$.n.filter.type", DiagnosticKind::Unsupported,
        "'lowpass' is not one of: bandpass (this family's noise filter has a fixed kind)"}},
      {&tine_noise_rules, true, noise("", host_burst, "{'type': 'bandpass', 'cutoff': 900}"),
       {"bandpass cutoff", "", "$.n.filter.cutoff", DiagnosticKind::UnknownField,
        "unknown field 'cutoff' (allowed: type, frequency, q)"}},
      {&strings_noise_rules, false, noise("", "", "{'type': 'lowpass', 'cutoff': 200000}"),
       {"filter frequency range", "", "$.n.filter.cutoff", DiagnosticKind::OutOfRange,
        "200000 is outside 0..=100000"}},
      {&strings_noise_rules, false, "{'type': 'noise', 'burst': " + burst("{'seed': 1}") +
                                        ", 'filter': {'type': 'lowpass', 'cutoff': 900}}",
       {"level missing", "", "$.n.level", DiagnosticKind::MissingField,
        "required field 'level' is missing"}},
  };
  for (const Case& c : cases) {
    // A new table per case, so slots added before a read failed do not carry over to the next row.
    ExprTable table = test::table_with_names();
    auto r = read(table, c.json, *c.rules, c.release_start);
    ASSERT_FALSE(r.ok()) << c.expect.name;
    test::expect_diag(r.error(), c.expect);
  }
}

TEST(NoiseSource, FamiliesCompileTheirForms) {
  ExprTable table = test::table_with_names();
  // A tine damper: host noise, bandpass, starting at the release.
  auto damper = read(table,
                     "{'type': 'noise', 'start': 'release', 'burst': {'seconds': 0.06, 'fade': "
                     "{'power': 1.6}, 'random': 'host'}, 'filter': {'type': 'bandpass', "
                     "'frequency': 'hz * 2', 'q': 1}, 'level': 'v * 0.1'}",
                     tine_noise_rules, true);
  ASSERT_TRUE(damper.ok()) << damper.error().message;
  // The last argument of read allowed the start key, and the word release then sets this flag.
  EXPECT_TRUE(damper->at_release);
  // Host noise has no seed, and the tine rules create no enabled slot when the key is absent, so
  // both optionals stay empty. The tonewheel case below differs on both counts.
  EXPECT_FALSE(damper->seed.has_value());
  EXPECT_FALSE(damper->enabled.has_value());
  EXPECT_EQ(damper->fade.kind, noise_fade_power);
  EXPECT_EQ(damper->fade.value, 1.6);

  // A tonewheel click without "enabled" still gets its slot, holding 1.
  const std::size_t before = table.slots.size();
  auto click = read(table,
                    "{'type': 'noise', 'burst': {'seconds': 0.012, 'round': 'ceil', 'fade': "
                    "{'decay': 0.002}, 'random': {'seed': 87}}, 'filter': {'type': 'highpass', "
                    "'cutoff': 'min(900, 0.45 * sr)', 'q': 0.707}, 'level': 0.025}",
                    tonewheel_noise_rules, false);
  ASSERT_TRUE(click.ok()) << click.error().message;
  // Asserted before the dereferences that follow, since reading an empty optional is undefined
  // behaviour.
  ASSERT_TRUE(click->enabled.has_value());
  EXPECT_EQ(expr_slot_constant(table.slots, *click->enabled), 1.0);
  EXPECT_EQ(table.slots[*click->enabled].path, "$.n.enabled");
  // Slot order: enabled, frequency, q, gain_db, level.
  EXPECT_EQ(*click->enabled, before);
  EXPECT_EQ(click->filter.frequency, before + 1);
  EXPECT_EQ(click->filter.q, before + 2);
  EXPECT_EQ(click->filter.gain_db, before + 3);
  EXPECT_EQ(click->level, before + 4);
  EXPECT_EQ(click->seed, std::optional<std::int32_t>(87));
  EXPECT_TRUE(click->round_up);
  // The frequency range follows the sample rate at note time.
  VariableFrame frame{};
  // The expression sees 1000 as sr, so min(900, 0.45 * 1000) gives 450, which is below the limit
  // and passes unchanged.
  frame[var_sr] = 1000;
  EXPECT_EQ(*blocks_eval_slot(table.slots, click->filter.frequency, frame, 1000, false), 450.0);
  // Only the frame changes; the rate given to the evaluator stays at 1000. The expression now
  // gives min(900, 1350) = 900, and lenient evaluation clamps it to 500, half the evaluator's
  // rate.
  frame[var_sr] = 3000;
  EXPECT_EQ(*blocks_eval_slot(table.slots, click->filter.frequency, frame, 1000, false), 500.0);

  auto enabled = read(table, noise(", 'enabled': 'click'", "", "{'type': 'highpass', 'cutoff': 900}"),
                      tonewheel_noise_rules, false);
  ASSERT_TRUE(enabled.ok()) << enabled.error().message;
  // The name click is looked up at note time, so the slot has no constant value, unlike the
  // default of 1 above.
  EXPECT_FALSE(expr_slot_constant(table.slots, *enabled->enabled).has_value());
}

// The signed 32-bit seed keeps its bit pattern when it becomes an unsigned key: -1 turns into
// 0xFFFFFFFF and -2147483648 into 0x80000000. The first two rows are the outermost legal seeds,
// one step inside the refused ones.
TEST(NoiseSource, SeedsBecomeTableKeys) {
  struct Case {
    const char* seed;
    std::uint32_t key;
  } cases[] = {
      {"2147483647", 2147483647u},
      {"-2147483648", 0x80000000u},
      {"-1", 0xFFFFFFFFu},
      {"0", 0u},
  };
  for (const Case& c : cases) {
    // An empty table without names is enough, because the default burst, filter and level contain
    // only plain numbers.
    ExprTable table;
    auto r = read(table, noise("", burst(std::string("{'seed': ") + c.seed + "}")),
                  strings_noise_rules, false);
    ASSERT_TRUE(r.ok()) << c.seed << ": " << r.error().message;
    const NoiseBurstKey key = noise_source_key(*r);
    ASSERT_TRUE(key.seed.has_value());
    EXPECT_EQ(*key.seed, c.key) << c.seed;
    EXPECT_EQ(key.kind, kNoiseFadePower);
    // The exponent comes from the default fade of burst, {'power': 2}, and reaches the key
    // unchanged.
    EXPECT_EQ(key.fade, 2.0);
  }
}

// Lengths are checked at 44100 samples per second. 0.0001 s is 4.41 samples, so floor gives 4 and
// ceil gives 5; 0.06 s is exactly 2646, and ceil must not add a sample to it.
TEST(NoiseSource, BurstLengthFollowsTheRounding) {
  // The round field holds a ready-made JSON fragment with its leading comma. An empty one leaves
  // the key out, which shows that floor is the default.
  struct Case {
    const char* seconds;
    const char* round;
    std::size_t samples;
  } cases[] = {
      {"0.0001", "", 4},  {"0.0001", ", 'round': 'floor'", 4}, {"0.0001", ", 'round': 'ceil'", 5},
      {"0.06", "", 2646}, {"0.06", ", 'round': 'ceil'", 2646},
  };
  for (const Case& c : cases) {
    ExprTable table;
    const std::string b = std::string("{'seconds': ") + c.seconds + c.round +
                          ", 'fade': {'decay': 0.01}, 'random': {'seed': 5}}";
    auto r = read(table, noise("", b), strings_noise_rules, false);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const NoiseBurstKey key = noise_source_key(*r);
    // A decay fade maps to the exponential kind, where the power form in the seed test gives
    // kNoiseFadePower.
    EXPECT_EQ(key.kind, kNoiseFadeExponential);
    // The sample rate enters only here and is not part of the spec, so the rounding choice has to
    // travel in the key for the length to come out right.
    auto table_values = noise_burst_build(key, 44100, {});
    ASSERT_TRUE(table_values.ok());
    EXPECT_EQ(table_values.value.size(), c.samples) << c.seconds << c.round;
  }
}

}  // namespace
}  // namespace vorn
