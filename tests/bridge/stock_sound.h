// Renders of the stock instruments through the whole engine and the
// measurements their tests make on them. When VORN_SOUND_DIR names a folder,
// every render is also written there as a 16-bit stereo WAV file, so a person
// can listen to exactly what the tests measured (tools/sound-check).
#pragma once
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/src/engine.h"
#include "bridge/src/stock_instruments.h"
#include "tests/dsp/pitch_measure.h"

namespace vorn::sound {

struct Render {
  std::vector<float> left, right;
  std::size_t release_at = 0;  // sample of the note off

  std::vector<float> mono() const {
    std::vector<float> m(left.size());
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = 0.5f * (left[i] + right[i]);
    return m;
  }
};

inline constexpr std::uint8_t kC4 = 60;
inline const std::vector<std::uint8_t> kChord = {60, 64, 67};

inline void write_wav(const std::string& name, const Render& r, double rate) {
  const char* dir = std::getenv("VORN_SOUND_DIR");
  if (dir == nullptr || *dir == 0) return;
  std::ofstream f(std::string(dir) + "/" + name + ".wav", std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto n = static_cast<std::uint32_t>(r.left.size());
  const auto sr = static_cast<std::uint32_t>(rate);
  f.write("RIFF", 4);
  u32(36 + n * 4);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(sr);
  u32(sr * 4);
  u16(4);
  u16(16);
  f.write("data", 4);
  u32(n * 4);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (float x : {r.left[i], r.right[i]}) {
      const long v = std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
      u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
    }
  }
}

// Selects the instrument, sets its five controls and lets the engine settle
// (chains glide to the new values, earlier notes die away).
inline void prepare(Engine& engine, std::uint32_t instrument, const float (&controls)[5],
                    double rate) {
  engine_switch_instrument(engine, instrument);
  engine_stop_all(engine);
  engine_apply_controls(engine, controls);
  std::vector<float> l(static_cast<std::size_t>(rate)), r(l.size());
  engine_process(engine, l.data(), r.data(), static_cast<std::uint32_t>(l.size()));
}

// Keys held for `hold` seconds at `velocity`, then released; `total` seconds
// rendered in blocks of 128.
inline Render play(Engine& engine, const std::vector<std::uint8_t>& keys, double velocity,
                   double hold, double total, double rate) {
  Render out;
  const auto n = static_cast<std::size_t>(total * rate);
  out.left.resize(n);
  out.right.resize(n);
  out.release_at = static_cast<std::size_t>(hold * rate) / 128 * 128;
  const auto v = static_cast<std::uint8_t>(std::lround(velocity * 127));
  for (std::uint8_t k : keys) engine_handle_midi(engine, 0x90, k, v);
  for (std::size_t i = 0; i < n; i += 128) {
    if (i == out.release_at) {
      for (std::uint8_t k : keys) engine_handle_midi(engine, 0x80, k, 0);
    }
    const auto m = static_cast<std::uint32_t>(std::min<std::size_t>(128, n - i));
    engine_process(engine, &out.left[i], &out.right[i], m);
  }
  return out;
}

inline double db(double x) { return 20.0 * std::log10(std::max(x, 1e-12)); }

inline double rms_db(const std::vector<float>& x, std::size_t from, std::size_t to) {
  return db(test::rms(x, from, std::min(to, x.size())));
}

inline double peak(const Render& r) {
  double p = 0;
  for (std::size_t i = 0; i < r.left.size(); ++i) {
    p = std::max({p, static_cast<double>(std::fabs(r.left[i])),
                  static_cast<double>(std::fabs(r.right[i]))});
  }
  return p;
}

inline bool finite(const Render& r) {
  for (std::size_t i = 0; i < r.left.size(); ++i) {
    if (!std::isfinite(r.left[i]) || !std::isfinite(r.right[i])) return false;
  }
  return true;
}

// The frequency near `hz` (within a semitone) where a 1 s Goertzel window
// finds the most energy, refined by a parabola through the three best points.
inline double fundamental_hz(const std::vector<float>& x, double hz, double rate,
                             std::size_t from) {
  const std::size_t to = std::min(x.size(), from + static_cast<std::size_t>(rate));
  double best = 0, best_hz = hz;
  const double step = hz * 0.0002;  // about a third of a cent
  for (double f = hz * 0.97; f <= hz * 1.03; f += step) {
    const double m = test::tone_level(x, f, rate, from, to);
    if (m > best) {
      best = m;
      best_hz = f;
    }
  }
  const double a = test::tone_level(x, best_hz - step, rate, from, to);
  const double c = test::tone_level(x, best_hz + step, rate, from, to);
  const double d = a - 2 * best + c;
  return d < 0 ? best_hz + 0.5 * step * (a - c) / d : best_hz;
}

// Spectral centroid of Hann windows of 4096 samples over [from, to).
inline double centroid_hz(const std::vector<float>& x, double rate, std::size_t from,
                          std::size_t to) {
  constexpr std::size_t N = 4096;
  double num = 0, den = 0;
  std::vector<std::complex<double>> a(N);
  for (std::size_t start = from; start + N <= std::min(to, x.size()); start += N) {
    for (std::size_t i = 0; i < N; ++i) {
      a[i] = x[start + i] * (0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / N));
    }
    for (std::size_t i = 1, j = 0; i < N; ++i) {
      std::size_t bit = N >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= N; len <<= 1) {
      const double ang = -2 * M_PI / static_cast<double>(len);
      const std::complex<double> wl(std::cos(ang), std::sin(ang));
      for (std::size_t i = 0; i < N; i += len) {
        std::complex<double> w(1);
        for (std::size_t j = 0; j < len / 2; ++j) {
          const auto u = a[i + j], v = a[i + j + len / 2] * w;
          a[i + j] = u + v;
          a[i + j + len / 2] = u - v;
          w *= wl;
        }
      }
    }
    for (std::size_t k = 1; k < N / 2; ++k) {
      const double m = std::abs(a[k]);
      num += m * static_cast<double>(k) * rate / N;
      den += m;
    }
  }
  return den > 0 ? num / den : 0;
}

