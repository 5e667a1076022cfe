// One loaded sample played into the output frames: placed at a fractional
// output frame, resampled by linear interpolation at the combined rate of
// the recording, the output, a playback ratio and a gliding pitch offset,
// stopped at the sample's end or at an end frame set from outside. Audio
// thread; a playback is a plain value and nothing here allocates.
#pragma once
#include <cstdint>
#include <span>

#include "dsp/src/engine_error.h"
#include "dsp/src/sample/target/glide.h"

namespace vorn {

inline constexpr std::uint64_t kSampleFramesMax = 8000000;
inline constexpr std::uint64_t kNoEndFrame = ~std::uint64_t{0};

struct SampleInfo {
  double sample_rate = 48000.0;  // Hz
  std::uint64_t frames = 0;      // per channel
  std::uint64_t channels = 1;    // 1 or 2
};

// A loaded sample as playback reads it: the channels hold at least `frames`
// values each; a mono sample has no right channel and plays left on both.
struct SampleView {
  const float* left = nullptr;
  const float* right = nullptr;
  SampleInfo info;
};

struct SamplePlayback {
  std::uint8_t block_cached = 0;
  std::uint64_t block_frame = 0;
  GlidePair glides;
  float cents = 0.0f;
  std::uint8_t finished = 0;
  std::uint64_t finish_frame = 0;
  SampleInfo info;
  double output_rate = 48000.0;
  std::uint64_t next_frame = 0;
  std::uint64_t start_frame = 0;
  double onset_fraction = 0.0;  // start in output frames minus start_frame
  double position = 0.0;        // source frames
  double step = 0.0;            // source frames per output frame
  std::uint64_t end_frame = kNoEndFrame;
  float ratio = 1.0f;
  std::uint8_t started = 0;
};

// `clock` is the engine's next output frame; times are seconds on the output
// clock; `offset` skips into the recording (seconds).
EngineResult<SamplePlayback> sample_playback_new(const SampleInfo& info, double output_rate,
                                                 std::uint64_t clock, double start_time,
                                                 double offset, double ratio) noexcept;

// One value per output frame into each slice; 255 or an EngineError code.
std::uint8_t sample_playback_render(SamplePlayback& playback, const SampleView& sample,
                                    std::span<float> left, std::span<float> right) noexcept;

// A 25 ms glide of the pitch offset toward `target` cents from now; Capacity
// when both glide places are taken at other times.
std::uint8_t sample_playback_glide(SamplePlayback& playback, float target) noexcept;

std::uint8_t sample_playback_set_end(SamplePlayback& playback, double end_time) noexcept;

// The output frame of a time, rounded to 1/1024 of a frame and then up.
std::uint64_t sample_playback_frame_at(double frames) noexcept;

}  // namespace vorn
