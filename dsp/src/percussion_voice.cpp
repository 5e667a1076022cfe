/*
 * Synthesizes drum hits, or plays recorded ones, one output frame at a time. Creation designs the
 * decimation filter and the sample table; a start turns a pad, a gain and a seed into per-sample
 * coefficients and clears the running state. A synthesized frame makes two samples at twice the
 * output rate, puts them in a ring, decimates them, then applies high-pass, DC removal, level,
 * choke and pan. A recorded hit reuses the same output settings and takes the ring only when
 * driven. A voice must be created before it is started, and it yields silence until a start
 * succeeds.
 */
#include "dsp/src/percussion_voice.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vorn {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr float kPiF = 3.14159265f;
constexpr float kButterworthK = 1.4144272f;
constexpr float kLn1000 = 6.9077554f;  // a fall of 60 dB

// The power series of I0; 40 terms suffice for the decimator window's argument of at most 8.
double bessel_i0(double x) {
  const double q = (x / 2) * (x / 2);
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 40; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

// Mixes the bits of a 64-bit counter value; Draws supplies the counter.
uint64_t splitmix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The per-hit draws u1, u2, .. in 0..1.
struct Draws {
  uint64_t base;
  // Stateless: a seed and an index k give the same draw in whatever order they are asked for. The
  // shift keeps 24 bits, so the value is below 1 and converts to float exactly.
  double operator()(uint64_t k) const {
    return static_cast<double>(splitmix64(base + k * 0x9e3779b97f4a7c15ull) >> 40) * 0x1p-24;
  }
};

// The per-sample multiplier that falls 60 dB in the given time: 0.2 s at 96 kHz is 19200 samples,
// giving exp(-6.9078 / 19200) = 0.99964. The floor keeps a zero time from dividing by zero.
float radius(float seconds, float rs) {
  return std::exp(-kLn1000 / (std::max(seconds, 1e-5f) * rs));
}

PadFilter design(float fc, float rate, float k) {
  // The tangent below runs away at half the rate, so the frequency is held under it.
  fc = std::clamp(fc, 1.0f, 0.45f * rate);
  PadFilter f;
  f.on = 1;
  f.k = k;
  const float g = std::tan(kPiF * fc / rate);
  f.a1 = 1.0f / (1.0f + g * (g + k));
  f.a2 = g * f.a1;
  f.a3 = g * f.a2;
  return f;
}

// Damping is 1 / Q. The band output of svf peaks at Q, so a higher Q is also louder at the centre.
float q_k(float q) { return 1.0f / std::max(q, 0.05f); }

struct FilterOut {
  float low, band, high;
};

// One tick gives all three outputs. They are computed from the old integrator states, which are
// replaced afterwards.
inline FilterOut svf(PadFilter& f, float x) noexcept {
  const float t = x - f.ic2;
  const float band = f.a1 * f.ic1 + f.a2 * t;
  const float low = f.ic2 + f.a2 * f.ic1 + f.a3 * t;
  f.ic1 = 2 * band - f.ic1;
  f.ic2 = 2 * low - f.ic2;
  return {low, band, x - f.k * band - low};
}

inline float highpass(PadFilter& f, float x) noexcept { return f.on ? svf(f, x).high : x; }

// Sine and cosine of |x| <= pi by polynomials, renormalised so that
// cos^2 + sin^2 = 1 holds and the rotations they feed neither grow nor fade.
inline void sincos_poly(float x, float& s, float& c) noexcept {
  // Folds the angle into +-pi/2, where the polynomials are accurate: 2.0 becomes 1.1416, with the
  // same sine and the opposite cosine.
  float sign_c = 1.0f;
  if (x > 1.5707964f) {
    x = kPiF - x;
    sign_c = -1.0f;
  } else if (x < -1.5707964f) {
    x = -kPiF - x;
    sign_c = -1.0f;
  }
  const float z = x * x;
  s = x * (1.0f + z * (-1.6666667e-1f + z * (8.3333333e-3f + z * (-1.9841270e-4f +
                                                                  z * (2.7557319e-6f + z * -2.5052108e-8f)))));
  c = 1.0f + z * (-0.5f + z * (4.1666667e-2f + z * (-1.3888889e-3f + z * (2.4801587e-5f +
                                                                      z * (-2.7557319e-7f + z * 2.0876757e-9f)))));
  c *= sign_c;
  // One Newton step towards 1 / sqrt(s^2 + c^2), accurate because the sum is already close to 1.
  const float n = (3.0f - (s * s + c * c)) * 0.5f;
  s *= n;
  c *= n;
}

inline float exp2_poly(float e) noexcept {
  // Keeps the exponent field built below within 1..254, the normal floats.
  e = std::clamp(e, -126.0f, 127.99f);
  const float fl = std::floor(e);
  const float f = e - fl;
  const float p =
      1.0f + f * (0.6931472f + f * (0.2402265f + f * (0.05550411f + f * (0.00961813f + f * 0.00133336f))));
  // The whole part goes straight into the float's exponent and the polynomial supplies the
  // fraction: 3.5 gives 8 x 1.4142 = 11.31.
  const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(fl) + 127) << 23;
  return p * std::bit_cast<float>(bits);
}

