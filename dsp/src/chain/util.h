// Power-of-two delay lines of f32 samples and their fractional readers. The
// line is allocated once by delay_line_new (on the thread building the
// engine); writes, reads and clears run on the audio thread and allocate nothing.
#pragma once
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

// Catmull-Rom read at delay d (clamped to [1, length - 4]), after the current
// sample was written; f32 throughout. Needs length > 4. Inline: the
// modulated blocks make up to six of these per sample. The clamp is a max and
// a min (two instructions, no branches), its upper end kept with the line.
inline float delay_line_read_cubic(const DelayLine& line, double d) noexcept {
  // NaN falls to the short end rather than indexing with garbage.
  const double lo = d > 1.0 ? d : 1.0;
  const double dd = lo < line.cubic_longest ? lo : line.cubic_longest;
  // 1 <= dd < 2^63: the signed truncation is the floor (signed conversions are
  // one instruction each, where unsigned ones take a branch).
  const auto whole = static_cast<int64_t>(dd);
  const auto i = static_cast<uint64_t>(whole);
  const auto t = static_cast<float>(dd - static_cast<double>(whole));
  // The four taps side by side unless they wrap (three slots in the length):
  // one index instead of four.
  const uint64_t base = (line.write - i) & line.mask;
  const float* s = line.buffer.data();
  float y0, y1, y2, y3;
  if (base >= 3) [[likely]] {
    y0 = s[base];
    y1 = s[base - 1];
    y2 = s[base - 2];
    y3 = s[base - 3];
  } else {
    y0 = s[base];
    y1 = s[(base - 1) & line.mask];
    y2 = s[(base - 2) & line.mask];
    y3 = s[(base - 3) & line.mask];
  }
  const float c1 = (y2 - y0) * 0.5f;
  const float c2 = (2.0f * y2 + (y0 - 2.5f * y1)) - 0.5f * y3;
  const float c3 = (y1 - y2) * 1.5f + (y3 - y0) * 0.5f;
  return ((c3 * t + c2) * t + c1) * t + y1;
}

// Two cubic reads at once (two lines, or one line twice), each exactly as
// delay_line_read_cubic gives it: written lane by lane, with the clamp as
// min/max, so that the compiler runs both through the same vector instructions.
inline std::array<float, 2> delay_line_read_cubic_pair(const DelayLine& a, double da, const DelayLine& b,
                                                       double db) noexcept {
  const DelayLine* line[2] = {&a, &b};
  const double d[2] = {da, db};
  double dd[2];
  uint64_t j[2];
  float t[2], y0[2], y1[2], y2[2], y3[2];
  std::array<float, 2> out;
  for (int k = 0; k < 2; ++k) {
    const double lo = d[k] > 1.0 ? d[k] : 1.0;
    const double hi = line[k]->cubic_longest;
    dd[k] = lo < hi ? lo : hi;
  }
  for (int k = 0; k < 2; ++k) {
    const auto i = static_cast<int64_t>(dd[k]);
    t[k] = static_cast<float>(dd[k] - static_cast<double>(i));
    j[k] = line[k]->write - static_cast<uint64_t>(i);
  }
  for (int k = 0; k < 2; ++k) {
    const float* s = line[k]->buffer.data();
    const uint64_t m = line[k]->mask;
    y0[k] = s[j[k] & m];
    y1[k] = s[(j[k] - 1) & m];
    y2[k] = s[(j[k] - 2) & m];
    y3[k] = s[(j[k] - 3) & m];
  }
  for (int k = 0; k < 2; ++k) {
    const float c1 = (y2[k] - y0[k]) * 0.5f;
    const float c2 = (2.0f * y2[k] + (y0[k] - 2.5f * y1[k])) - 0.5f * y3[k];
    const float c3 = (y1[k] - y2[k]) * 1.5f + (y3[k] - y0[k]) * 0.5f;
    out[k] = ((c3 * t[k] + c2) * t[k] + c1) * t[k] + y1[k];
  }
  return out;
}

// First-order allpass read at delay n + f (n >= 1), before the current sample
// is written. `state` is the tap's own memory; the result is stored into it.
// Inline: the reverb runs eight of these per sample.
inline double delay_line_read_allpass(const DelayLine& line, uint64_t n, double f, double& state) noexcept {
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
