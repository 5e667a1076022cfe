#include "dsp/src/waveshaper.h"

#include "dsp/src/simd/dot.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace vorn {
namespace {

const ShaperCurve kIdentity{{-1.0f, 1.0f}};

template <class Stage, class Step>
std::vector<float> impulse_response(Step step, int n) {
  auto stage = std::make_unique<Stage>();
  const OversamplingFir fir = oversampling_fir_design();
  std::vector<float> out;
  for (int i = 0; i < n; ++i) out.push_back(step(*stage, i == 0 ? 1.0f : 0.0f, fir, kIdentity));
  return out;
}

TEST(OversampledShaper, IdentityImpulseIsSymmetricAboutTheLatency) {
  struct Case { int latency; std::vector<float> h; };
  const Case cases[] = {
      {128, impulse_response<OversampledShaper>(oversampled_shaper_process, 400)},
      {192, impulse_response<OversampledShaper4x>(oversampled_shaper_process_4x, 500)},
  };
  for (const auto& c : cases) {
    const auto& h = c.h;
    int peak = 0;
    for (int i = 0; i < int(h.size()); ++i)
      if (std::fabs(h[i]) > std::fabs(h[peak])) peak = i;
    EXPECT_EQ(peak, c.latency);
    if (c.latency == 128) {
      EXPECT_NEAR(h[peak], 0.99196f, 1e-5);
    }
    for (int k = 1; k <= c.latency; ++k) ASSERT_NEAR(h[c.latency - k], h[c.latency + k], 1e-6) << k;
    for (int i = 2 * c.latency + 1; i < int(h.size()); ++i) ASSERT_EQ(h[i], 0.0f) << i;
  }
}

TEST(OversampledShaper, IdentityPassesDcAndTheAudioBand) {
  const OversamplingFir fir = oversampling_fir_design();
  auto two = std::make_unique<OversampledShaper>();
  auto four = std::make_unique<OversampledShaper4x>();
  float y2 = 0, y4 = 0;
  for (int i = 0; i < 1000; ++i) {
    y2 = oversampled_shaper_process(*two, 0.5f, fir, kIdentity);
    y4 = oversampled_shaper_process_4x(*four, 0.5f, fir, kIdentity);
  }
  EXPECT_NEAR(y2, 0.5f, 4e-7);
  EXPECT_NEAR(y4, 0.5f, 1e-6);

  // Gain of a sine after the latency, 2x and 4x.
  for (double cycles : {0.01, 0.1, 0.3, 0.4}) {
    auto a = std::make_unique<OversampledShaper>();
    auto b = std::make_unique<OversampledShaper4x>();
    double in = 0, o2 = 0, o4 = 0;
    const double w = 2 * std::numbers::pi * cycles;
    for (int i = 0; i < 6000; ++i) {
      const auto x = float(0.5 * std::sin(w * i));
      const float p = oversampled_shaper_process(*a, x, fir, kIdentity);
      const float q = oversampled_shaper_process_4x(*b, x, fir, kIdentity);
      if (i >= 1000) {
        in += double(x) * x;
        o2 += double(p) * p;
        o4 += double(q) * q;
      }
    }
    EXPECT_NEAR(10 * std::log10(o2 / in), 0.0, 0.01) << cycles;
    EXPECT_NEAR(10 * std::log10(o4 / in), 0.0, 0.02) << cycles;
  }
}

TEST(OversampledShaper, CurvesHaveTheirEndsAndShape) {
  const ShaperCurve tape = tape_curve_build(), rhodes = rhodes_curve_build();
  ASSERT_EQ(tape.values.size(), 2048u);
  ASSERT_EQ(rhodes.values.size(), 2049u);
  EXPECT_EQ(tape.values.front(), -1.0f);
  EXPECT_EQ(tape.values.back(), 1.0f);
  EXPECT_EQ(rhodes.values[1024], 0.0f);
  EXPECT_NEAR(rhodes.values.back(), 1.0219f, 1e-4);
  EXPECT_NEAR(rhodes.values.front(), -0.9648f, 1e-4);
  for (const ShaperCurve* c : {&tape, &rhodes})
    for (size_t i = 1; i < c->values.size(); ++i) ASSERT_GT(c->values[i], c->values[i - 1]) << i;
  // Both curves saturate: the slope at the ends is well below the slope at 0.
  const float mid_slope = tape.values[1024] - tape.values[1023];
  EXPECT_LT(tape.values[2047] - tape.values[2046], 0.5f * mid_slope);
}

TEST(OversampledShaper, LookupReadsBetweenAndClampsAtTheEnds) {
  const ShaperCurve tape = tape_curve_build(), rhodes = rhodes_curve_build();
  struct Case { const ShaperCurve* c; float x; float want; float tol; };
  const Case cases[] = {
      {&tape, -1.0f, tape.values.front(), 0},  {&tape, 1.0f, tape.values.back(), 0},
      {&tape, 3.0f, tape.values.back(), 0},    {&tape, -7.0f, tape.values.front(), 0},
      {&tape, 0.0f, 0.0f, 1e-6f},              {&rhodes, 0.0f, 0.0f, 0},
      {&rhodes, 1.0f, rhodes.values.back(), 0}, {&kIdentity, 0.5f, 0.5f, 1e-7f},
      {&kIdentity, -0.25f, -0.25f, 1e-7f},     {&kIdentity, std::nanf(""), -1.0f, 0},
  };
  for (const auto& c : cases) EXPECT_NEAR(shaper_lookup(*c.c, c.x), c.want, c.tol) << c.x;
  EXPECT_NEAR(tape.values[1023], -0.000755f, 2e-6);
  const SamplePair pair = shaper_lookup(kIdentity, SamplePair{0.5f, 2.0f});
  EXPECT_FLOAT_EQ(pair.left, 0.5f);
  EXPECT_EQ(pair.right, 1.0f);
}

TEST(OversampledShaper, FilterTaps) {
  const OversamplingFir fir = oversampling_fir_design();
  double sum = 0;
  for (size_t k = 0; k < kShaperTaps; ++k) {
    EXPECT_EQ(fir.interpolation_taps[k], fir.interpolation_taps[127 - k]);
    EXPECT_EQ(fir.decimation_taps[k], 0.5f * fir.interpolation_taps[k]);
    EXPECT_LE(std::fabs(fir.interpolation_taps[k]), fir.interpolation_taps[64]);
    sum += fir.interpolation_taps[k];
  }
  EXPECT_NEAR(fir.interpolation_taps[63], 0.63646f, 1e-5);
  EXPECT_NEAR(sum, 1.00000027, 1e-7);
}

TEST(OversampledShaper, StateEqualityComparesWindowsNotPositions) {
  const ShaperCurve rhodes = rhodes_curve_build();
  const OversamplingFir fir = oversampling_fir_design();
  const OversampledShaper fresh{};
  EXPECT_TRUE(shaper_state_eq(fresh, fresh));

  OversampledShaper zero = fresh, one = fresh, neg = fresh;
  oversampled_shaper_process(zero, 0.0f, fir, rhodes);  // rhodes(0) = 0: a fixed point
  oversampled_shaper_process(one, 1.0f, fir, rhodes);
  oversampled_shaper_process(neg, -0.0f, fir, rhodes);  // -0 differs bit for bit
  EXPECT_NE(zero.input.pos, fresh.input.pos);
  EXPECT_TRUE(shaper_state_eq(zero, fresh));
  EXPECT_FALSE(shaper_state_eq(one, fresh));
  EXPECT_FALSE(shaper_state_eq(neg, fresh));
  OversampledShaper pending = fresh;
  pending.pending = 0.5f;
  EXPECT_FALSE(shaper_state_eq(pending, fresh));

  // A copy advanced with the same input stays equal to its original, and the
  // two produce identical output.
  auto a = std::make_unique<OversampledShaper4x>(), b = std::make_unique<OversampledShaper4x>();
  for (int i = 0; i < 300; ++i)
    oversampled_shaper_process_4x(*a, float(0.9 * std::sin(0.07 * i)), fir, rhodes);
  *b = *a;
  EXPECT_TRUE(shaper_state_eq_4x(*a, *b));
  for (int i = 0; i < 300; ++i) {
    const float x = float(0.9 * std::sin(0.11 * i));
    ASSERT_EQ(oversampled_shaper_process_4x(*a, x, fir, rhodes),
              oversampled_shaper_process_4x(*b, x, fir, rhodes));
  }
  EXPECT_TRUE(shaper_state_eq_4x(*a, *b));
  oversampled_shaper_process_4x(*b, 0.5f, fir, rhodes);
  EXPECT_FALSE(shaper_state_eq_4x(*a, *b));
}

TEST(OversampledShaper, StereoRunsTwoIndependentFourTimesChannels) {
  const ShaperCurve tape = tape_curve_build();
  const OversamplingFir fir = oversampling_fir_design();
  auto l = std::make_unique<OversampledShaper4x>(), r = std::make_unique<OversampledShaper4x>();
  auto l2 = std::make_unique<OversampledShaper4x>(), r2 = std::make_unique<OversampledShaper4x>();
  double harmonic = 0;
  for (int i = 0; i < 1000; ++i) {
    const auto x = float(0.95 * std::sin(0.05 * i));
    const SamplePair y = oversampled_shaper_process_stereo(*l, *r, x, -0.3f * x, fir, tape);
    ASSERT_EQ(y.left, oversampled_shaper_process_4x(*l2, x, fir, tape));
    ASSERT_EQ(y.right, oversampled_shaper_process_4x(*r2, -0.3f * x, fir, tape));
    if (i >= 192)
      harmonic = std::max(harmonic, std::fabs(double(y.left) - 0.95 * std::sin(0.05 * (i - 192))));
  }
  EXPECT_GT(harmonic, 0.05);  // the tape curve really shapes a hot signal
}

TEST(OversampledShaper, PairRunsTwoIndependentTwoTimesChannels) {
  const ShaperCurve tape = tape_curve_build();
  const OversamplingFir fir = oversampling_fir_design();
  auto l = std::make_unique<OversampledShaper>(), r = std::make_unique<OversampledShaper>();
  auto l2 = std::make_unique<OversampledShaper>(), r2 = std::make_unique<OversampledShaper>();
  for (int i = 0; i < 700; ++i) {  // past several ring wraps
    const auto x = float(0.95 * std::sin(0.05 * i));
    const float xr = i % 3 == 0 ? -0.3f * x : 0.7f * x;
    const SamplePair y = oversampled_shaper_process_pair(*l, *r, x, xr, fir, tape);
    ASSERT_EQ(y.left, oversampled_shaper_process(*l2, x, fir, tape)) << i;
    ASSERT_EQ(y.right, oversampled_shaper_process(*r2, xr, fir, tape)) << i;
  }
  EXPECT_TRUE(shaper_state_eq(*l, *l2));
  EXPECT_TRUE(shaper_state_eq(*r, *r2));
}

// The widened rings hold the f32 values exactly, so their dot products give
// the f32 rings' bits at every ring position.
TEST(OversampledShaper, WideRingDotsEqualTheF32Rings) {
  const OversamplingFir fir = oversampling_fir_design();
  auto narrow = std::make_unique<ShaperRing>();
  auto wide = std::make_unique<ShaperWideRing>();
  for (int i = 0; i < 300; ++i) {
    const auto x = i % 7 == 0 ? 1e-30f : float(0.9 * std::sin(0.37 * i) + 0.1 * std::sin(3.1 * i));
    shaper_ring_push(*narrow, x);
    shaper_ring_push(*wide, x);
    ASSERT_EQ(shaper_ring_newest(*wide, 64), shaper_ring_newest(*narrow, 64)) << i;
    for (const ShaperTaps* taps : {&fir.interpolation_taps, &fir.decimation_taps})
      ASSERT_EQ(std::bit_cast<uint32_t>(shaper_fir_dot(*wide, *taps)),
                std::bit_cast<uint32_t>(shaper_fir_dot(*narrow, *taps)))
          << i;
  }
}

// The folded and unfolded sums against a long-double reference, which holds
// every f32 product exactly and loses far less than the f64 sums in adding
// them. The folded f64 sum rounds each pair sum and each product once and
// passes every term through at most seven additions, so it lies within 10 u S
// of the exact sum (u = 2^-53, S the sum of the products' magnitudes); the
// unfolded sums take exact products through at most thirteen additions, within
// 14 u S. So each f32 result is the correctly rounded one except where the
// exact sum lies within that bound of a rounding boundary. Cancelling windows
// (a tone in the stop band, windows nearly odd about their centre, where the
// symmetric taps cancel them) make that bound large against the result; values
// spread over many octaves make pair sums inexact. Each unfolded pair gives the
// same bits on every instruction set.
TEST(OversampledShaper, FoldedAndUnfoldedDotsRoundAsTheExactSum) {
  const OversamplingFir fir = oversampling_fir_design();
  std::mt19937 rng(20261227);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> octave(-40, 0);
  enum Kind { Random, Spread, StopBand, NearlyOdd };
  int folded_boundaries = 0, unfolded_boundaries = 0;
  // One result against its window's exact sum.
  const auto check = [&](float got, const float* window, const ShaperTaps& taps, bool unfolded,
                         const char* what) {
    const long double ulps = unfolded ? 14.0L : 10.0L;
    long double exact = 0.0L, magnitude = 0.0L;
    for (size_t k = 0; k < kShaperTaps; ++k) {
      // The k-th newest value meets tap k.
      const long double term = static_cast<long double>(taps[k]) * window[kShaperTaps - 1 - k];
      exact += term;
      magnitude += std::fabs(term);
    }
    const long double bound = ulps * std::ldexp(1.0L, -53) * magnitude;
    const auto rounded = static_cast<float>(exact);
    const long double half_ulp =
        0.5L * (std::nextafter(std::fabs(rounded), INFINITY) - std::fabs(rounded));
    ASSERT_LE(std::fabs(got - exact), half_ulp + bound) << what;
    if (got != rounded) {
      // Only a neighbour, and only for an exact sum that close to the
      // boundary between the two.
      ASSERT_TRUE(got == std::nextafter(rounded, got)) << what;
      const long double boundary = 0.5L * (static_cast<long double>(got) + rounded);
      ASSERT_LE(std::fabs(exact - boundary), bound) << what;
      ++(unfolded ? unfolded_boundaries : folded_boundaries);
    }
  };
  const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
  for (Kind kind : {Random, Spread, StopBand, NearlyOdd}) {
    for (int trial = 0; trial < 400; ++trial) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " trial " << trial);
      // A run of 129 values: the window 0..127, and one value later 1..128.
      // The nearly odd runs are odd about the centre of one of the two.
      float w[kShaperTaps + 1];
      const size_t base = trial % 2;
      const float phase = unit(rng) * 3.0f;
      for (size_t k = 0; k <= kShaperTaps; ++k) {
        switch (kind) {
          case Random: w[k] = unit(rng); break;
          case Spread: w[k] = std::ldexp(unit(rng), octave(rng)); break;
          case StopBand: w[k] = std::cos(phase + 0.97f * std::numbers::pi_v<float> * k); break;
          case NearlyOdd: {
            const size_t j = k - base;  // wraps past the window for the value outside it
            w[k] = j < kShaperHalf || j >= kShaperTaps
                       ? unit(rng)
                       : -w[base + kShaperTaps - 1 - j] * (1.0f + 1e-6f * unit(rng));
            break;
          }
        }
      }
      auto wide = std::make_unique<ShaperWideRing>();
      for (int p = 0; p < trial % 128; ++p) shaper_ring_push(*wide, 9.0f);  // any ring position
      for (size_t k = 0; k < kShaperTaps; ++k) shaper_ring_push(*wide, w[k]);
      for (const ShaperTaps* taps : {&fir.interpolation_taps, &fir.decimation_taps})
        check(shaper_fir_dot(*wide, *taps), w, *taps, false, "folded");

      // The unfolded pair reads values 0..126 from memory (one slot more is
      // readable, and must not count) and takes 127 and 128 apart.
      double run[kShaperTaps];
      for (size_t k = 0; k + 1 < kShaperTaps; ++k) run[k] = w[k];
      run[kShaperTaps - 1] = std::nan("");
      std::vector<std::array<float, 2>> outs;
      for (int64_t target : targets) {
        hwy::SetSupportedTargetsForTest(target);
        std::array<float, 2> out{};
        dot_unfolded_pair_f64(fir.interpolation_wide.data(), fir.interpolation_shifted.data(),
                              run, w[kShaperTaps - 1], w[kShaperTaps], out.data());
        outs.push_back(out);
      }
      hwy::SetSupportedTargetsForTest(0);
      for (size_t t = 1; t < outs.size(); ++t) {
        ASSERT_EQ(std::bit_cast<uint32_t>(outs[t][0]), std::bit_cast<uint32_t>(outs[0][0]));
        ASSERT_EQ(std::bit_cast<uint32_t>(outs[t][1]), std::bit_cast<uint32_t>(outs[0][1]));
      }
      check(outs[0][0], w, fir.interpolation_taps, true, "unfolded, first window");
      check(outs[0][1], w + 1, fir.interpolation_taps, true, "unfolded, second window");
    }
  }
  // In practice the f64 sums give the exact sums' f32 values. The unfolded
  // ones meet a boundary more often in nearly odd windows, whose large terms
  // they add where the folded ones cancel them exactly in the pair sums.
  EXPECT_LE(folded_boundaries, 2);
  EXPECT_LE(unfolded_boundaries, 8);
}

