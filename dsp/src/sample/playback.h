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

// Left and right as one pair of doubles: the same arithmetic as two
// channels apart, in one instruction each.
typedef double PlaybackLanes __attribute__((vector_size(16)));

inline bool sample_info_equal(const SampleInfo& a, const SampleInfo& b) noexcept {
  return a.sample_rate == b.sample_rate && a.frames == b.frames && a.channels == b.channels;
}

// Re-evaluates the pitch for the block of `frame` (once per block) and the step.
void sample_playback_pitch(SamplePlayback& playback, std::uint64_t frame) noexcept;

// One output frame of a playback whose sample the caller has checked
// against its info; advances next_frame. The render below loops it.
inline void sample_playback_frame(SamplePlayback& p, const SampleView& sample, float& left,
                                  float& right) noexcept {
  const std::uint64_t d = p.next_frame++;
  left = right = 0.0f;
  if (p.finished) return;
  if (d >= p.end_frame) {
    p.finished = 1;
    p.finish_frame = d;
    return;
  }
  if (d < p.start_frame) return;
  if (d % kPitchBlock == 0 || !p.started) sample_playback_pitch(p, d);
  if (!p.started) {
    if (d == p.start_frame && p.onset_fraction > 0.0) return;
    p.position += p.step * (p.onset_fraction > 0.0 ? 1.0 - p.onset_fraction : -p.onset_fraction);
    p.started = 1;
  }
  const std::uint64_t frames = p.info.frames;
  if (p.position >= double(frames)) {
    p.finished = 1;
    p.finish_frame = d;
    return;
  }
  // Linear read of both channels at once; at the last frame the last two
  // extrapolate. The position is below 8,000,000 frames here.
  const auto k = static_cast<std::uint64_t>(static_cast<std::int64_t>(p.position));
  const double f = p.position - double(k);
  const float* r = sample.right != nullptr ? sample.right : sample.left;
  const PlaybackLanes at = {double(sample.left[k]), double(r[k])};
  PlaybackLanes y;
  if (k + 1 >= frames && k > 0) {
    const PlaybackLanes before = {double(sample.left[k - 1]), double(r[k - 1])};
    y = at + (at - before) * f;
  } else {
    const std::uint64_t n = k + 1 < frames ? k + 1 : frames - 1;
    const PlaybackLanes next = {double(sample.left[n]), double(r[n])};
    y = at * (1.0 - f) + next * f;
  }
  left = static_cast<float>(y[0]);
  right = static_cast<float>(y[1]);
  p.position += p.step;
  if (p.position >= double(frames)) {
    p.finished = 1;
    p.finish_frame = d + 1;
  }
}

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
