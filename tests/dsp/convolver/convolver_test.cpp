/*
 * Tests a convolver that applies an impulse response to a stereo signal one sample at a time. Its
 * output is compared with plain delays and with a direct sum. The other tests look at how the
 * response is split into stages, at the count of transforms run, at reset, and at which responses
 * are refused.
 */
#include "dsp/src/convolver/convolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/src/chain/block.h"

namespace vorn {
namespace {

// Returns null after recording a failure if the response is refused, so callers check the pointer
// before using it.
std::unique_ptr<Convolver> make(std::vector<float> left,
                                std::optional<std::vector<float>> right = std::nullopt) {
  ImpulseResponseResult ir = impulse_response_new(48000.0, std::move(left), std::move(right));
  EXPECT_TRUE(ir.response.has_value());
  if (!ir.response) return nullptr;
  ConvolverResult c = convolver_new(*ir.response);
  EXPECT_NE(c.convolver, nullptr);
  return std::move(c.convolver);
}

std::vector<float> noise(size_t n, uint64_t seed, double scale = 1.0) {
  Pcg32 g = pcg32_from_seed(seed);
  std::vector<float> v(n);
  for (float& x : v) x = float(scale * pcg32_next_bipolar(g));
  return v;
}

TEST(Convolver, AUnitImpulseAtKDelaysTheInputByKSamples) {
  // Responses of up to 128 samples need no stage, so 0, 5 and 127 test the part without stages and
  // the larger delays the part with them.
  for (uint64_t k : {0u, 5u, 127u, 200u, 300u, 700u, 2000u, 5000u}) {
    std::vector<float> h(k + 1, 0.0f);
    h[k] = 1.0f;
    auto c = make(h);
    ASSERT_NE(c, nullptr);
    const std::vector<float> x = noise(9000, 11);
    double worst = 0.0;
    for (size_t t = 0; t < x.size(); ++t) {
      const SamplePair y = convolver_process(*c, {x[t], -x[t]});
      const float want = t >= k ? x[t - k] : 0.0f;
      // The right input is the negated left, so its error is the sum, not the difference.
      worst =
          std::max({worst, double(std::fabs(y.left - want)), double(std::fabs(y.right + want))});
    }
    EXPECT_LT(worst, 1e-6) << k;
  }
}

TEST(Convolver, ARandomResponseMatchesDirectConvolution) {
  const std::vector<float> hl = noise(6000, 1, 0.05), hr = noise(6000, 2, 0.05);
  auto c = make(hl, hr);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->stages.size(), 5u);
  const std::vector<float> xl = noise(14000, 3), xr = noise(14000, 4);
  double err = 0.0, ref = 0.0;
  for (size_t t = 0; t < xl.size(); ++t) {
    const SamplePair y = convolver_process(*c, {xl[t], xr[t]});
    // The skip comes after the call because the convolver must receive every sample.
    if (t % 7 != 0) continue;  // every seventh sample keeps the direct sum quick
    double dl = 0.0, dr = 0.0;
    for (size_t k = 0; k < hl.size() && k <= t; ++k) {
      dl += double(hl[k]) * xl[t - k];
      dr += double(hr[k]) * xr[t - k];
    }
    err = std::max({err, std::fabs(y.left - dl), std::fabs(y.right - dr)});
    ref = std::max({ref, std::fabs(dl), std::fabs(dr)});
  }
  // The error is taken relative to the largest direct output, as the response's scale sets the
  // level.
  EXPECT_LT(err / ref, 1e-5);
}

TEST(Convolver, StagesFollowTheResponseLengthAndItsZeros) {
  struct Case {
    size_t n;
    bool zero_middle;
    size_t stages;
    uint64_t ring;
  };
  for (const Case c : {Case{1, false, 0, 1}, Case{128, false, 0, 1}, Case{129, false, 1, 512},
                       Case{4097, false, 5, 16384}, Case{5000, true, 1, 16384}}) {
    std::vector<float> h(c.n, 0.5f);
    // Clearing 128 to 4095 leaves only the first 128 samples and the tail from 4096. The empty
    // stretch gets no stage, yet the ring keeps its full length.
    if (c.zero_middle) std::fill(h.begin() + 128, h.begin() + 4096, 0.0f);
    auto conv = make(h);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->stages.size(), c.stages) << c.n;
    EXPECT_EQ(conv->ring_len, c.ring) << c.n;
    if (c.zero_middle) {
      EXPECT_EQ(conv->stages[0].offset, 4096u);
    }
  }
}

TEST(Convolver, SilenceRunsNoTransformAndResetForgetsThePast) {
  auto c = make(noise(50000, 5, 0.01));
  ASSERT_NE(c, nullptr);
  for (int t = 0; t < 20000; ++t) ASSERT_EQ(convolver_process(*c, {0.0f, 0.0f}).left, 0.0f);
  EXPECT_EQ(c->transforms, 0u);
  for (int t = 0; t < 3000; ++t) convolver_process(*c, {1.0f, -1.0f});
  EXPECT_GT(c->transforms, 0u);
  convolver_reset(*c);
  // 60000 samples outlast the 50000 of the response, so any input kept across the reset would have
  // time to appear.
  for (int t = 0; t < 60000; ++t) ASSERT_EQ(convolver_process(*c, {0.0f, 0.0f}).right, 0.0f) << t;
}

TEST(Convolver, ResponsesAreChecked) {
  EXPECT_FALSE(impulse_response_new(48000.0, {}, std::nullopt).response);
  EXPECT_FALSE(impulse_response_new(48000.0, {1.0f, 0.5f}, std::vector<float>{1.0f}).response);
  EXPECT_FALSE(impulse_response_new(48000.0, {1.0f, NAN}, std::nullopt).response);
  EXPECT_FALSE(impulse_response_new(4000.0, {1.0f}, std::nullopt).response);
  EXPECT_FALSE(
      impulse_response_new(48000.0, std::vector<float>(kConvolverMaxLength + 1, 0.1f), std::nullopt)
          .response);
  const auto mono = impulse_response_new(48000.0, {1.0f, 0.5f}, std::nullopt);
  ASSERT_TRUE(mono.response);
  EXPECT_EQ(mono.response->channels, 1);
  // A mono response serves both sides: the right value is the left's second sample.
  EXPECT_EQ(mono.response->pairs[1].right, 0.5f);
}

}  // namespace
}  // namespace vorn