// The steps written out ring by ring from the shared pieces (push, dot product,
// table read): the vector steps read their windows before the pushes land,
// and must still give these bits at every ring position.
float reference_2x(OversampledShaper& st, float x, const OversamplingFir& fir,
                   const ShaperCurve& curve) {
  shaper_ring_push(st.input, x);
  shaper_ring_push(st.odd, st.pending);
  const float u_odd = shaper_fir_dot(st.input, fir.interpolation_taps);
  const float d = shaper_fir_dot(st.odd, fir.decimation_taps);
  const float s_even = shaper_lookup(curve, shaper_ring_newest(st.input, 64));
  st.pending = shaper_lookup(curve, u_odd);
  const float centre = st.even.values[(st.even.pos + 64) & (kShaperTaps - 1)];
  shaper_ring_push(st.even, s_even);
  return 0.5f * centre + d;
}

// The 4x channel written out as two plain 2x stages.
struct Reference4x {
  OversampledShaper outer;
  OversampledShaper inner;
};

float reference_4x(Reference4x& st, float x, const OversamplingFir& fir,
                   const ShaperCurve& curve) {
  OversampledShaper& o = st.outer;
  shaper_ring_push(o.input, x);
  const float e = shaper_ring_newest(o.input, 64);
  shaper_ring_push(o.odd, o.pending);
  const float u_odd = shaper_fir_dot(o.input, fir.interpolation_taps);
  const float d = shaper_fir_dot(o.odd, fir.decimation_taps);
  const float y1 = reference_2x(st.inner, e, fir, curve);
  const float y2 = reference_2x(st.inner, u_odd, fir, curve);
  const float centre = o.even.values[(o.even.pos + 64) & (kShaperTaps - 1)];
  shaper_ring_push(o.even, y1);
  o.pending = y2;
  return 0.5f * centre + d;
}

