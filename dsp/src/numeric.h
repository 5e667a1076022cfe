// Small numeric helpers shared by every library. Safe on any thread; nothing
// here allocates except format_number, which is for messages only.
#pragma once
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace vorn {

// Float to integer with saturation at the type's bounds; NaN gives 0. A plain
// cast is undefined behaviour out of range.
template <class Int, class Float>
constexpr Int saturate_cast(Float x) noexcept {
  static_assert(std::is_integral_v<Int> && std::is_floating_point_v<Float>);
  if (x != x) return Int{0};
  constexpr Float lo = static_cast<Float>(std::numeric_limits<Int>::min());
  // max() is not representable exactly for 64-bit types; compare against 2^bits.
  constexpr Float hi_excl = static_cast<Float>(std::numeric_limits<Int>::max() / 2 + 1) * Float(2);
  if (x <= lo) return std::numeric_limits<Int>::min();
  if (x >= hi_excl) return std::numeric_limits<Int>::max();
  return static_cast<Int>(x);
}

// Values at or below 1e-30 in magnitude become 0 (denormal guard).
// std::fmax / std::fmin without the library call: a NaN operand yields the
// other one.
inline float max_num(float a, float b) noexcept { return (b > a || a != a) ? b : a; }
inline float min_num(float a, float b) noexcept { return (b < a || a != a) ? b : a; }

inline float flush_tiny(float x) noexcept { return std::fabs(x) <= 1e-30f ? 0.0f : x; }
inline double flush_tiny(double x) noexcept { return std::fabs(x) <= 1e-30 ? 0.0 : x; }

// The shortest decimal that reads back to the same double, never with an
// exponent, without a fraction part for whole numbers. Every message that
// prints a number uses this.
inline std::string format_number(double x) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace vorn
