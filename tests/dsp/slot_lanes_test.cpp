#include "dsp/src/slot_lanes.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vorn {
namespace {

constexpr long double kTwoPiL = 6.283185307179586476925286766559L;

// Distance in f32 steps between a value and the correctly rounded f32 of a
// long double reference.
int64_t ulps(float got, long double reference) {
  auto ordered = [](float x) {
    const auto b = static_cast<int64_t>(std::bit_cast<uint32_t>(x));
    return b & 0x80000000 ? 0x80000000 - b : b;
  };
  return std::llabs(ordered(got) - ordered(static_cast<float>(reference)));
}

std::vector<double> spread(double lo, double hi, int count, uint64_t seed) {
  std::vector<double> v;
  for (int i = 0; i < count; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    v.push_back(lo + (hi - lo) * static_cast<double>(seed >> 11) * 0x1p-53);
  }
  return v;
}

TEST(SlotLanes, SineAndCosineOfTurnsStayWithinTwoUlpOverTheTurn) {
  // A dense spread over the phases the render holds, and the neighbourhood of
  // every quarter turn, where the folding and the small values are.
  std::vector<double> turns = spread(-1.0, 1.0, 1 << 20, 7);
  for (int q = -4; q <= 4; ++q)
    for (int k = -64; k <= 64; ++k) turns.push_back(q * 0.25 + k * 0x1p-30);
  int64_t worst_sine = 0, worst_cosine = 0;
  for (const double t : turns) {
    double s, c;
    sine_cosine_lane(t, s, c);
    const long double rs = std::sin(kTwoPiL * t), rc = std::cos(kTwoPiL * t);
    // The long double reference itself is only good to about 2e-19 absolute.
    if (std::fabs(rs) > 1e-9L) {
      worst_sine = std::max(worst_sine, ulps(static_cast<float>(s), rs));
      worst_sine = std::max(worst_sine, ulps(static_cast<float>(sine_lane(t)), rs));
    }
    if (std::fabs(rc) > 1e-9L) {
      worst_cosine = std::max(worst_cosine, ulps(static_cast<float>(c), rc));
    }
  }
  EXPECT_LE(worst_sine, 1);
  EXPECT_LE(worst_cosine, 1);
  double s, c;
  sine_cosine_lane(0.0, s, c);
  EXPECT_EQ(s, 0.0);
  EXPECT_NEAR(c, 1.0, 1e-15);
}

// The anchor's rotation by each new step is sine_cosine_lane's, bit for bit on
// every instruction set; a lane whose step is the one its rotation was taken
// for keeps that rotation and its turn, and a NaN step counts as new.
TEST(SlotLanes, AnchorTakesTheRotationOfEachNewStep) {
  std::vector<double> steps = spread(-0.999, 0.999, 4092, 11);
  for (const double x : {0.0, -0.0, 0.25, -0.25, 0.5, -0.5, 0.75, 1e-30, -3e-8, 0.999999})
    steps.push_back(x);
  while (steps.size() % kSlotLanes != 0) steps.push_back(0.125);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    int wrong = 0;
    for (std::size_t from = 0; from < steps.size(); from += kSlotLanes) {
      SlotLanes l;
      for (int i = 0; i < kSlotLanes; ++i) {
        l.inc[i] = i == 6 ? nan : static_cast<float>(steps[from + i]);
        const bool held = i % 4 == 1;
        l.turn_step[i] = held ? static_cast<double>(l.inc[i]) : (i == 6 ? nan : 2.0);
        l.step_sin[i] = l.step_cos[i] = held ? 0.25 : 7.0;
        l.turn_sin[i] = l.turn_cos[i] = held ? 0.125 : 7.0;
      }
      lanes_anchor_sines(l, true);
      for (int i = 0; i < kSlotLanes; ++i) {
        if (i % 4 == 1) {
          wrong += l.step_sin[i] != 0.25 || l.step_cos[i] != 0.25 || l.turn_sin[i] != 0.125 ||
                   l.turn_cos[i] != 0.125;
          continue;
        }
        double s, c;
        sine_cosine_lane(static_cast<double>(l.inc[i]), s, c);
        auto same = [](double a, double b) {
          if (std::isnan(a)) return std::isnan(b);
          return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
        };
        wrong += !same(l.step_sin[i], s) || !same(l.turn_sin[i], s) || !same(l.step_cos[i], c) ||
                 !same(l.turn_cos[i], c) || !same(l.turn_step[i], static_cast<double>(l.inc[i]));
      }
    }
    EXPECT_EQ(wrong, 0) << hwy::TargetName(target);
  }
  hwy::SetSupportedTargetsForTest(0);
}