// The 4x channel holds the reference's windows, bit for bit, and its pending values.
template <class A, class B>
bool same_windows(const A& a, const B& b) {
  for (size_t k = 0; k < kShaperTaps; ++k)
    if (std::bit_cast<uint32_t>(shaper_ring_newest(a, k)) !=
        std::bit_cast<uint32_t>(shaper_ring_newest(b, k)))
      return false;
  return true;
}

bool same_state(const OversampledShaper4x& a, const Reference4x& b) {
  const OversampledShaperInner& n = a.inner;
  return shaper_state_eq(a.outer, b.outer) && same_windows(n.input, b.inner.input) &&
         same_windows(n.even, b.inner.even) && same_windows(n.odd, b.inner.odd) &&
         std::bit_cast<uint32_t>(n.pending) == std::bit_cast<uint32_t>(b.inner.pending);
}

TEST(OversampledShaper, StepsMatchTheRingByRingForm) {
  const ShaperCurve tape = tape_curve_build();
  const OversamplingFir fir = oversampling_fir_design();
  auto a = std::make_unique<OversampledShaper>(), ra = std::make_unique<OversampledShaper>();
  auto b = std::make_unique<OversampledShaper4x>();
  auto rb = std::make_unique<Reference4x>();
  for (int i = 0; i < 600; ++i) {
    // A hot programme with an impulse and a stretch of silence in it.
    const auto x = i == 300 ? 1.5f : i > 400 && i < 450 ? 0.0f : float(0.9 * std::sin(0.13 * i));
    ASSERT_EQ(oversampled_shaper_process(*a, x, fir, tape), reference_2x(*ra, x, fir, tape)) << i;
    ASSERT_EQ(oversampled_shaper_process_4x(*b, x, fir, tape), reference_4x(*rb, x, fir, tape))
        << i;
  }
  EXPECT_TRUE(shaper_state_eq(*a, *ra));
  EXPECT_TRUE(same_state(*b, *rb));
}

