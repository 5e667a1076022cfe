/*
 * Allocates, zeroes and tests the ring buffers, whose power-of-two length lets a mask wrap the
 * indices.
 */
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
  line.cubic_longest = static_cast<double>(line.length) - 4.0;
  // The test keeps the unsigned subtraction from wrapping: 4 slots give 0, so no read skips the
  // clamp, and 8 give 1, leaving only whole delay 3 direct.
  line.cubic_direct = line.length > 7 ? line.length - 7 : 0;
  return line;
}

void delay_line_clear(DelayLine& line) noexcept {
  std::fill(line.buffer.begin(), line.buffer.end(), 0.0f);
}

bool delay_line_is_silent(const DelayLine& line) noexcept {
  return std::all_of(line.buffer.begin(), line.buffer.end(), [](float s) { return s == 0.0f; });
}

}  // namespace vorn
