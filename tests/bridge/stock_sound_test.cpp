// The eleven stock instruments as a player hears them: built into the whole
// engine, each plays a C4 and a C major chord in tune, at a level balanced
// with the others, without clicks, and dies away after its release; and each
// macro whose label promises a change of sound makes that change, measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "instrument/src/expr_slot.h"
#include "instrument/src/live/live_layers.h"
#include "tests/bridge/stock_sound.h"

namespace vorn {
namespace {

using sound::Render;

constexpr double kRate = 48000;
constexpr double kC4Hz = 261.6255653005986;

const StockInstrument& row_of(std::uint32_t i) { return stock_instrument(i); }

std::string id_of(std::uint32_t i) { return std::string(row_of(i).id); }

class StockSound : public testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = engine_build(kRate); }
  static void TearDownTestSuite() { engine_.reset(); }

  static Engine& engine() { return *engine_; }

  static void select(std::uint32_t i, int control = -1, float value = 0) {
    float controls[5];
    std::copy(std::begin(row_of(i).defaults), std::end(row_of(i).defaults), controls);
    if (control >= 0) controls[control] = value;
    sound::prepare(engine(), i, controls, kRate);
  }

  // Heard release time and chain tail of the selected instrument, seconds.
  static double release_and_tail(std::uint32_t i) {
    const LiveLayer* layer = live_layer_at(engine().layers, engine().current);
    const CompiledInstrument& doc = layer->instrument;
    const auto release = release_seconds_eval(doc.expressions, doc.controls.release_seconds,
                                              engine().instruments[i].note_defaults.release);
    const double tail =
        static_cast<double>(chain_total_tail(engine().instruments[i].bus.chain)) / kRate;
    return release.value_or(60.0) + tail;
  }

  static inline std::optional<Engine> engine_;
};