TEST(SlotLanes, PitchRatioStaysWithinTwoUlpOverTheCentsRange) {
  int64_t worst = 0;
  // A fine grid within five cents of the unison, where drift keeps the
  // ratio, four octaves each way, and the far reach of the pitch range.
  for (int k = -400000; k <= 400000; ++k) {
    const float x = static_cast<float>(k) * 1e-8f;
    worst = std::max(worst, ulps(exp2_f32_lane(x), std::exp2(static_cast<long double>(x))));
  }
  for (const double x : spread(-4.0, 4.0, 1 << 20, 5)) {
    const float f = static_cast<float>(x);
    worst = std::max(worst, ulps(exp2_f32_lane(f), std::exp2(static_cast<long double>(f))));
  }
  for (const double x : spread(-120.0, 120.0, 1 << 16, 3)) {
    const float f = static_cast<float>(x);
    worst = std::max(worst, ulps(exp2_f32_lane(f), std::exp2(static_cast<long double>(f))));
  }
  EXPECT_LE(worst, 1);
  EXPECT_EQ(exp2_f32_lane(0.0f), 1.0f);
  EXPECT_EQ(exp2_f32_lane(200.0f), std::numeric_limits<float>::infinity());
  EXPECT_EQ(exp2_f32_lane(-200.0f), 0.0f);
  EXPECT_TRUE(std::isnan(exp2_f32_lane(std::numeric_limits<float>::quiet_NaN())));
}

// The ratio of a pitch near the last full evaluation, over the series' whole
// reach around anchors across the pitch range.
TEST(SlotLanes, NearPitchRatioStaysWithinOneUlpOverItsReach) {
  std::vector<double> anchors = spread(-4.0, 4.0, 2048, 13);
  for (const double a : spread(-40.0, 40.0, 256, 17)) anchors.push_back(a);
  anchors.push_back(0.0);
  int64_t worst = 0;
  for (const double a : anchors) {
    const float anchor = static_cast<float>(a);
    const double full = exp2_lane(static_cast<double>(anchor));
    for (int k = -256; k <= 256; ++k) {
      const float x = static_cast<float>(anchor + kRatioNearReach * k / 256.0);
      const double d = static_cast<double>(x) - static_cast<double>(anchor);
      if (std::fabs(d) > kRatioNearReach) continue;
      const float got = static_cast<float>(full * exp2_near_lane(d));
      worst = std::max(worst, ulps(got, std::exp2(static_cast<long double>(x))));
    }
  }
  EXPECT_LE(worst, 1);
}

// The rotation of a step near the one evaluated in full, over the whole
// reach around steps across the turn: error in f64, against sin and cos of
// the step.
TEST(SlotLanes, NearTurnStaysWithinItsErrorOverItsReach) {
  std::vector<double> from = spread(-0.999, 0.999, 4096, 19);
  for (const double f : {0.0, 1e-6, 0.25, 0.5, -0.25}) from.push_back(f);
  long double worst = 0;
  for (const double f : from) {
    const float base = static_cast<float>(f);
    double c, s;
    sine_cosine_lane(static_cast<double>(base), s, c);
    for (int k = -128; k <= 128; ++k) {
      const float step = static_cast<float>(base + kTurnReach * k / 128.0);
      if (std::fabs(static_cast<double>(step) - base) > kTurnReach) continue;
      double tc, ts;
      turn_near_lane(static_cast<double>(step), static_cast<double>(base), c, s, tc, ts);
      const long double a = kTwoPiL * static_cast<long double>(step);
      worst = std::max(worst, std::fabs(static_cast<long double>(tc) - std::cos(a)));
      worst = std::max(worst, std::fabs(static_cast<long double>(ts) - std::sin(a)));
    }
  }
  EXPECT_LT(worst, 6e-16L);  // a few f64 ulp of a unit value
}

