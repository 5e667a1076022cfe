#include "dsp/src/partials.h"

#include <algorithm>
#include <cmath>

#include "dsp/src/fast_math.h"
#include "dsp/src/numeric.h"

namespace vorn {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kInv2p32 = 1.0 / 4294967296.0;

uint32_t xorshift32(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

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

  const double sr = s.sample_rate;
  uint32_t seed = saturate_cast<uint32_t>(onset * sr) * 0x9E3779B9u ^
                  saturate_cast<uint32_t>(std::clamp(16.0 * f0, 0.0, 4294967295.0)) * 0x85EBCA6Bu;
  seed ^= 0x6A09E667u;
  s.rng = seed == 0 ? 1u : seed;

  const uint64_t count = std::min<uint64_t>(params.count, kPartialsMax);
  const double stiffness = params.stiffness;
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
    double v = bow ? std::sin(nn * kPi * position) / nn
                   : std::sin(nn * kPi * position) * sinc(nn * kPi * width) / (nn * nn);
    if (params.pickup_tag == 1) v = v * nn * std::sin(nn * kPi * static_cast<double>(params.pickup));
    w[n - 1] = v;
    largest = std::max(largest, std::fabs(v));
  }
  for (uint64_t i = 0; i < kPartialsMax; ++i)
    s.weights[i] = static_cast<float>(largest > 0.0 ? w[i] / largest : w[i]);

