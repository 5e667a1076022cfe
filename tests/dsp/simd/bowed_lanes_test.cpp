/*
 * Checks the vector code for bowed notes on each instruction set that for_each_target selects. The
 * first test works out the interpolation weights and the resonance recurrence in plain scalar code
 * and requires equal results, first one sample at a time and then in stretches. The second has no
 * scalar reference: it renders whole notes and compares each instruction set's output with the
 * first one's. Inputs are built once outside the callback, while plans, resonances and pools are
 * made anew inside it, so no state passes from one instruction set to the next.
 */
#include "dsp/src/simd/bowed_lanes.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/src/bowed.h"
#include "tests/dsp/bowed_fixture.h"
#include "tests/dsp/simd/for_each_target.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

// The lanes take the scalar text's operations in its order: the weights and the
// resonances are bit for bit what one scalar step gives, on every instruction set.
TEST(BowedLanes, WeightsAndBodyAreTheScalarTextBitForBit) {
  // The length must end as a multiple of kBowedBlockReads, since the loop below fills whole plans
  // and would otherwise read past the end.
  std::vector<double> delays;
  for (int i = 0; i < 3000; ++i) delays.push_back(2.0 + i * 1.37 + (i % 7) * 1e-9);
  // Whole delays sit where the truncated part steps up. 4.999999999999999 lies just under such a
  // step and must still truncate to 4.
  for (double d : {0.0, 1.0, 2.0, 3.0, 4.0, 4.5, 4.999999999999999, 1023.0, 4093.0, 4093.999})
    delays.push_back(d);
  while (delays.size() % kBowedBlockReads != 0) delays.push_back(7.25);

  uint32_t rng = 12345;
  // The 32-bit state wraps on overflow, and dividing by 2^32 gives values from 0 up to but not
  // including 1.
  auto uniform = [&rng] {
    rng = rng * 1664525u + 1013904223u;
    return rng / 4294967296.0;
  };
  BowedBody start;
  for (size_t k = 0; k < kBowedBodyLanes; ++k) {
    // The pole radius stays below 1, so each resonance decays and the recurrence cannot blow up
    // over the run.
    const double rad = 0.9 + 0.0999 * uniform();
    start.a1[k] = 2.0 * rad * std::cos(3.0 * uniform());
    start.a2[k] = -rad * rad;
    start.gain[k] = 0.01 + uniform();
  }
  std::vector<double> input(200);
  for (double& x : input) x = 2.0 * uniform() - 1.0;

  for_each_target([&](int64_t, const char* name) {
    auto plan = std::make_unique<BowedReadPlan>();
    for (size_t from = 0; from < delays.size(); from += kBowedBlockReads) {
      for (size_t k = 0; k < kBowedBlockReads; ++k) plan->delay[k] = delays[from + k];
      bowed_reads_weigh(*plan, kBowedBlockReads);
      for (size_t k = 0; k < kBowedBlockReads; ++k) {
        const double delay = delays[from + k];
        // Offset of the read within its four points, from 1 up to 2. A delay of 4.5 gives 4.5 - (4
        // - 1) = 1.5 and weights -0.0625, 0.5625, 0.5625, -0.0625; a whole delay gives 1, which
        // puts all the weight on h[1].
        const double d = delay - (static_cast<double>(static_cast<int64_t>(delay)) - 1.0);
        ASSERT_EQ(plan->h[0][k], -(d - 1.0) * (d - 2.0) * (d - 3.0) / 6.0) << name << " " << delay;
        ASSERT_EQ(plan->h[1][k], d * (d - 2.0) * (d - 3.0) / 2.0) << name << " " << delay;
        ASSERT_EQ(plan->h[2][k], -d * (d - 1.0) * (d - 3.0) / 2.0) << name << " " << delay;
        ASSERT_EQ(plan->h[3][k], d * (d - 1.0) * (d - 2.0) / 6.0) << name << " " << delay;
      }
    }

    BowedBody body = start;
    double y1[kBowedBodyLanes] = {}, y2[kBowedBodyLanes] = {};
    for (size_t n = 0; n < input.size(); ++n) {
      // The two inputs differ in sign and size, so a lane that took the wrong one would show. Even
      // lanes take the first, odd lanes the second.
      const double u[2] = {input[n], -0.5 * input[n]};
      bowed_body_run(body, u[0], u[1]);
      for (size_t k = 0; k < kBowedBodyLanes; ++k) {
        const double y0 = start.a1[k] * y1[k] + start.a2[k] * y2[k] + u[k & 1];
        y2[k] = y1[k];
        y1[k] = y0;
        ASSERT_EQ(body.y1[k], y0) << name << " sample " << n << " lane " << k;
        ASSERT_EQ(body.y2[k], y2[k]) << name << " sample " << n << " lane " << k;
        ASSERT_EQ(body.gained[k], start.gain[k] * y0) << name << " sample " << n << " lane " << k;
      }
    }

    // Stretches of samples: the same resonances, and each sample's two sums
    // in resonance order from +0.
    BowedBody stretch = start;
    double z1[kBowedBodyLanes] = {}, z2[kBowedBodyLanes] = {};
    // Mixed lengths cover whole vectors and remainders, and none may exceed kBowedBodyFrames, the
    // size of the output arrays. One cycle is 93 samples, so after two cycles and 1, 3, 4 and 5
    // more, the next 32 is cut to the 1 sample left of 200.
    constexpr uint32_t kLengths[] = {1, 3, 4, 5, 32, 7, 2, 31, 8};
    size_t n = 0;
    for (int k = 0; n < input.size(); ++k) {
      const auto count = static_cast<uint32_t>(std::min<size_t>(kLengths[k % 9], input.size() - n));
      double in[2 * kBowedBodyFrames], left[kBowedBodyFrames], right[kBowedBodyFrames];
      for (uint32_t f = 0; f < count; ++f) {
        in[2 * f] = input[n + f];
        in[2 * f + 1] = -0.5 * input[n + f];
      }
      bowed_body_frames(stretch, in, count, left, right);
      for (uint32_t f = 0; f < count; ++f, ++n) {
        double sums[2] = {0.0, 0.0};
        for (size_t lane = 0; lane < kBowedBodyLanes; ++lane) {
          const double y0 =
              start.a1[lane] * z1[lane] + start.a2[lane] * z2[lane] + in[2 * f + (lane & 1)];
          z2[lane] = z1[lane];
          z1[lane] = y0;
          // Floating-point addition depends on order, so the lanes must be added in rising order
          // to match exactly.
          sums[lane & 1] += start.gain[lane] * y0;
        }
        ASSERT_EQ(left[f], sums[0]) << name << " sample " << n;
        ASSERT_EQ(right[f], sums[1]) << name << " sample " << n;
      }
      for (size_t lane = 0; lane < kBowedBodyLanes; ++lane) {
        // The state left after a stretch feeds the next call, so it is checked at each boundary.
        ASSERT_EQ(stretch.y1[lane], z1[lane]) << name << " lane " << lane;
        ASSERT_EQ(stretch.gained[lane], start.gain[lane] * z1[lane]) << name << " lane " << lane;
      }
    }
  });
}

