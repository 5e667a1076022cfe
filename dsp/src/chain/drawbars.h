// The drawbars block: carries the organ registration for the voice engine to
// read and passes audio untouched. Built on the engine-building thread; every
// other call runs on the audio thread and allocates nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "dsp/src/chain/mod_kinds.h"

namespace vorn {

struct DrawbarsBlock {
  // bar_16, bar_5_13, bar_8, bar_4, bar_2_23, bar_2, bar_1_35, bar_1_13, bar_1
  std::array<float, 9> bars{};
  float level = 1.0f;
};

// values: the nine bars, level, mix (mix is the slot's and is not read).
DrawbarsBlock drawbars_new(std::span<const double> values);

inline SamplePair drawbars_process(const DrawbarsBlock&, SamplePair in) { return in; }

// Index 0..8 sets that bar, 9 the level, at once; anything else changes nothing.
void drawbars_set_param(DrawbarsBlock& block, uint32_t index, double value);

// The nine bars each times the level, in single precision.
std::array<float, 9> drawbars_levels(const DrawbarsBlock& block);

}  // namespace vorn
