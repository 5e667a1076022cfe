// Exponential, logarithm and sine for the per-sample paths, evaluated in f64 to
// better than 1e-11 relative error by a table step and a short polynomial:
// rounded to f32 they land within one ulp of the correctly rounded value (the C
// library's are within one too), at a fraction of a library call's latency.
// Arguments outside the polynomials' reach go to the C library. Any thread;
// pure functions (the tables are filled when the program loads).
#pragma once
#include <bit>
#include <cmath>
#include <cstdint>

namespace vorn {

namespace fast_math_detail {

struct Tables {
  double exp2_frac[64];  // 2^(j / 64)
  double log_inv[65];    // 1 / c_j for c_j = 1 + j / 64
  double log_c[65];      // ln c_j
};

inline const Tables kTables = [] {
  Tables t{};
  for (int j = 0; j < 64; ++j) t.exp2_frac[j] = std::exp2(j / 64.0);
  for (int j = 0; j <= 64; ++j) {
    const double c = 1.0 + j / 64.0;
    t.log_inv[j] = 1.0 / c;
    t.log_c[j] = std::log(c);
  }
  return t;
}();

}  // namespace fast_math_detail

// e^x.
inline double exp_fast(double x) noexcept {
  if (!(x > -700.0 && x < 700.0)) return std::exp(x);
  constexpr double k64OverLn2 = 92.33248261689366;  // 64 / ln 2
  constexpr double kLn2Over64Hi = 0.010830417275428772;  // the first 32 bits of ln 2 / 64
  constexpr double kLn2Over64Lo = 7.420820373486988e-09;
  const double kx = x * k64OverLn2;
  const auto k = static_cast<int64_t>(kx < 0.0 ? kx - 0.5 : kx + 0.5);
  const double kd = static_cast<double>(k);
  const double r = (x - kd * kLn2Over64Hi) - kd * kLn2Over64Lo;  // |r| <= ln 2 / 128
  // e^r to r^4 / 24: the first term left out is below 4e-13 of the sum.
  const double r2 = r * r;
  const double p = (1.0 + r) + r2 * ((0.5 + r * (1.0 / 6.0)) + r2 * (1.0 / 24.0));
  const int64_t whole = k >> 6;  // floor(k / 64)
  const double scale = std::bit_cast<double>(static_cast<uint64_t>(whole + 1023) << 52);
  return p * (fast_math_detail::kTables.exp2_frac[k & 63] * scale);
}

// ln x for x > 0.
inline double log_fast(double x) noexcept {
  if (!(x >= 2.2250738585072014e-308 && x < 1.7976931348623157e308)) return std::log(x);
  const auto bits = std::bit_cast<uint64_t>(x);
  const auto e = static_cast<int64_t>(bits >> 52) - 1023;
  const double m = std::bit_cast<double>((bits & 0x000fffffffffffffull) | 0x3ff0000000000000ull);  // [1, 2)
  // The nearest table point c = 1 + j/64 leaves ln(m / c) = ln(1 + r), |r| <= 1/128.
  const auto j = static_cast<int64_t>((m - 1.0) * 64.0 + 0.5);
  const double r = m * fast_math_detail::kTables.log_inv[j] - 1.0;
  // ln(1 + r) to r^5 / 5: the first term left out is below 1e-12 of the sum.
  const double r2 = r * r;
  const double p = r - r2 * ((0.5 - r * (1.0 / 3.0)) + r2 * (0.25 - r * 0.2));
  constexpr double kLn2 = 0.6931471805599453;
  return (static_cast<double>(e) * kLn2 + fast_math_detail::kTables.log_c[j]) + p;
}

// sin x.
inline double sin_fast(double x) noexcept {
  if (!(x > -1.6 && x < 1.6)) return std::sin(x);
  // Taylor terms to x^15 / 15! on |x| < 1.6, grouped in pairs so they do not
  // wait on each other: the first term left out is below 2e-11 of the sum.
  const double y = x * x;
  const double y2 = y * y;
  const double y4 = y2 * y2;
  const double a = 1.0 - y * (1.0 / 6.0);
  const double b = 1.0 / 120.0 - y * (1.0 / 5040.0);
  const double c = 1.0 / 362880.0 - y * (1.0 / 39916800.0);
  const double d = 1.0 / 6227020800.0 - y * (1.0 / 1307674368000.0);
  return x * ((a + y2 * b) + y4 * (c + y2 * d));
}

// sin x and cos x for 0 <= x <= pi, folded into the polynomial's reach.
inline double sin_fast_half_turn(double x) noexcept {
  constexpr double kPi = 3.141592653589793;
  return sin_fast(x > 0.5 * kPi ? kPi - x : x);
}
inline double cos_fast_half_turn(double x) noexcept {
  constexpr double kHalfPi = 1.5707963267948966;
  return sin_fast(kHalfPi - x);
}

// x^y for x > 0 and a moderate |y ln x| (e^(y ln x) through the two above;
// their 1e-11 relative errors stay far inside an f32 step).
inline double pow_fast(double x, double y) noexcept { return exp_fast(y * log_fast(x)); }

// log10 x and 10^y, single precision.
inline float log10f_fast(float x) noexcept {
  return static_cast<float>(log_fast(static_cast<double>(x)) * 0.43429448190325176);
}
inline float pow10f_fast(float y) noexcept {
  return static_cast<float>(exp_fast(static_cast<double>(y) * 2.302585092994046));
}

}  // namespace vorn
