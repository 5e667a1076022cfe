/*
 * Builds a sample playback, sets its pitch and end, and fills output slices frame by frame. The
 * playback value holds all the state: next_frame is both the render position and the time a new
 * glide starts from. Pitch is worked out per block and leaves a step, which moves the source
 * position after each output frame.
 */
#include "dsp/src/sample/playback.h"

#include <algorithm>
#include <cmath>

namespace vorn {
namespace {

// 2^64: a cast to uint64_t is undefined from here up.
constexpr double kTwo64 = 18446744073709551616.0;

bool rate_ok(double r) noexcept { return std::isfinite(r) && r >= 8000.0 && r <= 384000.0; }

}  // namespace

std::uint64_t sample_playback_frame_at(double frames) noexcept {
  // 100.0003 falls to 100 on the grid and stays there, while 100.25 goes up to 101; NaN ends as 0.
  const double x = std::ceil(std::round(1024.0 * frames) / 1024.0);
  if (!(x > 0.0)) return 0;
  if (x >= kTwo64) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(x);
}

EngineResult<SamplePlayback> sample_playback_new(const SampleInfo& info, double output_rate,
                                                 std::uint64_t clock, double start_time,
                                                 double offset, double ratio) noexcept {
  if (!rate_ok(info.sample_rate) || !rate_ok(output_rate)) {
    return engine_fail<SamplePlayback>(EngineError::InvalidSampleRate);
  }
  if (info.frames < 1 || info.frames > kSampleFramesMax ||
      (info.channels != 1 && info.channels != 2) || !std::isfinite(start_time) ||
      !std::isfinite(offset) || !std::isfinite(ratio) || offset < 0.0 || ratio < 0.0 ||
      !std::isfinite(static_cast<float>(ratio)) || !(output_rate * start_time < kTwo64)) {
    return engine_fail<SamplePlayback>(EngineError::InvalidParameter);
  }
  if (start_time < static_cast<double>(clock) / output_rate) {
    return engine_fail<SamplePlayback>(EngineError::StartInPast);
  }
  SamplePlayback p;
  p.info = info;
  p.output_rate = output_rate;
  p.next_frame = clock;
  p.start_frame = sample_playback_frame_at(output_rate * start_time);
  // Negative when the start was rounded up: 100.25 gives frame 101 and -0.75, so the first read
  // lies 0.75 of a step past the offset.
  p.onset_fraction = output_rate * start_time - static_cast<double>(p.start_frame);
  const double frames = static_cast<double>(info.frames);
  p.position = std::min(offset, frames / info.sample_rate) * info.sample_rate;
  // Goes through the 1/1024 grid before the whole frame, so 10.4998 becomes 10.5 and then 11.
  if (ratio == 1.0) p.position = std::round(std::round(p.position * 1024.0) / 1024.0);
  p.ratio = static_cast<float>(ratio);
  return engine_ok(p);
}

void sample_playback_pitch(SamplePlayback& p, std::uint64_t frame) noexcept {
  const std::uint64_t block = frame - frame % kPitchBlock;
  // Evaluating moves cents, so a repeated call within one block must not do it again.
  if (!(p.block_cached && p.block_frame == block)) {
    p.block_cached = 1;
    p.block_frame = block;
    glide_pair_evaluate(p.glides, p.cents, block, p.output_rate);
  }
  // With 1200 cents and ratio 1, 44100 Hz into 48000 Hz gives 1.8375.
  p.step = std::min(std::exp2(double(p.cents) / 1200.0) * double(p.ratio) * p.info.sample_rate /
                        p.output_rate,
                    1024.0);
}

std::uint8_t sample_playback_render(SamplePlayback& p, const SampleView& sample,
                                    std::span<float> left, std::span<float> right) noexcept {
  if (left.size() != right.size()) return engine_status(EngineError::UnequalChannels);
  if (!sample_info_equal(sample.info, p.info)) return engine_status(EngineError::InvalidParameter);
  const std::uint64_t n = left.size();
  // True only if the frame counter would wrap; nothing has been written yet.
  if (p.next_frame + n < p.next_frame) return engine_status(EngineError::InvalidParameter);
  for (std::uint64_t i = 0; i < n; ++i) sample_playback_frame(p, sample, left[i], right[i]);
  return kEngineOk;
}

std::uint8_t sample_playback_glide(SamplePlayback& p, float target) noexcept {
  if (!glide_pair_schedule(p.glides, target, p.next_frame, p.output_rate)) {
    return engine_status(EngineError::Capacity);
  }
  return kEngineOk;
}

std::uint8_t sample_playback_set_end(SamplePlayback& p, double end_time) noexcept {
  if (!std::isfinite(end_time) || end_time < 0.0 || !(end_time * p.output_rate < kTwo64)) {
    return engine_status(EngineError::InvalidParameter);
  }
  // A finished playback keeps its end yet reports success.
  if (!p.finished) p.end_frame = sample_playback_frame_at(p.output_rate * end_time);
  return kEngineOk;
}

}  // namespace vorn
