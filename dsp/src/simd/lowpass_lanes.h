// The low-pass filters and pans of many held voices side by side, one vector
// lane per voice, dispatched at run time to the machine's widest instruction
// set. Each lane takes the very operations of one voice's frames in the same
// order, so its result is bit for bit the one the voice's own frames give.
// Any thread; nothing allocates.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dsp/src/sample_pair.h"

namespace vorn {

inline constexpr size_t kLowpassLanes = 32;
inline constexpr uint32_t kLowpassFrames = 32;

// Per lane: the direct form I coefficients and state (x1, x2, y1, y2) in f64,
// the pan factors, the side signal, the envelope gain that holds over the
// frames and the level. Lanes from `count` on are unused.
struct LowpassLanes {
  size_t count = 0;
  alignas(64) double b0[kLowpassLanes] = {};
  alignas(64) double b1[kLowpassLanes] = {};
  alignas(64) double b2[kLowpassLanes] = {};
  alignas(64) double a1[kLowpassLanes] = {};
  alignas(64) double a2[kLowpassLanes] = {};
  alignas(64) double x1[kLowpassLanes] = {};
  alignas(64) double x2[kLowpassLanes] = {};
  alignas(64) double y1[kLowpassLanes] = {};
  alignas(64) double y2[kLowpassLanes] = {};
  alignas(64) float left[kLowpassLanes] = {};
  alignas(64) float right[kLowpassLanes] = {};
  alignas(64) float side[kLowpassLanes] = {};
  alignas(64) float held[kLowpassLanes] = {};
  alignas(64) float level[kLowpassLanes] = {};
};

// Up to kLowpassFrames frames of every lane in use, lane i from in[i][f] into
// out[i][f]: y = f32(b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2) and the pair
// ((left y + side) held level, (y right - side) held level). The state is
// updated in place.
void lowpass_lanes_run(LowpassLanes& lanes, const float* const* in, SamplePair* const* out,
                       uint32_t frames) noexcept;

}  // namespace vorn
