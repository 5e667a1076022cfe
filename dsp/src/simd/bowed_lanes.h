// The bowed section's per-sample vector work, dispatched at run time to the
// machine's widest instruction set. Every lane takes the very operations of the
// scalar text in the same order, so the results are the same bits on every
// machine. Audio thread; nothing allocates.
#pragma once
#include <cstddef>

namespace vorn {

inline constexpr size_t kBowedBodyLanes = 40;  // twenty resonances of two channels

// The body's resonances of both channels side by side: resonance i of channel c
// (0 left, 1 right) in lane 2 i + c, so that one vector step runs several
// resonances of both channels.
struct BowedBody {
  alignas(64) double a1[kBowedBodyLanes] = {};
  alignas(64) double a2[kBowedBodyLanes] = {};
  alignas(64) double gain[kBowedBodyLanes] = {};
  alignas(64) double y1[kBowedBodyLanes] = {};
  alignas(64) double y2[kBowedBodyLanes] = {};
  alignas(64) double gained[kBowedBodyLanes] = {};  // out: gain y of the last sample
};

// One sample of every resonance driven by its channel's input; leaves each
// resonance's gained output in `gained`.
void bowed_body_run(BowedBody& body, double left, double right) noexcept;

}  // namespace vorn
