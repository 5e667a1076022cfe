// Dampers, pedal and hand-over of the struck resonator piano.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/src/resonator_piano_state.h"

namespace vorn {
namespace {

// Controls how a struck piano's modes die away once the key is released, and hands ringing modes
// from one voice to another. With the damper model, resonator_piano_set_pedal prepares a landing,
// piano_landing_step carries it out a step at a time, and resonator_piano_lift_damper takes it
// back. Without that model, set_pedal shortens the decays at once. The routines share base_radius
// as the undamped reference, damp_amount as the target and damp_step as the factor for one landing
// step, so these must stay consistent with each other.
constexpr double kTwoPi = 6.283185307179586;

// Scales the drive gains and not the ringing state, so lifting the damper can undo it with the
// inverse factor.
void scale_thump(ResonatorPiano& p, float k) noexcept {
  for (std::size_t i = 0; i < p.thump.pole_count; ++i) p.thump.pole_gain[i] *= k;
  for (std::size_t i = 0; i < p.thump.band_count; ++i) p.thump.band_gain[i] *= k;
}

// Exact identity rather than numeric equality: 0.0 and -0.0 differ, while a NaN matches the same
// NaN.
bool same_bits(float a, float b) noexcept {
  std::uint32_t x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return x == y;
}

}  // namespace

// Share of the full damper contact that remains at a given lift, averaged over one cycle of string
// motion and weighted by squared velocity. At depth 0 a lift of 0.075 gives (-0.3 + 0.6) / 0.6 =
// 0.5, and from 0.15 upwards the result is 0. A larger depth lets the string reach a damper that
// is further away.
double piano_contact_ratio(double depth, double lift) noexcept {
  double num = 0, den = 0;
  for (int n = 0; n < 32; ++n) {
    const double u = (n + 0.5) * kTwoPi / 32;
    const double s = std::sin(u), c = std::cos(u);
    const double w = c * c;
    num += w * std::clamp((s * depth - 4 * lift + 0.6) / 0.6, 0.0, 1.0);
    den += w * std::clamp((s * depth + 0.6) / 0.6, 0.0, 1.0);
  }
  return den > 0 ? std::clamp(num / den, 0.0, 1.0) : 0.0;
}

// Uses the stronger of the two state sets, not their sum.
double piano_string_amplitude(const ResonatorPiano& p) noexcept {
  double ea = 0, eb = 0;
  for (std::size_t i = 0; i < p.mode_count; ++i) {
    ea += double(p.a_re[i]) * p.a_re[i] + double(p.a_im[i]) * p.a_im[i];
    eb += double(p.b_re[i]) * p.b_re[i] + double(p.b_im[i]) * p.b_im[i];
  }
  return std::sqrt(2 * std::max(ea, eb));
}

// Works from base_radius each time, so repeated calls do not accumulate: amount 0 restores the
// undamped radius and 1 applies the full damp_rate.
void resonator_piano_damp(ResonatorPiano& p, float amount) noexcept {
  for (std::size_t i = 0; i < p.mode_count; ++i) {
    const float b =
        static_cast<float>(p.base_radius[i] * std::exp(double(p.damp_rate[i]) * amount));
    const double len = std::hypot(double(p.coef_re[i]), double(p.coef_im[i]));
    // Rescaling keeps the angle, and so the pitch. A zero coefficient has no angle to keep and is
    // left alone.
    if (len > 0) {
      float cr = static_cast<float>(p.coef_re[i] * (b / len));
      float ci = static_cast<float>(p.coef_im[i] * (b / len));
      piano_coef_cap(cr, ci, b);
      p.coef_re[i] = cr;
      p.coef_im[i] = ci;
    }
    p.radius[i] = b;
  }
}

// Lift runs from 0, damper fully down, to 1, damper clear of the string. In the damper model a
// release is acted on once: after key_up is set, further calls change nothing until
// resonator_piano_lift_damper clears it.
void resonator_piano_set_pedal(ResonatorPiano& p, float damper_t60, float lift) noexcept {
  // A NaN or infinite lift counts as 0, like a negative one.
  const double c = std::isfinite(lift) ? std::max(double(lift), 0.0) : 0.0;
  if (c >= 1) {
    p.key_up = true;
    return;
  }
  if (p.damper_model) {
    if (c > 0 && !p.key_up) {
      double depth = piano_string_amplitude(p) * p.amp_scale;
      if (!std::isfinite(depth) || depth < 0) depth = 0;
      const double t = piano_contact_ratio(depth, c);
      if (t < 1) {
        const double steps = std::max<std::uint32_t>(p.landing_steps, 1);
        for (std::size_t i = 0; i < p.mode_count; ++i) {
          // The total damping is spread evenly over the steps. With rate -0.02, t 0.5 and 10
          // steps, each factor is exp(-0.001), and ten of them give exp(-0.01).
          p.damp_step[i] = static_cast<float>(std::exp(double(p.damp_rate[i]) * t / steps));
        }
        p.buzz *= static_cast<float>(t);
        scale_thump(p, static_cast<float>(t));
      }
      // Remembered so that lifting the damper can divide the scaling out again.
      p.thump_scale = static_cast<float>(t);
      p.damp_amount = static_cast<float>(t);
      p.lift = static_cast<float>(c);
      p.tracking = p.key_damped;
      p.tick = 0;
    }
    // This test has to follow the partial-lift block, which itself runs only while key_up is still
    // false.
    if (p.key_up) return;
    p.key_up = true;
    // Releases the armed thump bank, which resonator_bank_run skips until then.
    if (p.thump.bank_wait == kBankArmed)
      p.thump.bank_wait = std::min<std::uint32_t>(p.damper_delay, 0xFFFFFFFEu);
    if (p.key_damped) {
      double ea = 0, eb = 0;
      for (std::size_t i = 0; i < p.mode_count; ++i) {
        ea += double(p.a_re[i]) * p.a_re[i] + double(p.a_im[i]) * p.a_im[i];
        eb += double(p.b_re[i]) * p.b_re[i] + double(p.b_im[i]) * p.b_im[i];
      }
      p.keyup_amp[0] = static_cast<float>(std::sqrt(2 * ea));
      p.keyup_amp[1] = static_cast<float>(std::sqrt(2 * eb));
      // The floor keeps the inverse finite for a string that is already silent.
      p.keyup_inv[0] = 1.0f / std::max(p.keyup_amp[0], 1e-7f);
      p.keyup_inv[1] = 1.0f / std::max(p.keyup_amp[1], 1e-7f);
      p.landing_wait = p.damper_delay;
      p.steps_left = p.landing_steps;
      p.landing_clock = 0;
      p.landing = true;
    }
    return;
  }
  if (!(damper_t60 > 0) || !std::isfinite(damper_t60)) return;
  // A partial lift stretches the decay: 0.2 s at lift 0.5 becomes 0.4 s.
  const double t60 = double(damper_t60) / (c > 0 ? 1 - c : 1.0);
  const float e = static_cast<float>(std::exp(-6.9077554 / (t60 * p.sample_rate)));
  for (std::size_t i = 0; i < p.mode_count; ++i) {
    const double len = std::hypot(double(p.coef_re[i]), double(p.coef_im[i]));
    // Only modes that ring longer than the damper allows are shortened; faster ones keep their own
    // decay. base_radius shrinks by the same factor to stay in line with the coefficient.
    if (len > e) {
      const double k = e / len;
      p.coef_re[i] = static_cast<float>(p.coef_re[i] * k);
      p.coef_im[i] = static_cast<float>(p.coef_im[i] * k);
      p.base_radius[i] = static_cast<float>(p.base_radius[i] * k);
    }
  }
  for (std::size_t i = 0; i < p.knock.pole_count; ++i) {
    const double len = std::hypot(double(p.knock.pole_coef_re[i]), double(p.knock.pole_coef_im[i]));
    if (len > e) {
      p.knock.pole_coef_re[i] = static_cast<float>(p.knock.pole_coef_re[i] * (e / len));
      p.knock.pole_coef_im[i] = static_cast<float>(p.knock.pole_coef_im[i] * (e / len));
    }
  }
  for (std::size_t i = 0; i < p.knock.band_count; ++i) {
    p.knock.band_decay[i] = std::min(p.knock.band_decay[i], e);
  }
  for (std::size_t f = 0; f < p.long_count; ++f) {
    PianoLongFilter& lf = p.longs[f];
    const double len = std::hypot(double(lf.coef_re), double(lf.coef_im));
    if (len > e) {
      lf.coef_re = static_cast<float>(lf.coef_re * (e / len));
      lf.coef_im = static_cast<float>(lf.coef_im * (e / len));
    }
  }
}

// Call once per control step, and only while landing is set: past the end u exceeds 1 and the
// weight changes sign. During the initial wait it returns the neutral pair, weight 0 and offset 1.
void piano_landing_step(ResonatorPiano& p, float& weight, float& offset) noexcept {
  weight = 0.0f;
  offset = 1.0f;
  if (p.landing_wait > 0) {
    --p.landing_wait;
    return;
  }
  const std::uint32_t k = p.landing_clock++;
  const std::uint32_t steps = std::max<std::uint32_t>(p.landing_steps, 1);
  // Damping advances on every 16th call. With 3 steps the factors are applied at k = 0, 16 and 32,
  // and the landing ends at k = 47.
  if (k % 16 == 0 && p.steps_left > 0) {
    --p.steps_left;
    for (std::size_t i = 0; i < p.mode_count; ++i) {
      p.coef_re[i] *= p.damp_step[i];
      p.coef_im[i] *= p.damp_step[i];
      p.radius[i] *= p.damp_step[i];
    }
  }
  if (std::uint64_t(k) + 1 >= 16ull * steps) {
    p.landing = false;
    // Recomputes the final radii from the base, which removes the rounding error built up by the
    // repeated products.
    resonator_piano_damp(p, p.damp_amount);
  }
  if (p.buzz != 0) {
    const float u = (static_cast<float>(k) + 0.5f) / (16.0f * static_cast<float>(steps));
    // A parabola over the landing: zero at both ends, with its peak equal to buzz halfway.
    weight = p.buzz * 4.0f * u * (1.0f - u);
    offset = 1.0f - u;
  }
}

// Returns the voice to its state before release, ready for another full landing. Filter states are
// untouched, so the string rings on from its present level with its undamped decay.
void resonator_piano_lift_damper(ResonatorPiano& p) noexcept {
  if (!p.damper_model || !p.key_up) return;
  if (p.key_damped) {
    const float remembered = p.damp_amount;
    resonator_piano_damp(p, 0.0f);
    // After a partial lift damp_step holds only a share of the damping, so the full factors are
    // rebuilt for the next landing.
    if (remembered != 1.0f) {
      const double steps = std::max<std::uint32_t>(p.landing_steps, 1);
      for (std::size_t i = 0; i < p.mode_count; ++i) {
        p.damp_step[i] = static_cast<float>(std::exp(double(p.damp_rate[i]) / steps));
      }
    }
  }
  if (p.thump_scale != 1.0f && p.thump_scale > 0) {
    // Undoes the scaling made in set_pedal: a scale of 0.25 is cancelled by a factor of 4.
    p.buzz /= p.thump_scale;
    scale_thump(p, 1.0f / p.thump_scale);
  }
  p.thump_scale = 1.0f;
  p.damp_amount = 1.0f;
  p.lift = 0;
  p.tracking = p.key_up = p.landing = false;
  p.landing_wait = p.steps_left = p.landing_clock = 0;
}

// Adds the ringing of s, scaled by g, to d and then silences s. Modes with bit-identical angle and
// coefficients can be summed into one, because they evolve identically from then on.
void resonator_piano_merge_modes(ResonatorPiano& d, ResonatorPiano& s, float g) noexcept {
  for (std::size_t i = 0; i < s.mode_count; ++i) {
    std::size_t found = d.mode_count;
    for (std::size_t k = 0; k < d.mode_count; ++k) {
      if (same_bits(d.angle[k], s.angle[i]) && same_bits(d.coef_re[k], s.coef_re[i]) &&
          same_bits(d.coef_im[k], s.coef_im[i])) {
        found = k;
        break;
      }
    }
    if (found == d.mode_count) {
      if (d.mode_count < kPianoModes) {
        const std::size_t k = d.mode_count++;
        d.angle[k] = s.angle[i];
        d.angle_cos[k] = s.angle_cos[i];
        d.angle_sin[k] = s.angle_sin[i];
        d.radius[k] = s.radius[i];
        d.coef_re[k] = s.coef_re[i];
        d.coef_im[k] = s.coef_im[i];
        d.long_weight[k] = s.long_weight[i];
        d.damp_step[k] = s.damp_step[i];
        d.damp_rate[k] = s.damp_rate[i];
        d.base_radius[k] = s.base_radius[i];
        // The new slot starts from zero because the shared addition below brings in the state.
        d.a_re[k] = d.a_im[k] = d.b_re[k] = d.b_im[k] = 0;
        found = k;
      } else {
        // With the table full, a mode of the same angle takes the state and continues it with its
        // own decay; if there is none, the mode is dropped.
        for (std::size_t k = 0; k < d.mode_count; ++k) {
          if (same_bits(d.angle[k], s.angle[i])) {
            found = k;
            break;
          }
        }
        if (found == d.mode_count) continue;
      }
    }
    d.a_re[found] += s.a_re[i] * g;
    d.a_im[found] += s.a_im[i] * g;
    d.b_re[found] += s.b_re[i] * g;
    d.b_im[found] += s.b_im[i] * g;
  }
  // These filters are paired by position, so they are merged only if both voices have the same
  // set.
  if (d.long_count == s.long_count) {
    bool same = true;
    for (std::size_t f = 0; f < d.long_count; ++f)
      same = same && same_bits(d.longs[f].coef_re, s.longs[f].coef_re);
    if (same) {
      for (std::size_t f = 0; f < d.long_count; ++f) {
        d.longs[f].a_re += s.longs[f].a_re * g;
        d.longs[f].a_im += s.longs[f].a_im * g;
        d.longs[f].b_re += s.longs[f].b_re * g;
        d.longs[f].b_im += s.longs[f].b_im * g;
      }
    }
  }
  ResonatorBank& dk = d.knock;
  const ResonatorBank& sk = s.knock;
  for (std::size_t i = 0; i < sk.pole_count; ++i) {
    std::size_t found = dk.pole_count;
    for (std::size_t k = 0; k < dk.pole_count; ++k) {
      bool same = same_bits(dk.pole_coef_re[k], sk.pole_coef_re[i]) &&
                  same_bits(dk.pole_coef_im[k], sk.pole_coef_im[i]);
      for (int c = 0; c < 4 && same; ++c) same = same_bits(dk.pole_out[c][k], sk.pole_out[c][i]);
      if (same) {
        found = k;
        break;
      }
    }
    if (found == dk.pole_count) {
      if (dk.pole_count >= kBankPoles) continue;
      const std::size_t k = dk.pole_count++;
      dk.pole_coef_re[k] = sk.pole_coef_re[i];
      dk.pole_coef_im[k] = sk.pole_coef_im[i];
      for (int c = 0; c < 4; ++c) dk.pole_out[c][k] = sk.pole_out[c][i];
      // Zero gain lets the pole ring out without being struck by a pulse still running in d.
      dk.pole_gain[k] = 0;
      dk.pole_re[k] = dk.pole_im[k] = 0;
      found = k;
    }
    dk.pole_re[found] += sk.pole_re[i] * g;
    dk.pole_im[found] += sk.pole_im[i] * g;
  }
  // The ringing now lives in d; leaving it in s as well would sound it twice.
  resonator_piano_silence(s);
}

}  // namespace vorn