// The strongest rate (within a band, 0.3..12 Hz unless given) of the level
// envelope over [from, to):
// the 5 ms level in dB less its straight-line trend (a decay is no
// modulation), and that rate's depth, peak to trough in dB.
struct Modulation {
  double hz = 0;
  double depth_db = 0;
};

inline Modulation modulation(const std::vector<float>& x, double rate, std::size_t from,
                             std::size_t to, double lowest_hz = 0.3, double highest_hz = 12) {
  const auto hop = static_cast<std::size_t>(rate * 0.005);
  std::vector<double> env;
  for (std::size_t k = from; k + hop <= std::min(to, x.size()); k += hop) {
    env.push_back(db(test::rms(x, k, k + hop)));
  }
  const double n = static_cast<double>(env.size());
  double st = 0, sd = 0, stt = 0, std_ = 0;
  for (std::size_t i = 0; i < env.size(); ++i) {
    const double t = static_cast<double>(i);
    st += t;
    sd += env[i];
    stt += t * t;
    std_ += t * env[i];
  }
  const double slope = (n * std_ - st * sd) / (n * stt - st * st);
  const double offset = (sd - slope * st) / n;
  for (std::size_t i = 0; i < env.size(); ++i) env[i] -= offset + slope * static_cast<double>(i);
  Modulation best;
  double best_amp = 0;
  for (double f = lowest_hz; f < highest_hz; f += 0.02) {
    std::complex<double> acc = 0;
    for (std::size_t i = 0; i < env.size(); ++i) {
      acc += env[i] * std::exp(std::complex<double>(0, -2 * M_PI * f * static_cast<double>(i) * 0.005));
    }
    const double amp = std::abs(acc) * 2 / n;
    if (amp > best_amp) {
      best_amp = amp;
      best.hz = f;
    }
  }
  best.depth_db = 2 * best_amp;
  return best;
}

// Seconds to fall 60 dB at the rate the 10 ms level falls over [from, to)
// (a least-squares line through it); infinite when it does not fall.
inline double t60_seconds(const std::vector<float>& x, double rate, std::size_t from,
                          std::size_t to) {
  const auto hop = static_cast<std::size_t>(rate * 0.01);
  double n = 0, st = 0, sd = 0, stt = 0, std_ = 0;
  for (std::size_t k = from; k + hop <= std::min(to, x.size()); k += hop) {
    const double t = static_cast<double>(k) / rate, d = db(test::rms(x, k, k + hop));
    n += 1;
    st += t;
    sd += d;
    stt += t * t;
    std_ += t * d;
  }
  const double slope = (n * std_ - st * sd) / (n * stt - st * st);
  return slope < 0 ? -60.0 / slope : INFINITY;
}

// Energy-weighted spread in cents of the partial near `hz` over [from, to).
inline double spread_cents(const std::vector<float>& x, double hz, double rate,
                           std::size_t from, std::size_t to) {
  double num = 0, den = 0;
  for (double c = -40; c <= 40; c += 0.5) {
    const double m = test::tone_level(x, hz * std::pow(2.0, c / 1200), rate, from, to);
    num += m * m * c * c;
    den += m * m;
  }
  return std::sqrt(num / den);
}

// Largest |second difference| over [from, to) of either channel.
inline double second_difference(const Render& r, std::size_t from, std::size_t to) {
  double m = 0;
  for (const auto* ch : {&r.left, &r.right}) {
    for (std::size_t i = std::max<std::size_t>(from, 2); i < std::min(to, ch->size()); ++i) {
      m = std::max(m, static_cast<double>(std::fabs((*ch)[i] - 2 * (*ch)[i - 1] + (*ch)[i - 2])));
    }
  }
  return m;
}

}  // namespace vorn::sound
