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
  double atan_c[33];     // atan(j / 32)
};

inline const Tables kTables = [] {
  Tables t{};
  for (int j = 0; j < 64; ++j) t.exp2_frac[j] = std::exp2(j / 64.0);
  for (int j = 0; j <= 64; ++j) {
    const double c = 1.0 + j / 64.0;
    t.log_inv[j] = 1.0 / c;
    t.log_c[j] = std::log(c);
  }
  for (int j = 0; j <= 32; ++j) t.atan_c[j] = std::atan(j / 32.0);
  return t;
}();

// sin r and cos r for |r| <= pi/4 (Taylor terms to r^17 and r^16: the first
// left out is below 1e-18).
inline double sin_quarter(double r) noexcept {
  const double y = r * r;
  const double y2 = y * y;
  const double y4 = y2 * y2;
  const double a = 1.0 - y * (1.0 / 6.0);
  const double b = 1.0 / 120.0 - y * (1.0 / 5040.0);
  const double c = 1.0 / 362880.0 - y * (1.0 / 39916800.0);
  const double d = 1.0 / 6227020800.0 - y * (1.0 / 1307674368000.0);
  return r * ((a + y2 * b) + y4 * (c + y2 * (d + y2 * (1.0 / 355687428096000.0))));
}
inline double cos_quarter(double r) noexcept {
  const double y = r * r;
  const double y2 = y * y;
  const double y4 = y2 * y2;
  const double a = 1.0 - y * 0.5;
  const double b = 1.0 / 24.0 - y * (1.0 / 720.0);
  const double c = 1.0 / 40320.0 - y * (1.0 / 3628800.0);
  const double d = 1.0 / 479001600.0 - y * (1.0 / 87178291200.0);
  return (a + y2 * b) + y4 * (c + y2 * (d + y2 * (1.0 / 20922789888000.0)));
}

}  // namespace fast_math_detail

// sin x (`quadrant` 0) or cos x (1) for any x: reduced by multiples of pi/2
// (pi/2 in three parts, so the remainder keeps its precision up to |x| =
// 2^20; beyond, the C library).
inline double sin_cos_fast_any(double x, int64_t quadrant) noexcept {
  if (!(x > -1048576.0 && x < 1048576.0)) return quadrant == 0 ? std::sin(x) : std::cos(x);
  constexpr double kTwoOverPi = 0.6366197723675814;
  // pi/2 = kP1 + kP2 + kP3, kP1 and kP2 with 33 significant bits so that k kP1
  // and k kP2 are exact for |k| < 2^20.
  constexpr double kP1 = 1.5707963267341256;
  constexpr double kP2 = 6.077100506303966e-11;
  constexpr double kP3 = 2.0222662487959506e-21;
  const double kx = x * kTwoOverPi;
  const auto k = static_cast<int64_t>(kx < 0.0 ? kx - 0.5 : kx + 0.5);
  const double kd = static_cast<double>(k);
  const double r = ((x - kd * kP1) - kd * kP2) - kd * kP3;
  switch ((k + quadrant) & 3) {
    case 0: return fast_math_detail::sin_quarter(r);
    case 1: return fast_math_detail::cos_quarter(r);
    case 2: return -fast_math_detail::sin_quarter(r);
    default: return -fast_math_detail::cos_quarter(r);
  }
}
inline double sin_fast_any(double x) noexcept { return sin_cos_fast_any(x, 0); }
inline double cos_fast_any(double x) noexcept { return sin_cos_fast_any(x, 1); }

// atan2(y, x): folded into the first octant, then the nearest of 33 table
// points c = j/32 leaves atan((z - c) / (1 + z c)) with an argument below
// 1/64 (odd terms to t^7: the first left out is below 3e-17). Zeros,
// infinities and NaN go to the C library.
inline double atan2_fast(double y, double x) noexcept {
  const double ax = std::fabs(x), ay = std::fabs(y);
  if (!(ax < 1.7976931348623157e308 && ay < 1.7976931348623157e308) || (ax == 0.0 && ay == 0.0))
    return std::atan2(y, x);
  constexpr double kHalfPi = 1.5707963267948966;
  constexpr double kPi = 3.141592653589793;
  const bool steep = ay > ax;
  const double z = steep ? ax / ay : ay / ax;  // 0 <= z <= 1
  const auto j = static_cast<int64_t>(z * 32.0 + 0.5);
  const double c = static_cast<double>(j) * (1.0 / 32.0);
  const double t = (z - c) / (1.0 + z * c);
  const double t2 = t * t;
  const double tail = t * (1.0 - t2 * ((1.0 / 3.0) - t2 * ((1.0 / 5.0) - t2 * (1.0 / 7.0))));
  double a = fast_math_detail::kTables.atan_c[j] + tail;
  if (steep) a = kHalfPi - a;
  if (x < 0.0) a = kPi - a;
  return std::copysign(a, y);
}

namespace fast_math_detail {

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

// 2^x for |x| < 1000.
inline double exp2_fast(double x) noexcept { return exp_fast(x * 0.6931471805599453); }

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