// Smooths a jump from -1 to 1 at phase 0. The correction rises to +1 just before the edge and
// starts from -1 just after it, so the corrected wave meets at 0. dt must stay below 0.5, or the
// two zones overlap.
inline float blep(float x, float dt) noexcept {
  if (x < dt) {
    const float u = x / dt;
    return 2 * u - u * u - 1;
  }
  if (x > 1 - dt) {
    const float u = (x - 1) / dt;
    return u * u + 2 * u + 1;
  }
  return 0.0f;
}

// Keeps percussion_pad_frame out of its sample branch after a rejected start. It leaves `sounding`
// alone.
void clear_sample_state(PercussionVoice& v) noexcept {
  v.reader.playing = 0;
  v.sample_mode = 0;
  v.stereo_sample = 0;
}

// One synthesized sample at the synthesis rate.
inline float internal_sample(PercussionVoice& v) noexcept {
  // The order matters: the noise is modulated by the body, so x must hold the body alone when the
  // noise is made.
  float x = 0.0f;
  if (v.modal_on) {
    float kick = 0.0f;
    if (v.counter < v.modal_length) {
      // A raised-cosine strike, produced by rotating a vector instead of calling cosine. Its
      // samples add up to 1 whatever its length, so a longer strike softens the onset without
      // adding level.
      kick = (v.kick_re + 1.0f) * v.kick_gain;
      const float re = v.kick_cos * v.kick_re - v.kick_sin * v.kick_im;
      v.kick_im = v.kick_sin * v.kick_re + v.kick_cos * v.kick_im;
      v.kick_re = re;
    }
    // A start clears sweep_done even for a sweep of 0, so this runs at least once and sets the
    // rotations. They are frozen when the remaining sweep drops under 0.001 semitones.
    if (!v.sweep_done) {
      const float r = v.pitch_base * exp2_poly(v.pitch_sweep / 12.0f);
      v.pitch_sweep *= v.pitch_sweep_decay;
      for (PadMode& m : v.modes) {
        if (!(m.gain > 0.0f)) continue;
        // The cap is 0.9 pi, or 0.45 of the synthesis rate; it also keeps the angle inside the
        // range of sincos_poly.
        sincos_poly(std::min(m.ratio * r, 2.8274333f), m.sin, m.cos);
      }
      v.sweep_done = std::fabs(v.pitch_sweep) < 0.001f;
    }
    for (PadMode& m : v.modes) {
      if (!(m.gain > 0.0f)) continue;
      // The strike feeds the real part while the imaginary part is heard, so a mode starts from
      // zero without a click. The old re is still needed for im, hence the temporary.
      const float re = (m.cos * m.re - m.sin * m.im) * m.decay + kick;
      m.im = (m.sin * m.re + m.cos * m.im) * m.decay;
      m.re = re;
      x += m.gain * m.im;
    }
  }
  if (v.noise_on || v.ring_on) {
    // One xorshift draw feeds both the noise layer and the click. The state must not be 0, which
    // this generator cannot leave.
    uint32_t s = v.noise_state;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    v.noise_state = s;
    const float n = static_cast<float>(static_cast<int32_t>(s)) * 0x1p-31f;
    if (v.noise_on) {
      // A new burst climbs from wherever the envelope stands, not from 0. The first onset is 0, so
      // the first burst begins on the first sample.
      if (v.burst < v.bursts && v.counter >= v.burst_at[v.burst]) {
        v.burst += 1;
        v.attack = 1;
      }
      if (v.attack) {
        v.noise_env += v.attack_step;
        if (v.noise_env >= 1.0f) {
          v.noise_env = 1.0f;
          v.attack = 0;
        }
      } else {
        // The short burst decay applies while more bursts are due. After the last one the noise
        // falls with its own decay; with a single burst that is from the start.
        v.noise_env *= v.burst < v.bursts ? v.burst_decay : v.final_decay;
      }
      float c = n;
      // The wires follow the body: at full depth the noise gain is 0.46 while the body is silent
      // and 2.01 once |x| reaches 1 / 2.6 = 0.385.
      if (v.noise_mod > 0.0f)
        c = n * (1.0f + v.noise_mod * (1.55f * std::min(2.6f * std::fabs(x), 1.0f) - 0.54f));
      if (v.noise_hp.on) c = svf(v.noise_hp, c).high;
      if (v.noise_bp.on) c = svf(v.noise_bp, c).band * v.noise_bp_gain;
      if (v.noise_lp.on) c = svf(v.noise_lp, c).low;
      // The envelope comes after the filters, so their ringing does not blur the bursts.
      x += v.noise_env * c * v.noise_level;
    }
    if (v.ring_on) {
      float re = (v.ring_cos * v.ring_re - v.ring_sin * v.ring_im) * v.ring_decay;
      const float im = (v.ring_sin * v.ring_re + v.ring_cos * v.ring_im) * v.ring_decay;
      // One unit impulse starts the click's decaying rotation. As with the body, the imaginary
      // part is heard, so it begins at zero.
      if (v.counter == 0) re += 1.0f;
      v.ring_re = re;
      v.ring_im = im;
      x += im * v.ring_gain + n * v.ring_noise * v.ring_env;
      v.ring_env *= v.ring_decay;
    }
  }
  if (v.osc_on) {
    float b = 0.0f;
    for (int i = 0; i < v.osc_count; ++i) {
      const float t = v.osc_phase[i];
      const float dt = v.osc_step[i];
      const float naive = t < 0.5f ? 1.0f : -1.0f;
      // The phase measured from the falling edge at 0.5. The rising edge adds its correction and
      // the falling edge subtracts one.
      const float t2 = t < 0.5f ? t + 0.5f : t - 0.5f;
      b += naive + blep(t, dt) - blep(t2, dt);
      float next = t + dt;
      // One subtraction is enough, since the step is at most 0.45.
      if (next >= 1.0f) next -= 1.0f;
      v.osc_phase[i] = next;
    }
    float p1 = highpass(v.metal_hp2, highpass(v.metal_hp1, b));
    if (v.metal_bp.on) p1 = svf(v.metal_bp, p1).band * v.path1_bp_gain;
    // The low path taps the raw oscillators, not the high-passed signal of the first path.
    const float p2 = svf(v.low_bp, highpass(v.low_hp, b)).band;
    x += p2 * v.path2_level * v.path2_gain * v.path2_env + p1 * v.path1_level * v.path1_env;
    v.path1_env *= v.path1_decay;
    v.path2_env *= v.path2_decay;
  }
  // Counts synthesis samples, so it grows by two per output frame.
  v.counter += 1;
  // Subtracting the shaped bias keeps silence at 0, and the gain restores the level that shaping
  // changed.
  if (v.drive > 1.0f) x = (pad_shape(v.drive * (x + v.drive_bias)) - v.drive_offset) * v.drive_gain;
  return x;
}