TEST(StockSoundBuild, TheEngineBuildsFromTheStockSetAtEveryAcceptedRate) {
  for (double rate : {22050.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
    EXPECT_TRUE(engine_build(rate).has_value()) << rate;
  }
}

// Click beyond the signal's own: the largest second difference in the event
// window, less the largest of the neighbouring 100 ms (a bright wave's own
// edges) scaled up to the event window's level.
double click_excess(const Render& r, std::size_t event_from, std::size_t event_to,
                    std::size_t own_from, std::size_t own_to) {
  const auto m = r.mono();
  const double own_level = test::rms(m, own_from, own_to);
  const double event_level = test::rms(m, event_from, event_to);
  const double scale = own_level > 0 ? std::max(1.0, event_level / own_level) : 1.0;
  return sound::second_difference(r, event_from, event_to) -
         scale * sound::second_difference(r, own_from, own_to);
}

TEST_F(StockSound, EveryInstrumentPlaysInTuneBalancedAndWithoutClicks) {
  ASSERT_TRUE(engine_.has_value());
  const std::size_t ms = static_cast<std::size_t>(kRate / 1000);
  std::vector<double> chord_levels;
  for (std::uint32_t i = 0; i < kStockInstrumentCount; ++i) {
    SCOPED_TRACE(id_of(i));
    // A section is out of tune with itself by design: the strings are tuned
    // with one player.
    const bool section = id_of(i) == "vorn-strings";
    select(i, section ? 3 : -1, 0.0f);
    const double after = release_and_tail(i);
    const double hold = 1.5;
    const Render c4 = sound::play(engine(), {sound::kC4}, 0.7, hold, hold + after + 0.5, kRate);
    select(i);
    const Render chord = sound::play(engine(), sound::kChord, 0.6, hold, hold + 1, kRate);
    sound::write_wav(id_of(i) + "-c4", c4, kRate);
    sound::write_wav(id_of(i) + "-chord", chord, kRate);

    for (const Render* r : {&c4, &chord}) {
      EXPECT_TRUE(sound::finite(*r));
      EXPECT_LE(sound::peak(*r), 1.0);  // nothing reaches the output clamp
      EXPECT_GT(sound::db(sound::peak(*r)), -30.0);
    }
    const auto mono = c4.mono();
    // The piano's C4 sits a few cents sharp in its stretched tuning.
    const double tolerance = id_of(i) == "vorn-piano" ? 5.0 : 1.0;
    const double hz = sound::fundamental_hz(mono, kC4Hz, kRate, 200 * ms);
    EXPECT_NEAR(test::cents_between(hz, kC4Hz), 0.0, tolerance);

    // Silent (-80 dBFS over 20 ms) within the release time and the racks' tail.
    const std::size_t deadline = c4.release_at + static_cast<std::size_t>(after * kRate);
    ASSERT_LT(deadline + 20 * ms, mono.size());
    EXPECT_LT(sound::db(sound::peak(Render{
                  {c4.left.begin() + deadline, c4.left.begin() + deadline + 20 * ms},
                  {c4.right.begin() + deadline, c4.right.begin() + deadline + 20 * ms}})),
              -80.0);

    // No click where the note starts or is let go.
    EXPECT_LT(click_excess(c4, 0, 5 * ms, 5 * ms, 105 * ms), 0.001);
    EXPECT_LT(click_excess(c4, c4.release_at, c4.release_at + 20 * ms, c4.release_at - 100 * ms,
                           c4.release_at),
              0.001);
    chord_levels.push_back(sound::rms_db(chord.mono(), 50 * ms, 1050 * ms));
  }
  // Balance: a mezzo-forte chord's first second within 3 dB of the set's median.
  std::vector<double> sorted = chord_levels;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  for (std::uint32_t i = 0; i < chord_levels.size(); ++i) {
    EXPECT_NEAR(chord_levels[i], median, 3.0) << id_of(i);
  }
}

TEST_F(StockSound, ARetriggeredKeyStealsItsVoiceWithoutAClick) {
  ASSERT_TRUE(engine_.has_value());
  const std::size_t ms = static_cast<std::size_t>(kRate / 1000);
  for (std::uint32_t i = 0; i < kStockInstrumentCount; ++i) {
    SCOPED_TRACE(id_of(i));
    select(i);
    Render first = sound::play(engine(), {sound::kC4}, 0.7, 10, 0.5, kRate);
    Render again = sound::play(engine(), {sound::kC4}, 0.7, 0.3, 0.4, kRate);
    Render joined;
    joined.left = first.left;
    joined.right = first.right;
    joined.left.insert(joined.left.end(), again.left.begin(), again.left.end());
    joined.right.insert(joined.right.end(), again.right.begin(), again.right.end());
    const std::size_t at = first.left.size();
    EXPECT_LT(click_excess(joined, at, at + 5 * ms, at - 100 * ms, at), 0.001);
  }
}

enum class Expect : std::uint8_t {
  Brighter,         // the chord's spectral centroid rises
  UpperFootages,    // the 4' and 2' harmonics rise against the 8'
  FasterRotor,      // the level modulation moves from the slow rotors' rate to the fast
  Tremolo,          // a 3..7 Hz modulation at least 6 dB deeper than without
  LongerDecay,      // the C4's T60 grows
  WiderSection,     // the C4's fundamental spreads wider in cents
};

struct MacroCase {
  const char* id;
  int control;
  Expect expect;
  int other = -1;  // a second control held at `other_value` for the measure
  float other_value = 0;
};

TEST_F(StockSound, EachMacroDoesWhatItsLabelSays) {
  ASSERT_TRUE(engine_.has_value());
  const MacroCase cases[] = {
      {"vorn-piano", 0, Expect::Brighter},          // Muffled to open
      {"vorn-electric-piano", 0, Expect::Brighter}, // Mellow to bite
      {"vorn-clav", 0, Expect::Brighter},           // Thump to quack
      {"vorn-synth", 0, Expect::Brighter},          // Dark to bright
      {"vorn-star-saw", 0, Expect::Brighter},       // Dark to bright
      {"vorn-bass", 0, Expect::Brighter},           // Flats to rounds
      {"vorn-strings", 0, Expect::Brighter},        // Fingerboard to bridge
      {"vorn-organ", 0, Expect::UpperFootages},     // Drawbars
      {"vorn-organ", 1, Expect::FasterRotor},       // Leslie
      {"vorn-electric-piano", 1, Expect::Tremolo},  // Dry to tremolo
      {"vorn-bells", 3, Expect::LongerDecay},       // Decay
      {"vorn-strings", 3, Expect::WiderSection, 2, 0.0f},  // Section, without vibrato
  };
  const std::size_t s = static_cast<std::size_t>(kRate);
  for (const MacroCase& c : cases) {
    std::uint32_t i = 0;
    while (i < kStockInstrumentCount && id_of(i) != c.id) ++i;
    ASSERT_LT(i, kStockInstrumentCount) << c.id;
    SCOPED_TRACE(std::string(c.id) + " " + row_of(i).controls[c.control].text);
    Render at[2];
    for (int end = 0; end < 2; ++end) {
      float controls[5];
      std::copy(std::begin(row_of(i).defaults), std::end(row_of(i).defaults), controls);
      controls[c.control] = static_cast<float>(end);
      if (c.other >= 0) controls[c.other] = c.other_value;
      sound::prepare(engine(), i, controls, kRate);
      const bool chord = c.expect == Expect::Brighter || c.expect == Expect::FasterRotor ||
                         c.expect == Expect::Tremolo;
      at[end] = sound::play(engine(), chord ? sound::kChord : std::vector<std::uint8_t>{60},
                            0.7, 4, 4.5, kRate);
      sound::write_wav(std::string(c.id) + "-" + std::to_string(c.control) + "-at-" +
                           std::to_string(end),
                       at[end], kRate);
    }
    const auto low = at[0].mono(), high = at[1].mono();
    switch (c.expect) {
      case Expect::Brighter:
        EXPECT_GT(sound::centroid_hz(high, kRate, s / 20, s),
                  1.15 * sound::centroid_hz(low, kRate, s / 20, s));
        break;
      case Expect::UpperFootages: {
        auto against_8 = [&](const std::vector<float>& x, double h) {
          return sound::db(test::tone_level(x, kC4Hz * h, kRate, s / 2, 3 * s / 2)) -
                 sound::db(test::tone_level(x, kC4Hz, kRate, s / 2, 3 * s / 2));
        };
        for (double h : {2.0, 4.0}) EXPECT_GT(against_8(high, h), against_8(low, h) + 6.0) << h;
        break;
      }
      case Expect::FasterRotor: {
        // The slow rotors turn near 0.7 Hz; the fast drum spins up toward
        // 5.7 Hz over seconds, in a band that leaves out the scanner's own
        // 6.9 Hz, heard at both speeds.
        const auto slow_band = [&](const std::vector<float>& x) {
          return sound::modulation(x, kRate, 2 * s, 4 * s, 0.4, 1.2).depth_db;
        };
        const auto fast_band = [&](const std::vector<float>& x) {
          return sound::modulation(x, kRate, 2 * s, 4 * s, 3.0, 6.2).depth_db;
        };
        // One side: the mono sum cancels much of the rotors' sweep.
        const auto& l0 = at[0].left;
        const auto& l1 = at[1].left;
        EXPECT_GT(slow_band(l0), slow_band(l1) + 2.0);
        EXPECT_GT(fast_band(l1), fast_band(l0) + 2.0);
        break;
      }
      case Expect::Tremolo: {
        // One side of the stereo tremolo: the mono sum cancels its pan.
        const auto dry = sound::modulation(at[0].left, kRate, s / 2, 4 * s);
        const auto wet = sound::modulation(at[1].left, kRate, s / 2, 4 * s);
        EXPECT_GT(wet.depth_db, dry.depth_db + 6.0) << dry.hz << " " << dry.depth_db;
        EXPECT_GE(wet.hz, 3.0);
        EXPECT_LE(wet.hz, 7.0);
        break;
      }
      case Expect::LongerDecay:
        EXPECT_GT(sound::t60_seconds(high, kRate, s / 2, 7 * s / 2),
                  1.5 * sound::t60_seconds(low, kRate, s / 2, 7 * s / 2));
        break;
      case Expect::WiderSection:
        EXPECT_GT(sound::spread_cents(high, kC4Hz, kRate, s, 3 * s),
                  sound::spread_cents(low, kC4Hz, kRate, s, 3 * s) + 2.0);
        break;
    }
  }
}

}  // namespace
}  // namespace vorn
