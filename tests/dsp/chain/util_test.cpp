#include "dsp/src/chain/util.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "tests/dsp/chain/flush_denormals.h"

namespace vorn {
namespace {

TEST(DelayLine, LengthIsTheNextPowerOfTwo) {
  struct Case { uint64_t n, length; };
  const Case cases[] = {{1000, 1024}, {1024, 1024}, {1025, 2048}, {1, 1}, {5, 8}};
  for (const auto& c : cases) {
    const DelayLine line = delay_line_new(c.n);
    EXPECT_EQ(line.length, c.length) << c.n;
    EXPECT_EQ(line.mask, c.length - 1);
    EXPECT_EQ(line.buffer.size(), c.length);
    EXPECT_EQ(line.write, 0u);
    EXPECT_TRUE(delay_line_is_silent(line));
  }
}

// A line of 64 holding the ramp 0..99, so sample k back is 99 - k.
DelayLine ramp_line() {
  DelayLine line = delay_line_new(64);
  for (int j = 0; j < 100; ++j) delay_line_write(line, double(j));
  return line;
}

TEST(DelayLine, CubicReadsOfARamp) {
  const DelayLine line = ramp_line();
  struct Case { double d; float want; };
  const Case cases[] = {
      {2.5, 96.5f},  {1.0, 98.0f}, {10.75, 88.25f}, {0.25, 98.0f},  // below 1 reads at 1
      {0.0, 98.0f},  {1000.0, 39.0f},                               // above length - 4 reads at 60
      {59.5, 39.5f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(delay_line_read_cubic(line, c.d), c.want) << c.d;
}

TEST(DelayLine, CubicReadInterpolatesASine) {
  DelayLine line = delay_line_new(256);
  const double w = 2 * std::numbers::pi / 40.0;
  for (int j = 0; j < 300; ++j) delay_line_write(line, std::sin(w * j));
  // Integer delays return the stored sample exactly.
  for (uint64_t k = 1; k < 20; ++k)
    EXPECT_EQ(delay_line_read_cubic(line, double(k)), delay_line_tap(line, k));
  double worst = 0;
  for (double d = 1.0; d < 200.0; d += 0.37)
    worst = std::max(worst, std::fabs(delay_line_read_cubic(line, d) - std::sin(w * (299 - d))));
  EXPECT_LT(worst, 2e-3);
  EXPECT_GT(worst, 1e-6);  // a fractional read really interpolates
}

// The cubic read as first written: each tap found through the mask on its own.
float cubic_tap_by_tap(const DelayLine& line, double d) {
  const double lo = d > 1.0 ? d : 1.0;
  const double dd = lo < double(line.length) - 4.0 ? lo : double(line.length) - 4.0;
  const auto i = static_cast<uint64_t>(dd);
  const auto t = static_cast<float>(dd - static_cast<double>(i));
  const float y0 = delay_line_tap(line, i - 1), y1 = delay_line_tap(line, i);
  const float y2 = delay_line_tap(line, i + 1), y3 = delay_line_tap(line, i + 2);
  const float c1 = (y2 - y0) * 0.5f;
  const float c2 = (2.0f * y2 + (y0 - 2.5f * y1)) - 0.5f * y3;
  const float c3 = (y1 - y2) * 1.5f + (y3 - y0) * 0.5f;
  return ((c3 * t + c2) * t + c1) * t + y1;
}

// Every slot of the ring as the newest, every whole delay with many fractions:
// the read of the four taps at once equals the read tap by tap.
TEST(DelayLine, CubicReadEqualsTheReadTapByTapWhereverTheRingWraps) {
  DelayLine line = delay_line_new(64);
  size_t reads = 0, differing = 0;
  double first = -1.0;
  for (int j = 0; j < 3 * 64 + 5; ++j) {
    delay_line_write(line, float(std::sin(0.71 * j) * std::exp(0.05 * (j % 40))));
    for (int k = 0; k <= 61 * 64; ++k) {
      const double d = 0.5 + k / 64.0 + 1e-7 * (k % 7);
      ++reads;
      if (std::bit_cast<uint32_t>(delay_line_read_cubic(line, d)) !=
          std::bit_cast<uint32_t>(cubic_tap_by_tap(line, d))) {
        if (differing++ == 0) first = d;
      }
    }
  }
  EXPECT_EQ(differing, 0u) << "of " << reads << ", first at delay " << first;
}

// Signed zeros, denormals, values whose sums overflow and ordinary ones side
// by side, read as the audio thread reads them (denormals flushed) and as the
// tests do: every read has the bits of the read tap by tap (a NaN stays a NaN).
TEST(DelayLine, CubicReadOfAwkwardValuesEqualsTheReadTapByTap) {
  const float values[] = {0.0f, -0.0f, 1e-40f, -3e-39f, 1e-30f, 3e38f, -3e38f, 0.7f, -1.25f, 6e-8f};
  auto same = [](float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (a != a && b != b);
  };
  for (const bool flushed : {false, true}) {
    std::optional<test::ScopedFlushDenormals> ftz;
    if (flushed) ftz.emplace();
    DelayLine line = delay_line_new(32);
    uint32_t seed = 12345;
    size_t reads = 0, differing = 0;
    for (int j = 0; j < 2 * 32 + 7; ++j) {
      seed = seed * 1664525u + 1013904223u;
      delay_line_write(line, values[(seed >> 16) % std::size(values)]);
      for (int k = 0; k <= 29 * 16; ++k) {
        const double d = 1.0 + k / 16.0 + 1e-6 * (k % 5);
        ++reads;
        if (!same(delay_line_read_cubic(line, d), cubic_tap_by_tap(line, d))) ++differing;
      }
    }
    EXPECT_EQ(differing, 0u) << "of " << reads << (flushed ? ", denormals flushed" : "");
  }
}

// Delays at the ends of the range read without the clamp, at the clamp's own
// ends and far beyond (where the truncation to an integer overflows), with
// every slot as the newest: each read has the bits of the read tap by tap.
TEST(DelayLine, CubicReadAtTheEndsOfItsRangeEqualsTheReadTapByTap) {
  const double inf = std::numeric_limits<double>::infinity();
  const double delays[] = {std::nan(""), -std::nan(""), inf, -inf, 1e300, -1e300, 0x1p63,
                           -0x1p63, 0x1p63 - 1024.0, 0x1p64, -0.0, 0.0, -3.0, -2.5, 0.25, 1.0,
                           1.5, 2.0, 2.5, std::nextafter(3.0, 0.0), 3.0, 3.5, 4.0, 58.75, 59.0,
                           std::nextafter(60.0, 0.0), 60.0, std::nextafter(60.0, 61.0), 60.5,
                           61.0, 63.5, 64.0, 1e6};
  DelayLine line = delay_line_new(64);
  for (int j = 0; j < 2 * 64 + 3; ++j) {
    delay_line_write(line, float(std::sin(0.53 * j) * (1 + j % 9)));
    for (double d : delays) {
      EXPECT_EQ(std::bit_cast<uint32_t>(delay_line_read_cubic(line, d)),
                std::bit_cast<uint32_t>(cubic_tap_by_tap(line, d)))
          << "delay " << d << " after write " << j;
    }
  }
}

TEST(DelayLine, PairReadsAreTheSingleReadsBitForBit) {
  DelayLine a = delay_line_new(64), b = delay_line_new(256);
  for (int j = 0; j < 333; ++j) {  // both rings wrapped, writes at odd slots
    delay_line_write(a, std::sin(0.37 * j) * 1e3);
    delay_line_write(b, std::cos(0.011 * j) * 1e-3);
  }
  const double nan = std::nan("");
  const double delays[] = {0.0,  0.25, 1.0,   1.5, 2.999, 7.0,  37.3, 59.75,
                           60.0, 61.0, 251.2, 1e6, 1e300, -3.0, nan};
  auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };
  for (double da : delays) {
    for (double db : delays) {
      const auto two = delay_line_read_cubic_pair(a, da, b, db);
      EXPECT_EQ(bits(two[0]), bits(delay_line_read_cubic(a, da))) << da;
      EXPECT_EQ(bits(two[1]), bits(delay_line_read_cubic(b, db))) << db;
      const auto same = delay_line_read_cubic_pair(b, da, b, db);  // one line twice
      EXPECT_EQ(bits(same[0]), bits(delay_line_read_cubic(b, da))) << da;
      EXPECT_EQ(bits(same[1]), bits(delay_line_read_cubic(b, db))) << db;
    }
  }
}

TEST(DelayLine, AllpassReads) {
  DelayLine line = delay_line_new(16);
  for (float v : {1.0f, 2.0f, 4.0f, 8.0f}) delay_line_write(line, v);  // newest is 8
  double state = 123.0;
  EXPECT_EQ(delay_line_read_allpass(line, 1, 0.0, state), 8.0);
  EXPECT_EQ(state, 8.0);
  EXPECT_EQ(delay_line_read_allpass(line, 3, -0.5, state), 2.0);

  // n = 1, f = 0.5: coefficient 1/3 between the newest two samples.
  state = 0.0;
  EXPECT_DOUBLE_EQ(delay_line_read_allpass(line, 1, 0.5, state), 4.0 + 8.0 / 3.0);
  EXPECT_DOUBLE_EQ(delay_line_read_allpass(line, 1, 0.5, state),
                   4.0 + (8.0 - (4.0 + 8.0 / 3.0)) / 3.0);

  // A tiny result is stored and returned as exactly 0.
  DelayLine tiny = delay_line_new(16);
  delay_line_write(tiny, 1e-31f);
  delay_line_write(tiny, 0.0f);
  state = 0.0;
  EXPECT_EQ(delay_line_read_allpass(tiny, 1, 0.5, state), 0.0);
  EXPECT_EQ(state, 0.0);
}

TEST(DelayLine, AllpassDelaysASlowSineByNPlusF) {
  const double w = 2 * std::numbers::pi / 400.0;
  struct Case { uint64_t n; double f; };
  const Case cases[] = {{3, 0.3}, {1, 0.25}, {7, 0.9}};
  for (const auto& c : cases) {
    DelayLine line = delay_line_new(64);
    double state = 0, worst = 0;
    for (int j = 0; j < 2000; ++j) {
      const double y = delay_line_read_allpass(line, c.n, c.f, state);
      if (j > 200) worst = std::max(worst, std::fabs(y - std::sin(w * (j - double(c.n) - c.f))));
      delay_line_write(line, std::sin(w * j));
    }
    EXPECT_LT(worst, 5e-3) << c.n << " " << c.f;
  }
}

TEST(DelayLine, ClearSilencesEverySample) {
  DelayLine line = ramp_line();
  EXPECT_FALSE(delay_line_is_silent(line));
  delay_line_clear(line);
  EXPECT_TRUE(delay_line_is_silent(line));
  EXPECT_EQ(delay_line_read_cubic(line, 3.3), 0.0f);
}

}  // namespace
}  // namespace vorn
