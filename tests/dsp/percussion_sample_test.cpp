/*
 * Drives a percussion sample reader through its table, playback, tone filter and fade.
 * percussion_voice_setup prepares the reader for a voice, and percussion_sample_read then moves it
 * on by one output frame per call until it clears playing. Tests set up the same reader
 * repeatedly, so setup has to replace what the previous voice left behind.
 */
#include "dsp/src/percussion_sample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vorn {
namespace {

TEST(PercussionSample, TableIsTheNormalisedWindowedSinc) {
  std::vector<double> t;
  percussion_sinc_table_new(0, 8192, t);
  ASSERT_EQ(t.size(), 8193u);
  // 512 entries span one input frame, so this sums the weights at whole-frame offsets on both
  // sides. Dividing by the sum makes them add up to 1, which keeps a constant signal at its level.
  double n = t[0];
  for (int j = 512; j <= 7680; j += 512) n += 2 * t[j];
  const PercussionSampleReader r = percussion_sample_new();
  ASSERT_EQ(r.table->size(), kSincTableLength);
  EXPECT_EQ(r.table_len, kSincTableLength);
  EXPECT_FLOAT_EQ((*r.table)[0], static_cast<float>(0.94 / n));
  EXPECT_EQ((*r.table)[8192], 0.0f);
  // The cutoff below Nyquist leaves the integer offsets non-zero.
  EXPECT_GT(std::fabs((*r.table)[512]), 1e-4f);
  EXPECT_EQ(r.playing, 0);
  EXPECT_EQ(r.unity, 1);
}

struct Read {
  std::vector<float> left, right;
};

Read play(PercussionSampleReader& r, const PercussionSample& s, int frames) {
  Read out;
  for (int i = 0; i < frames; ++i) {
    const StereoValue v = percussion_sample_read(r, &s);
    out.left.push_back(v.left);
    out.right.push_back(v.right);
  }
  return out;
}

TEST(PercussionSample, UnityCopiesAndOversamplingInterpolates) {
  std::vector<float> x(64);
  for (int i = 0; i < 64; ++i) x[i] = std::sin(0.3f * i);
  const PercussionSample s{x, {}};
  PercussionSampleReader r = percussion_sample_new();
  percussion_voice_setup(r, x.size(), 1, 1.0f, 1, 48000.0f, 1.0f, 0.5f, 1.0f);
  const Read a = play(r, s, 64);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(a.left[i], x[i]);
    EXPECT_EQ(a.right[i], x[i]);  // a mono sample reads its left channel into both
  }
  EXPECT_EQ(percussion_sample_read(r, &s).left, 0.0f);
  EXPECT_EQ(r.playing, 0);

  percussion_voice_setup(r, x.size(), 0, 1.0f, 2, 96000.0f, 1.0f, 0.5f, 1.0f);
  EXPECT_EQ(r.unity, 0);
  // Two output frames cover one input frame: output 41 reads position 20.5 and output 40 position
  // 20.
  const Read b = play(r, s, 60);
  // Half-way values lie near the sine between the two frames.
  EXPECT_NEAR(b.left[41], std::sin(0.3f * 20.5f), 0.02f);
  EXPECT_NEAR(b.left[40], x[20], 1e-3f);

  percussion_voice_setup(r, x.size(), 0, 2.0f, 1, 48000.0f, 1.0f, 0.5f, 1.0f);
  // Reading at twice the speed needs half the cutoff, so the kernel stretches from 8192 / 512 = 16
  // frames a side to 16 / 0.5 = 32.
  EXPECT_FLOAT_EQ(r.kernel_scale, 0.5f);
  EXPECT_EQ(r.half_width, 32u);
}

TEST(PercussionSample, ToneFiltersAndFade) {
  PercussionSampleReader r = percussion_sample_new();
  auto cutoff = [](const SampleFilter& f) {
    // Gets the corner frequency back from the coefficients, whose ratio a2 / a1 is tan(pi f /
    // rate).
    return std::atan(f.a2 / f.a1) * 48000.0 / 3.141592653589793;
  };
  struct Case {
    float tone;
    uint8_t mode;
    double hz;
  } cases[] = {{0.5f, kSampleFilterOff, 0}, {0.6f, kSampleFilterHighpass, 45.9479},
               {0.0f, kSampleFilterLowpass, 312.5}};
  for (const Case& c : cases) {
    percussion_voice_setup(r, 100, 0, 1.0f, 1, 48000.0f, 1.0f, c.tone, 1.0f);
    EXPECT_EQ(r.filter_left.mode, c.mode) << c.tone;
    EXPECT_EQ(r.filter_right.mode, c.mode);
    if (c.mode != kSampleFilterOff) {
      EXPECT_NEAR(cutoff(r.filter_left), c.hz, 0.01) << c.tone;
    }
  }

  percussion_voice_setup(r, 1, 0, 1.0f, 1, 48000.0f, 1.0f, 0.5f, 1.0f);
  EXPECT_EQ(r.playing, 0);

  percussion_voice_setup(r, 48000, 0, 1.0f, 1, 48000.0f, 1.0f, 0.5f, 1.0f);
  // No fade is stored as the largest 64-bit value, a start that playback does not reach.
  EXPECT_EQ(r.fade_start, ~uint64_t{0});
  // Fading from the first frame takes the 4 ms minimum to fall 60 dB.
  std::vector<float> flat(48000, 1.0f);
  percussion_voice_setup(r, flat.size(), 0, 1.0f, 1, 48000.0f, 0.0f, 0.5f, 1.0f);
  EXPECT_EQ(r.fade_start, 0u);
  const Read f = play(r, PercussionSample{flat, {}}, 600);
  // 4 ms are 192 frames and 60 dB is a factor of 0.001. At that slope 130 dB takes 192 x 130 / 60
  // = 416 frames, which lies between the frames 410 and 420 tested next.
  EXPECT_NEAR(f.left[192], 1e-3f, 1e-4f);
  // It stops once 130 dB down.
  EXPECT_GT(f.left[410], 0.0f);
  EXPECT_EQ(f.left[420], 0.0f);
  EXPECT_EQ(r.playing, 0);
  // A stopped reader returns silence even when it is given no sample.
  EXPECT_EQ(percussion_sample_read(r, nullptr).left, 0.0f);
}

}  // namespace
}  // namespace vorn