  const uint64_t players = std::min<uint64_t>(params.players, kPartialsPlayers);
  for (uint64_t j = 0; j < players; ++j) {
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
      p.vib_rate = static_cast<float>((0.85 + 0.3 * u3) * params.spread[2]);
      p.vib_depth = static_cast<float>((0.7 + 0.6 * u4) * params.spread[3]);
    }
    for (uint64_t n = 0; n < count; ++n) {
      const uint64_t i = j * kPartialsMax + n;
      if (bow) {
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
  }
}

void partials_update(PartialsState& s, double t) {
  const PartialsParams& p = s.params;
  if (p.pickup_tag == kPartialsAbsent) return;
  const double sr = s.sample_rate;
  const double h = t - s.onset;
  const double r = std::max(t - s.release_time, 0.0);
  const bool bow = p.excitation == kPartialsBow;
  const uint64_t players = std::min<uint64_t>(p.players, kPartialsPlayers);
  const double stiffness = p.stiffness;
  const double nyquist_guard = 0.45 * sr;

  for (uint64_t j = 0; j < players; ++j) {
    const PartialsPlayer& pl = s.player[j];
    const double dt = h - static_cast<double>(pl.delay);
    const double ramp = p.vibrato_fade > 0.0f ? std::clamp(dt / p.vibrato_fade, 0.0, 1.0) : 1.0;
    const double glide =
        (p.glide_time > 0.0f && dt > 0.0) ? p.glide_cents * std::exp(-dt / p.glide_time) : 0.0;
    const double cents =
        100.0 * static_cast<double>(s.bend) + static_cast<double>(pl.detune) +
        std::sin(kTwoPi * (static_cast<double>(pl.vib_phase) + static_cast<double>(pl.vib_rate) * dt)) *
            ramp * static_cast<double>(pl.vib_depth) +
        glide;
    const double m = std::exp2(cents / 1200.0);

    for (uint64_t n = 1; n <= s.kept; ++n) {
      const uint64_t i = j * kPartialsMax + (n - 1);
      const double nn = static_cast<double>(n);
      const double f = std::sqrt(stiffness * (nn * nn) + 1.0) * s.f0 * nn * m;
      const double w = kTwoPi * f;
      const float arg = static_cast<float>(w / sr);
      // arg lies in [0, pi] for every kept partial below the guard; beyond it
      // (a bend past the guard) the library answers.
      if (arg <= 3.14159265f) {
        s.cos[i] = static_cast<float>(cos_fast_half_turn(arg));
        s.sin[i] = static_cast<float>(sin_fast_half_turn(arg));
      } else {
        s.cos[i] = std::cos(arg);
        s.sin[i] = std::sin(arg);
      }
      const double weight = s.weights[n - 1];
      double a = 0.0;
      if (!(dt < 0.0 || f >= nyquist_guard || weight == 0.0)) {
        if (bow) {
          const double L = (1.0 + 0.04 * nn) * p.width;
          a = weight * (L > 0.0 ? 1.0 - std::exp(-dt / L) : 1.0);
          if (p.body_count > 0) {
            double body = 0.0;
            const uint64_t bc = std::min<uint64_t>(p.body_count, 8);
            for (uint64_t b = 0; b < bc; ++b) {
              const double hz = p.body[b].hz;
              const double x = (f / hz - hz / f) * p.body[b].width;
              body += p.body[b].gain / std::sqrt(x * x + 1.0);
            }
            a *= body;
          }
        } else {
          double smooth = 1.0;
          if (p.onset > 0.0f) {
            const double x = std::clamp(dt / p.onset, 0.0, 1.0);
            smooth = (3.0 - 2.0 * x) * x * x;
          }
          a = weight * exp_fast(-(p.loss_b1 + p.loss_b3 * (w * w)) * dt) * smooth;
          if (p.fret_level > 0.0f && dt >= 0.0) {
            const double x = f / std::max(static_cast<double>(p.fret_hz), 1.0);
            const double x2 = x * x;
            a += p.fret_level * x2 / ((1.0 + x2) * (1.0 + x2 / 64.0)) / (nn * nn) * std::exp(-dt / 0.015);
          }
        }
        if (s.release_set) a *= exp_fast(-(p.release_b1 + p.release_b3 * (w * w)) * r);
      }
      // At or below 1e-30 an amplitude is silence: flushed, so a long decay ends
      // at 0 instead of lingering as subnormal values.
      const float target = flush_tiny(static_cast<float>(a * p.level / static_cast<double>(players)));
      s.amp[i] = flush_tiny(s.amp[i]);
      s.step[i] = (target - s.amp[i]) * 0.03125f;
    }
  }

  float noise_target = 0.0f;
  if (h >= 0.0) {
    if (bow) {
      const double c = s.release_set ? std::exp(-r / 0.05) : 1.0;
      noise_target =
          static_cast<float>((1.0 + 3.0 * std::exp(-std::max(h, 0.0) / std::max<double>(p.width, 0.005))) * c) *
          p.noise_level;
    } else {
      noise_target = static_cast<float>(std::exp(-h / 0.012)) * p.noise_level;
    }
  }
  s.noise_step = (noise_target - s.noise_amp) * 0.03125f;
}

namespace {

// The 32 samples of one update period: each sample's sum runs over the players
// and their kept partials in order, exactly as one sample at a time would; the
// rotations of a sample step all partials together, and the 32 running sums
// are independent of each other.
__attribute__((target_clones("avx2", "default"))) void render_period(PartialsState& s) {
  constexpr uint32_t kPeriod = 32;
  const PartialsParams& p = s.params;
  const uint64_t players = std::min<uint64_t>(p.players, kPartialsPlayers);
  const uint64_t kept = s.kept;
  float sums[kPeriod] = {};
  alignas(64) float products[kPeriod][kPartialsMax];
  for (uint64_t j = 0; j < players; ++j) {
    float* re = s.re + j * kPartialsMax;
    float* im = s.im + j * kPartialsMax;
    const float* c = s.cos + j * kPartialsMax;
    const float* sn = s.sin + j * kPartialsMax;
    float* amp = s.amp + j * kPartialsMax;
    const float* step = s.step + j * kPartialsMax;
    for (uint32_t t = 0; t < kPeriod; ++t) {
      float* out = products[t];
      for (uint64_t n = 0; n < kept; ++n) {
        const float r0 = re[n];
        const float i0 = im[n];
        const float r1 = r0 * c[n] - i0 * sn[n];
        const float i1 = i0 * c[n] + r0 * sn[n];
        re[n] = r1;
        im[n] = i1;
        amp[n] += step[n];
        out[n] = amp[n] * i1;
      }
    }
    for (uint32_t t = 0; t < kPeriod; t += 8) {
      float a0 = sums[t], a1 = sums[t + 1], a2 = sums[t + 2], a3 = sums[t + 3];
      float a4 = sums[t + 4], a5 = sums[t + 5], a6 = sums[t + 6], a7 = sums[t + 7];
      for (uint64_t n = 0; n < kept; ++n) {
        a0 += products[t][n];
        a1 += products[t + 1][n];
        a2 += products[t + 2][n];
        a3 += products[t + 3][n];
        a4 += products[t + 4][n];
        a5 += products[t + 5][n];
        a6 += products[t + 6][n];
        a7 += products[t + 7][n];
      }
      sums[t] = a0, sums[t + 1] = a1, sums[t + 2] = a2, sums[t + 3] = a3;
      sums[t + 4] = a4, sums[t + 5] = a5, sums[t + 6] = a6, sums[t + 7] = a7;
    }
  }
  for (uint32_t t = 0; t < kPeriod; ++t) s.block[t] = sums[t];

  // Single-precision rotation drifts off the unit circle; pull it back once
  // per update period.
  for (uint64_t j = 0; j < players; ++j) {
    for (uint64_t n = 0; n < kept; ++n) {
      const uint64_t i = j * kPartialsMax + n;
      const float len = std::sqrt(s.re[i] * s.re[i] + s.im[i] * s.im[i]);
      if (len != 0.0f) {
        s.re[i] /= len;
        s.im[i] /= len;
      }
    }
  }
}

}  // namespace

float partials_step(PartialsState& s, double t) {
  const PartialsParams& p = s.params;
  if (p.pickup_tag == kPartialsAbsent) return 0.0f;
  if (s.countdown == 0) {
    partials_update(s, t);
    render_period(s);
    s.countdown = 32;
  }
  --s.countdown;
  float sum = s.block[31 - s.countdown];

  s.noise_amp += s.noise_step;
  if (s.noise_amp > 0.0f) {
    const double u = xorshift32(s.rng) * kInv2p32 * 2.0 - 1.0;
    const float g = static_cast<float>(std::min(kTwoPi * p.noise_hz / s.sample_rate, 1.0));
    s.noise_x1 += (static_cast<float>(u) - s.noise_x1) * g;
    s.noise_x2 += (s.noise_x1 - s.noise_x2) * g;
    sum += s.noise_amp * (s.noise_x1 - s.noise_x2);
  }
  return sum;
}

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
  if (p.excitation == kPartialsBow ? !finite_at_least_zero(p.width) : !within(p.width, 0.0f, 0.5f))
    return false;
  for (float x : {p.level, p.stiffness, p.spread[0], p.spread[1], p.spread[2], p.spread[3], p.vibrato_fade, p.onset})
    if (!finite_at_least_zero(x)) return false;
  return true;
}

}  // namespace vorn
