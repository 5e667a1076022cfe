// The pulse-excited resonator bank of the piano's knock and thump.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/src/resonator_piano_state.h"

namespace vorn {
namespace {

// Turns one key's knock table into two sets of recursive filters, ringing poles driven by a smooth
// pulse and noise bands whose envelope follows that pulse, and mixes them into a stereo pair.
// resonator_piano_set_modes fills the ResonatorBank and has to come first; resonator_bank_run then
// adds samples block by block, with clocks, filter states and noise generators carried in the bank
// between calls. resonator_piano_prune_modes drops entries that have died away. They share one
// layout: live entries packed at the front, then zeros in the lanes that round the count up,
// because the run loop works on whole vectors.
constexpr double kLn1000 = 6.907755278982138;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// NaN and values that round to zero or below give 0, and large ones saturate, because converting
// an out-of-range double to an integer is undefined.
std::uint32_t round_u32(double x) noexcept {
  const double r = std::round(x);
  if (!(r > 0.0)) return 0;
  if (r >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(r);
}

// Level change in dB when the time constant moves from contact_s to te: the roll-off for te is
// added and the one for contact_s is taken away. Equal times cancel to 0 dB at each frequency.
double contact_term(const BankContact& c, double f) noexcept {
  if (!c.on) return 0.0;
  const double w = kTwoPi * f;
  return -10.0 * c.rolloff * std::log10(1.0 + (w * c.te) * (w * c.te)) +
         10.0 * c.rolloff * std::log10(1.0 + (w * c.contact_s) * (w * c.contact_s));
}

typedef float V4 __attribute__((vector_size(16)));

// Copying through memcpy puts no alignment demand on the float arrays.
inline V4 load4(const float* p) noexcept {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, V4 v) noexcept { std::memcpy(p, &v, sizeof v); }

// Zeroes every band array from the count to the next multiple of 4.
void zero_band_tail(ResonatorBank& b) noexcept {
  // With 5 bands, lanes 5, 6 and 7 are cleared. The minimum keeps the loop inside the arrays.
  const std::size_t end = std::min(kBankBands, (b.band_count + 3) / 4 * 4);
  for (std::size_t k = b.band_count; k < end; ++k) {
    for (int s = 0; s < 6; ++s) b.band_stage[s][k] = b.band_stage2[s][k] = 0;
    b.band_coef_re[k] = b.band_coef_im[k] = b.band_gain[k] = b.band_env[k] = 0;
    b.band_decay[k] = b.band_norm[k] = 0;
    for (int c = 0; c < 4; ++c) b.band_out[c][k] = 0;
  }
}

// Advances the state in place, so each call consumes one number of the sequence. The state must
// not be zero, since zero maps to itself.
inline float xorshift(std::uint32_t& x) noexcept {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  // The upper 24 bits fit a float exactly; scaling by 2^-23 and subtracting 1 puts the result in
  // [-1, 1).
  return static_cast<float>(x >> 8) * (1.0f / 8388608.0f) - 1.0f;
}

}  // namespace

// RMS of the raised-cosine pulse's spectrum around hz, relative to its value at 0 Hz. Averaging
// power over five points within 2/15 octave either side smooths out the spectrum's nulls, which a
// single point could hit exactly.
double pulse_band_level(double hz, double pulse_s) noexcept {
  double sum = 0;
  for (int k = -2; k <= 2; ++k) {
    const double x = std::exp2(k / 15.0) * hz * pulse_s;
    double s;
    if (x < 1e-9) {
      s = 1.0;
    } else if (std::fabs(x - 1.0) < 1e-6) {
      // The formula below is 0/0 at x = 1. Its limit there is 1/2, hence 1/4 as power.
      s = 0.25;
    } else {
      const double v = std::sin(kPi * x) / (kPi * x) / (1.0 - x * x);
      s = v * v;
    }
    sum += s;
  }
  return std::sqrt(sum / 5.0);
}

// Resets the clocks and counts before the early return, so a key without knock data leaves an
// empty bank rather than the previous strike's. The pre-pulse is switched off here too, so a
// caller that wants one has to set it after this call.
void resonator_piano_set_modes(ResonatorBank& b, const PianoKey& key, const PianoModelRow& row,
                               double pulse_s, double level_offset_db, double sr, std::uint8_t note,
                               const BankContact& contact, bool law_on, double d) noexcept {
  b.pulse_clock = 0;
  b.pulse_length = 0;
  b.bank_stereo = false;
  b.pre_length = 0;
  b.pole_count = 0;
  b.band_count = 0;
  b.pre_weight = 1.0f;
  b.pre_clock = 0;
  b.bank_wait = 0;
  const PianoKnock& knock = key.knock;
  if (knock.modes.empty() && knock.noise.empty()) return;
  const PianoImage& image = key.image;
  b.bank_stereo =
      !image.knock_modes.empty() || !image.knock_noise.empty() || image.knock_lag_s != 0;
  // A length of at least one sample keeps the divisions by the pulse length defined.
  b.pulse_length = std::max<std::uint32_t>(1, round_u32(pulse_s * sr));
  const double limit = 0.47 * sr;

  for (std::size_t i = 0; i < knock.modes.size() && b.pole_count < kBankPoles; ++i) {
    const PianoKnockEntry& e = knock.modes[i];
    // Entries too close to half the sample rate are skipped, and so is a NaN frequency. From here
    // on i is the table index, used for laws and images, while k is the packed bank slot; the two
    // differ after a skip.
    if (!(e.hz < limit)) continue;
    const std::size_t k = b.pole_count++;
    // Per-sample radius that decays by a factor of 1000, or 60 dB, in t60_s seconds.
    const double r = std::exp(-kLn1000 / (double(e.t60_s) * sr));
    const double w = kTwoPi * e.hz / sr;
    float cr = static_cast<float>(r * std::cos(w)), ci = static_cast<float>(r * std::sin(w));
    piano_coef_cap(cr, ci, kRadiusCap);
    b.pole_coef_re[k] = cr;
    b.pole_coef_im[k] = ci;
    b.pole_re[k] = b.pole_im[k] = 0;
    double level;
    if (law_on && i < knock.law_modes.size()) {
      // The quadratic law replaces both the level offset and the contact term. With level_db -20,
      // s 2, q 0.5 and d 2 the level is -20 + 4 + 2 = -14 dB.
      level = e.level_db + knock.law_modes[i].s * d + knock.law_modes[i].q * d * d;
    } else {
      level = e.level_db + level_offset_db + contact_term(contact, e.hz);
    }
    b.pole_gain[k] = static_cast<float>(e.polarity * std::pow(10.0, level / 20));
    // Without an image both sides take the imaginary part at unit gain, which matches the mono
    // path of the run loop.
    const PianoQuad out = i < row.knock_image.size() ? row.knock_image[i] : PianoQuad{0, 1, 0, 1};
    for (int c = 0; c < 4; ++c) b.pole_out[c][k] = out[c];
  }
  for (std::size_t i = 0; i < knock.noise.size() && b.band_count < kBankBands; ++i) {
    const PianoKnockEntry& e = knock.noise[i];
    if (!(e.hz < limit)) continue;
    const std::size_t k = b.band_count++;
    // Each band is a third of an octave wide. Three equal stages in series narrow the bandwidth to
    // about 0.51 of a single stage, so each stage is made wider by that factor. At 1000 Hz and 48
    // kHz a stage is about 454 Hz wide, giving a radius near 0.971.
    const double radius = std::min(
        std::exp(-kPi * e.hz * (std::exp2(1.0 / 6) - std::exp2(-1.0 / 6)) / 0.51 / sr), 0.9999);
    const double w = kTwoPi * e.hz / sr;
    b.band_coef_re[k] = static_cast<float>(radius * std::cos(w));
    b.band_coef_im[k] = static_cast<float>(radius * std::sin(w));
    for (int s = 0; s < 6; ++s) b.band_stage[s][k] = b.band_stage2[s][k] = 0;
    double level;
    if (law_on && i < knock.law_noise.size()) {
      level = e.level_db + knock.law_noise[i].s * d + knock.law_noise[i].q * d * d;
    } else {
      level = e.level_db + level_offset_db + contact_term(contact, e.hz);
    }
    // The bands are fed by noise and not by the pulse itself, so the pulse's spectrum has to be
    // put into the gain here. The poles get it from being driven by the pulse.
    b.band_gain[k] = static_cast<float>(std::pow(10.0, level / 20) *
                                        std::max(pulse_band_level(e.hz, pulse_s), 1e-6));
    b.band_env[k] = 0;
    b.band_decay[k] = static_cast<float>(std::exp(-kLn1000 / (double(e.t60_s) * sr)));
    const double b2 = radius * radius;
    // Scales the three-stage cascade to unit mean power for its complex output. The factor 3
    // offsets the variance of 1/3 of uniform noise in [-1, 1); the rest is the inverse of the
    // summed squared impulse response.
    b.band_norm[k] =
        static_cast<float>(std::sqrt(3.0 * std::pow(1.0 - b2, 5) / (1.0 + 4.0 * b2 + b2 * b2)));
    const PianoQuad out = i < row.noise_image.size() ? row.noise_image[i] : PianoQuad{1, 1, 1, 0};
    for (int c = 0; c < 4; ++c) b.band_out[c][k] = out[c];
  }
  // The run loop reads poles in lanes rounded up to 8, so leftovers of an earlier strike past the
  // count would sound unless cleared.
  const std::size_t pole_end = std::min(kBankPoles, (b.pole_count + 7) / 8 * 8);
  for (std::size_t k = b.pole_count; k < pole_end; ++k) {
    b.pole_re[k] = b.pole_im[k] = b.pole_coef_re[k] = b.pole_coef_im[k] = b.pole_gain[k] = 0;
    for (int c = 0; c < 4; ++c) b.pole_out[c][k] = 0;
  }
  zero_band_tail(b);
  b.pulse_clock = 0;
  // The old generator state is mixed into the seed, so repeated strikes of the same note do not
  // restart the same noise.
  b.noise_a = (std::uint32_t(note) ^ 0x297A2D39u) + b.noise_a * 739982445u;
  if (b.bank_stereo) {
    b.noise_b = (std::uint32_t(note) ^ 0x5851F42Du) + b.noise_b * 739982445u;
    // The sign selects the delayed side. At 48 kHz a lag of -0.0005 s becomes -24, so the left
    // channel is held back by 24 samples.
    const double w = std::round(sr * image.knock_lag_s);
    b.lag = static_cast<std::size_t>(std::min(std::fabs(w), 1023.0));
    b.lag_right = w >= 0;
    b.lag_ring.fill(0.0f);
    b.ring_pos = 0;
  }
}

// Adds to left and right instead of overwriting them. An armed bank stays silent, with its clocks
// stopped, until bank_wait is given a real delay.
void resonator_bank_run(ResonatorBank& b, float* left, float* right, std::size_t n) noexcept {
  if (!resonator_bank_has_content(b) || b.bank_wait == kBankArmed) return;
  // The wait may span several blocks. With a wait of 300 and blocks of 128, two blocks pass
  // untouched and the third starts at sample 44.
  std::size_t i0 = std::min<std::size_t>(b.bank_wait, n);
  b.bank_wait -= static_cast<std::uint32_t>(i0);
  const std::uint32_t big_n = std::max<std::uint32_t>(b.pulse_length, 1);
  const std::size_t poles = (b.pole_count + 7) / 8 * 8;
  const std::size_t bands = b.band_count;
  const bool stereo = b.bank_stereo;
  const std::size_t bands4 = (bands + 3) / 4 * 4;
  float noise_a[kBankBands] = {}, noise_b[kBankBands] = {};
  for (std::size_t s = i0; s < n; ++s) {
    float e = 0.0f, g = 0.0f;
    const bool in_pulse = b.pulse_clock < big_n;
    if (in_pulse) {
      const double k = b.pulse_clock + 0.5;
      // Raised-cosine pulse sampled at midpoints and divided by its length, so that its samples
      // sum to 1 for lengths of two or more. For length 4 they are about 0.073, 0.427, 0.427 and
      // 0.073.
      e = static_cast<float>((1.0 - std::cos(kTwoPi * k / big_n)) / big_n);
      // Running integral of the same pulse, rising from 0 to 1; it shapes the attack of the noise
      // bands.
      g = static_cast<float>(k / big_n - std::sin(kTwoPi * k / big_n) / kTwoPi);
      b.pulse_clock += 1;
    }
    // A pre-pulse splits the drive in two: pre_weight of it over pre_length samples, the remainder
    // over the main pulse that follows. Only e is replaced; the noise attack g keeps following
    // pulse_clock.
    if (b.pre_length > 0) {
      const std::uint32_t pl = b.pre_length;
      const std::uint32_t k = b.pre_clock;
      // The clock stops at its maximum, because wrapping to 0 would fire the pulses again.
      if (b.pre_clock != 0xFFFFFFFFu) b.pre_clock += 1;
      if (k < pl) {
        e = static_cast<float>(b.pre_weight * (1.0 - std::cos(kTwoPi * (k + 0.5) / pl)) / pl);
      } else if (k - pl < big_n) {
        e = static_cast<float>((1.0 - b.pre_weight) *
                               (1.0 - std::cos(kTwoPi * (double(k - pl) + 0.5) / big_n)) / big_n);
      } else {
        e = 0.0f;
      }
    }
    float yl = 0.0f, yr = 0.0f;
    // Poles, four lanes at a time over the zeroed tail.
    {
      V4 acc_l{}, acc_r{};
      const V4 drive = V4{} + e;
      for (std::size_t k = 0; k < poles; k += 4) {
        const V4 re = load4(&b.pole_re[k]), im = load4(&b.pole_im[k]);
        const V4 cr = load4(&b.pole_coef_re[k]), ci = load4(&b.pole_coef_im[k]);
        if (stereo) {
          acc_l += re * load4(&b.pole_out[0][k]) + im * load4(&b.pole_out[1][k]);
          acc_r += re * load4(&b.pole_out[2][k]) + im * load4(&b.pole_out[3][k]);
        } else {
          acc_l += im;
        }
        // The output above was taken from the old state, so a drive sample is heard one sample
        // later.
        store4(&b.pole_re[k], re * cr - im * ci + load4(&b.pole_gain[k]) * drive);
        store4(&b.pole_im[k], re * ci + im * cr);
      }
      yl = (acc_l[0] + acc_l[1]) + (acc_l[2] + acc_l[3]);
      yr = (acc_r[0] + acc_r[1]) + (acc_r[2] + acc_r[3]);
    }
    // Noise bands, four at a time; the lanes past the count hold zeros.
    if (bands > 0) {
      // The two generators are independent chains: stepping them in one
      // loop lets their latencies overlap.
      if (stereo) {
        for (std::size_t k = 0; k < bands; ++k) {
          noise_a[k] = xorshift(b.noise_a);
          // The second generator advances only for bands that mix in their own right-channel
          // noise.
          noise_b[k] = b.band_out[3][k] > 0 ? xorshift(b.noise_b) : 0.0f;
        }
      } else {
        for (std::size_t k = 0; k < bands; ++k) noise_a[k] = xorshift(b.noise_a);
      }
      V4 acc_l{}, acc_r{};
      for (std::size_t k = 0; k < bands4; k += 4) {
        const V4 s3 = load4(&b.band_stage[5][k]);
        if (stereo) {
          const V4 s3b = load4(&b.band_stage2[5][k]);
          acc_l += s3 * load4(&b.band_out[0][k]);
          acc_r += (load4(&b.band_out[2][k]) * s3 + load4(&b.band_out[3][k]) * s3b) *
                   load4(&b.band_out[1][k]);
        } else {
          acc_l += s3;
        }
        // The envelope follows the pulse integral up to about band_gain, then decays from the last
        // value reached.
        V4 env =
            in_pulse ? load4(&b.band_gain[k]) * g : load4(&b.band_env[k]) * load4(&b.band_decay[k]);
        store4(&b.band_env[k], env);
        const V4 cr = load4(&b.band_coef_re[k]), ci = load4(&b.band_coef_im[k]);
        const V4 drive = load4(&b.band_norm[k]) * env;
        // All six old values are loaded before a store, so each stage is fed its predecessor's
        // previous output. That adds a sample of delay per stage but leaves the magnitude response
        // unchanged.
        auto cascade = [&](std::array<std::array<float, kBankBands>, 6>& st, V4 x) {
          const V4 r1 = load4(&st[0][k]), i1 = load4(&st[1][k]), r2 = load4(&st[2][k]),
                   i2 = load4(&st[3][k]), r3 = load4(&st[4][k]), i3 = load4(&st[5][k]);
          store4(&st[4][k], r3 * cr - i3 * ci + r2);
          store4(&st[5][k], r3 * ci + i3 * cr + i2);
          store4(&st[2][k], r2 * cr - i2 * ci + r1);
          store4(&st[3][k], r2 * ci + i2 * cr + i1);
          store4(&st[0][k], r1 * cr - i1 * ci + x);
          store4(&st[1][k], r1 * ci + i1 * cr);
        };
        cascade(b.band_stage, drive * load4(&noise_a[k]));
        if (stereo) cascade(b.band_stage2, drive * load4(&noise_b[k]));
      }
      yl += (acc_l[0] + acc_l[1]) + (acc_l[2] + acc_l[3]);
      yr += (acc_r[0] + acc_r[1]) + (acc_r[2] + acc_r[3]);
    }
    if (!stereo) {
      left[s] += yl;
      right[s] += yl;
      continue;
    }
    if (b.lag > 0) {
      float& lagged = b.lag_right ? yr : yl;
      b.lag_ring[b.ring_pos] = lagged;
      // Reads the value written lag samples ago. The ring was zeroed at setup, so the delayed side
      // starts with silence.
      lagged = b.lag_ring[(b.ring_pos + kLagRing - b.lag) % kLagRing];
      b.ring_pos = (b.ring_pos + 1) % kLagRing;
    }
    left[s] += yl;
    right[s] += yr;
  }
}

// Removal moves the last entry into the gap, so the order of entries is not kept. Run this only
// after the pulse has driven the bank: poles still at rest before it look just like ones that have
// died away.
void resonator_piano_prune_modes(ResonatorBank& b) noexcept {
  std::size_t i = 0;
  while (i < b.pole_count) {
    const float e = b.pole_re[i] * b.pole_re[i] + b.pole_im[i] * b.pole_im[i];
    // Squared magnitude, so the threshold is an amplitude of 1e-7.
    if (e < 1e-14f) {
      // The index stays put after a removal, because the entry moved in has not been tested yet.
      const std::size_t last = --b.pole_count;
      b.pole_re[i] = b.pole_re[last];
      b.pole_im[i] = b.pole_im[last];
      b.pole_coef_re[i] = b.pole_coef_re[last];
      b.pole_coef_im[i] = b.pole_coef_im[last];
      b.pole_gain[i] = b.pole_gain[last];
      for (int c = 0; c < 4; ++c) b.pole_out[c][i] = b.pole_out[c][last];
    } else {
      ++i;
    }
  }
  const std::size_t end = std::min(kBankPoles, (b.pole_count + 7) / 8 * 8);
  for (std::size_t k = b.pole_count; k < end; ++k) {
    b.pole_re[k] = b.pole_im[k] = b.pole_coef_re[k] = b.pole_coef_im[k] = b.pole_gain[k] = 0;
    for (int c = 0; c < 4; ++c) b.pole_out[c][k] = 0;
  }
  std::size_t j = 0;
  while (j < b.band_count) {
    // A band goes only when its envelope and the stages of both cascades are quiet, as the filters
    // ring on after the envelope has faded.
    bool quiet = b.band_env[j] < 1e-7f;
    for (int s = 0; s < 6 && quiet; s += 2) {
      const float e1 =
          b.band_stage[s][j] * b.band_stage[s][j] + b.band_stage[s + 1][j] * b.band_stage[s + 1][j];
      const float e2 = b.band_stage2[s][j] * b.band_stage2[s][j] +
                       b.band_stage2[s + 1][j] * b.band_stage2[s + 1][j];
      quiet = e1 < 1e-14f && e2 < 1e-14f;
    }
    if (!quiet) {
      ++j;
      continue;
    }
    const std::size_t last = --b.band_count;
    for (int s = 0; s < 6; ++s) {
      b.band_stage[s][j] = b.band_stage[s][last];
      b.band_stage2[s][j] = b.band_stage2[s][last];
    }
    b.band_coef_re[j] = b.band_coef_re[last];
    b.band_coef_im[j] = b.band_coef_im[last];
    b.band_gain[j] = b.band_gain[last];
    b.band_env[j] = b.band_env[last];
    b.band_decay[j] = b.band_decay[last];
    b.band_norm[j] = b.band_norm[last];
    for (int c = 0; c < 4; ++c) b.band_out[c][j] = b.band_out[c][last];
  }
  zero_band_tail(b);
}

}  // namespace vorn
