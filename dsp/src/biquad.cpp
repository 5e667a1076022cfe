/*
 * Turns filter settings into normalised second-order coefficients and estimates how long such a
 * filter rings. Both designers validate their input, compute the angle's sine and cosine, fill an
 * unnormalised form for the shape, divide by a0 and reject a non-finite result. They differ in how
 * they clamp the frequency and read q, so they are not interchangeable. Nothing here keeps state;
 * running the filter is left to the channel functions in the header.
 */
#include "dsp/src/biquad.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace vorn {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Coefficients before division by a0; the form functions below fill it from c = cos(w) and a
// bandwidth term.
struct Raw {
  double b0, b1, b2, a0, a1, a2;
};

// At zero frequency numerator and denominator both sum to 2(1 - c), so the gain there is exactly
// 1.
Raw lowpass_form(double c, double alpha) { return {(1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha}; }
Raw highpass_form(double c, double alpha) {
  return {(1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha};
}
Raw bandpass_form(double c, double alpha) { return {alpha, 0.0, -alpha, 1 + alpha, -2 * c, 1 - alpha}; }
// A is the square root of the shelf's linear gain: at zero frequency the form yields A * A, and 1
// at the top. For 20 dB, A is about 3.162 and the shelf gain 10.
Raw lowshelf_form(double A, double c, double k) {
  return {A * ((A + 1) - (A - 1) * c + k), 2 * A * ((A - 1) - (A + 1) * c), A * ((A + 1) - (A - 1) * c - k),
          (A + 1) + (A - 1) * c + k,       -2 * ((A - 1) + (A + 1) * c),    (A + 1) + (A - 1) * c - k};
}
Raw highshelf_form(double A, double c, double k) {
  return {A * ((A + 1) + (A - 1) * c + k), -2 * A * ((A - 1) + (A + 1) * c), A * ((A + 1) + (A - 1) * c - k),
          (A + 1) - (A - 1) * c + k,       2 * ((A - 1) - (A + 1) * c),      (A + 1) - (A - 1) * c - k};
}
// The bandwidth term is multiplied by A above and divided by A below, which makes the gain at the
// centre A * A and leaves both ends at 1.
Raw peak_form(double A, double c, double alpha) {
  return {1 + alpha * A, -2 * c, 1 - alpha * A, 1 + alpha / A, -2 * c, 1 - alpha / A};
}

BiquadCoeffs normalise(const Raw& r) {
  return {r.b0 / r.a0, r.b1 / r.a0, r.b2 / r.a0, r.a1 / r.a0, r.a2 / r.a0};
}

bool all_finite(const BiquadCoeffs& c) {
  return std::isfinite(c.b0) && std::isfinite(c.b1) && std::isfinite(c.b2) && std::isfinite(c.a1) &&
         std::isfinite(c.a2);
}

// Catches overflow in the gain power as well as infinities or NaN from the division by a0.
EngineResult<BiquadCoeffs> checked(const BiquadCoeffs& c) {
  if (!all_finite(c)) return engine_fail<BiquadCoeffs>(EngineError::InvalidParameter);
  return engine_ok(c);
}

bool rate_ok(double sample_rate) { return std::isfinite(sample_rate) && sample_rate > 0.0; }

// Finite as f64 and still finite once rounded to f32.
bool fits_f32(double x) { return std::isfinite(x) && std::isfinite(static_cast<float>(x)); }

double f32(double x) { return static_cast<double>(static_cast<float>(x)); }

BiquadCoeffs gain_only(double b0) { return BiquadCoeffs{b0, 0.0, 0.0, 0.0, 0.0}; }

}  // namespace

EngineResult<BiquadCoeffs> biquad_design(FilterShape shape, double sample_rate, double frequency, double q,
                                         double gain_db) noexcept {
  if (!rate_ok(sample_rate)) return engine_fail<BiquadCoeffs>(EngineError::InvalidSampleRate);
  if (!std::isfinite(frequency) || !std::isfinite(q) || !std::isfinite(gain_db))
    return engine_fail<BiquadCoeffs>(EngineError::InvalidParameter);

  // The clamp keeps w strictly between 0 and pi, so the sine and alpha stay positive. At 48000 Hz
  // the upper limit is 23520 Hz.
  const double f = std::min(std::max(frequency, 1.0), 0.49 * sample_rate);
  const double w = kTwoPi * f / sample_rate;
  const double s = std::sin(w);
  const double c = std::cos(w);
  const double alpha = s / (2 * std::max(q, 0.01));
  const double A = std::pow(10.0, gain_db / 40);
  const double k = 2 * std::sqrt(A) * alpha;

  Raw r{};
  switch (shape) {
    case FilterShape::Lowpass: r = lowpass_form(c, alpha); break;
    case FilterShape::Highpass: r = highpass_form(c, alpha); break;
    case FilterShape::Bandpass: r = bandpass_form(c, alpha); break;
    case FilterShape::LowShelf: r = lowshelf_form(A, c, k); break;
    case FilterShape::HighShelf: r = highshelf_form(A, c, k); break;
    case FilterShape::Peak: r = peak_form(A, c, alpha); break;
  }
  return checked(normalise(r));
}

// Nothing is validated here: the caller must pass a positive rate and finite values, and check the
// result if it needs to. At 0 dB g is 1 and alpha is sin(w) / 2; a higher resonance makes alpha
// smaller and the peak sharper.
BiquadCoeffs biquad_lowpass_coeffs(double frequency, double sample_rate, double resonance_db) noexcept {
  const double f = f32(frequency);
  const double res = f32(resonance_db);
  const double w = kTwoPi * f / sample_rate;
  const double g = std::pow(10.0, res / 20);
  const double alpha = std::sin(w) / (2 * g);
  return normalise(lowpass_form(std::cos(w), alpha));
}

EngineResult<BiquadCoeffs> voice_biquad_design(FilterShape shape, double sample_rate, double frequency, double q,
                                               double gain_db) noexcept {
  if (!rate_ok(sample_rate)) return engine_fail<BiquadCoeffs>(EngineError::InvalidSampleRate);
  // A finite double such as 1e300 becomes infinite as a float, so the range is tested before f32
  // rounds the values.
  if (!fits_f32(frequency) || !fits_f32(q) || !fits_f32(gain_db))
    return engine_fail<BiquadCoeffs>(EngineError::InvalidParameter);
  const double nyquist = 0.5 * sample_rate;
  const double f = std::min(std::max(f32(frequency), 0.0), nyquist);
  const double qq = f32(q);
  const double gain = f32(gain_db);
  const double A = std::pow(10.0, gain / 40);
  // Below the smallest f32 subnormal: q is 0 or negative once rounded.
  constexpr double kTinyQ = 0x1p-150;

  // At w = 0 the general forms put both poles on the unit circle, where the filter would never
  // settle. A plain gain replaces them: the level each shape gives to everything above a corner at
  // zero.
  if (f == 0.0) {
    switch (shape) {
      case FilterShape::Lowpass:
      case FilterShape::Bandpass: return checked(gain_only(0.0));
      case FilterShape::HighShelf: return checked(gain_only(A * A));
      case FilterShape::Highpass:
      case FilterShape::LowShelf:
      case FilterShape::Peak: return checked(gain_only(1.0));
    }
  }
  // The same holds at the top end, where the sine vanishes again; here each shape gives the level
  // it has below its corner.
  if (f == nyquist) {
    switch (shape) {
      case FilterShape::Lowpass: return checked(gain_only(1.0));
      case FilterShape::Highpass:
      case FilterShape::Bandpass: return checked(gain_only(0.0));
      case FilterShape::LowShelf: return checked(gain_only(A * A));
      case FilterShape::HighShelf:
      case FilterShape::Peak: return checked(gain_only(1.0));
    }
  }

  const double w = kTwoPi * f / sample_rate;
  const double s = std::sin(w);
  const double c = std::cos(w);
  Raw r{};
  switch (shape) {
    case FilterShape::Lowpass: return checked(biquad_lowpass_coeffs(f, sample_rate, qq));
    case FilterShape::Highpass: r = highpass_form(c, s / (2 * std::pow(10.0, qq / 20))); break;
    case FilterShape::Bandpass:
      // As q falls to zero alpha grows without bound and the band-pass tends to passing its input
      // unchanged; returning that limit avoids dividing by zero. The peak below tends to its full
      // gain A * A in the same way.
      if (qq <= kTinyQ) return checked(gain_only(1.0));
      r = bandpass_form(c, s / (2 * qq));
      break;
    // This equals the k of biquad_design at q = 1 / sqrt(2), which fixes the shelf slope.
    case FilterShape::LowShelf: r = lowshelf_form(A, c, std::sqrt(A) * s * std::numbers::sqrt2); break;
    case FilterShape::HighShelf: r = highshelf_form(A, c, std::sqrt(A) * s * std::numbers::sqrt2); break;
    case FilterShape::Peak:
      if (qq <= kTinyQ) return checked(gain_only(A * A));
      r = peak_form(A, c, s / (2 * qq));
      break;
  }
  return checked(normalise(r));
}

double biquad_ring_time(const BiquadCoeffs& c, double limit) noexcept {
  constexpr double kFloor = 0x1p-15;
  // The sign of the discriminant tells complex poles from two real ones or a double one, and each
  // case has its own decay formula.
  const double d = c.a1 * c.a1 - 4 * c.a2;
  using Complex = std::complex<double>;
  const auto numerator = [&](Complex p) { return c.b0 * (p * p) + c.b1 * p + c.b2; };

  double count = 0.0;
  if (d < 0) {
    const double m = -c.a1 / 2;
    const double o = std::sqrt(-d) / 2;
    const double r = std::hypot(m, o);
    if (r >= 1) return limit;
    const double t = std::abs(numerator(Complex(m, o))) / o;
    // The envelope is t * r^(n - 1), solved for the n at which it meets the floor. With b1 = 1, a2
    // = 0.25 and the rest 0, r is 0.5 and t is 1, giving 15 + 1 = 16 samples.
    count = t == 0 ? 0.0 : std::log(kFloor / t) / std::log(r) + 1;
  } else if (d > 0) {
    const double root = std::sqrt(d);
    const double p1 = (-c.a1 - root) / 2;
    const double p2 = (root - c.a1) / 2;
    const double P = std::fabs(p1) > std::fabs(p2) ? p1 : p2;
    // The product of the poles is a2, so the smaller one comes from a division; subtracting nearly
    // equal numbers would lose its digits. P cannot be 0 here, since d > 0 rules out two zero
    // poles.
    const double other = c.a2 / P;
    if (std::fabs(P) >= 1) return limit;
    const double e = other - P;
    // Both terms' sizes are added and decay at the slower pole's rate, so the estimate errs on the
    // long side.
    const double u = std::abs(numerator(Complex(P, 0)) / e) + std::abs(numerator(Complex(other, 0)) / e);
    count = u == 0 ? 0.0 : std::log(kFloor / u) / std::log(std::fabs(P)) + 1;
  } else if (d == 0) {
    // With a1 = 0 both poles are at zero and there is no feedback to ring. Any other double pole
    // would make the formulas above divide by zero, so it gets the limit.
    count = c.a1 == 0 ? 2.0 : limit;
  } else {
    return limit;  // NaN coefficients
  }
  if (!std::isfinite(count)) return limit;
  // A response already under the floor gives a negative count, which becomes 0.
  return std::min(std::max(count, 0.0), limit);
}

}  // namespace vorn