// Steps the lanes as the render does: an anchor every 32 samples, fresh
// sines in between where flagged.
struct RotationRun {
  int64_t worst = 0;
  long double worst_abs = 0;  // of the rotated value in f64, against its phase
  int fresh_frames = 0;
};

RotationRun run_rotation(SlotLanes& l, int from, int frames) {
  RotationRun r;
  for (int n = from; n < from + frames; ++n) {
    if (n % 32 == 0) {
      lanes_anchor_sines(l, true);
    } else if (l.any_fresh) {
      ++r.fresh_frames;
      lanes_anchor_sines(l, false);
    }
    for (int i = 0; i < kSlotLanes; ++i) {
      if (l.live[i] == 0.0) continue;
      const long double ref = std::sin(kTwoPiL * l.phase[i]);
      r.worst_abs = std::max(r.worst_abs, std::fabs(static_cast<long double>(l.sine[i]) - ref));
      if (std::fabs(ref) < 1e-9L) continue;  // the reference's own error
      r.worst = std::max(r.worst, ulps(static_cast<float>(l.sine[i]), ref));
    }
    lanes_advance(l);
  }
  return r;
}

TEST(SlotLanes, RotatedSinesStayWithinTwoUlpOfTheirPhases) {
  // Steps from a low bass note to just under half the rate, each lane from
  // its own start phase; a steady run rotates, so fresh evaluations are rare.
  const double hz[kSlotLanes] = {27.5, 55.0, 110.3, 220.0, 440.0, 881.7,
                                 1760.0, 3520.9, 7040.0, 12543.9, 19912.1, 23999.0};
  SlotLanes l;
  const std::vector<double> phases = spread(-0.99, 0.99, kSlotLanes, 11);
  for (int i = 0; i < kSlotLanes; ++i) {
    l.inc[i] = static_cast<float>(hz[i]) * static_cast<float>(1.0 / 48000.0);
    l.turn_step[i] = std::numeric_limits<double>::quiet_NaN();
    l.phase[i] = phases[i];
    l.live[i] = 1.0;
  }
  const RotationRun steady = run_rotation(l, 0, 96000);
  EXPECT_LE(steady.worst, 2);
  EXPECT_LT(steady.fresh_frames, 96000 / 100);

  // Pitches that move every sample, through the retune: a drifting one, one
  // whose upper lanes' steps move by up to the rotation's reach between two
  // anchors (up and down by turns), which both keep rotating, and one that
  // jumps, which is evaluated afresh.
  struct Move {
    float cents;  // per sample: at most, or the jump
    bool reach;   // the upper lanes' steps move by kTurnReach / 32 per sample
    bool jumps;   // up and down by turns every sample
  };
  const Move moves[] = {{0.01f, false, false}, {1.0f, true, false}, {84.0f, false, true}};
  for (const Move& m : moves) {
    SlotLanes d = l;
    float rate[kSlotLanes];
    for (int i = 0; i < kSlotLanes; ++i) {
      d.base_hz[i] = static_cast<float>(hz[i]);
      d.cents[i] = -150.0f;  // room to move up
      const double to_reach = 1200.0 / std::log(2.0) * (kTurnReach / 32.0) / (hz[i] / 48000.0);
      rate[i] = m.reach ? static_cast<float>(std::min<double>(m.cents, 0.98 * to_reach)) : m.cents;
    }
    lanes_retune(d, 24000.0, static_cast<float>(1.0 / 48000.0));
    RotationRun run;
    double moved = 0.0;  // the farthest a step got from the step its rotation is for
    for (int n = 0; n < 4800; ++n) {
      for (int i = 0; i < kSlotLanes; ++i) {
        const int turn = m.jumps ? n : n / 64 + i;
        d.cents[i] += turn % 2 == 0 ? rate[i] : -rate[i];
      }
      lanes_retune(d, 24000.0, static_cast<float>(1.0 / 48000.0));
      for (int i = 0; i < kSlotLanes; ++i)
        moved = std::max(moved, std::fabs(static_cast<double>(d.inc[i]) - d.turn_step[i]));
      const RotationRun one = run_rotation(d, n, 1);
      run.worst = std::max(run.worst, one.worst);
      run.worst_abs = std::max(run.worst_abs, one.worst_abs);
      run.fresh_frames += one.fresh_frames;
    }
    EXPECT_LE(run.worst, 2) << m.cents;
    if (m.jumps) {
      EXPECT_GT(run.fresh_frames, 4000);
    } else {
      // Only values near a zero crossing, as in the steady run.
      EXPECT_LT(run.fresh_frames, 4800 / 100) << m.cents;
      EXPECT_LT(run.worst_abs, 1e-14) << m.cents;
    }
    if (m.reach) {
      EXPECT_GT(moved, 0.9 * kTurnReach);
    }
  }
}

