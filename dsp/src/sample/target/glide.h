// The pitch-offset glides of a sample playback: a running glide and one
// queued behind it, evaluated once per 128-frame block. Audio thread;
// plain values, nothing allocates.
#pragma once
#include <cstdint>

namespace vorn {

inline constexpr std::uint8_t kGlideRunning = 0;
inline constexpr std::uint8_t kGlidePending = 1;
inline constexpr std::uint8_t kGlideNone = 2;
inline constexpr double kGlideTau = 0.025;  // s
inline constexpr std::uint64_t kPitchBlock = 128;

struct Glide {
  double start_s = 0.0;  // on the output clock
  double tau_s = 0.0;
  float target = 0.0f;  // cents
  std::uint8_t state = kGlideNone;
};

struct GlidePair {
  Glide current;
  Glide queued;
};

// Moves `cents` for the block starting at output frame `block` (a multiple
// of 128) at output rate `sr`.
void glide_pair_evaluate(GlidePair& glides, float& cents, std::uint64_t block, double sr) noexcept;

// Schedules a glide toward `target` at the frame `now_frame`; false when both
// places hold glides of other times (nothing changes then).
bool glide_pair_schedule(GlidePair& glides, float target, std::uint64_t now_frame,
                         double sr) noexcept;

// Whether `cents` is within e^-10 of the target (relatively; absolutely for 0).
bool glide_is_close(float cents, float target) noexcept;

}  // namespace vorn