void stereo_steps_match_the_ring_by_ring_form();

// A long programme on two channels unlike each other: tones, noise, clipping,
// impulses, silence, a DC offset and values near zero, so every ring passes
// every position many times with fresh and old values of all sizes.
float programme(int ch, int i) {
  const uint32_t h = static_cast<uint32_t>(i) * 2654435761u ^ (ch ? 0x9e3779b9u : 0u);
  const float noise = static_cast<float>(h >> 8) * (2.0f / 16777216.0f) - 1.0f;
  switch ((i / 997 + ch) % 6) {
    case 0: return float(0.9 * std::sin(0.037 * i + ch) + 0.08 * std::sin(2.7 * i));
    case 1: return 1.6f * noise;  // beyond the curve's ends
    case 2: return i % 61 == 0 ? (ch ? -1.0f : 1.0f) : 0.0f;
    case 3: return ch ? -0.0f : 0.0f;
    case 4: return 0.3f + 1e-6f * noise;
    default: return std::ldexp(noise, -(i % 40));
  }
}

// The vector steps of both channels in one call give, bit for bit, the
// ring-by-ring form run channel by channel, on every instruction set; the hash
// pins the rendered bits themselves, so a faster step cannot drift from them
// unnoticed.
TEST(OversampledShaper, StereoStepsRenderTheRingByRingBitsOverALongProgramme) {
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    stereo_steps_match_the_ring_by_ring_form();
  }
  hwy::SetSupportedTargetsForTest(0);
}