inline float decimate(const PercussionVoice& v, int channel) noexcept {
  // A 63-tap half-band filter. Its even taps beside the centre are zero, so 16 mirrored pairs at
  // odd offsets 1..31 suffice. The centre lies 31 samples behind the newest, a delay of 15.5
  // output frames. The masks need kPadRing to be a power of two, and the ring must hold at least
  // 63 samples.
  const float* ring = v.ring[channel];
  const uint64_t p = (v.ring_pos + kPadRing - 1) & (kPadRing - 1);
  const uint64_t c = (p + kPadRing - 31) & (kPadRing - 1);
  float out = v.fir_center * ring[c];
  for (uint64_t k = 1; k <= 16; ++k) {
    const uint64_t o = 2 * k - 1;
    out += v.fir[k - 1] * (ring[(c + kPadRing - o) & (kPadRing - 1)] + ring[(c + o) & (kPadRing - 1)]);
  }
  return out;
}

// The choke fade; false once it has run out (the pad is then stopped).
inline bool choke_fade(PercussionVoice& v, float& gain) noexcept {
  gain = 1.0f;
  if (!v.choking) return true;
  v.choke_level -= v.choke_step;
  if (v.choke_level <= 0.0f) {
    percussion_pad_stop(v);
    return false;
  }
  float s, c;
  sincos_poly((v.choke_level - 1.0f) * (kPiF / 2), s, c);
  // The squared cosine turns a linear ramp into a smooth fade with flat ends: level 1 gives 1, 0.5
  // gives 0.5 and 0 gives 0.
  gain = c * c;
  return true;
}

}  // namespace

// A rational approximation of tanh. At the clamp limits it is 3 x 36 / 108 = 1 exactly, so it
// saturates without a step.
float pad_shape(float x) noexcept {
  const float y = std::clamp(x, -3.0f, 3.0f);
  return y * (27.0f + y * y) / (27.0f + 9.0f * y * y);
}

