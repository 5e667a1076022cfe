// The bowed section's per-sample vector work, dispatched at run time to the
// machine's widest instruction set. Every lane takes the very operations of the
// scalar text in the same order, so the results are the same bits on every
// machine. Audio thread; nothing allocates.
#pragma once
#include <cstddef>
#include <cstdint>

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

// bowed_body_run for up to kBowedBodyFrames samples, input pair f at in[2 f],
// in[2 f + 1], each sample's two sums in resonance order (from +0, as
// section_output adds them) in left[f] and right[f]; `gained` ends as the
// last sample leaves it.
inline constexpr uint32_t kBowedBodyFrames = 32;
void bowed_body_frames(BowedBody& body, const double* in, uint32_t frames, double* left,
                       double* right) noexcept;

// The four-point Lagrange weights of every ring read of one control block:
// sixteen samples of up to four substeps, three reads for each of up to four
// players. Whole vectors: 48 reads per substep and player.
inline constexpr size_t kBowedBlockReads = 16 * 4 * 3 * 4;

struct BowedReadPlan {
  alignas(64) double delay[kBowedBlockReads] = {};  // in: samples back from the write position
  alignas(64) double h[4][kBowedBlockReads] = {};   // out: tap weights, newest tap first
};

// For k < count (a multiple of 8), with d the fraction of delay[k] above its
// whole part, plus 1: h[0] = -(d-1)(d-2)(d-3)/6, h[1] = d(d-2)(d-3)/2,
// h[2] = -d(d-1)(d-3)/2 and h[3] = d(d-1)(d-2)/6, every product taken from the
// left as written.
void bowed_reads_weigh(BowedReadPlan& plan, size_t count) noexcept;

}  // namespace vorn