void stereo_steps_match_the_ring_by_ring_form() {
  const ShaperCurve tape = tape_curve_build(), rhodes = rhodes_curve_build();
  const OversamplingFir fir = oversampling_fir_design();
  struct Case { const ShaperCurve* curve; uint64_t hash2x; uint64_t hash4x; };
  const Case cases[] = {
      {&tape, 13400663511404420278u, 17117826827045574931u},
      {&rhodes, 2214191958540311621u, 6077394792182743277u},
  };
  for (const Case& c : cases) {
    auto two = std::make_unique<std::array<OversampledShaper, 2>>();
    auto four = std::make_unique<std::array<OversampledShaper4x, 2>>();
    auto ref2 = std::make_unique<std::array<OversampledShaper, 2>>();
    auto ref4 = std::make_unique<std::array<Reference4x, 2>>();
    uint64_t h2 = 14695981039346656037u, h4 = h2;
    const auto mix = [](uint64_t& h, float y) {
      h = (h ^ std::bit_cast<uint32_t>(y)) * 1099511628211u;
    };
    for (int i = 0; i < 12000; ++i) {
      const float l = programme(0, i), r = programme(1, i);
      const SamplePair y2 =
          oversampled_shaper_process_pair((*two)[0], (*two)[1], l, r, fir, *c.curve);
      const SamplePair y4 =
          oversampled_shaper_process_stereo((*four)[0], (*four)[1], l, r, fir, *c.curve);
      ASSERT_EQ(std::bit_cast<uint32_t>(y2.left),
                std::bit_cast<uint32_t>(reference_2x((*ref2)[0], l, fir, *c.curve))) << i;
      ASSERT_EQ(std::bit_cast<uint32_t>(y2.right),
                std::bit_cast<uint32_t>(reference_2x((*ref2)[1], r, fir, *c.curve))) << i;
      ASSERT_EQ(std::bit_cast<uint32_t>(y4.left),
                std::bit_cast<uint32_t>(reference_4x((*ref4)[0], l, fir, *c.curve))) << i;
      ASSERT_EQ(std::bit_cast<uint32_t>(y4.right),
                std::bit_cast<uint32_t>(reference_4x((*ref4)[1], r, fir, *c.curve))) << i;
      for (float y : {y2.left, y2.right}) mix(h2, y);
      for (float y : {y4.left, y4.right}) mix(h4, y);
    }
    for (int ch = 0; ch < 2; ++ch) {
      EXPECT_TRUE(shaper_state_eq((*two)[ch], (*ref2)[ch]));
      EXPECT_TRUE(same_state((*four)[ch], (*ref4)[ch]));
    }
    EXPECT_EQ(h2, c.hash2x);
    EXPECT_EQ(h4, c.hash4x);
  }
}

