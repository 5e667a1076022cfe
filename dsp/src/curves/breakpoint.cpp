#include "dsp/src/curves/breakpoint.h"

#include <algorithm>
#include <cmath>

namespace vorn {
namespace {

double geometric(double from, double to, double u) noexcept {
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
