// Measurements on rendered audio shared by the generator tests.
#pragma once
#include <cmath>
#include <cstddef>
#include <vector>

namespace vorn::test {

// Frequency from the rising zero crossings (linearly interpolated) between the
// first and the last one; 0 when fewer than two crossings exist.
inline double zero_crossing_hz(const std::vector<float>& x, double sample_rate, std::size_t skip = 0) {
  double first = -1.0, last = -1.0;
  std::size_t crossings = 0;
  for (std::size_t i = skip + 1; i < x.size(); ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      const double t = (i - 1) + x[i - 1] / (static_cast<double>(x[i - 1]) - x[i]);
      if (first < 0.0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return (crossings - 1) * sample_rate / (last - first);
}

// Period by normalised autocorrelation over [from, to), searched between
// lag_min and lag_max samples with parabolic refinement; returns Hz.
inline double autocorrelation_hz(const std::vector<float>& x, double sample_rate, std::size_t from, std::size_t to,
                                 std::size_t lag_min, std::size_t lag_max) {
  auto corr = [&](std::size_t lag) {
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (std::size_t i = from; i + lag < to; ++i) {
      xy += static_cast<double>(x[i]) * x[i + lag];
      xx += static_cast<double>(x[i]) * x[i];
      yy += static_cast<double>(x[i + lag]) * x[i + lag];
    }
    return xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : 0.0;
  };
  std::size_t best = lag_min;
  double best_c = -2.0;
  for (std::size_t lag = lag_min; lag <= lag_max; ++lag) {
    const double c = corr(lag);
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  const double a = corr(best - 1), b = best_c, c = corr(best + 1);
  const double denom = a - 2.0 * b + c;
  const double shift = denom != 0.0 ? 0.5 * (a - c) / denom : 0.0;
  return sample_rate / (static_cast<double>(best) + shift);
}

inline double cents_between(double a, double b) { return 1200.0 * std::log2(a / b); }

// Magnitude of one frequency over a range of samples (Goertzel), normalised so
// that a unit sine gives about 0.5.
inline double tone_level(const std::vector<float>& x, double hz, double sample_rate, std::size_t from,
                         std::size_t to) {
  const double w = 2.0 * 3.14159265358979323846 * hz / sample_rate;
  double re = 0.0, im = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    re += x[i] * std::cos(w * i);
    im -= x[i] * std::sin(w * i);
  }
  return std::hypot(re, im) / static_cast<double>(to - from);
}

inline double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double s = 0.0;
  for (std::size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
  return std::sqrt(s / static_cast<double>(to - from));
}

}  // namespace vorn::test