// Each instruction set this build can dispatch to on this machine gives the
// same bits: a render does not depend on the machine it runs on.
TEST(OversampledShaper, EveryInstructionSetRendersTheSameBits) {
  const ShaperCurve tape = tape_curve_build();
  const OversamplingFir fir = oversampling_fir_design();
  std::vector<std::vector<uint32_t>> runs;
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    auto l = std::make_unique<OversampledShaper4x>(), r = std::make_unique<OversampledShaper4x>();
    auto p = std::make_unique<OversampledShaper>(), q = std::make_unique<OversampledShaper>();
    std::vector<uint32_t> bits;
    for (int i = 0; i < 400; ++i) {
      const auto x = float(0.9 * std::sin(0.21 * i) + 0.05 * std::sin(2.9 * i));
      const SamplePair four = oversampled_shaper_process_stereo(*l, *r, x, -0.5f * x, fir, tape);
      const SamplePair two = oversampled_shaper_process_pair(*p, *q, x, 0.25f * x, fir, tape);
      for (float y : {four.left, four.right, two.left, two.right})
        bits.push_back(std::bit_cast<uint32_t>(y));
    }
    runs.push_back(std::move(bits));
  }
  hwy::SetSupportedTargetsForTest(0);
  ASSERT_FALSE(runs.empty());
  for (size_t k = 1; k < runs.size(); ++k) EXPECT_EQ(runs[k], runs.front()) << k;
}