TEST(SlotLanes, GeometricDecayStaysWithinTwoUlpOfThePowerOverAWindow) {
  // Decays from 50 ms to 30 s, taken from the power at a window's start and
  // carried 31 samples by the factor per sample, at the start, middle and end
  // of each decay.
  const double decays[] = {0.05, 0.4, 3.0, 30.0};
  const double levels[] = {0.9, -0.25, 0.003};
  int64_t worst = 0;
  for (const double decay : decays) {
    for (const double level : levels) {
      const double base = 9.999999747378752e-6 / std::fabs(level);
      const double dx = 1.0 / (48000.0 * decay);
      for (const double x0 : {0.0, 0.5, 1.0 - 40 * dx}) {
        SlotLanes l;
        l.env[0] = level * std::pow(base, x0);
        l.env_step[0] = std::pow(base, dx);
        for (int m = 0; m < 32; ++m) {
          const long double x = x0 + m * static_cast<long double>(dx);
          const long double ref = level * std::pow(static_cast<long double>(base), x);
          worst = std::max(worst, ulps(static_cast<float>(l.env[0]), ref));
          lanes_advance(l);
        }
      }
    }
  }
  EXPECT_LE(worst, 2);
}

// The decay a window starts from, over the whole decay for levels from a
// full-scale slot to one barely above the floor, against the long double power.
TEST(SlotLanes, DecayAtAWindowsStartStaysWithinOneUlpOverTheDecay) {
  const double levels[] = {1.0, 0.9, -0.25, 0.003, -1.5e-5, 4.0};
  int64_t worst = 0;
  for (const double level : levels) {
    const double base = 9.999999747378752e-6 / std::fabs(level);
    const double octaves = std::log2(base);
    std::vector<double> xs = spread(0.0, 1.0, 1 << 16, 23);
    for (const double x : {0.0, 0x1p-40, 0.5, 1.0 - 0x1p-40}) xs.push_back(x);
    for (const double x : xs) {
      const long double ref = level * std::pow(static_cast<long double>(base), x);
      worst = std::max(worst, ulps(static_cast<float>(decay_lane(level, octaves, x)), ref));
    }
  }
  EXPECT_LE(worst, 1);
  EXPECT_EQ(decay_lane(0.7, -12.0, 0.0), 0.7);
}

// The decays of every lane at a window's start side by side give decay_lane's
// bits on every instruction set: over the decay, before the attack's end, past
// the decay, powers clamped at either end, and lanes with no decay (NaN).
TEST(SlotLanes, DecaysAtGiveDecayLaneBitForBit) {
  const std::vector<double> h = spread(-0.5, 30.0, 2000, 41);
  const std::vector<double> a = spread(0.0, 0.2, 2000, 43);
  const std::vector<double> span = spread(1e-3, 12.0, 2000, 47);
  const std::vector<double> oct = spread(-40.0, 0.0, 2000, 53);
  for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    int wrong = 0;
    for (std::size_t n = 0; n < h.size(); ++n) {
      SlotLanes l;
      for (int i = 0; i < kSlotLanes; ++i) {
        const std::size_t m = (n + 97 * i) % h.size();
        l.level[i] = (i % 2 == 0 ? 1.0 : -0.3) * (1.0 + a[m]);
        l.attack[i] = a[m];
        l.decay[i] = a[m] + span[m];
        l.decay_octaves[i] = i == 3 ? -4000.0 : (i == 4 ? 3000.0 : oct[m]);
      }
      l.decay[11] = l.attack[11] = 0.0;  // no decay: 0 / 0
      double env[kSlotLanes];
      lanes_decays_at(l, h[n], env);
      for (int i = 0; i < kSlotLanes; ++i) {
        const double x = (h[n] - l.attack[i]) / (l.decay[i] - l.attack[i]);
        const double want = decay_lane(l.level[i], l.decay_octaves[i], x);
        if (std::isnan(want)) {
          wrong += !std::isnan(env[i]);
        } else {
          wrong += std::bit_cast<uint64_t>(env[i]) != std::bit_cast<uint64_t>(want);
        }
      }
    }
    EXPECT_EQ(wrong, 0) << hwy::TargetName(target);
  }
  hwy::SetSupportedTargetsForTest(0);
}

