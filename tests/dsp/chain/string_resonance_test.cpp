/*
 * Checks the bank of sympathetic strings: which key ranges the chain build accepts, how gains are
 * panned and normalised, and how a string rings and dies away. Range limits are tested through the
 * chain build, while the other tests construct the block directly and give it valid ranges. Pitch
 * and decay are measured on the output of a one-string block after a short noise burst, so no
 * neighbouring string colours the result.
 */
#include "dsp/src/chain/string_resonance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/dsp/chain/chain_test_util.h"
#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

StringResonanceBlock make(uint8_t lowest, uint8_t highest, uint8_t step, double spread = 0.6,
                          double decay = 5.0, double damping = 4000.0) {
  const double values[] = {-12.0, decay, damping, spread, 0.25};
  return string_resonance_new(kRate, lowest, highest, step, values);
}

TEST(StringResonanceBlock, TheRangeHoldsAtMost48StringsThroughTheChainBuild) {
  struct Case {
    uint8_t lowest, highest, step;
    bool accepted;
    size_t strings;
  };
  // The count is (highest - lowest) / step + 1, with the division rounded down: 60-107 gives 48,
  // 60-108 would give 49 and is refused, and 21-108 by 2 gives 44. The other refusals are a
  // reversed range, steps of 3 and 0, and a lowest key of 20.
  const Case cases[] = {{60, 107, 1, true, 48}, {60, 108, 1, false, 0}, {21, 108, 2, true, 44},
                        {21, 108, 1, false, 0}, {64, 64, 1, true, 1},   {70, 60, 1, false, 0},
                        {60, 70, 3, false, 0},  {60, 70, 0, false, 0},  {20, 30, 1, false, 0}};
  for (const Case& c : cases) {
    BlockOptions o;
    o.lowest = c.lowest;
    o.highest = c.highest;
    o.step = c.step;
    const ChainSpec spec{{test::default_block(BlockKind::StringResonance, o)}};
    const auto error = test::build_error(spec);
    EXPECT_EQ(!error.has_value(), c.accepted)
        << int(c.lowest) << "-" << int(c.highest) << "/" << int(c.step);
    if (error) {
      EXPECT_EQ(chain_build_error_message(*error),
                "a string resonance holds 1-48 strings on keys 21-108, every 1 or 2 keys");
    } else {
      EXPECT_EQ(make(c.lowest, c.highest, c.step).strings.size(), c.strings);
    }
  }
}

TEST(StringResonanceBlock, PansSpreadTheStringsAndASingleStringIsCentred) {
  const StringResonanceBlock one = make(64, 64, 1);
  ASSERT_EQ(one.strings.size(), 1u);
  EXPECT_EQ(one.normalisation, 1.0);
  EXPECT_NEAR(one.strings[0].left_gain, std::sqrt(0.5), 1e-7);
  const StringResonanceBlock flat = make(40, 63, 1, 0.0);
  for (const ResonantString& s : flat.strings) {
    // Keys 40-63 are 24 strings, so each centre gain of sqrt(0.5) is divided by sqrt(24) to keep
    // the summed power of the bank level.
    EXPECT_NEAR(s.left_gain, std::sqrt(0.5) / std::sqrt(24.0), 1e-7);
    EXPECT_EQ(s.left_gain, s.right_gain);
  }
  const StringResonanceBlock wide = make(40, 63, 1, 1.0);
  EXPECT_GT(wide.strings.front().left_gain, wide.strings.front().right_gain);
  EXPECT_LT(wide.strings.back().left_gain, wide.strings.back().right_gain);
}

TEST(StringResonanceBlock, AStringRingsAtItsKeysPitchAndDecaysWithinTheTail) {
  struct Case {
    uint8_t key;
    double hz;
  };
  for (const Case c : {Case{45, 110.0}, Case{69, 440.0}, Case{93, 1760.0}}) {
    StringResonanceBlock b = make(c.key, c.key, 1, 0.0, 1.0, 20000.0);
    std::vector<float> out;
    Pcg32 g = pcg32_from_seed(3);
    for (int i = 0; i < 24000; ++i) {
      // The noise stops after 200 samples, and the pitch window starts at 2000, so only free
      // ringing is measured.
      const float x = i < 200 ? float(pcg32_next_bipolar(g)) : 0.0f;
      out.push_back(string_resonance_process(b, {x, x}).left);
    }
    // Lags stay within 20 % of the expected period, which keeps the search from settling on a
    // multiple of it.
    EXPECT_NEAR(test::cents_between(
                    test::autocorrelation_hz(out, kRate, 2000, 20000, size_t(0.8 * kRate / c.hz),
                                             size_t(1.2 * kRate / c.hz)),
                    c.hz),
                0.0, 5.0)
        << int(c.key);
    const uint64_t tail = string_resonance_tail_length(b);
    // 4 s plus one period plus one sample, truncated: for 440 Hz, 192000 + 109.09 + 1 gives
    // 192110.
    EXPECT_EQ(tail, uint64_t(4.0 * kRate + kRate / c.hz + 1.0));
    for (uint64_t i = out.size(); i < tail; ++i)
      out.push_back(string_resonance_process(b, {0.0f, 0.0f}).left);
    // The lowest string of a range loses 60 dB per decay time (1 s here).
    const double drop =
        20.0 * std::log10(test::rms(out, 24000, 28800) / test::rms(out, 72000, 76800));
    EXPECT_NEAR(drop, 60.0, 3.0) << int(c.key);
  }
}

TEST(StringResonanceBlock, ResetSilencesTheStringsAndAmountIsSetInDecibels) {
  StringResonanceBlock b = make(48, 60, 2);
  for (int i = 0; i < 1000; ++i) string_resonance_process(b, {0.3f, -0.1f});
  string_resonance_reset(b);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(string_resonance_process(b, {0.0f, 0.0f}).left, 0.0f);
  string_resonance_set_param(b, 0, -6.0);
  // The target is checked and not the output, because no sample is processed after the change.
  EXPECT_NEAR(b.amount.target, std::pow(10.0, -6.0 / 20.0), 1e-15);
}

}  // namespace
}  // namespace vorn
