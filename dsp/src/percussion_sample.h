// Drum-pad sample playback: a windowed-sinc resampler over one recorded
// sample, with a tone filter, a level and a fade. The interpolation table is
// built once per pad voice template (host thread) and shared read-only by
// every copy; set-up and reads run on the audio thread and allocate nothing.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vorn {

inline constexpr uint64_t kSincTableLength = 8193;  // 16 zero crossings x 512 steps + end point

// A sample a pad may play: its left frames and an optional right channel.
struct PercussionSample {
  std::span<const float> left;
  std::span<const float> right;  // empty: mono
};

inline constexpr uint8_t kSampleFilterLowpass = 0;
inline constexpr uint8_t kSampleFilterHighpass = 1;
inline constexpr uint8_t kSampleFilterOff = 2;

struct SampleFilter {
  float k = 1.4144272f, a1 = 1.0f, a2 = 0.0f, a3 = 0.0f, ic1 = 0.0f, ic2 = 0.0f;
  uint8_t mode = kSampleFilterOff;
};

struct PercussionSampleReader {
  std::shared_ptr<const std::vector<float>> table;
  uint64_t table_len = 0;
  double position = 0.0;
  double step = 1.0;
  uint64_t half_width = 16;
  uint64_t frames = 0;
  uint64_t fade_start = ~uint64_t{0};  // all ones: never
  SampleFilter filter_left, filter_right;
  float kernel_scale = 1.0f;
  float level = 0.0f;
  float fade_gain = 0.0f;
  float fade_coeff = 1.0f;
  uint8_t playing = 0;
  uint8_t unity = 1;
  uint8_t stereo = 0;
};

// Appends the kernel value of every index of first..last (inclusive) to `out`.
void percussion_sinc_table_new(uint64_t first, uint64_t last, std::vector<double>& out);
std::shared_ptr<const std::vector<float>> percussion_sample_collect(std::span<const double> values,
                                                                    double normaliser);
PercussionSampleReader percussion_sample_new();

void percussion_voice_setup(PercussionSampleReader& reader, uint64_t length, uint8_t stereo,
                            float rate, uint64_t oversample, float sample_rate, float fade_at,
                            float tone, float level) noexcept;

struct StereoValue {
  float left = 0.0f, right = 0.0f;
};

// One output frame; a missing sample (null) or a position past the end stops
// the reader silently.
StereoValue percussion_sample_read(PercussionSampleReader& reader,
                                   const PercussionSample* sample) noexcept;

}  // namespace vorn