// Whatever the vector width, a note renders the same samples: one to four
// players, one and three contact points, with and without substeps, through a
// live update and the release.
TEST(BowedLanes, EveryInstructionSetRendersTheSameNote) {
  struct Case {
    uint64_t players;
    float width;
    double f0;
  };
  // 196 Hz and below take no substeps at 48 kHz, 700 Hz two and 1500 Hz four.
  const Case cases[] = {{1, 0.0f, 196.0}, {1, 0.1f, 1500.0}, {4, 0.0f, 55.0},
                        {4, 0.05f, 196.0}, {3, 0.2f, 110.0}, {4, 0.02f, 700.0}};
  const auto targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_GE(targets.size(), 2u) << "needs a vector instruction set and the one-lane form";
  for (const Case& c : cases) {
    BowedParams p = violin(c.players);
    p.release = 0.05f;
    p.vibrato_rate = 5.0f;
    p.vibrato_depth = 8.0f;
    p.detune = 4.0f;
    p.stagger = 0.02f;
    p.noise = 0.2f;
    p.bow_change = 0.2f;
    p.width = c.width;
    std::vector<std::vector<float>> renders;
    std::vector<const char*> names;
    for_each_target([&](int64_t, const char* name) {
      // Starting again from time 0 with a new pool gives each instruction set the same note.
      auto pool = bowed_pool_new(kRate, 1);
      BowedSection& s = pool[0];
      bowed_section_start(s, p, c.f0, 0.0);
      std::vector<float> out;
      for (int i = 0; i < 9000; ++i) {
        if (i == 3000)
          bowed_live_update(
              s, BowedUpdate{0.4f, 0.8f, 0.2f, kBowedSpeed | kBowedPressure | kBowedPosition});
        if (i == 7000) {
          // The release time is in seconds on the same clock that bowed_render receives; 2000 more
          // samples are rendered from here.
          s.released = true;
          s.release_time = i / kRate;
        }
        const BowedFrame f = bowed_render(s, i / kRate);
        out.push_back(f.mid);
        out.push_back(f.side);
      }
      renders.push_back(out);
      names.push_back(name);
    });
    // Silent renders would compare equal and prove nothing, so the note must be audible first.
    double level = 0.0;
    for (float v : renders[0]) level = std::max(level, static_cast<double>(std::fabs(v)));
    EXPECT_GT(level, 1e-3) << c.players << " players, width " << c.width;
    for (size_t k = 1; k < renders.size(); ++k) {
      // Index of the first differing value. Mid and side alternate, so 6001 would be the side of
      // sample 3000. A NaN also stops the scan, since it never equals itself.
      size_t first = 0;
      while (first < renders[0].size() && renders[k][first] == renders[0][first]) ++first;
      EXPECT_EQ(first, renders[0].size())
          << c.players << " players, width " << c.width << ": " << names[k] << " and " << names[0];
    }
  }
}

}  // namespace
}  // namespace vorn