// The ratios the lanes follow a drifting and gliding pitch with, sample by
// sample, against the f32 of the exact power of the octaves the slot-by-slot
// path computes from the same f32 cents.
TEST(SlotLanes, FollowedPitchRatioStaysWithinTwoUlpOverDriftAndGlide) {
  struct Path {
    float pitch;       // the resting ramp's value, cents
    float drift;       // the drift's reach, cents
    int segment;       // samples between drift updates
    float glide_from;  // the glide's start, cents (0: none)
    float glide_coeff;
  };
  const Path paths[] = {
      {0.0f, 3.0f, 64, 0.0f, 0.0f},      {-7.5f, 0.2f, 64, 0.0f, 0.0f},
      {1200.0f, 30.0f, 16, 0.0f, 0.0f},  {-2400.0f, 3.0f, 64, 300.0f, 0.001f},
      {4800.0f, 100.0f, 8, 0.0f, 0.0f},  {0.0f, 0.0f, 64, -1900.0f, 0.01f},
      {-6000.0f, 12.0f, 1, 0.0f, 0.0f},  {250.0f, 50.0f, 64, 2400.0f, 0.0001f},
  };
  int64_t worst = 0;
  int full = 0;
  uint64_t seed = 17;
  for (const Path& p : paths) {
    for (const float multiply : {0.0f, 1.0f}) {
      SlotLanes l;
      float offsets[kSlotLanes] = {}, steps[kSlotLanes] = {};  // the idle lane's stay 0
      for (int i = 0; i < kSlotLanes - 1; ++i) {
        l.pitch[i] = p.pitch + 10.0f * static_cast<float>(i);
        l.here[i] = 1.0f;
        l.base_hz[i] = 110.0f * static_cast<float>(i + 1);
        l.multiply[i] = multiply;
      }
      float glide = p.glide_from;
      for (int n = 0; n < 24000; ++n) {
        if (n % p.segment == 0) {
          const std::vector<double> to = spread(-p.drift, p.drift, kSlotLanes - 1, seed++);
          for (int i = 0; i < kSlotLanes - 1; ++i)
            steps[i] = (static_cast<float>(to[i]) - offsets[i]) / static_cast<float>(p.segment);
        }
        for (int i = 0; i < kSlotLanes - 1; ++i) offsets[i] += steps[i];
        glide += p.glide_coeff * (0.0f - glide);
        const double before = l.anchor_x[0];
        lanes_follow(l, offsets, glide, 24000.0, static_cast<float>(1.0 / 48000.0));
        full += n > 0 && l.anchor_x[0] != before;
        for (int i = 0; i < kSlotLanes - 1; ++i) {
          const float cents = (l.pitch[i] + offsets[i]) + glide;
          const float x = multiply != 0.0f ? cents * 0.0008333333535119891f : cents / 1200.0f;
          worst = std::max(worst, ulps(l.ratio[i], std::exp2(static_cast<long double>(x))));
        }
      }
    }
  }
  EXPECT_LE(worst, 2);
  EXPECT_GT(full, 0);  // the wide glides leave the series' reach
}

