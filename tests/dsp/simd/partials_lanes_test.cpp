/*
 * Holds the vector exponential and sine/cosine to error bounds against the standard library, then
 * renders whole notes to show that neither the instruction set nor the reuse of rotations changes
 * a sample. A note is made by starting a state from a pool and stepping it once per sample with
 * the time in seconds; bend and release are written into the state before the step that should see
 * them. The first two tests force each target in turn, while the last runs under the default
 * dispatch.
 */
#include "dsp/src/simd/partials_lanes.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/src/partials.h"
#include "tests/dsp/simd/for_each_target.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

// Counts the f32 steps between two values by mapping their bits to integers that rise with the
// value. 1.0f and the next float above it are 1 apart; the smallest subnormals of either sign map
// to -1 and 1, so they are 2 apart, and both zeros map to 0.
int64_t ulps(float a, float b) {
  auto key = [](float v) {
    const auto i = std::bit_cast<int32_t>(v);
    return i < 0 ? -static_cast<int64_t>(i & 0x7fffffff) : static_cast<int64_t>(i);
  };
  return std::llabs(key(a) - key(b));
}

// Both evaluators against the f64 library over their whole ranges, on every
// instruction set.
TEST(PartialsLanes, EvaluatorsStayWithinTheirBoundsOverTheirRanges) {
  constexpr int kPoints = 200001;
  std::vector<double> x(kPoints), a(kPoints), b(kPoints);
  for_each_target([&](int64_t, const char* name) {
    // Steps of about 0.0071 from -708 to 709 keep the exact result within the normal f64 range, so
    // a relative error is meaningful at every point.
    for (int i = 0; i < kPoints; ++i) x[i] = -708.0 + (709.0 + 708.0) * i / (kPoints - 1);
    exp_lanes(x.data(), a.data(), kPoints);
    double worst = 0.0;
    for (int i = 0; i < kPoints; ++i) worst = std::max(worst, std::fabs(a[i] / std::exp(x[i]) - 1.0));
    EXPECT_LT(worst, 1e-13) << name;
    // The true results here are subnormal or smaller; the evaluator is expected to return exactly
    // zero for them.
    const double below[] = {-708.5, -745.0, -1e6};
    double out[3];
    exp_lanes(below, out, 3);
    for (double v : out) EXPECT_EQ(v, 0.0) << name;

    // The update turns f32 arguments in [0, pi] into f32 rotations.
    for (int i = 0; i < kPoints; ++i) x[i] = static_cast<float>(3.1415926 * i / (kPoints - 1));
    sin_cos_half_turn_lanes(x.data(), a.data(), b.data(), kPoints);
    int64_t worst_sin = 0, worst_cos = 0;
    for (int i = 0; i < kPoints; ++i) {
      // Both sides are rounded to f32 first, so a tiny f64 difference across a rounding boundary
      // already counts as one step.
      worst_sin = std::max(worst_sin, ulps(static_cast<float>(a[i]), static_cast<float>(std::sin(x[i]))));
      worst_cos = std::max(worst_cos, ulps(static_cast<float>(b[i]), static_cast<float>(std::cos(x[i]))));
    }
    EXPECT_LE(worst_sin, 1) << name;
    EXPECT_LE(worst_cos, 1) << name;
  });
}

