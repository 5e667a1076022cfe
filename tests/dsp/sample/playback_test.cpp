// Sample playback: where it starts, the rate it reads at, its pitch glides
// and where it stops.
#include "dsp/src/sample/playback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/dsp/piano/sine_arena.h"
#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

SampleView view_of(const std::vector<float>& x, double rate = kRate) {
  return SampleView{x.data(), nullptr, SampleInfo{rate, x.size(), 1}};
}

float render_one(SamplePlayback& p, const SampleView& s) {
  float l = 0, r = 0;
  EXPECT_EQ(sample_playback_render(p, s, std::span<float>(&l, 1), std::span<float>(&r, 1)),
            kEngineOk);
  EXPECT_EQ(l, r);
  return l;
}

std::vector<float> render(SamplePlayback& p, const SampleView& s, std::size_t n) {
  std::vector<float> l(n), r(n);
  EXPECT_EQ(sample_playback_render(p, s, l, r), kEngineOk);
  return l;
}

TEST(SamplePlayback, CreationChecks) {
  const SampleInfo mono{kRate, 100, 1};
  struct Case {
    const char* name;
    SampleInfo info;
    double output_rate;
    std::uint64_t clock;
    double start, offset, ratio;
    std::uint8_t status;
  };
  const std::uint8_t ok = kEngineOk;
  const std::uint8_t rate = engine_status(EngineError::InvalidSampleRate);
  const std::uint8_t bad = engine_status(EngineError::InvalidParameter);
  const std::uint8_t past = engine_status(EngineError::StartInPast);
  const Case cases[] = {
      {"start at the clock", mono, kRate, 480, 0.01, 0, 1, ok},
      {"a frame earlier", mono, kRate, 480, 479 / kRate, 0, 1, past},
      {"longest sample", {kRate, 8000000, 2}, kRate, 0, 0, 0, 1, ok},
      {"too long", {kRate, 8000001, 1}, kRate, 0, 0, 0, 1, bad},
      {"empty", {kRate, 0, 1}, kRate, 0, 0, 0, 1, bad},
      {"three channels", {kRate, 100, 3}, kRate, 0, 0, 0, 1, bad},
      {"sample rate low", {7999, 100, 1}, kRate, 0, 0, 0, 1, rate},
      {"output rate high", mono, 384001, 0, 0, 0, 1, rate},
      {"negative offset", mono, kRate, 0, 0, -0.001, 1, bad},
      {"negative ratio", mono, kRate, 0, 0, 0, -1, bad},
      {"ratio beyond f32", mono, kRate, 0, 0, 0, 1e39, bad},
      {"start not finite", mono, kRate, 0, INFINITY, 0, 1, bad},
      {"start past 2^64 frames", mono, kRate, 0, 4e14, 0, 1, bad},
  };
  for (const Case& c : cases) {
    auto p = sample_playback_new(c.info, c.output_rate, c.clock, c.start, c.offset, c.ratio);
    EXPECT_EQ(p.status, c.status) << c.name;
  }
  // A ratio of exactly 1 starts on a whole source frame; another may not.
  EXPECT_EQ(sample_playback_new(mono, kRate, 0, 0, 10.4 / kRate, 1).value.position, 10.0);
  EXPECT_NEAR(sample_playback_new(mono, kRate, 0, 0, 10.4 / kRate, 1.0001).value.position, 10.4,
              1e-9);
}

TEST(SamplePlayback, FractionalStartReadsBetweenFrames) {
  // A ramp shows the read position in each value.
  std::vector<float> ramp(256);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
  auto made = sample_playback_new(SampleInfo{kRate, 256, 1}, kRate, 48000, 1.00001, 0, 1);
  ASSERT_TRUE(made.ok());
  SamplePlayback p = made.value;
  EXPECT_EQ(p.start_frame, 48001u);
  EXPECT_NEAR(p.onset_fraction, -0.52, 1e-9);
  const SampleView s = view_of(ramp);
  EXPECT_EQ(render_one(p, s), 0.0f);  // frame 48000: before the start
  EXPECT_NEAR(render_one(p, s), 0.52f, 1e-6);
  EXPECT_NEAR(render_one(p, s), 1.52f, 1e-6);
  EXPECT_EQ(p.next_frame, 48003u);
}

TEST(SamplePlayback, RateAndSampleRateSetThePitch) {
  struct Case {
    double sample_rate, ratio, hz;
  };
  // A 1 kHz recording: twice as fast, and a 24 kHz recording at its own pitch.
  const Case cases[] = {{kRate, 2.0, 2000.0}, {24000.0, 1.0, 1000.0}, {kRate, 0.5, 500.0}};
  for (const Case& c : cases) {
    const std::vector<float> x = test::sine(1000.0, c.sample_rate, 48000, 0.5f);
    auto p = sample_playback_new(SampleInfo{c.sample_rate, x.size(), 1}, kRate, 0, 0, 0, c.ratio);
    ASSERT_TRUE(p.ok());
    const std::vector<float> out = render(p.value, view_of(x, c.sample_rate), 9600);
    EXPECT_NEAR(test::zero_crossing_hz(out, kRate), c.hz, c.hz * 1e-4) << c.ratio;
  }
  // The step never passes 1024 source frames per output frame.
  const std::vector<float> x = test::sine(1000.0, kRate, 100000, 0.5f);
  auto fast = sample_playback_new(SampleInfo{kRate, x.size(), 1}, kRate, 0, 0, 0, 1e6);
  render(fast.value, view_of(x), 1);
  EXPECT_EQ(fast.value.step, 1024.0);
}

