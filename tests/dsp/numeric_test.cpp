/*
 * Covers number formatting and the clamping conversion from double to integers, including the
 * values where a plain cast would be undefined.
 */
#include "dsp/src/numeric.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Numeric, FormatNumberIsShortestFixed) {
  struct Case { double x; const char* text; };
  // Exponents are never written, even for 1e21 or 1e-7, and 1/3 stops at 16 digits, enough to read
  // back the same double.
  const Case cases[] = {
      {30000.0, "30000"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {0.0, "0"}, {24000.0, "24000"}, {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_number(c.x), c.text) << c.x;
}

TEST(Numeric, SaturateCastClampsAndMapsNanToZero) {
  EXPECT_EQ(saturate_cast<int32_t>(std::nan("")), 0);
  EXPECT_EQ(saturate_cast<int32_t>(1e20), INT32_MAX);
  EXPECT_EQ(saturate_cast<int32_t>(-1e20), INT32_MIN);
  EXPECT_EQ(saturate_cast<uint8_t>(-3.0), 0);
  EXPECT_EQ(saturate_cast<uint8_t>(300.0), 255);
  // This double is 2^64, one above the largest uint64_t, and the next line's is 2^63; neither fits
  // its type, so both must clamp.
  EXPECT_EQ(saturate_cast<uint64_t>(1.8446744073709552e19), UINT64_MAX);
  EXPECT_EQ(saturate_cast<int64_t>(9.2233720368547758e18), INT64_MAX);
  // In range, the fraction is cut towards zero, not rounded to -8.
  EXPECT_EQ(saturate_cast<int32_t>(-7.9), -7);
  EXPECT_EQ(saturate_cast<uint32_t>(std::numeric_limits<double>::infinity()), UINT32_MAX);
}

}  // namespace
}  // namespace vorn