// The retune in explicit vectors gives the same bits on every instruction set
// this machine runs, the one-lane form included: over a drift, a glide, the
// clamp at half the rate, pitches out of the f32 range and a NaN.
TEST(SlotLanes, RetuneGivesTheSameBitsOnEveryInstructionSet) {
  std::vector<std::vector<uint64_t>> runs;
  std::vector<const char*> names;
  for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    names.push_back(hwy::TargetName(target));
    SlotLanes l;
    const float start[kSlotLanes] = {0.0f,     -1200.0f, 700.0f, 5000.0f, 200000.0f, -200000.0f,
                                     12.5f,    2400.0f,  -30.0f, 1e30f,    0.0f,     0.0f};
    for (int i = 0; i < kSlotLanes; ++i) {
      l.cents[i] = start[i];
      l.base_hz[i] = 55.0f * static_cast<float>(i + 1);
      l.multiply[i] = i % 2 == 0 ? 1.0f : 0.0f;
      l.unclamped[i] = i % 3 == 0 ? 1.0f : 0.0f;
      l.turn_step[i] = std::numeric_limits<double>::quiet_NaN();
    }
    l.cents[10] = std::numeric_limits<float>::quiet_NaN();
    std::vector<uint64_t> bits;
    for (int n = 0; n < 400; ++n) {
      for (int i = 0; i < 9; ++i) l.cents[i] += n < 200 ? 0.01f * static_cast<float>(i) : 9.0f;
      lanes_retune(l, 24000.0, static_cast<float>(1.0 / 48000.0));
      if (n % 32 == 0) lanes_anchor_sines(l, true);
      // Bits, but every NaN alike: the sign of a NaN differs by instruction set.
      auto put = [&bits](double x) {
        bits.push_back(std::isnan(x) ? 1 : std::bit_cast<uint64_t>(x));
      };
      for (int i = 0; i < kSlotLanes; ++i) {
        put(l.ratio[i]);  // exact in f64
        put(l.inc[i]);
        put(l.turn_cos[i]);
        put(l.turn_sin[i]);
        put(l.far[i]);
      }
    }
    runs.push_back(bits);
  }
  hwy::SetSupportedTargetsForTest(0);
  ASSERT_GE(runs.size(), 2u);
  for (std::size_t t = 1; t < runs.size(); ++t) EXPECT_TRUE(runs[t] == runs[0]) << names[t];
  // The pitch beyond the f32 range overflows to infinity, as the slot-by-slot
  // path's exp2 does; the step is clamped at half the rate unless it follows
  // the unclamped frequency.
  SlotLanes l;
  const float cents[kSlotLanes] = {200000.0f, 0.0f,  1200.0f, 2400.0f, -2400.0f, 3600.0f,
                                   4000.0f,   100.0f, 0.0f,   5000.0f, 6000.0f,  0.0f};
  for (int i = 0; i < kSlotLanes; ++i) {
    l.cents[i] = cents[i];
    l.base_hz[i] = i == 8 ? -30000.0f : 3000.0f;
    l.unclamped[i] = i % 4 == 1 ? 1.0f : 0.0f;
  }
  const float inv = static_cast<float>(1.0 / 48000.0);
  lanes_retune(l, 24000.0, inv);
  EXPECT_EQ(l.ratio[0], std::numeric_limits<float>::infinity());
  for (int i = 0; i < kSlotLanes; ++i) {
    const float unclamped = l.ratio[i] * l.base_hz[i];
    const double u = static_cast<double>(unclamped);
    const float f = static_cast<float>(std::clamp(u, -24000.0, 24000.0));
    const float step = l.unclamped[i] != 0.0f ? unclamped * inv : f * inv;
    EXPECT_EQ(std::bit_cast<uint32_t>(l.inc[i]), std::bit_cast<uint32_t>(step)) << i;
  }
}

