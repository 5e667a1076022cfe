/*
 * Keeps bars and level apart in single precision and multiplies them only when the levels are
 * requested, so changing the level never alters a stored bar; new values apply at once, without
 * smoothing.
 */
#include "dsp/src/chain/drawbars.h"

namespace vorn {

DrawbarsBlock drawbars_new(std::span<const double> values) {
  DrawbarsBlock block;
  for (uint32_t i = 0; i < 9; ++i) block.bars[i] = static_cast<float>(values[i]);
  block.level = static_cast<float>(values[9]);
  return block;
}

void drawbars_set_param(DrawbarsBlock& block, uint32_t index, double value) {
  if (index < 9)
    block.bars[index] = static_cast<float>(value);
  else if (index == 9)
    block.level = static_cast<float>(value);
}

std::array<float, 9> drawbars_levels(const DrawbarsBlock& block) {
  std::array<float, 9> out{};
  for (uint32_t i = 0; i < 9; ++i) out[i] = block.bars[i] * block.level;
  return out;
}

}  // namespace vorn