// Allocates the sample table, so this belongs outside the audio thread. Rates outside 8..384 kHz
// are refused.
EngineResult<PercussionVoice> percussion_voice_new(double sample_rate) {
  if (!std::isfinite(sample_rate) || sample_rate < 8000.0 || sample_rate > 384000.0)
    return engine_fail<PercussionVoice>(EngineError::InvalidSampleRate);
  PercussionVoice v;
  v.sr = static_cast<float>(sample_rate);
  v.rs = static_cast<float>(2.0 * sample_rate);
  double h[16];
  double sum = 0.0;
  const double i0_8 = bessel_i0(8.0);
  for (int k = 0; k < 16; ++k) {
    const double i = 2.0 * k + 1.0;
    const double r = i / 31.0;
    // Odd taps of a windowed sinc at half the band; the centre tap is 0.5.
    h[k] = std::sin(kPi * i / 2) / (kPi * i) * bessel_i0(8.0 * std::sqrt(1.0 - r * r)) / i0_8;
    sum += h[k];
  }
  // Centre plus both mirrored sides, so that the filter passes DC with gain 1.
  const double norm = 0.5 + 2.0 * sum;
  for (int k = 0; k < 16; ++k) v.fir[k] = static_cast<float>(h[k] / norm);
  v.fir_center = static_cast<float>(0.5 / norm);
  v.reader = percussion_sample_new();
  // A pole for a DC blocker of about 5 Hz: 0.99935 at 48 kHz.
  v.dc_coeff = static_cast<float>(1.0 - 2.0 * kPi * 5.0 / sample_rate);
  // A choke lasts 4 ms, 192 frames at 48 kHz.
  v.fade_step = static_cast<float>(1.0 / (0.004 * sample_rate));
  return engine_ok(std::move(v));
}

