/*
 * Evaluates an envelope of up to four stages, each moving from points[k] to points[k + 1] at a
 * constant ratio per second. end_times says when a stage gives way to the next and durations how
 * long it moves, so a hold can lie between. The validity check establishes the positive, finite
 * numbers that the divisions and logarithms rely on.
 */
#include "dsp/src/curves/breakpoint.h"

#include <algorithm>
#include <cmath>

namespace vorn {
namespace {

double geometric(double from, double to, double u) noexcept {
  // From 1 to 0.25, u = 0.5 gives 0.25^0.5 = 0.5.
  return from * std::pow(to / from, std::clamp(u, 0.0, 1.0));
}

}  // namespace

BreakpointCurve breakpoint_curve_plain(float v) noexcept {
  BreakpointCurve c;
  c.count = 1;
  c.end_times[0] = 1.0;
  c.durations[0] = 1.0;
  c.points[0] = v;
  c.points[1] = v;
  return c;
}

float breakpoint_curve_value(const BreakpointCurve& c, double t) noexcept {
  const uint64_t n = std::min<uint64_t>(c.count, 4);
  if (n == 0) return c.points[0];
  if (t < c.end_times[0]) {
    return static_cast<float>(geometric(c.points[0], c.points[1], t / c.durations[0]));
  }
  for (uint64_t k = 1; k < n; ++k) {
    if (c.end_times[k] > t) {
      const double u = (t - c.end_times[k - 1]) / c.durations[k];
      return static_cast<float>(geometric(c.points[k], c.points[k + 1], u));
    }
  }
  return c.points[n];
}

uint64_t breakpoint_curve_stretch(const BreakpointCurve& c, double t) noexcept {
  const uint64_t n = std::min<uint64_t>(c.count, 4);
  if (n == 0 || t < 0.0) return 0;
  for (uint64_t k = 0; k < n; ++k) {
    if (c.end_times[k] > t) {
      const double start = k == 0 ? 0.0 : c.end_times[k - 1];
      // A stage from 1.0 to 2.0 lasting 0.5 moves at t = 1.25 (fraction 0.5) and holds from 1.5.
      return (t - start) / c.durations[k] >= 1.0 ? 2 * k + 2 : 2 * k + 1;
    }
  }
  // Even like a hold, so the rate is 0, yet distinct from the last stage's own hold, 2n.
  return 2 * n + 2;
}

double breakpoint_curve_rate(const BreakpointCurve& c, uint64_t stretch) noexcept {
  if (stretch % 2 == 0) return 0.0;
  const uint64_t k = stretch / 2;
  return std::log(static_cast<double>(c.points[k + 1]) / c.points[k]) / c.durations[k];
}

bool breakpoint_curve_ok(const BreakpointCurve& c) noexcept {
  if (c.count < 1 || c.count > 4) return false;
  auto positive = [](double x) { return std::isfinite(x) && x > 0.0; };
  if (!positive(c.points[0])) return false;
  for (uint64_t k = 0; k < c.count; ++k) {
    if (!positive(c.points[k + 1]) || !positive(c.durations[k])) return false;
    if (!std::isfinite(c.end_times[k])) return false;
    if (k == 0 ? !(c.end_times[0] > 0.0) : !(c.end_times[k] > c.end_times[k - 1])) return false;
  }
  return true;
}

}  // namespace vorn
