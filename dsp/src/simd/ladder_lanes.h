// The ladder filters of many voices side by side, one vector lane per voice,
// dispatched at run time to the machine's widest instruction set. Each lane
// takes the very operations of one voice's ladder in the same order, so its
// result is bit for bit the one the voice's own ladder gives. Any thread;
// nothing allocates.
#pragma once
#include <cstddef>

namespace vorn {

inline constexpr size_t kLadderLanes = 32;

// One frame of up to kLadderLanes ladders: stage states s, stage factors h,
// the coefficient g, resonance k, drive and input x of every lane. The lanes
// run in whole vectors from lane 0 up to the first `count`, so a lane no
// ladder uses in the last of them still holds finite values.
struct LadderLanes {
  size_t count = kLadderLanes;
  alignas(64) double s[4][kLadderLanes];
  alignas(64) double h[4][kLadderLanes];
  alignas(64) double g[kLadderLanes];
  alignas(64) double k[kLadderLanes];
  alignas(64) double drive[kLadderLanes];
  alignas(64) double x[kLadderLanes];
  // If set, the inputs in place of x: a row of kLadderLanes on a 64-byte boundary, filled
  // well before the run, so the vector loads need not wait on the stores of this frame.
  const double* input = nullptr;
  alignas(64) double sum[kLadderLanes];  // out: y3 of the first half-step plus y3 of the second
};

// Both half-steps of the frame for every lane in use; s and h are updated in
// place.
void ladder_lanes_run(LadderLanes& lanes) noexcept;

// The lanes of one vector on this machine: lanes run in groups of this many.
size_t ladder_lanes_width() noexcept;

}  // namespace vorn
