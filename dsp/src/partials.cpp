/*
 * Synthesises bowed and plucked strings as sums of sine partials, with up to kPartialsPlayers
 * slightly different players per voice. partials_start fixes what stays constant for a note:
 * weights, frequencies, player spread and starting phases. partials_step then hands out samples
 * from a 32-sample block, and whenever the block is used up it updates the pitch and envelope
 * terms, renders the partials and adds noise. One random generator in the state serves the spread,
 * the phases and the noise, so the order of its draws shapes the sound.
 */
#include "dsp/src/partials.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp/src/numeric.h"
#include "dsp/src/simd/partials_lanes.h"

namespace vorn {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kInv2p32 = 1.0 / 4294967296.0;

// The state must never be zero, because zero would map to itself for good.
uint32_t xorshift32(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// Near zero the quotient would become 0/0, so its limit 1 is returned.
double sinc(double x) { return std::fabs(x) < 1e-9 ? 1.0 : std::sin(x) / x; }

bool finite_at_least_zero(float x) { return std::isfinite(x) && x >= 0.0f; }
bool within(float x, float lo, float hi) { return x >= lo && x <= hi; }

}  // namespace

std::vector<PartialsState> partials_pool_new(double sample_rate, uint64_t count) {
  std::vector<PartialsState> pool(count);
  for (auto& s : pool) {
    s.sample_rate = sample_rate;
    std::fill(std::begin(s.cos), std::end(s.cos), 1.0f);
  }
  return pool;
}

void partials_start(PartialsState& s, const PartialsParams& params, double f0, double onset) {
  s.params = params;
  s.f0 = f0;
  s.onset = onset;
  s.release_set = 0;
  s.noise_x1 = s.noise_x2 = 0.0f;
  s.noise_amp = s.noise_step = 0.0f;
  s.bend = 0.0f;
  s.countdown = 0;
  // NaN compares unequal to everything, so no ratio from the voice's previous note can pass for a
  // current one.
  std::fill(std::begin(s.rotation_m), std::end(s.rotation_m), std::numeric_limits<double>::quiet_NaN());

  const double sr = s.sample_rate;
  // The seed comes from the onset sample and the pitch in sixteenths of a hertz, so the same note
  // at the same time repeats exactly.
  uint32_t seed = saturate_cast<uint32_t>(onset * sr) * 0x9E3779B9u ^
                  saturate_cast<uint32_t>(std::clamp(16.0 * f0, 0.0, 4294967295.0)) * 0x85EBCA6Bu;
  seed ^= 0x6A09E667u;
  s.rng = seed == 0 ? 1u : seed;

  const uint64_t count = std::min<uint64_t>(params.count, kPartialsMax);
  const double stiffness = params.stiffness;
  // At 48000 Hz this is 16000 / 1.1, about 14545 Hz. The divisor leaves some 165 cents of upward
  // movement. Without stiffness, a 440 Hz note keeps at most 33 partials, the last at 14520 Hz.
  const double limit = std::min(0.45 * sr, 16000.0) / 1.1;
  uint64_t kept = 0;
  for (uint64_t k = 1; k <= count; ++k) {
    const double kk = static_cast<double>(k);
    if (!(kk * f0 * std::sqrt(1.0 + stiffness * (kk * kk)) < limit)) break;
    kept = k;
  }
  s.kept = std::max<uint64_t>(kept, 1);

  const bool bow = params.excitation == kPartialsBow;
  const double position = params.position;
  const double width = params.width;
  double largest = 0.0;
  double w[kPartialsMax] = {};
  for (uint64_t n = 1; n <= count; ++n) {
    const double nn = static_cast<double>(n);
    // Bowed partials fall off as 1/n, plucked ones as 1/n squared and further with the pluck
    // width. At position 0.5 the even partials vanish, as the string is excited at their node.
    double v = bow ? std::sin(nn * kPi * position) / nn
                   : std::sin(nn * kPi * position) * sinc(nn * kPi * width) / (nn * nn);
    if (params.pickup_tag == 1) v = v * nn * std::sin(nn * kPi * static_cast<double>(params.pickup));
    w[n - 1] = v;
    largest = std::max(largest, std::fabs(v));
  }
  // The strongest partial gets magnitude 1. At position 0 all weights are zero and stay so,
  // without a division by zero.
  for (uint64_t i = 0; i < kPartialsMax; ++i)
    s.weights[i] = static_cast<float>(largest > 0.0 ? w[i] / largest : w[i]);
  for (uint64_t i = 0; i < kPartialsMax; ++i) {
    const double nn = static_cast<double>(i + 1);
    // Stiffness stretches the upper partials: with 0.0001, partial 10 lies about 0.5 percent above
    // ten times f0.
    s.freq_base[i] = std::sqrt(stiffness * (nn * nn) + 1.0) * f0 * nn;
  }

  const uint64_t players = std::min<uint64_t>(params.players, kPartialsPlayers);
  for (uint64_t j = 0; j < players; ++j) {
    // All five numbers are drawn even for a single player, who uses only u5, so the draws after
    // them keep their place in the sequence.
    const double u1 = xorshift32(s.rng) * kInv2p32;
    const double u2 = xorshift32(s.rng) * kInv2p32;
    const double u3 = xorshift32(s.rng) * kInv2p32;
    const double u4 = xorshift32(s.rng) * kInv2p32;
    const double u5 = xorshift32(s.rng) * kInv2p32;
    PartialsPlayer& p = s.player[j];
    p.vib_phase = static_cast<float>(u5);
    if (players == 1) {
      p.detune = 0.0f;
      p.delay = 0.0f;
      p.vib_rate = params.spread[2];
      p.vib_depth = params.spread[3];
    } else {
      p.detune = static_cast<float>((u1 * 2.0 - 1.0) * params.spread[0]);
      p.delay = static_cast<float>(u2 * params.spread[1]);
      // Spreads the players' vibrato: the rate varies by 15 percent either way, the depth by 30
      // percent.
      p.vib_rate = static_cast<float>((0.85 + 0.3 * u3) * params.spread[2]);
      p.vib_depth = static_cast<float>((0.7 + 0.6 * u4) * params.spread[3]);
    }
    for (uint64_t n = 0; n < count; ++n) {
      const uint64_t i = j * kPartialsMax + n;
      if (bow) {
        // Bowed partials begin at random phases, plucked ones all at the same phase.
        const double phi = xorshift32(s.rng) * kInv2p32 * kTwoPi;
        s.re[i] = static_cast<float>(std::cos(phi));
        s.im[i] = static_cast<float>(std::sin(phi));
      } else {
        s.re[i] = 1.0f;
        s.im[i] = 0.0f;
      }
      s.amp[i] = 0.0f;
      s.step[i] = 0.0f;
    }
    // The vector kernels also turn the partials past the sounding ones; they
    // stand still and silent.
    for (uint64_t n = count; n < kPartialsMax; ++n) {
      const uint64_t i = j * kPartialsMax + n;
      s.re[i] = s.cos[i] = 1.0f;
      s.im[i] = s.sin[i] = s.amp[i] = s.step[i] = 0.0f;
    }
  }
}

void partials_update(PartialsState& s, double t) {
  const PartialsParams& p = s.params;
  if (p.pickup_tag == kPartialsAbsent) return;
  const double h = t - s.onset;
  const double r = std::max(t - s.release_time, 0.0);
  const bool bow = p.excitation == kPartialsBow;
  const uint64_t players = std::min<uint64_t>(p.players, kPartialsPlayers);
  for (uint64_t j = 0; j < players; ++j) {
    const PartialsPlayer& pl = s.player[j];
    // Negative until a delayed player enters; vibrato fade, glide, onset curve and fret sound all
    // allow for that.
    const double dt = h - static_cast<double>(pl.delay);
    const double ramp = p.vibrato_fade > 0.0f ? std::clamp(dt / p.vibrato_fade, 0.0, 1.0) : 1.0;
    const double glide =
        (p.glide_time > 0.0f && dt > 0.0) ? p.glide_cents * std::exp(-dt / p.glide_time) : 0.0;
    // Everything is summed in cents, with bend given in semitones: a bend of 1 alone makes m about
    // 1.0595.
    const double cents =
        100.0 * static_cast<double>(s.bend) + static_cast<double>(pl.detune) +
        std::sin(kTwoPi * (static_cast<double>(pl.vib_phase) + static_cast<double>(pl.vib_rate) * dt)) *
            ramp * static_cast<double>(pl.vib_depth) +
        glide;
    PartialsPlayerTerms terms;
    terms.player = j;
    terms.m = std::exp2(cents / 1200.0);
    terms.dt = dt;
    terms.r = r;
    if (p.onset > 0.0f) {
      // An S-shaped rise with flat ends: a quarter of the way through the onset the level is about
      // 0.156.
      const double x = std::clamp(dt / p.onset, 0.0, 1.0);
      terms.smooth = (3.0 - 2.0 * x) * x * x;
    }
    // Before the player's entry the exponential would exceed 1, hence the test on dt.
    if (!bow && p.fret_level > 0.0f && dt >= 0.0) terms.fret_decay = std::exp(-dt / 0.015);
    partials_update_player(s, terms);
  }

  float noise_target = 0.0f;
  if (h >= 0.0) {
    if (bow) {
      const double c = s.release_set ? std::exp(-r / 0.05) : 1.0;
      // Bow noise starts at four times noise_level and settles to it. Here width is a time in
      // seconds, held to at least 5 ms so the division stays defined.
      noise_target =
          static_cast<float>((1.0 + 3.0 * std::exp(-std::max(h, 0.0) / std::max<double>(p.width, 0.005))) * c) *
          p.noise_level;
    } else {
      noise_target = static_cast<float>(std::exp(-h / 0.012)) * p.noise_level;
    }
  }
  // One thirty-second of the distance, so the noise level reaches its target at the end of the
  // 32-sample block.
  s.noise_step = (noise_target - s.noise_amp) * 0.03125f;
}

namespace {

// The noise layer of one update period, added to the period's partial sums.
void add_noise_period(PartialsState& s) {
  // Smoothing factor of the two low-passes below, whose difference leaves a band of noise. The cap
  // at 1 makes a stage follow its input directly instead of overshooting.
  const float g = static_cast<float>(std::min(kTwoPi * s.params.noise_hz / s.sample_rate, 1.0));
  float amp = s.noise_amp, x1 = s.noise_x1, x2 = s.noise_x2;
  uint32_t rng = s.rng;
  for (float& sum : s.block) {
    amp += s.noise_step;
    if (amp > 0.0f) {
      const double u = xorshift32(rng) * kInv2p32 * 2.0 - 1.0;
      x1 += (static_cast<float>(u) - x1) * g;
      x2 += (x1 - x2) * g;
      sum += amp * (x1 - x2);
    }
  }
  s.noise_amp = amp, s.noise_x1 = x1, s.noise_x2 = x2;
  s.rng = rng;
}

}  // namespace

float partials_step(PartialsState& s, double t) {
  const PartialsParams& p = s.params;
  if (p.pickup_tag == kPartialsAbsent) return 0.0f;
  // The order matters: the update sets the steps that both others use, and the noise is added to
  // the sums just rendered. A changed bend is therefore heard at the next block, at most 31
  // samples later.
  if (s.countdown == 0) {
    partials_update(s, t);
    partials_render_period(s);
    add_noise_period(s);
    s.countdown = 32;
  }
  --s.countdown;
  // The countdown runs from 31 to 0, so the block is read from entry 0 to 31.
  return s.block[31 - s.countdown];
}

// The range tests are written so that NaN fails them, since any comparison with NaN is false.
bool partials_params_ok(const PartialsParams& p) {
  if (p.pickup_tag == 1 && !within(p.pickup, 0.0f, 0.5f)) return false;
  if (p.count < 1 || p.count > kPartialsMax) return false;
  for (float x : {p.loss_b1, p.loss_b3, p.release_b1, p.release_b3})
    if (!finite_at_least_zero(x)) return false;
  if (p.body_count > 8) return false;
  for (uint64_t b = 0; b < p.body_count; ++b) {
    const PartialsBody& r = p.body[b];
    if (!(std::isfinite(r.hz) && r.hz > 0.0f && std::isfinite(r.width) && r.width > 0.0f)) return false;
    if (!finite_at_least_zero(r.gain)) return false;
  }
  if (p.players < 1 || p.players > kPartialsPlayers) return false;
  for (float x : {p.noise_level, p.noise_hz, p.glide_cents, p.glide_time, p.fret_level, p.fret_hz})
    if (!finite_at_least_zero(x)) return false;
  if (!within(p.position, 0.0f, 0.5f)) return false;
  // A bow's width is a time and has no upper limit; a pluck's width is a share of the string and
  // ends at 0.5.
  if (p.excitation == kPartialsBow ? !finite_at_least_zero(p.width) : !within(p.width, 0.0f, 0.5f))
    return false;
  for (float x : {p.level, p.stiffness, p.spread[0], p.spread[1], p.spread[2], p.spread[3], p.vibrato_fade, p.onset})
    if (!finite_at_least_zero(x)) return false;
  return true;
}

}  // namespace vorn
