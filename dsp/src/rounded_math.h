// Cheap evaluations of two per-sample expressions of the voice render that
// give exactly the single-precision value of the direct libm expression:
//   f32(sin(6.283185307179586 * turns))   and   f32(scale * pow(base, x)).
// A short polynomial approximates the double result within a known error
// bound (below 1e-14, against a guard of 1e-13 absolute for the sine and
// 1e-12 relative for the power, which is expanded around the exponent of its
// last libm evaluation); when both ends of the guard band round to the same
// f32, the libm result, which lies inside the band, rounds to it too (rounding
// is monotonic). Otherwise the libm expression itself is evaluated.
// Any thread; an anchor belongs to its caller.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>

namespace vorn {

namespace rounded_detail {

inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kHalfPi = 1.5707963267948966;
inline constexpr double kShifter = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
inline constexpr double kSineGuard = 1e-13;
inline constexpr double kPowGuard = 1e-12;
inline constexpr double kTurnsReach = 2.0;  // phases of the render lie in (-1, 1)

// Nearest integer of |x| < 2^51 (ties to even), without a libm call.
inline double nearest(double x) noexcept {
  const double shifted = x + kShifter;
  return shifted - kShifter;
}

// Minimax kernels on |r| <= pi/4 (error below 2^-57 relative).
inline double kernel_sin(double r, double z) noexcept {
  constexpr double s1 = -1.66666666666666324348e-01, s2 = 8.33333333332248946124e-03,
                   s3 = -1.98412698298579493134e-04, s4 = 2.75573137070700676789e-06,
                   s5 = -2.50507602534068634195e-08, s6 = 1.58969099521155010221e-10;
  return r + r * z * (s1 + z * (s2 + z * (s3 + z * (s4 + z * (s5 + z * s6)))));
}

inline double kernel_cos(double z) noexcept {
  constexpr double c1 = 4.16666666666666019037e-02, c2 = -1.38888888888741095749e-03,
                   c3 = 2.48015872894767294178e-05, c4 = -2.75573143513906633035e-07,
                   c5 = 2.08757232129817482790e-09, c6 = -1.13596475577881948265e-11;
  return 1.0 - 0.5 * z + z * z * (c1 + z * (c2 + z * (c3 + z * (c4 + z * (c5 + z * c6)))));
}

// sin and cos of 2 pi turns, within 3e-15 of libm's
// sin(6.283185307179586 * turns) (and the cosine likewise) for |turns| < 2;
// beyond that the rounding of the libm argument alone exceeds the guards.
inline void sine_cosine_turns(double turns, double& sine, double& cosine) noexcept {
  const double q = turns * 4.0;
  const double k = nearest(q);
  const double r = (q - k) * kHalfPi;
  const double z = r * r;
  // Both kernels and a select: the quadrant changes too often per source to
  // branch on it.
  const int64_t quadrant = static_cast<int64_t>(k);
  const double s = kernel_sin(r, z);
  const double c = kernel_cos(z);
  const double sign_s = (quadrant & 2) ? -1.0 : 1.0;
  const double sign_c = ((quadrant + 1) & 2) ? -1.0 : 1.0;
  sine = ((quadrant & 1) ? c : s) * sign_s;
  cosine = ((quadrant & 1) ? s : c) * sign_c;
}

// True when both ends of v -/+ guard round to one f32, which is then `out`.
inline bool decided(double v, double guard, float& out) noexcept {
  const float lo = static_cast<float>(v - guard);
  const float hi = static_cast<float>(v + guard);
  out = lo;
  return lo == hi;
}

}  // namespace rounded_detail

// sin(6.283185307179586 * turns) within 3e-15, for |turns| < 2: for the
// modulation sines of the chain blocks, where that is far below any audible
// or measurable difference and a libm call per voice and sample is not.
inline double sine_turns_close(double turns) noexcept {
  double s, c;
  rounded_detail::sine_cosine_turns(turns, s, c);
  return s;
}

// The guarded fast path alone: true and `out` set when it decides the value.
inline bool sine_turns_fast(double turns, float& out) noexcept {
  using namespace rounded_detail;
  if (!(std::fabs(turns) < kTurnsReach)) return false;
  double s, c;
  sine_cosine_turns(turns, s, c);
  return decided(s, kSineGuard, out);
}

// f32(sin(6.283185307179586 * turns)), exactly.
inline float sine_turns_f32(double turns) noexcept {
  float out;
  if (sine_turns_fast(turns, out)) return out;
  return static_cast<float>(std::sin(rounded_detail::kTwoPi * turns));
}

// The sine of a phase that advances by a steady f32 step: between anchors the
// pair (sin, cos) is rotated by the step instead of evaluated. The rotation
// runs at most 31 samples from an anchor; its angle then differs from
// 6.283185307179586 * turns by less than 1e-13 (phase and product rounding,
// 2 pi against its double, rotation rounding), inside a guard of 1e-12.
struct SineRotor {
  double sine = 0.0;
  double cosine = 1.0;
  double turn_cos = 1.0;   // rotation by `step`
  double turn_sin = 0.0;
  double next = std::numeric_limits<double>::quiet_NaN();  // the phase the rotation leads to
  float step = std::numeric_limits<float>::quiet_NaN();    // the step the rotation is for
  uint32_t left = 0;       // rotated samples still allowed before the next anchor
  uint8_t steady = 0;      // the rotation matches `step`
};

inline constexpr uint32_t kRotorRun = 31;
inline constexpr double kRotorGuard = 1e-12;

// f32(sin(6.283185307179586 * turns)), exactly; call rotor_advance with
// every step the phase then takes. A phase other than the one the last
// advance announced (moved by someone else) is evaluated afresh.
inline float rotor_sine_f32(SineRotor& r, double turns) noexcept {
  using namespace rounded_detail;
  float out;
  if (r.left > 0 && turns == r.next) {
    --r.left;
    const double s = r.sine * r.turn_cos + r.cosine * r.turn_sin;
    const double c = r.cosine * r.turn_cos - r.sine * r.turn_sin;
    r.sine = s;
    r.cosine = c;
    if (decided(s, kRotorGuard, out)) return out;
  } else if (std::fabs(turns) < rounded_detail::kTurnsReach) {
    sine_cosine_turns(turns, r.sine, r.cosine);
    r.left = r.steady ? kRotorRun : 0;
    if (decided(r.sine, kSineGuard, out)) return out;
  }
  return static_cast<float>(std::sin(kTwoPi * turns));
}

// The phase just advanced by `step` turns to `next` (after its wrap, which a
// sine does not see). A new step ends the rotation; a step seen twice starts
// one. Steps beyond one turn are never rotated: the phase sum would then
// round more coarsely than the bound allows.
inline void rotor_advance(SineRotor& r, float step, double next) noexcept {
  r.next = next;
  if (step == r.step && std::fabs(step) <= 1.0f) {
    if (!r.steady) {
      rounded_detail::sine_cosine_turns(static_cast<double>(step), r.turn_sin, r.turn_cos);
      r.steady = 1;
    }
    return;
  }
  r.step = step;
  r.steady = 0;
  r.left = 0;
}

// The last exponent at which pow(base, x) was taken from libm, and its value.
// A series of nearby exponents (one source's decay, sample by sample) then
// needs only pow(base, x0) * e^((x - x0) log base) with a short series.
struct PowAnchor {
  double x0 = std::numeric_limits<double>::quiet_NaN();  // NaN: no anchor yet
  double p0 = 0.0;
};

// f32(scale * pow(base, x)), exactly; `log_base` must be std::log(base) and
// the anchor belong to this base. Re-anchors (one libm pow) whenever x moved
// more than 1/256 of a natural-log unit from the anchor, or the guard fails.
inline float anchored_scaled_pow_f32(PowAnchor& anchor, double scale, double base, double log_base,
                                     double x) noexcept {
  const double d = (x - anchor.x0) * log_base;  // NaN without an anchor
  if (std::fabs(d) < 0.00390625) {
    // e^d - 1 to 5e-15 relative for |d| < 2^-8.
    const double series = d * (1.0 + d * (0.5 + d * (1.0 / 6.0 + d * (1.0 / 24.0))));
    const double e = scale * (anchor.p0 + anchor.p0 * series);
    const float lo = static_cast<float>(e * (1.0 - rounded_detail::kPowGuard));
    const float hi = static_cast<float>(e * (1.0 + rounded_detail::kPowGuard));
    if (lo == hi) return lo;
  }
  anchor.x0 = x;
  anchor.p0 = std::pow(base, x);
  return static_cast<float>(scale * anchor.p0);
}

}  // namespace vorn