bool percussion_voice_start(PercussionVoice& v, const PercussionPad& pad, float gain,
                            uint32_t seed) noexcept {
  // A rejected start silences the voice instead of leaving the previous hit running.
  if (!std::isfinite(gain) || !percussion_pad_is_valid(pad)) {
    clear_sample_state(v);
    v.sounding = 0;
    return false;
  }
  const float rs = v.rs;
  // Draw 1 sets the pitch, 2 the level, 3 the decay, 4..10 the burst gaps and 11..16 the
  // oscillator phases. A new use needs an index of its own, or it will move together with an old
  // one.
  const Draws u{0x5851f42d4c957f2dull ^ seed};
  const float x = std::clamp(gain, 0.0f, 1.0f);
  // How far the hit falls short of full strength. At gain 1 the response terms built on it vanish.
  const float soft = 1.0f - x;
  const float detune =
      static_cast<float>(std::exp2((2 * u(1) - 1) * pad.variation_cents / 1200.0));
  // Gain 0.5 with curve 1.5 gives 0.5^1.5 = 0.354, before the random part in dB.
  const float hit = static_cast<float>(std::pow(10.0, pad.variation_db * (2 * u(2) - 1) / 20.0)) *
                    std::pow(std::max(x, 1e-4f), pad.response_curve);
  // Stays positive within the valid ranges: at worst 0.05 x 0.5 = 0.025.
  const float decay = (1.0f - pad.response_decay * soft) *
                      static_cast<float>((2 * u(3) - 1) * pad.variation_decay + 1.0);
  // Scales the filter and click frequencies: at gain 0.5 with a tone response of 1 they drop to
  // 2^-0.5 = 0.71.
  const float bright = std::exp2(-pad.response_tone * soft);
  const float noise_gain = std::pow(10.0f, pad.response_noise_db * soft / 20.0f);

  v.counter = 0;
  // A hard limit of 12 s, whatever the decays say.
  v.max_length = static_cast<uint32_t>(12.0f * rs);

  // Body.
  v.pitch_base = static_cast<float>(2.0 * kPi * pad.body_hz * detune / rs);
  v.pitch_sweep = pad.body_sweep * (1.0f - pad.response_sweep * soft);
  // A time constant, not a 60 dB time: the sweep falls to 1/e of its depth in body_sweep_time.
  v.pitch_sweep_decay = std::exp(-1.0f / (pad.body_sweep_time * rs));
  v.sweep_done = 0;
  v.modes[0] = PadMode{0, 0, radius(pad.body_decay * decay, rs), pad.body_level * hit, 1.0f, 1, 0};
  for (int i = 0; i < 2; ++i) {
    // The two partials have levels of their own; body_level acts on the fundamental alone.
    const PercussionMode& m = pad.body_partials[i];
    v.modes[i + 1] = PadMode{0, 0, radius(m.decay * decay, rs), m.level * hit, m.ratio, 1, 0};
  }
  // A strike of 0 s still needs one sample, or nothing would excite the body.
  const uint32_t length = std::max<uint32_t>(static_cast<uint32_t>(std::lround(pad.body_strike * rs)), 1);
  v.modal_length = length;
  v.kick_cos = static_cast<float>(std::cos(2.0 * kPi / length));
  v.kick_sin = static_cast<float>(std::sin(2.0 * kPi / length));
  // Starts half a step past -pi, which centres the pulse. For length 1 the angle is 0 and the
  // cosine 1, so (1 + 1) x 0.5 gives the same total of 1.
  const double angle = kPi / length - kPi;
  v.kick_re = static_cast<float>(std::cos(angle));
  v.kick_im = static_cast<float>(std::sin(angle));
  v.kick_gain = length == 1 ? 0.5f : 1.0f / static_cast<float>(length);
  v.modal_on = v.modes[0].gain > 0.0f || v.modes[1].gain > 0.0f || v.modes[2].gain > 0.0f;

  // Noise.
  uint32_t state = seed ^ 0x9e3779b9u;
  v.noise_state = state == 0 ? 1 : state;
  v.noise_level = pad.noise_level * hit * noise_gain;
  // Without a body the wires would just hold the noise at a reduced gain, so they are switched
  // off. Needs modal_on from above.
  v.noise_mod = v.modal_on ? pad.wires : 0.0f;
  v.attack_step = 1.0f / std::max(pad.noise_attack * rs, 1.0f);
  v.final_decay = radius(pad.noise_decay * decay, rs);
  v.burst_decay = radius(pad.noise_burst_decay, rs);
  v.bursts = std::min<uint8_t>(pad.noise_bursts, 8);
  v.burst = 0;
  v.attack = 0;
  v.noise_env = 0.0f;
  v.burst_at[0] = 0;
  double onset = 0.0;
  for (int k = 1; k <= 7; ++k) {
    // Each gap varies by 15 % either way: 10 ms becomes 8.5 to 11.5 ms. The gaps add up, so the
    // onsets keep their order.
    onset += pad.noise_spacing * (1.0 + 0.15 * (2 * u(3 + k) - 1));
    v.burst_at[k] = static_cast<uint32_t>(rs * onset);
  }
  v.noise_hp = pad.noise_highpass > 0.0f ? design(pad.noise_highpass * bright, rs, kButterworthK)
                                         : PadFilter{};
  v.noise_bp = pad.noise_bandpass > 0.0f ? design(pad.noise_bandpass * bright, rs, q_k(pad.noise_q))
                                         : PadFilter{};
  // A low-pass at or above 0.45 of the synthesis rate is left out instead of being clamped down to
  // it.
  v.noise_lp = pad.noise_lowpass > 0.0f && pad.noise_lowpass * bright < 0.45f * rs
                   ? design(pad.noise_lowpass * bright, rs, kButterworthK)
                   : PadFilter{};
  v.noise_bp_gain = 1.0f;
  v.noise_on = v.noise_level > 0.0f;

  // Metal.
  v.osc_count = std::clamp<uint8_t>(pad.metal_ratio_count, 1, 6);
  for (int i = 0; i < 6; ++i) {
    v.osc_step[i] = std::min(pad.metal_hz * pad.metal_ratios[i] * detune, 0.45f * rs) / rs;
    // Random starting phases keep the squares from lining up in the same way at each hit.
    v.osc_phase[i] = static_cast<float>(u(11 + i));
  }
  // Divided by the oscillator count, so adding oscillators does not raise the sum's ceiling.
  v.path1_level = pad.metal_level * hit / v.osc_count;
  v.path2_level = 1.0f;
  v.path2_gain = pad.metal_low_level * hit / v.osc_count;
  v.path1_env = v.path2_env = 1.0f;
  v.path1_decay = radius(pad.metal_decay * decay, rs);
  v.path2_decay = radius(pad.metal_low_decay * decay, rs);
  v.path1_bp_gain = 1.0f;
  if (pad.metal_highpass > 0.0f) {
    // Two second-order sections with these dampings form a fourth-order Butterworth high-pass, so
    // both must use the same frequency.
    v.metal_hp1 = design(pad.metal_highpass * bright, rs, 1.8477458f);
    v.metal_hp2 = design(pad.metal_highpass * bright, rs, 0.7653452f);
  } else {
    v.metal_hp1 = v.metal_hp2 = PadFilter{};
  }
  v.metal_bp = pad.metal_bandpass > 0.0f ? design(pad.metal_bandpass * bright, rs, q_k(pad.metal_q))
                                         : PadFilter{};
  // The low path has no off switch for its filters: a frequency of 0 is taken as 20 Hz. Its
  // high-pass sits an octave below the band centre.
  const float low = std::max(pad.metal_low_bandpass, 20.0f) * bright;
  v.low_bp = design(low, rs, q_k(pad.metal_q));
  v.low_hp = design(low / 2, rs, kButterworthK);
  v.osc_on = v.path1_level > 0.0f || v.path2_gain > 0.0f;

  // Click.
  const float w = static_cast<float>(2.0 * kPi * std::min(pad.click_hz * bright, 0.45f * rs) / rs);
  v.ring_sin = std::sin(w);
  v.ring_cos = std::cos(w);
  v.ring_re = v.ring_im = 0.0f;
  v.ring_decay = radius(pad.click_decay, rs);
  // The click gains an extra square root of the gain, so it fades faster than the other layers on
  // soft hits.
  const float click = std::sqrt(x) * hit * pad.click_level;
  v.ring_gain = (1.0f - pad.click_noise) * click;
  v.ring_noise = pad.click_noise * click;
  v.ring_env = 1.0f;
  v.ring_on = pad.click_level > 0.0f;

  // Output stage.
  const float g = 9.0f * pad.drive * pad.drive + 1.0f;
  // Bias acts through the shaper, so it is dropped when there is no drive.
  const float b = pad.drive > 0.0f ? pad.bias : 0.0f;
  v.drive = g;
  v.drive_bias = b;
  v.drive_offset = pad_shape(g * b);
  // Brings an input of 1 back to an output of 1. With drive 1 and bias 0.5 both shaped values
  // saturate at 1 and their difference is 0; the floor then limits the gain to 10.
  v.drive_gain =
      pad.drive > 0.0f ? 1.0f / std::max(pad_shape(g * (1 + b)) - pad_shape(g * b), 0.1f) : 1.0f;
  // Designed for the output rate, because it runs after the decimator.
  v.out_filter = pad.highpass > 0.0f ? design(pad.highpass, v.sr, kButterworthK) : PadFilter{};
  v.output_gain = pad.level;
  // Equal-power pan: centre is pi/4, giving 0.707 on both sides.
  const float pan_angle = (pad.pan + 1.0f) * kPiF / 4;
  v.pan_mono[0] = std::cos(pan_angle);
  v.pan_mono[1] = std::sin(pan_angle);
  v.dc_x = v.dc_y = 0.0f;
  v.choking = 0;
  v.choke_level = 1.0f;
  v.tail[0] = v.tail[1] = 0.0f;
  v.last[0] = v.last[1] = 0.0f;
  v.flush_count = 0;

  // Old samples would otherwise leak into the new hit through the decimator. The second channel is
  // cleared where a recorded hit starts.
  std::fill(std::begin(v.ring[0]), std::end(v.ring[0]), 0.0f);
  v.ring_pos = 0;
  v.sample_mode = 0;
  v.sounding = 1;
  return true;
}

