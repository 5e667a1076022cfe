/*
 * Builds single-cycle waveforms as stacks of band-limited levels and reads them back without
 * letting harmonics fold over half the sample rate. Each level holds fewer harmonics than a lower
 * one, and a reader blends the two levels around the played frequency. Positions are counted in
 * table points, and the step in points per sample decides the interpolation: polynomial when slow,
 * linear otherwise. The tables are only read after building; what moves from sample to sample
 * lives in the caller's oscillator, which wavetable_oscillator_tick advances.
 */
#include "dsp/src/waveform.h"

#include <cmath>
#include <complex>

#include "dsp/src/numeric.h"

namespace vorn {
namespace {

constexpr float kPi32 = 3.1415927f;
constexpr double kTwoPi = 6.283185307179586;

struct Layout {
  uint64_t size;
  uint64_t levels;
};

// Each size is a power of two, as the transform and the index masks need. The level counts reach
// past the last harmonic: with 2048 points level 30 holds one harmonic and levels 31 and 32 hold
// none, so a blend can fade to silence.
Layout layout_for(double rate) noexcept {
  if (rate <= 24000.0) return {2048, 33};
  if (rate <= 88200.0) return {4096, 36};
  return {16384, 42};
}

// The tables keep the rate in single precision, as a quotient both ways, so a rate that turns into
// zero or infinity in either form is refused. A NaN gets the largest layout first and fails here.
bool rate_ok(double rate, uint64_t size) noexcept {
  if (!std::isfinite(rate) || !(rate > 0.0)) return false;
  const float r32 = static_cast<float>(rate);
  if (r32 == 0.0f || std::isinf(r32)) return false;
  const float sz = static_cast<float>(size);
  return r32 / sz != 0.0f && !std::isinf(sz / r32);
}

// Harmonic amplitude A_k of a variant, in single precision.
float amplitude(uint8_t variant, uint64_t k) noexcept {
  if (k == 1) {
    switch (variant) {
      case kWaveSine: return 1.0f;
      case kWaveSquare: return 1.2732394933700562f;
      case kWaveSawtooth: return 0.6366197466850281f;
      default: return 0.8105694055557251f;
    }
  }
  // For k = 3 the square gives 0.424 and the default triangle -0.090. The triangle's odd harmonics
  // alternate in sign and fall with the square of k; the sawtooth alternates over all k.
  const float c = 2.0f / (static_cast<float>(k) * kPi32);
  switch (variant) {
    case kWaveSine: return 0.0f;
    case kWaveSquare: return (k & 1) ? 2.0f * c : 0.0f;
    case kWaveSawtooth: return (k & 1) ? c : -c;
    default:
      if ((k & 1) == 0) return 0.0f;
      return (k % 4 == 1) ? 2.0f * c * c : -(2.0f * c * c);
  }
}

// Unnormalised inverse DFT, radix-2 over bit-reversed input, in place.
void inverse_dft(std::vector<std::complex<double>>& x) {
  const size_t n = x.size();
  // Puts the input in bit-reversed order, with j counting in reversed bits: for 8 points, 1 trades
  // with 4 and 3 with 6. The test i < j swaps each pair once; a second swap would undo it.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  std::vector<std::complex<double>> twiddle(n / 2);
  for (size_t k = 0; k < n / 2; ++k) {
    const double a = kTwoPi * static_cast<double>(k) / static_cast<double>(n);
    twiddle[k] = {std::cos(a), std::sin(a)};
  }
  // Each pass joins blocks of half the length. All passes share one twiddle table, and the stride
  // picks the angles that the current length needs.
  for (size_t len = 2; len <= n; len <<= 1) {
    const size_t half = len / 2;
    const size_t stride = n / len;
    for (size_t base = 0; base < n; base += len) {
      for (size_t k = 0; k < half; ++k) {
        const std::complex<double> t = twiddle[k * stride] * x[base + k + half];
        x[base + k + half] = x[base + k] - t;
        x[base + k] += t;
      }
    }
  }
}

// One level, unscaled: x_j / size rounded to single precision.
void build_level(uint8_t variant, uint64_t size, uint64_t h, float* out,
                 std::vector<std::complex<double>>& spectrum) {
  // The buffer is shared between levels and still holds the last waveform, because the transform
  // works in place.
  std::fill(spectrum.begin(), spectrum.end(), std::complex<double>{});
  const double n = static_cast<double>(size);
  if (h >= 1) {
    const double a1 = static_cast<double>(amplitude(variant, 1)) * n;
    // Conjugate values in bins k and size - k make the output real, a sine of twice the amplitude.
    // wavetable_build's peak scaling removes that factor.
    spectrum[1] = {0.0, -a1};
    spectrum[size - 1] = {0.0, a1};
    // Stops one short of the middle bin, where k and size - k would be the same entry.
    const uint64_t top = std::min(h, size / 2 - 1);
    for (uint64_t k = 2; k <= top; ++k) {
      const double a = static_cast<double>(amplitude(variant, k)) * n;
      spectrum[k] = {0.0, -a};
      spectrum[size - k] = {0.0, a};
    }
  }
  inverse_dft(spectrum);
  for (uint64_t j = 0; j < size; ++j) out[j] = static_cast<float>(spectrum[j].real() / n);
}

// Three levels span an octave. At 48000 Hz with 4096 points, 440 Hz gives 16.69: levels 16 and 17,
// the upper weighted 0.69. The added 1 keeps even the lower level below half the sample rate:
// level 16 has 50 harmonics, reaching 22000 Hz. Rate 0 would have no logarithm, so 0.5 stands in
// and lands on level 0.
float level_position(const Wavetable& t, float rate) noexcept {
  const float s = rate == 0.0f ? 0.5f : std::fabs(rate) / t.rate_per_point;
  float l = std::log2(s) * 1200.0f / 400.0f + 1.0f;
  if (!(l > 0.0f)) l = 0.0f;
  const float top = static_cast<float>(t.levels - 1);
  if (l > top) l = top;
  return l;
}

float linear(const float* v, uint64_t mask, uint64_t i, float f) noexcept {
  const float a = v[i & mask];
  const float b = v[(i + 1) & mask];
  return a + f * (b - a);
}

}  // namespace

// Level 0 has half the table size and every third level halves it: 4096 points give 2048, 1625,
// 1290, then 1024.
uint64_t wavetable_level_harmonics(uint64_t size, uint64_t level) noexcept {
  const float e = static_cast<float>(level) * -400.0f / 1200.0f;
  const float p = static_cast<float>(std::pow(2.0, static_cast<double>(e)));
  const float h = static_cast<float>(size / 2) * p;
  return saturate_cast<uint64_t>(h);
}

double wavetable_wrap(double x, double p) noexcept {
  if (x >= 0.0 && x < p) return x;
  if (x >= p && x < 2.0 * p) return x - p;
  if (x < 0.0 && x > -p) return x + p;
  // Reached only when more than a single add or subtract is needed. With x = -5000 and p = 2048,
  // the remainder is -904 and the result 1144.
  double r = x - p * std::trunc(x / p);
  if (r < 0.0) r += p;
  return r;
}

float wavetable_wrap(float x, float p) noexcept {
  if (x >= 0.0f && x < p) return x;
  if (x >= p && x < 2.0f * p) return x - p;
  if (x < 0.0f && x > -p) return x + p;
  float r = x - p * std::trunc(x / p);
  if (r < 0.0f) r += p;
  return r;
}

WavetableBuild wavetable_build(uint8_t variant, double rate) {
  WavetableBuild out;
  const Layout lay = layout_for(rate);
  if (!rate_ok(rate, lay.size)) {
    out.status = engine_status(EngineError::InvalidSampleRate);
    return out;
  }
  Wavetable& t = out.value;
  t.size = lay.size;
  t.levels = lay.levels;
  t.len = lay.size * lay.levels;
  t.data.assign(t.len, 0.0f);
  std::vector<std::complex<double>> spectrum(t.size);

  float* level0 = t.data.data();
  build_level(variant, t.size, wavetable_level_harmonics(t.size, 0), level0, spectrum);
  float peak = 0.0f;
  for (uint64_t j = 0; j < t.size; ++j) peak = std::max(peak, std::fabs(level0[j]));
  // One gain, taken from level 0's peak, serves all levels. Scaling each by its own peak would
  // change the loudness of shared harmonics as the pitch moves between levels.
  const float g = peak > 0.0f ? 1.0f / peak : 1.0f;
  for (uint64_t j = 0; j < t.size; ++j) level0[j] *= g;

  for (uint64_t i = 1; i < t.levels; ++i) {
    float* dst = t.data.data() + i * t.size;
    const uint64_t h = wavetable_level_harmonics(t.size, i);
    // A sine has one harmonic, so each level that can hold it is a copy of level 0 and the rest
    // stay zero. Blending into them fades a sine out as it nears half the sample rate.
    if (variant == kWaveSine) {
      if (h >= 1) std::copy(level0, level0 + t.size, dst);
      continue;
    }
    build_level(variant, t.size, h, dst, spectrum);
    for (uint64_t j = 0; j < t.size; ++j) dst[j] *= g;
  }

  const float r32 = static_cast<float>(rate);
  const float sz = static_cast<float>(t.size);
  t.rate_per_point = r32 / sz;
  t.points_per_hz = sz / r32;
  // Below a quarter of the sample rate both levels a sine would blend are identical, so
  // wavetable_read may go straight to level 0. Zero turns the shortcut off for the other
  // waveforms.
  t.plain_below = variant == kWaveSine ? r32 * 0.25f : 0.0f;
  return out;
}

const std::vector<float>& fixed_sine_table(uint64_t size) {
  auto make = [](uint64_t n) {
    std::vector<float> v(n);
    for (uint64_t j = 0; j < n; ++j)
      v[j] = static_cast<float>(std::sin(kTwoPi * static_cast<double>(j) / static_cast<double>(n)));
    // The quarter points are exact so that the table's zeros and peaks are.
    v[0] = 0.0f;
    v[n / 4] = 1.0f;
    v[n / 2] = 0.0f;
    v[3 * n / 4] = -1.0f;
    return v;
  };
  // The first call builds all three tables, whichever size it asks for; later calls only hand out
  // references.
  static const std::vector<float> small = make(2048);
  static const std::vector<float> medium = make(4096);
  static const std::vector<float> large = make(16384);
  if (size == 2048) return small;
  if (size == 4096) return medium;
  return large;
}

WavetableBuild wavetable_new(double rate) {
  WavetableBuild out = wavetable_build(kWaveSine, rate);
  if (!out.ok()) return out;
  Wavetable& t = out.value;
  const std::vector<float>& sine = fixed_sine_table(t.size);
  for (uint64_t i = 0; i < t.levels; ++i) {
    float* level = t.data.data() + i * t.size;
    // The quarter point is the sine's peak, so a zero there marks a silent level, which must stay
    // silent.
    if (level[t.size / 4] != 0.0f) std::copy(sine.begin(), sine.end(), level);
  }
  return out;
}

float wavetable_read(const Wavetable& t, double position, float rate) noexcept {
  const float step = std::fabs(t.points_per_hz * rate);
  // At 48000 Hz with 4096 points this limit is about 3.5 Hz, so mostly slow modulators take the
  // polynomial path.
  if (step < 0.3f) return wavetable_read_level(t, position, rate);
  const uint64_t i = saturate_cast<uint64_t>(position);
  const float f = static_cast<float>(position) - static_cast<float>(i);
  const uint64_t mask = t.size - 1;
  if (t.plain_below > std::fabs(rate)) return linear(t.data.data(), mask, i, f);
  const float l = level_position(t, rate);
  const uint64_t l0 = static_cast<uint64_t>(l);
  // On the top level both indices are equal and the weight is 0, so nothing past the table is
  // read.
  const uint64_t l1 = std::min(l0 + 1, t.levels - 1);
  const float w = l - static_cast<float>(l0);
  const float a = linear(t.data.data() + l0 * t.size, mask, i, f);
  const float b = linear(t.data.data() + l1 * t.size, mask, i, f);
  return a + (b - a) * w;
}

float wavetable_read_level(const Wavetable& t, double position, float rate) noexcept {
  const float l = level_position(t, rate);
  const uint64_t l0 = static_cast<uint64_t>(l);
  const uint64_t l1 = std::min(l0 + 1, t.levels - 1);
  const double w = static_cast<double>(l - static_cast<float>(l0));
  const float step = std::fabs(rate * t.points_per_hz);
  const uint64_t i = saturate_cast<uint64_t>(position);
  const double a = wavetable_read_frame(t, l0, step, position, i);
  const double b = wavetable_read_frame(t, l1, step, position, i);
  return static_cast<float>(b * w + a * (1.0 - w));
}

double wavetable_read_frame(const Wavetable& t, uint64_t level, float step, double position,
                            uint64_t i) noexcept {
  const float* v = t.data.data() + level * t.size;
  const uint64_t mask = t.size - 1;  // size is a power of two: masking is the modulo
  // A negative offset wraps in unsigned arithmetic and the mask brings it back: point -1 from
  // index 0 is the last point.
  auto at = [&](int64_t p) { return static_cast<double>(v[(i + static_cast<uint64_t>(p)) & mask]); };
  if (step >= 0.3f) {
    const double d = static_cast<double>(static_cast<float>(position) - static_cast<float>(i));
    return at(0) * (1.0 - d) + at(1) * d;
  }
  const double x = position - static_cast<double>(i);
  // Lagrange interpolation over three points, or five for the slowest steps, where neighbouring
  // outputs lie closest together. Halfway between points the three weights are -0.125, 0.75 and
  // 0.375; exactly on a point its own weight is 1 and the others are 0.
  const int64_t reach = step >= 0.16f ? 1 : 2;
  double sum = 0.0;
  for (int64_t p = -reach; p <= reach; ++p) {
    double w = 1.0;
    for (int64_t q = -reach; q <= reach; ++q) {
      if (q == p) continue;
      w *= (x - static_cast<double>(q)) / static_cast<double>(p - q);
    }
    sum += w * at(p);
  }
  return sum;
}

// Call once per frame with n rising by one, since the phase lanes advance on every fourth call. A
// retriggered or slow oscillator steps `position` directly and closes any open block, so the next
// fast frame opens a new one from there.
float wavetable_oscillator_tick(WavetableOsc& o, const Wavetable& t, uint64_t n, float rate, float step,
                                bool retrigger) noexcept {
  const double period = static_cast<double>(t.size);
  if (retrigger) {
    o.block_active = 0;
    const float value = wavetable_read(t, o.position, step / t.points_per_hz);
    o.position = wavetable_wrap(o.position + static_cast<double>(step), period);
    return value;
  }
  if (step < 0.3f) {
    o.block_active = 0;
    const float value = wavetable_read_level(t, o.position, rate);
    o.position = wavetable_wrap(o.position + static_cast<double>(step), period);
    return value;
  }
  const float period32 = static_cast<float>(t.size);
  if (o.block_active != 1 || n >= o.block_start + o.block_len || !(step == o.block_step)) {
    // A block runs to the next multiple of 128, or until the step changes. Starting at n = 301 it
    // has 83 frames: 80 in groups of four and a tail of 3.
    o.block_len = 128 - (n % 128);
    o.block_quads = o.block_len & ~uint64_t{3};
    o.block_base = o.position;
    o.block_start = n;
    o.block_step = step;
    o.block_active = 1;
    const float p = static_cast<float>(o.position);
    o.phases[0] = wavetable_wrap(step * 0.0f + p, period32);
    o.phases[1] = wavetable_wrap(step + p, period32);
    o.phases[2] = wavetable_wrap(step + step + p, period32);
    o.phases[3] = wavetable_wrap(3.0f * step + p, period32);
  }
  const uint64_t k = n - o.block_start;
  double phase;
  if (k < o.block_quads) {
    phase = static_cast<double>(o.phases[k % 4]);
    // The lanes move four steps together after the fourth has been read; moving them earlier would
    // skip frames.
    if (k % 4 == 3) {
      for (float& ph : o.phases) ph = wavetable_wrap(ph + 4.0f * step, period32);
    }
  } else {
    // The tail has no lanes and is worked out from the block's base.
    phase = wavetable_wrap(o.block_base + static_cast<double>(static_cast<float>(o.block_quads) * step) +
                               static_cast<double>(step) * static_cast<double>(k - o.block_quads),
                           period);
  }
  const float value = wavetable_read(t, phase, rate);
  // The last frame sets the position from the base and the whole length, so rounding gathered in
  // the lanes does not pass into the next block. Earlier frames store the next phase, which lets a
  // changed step carry on without a jump.
  if (k + 1 == o.block_len) {
    o.position = wavetable_wrap(o.block_base + static_cast<double>(step * static_cast<float>(o.block_len)), period);
  } else {
    o.position = wavetable_wrap(phase + static_cast<double>(step), period);
  }
  return value;
}

}  // namespace vorn
