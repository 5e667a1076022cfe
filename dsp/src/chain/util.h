// Power-of-two delay lines of f32 samples and their fractional readers. The
// line is allocated once by delay_line_new (on the thread building the
// engine); writes, reads and clears run on the audio thread and allocate nothing.
#pragma once
#include <emmintrin.h>

#include <cmath>
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "dsp/src/numeric.h"

namespace vorn {

struct DelayLine {
  std::vector<float> buffer;
  uint64_t length = 0;  // a power of two
  uint64_t mask = 0;    // length - 1
  uint64_t write = 0;   // slot of the next sample
  double cubic_longest = 0.0;  // length - 4: the longest delay a cubic read reaches
  uint64_t cubic_direct = 0;   // length - 7: whole delays 3.. read without the clamp
};

// Smallest power of two not below n (n >= 1), zero-filled.
DelayLine delay_line_new(uint64_t min_length);

inline void delay_line_write(DelayLine& line, float sample) noexcept {
  line.buffer[line.write] = sample;
  line.write = (line.write + 1) & line.mask;
}

inline void delay_line_write(DelayLine& line, double sample) noexcept {
  delay_line_write(line, static_cast<float>(sample));
}

// Sample k back from the one written last (after-write sense: k = 0 is the newest).
inline float delay_line_tap(const DelayLine& line, uint64_t k) noexcept {
  return line.buffer[(line.write - 1 - k) & line.mask];
}

// The four taps of a cubic read as four f32 lanes, oldest first (y3 y2 y1 y0),
// as they lie in the ring. The compiler maps the lanes onto the vector unit.
using CubicTaps = float __attribute__((vector_size(16)));
using CubicTapsUnaligned = float __attribute__((vector_size(16), aligned(4)));
using CubicTapBits = int32_t __attribute__((vector_size(16)));

// The taps that end at slot `base` (y0, the newest of the four, `whole` - 1
// samples back): one 16-byte load, unless they wrap (three slots in the
// length) or y0 is one of the last two samples written. A wide load over a
// float stored just before cannot take it from the store queue and waits for
// the store to finish, which made a read at a delay under 3 two to three times
// as slow; loads of one float each take theirs at once.
inline CubicTaps delay_line_cubic_taps(const DelayLine& line, uint64_t base,
                                       uint64_t whole) noexcept {
  const float* s = line.buffer.data();
  if (base >= 3 && whole >= 3) [[likely]]
    return *reinterpret_cast<const CubicTapsUnaligned*>(s + base - 3);
  const uint64_t m = line.mask;
  return CubicTaps{s[(base - 3) & m], s[(base - 2) & m], s[(base - 1) & m], s[base]};
}

// Lanes of one vector rearranged as whole bits (the shuffle that keeps its
// source, so the compiler needs no register copy for it).
template <int A, int B, int C, int D>
inline CubicTaps cubic_lanes(CubicTaps v) noexcept {
  const auto bits = reinterpret_cast<CubicTapBits>(v);
  return reinterpret_cast<CubicTaps>(__builtin_shufflevector(bits, bits, A, B, C, D));
}

// Catmull-Rom between y1 and y2 at fraction t:
//   c1 = (y2 - y0) * 0.5
//   c2 = (2 * y2 + (y0 - 2.5 * y1)) - 0.5 * y3
//   c3 = (y1 - y2) * 1.5 + (y3 - y0) * 0.5
//   ((c3 * t + c2) * t + c1) * t + y1
// The coefficients are worked out side by side in the lanes, each with the
// same f32 operations in the same order as written above (a sum's operands may
// swap). c3, which the Horner sum waits for first, comes straight from the
// taps: a shuffle, a difference, a product and a sum after the load, while the
// products for c2 run beside them.
inline float cubic_catmull_rom(CubicTaps y, float t) noexcept {
  const CubicTaps s = y - cubic_lanes<3, 3, 1, 1>(y);             // y3 - y0, y2 - y0, y1 - y2, -
  const CubicTaps e = s * CubicTaps{0.5f, 0.5f, 1.5f, 1.0f};      // c3's second half, c1, its first
  const float c3 = cubic_lanes<2, 3, 2, 3>(e)[0] + e[0];
  const CubicTaps m = y * CubicTaps{0.5f, 2.0f, 2.5f, 1.0f};      // 0.5y3 2y2 2.5y1 y0
  const float p = cubic_lanes<3, 3, 3, 3>(m)[0] - cubic_lanes<2, 2, 2, 2>(m)[0];  // y0 - 2.5y1
  const float c2 = (p + cubic_lanes<1, 1, 1, 1>(m)[0]) - m[0];
  const float c1 = cubic_lanes<1, 1, 1, 1>(e)[0];
  return ((c3 * t + c2) * t + c1) * t + cubic_lanes<2, 2, 2, 2>(y)[0];
}

// Catmull-Rom read at delay d (clamped to [1, length - 4]), after the current
// sample was written; f32 throughout. Needs length > 4. Inline: the
// modulated blocks make up to six of these per sample.
//
// A read's time follows the chain from the delay through the index to the
// load of the taps: the reads of one sample overlap only as far as the core
// looks ahead. Most delays need no clamp, so the index comes straight from the
// delay's truncation; a whole part in [3, length - 5] with taps that do not
// wrap is read at once (NaN and delays beyond 2^63 truncate to a value outside
// that range), and the range check is a branch, off the path to the load.
// Every other delay takes the clamp, a max and a min, and gives what it gave.
inline float delay_line_read_cubic(const DelayLine& line, double d) noexcept {
  const int64_t whole = _mm_cvttsd_si64(_mm_set_sd(d));  // INT64_MIN for NaN and beyond 2^63
  const uint64_t base = (line.write - static_cast<uint64_t>(whole)) & line.mask;
  if (static_cast<uint64_t>(whole) - 3 < line.cubic_direct && base >= 3) [[likely]] {
    const auto t = static_cast<float>(d - static_cast<double>(whole));
    const float* s = line.buffer.data();
    return cubic_catmull_rom(*reinterpret_cast<const CubicTapsUnaligned*>(s + base - 3), t);
  }
  // NaN falls to the short end rather than indexing with garbage.
  const double lo = d > 1.0 ? d : 1.0;
  const double dd = lo < line.cubic_longest ? lo : line.cubic_longest;
  // 1 <= dd < 2^63: the signed truncation is the floor.
  const auto i = static_cast<int64_t>(dd);
  const auto t = static_cast<float>(dd - static_cast<double>(i));
  const uint64_t b = (line.write - static_cast<uint64_t>(i)) & line.mask;
  return cubic_catmull_rom(delay_line_cubic_taps(line, b, static_cast<uint64_t>(i)), t);
}

// Two cubic reads at once (two lines, or one line twice), each exactly as
// delay_line_read_cubic gives it. The clamps and splits are written lane by
// lane so that the compiler runs both through the same vector instructions;
// the two reads' taps are then laid out tap by tap, read a and read b side by
// side, so that every step of the coefficients and the Horner sum is one
// two-lane operation for both.
inline std::array<float, 2> delay_line_read_cubic_pair(const DelayLine& a, double da,
                                                       const DelayLine& b, double db) noexcept {
  using Pair = float __attribute__((vector_size(8)));
  const DelayLine* line[2] = {&a, &b};
  const double d[2] = {da, db};
  double dd[2];
  uint64_t base[2], whole[2];
  float t[2];
  for (int k = 0; k < 2; ++k) {
    const double lo = d[k] > 1.0 ? d[k] : 1.0;
    const double hi = line[k]->cubic_longest;
    dd[k] = lo < hi ? lo : hi;
  }
  for (int k = 0; k < 2; ++k) {
    const auto i = static_cast<int64_t>(dd[k]);
    t[k] = static_cast<float>(dd[k] - static_cast<double>(i));
    whole[k] = static_cast<uint64_t>(i);
    base[k] = (line[k]->write - whole[k]) & line[k]->mask;
  }
  const CubicTaps ya = delay_line_cubic_taps(a, base[0], whole[0]);
  const CubicTaps yb = delay_line_cubic_taps(b, base[1], whole[1]);
  const CubicTaps older = __builtin_shufflevector(ya, yb, 0, 4, 1, 5);  // y3a y3b y2a y2b
  const CubicTaps newer = __builtin_shufflevector(ya, yb, 2, 6, 3, 7);  // y1a y1b y0a y0b
  const Pair y3 = __builtin_shufflevector(older, older, 0, 1);
  const Pair y2 = __builtin_shufflevector(older, older, 2, 3);
  const Pair y1 = __builtin_shufflevector(newer, newer, 0, 1);
  const Pair y0 = __builtin_shufflevector(newer, newer, 2, 3);
  const Pair tt = {t[0], t[1]};
  const Pair c1 = (y2 - y0) * 0.5f;
  const Pair c2 = (2.0f * y2 + (y0 - 2.5f * y1)) - 0.5f * y3;
  const Pair c3 = (y1 - y2) * 1.5f + (y3 - y0) * 0.5f;
  const Pair y = ((c3 * tt + c2) * tt + c1) * tt + y1;
  return {y[0], y[1]};
}

// First-order allpass read at delay n + f (n >= 1), before the current sample
// is written. `state` is the tap's own memory; the result is stored into it.
// Inline: the reverb runs eight of these per sample.
inline double delay_line_read_allpass(const DelayLine& line, uint64_t n, double f,
                                      double& state) noexcept {
  if (!(f > 0.0)) {
    state = static_cast<double>(line.buffer[(line.write - n) & line.mask]);
    return state;
  }
  const double T = f + static_cast<double>(n - 1);
  // floor(T - 0.5) saturated to 0 below: for a positive value truncation is
  // the floor, and it needs no library call.
  const double x = T - 0.5;
  const uint64_t k = x > 0.0 ? saturate_cast<uint64_t>(x) : 0;
  const double F = T - static_cast<double>(k);
  const double c = (1.0 - F) / (1.0 + F);
  const auto a = static_cast<double>(line.buffer[(line.write - 1 - k) & line.mask]);
  const auto b = static_cast<double>(line.buffer[(line.write - 2 - k) & line.mask]);
  double y = b + c * a - c * state;
  if (std::fabs(y) < 1e-30) y = 0.0;
  state = y;
  return y;
}

void delay_line_clear(DelayLine& line) noexcept;

// Every stored sample exactly 0 (what rest tests of delaying blocks require).
bool delay_line_is_silent(const DelayLine& line) noexcept;

}  // namespace vorn
