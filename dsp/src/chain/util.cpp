#include "dsp/src/chain/util.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp/src/numeric.h"

namespace vorn {

DelayLine delay_line_new(uint64_t min_length) {
  DelayLine line;
  line.length = std::bit_ceil(std::max<uint64_t>(min_length, 1));
  line.mask = line.length - 1;
  line.buffer.assign(line.length, 0.0f);
  line.write = 0;
  return line;
}

float delay_line_read_cubic(const DelayLine& line, double d) noexcept {
  const double hi = static_cast<double>(line.length - 4);
  // NaN falls to the short end rather than indexing with garbage.
  const double dd = d > 1.0 ? std::min(d, hi) : 1.0;
  const auto i = static_cast<uint64_t>(dd);  // dd >= 1: truncation is the floor
  const auto t = static_cast<float>(dd - static_cast<double>(i));
  const float y0 = line.buffer[(line.write - i) & line.mask];
  const float y1 = line.buffer[(line.write - 1 - i) & line.mask];
  const float y2 = line.buffer[(line.write - 2 - i) & line.mask];
  const float y3 = line.buffer[(line.write - 3 - i) & line.mask];
  const float c1 = (y2 - y0) * 0.5f;
  const float c2 = (2.0f * y2 + (y0 - 2.5f * y1)) - 0.5f * y3;
  const float c3 = (y1 - y2) * 1.5f + (y3 - y0) * 0.5f;
  return ((c3 * t + c2) * t + c1) * t + y1;
}

void delay_line_clear(DelayLine& line) noexcept { std::fill(line.buffer.begin(), line.buffer.end(), 0.0f); }

bool delay_line_is_silent(const DelayLine& line) noexcept {
  return std::all_of(line.buffer.begin(), line.buffer.end(), [](float s) { return s == 0.0f; });
}

}  // namespace vorn