bool percussion_voice_trigger_sample(PercussionVoice& v, const PercussionPad& pad,
                                     const PercussionSampleRef& s, uint64_t frames,
                                     uint8_t layout, float gain, uint32_t seed) noexcept {
  auto within = [](float x, float lo, float hi) { return std::isfinite(x) && x >= lo && x <= hi; };
  if (!within(s.rate, 0.25f, 4.0f) || !within(s.length, 0.0f, 1.0f) || !within(s.tone, 0.0f, 1.0f) ||
      !within(s.curve, 0.1f, 6.0f) || frames < 2) {
    clear_sample_state(v);
    return false;
  }
  // A pad with no sound source of its own, used to run percussion_voice_start for the output
  // stage. Its bias stays 0, so the sample branch of percussion_pad_frame can shape without bias
  // or offset. Variation is 0, so recorded hits do not differ by seed.
  PercussionPad silent;
  silent.metal_level = silent.metal_low_level = silent.body_level = 0.0f;
  silent.body_partials[0].level = silent.body_partials[1].level = 0.0f;
  silent.click_level = silent.noise_level = 0.0f;
  silent.drive = pad.drive;
  silent.level = pad.level;
  silent.pan = pad.pan;
  silent.response_curve = s.curve;
  silent.response_tone = 1.0f;
  silent.response_decay = 0.25f;
  silent.response_sweep = 0.4f;
  silent.response_noise_db = 0.0f;
  silent.variation_cents = silent.variation_db = silent.variation_decay = 0.0f;
  if (!percussion_voice_start(v, silent, gain, seed)) return false;

  const bool driven = pad.drive > 0.0f;
  // Length 0.5 and above plays everything; 0.25 starts the fade at 2^-2.5 = 18 % of the sample,
  // and 0 at 1/32.
  const float fade_at = s.length >= 0.5f ? 1.0f : std::exp2(-10.0f * (0.5f - s.length));
  const float level = std::pow(std::max(std::clamp(gain, 0.0f, 1.0f), 1e-4f), s.curve);
  // A driven sample is read twice per frame so that the shaper's harmonics can be filtered out;
  // the reader's rate must match.
  percussion_voice_setup(v.reader, frames, layout == kSampleStereo ? 1 : 0, s.rate, driven ? 2 : 1,
                         driven ? v.rs : v.sr, fade_at, s.tone, level);
  // Has to follow percussion_voice_start, which resets the mode.
  v.sample_mode = 1;
  v.stereo_sample = layout == kSampleStereo;
  std::fill(std::begin(v.ring[1]), std::end(v.ring[1]), 0.0f);
  // The decimator's delay still holds sound once the reader has ended.
  v.flush_count = driven ? static_cast<uint32_t>(kPadRing) : 0;
  const float pan = std::clamp(std::isfinite(pad.pan) ? pad.pan : 0.0f, -1.0f, 1.0f);
  // A balance, not the mono pan law: the centre leaves both channels at 1 and turning to one side
  // fades the other.
  v.pan_stereo[0] = pan > 0.0f ? std::cos(kPiF / 2 * pan) : 1.0f;
  v.pan_stereo[1] = pan < 0.0f ? std::cos(kPiF / 2 * -pan) : 1.0f;
  return true;
}