TEST(SamplePlayback, GlidesSettleWithinTenTimeConstants) {
  const std::vector<float> x = test::sine(1000.0, kRate, 480000, 0.5f);
  auto made = sample_playback_new(SampleInfo{kRate, x.size(), 1}, kRate, 0, 0, 0, 1);
  SamplePlayback p = made.value;
  const SampleView s = view_of(x);
  ASSERT_EQ(sample_playback_glide(p, 100.0f), kEngineOk);
  const std::uint64_t ten_tau = std::uint64_t(10 * kGlideTau * kRate);
  render(p, s, 1000);
  EXPECT_GT(p.cents, 0.0f);
  EXPECT_LT(p.cents, 100.0f);
  render(p, s, ten_tau + 2 * kPitchBlock - 1000);
  EXPECT_EQ(p.cents, 100.0f);
  // Back to 0 cents: exactly 0 within 10 time constants of its start.
  const std::uint64_t from = p.next_frame;
  ASSERT_EQ(sample_playback_glide(p, 0.0f), kEngineOk);
  std::uint64_t reached = 0;
  while (p.cents != 0.0f && p.next_frame < from + 4 * ten_tau) {
    render_one(p, s);
    reached = p.next_frame;
  }
  EXPECT_EQ(p.cents, 0.0f);
  EXPECT_LE(reached, from + ten_tau + 2 * kPitchBlock);
  // The step follows the pitch: 1 source frame per output frame again.
  EXPECT_EQ(p.step, 1.0);
  // A glide that finds one running and one waiting, both at other times,
  // is refused and changes neither; one at the same time replaces it.
  ASSERT_EQ(sample_playback_glide(p, 50.0f), kEngineOk);
  render(p, s, 10);
  p.glides.queued = Glide{double(p.next_frame + 64) / kRate, kGlideTau, 60.0f, kGlidePending};
  const GlidePair before = p.glides;
  EXPECT_EQ(sample_playback_glide(p, 70.0f), engine_status(EngineError::Capacity));
  EXPECT_EQ(p.glides.current.target, before.current.target);
  EXPECT_EQ(p.glides.queued.target, 60.0f);
  p.glides.queued.start_s = double(p.next_frame) / kRate;
  EXPECT_EQ(sample_playback_glide(p, 70.0f), kEngineOk);
  EXPECT_EQ(p.glides.queued.target, 70.0f);
}

TEST(SamplePlayback, StopsAtTheEndFrameAndAtTheSampleEnd) {
  const std::vector<float> x = test::sine(1000.0, kRate, 4800, 0.5f);
  auto made = sample_playback_new(SampleInfo{kRate, x.size(), 1}, kRate, 0, 0, 0, 1);
  SamplePlayback p = made.value;
  ASSERT_EQ(sample_playback_set_end(p, 0.05), kEngineOk);
  EXPECT_EQ(p.end_frame, 2400u);
  EXPECT_EQ(sample_playback_set_end(p, -1.0), engine_status(EngineError::InvalidParameter));
  const std::vector<float> out = render(p, view_of(x), 3000);
  EXPECT_TRUE(p.finished);
  EXPECT_EQ(p.finish_frame, 2400u);
  EXPECT_NE(out[2399], 0.0f);
  for (std::size_t i = 2400; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
  render(p, view_of(x), 100);
  EXPECT_EQ(p.next_frame, 3100u);  // the counter still runs

  // At the last frame the value is extrapolated from the last two; a
  // one-frame sample plays its single value once.
  const std::vector<float> two = {1.0f, 3.0f};
  auto half = sample_playback_new(SampleInfo{kRate, 2, 1}, kRate, 0, 0, 0, 0.5);
  const std::vector<float> slow = render(half.value, view_of(two), 6);
  EXPECT_EQ(slow[0], 1.0f);
  EXPECT_EQ(slow[1], 2.0f);
  EXPECT_EQ(slow[2], 3.0f);
  EXPECT_EQ(slow[3], 4.0f);
  EXPECT_EQ(slow[4], 0.0f);
  EXPECT_EQ(half.value.finish_frame, 4u);
  const std::vector<float> one = {0.25f};
  auto single = sample_playback_new(SampleInfo{kRate, 1, 1}, kRate, 0, 0, 0, 1);
  const std::vector<float> once = render(single.value, view_of(one), 3);
  EXPECT_EQ(once[0], 0.25f);
  EXPECT_EQ(once[1], 0.0f);

  // Another sample than the one it was made for, or unequal slices.
  float l[2], r[1];
  EXPECT_EQ(sample_playback_render(p, view_of(two), l, r),
            engine_status(EngineError::UnequalChannels));
  EXPECT_EQ(sample_playback_render(p, view_of(two), std::span<float>(l, 1), r),
            engine_status(EngineError::InvalidParameter));
}

}  // namespace
}  // namespace vorn