// Inputs at the curve's ends and past them, zeros of both signs, a subnormal,
// infinities and a NaN (which reads the first point, and whose windows' sums
// are NaN for a while): both channels' 2x and 4x steps read the curve where
// the ring-by-ring form reads it, on every instruction set. A NaN output only
// has to be a NaN.
TEST(OversampledShaper, PairAndStereoStepsReadTheCurveAsTheRingByRingFormAtItsEdges) {
  const ShaperCurve rhodes = rhodes_curve_build();
  const OversamplingFir fir = oversampling_fir_design();
  const float edges[] = {std::nanf(""), INFINITY, -INFINITY, -0.0f, 0.0f, 1.0f, -1.0f,
                         std::nextafter(1.0f, 2.0f), std::nextafter(-1.0f, -2.0f), 3.0f,
                         1e-40f, std::numeric_limits<float>::max()};
  constexpr int kEdges = sizeof(edges) / sizeof(edges[0]);
  const auto same = [](float got, float want) {
    return std::isnan(want) ? std::isnan(got)
                            : std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(want);
  };
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    auto two = std::make_unique<std::array<OversampledShaper, 2>>();
    auto ref = std::make_unique<std::array<OversampledShaper, 2>>();
    auto four = std::make_unique<std::array<OversampledShaper4x, 2>>();
    auto ref4 = std::make_unique<std::array<Reference4x, 2>>();
    int finite = 0, finite4 = 0;
    for (int i = 0; i < 300 * kEdges; ++i) {
      const auto tone = float(0.95 * std::sin(0.05 * i));
      const float l = i % 300 == 7 ? edges[i / 300] : tone;
      const float r = i % 300 == 150 ? edges[(i / 300 + 5) % kEdges] : -tone;
      const SamplePair y = oversampled_shaper_process_pair((*two)[0], (*two)[1], l, r, fir, rhodes);
      const float want_l = reference_2x((*ref)[0], l, fir, rhodes);
      const float want_r = reference_2x((*ref)[1], r, fir, rhodes);
      ASSERT_TRUE(same(y.left, want_l)) << i << ": " << y.left << " " << want_l;
      ASSERT_TRUE(same(y.right, want_r)) << i << ": " << y.right << " " << want_r;
      finite += std::isfinite(want_l) + std::isfinite(want_r);
      const SamplePair y4 =
          oversampled_shaper_process_stereo((*four)[0], (*four)[1], l, r, fir, rhodes);
      const float want4_l = reference_4x((*ref4)[0], l, fir, rhodes);
      const float want4_r = reference_4x((*ref4)[1], r, fir, rhodes);
      ASSERT_TRUE(same(y4.left, want4_l)) << i << ": " << y4.left << " " << want4_l;
      ASSERT_TRUE(same(y4.right, want4_r)) << i << ": " << y4.right << " " << want4_r;
      finite4 += std::isfinite(want4_l) + std::isfinite(want4_r);
    }
    // Most of the run is compared bit for bit.
    EXPECT_GT(finite, 300 * kEdges);
    EXPECT_GT(finite4, 300 * kEdges);
    for (int ch = 0; ch < 2; ++ch) {
      EXPECT_TRUE(shaper_state_eq((*two)[ch], (*ref)[ch]));
      EXPECT_TRUE(same_state((*four)[ch], (*ref4)[ch]));
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

TEST(TapeShaperPrepare, BuildsTheIceBankOrRefuses) {
  const NoiseBurstKey key{kNoiseFadeExponential, 0.02, 9u, 0.05, 1};
  const auto bank = tape_shaper_prepare(48000, key);
  ASSERT_TRUE(bank.ok());
  EXPECT_TRUE(noise_key_eq(bank.value.request, key));
  EXPECT_EQ(bank.value.burst, noise_burst_build(key, 48000, {}).value);
  EXPECT_EQ(bank.value.burst.size(), 2400u);
  EXPECT_EQ(bank.value.curve.values, tape_curve_build().values);
  EXPECT_EQ(bank.value.fir.interpolation_taps, oversampling_fir_design().interpolation_taps);

  for (double sr : {0.5, 400000.0, std::nan("")})
    EXPECT_EQ(tape_shaper_prepare(sr, key).error(), EngineError::InvalidSampleRate) << sr;
  auto unseeded = key;
  unseeded.seed.reset();
  auto long_burst = key;
  long_burst.seconds = 1.5;
  auto no_fade = key;
  no_fade.fade = 0.0;
  auto power_zero = no_fade;
  power_zero.kind = kNoiseFadePower;
  for (const auto& k : {unseeded, long_burst, no_fade})
    EXPECT_EQ(tape_shaper_prepare(48000, k).error(), EngineError::InvalidParameter);
  EXPECT_TRUE(tape_shaper_prepare(48000, power_zero).ok());
}

}  // namespace
}  // namespace vorn