std::vector<PercussionVoice> percussion_voices_from_template(const PercussionVoice& voice, uint64_t n) {
  std::vector<PercussionVoice> list;
  list.reserve(n);
  for (uint64_t i = 0; i < n; ++i) list.push_back(voice);
  return list;
}

void percussion_voices_extend(std::vector<PercussionVoice>& list, uint64_t n,
                              const PercussionVoice& voice) {
  if (n == 0) return;
  // May move the list's elements, so `voice` must not refer to one of them.
  list.reserve(list.size() + n);
  for (uint64_t i = 0; i < n; ++i) list.push_back(voice);
}

EngineResult<std::vector<PercussionVoice>> percussion_voices_new(double sample_rate, uint64_t count) {
  // One template is built and copied, so the costly table is made once and shared.
  EngineResult<PercussionVoice> v = percussion_voice_new(sample_rate);
  if (!v.ok()) return EngineResult<std::vector<PercussionVoice>>{{}, v.status};
  return engine_ok(percussion_voices_from_template(v.value, count));
}

void percussion_voices_trigger(std::vector<PercussionVoice>& voices, uint64_t index,
                               const PercussionPad* pad, const PercussionSampleStart& sample,
                               double gain, uint32_t seed) noexcept {
  // The index is not checked; the caller must keep it below the size of `voices`.
  PercussionVoice& v = voices[index];
  // Stops first, so a null pad or a rejected sample leaves the voice silent.
  percussion_pad_stop(v);
  if (pad == nullptr) return;
  if (sample.layout == kSampleNone)
    percussion_voice_start(v, *pad, static_cast<float>(gain), seed);
  else
    percussion_voice_trigger_sample(v, *pad, sample.ref, sample.frames, sample.layout,
                                    static_cast<float>(gain), seed);
}

bool percussion_note_params_ok(const PercussionNoteParams& p) noexcept {
  // A double such as 1e300 is finite but overflows the float it is later narrowed to, so both
  // forms are tested.
  auto single = [](double x) { return std::isfinite(x) && std::isfinite(static_cast<float>(x)); };
  if (!single(p.attack) || !single(p.level) || !single(p.release) || !single(p.velocity)) return false;
  if (!(p.attack > 0.0) || !(p.level >= 0.0) || !(p.release > 0.0)) return false;
  if (!(p.velocity >= 0.0 && p.velocity <= 1.0)) return false;
  // The pad is checked only when it is to sound, and a sample is refused without a sounding pad.
  if (p.sounding && !percussion_pad_is_valid(p.pad)) return false;
  if (!p.has_sample) return true;
  auto within = [](float x, float lo, float hi) { return std::isfinite(x) && x >= lo && x <= hi; };
  const PercussionSampleRef& s = p.sample;
  return p.sounding && within(s.rate, 0.25f, 4.0f) && within(s.length, 0.0f, 1.0f) &&
         within(s.tone, 0.0f, 1.0f) && within(s.curve, 0.1f, 6.0f);
}

// Leaves filters and rings as they are; the next start resets them.
void percussion_pad_stop(PercussionVoice& v) noexcept {
  v.sounding = 0;
  v.tail[0] = v.tail[1] = 0.0f;
  v.last[0] = v.last[1] = 0.0f;
  v.choking = 0;
  v.choke_level = 0.0f;
}

void percussion_pad_choke(PercussionVoice& v) noexcept {
  // A second choke does not restart a fade already under way.
  if (!v.sounding || v.choking) return;
  v.choking = 1;
  v.choke_level = 1.0f;
  v.choke_step = v.fade_step;
}

