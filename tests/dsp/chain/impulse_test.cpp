/*
 * Checks the convolution block from the refusal of unusable responses through resampling and
 * normalisation to playback. Most tests build the block directly from a sample record and a list
 * of six values, and the last one hands the record to a chain through its options. Expected delays
 * and tails are sums of the predelay, the response length at the block's rate and a fixed 256
 * samples.
 */
#include "dsp/src/chain/impulse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/src/chain/block.h"
#include "tests/dsp/chain/chain_test_util.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;
const std::vector<double> kDefaults = {0, 0, 20, 20000, 1, 0.25};

// Without a right channel the record is mono. The caller keeps the shared pointer, so the samples
// outlive the raw pointer or reference passed on to the block.
std::shared_ptr<const ImpulseSamples> samples(
    std::vector<float> left, double rate = kRate,
    std::optional<std::vector<float>> right = std::nullopt) {
  return std::make_shared<const ImpulseSamples>(
      ImpulseSamples{std::move(left), std::move(right), rate});
}

ImpulseBlock build(const ImpulseSamples& s, std::vector<double> values = kDefaults) {
  auto r = impulse_new(kRate, &s, values);
  // The message is recorded first because std::get on the next line throws when the result holds
  // an error.
  if (auto* e = std::get_if<ChainBuildError>(&r)) ADD_FAILURE() << chain_build_error_message(*e);
  return std::get<ImpulseBlock>(std::move(r));
}

TEST(ImpulseBlock, ResponsesAreRefusedWithTheirReasons) {
  struct Case {
    std::vector<float> left;
    double rate;
    const char* message;
  };
  // Zeros have no level to normalise to. The long case is 96 s of sound, which would be 4608000
  // samples at the block's 48 kHz. An empty response shares its message.
  const Case cases[] = {
      {std::vector<float>(1000, 0.0f), kRate, "the impulse response is silent or not finite"},
      {std::vector<float>(768000, 0.1f), 8000.0,
       "the impulse response is empty or longer than the convolver allows"},
      {{}, kRate, "the impulse response is empty or longer than the convolver allows"},
  };
  for (const Case& c : cases) {
    const auto s = samples(c.left, c.rate);
    auto r = impulse_new(kRate, s.get(), kDefaults);
    ASSERT_TRUE(std::holds_alternative<ChainBuildError>(r)) << c.message;
    EXPECT_EQ(chain_build_error_message(std::get<ChainBuildError>(r)), c.message);
  }
}

TEST(ImpulseBlock, ResamplingKeepsTheResponseAndItsLength) {
  const std::vector<float> x = {0.0f, 1.0f, 0.5f};
  // Equal rates must hand the samples back bit for bit, without passing them through an
  // interpolator.
  EXPECT_EQ(impulse_resample(x, kRate, kRate), x);
  // A tone at half the rate becomes twice as long and keeps its frequency.
  std::vector<float> tone(2001);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = float(std::sin(2.0 * std::numbers::pi * 1000.0 * i / 24000.0));
  const std::vector<float> up = impulse_resample(tone, 24000.0, kRate);
  EXPECT_EQ(up.size(), 4002u);
  // About 400 samples at either end are left out, because the tone starts and stops abruptly
  // there. Comparing at the same index also shows that resampling adds no delay.
  for (size_t i = 400; i < 3600; ++i)
    ASSERT_NEAR(up[i], std::sin(2.0 * std::numbers::pi * 1000.0 * i / kRate), 2e-3) << i;
}

TEST(ImpulseBlock, AnImpulseResponseIsNormalisedAndPlayedBehindThePredelay) {
  // A response of one sample 0.5 at 300: normalised to 1.0, so the block is a delay.
  std::vector<float> h(301, 0.0f);
  h[300] = 0.5f;
  const auto s = samples(h);
  // The closing 0.25 does not scale what impulse_process returns: the peak below is still expected
  // at 1.0.
  ImpulseBlock b = build(*s, {0.01, 0, 20, 20000, 1, 0.25});
  std::vector<float> out;
  for (int i = 0; i < 1200; ++i)
    out.push_back(impulse_process(b, {i == 0 ? 1.0f : 0.0f, 0.0f}).left);
  // Response position plus predelay: 0.01 s * 48000 = 480, so the peak lands at 780 and the
  // convolver adds no delay of its own.
  const int at = 300 + 480;
  for (int i = 0; i < 1200; ++i) {
    if (std::abs(i - at) > 2) {
      ASSERT_NEAR(out[i], 0.0f, 1e-6) << i;
    }
  }
  EXPECT_NEAR(out[at], 1.0f, 1e-6);  // width 1 keeps the left in the left
  EXPECT_EQ(impulse_tail_length(b), 480u + 301u + 256u);
}

TEST(ImpulseBlock, WidthCutsAndResetThroughTheChain) {
  std::vector<float> h(48000);
  Pcg32 g = pcg32_from_seed(4);
  for (size_t i = 0; i < h.size(); ++i)
    h[i] = float(pcg32_next_bipolar(g) * std::exp(-double(i) / 8000.0));
  BlockSpec spec = test::block_with(BlockKind::Impulse, {0.1, 0, 20, 20000, 0, 1});
  spec.options.impulse = samples(h);
  Chain chain = test::build_ok(ChainSpec{{spec}});
  ASSERT_EQ(chain.tails.size(), 1u);
  // 0.1 s of predelay is 4800 samples, and 4800 + 48000 + 256 = 53056.
  EXPECT_EQ(chain.tails[0], 53056u);
  const KeySignals keys{};
  for (int i = 0; i < 6000; ++i) {
    const SamplePair y = chain_process(chain, {float(std::sin(0.01 * i)), 0.0f}, keys);
    ASSERT_EQ(y.left, y.right) << i;  // width 0: both sides carry (l + r) / 2
  }
  // The predelay and the convolver are full of sound here. The 60000 silent samples that follow
  // outlast the tail of 53056, so any history that survived the reset would show up as a nonzero
  // output.
  chain_reset(chain);
  for (int i = 0; i < 60000; ++i)
    ASSERT_EQ(chain_process(chain, {0.0f, 0.0f}, keys).left, 0.0f) << i;
}

}  // namespace
}  // namespace vorn
