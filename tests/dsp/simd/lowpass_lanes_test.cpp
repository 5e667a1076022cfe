// The low-pass lanes give each lane what its own frames give, bit for bit, on
// every instruction set: a part-filled last vector, a resonant and a plain
// filter, a side signal and gains from silence to above unity.
#include "dsp/src/simd/lowpass_lanes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/dsp/simd/for_each_target.h"

namespace vorn {
namespace {

// Splits the f64 bits, high word first, so filter state can sit in the same 32-bit sequence as the
// f32 outputs and be compared exactly, the sign of a zero included.
void put_state(std::vector<uint32_t>& bits, double v) {
  const auto b = std::bit_cast<uint64_t>(v);
  bits.push_back(static_cast<uint32_t>(b >> 32));
  bits.push_back(static_cast<uint32_t>(b));
}

TEST(LowpassLanes, EachLaneGivesItsOwnFramesBitForBit) {
  // Seven lanes leave a remainder at vector widths of 2, 4 and 8.
  constexpr size_t kCount = 7;
  constexpr uint32_t kFrames = 29;
  LowpassLanes start;
  start.count = kCount;
  std::vector<std::vector<float>> in(kCount, std::vector<float>(kFrames));
  for (size_t i = 0; i < kCount; ++i) {
    // A resonant low-pass near 1 kHz for even lanes, a gentle one for odd lanes.
    const double r = i % 2 == 0 ? 0.995 : 0.6, w = 0.13 + 0.01 * i;
    start.a1[i] = -2.0 * r * std::cos(w);
    start.a2[i] = r * r;
    // Scales the response to 1 at zero frequency, where it is (b0 + b1 + b2) / (1 + a1 + a2). For
    // lane 0, a1 is about -1.9732 and a2 is 0.990025, so the gain is about 0.0168 / 4 = 0.0042.
    const double gain = (1.0 + start.a1[i] + start.a2[i]) / 4.0;
    start.b0[i] = gain;
    start.b1[i] = 2.0 * gain;
    start.b2[i] = gain;
    start.x1[i] = 0.1 * i;
    start.x2[i] = -0.05 * i;
    start.y1[i] = 0.3 - 0.07 * i;
    start.y2[i] = 0.2;
    start.left[i] = 0.5f + 0.05f * static_cast<float>(i);
    start.right[i] = 1.0f - start.left[i];
    start.side[i] = i == 3 ? 0.125f : 0.0f;
    // Lanes 0 and 5 are silent while their filters still run; lane 6 reaches 2.4 * 0.8 = 1.92.
    start.held[i] = i == 5 ? 0.0f : 0.4f * static_cast<float>(i);
    start.level[i] = 0.8f;
    for (uint32_t f = 0; f < kFrames; ++f)
      in[i][f] = static_cast<float>(std::sin(0.37 * f + i) * (i + 1));
  }
  std::vector<uint32_t> expected;
  for (size_t i = 0; i < kCount; ++i) {
    double x1 = start.x1[i], x2 = start.x2[i], y1 = start.y1[i], y2 = start.y2[i];
    for (uint32_t f = 0; f < kFrames; ++f) {
      const double x = in[i][f];
      // The order of operations matters: regrouping or fusing them could round differently and
      // change the expected bits. The state keeps the unrounded f64 result; only the output goes
      // through f32.
      const double yd = start.b0[i] * x + start.b1[i] * x1 + start.b2[i] * x2 -
                        start.a1[i] * y1 - start.a2[i] * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = yd;
      const float y = static_cast<float>(yd);
      expected.push_back(std::bit_cast<uint32_t>(
          (start.left[i] * y + start.side[i]) * start.held[i] * start.level[i]));
      expected.push_back(std::bit_cast<uint32_t>(
          (y * start.right[i] - start.side[i]) * start.held[i] * start.level[i]));
    }
    for (const double v : {x1, x2, y1, y2}) put_state(expected, v);
  }
  for_each_target([&](int64_t, const char* name) {
    // The run advances the filter state in place, so every target needs a fresh copy of the same
    // start.
    LowpassLanes lanes = start;
    std::vector<std::vector<SamplePair>> out(kCount, std::vector<SamplePair>(kFrames));
    const float* from[kCount];
    SamplePair* to[kCount];
    for (size_t i = 0; i < kCount; ++i) {
      from[i] = in[i].data();
      to[i] = out[i].data();
    }
    lowpass_lanes_run(lanes, from, to, kFrames);
    std::vector<uint32_t> got;
    // Must follow the order of expected: a lane's 29 left and right pairs, then its four state
    // values, 66 words per lane.
    for (size_t i = 0; i < kCount; ++i) {
      for (const SamplePair& p : out[i]) {
        got.push_back(std::bit_cast<uint32_t>(p.left));
        got.push_back(std::bit_cast<uint32_t>(p.right));
      }
      for (const double v : {lanes.x1[i], lanes.x2[i], lanes.y1[i], lanes.y2[i]}) put_state(got, v);
    }
    EXPECT_TRUE(got == expected) << name;
  });
}

}  // namespace
}  // namespace vorn