// A drifting run gives what the samples one by one give (the offsets moved
// on, the follow, the step), bit for bit on every instruction set: over a
// gentle drift, steps that leave the rotation's reach and come back before
// the next anchor, a pitch that leaves the near ratio's reach inside a run,
// a drift that stands still, and a step clamped at half the rate beside one
// that follows its frequency. A stretch's steps hold through it, as the
// drift's do between two of its updates.
TEST(SlotLanes, DriftingRunGivesTheSamplesOneByOne) {
  struct Stretch {
    uint32_t frames;
    bool anchor;
    float step;  // cents per sample, scaled and signed per lane
  };
  struct Path {
    const char* name;
    std::vector<Stretch> stretches;
    float top_hz = 0.0f;  // the top two lanes' base, 0: as the others
  };
  const Path paths[] = {
      {"gentle", {{32, true, 0.001f}, {32, true, -0.002f}, {20, true, 0.003f}, {12, false, 0.0f}}},
      {"out of reach and back",
       {{10, true, 0.6f}, {22, false, -0.6f}, {16, true, -0.6f}, {3, false, 0.9f},
        {13, false, 0.3f}}},
      {"beyond the near ratio", {{32, true, 3.0f}, {32, true, 3.0f}, {5, true, -8.0f},
                                 {27, false, -8.0f}}},
      {"standing still", {{32, true, 0.0f}, {9, true, 0.0f}, {23, false, 0.0f}}},
      {"beyond half the rate", {{32, true, 0.002f}, {17, true, -0.004f}, {15, false, 0.01f}},
       25000.0f},
  };
  const float inv = static_cast<float>(1.0 / 48000.0);
  const std::vector<double> phases = spread(-0.99, 0.99, kSlotLanes, 5);
  for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    for (const Path& p : paths) {
      SlotLanes l;
      for (int i = 0; i < kSlotLanes - 1; ++i) {  // the idle lane stays silent
        l.here[i] = l.on[i] = l.recur[i] = 1.0f;
        l.live[i] = 1.0;
        l.pitch[i] = l.cents[i] = 37.0f * static_cast<float>(i) - 150.0f;
        l.base_hz[i] = 440.0f * static_cast<float>(i + 1);
        l.multiply[i] = i % 2 == 0 ? 1.0f : 0.0f;
        l.env[i] = 0.3 / (i + 1);
        l.env_step[i] = 0.99995;
        l.phase[i] = phases[i];
      }
      if (p.top_hz > 0.0f) {  // one step clamped at half the rate, one following the frequency
        l.base_hz[9] = l.base_hz[10] = p.top_hz;
        l.unclamped[10] = 1.0f;
      }
      for (double& step : l.turn_step) step = std::numeric_limits<double>::quiet_NaN();
      lanes_retune(l, 24000.0, inv);
      SlotLanes run = l;
      float offsets[kSlotLanes] = {}, run_offsets[kSlotLanes] = {}, steps[kSlotLanes] = {};
      LanesDrift drift;
      drift.offsets = run_offsets;
      drift.steps = steps;
      drift.glide = 2.5f;
      drift.half_rate = 24000.0;
      drift.inv_rate = inv;
      std::vector<uint32_t> want, got;
      for (const Stretch& s : p.stretches) {
        for (int i = 0; i < kSlotLanes - 1; ++i)
          steps[i] = s.step * (i % 3 == 0 ? -1.0f : 1.0f) * (1.0f + 0.25f * static_cast<float>(i));
        for (uint32_t f = 0; f < s.frames; ++f) {
          for (int i = 0; i < kSlotLanes; ++i) offsets[i] += steps[i];
          lanes_follow(l, offsets, drift.glide, 24000.0, inv);
          want.push_back(std::bit_cast<uint32_t>(lanes_step(l, 0.0f, s.anchor && f == 0)));
        }
        float out[32];
        lanes_run(run, 0.0f, s.anchor, s.frames, out, &drift);
        for (uint32_t f = 0; f < s.frames; ++f) got.push_back(std::bit_cast<uint32_t>(out[f]));
      }
      const char* name = hwy::TargetName(target);
      EXPECT_TRUE(got == want) << p.name << " on " << name;
      for (int i = 0; i < kSlotLanes; ++i) {
        EXPECT_EQ(std::bit_cast<uint32_t>(run_offsets[i]), std::bit_cast<uint32_t>(offsets[i]));
        EXPECT_EQ(std::bit_cast<uint32_t>(run.cents[i]), std::bit_cast<uint32_t>(l.cents[i]));
        EXPECT_EQ(std::bit_cast<uint32_t>(run.ratio[i]), std::bit_cast<uint32_t>(l.ratio[i]));
        EXPECT_EQ(std::bit_cast<uint64_t>(run.phase[i]), std::bit_cast<uint64_t>(l.phase[i]))
            << p.name << " on " << name << " lane " << i;
        EXPECT_EQ(run.far[i], l.far[i]) << p.name << " on " << name << " lane " << i;
        EXPECT_EQ(run.anchor_x[i], l.anchor_x[i]) << p.name << " on " << name << " lane " << i;
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

// A run of samples gives what the samples one by one give, bit for bit, on
// every instruction set this machine runs: sums and the state left behind,
// through chunks of rows, sines near zero, gains set per sample, tube
// factors, silent lanes and a step beyond a whole cycle.
TEST(SlotLanes, RunGivesTheStepsBitForBitOnEveryInstructionSet) {
  enum Variant { kSteady, kSetGains, kWide };
  auto lanes = [](Variant variant) {
    SlotLanes l;
    const std::vector<double> phases = spread(-0.99, 0.99, kSlotLanes, 29);
    for (int i = 0; i < kSlotLanes; ++i) {
      // Slow lanes cross zero slowly, so their small values are evaluated afresh.
      const double hz = i < 3 ? 0.7 * (i + 1) : 110.0 * i + 3.3;
      l.inc[i] = static_cast<float>(hz) * static_cast<float>(1.0 / 48000.0);
      l.turn_step[i] = std::numeric_limits<double>::quiet_NaN();
      l.phase[i] = i < 3 ? -1e-4 * (i + 1) : phases[i];
      const bool sounding = i != 5 && i != 11;
      l.live[i] = sounding ? 1.0 : 0.0;
      l.on[i] = sounding ? 1.0f : 0.0f;
      l.env[i] = 0.3 / (i + 1);
      l.env_step[i] = 1.0 - 1e-4 * i;
      l.recur[i] = 1.0f;
    }
    if (variant == kSetGains) {
      for (int i : {2, 7}) {
        l.recur[i] = 0.0f;
        l.gain[i] = 0.125f * i;
      }
      l.tube[4] = 0.5f;
      l.tube[9] = 0.25f;
    }
    if (variant == kWide) {
      l.inc[8] = 1.375f;
    }
    return l;
  };
  auto state = [](const SlotLanes& l, std::vector<uint64_t>& bits) {
    for (int i = 0; i < kSlotLanes; ++i)
      for (const double x : {l.phase[i], l.sine[i], l.cosine[i], l.env[i], l.fresh[i]})
        bits.push_back(std::bit_cast<uint64_t>(x));
    bits.push_back(l.any_fresh);
  };
  constexpr uint32_t kFrames = 77;
  for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    for (const Variant variant : {kSteady, kSetGains, kWide}) {
      const float motor = variant == kSetGains ? 0.6f : 0.0f;
      SlotLanes one = lanes(variant), run = lanes(variant);
      std::vector<uint64_t> steps, runs;
      int fresh = 0;
      for (uint32_t n = 0; n < kFrames; ++n) {
        fresh += one.any_fresh;
        steps.push_back(std::bit_cast<uint32_t>(lanes_step(one, motor, n == 0)));
      }
      float out[kFrames];
      lanes_run(run, motor, true, kFrames, out);
      for (const float x : out) runs.push_back(std::bit_cast<uint32_t>(x));
      state(one, steps);
      state(run, runs);
      EXPECT_TRUE(runs == steps) << hwy::TargetName(target) << " variant " << variant;
      EXPECT_GT(fresh, 0) << variant;
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

TEST(SlotLanes, SumAddsSoundingLanesInSlotOrder) {
  SlotLanes l;
  const float values[kSlotLanes] = {1e8f, 1.0f, -1e8f, 0.5f,  0.25f, 3.0f,
                                    -2.0f, 0.0f, 7.0f,  1.5f, -0.75f, 9.0f};
  for (int i = 0; i < kSlotLanes; ++i) {
    l.sine[i] = 1.0;
    l.recur[i] = i % 2 == 0 ? 1.0f : 0.0f;  // even lanes from the decay, odd ones set
    l.env[i] = values[i];
    l.gain[i] = values[i];
    l.on[i] = i == 11 ? 0.0f : 1.0f;
  }
  l.tube[5] = 0.5f;
  float expected = 0.0f;
  for (int i = 0; i < 11; ++i) expected += values[i] * (i == 5 ? 1.0f - 0.4f * 0.5f : 1.0f);
  // 1e8 + 1 - 1e8 loses the 1 in f32: only the slot order gives this sum.
  EXPECT_EQ(lanes_sum(l, 0.4f), expected);
}

}  // namespace
}  // namespace vorn