// The vector forms regroup nothing: every instruction set renders what the
// one-lane form renders, sample for sample, whatever the vector width.
TEST(PartialsLanes, EveryInstructionSetRendersTheSameSamples) {
  struct Case {
    const char* what;
    uint32_t excitation;
    uint64_t players, count;
    double f0;
    float fret_level;
    uint64_t body_count;
    float bend;  // semitones from the 2000th sample on
  };
  // 128 partials fill vectors of 2, 4 or 8 evenly, while 37 leave a remainder at each of these
  // widths. In the last case 12 semitones double 12000 Hz to 24000 Hz, half of kRate.
  const Case cases[] = {
      {"pluck, 4 players, 128 partials, fret", 0, 4, 128, 100.0, 0.3f, 0, 0.5f},
      {"pluck, 3 players, 37 partials", 0, 3, 37, 160.0, 0.0f, 0, -1.0f},
      {"bow with a body, 2 players", kPartialsBow, 2, 90, 130.0, 0.0f, 2, 0.0f},
      {"one partial bent past the guard", 0, 1, 1, 12000.0, 0.0f, 0, 12.0f},
  };
  const auto targets = hwy::SupportedAndGeneratedTargets();
  // With a single target the comparison loop below would have nothing to compare and would pass.
  ASSERT_GE(targets.size(), 2u) << "needs a vector instruction set and the one-lane form";
  for (const Case& c : cases) {
    PartialsParams p;
    p.pickup_tag = 1;
    p.pickup = 0.1f;
    p.count = c.count;
    p.players = c.players;
    p.excitation = c.excitation;
    p.position = 0.13f;
    p.width = c.excitation == kPartialsBow ? 0.05f : 0.01f;
    p.level = 0.5f;
    p.loss_b1 = 0.5f;
    p.loss_b3 = 1e-8f;
    p.release_b1 = 3.0f;
    p.release_b3 = 1e-7f;
    p.spread[0] = 4.0f;
    p.spread[1] = 0.01f;
    p.spread[2] = 5.0f;
    p.spread[3] = 10.0f;
    p.vibrato_fade = 0.05f;
    p.onset = 0.003f;
    p.glide_cents = 20.0f;
    p.glide_time = 0.05f;
    p.fret_level = c.fret_level;
    p.fret_hz = 1500.0f;
    p.body_count = c.body_count;
    p.body[0] = {250.0f, 2.0f, 1.0f};
    p.body[1] = {900.0f, 1.5f, 0.5f};
    std::vector<std::vector<float>> renders;
    std::vector<const char*> names;
    for_each_target([&](int64_t, const char* name) {
      // A new pool per target keeps state from one render out of the next.
      auto pool = partials_pool_new(kRate, 1);
      partials_start(pool[0], p, c.f0, 0.0);
      std::vector<float> out(4000);
      for (size_t i = 0; i < out.size(); ++i) {
        // Release comes at 62.5 ms, after the bend at sample 2000, so one render covers the
        // unbent, bent and released stretches.
        if (i == 3000) {
          pool[0].release_set = 1;
          pool[0].release_time = 3000 / kRate;
        }
        pool[0].bend = i >= 2000 ? c.bend : 0.0f;
        out[i] = partials_step(pool[0], i / kRate);
      }
      renders.push_back(out);
      names.push_back(name);
    });
    // Identical silence would pass the comparison, so the reference render must first prove
    // audible.
    double level = 0.0;
    for (float v : renders[0]) level = std::max(level, static_cast<double>(std::fabs(v)));
    EXPECT_GT(level, 1e-3) << c.what;
    for (size_t k = 1; k < renders.size(); ++k) {
      // Finds the first differing sample, so a failure reports where the renders part; equal
      // renders reach the full 4000.
      size_t first = 0;
      while (first < renders[0].size() && renders[k][first] == renders[0][first]) ++first;
      EXPECT_EQ(first, renders[0].size()) << c.what << ": " << names[k] << " and " << names[0];
    }
  }
}

// A player whose pitch stands still keeps its rotations from one update to the
// next; they are the ones a fresh computation gives, and a bend is still heard.
TEST(PartialsLanes, SteadyPitchKeepsRotationsEqualToRecomputedOnes) {
  PartialsParams p;
  p.pickup_tag = 0;
  p.count = 128;
  p.players = 2;
  p.position = 0.13f;
  p.width = 0.01f;
  p.level = 1.0f;
  p.loss_b1 = 1.0f;
  p.spread[0] = 6.0f;
  auto pool = partials_pool_new(kRate, 2);
  for (PartialsState& s : pool) partials_start(s, p, 110.0, 0.0);
  // The bend changes once, at sample 3000, so pool[0] has to drop its kept rotations there and can
  // keep the new ones afterwards.
  for (int i = 0; i < 6000; ++i) {
    const float bend = i < 3000 ? 0.0f : 2.0f;
    pool[0].bend = pool[1].bend = bend;
    // NaN compares equal to nothing, so overwriting these values before every step stops pool[1]
    // from matching its last pitch and makes it compute its rotations afresh.
    for (double& m : pool[1].rotation_m) m = std::nan("");
    const float kept = partials_step(pool[0], i / kRate);
    const float fresh = partials_step(pool[1], i / kRate);
    ASSERT_EQ(kept, fresh) << i;
  }
}

}  // namespace
}  // namespace vorn
