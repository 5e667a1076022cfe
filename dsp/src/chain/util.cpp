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

double delay_line_read_allpass(const DelayLine& line, uint64_t n, double f, double& state) noexcept {
  if (!(f > 0.0)) {
    state = static_cast<double>(line.buffer[(line.write - n) & line.mask]);
    return state;
  }
  const double T = f + static_cast<double>(n - 1);
  // Below half a sample of extra delay k would be negative; it saturates to 0.
  const auto k = saturate_cast<uint64_t>(std::floor(T - 0.5));
  const double F = T - static_cast<double>(k);
  const double c = (1.0 - F) / (1.0 + F);
  const auto a = static_cast<double>(line.buffer[(line.write - 1 - k) & line.mask]);
  const auto b = static_cast<double>(line.buffer[(line.write - 2 - k) & line.mask]);
  double y = b + c * a - c * state;
  if (std::fabs(y) < 1e-30) y = 0.0;
  state = y;
  return y;
}

void delay_line_clear(DelayLine& line) noexcept { std::fill(line.buffer.begin(), line.buffer.end(), 0.0f); }

bool delay_line_is_silent(const DelayLine& line) noexcept {
  return std::all_of(line.buffer.begin(), line.buffer.end(), [](float s) { return s == 0.0f; });
}

}  // namespace vorn
