#include "dsp/src/ramp.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vorn {
namespace {

constexpr double kSr = 48000.0;

Ramp gliding(float from, float to, double start, double tau) {
  Ramp r;
  r.value = from;
  ramp_retarget(r, to, start, tau, kSr);
  return r;
}

TEST(Ramp, PendingStartMovesToTheFirstReadBlock) {
  Ramp r;
  r.value = 0.0f;
  ramp_value_at(r, 100, kSr);           // evaluated once, idle
  ramp_retarget(r, 1.0f, 120.0 / kSr, 0.01, kSr);
  const float got = ramp_value_at(r, 300, kSr);
  EXPECT_EQ(r.start, 256.0 / kSr);
  EXPECT_EQ(r.pending, 0);
  // Sample 256 is the glide's first (exp of 0: unchanged), then 44 steps.
  float expect = 0.0f;
  for (int i = 257; i <= 300; ++i) expect = expect + (1.0f - expect) * r.coeff;
  EXPECT_EQ(got, expect);
}

TEST(Ramp, RereadingAnIndexDoesNothing) {
  Ramp r = gliding(0.0f, 1.0f, 0.0, 0.01);
  const float a = ramp_value_at(r, 500, kSr);
  const Ramp before = r;
  EXPECT_EQ(ramp_value_at(r, 500, kSr), a);
  EXPECT_EQ(r.last_index, before.last_index);
  EXPECT_EQ(r.value, before.value);
  // An earlier index changes nothing but the last index.
  EXPECT_EQ(ramp_value_at(r, 400, kSr), a);
  EXPECT_EQ(r.last_index, 400u);
  EXPECT_EQ(r.value, a);
}

TEST(Ramp, SnapsOnlyOnBlockSamplesAndIdlesOnlyAfter192) {
  // Value already below e^-10 with target 0, gliding since sample 0.
  struct Case { uint64_t read; bool zero; bool active; };
  const Case cases[] = {
      {127, false, true},   // no settle test off the 128 grid
      {128, true, true},    // snapped, but within 192 samples of its start
      {256, true, false},   // snapped and past 192 samples: idle
  };
  for (const auto& c : cases) {
    Ramp r;
    r.value = 4e-5f;
    r.target = 0.0f;
    r.tau = 1.0;
    r.coeff = static_cast<float>(1.0 - std::exp(-1.0 / kSr));
    r.active = 1;
    r.has_last = 1;
    r.last_index = 0;
    const float v = ramp_value_at(r, c.read, kSr);
    EXPECT_EQ(v == 0.0f, c.zero) << c.read;
    EXPECT_EQ(r.active == 1, c.active) << c.read;
  }
  // A ramp snapped at 128 and still active holds its target and goes idle on
  // the next block sample past 192.
  Ramp r;
  r.value = 4e-5f;
  r.active = 1;
  r.coeff = 0.001f;
  r.has_last = 1;
  ramp_value_at(r, 200, kSr);
  EXPECT_EQ(r.value, 0.0f);
  EXPECT_EQ(r.active, 1);
  ramp_value_at(r, 256, kSr);
  EXPECT_EQ(r.active, 0);
}

TEST(Ramp, FirstReadAfterRetargetRunsTheSettleTest) {
  // Within e^-10 of the new target: the first evaluated sample snaps it even
  // off the 128 grid, but the ramp stays active inside its first 192 samples.
  Ramp r;
  r.value = 0.5f;
  ramp_value_at(r, 999, kSr);
  const float target = 0.5f * (1.0f + 1e-5f);
  ramp_retarget(r, target, 0.0, 0.01, kSr);
  ramp_value_at(r, 1000, kSr);  // start moves to 896
  EXPECT_EQ(r.value, target);
  EXPECT_EQ(r.active, 1);
  ramp_value_at(r, 1152, kSr);
  EXPECT_EQ(r.active, 0);
  // Without the retarget flag's pending start the same read does not snap.
  Ramp q;
  q.value = 0.5f;
  q.target = target;
  q.coeff = 1e-6f;
  q.active = 1;
  q.has_last = 1;
  q.last_index = 999;
  ramp_value_at(q, 1000, kSr);
  EXPECT_NE(q.value, target);
}

TEST(Ramp, SettlesAfterTenTimeConstants) {
  Ramp r = gliding(0.0f, 1.0f, 0.0, 0.001);  // 48 samples
  float v = 0.0f;
  for (uint64_t n = 0; n <= 640; ++n) v = ramp_value_at(r, n, kSr);
  EXPECT_EQ(v, 1.0f);
  EXPECT_EQ(r.active, 0);
  // Halfway through, the glide follows the exponential.
  Ramp h = gliding(0.0f, 1.0f, 0.0, 0.001);
  for (uint64_t n = 0; n <= 48; ++n) v = ramp_value_at(h, n, kSr);
  EXPECT_NEAR(v, 1.0 - std::exp(-1.0), 1e-4);
}

TEST(Ramp, BlockStepsFollowTheExponential) {
  Ramp r = gliding(1.0f, 0.0f, 0.0, 0.02);
  ramp_value_block(r, 0, kSr);
  EXPECT_EQ(r.value, 1.0f);  // first sample of the glide: exp(0)
  for (uint64_t b = 1; b <= 4; ++b) {
    const float v = ramp_value_block(r, b * 128, kSr);
    EXPECT_NEAR(v, std::exp(-double(b) * 128.0 / (kSr * 0.02)), 1e-6) << b;
    EXPECT_EQ(ramp_value_block(r, b * 128, kSr), v);  // same block: no second step
  }
}

}  // namespace
}  // namespace vorn
