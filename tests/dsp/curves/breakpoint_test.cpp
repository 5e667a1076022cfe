/*
 * Pins down how a breakpoint curve is evaluated and which curves count as valid. A curve holds
 * count stages. Stage k moves from points[k] to points[k + 1], taking durations[k] from the end of
 * the stage before it, then holds that target until end_times[k]. The tests read values before,
 * inside and after the stages, then damage a valid curve one way at a time.
 */
#include "dsp/src/curves/breakpoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorn {
namespace {

// Each stage fills the whole gap between its neighbours' ends, so no stage holds: 1.8 - 0.008 =
// 1.792 and 6.0 - 1.8 = 4.2.
BreakpointCurve three_stages() {
  BreakpointCurve c;
  c.count = 3;
  const double ends[] = {0.008, 1.8, 6.0}, durations[] = {0.008, 1.792, 4.2};
  const float points[] = {0.0001f, 0.46f, 0.19f, 0.014f};
  for (int k = 0; k < 3; ++k) {
    c.end_times[k] = ends[k];
    c.durations[k] = durations[k];
  }
  for (int k = 0; k < 4; ++k) c.points[k] = points[k];
  return c;
}

TEST(BreakpointCurve, ThreeStagesMoveGeometricallyToEachTargetAtItsEnd) {
  const BreakpointCurve c = three_stages();
  // The stated values are rounded; these are the same points exactly.
  auto between = [](float a, float b, double u) { return a * std::pow(double(b) / a, u); };
  // The second stage begins at 0.008, so at t = 1 it has run 0.992 of its 1.792 s.
  const double at_1 = between(0.46f, 0.19f, 0.992 / 1.792);  // about 0.28196
  const double at_3_9 = between(0.19f, 0.014f, 2.1 / 4.2);   // about 0.051575
  EXPECT_NEAR(at_1, 0.28196, 1e-5);
  EXPECT_NEAR(at_3_9, 0.051575, 1e-6);
  const struct {
    double t;
    double value;
  } cases[] = {{-1.0, 0.0001}, {0.0, 0.0001}, {0.004, 0.0001 * std::sqrt(4600.0)},
               {0.008, 0.46},  {1.0, at_1},   {1.8, 0.19},
               {3.9, at_3_9},  {6.0, 0.014},  {100.0, 0.014}};
  for (const auto& k : cases) {
    EXPECT_NEAR(breakpoint_curve_value(c, k.t), k.value, 1e-6) << "t = " << k.t;
  }
}

TEST(BreakpointCurve, PlainLevelHoldsAndShortStagesHoldTheirTarget) {
  const BreakpointCurve plain = breakpoint_curve_plain(0.5f);
  for (double t : {-1.0, 0.0, 0.5, 1.0, 30.0}) EXPECT_EQ(breakpoint_curve_value(plain, t), 0.5f);

  // A rising stage of 1e-4 s inside a 60 s interval must reach 4 and stay
  // there, not keep rising until its end.
  BreakpointCurve c;
  // A stage may be far shorter than its interval. The second runs from 0.001 to 0.0011 and then
  // holds until 60.001. Extending its growth of 4e6 per 1e-4 s over the interval would overflow to
  // infinity, hence the finiteness check.
  c.count = 2;
  c.points[0] = 1.0f;
  c.points[1] = 1e-6f;
  c.points[2] = 4.0f;
  c.end_times[0] = 0.001;
  c.durations[0] = 0.0005;
  c.end_times[1] = 60.001;
  c.durations[1] = 1e-4;
  EXPECT_EQ(breakpoint_curve_value(c, 0.0008), 1e-6f);  // the first stage holds too
  for (double t : {0.0011, 1.0, 30.0, 60.0, 61.0}) {
    const float v = breakpoint_curve_value(c, t);
    EXPECT_TRUE(std::isfinite(v)) << t;
    EXPECT_FLOAT_EQ(v, 4.0f) << t;
  }
}

TEST(BreakpointCurve, ValidityOfStagesTargetsDurationsAndEnds) {
  EXPECT_TRUE(breakpoint_curve_ok(three_stages()));
  EXPECT_TRUE(breakpoint_curve_ok(breakpoint_curve_plain(0.2f)));
  const struct {
    const char* label;
    void (*spoil)(BreakpointCurve&);
  } cases[] = {
      {"no stage", [](BreakpointCurve& c) { c.count = 0; }},
      {"five stages", [](BreakpointCurve& c) { c.count = 5; }},
      {"zero start", [](BreakpointCurve& c) { c.points[0] = 0.0f; }},
      {"negative target", [](BreakpointCurve& c) { c.points[2] = -0.1f; }},
      {"zero duration", [](BreakpointCurve& c) { c.durations[1] = 0.0; }},
      {"first end at 0", [](BreakpointCurve& c) { c.end_times[0] = 0.0; }},
      {"ends not rising", [](BreakpointCurve& c) { c.end_times[2] = 1.8; }},
      {"NaN end",
       [](BreakpointCurve& c) { c.end_times[1] = std::numeric_limits<double>::quiet_NaN(); }},
  };
  // Each case starts from a fresh valid curve, so the one edit alone must cause the refusal. An
  // end equal to the one before it (1.8 twice) already counts as not rising.
  for (const auto& k : cases) {
    BreakpointCurve c = three_stages();
    k.spoil(c);
    EXPECT_FALSE(breakpoint_curve_ok(c)) << k.label;
  }
}

}  // namespace
}  // namespace vorn
