/*
 * Builds small voices from JSON text, compiles them and checks their total price, in hundredths,
 * against sums worked out by hand. The text helper numbers the modes, the compiled voice is
 * priced, and a table of cases compares the totals. Each of those totals starts from 180, the
 * lowpass at 29 plus the envelope at 151, and the oscillators, decays and further blocks add to
 * it.
 */
#include "instrument/src/compile/modal/cost.h"

#include <gtest/gtest.h>

#include <string>

#include "instrument/src/compile/modal/compile.h"
#include "tests/instrument/compile/voice_fixture.h"

namespace vorn {
namespace {

std::string modes(int n, const std::string& keys) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += (i ? ", " : "") + std::string("{'ratio': ") + std::to_string(i + 1) +
           ", 'level': 0.2" + keys + "}";
  }
  return out;
}

// Returns 0 when the compile fails, which matches no expected total, so a broken case also fails
// in the comparison.
std::uint32_t cost_of(const std::string& sources, const std::string& chain) {
  Json json = test::json_of("{'sources': [" + sources + "], 'chain': [" + chain +
                            "], 'envelope': {'level': 0.5}}");
  ExprTable table;
  auto spec = modal_compile(table, test::object_at(json, "$.voice"));
  EXPECT_TRUE(spec.ok()) << (spec.ok() ? "" : spec.error().message);
  return spec.ok() ? modal_cost(*spec).total : 0;
}

TEST(ModalCost, PricesFromTheStructure) {
  const std::string lowpass = "{'type': 'lowpass', 'cutoff': 8000}";
  const std::string sweep =
      "{'type': 'lowpass', 'cutoff': 8000, 'sweep': {'to': 900, 'duration': 0.2}}";
  const std::string tremolo = ", {'type': 'tremolo', 'rate': 5, 'base': 1, 'depth': 0.2}";
  const std::string pan = ", {'type': 'pan', 'position': 0}";
  const std::string partials =
      "{'type': 'partials', 'excitation': 'pluck', 'position': 0.2, 'partials': 128, 'level': 1}";
  struct Case {
    const char* name;
    std::string sources, chain;
    // The clav case is 2 * (303 + 79) + 147 + 9 * (153 + 79) + 305 + 180 = 3484. The table voice's
    // 147 is paid once for both sawtooth modes. A partials source adds nothing to the 180.
    std::uint32_t total;
  } cases[] = {
      {"glass: four decaying sines", "{'type': 'modal', 'modes': [" + modes(4, ", 'decay': 2") + "]}",
       lowpass, 1108},
      {"clav: 2 sawtooth and 9 sines with a sweep",
       "{'type': 'modal', 'waveform': 'sawtooth', 'modes': [" + modes(2, ", 'decay': 1") +
           "]}, {'type': 'modal', 'modes': [" + modes(9, ", 'decay': 1") + "]}",
       sweep, 3484},
      {"partials only", partials, lowpass, 180},
      {"partials with a sweep", partials, sweep, 485},
      {"sustaining sine", "{'type': 'modal', 'modes': [" + modes(1, "") + "]}", lowpass, 333},
      {"one table mode", "{'type': 'modal', 'modes': [" + modes(1, ", 'waveform': 'triangle'") + "]}",
       lowpass, 180 + 147 + 303},
      {"tremolo and pan", partials, lowpass + tremolo + pan, 226},
  };
  for (const Case& c : cases) EXPECT_EQ(cost_of(c.sources, c.chain), c.total) << c.name;
}

TEST(ModalCost, OneLineOfUnitPrices) {
  // An empty spec still pays for lowpass and envelope, and the text lists unit prices even for
  // parts it lacks.
  const VoiceCost cost = modal_cost(ModalVoiceSpec{});
  EXPECT_EQ(cost.total, 180u);
  EXPECT_EQ(cost.text,
            "sine oscillator 1.53, table oscillator 3.03, table voice 1.47, mode decay 0.79, "
            "lowpass 0.29, sweep 3.05, tremolo 0.46, pan 0.00, envelope 1.51");
  EXPECT_EQ(cost_price_text(5), "0.05");
  EXPECT_EQ(cost_price_text(1200), "12.00");
}

}  // namespace
}  // namespace vorn