// Estimates how loud the voice can still get, from envelopes and state instead of one sample,
// which could be near zero in mid-cycle.
float voice_activity(const PercussionVoice& v) noexcept {
  float a = 0.0f;
  if (v.modal_on) {
    for (const PadMode& m : v.modes) a += (std::fabs(m.re) + std::fabs(m.im)) * m.gain;
    if (v.counter < v.modal_length) a += 1.0f;
  }
  if (v.noise_on) {
    // A burst still to come counts in full, so the voice is not stopped in the gap before it.
    const float pending = v.attack || v.burst < v.bursts ? 1.0f : 0.0f;
    a += (1.01f * v.noise_mod + 1.0f) * v.noise_level * (pending + v.noise_env);
  }
  if (v.osc_on)
    a += (v.path1_level * v.path1_env + v.path2_gain * v.path2_env) * v.osc_count * 4.0f;
  if (v.ring_on)
    a += (std::fabs(v.ring_re) + std::fabs(v.ring_im)) * v.ring_gain + v.ring_noise * v.ring_env;
  return a * v.drive * v.drive_gain * v.output_gain + std::fabs(v.dc_y);
}

StereoValue percussion_pad_frame(PercussionVoice& v, const PercussionSample* sample) noexcept {
  if (!v.sounding) return {};
  if (v.sample_mode) {
    StereoValue pair;
    if (v.drive > 1.0f) {
      // Both channels share one ring position, so it advances after both are written.
      for (int i = 0; i < 2; ++i) {
        const StereoValue s = percussion_sample_read(v.reader, sample);
        v.ring[0][v.ring_pos] = pad_shape(s.left * v.drive) * v.drive_gain;
        v.ring[1][v.ring_pos] = pad_shape(s.right * v.drive) * v.drive_gain;
        v.ring_pos = (v.ring_pos + 1) & (kPadRing - 1);
      }
      // Counts down two samples per frame once the reader has ended, until the decimator has run
      // empty.
      if (!v.reader.playing) v.flush_count = v.flush_count > 2 ? v.flush_count - 2 : 0;
      pair = {decimate(v, 0), decimate(v, 1)};
    } else {
      pair = percussion_sample_read(v.reader, sample);
    }
    float gain;
    // On the last step of a choke the voice has already been stopped, so silence is returned.
    if (!choke_fade(v, gain)) return {};
    pair.left *= v.output_gain * gain;
    pair.right *= v.output_gain * gain;
    if (v.tail[0] != 0.0f || v.tail[1] != 0.0f) {
      pair.left += v.tail[0];
      pair.right += v.tail[1];
      v.tail[0] *= v.tail_decay;
      v.tail[1] *= v.tail_decay;
      if (std::fabs(v.tail[0]) < 3.2e-6f && std::fabs(v.tail[1]) < 3.2e-6f) v.tail[0] = v.tail[1] = 0.0f;
    }
    v.last[0] = pair.left;
    v.last[1] = pair.right;
    // This frame is still returned; the stop takes effect with the next one.
    if (v.tail[0] == 0.0f && v.tail[1] == 0.0f && !v.reader.playing && v.flush_count == 0)
      percussion_pad_stop(v);
    if (v.stereo_sample) return {pair.left * v.pan_stereo[0], pair.right * v.pan_stereo[1]};
    // A mono sample has equal channels, so the left one feeds both sides.
    return {pair.left * v.pan_mono[0], pair.left * v.pan_mono[1]};
  }

  for (int i = 0; i < 2; ++i) {
    v.ring[0][v.ring_pos] = internal_sample(v);
    v.ring_pos = (v.ring_pos + 1) & (kPadRing - 1);
  }
  float s = decimate(v, 0);
  if (v.out_filter.on) s = svf(v.out_filter, s).high;
  // Removes the offset that an asymmetric, biased shaper leaves in the signal.
  const float y = (s - v.dc_x) + v.dc_coeff * v.dc_y;
  v.dc_x = s;
  v.dc_y = y;
  s = y * v.output_gain;
  float gain;
  if (!choke_fade(v, gain)) return {};
  s = s * gain + v.tail[1];
  v.tail[1] *= v.tail_decay;
  v.last[1] = s;
  // The counter is even here, so the test runs every 32 frames. The wait past 128 lets the
  // decimator's delay pass before quiet can end the hit. The threshold is about -110 dB.
  if (v.counter > 128 && v.counter % 64 == 0) {
    if (v.counter >= v.max_length ||
        (voice_activity(v) < 3.2e-6f && std::fabs(v.tail[1]) < 3.2e-6f))
      percussion_pad_stop(v);
  }
  return {s * v.pan_mono[0], s * v.pan_mono[1]};
}

}  // namespace vorn
