/*
 * Tests a look-ahead compressor from construction and static gain curve to its behaviour over
 * time. Each instance keeps state from call to call, so the tests feed it one continuous signal
 * and inspect both the output and that state. The output at sample i belongs to the input at i
 * minus the look-ahead, which is why gains are measured against the delayed input. The last two
 * tests hold the per-sample and block calls to identical output bits and matching final state,
 * across block lengths and retune phases.
 */
#include "dsp/src/compressor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace vorn {
namespace {

// EXPECT_TRUE records a failure but does not leave the helper, so callers pass only rates and
// settings that should be accepted. Refusals are tested on compressor_new directly.
std::unique_ptr<Compressor> make(double sr, const CompressorSettings& s) {
  auto r = compressor_new(sr, s);
  EXPECT_TRUE(r.ok());
  return std::make_unique<Compressor>(r.value);
}

// Takes an amplitude ratio, so 0.5 gives about -6 dB. The argument must be positive: zero gives
// minus infinity and a negative value NaN.
double db(double x) { return 20 * std::log10(x); }

TEST(Compressor, LookaheadFollowsTheRateUpToTheRing) {
  struct Case { double sr; uint64_t lookahead; };
  // The look-ahead is 6 ms in whole samples, rounded down and capped at 1023: 44100 * 0.006 =
  // 264.6 gives 264, while 192000 would need 1152 and gets 1023.
  const Case cases[] = {{8000, 48}, {44100, 264}, {48000, 288}, {96000, 576}, {192000, 1023}, {384000, 1023}};
  for (const auto& c : cases) EXPECT_EQ(make(c.sr, kCompressorSuite)->lookahead, c.lookahead) << c.sr;
}

TEST(Compressor, RefusesRatesAndSettingsOutOfRange) {
  const float nan = std::nanf("");
  for (double sr : {7999.0, 384001.0, std::nan(""), double(INFINITY)})
    EXPECT_EQ(compressor_new(sr, kCompressorSuite).error(), EngineError::InvalidParameter) << sr;
  // Each row spoils a single field and leaves the others valid, so a refusal can only come from
  // that field.
  const CompressorSettings bad[] = {
      {nan, 12, 2, 0.025f, 0.2f}, {1, 12, 2, 0.025f, 0.2f},     {-101, 12, 2, 0.025f, 0.2f},
      {-14, nan, 2, 0.025f, 0.2f}, {-14, 41, 2, 0.025f, 0.2f},  {-14, -1, 2, 0.025f, 0.2f},
      {-14, 12, nan, 0.025f, 0.2f}, {-14, 12, 0.5f, 0.025f, 0.2f}, {-14, 12, 21, 0.025f, 0.2f},
      {-14, 12, 2, nan, 0.2f},    {-14, 12, 2, -0.1f, 0.2f},    {-14, 12, 2, 0.025f, nan},
      {-14, 12, 2, 0.025f, 1.5f},
  };
  for (const auto& s : bad) EXPECT_EQ(compressor_new(48000, s).error(), EngineError::InvalidParameter);
  // The limits themselves are accepted: this row and the next take the lowest and highest
  // threshold, knee and ratio, and 0 and 1 for the last two fields, at the lowest and highest
  // rate.
  EXPECT_TRUE(compressor_new(8000, {-100, 0, 1, 0, 0}).ok());
  EXPECT_TRUE(compressor_new(384000, {0, 40, 20, 1, 1}).ok());
  EXPECT_EQ(compressor_preset("suite")->ratio, 2.0f);
  EXPECT_EQ(compressor_preset("rhodes")->threshold_db, -12.0f);
  EXPECT_FALSE(compressor_preset("other"));
}

TEST(Compressor, StaticCurveIsContinuousAndMeetsTheRatio) {
  const CompressorSettings cases[] = {kCompressorSuite, kCompressorRhodes, {-30, 0, 8, 0.01f, 0.1f},
                                      {-20, 20, 3, 0.01f, 0.1f}};
  for (const auto& s : cases) {
    const CompressorCurve c = compressor_set_curve(s);
    // Goes from dB to linear and back around the curve, so an input of -20 dB reaches it as 0.1.
    auto out_db = [&](double in_db) { return db(compressor_curve_level(c, float(std::pow(10.0, in_db / 20)))); };
    // With the -20 dB threshold and 20 dB knee, the knee runs from -20 to 0 dB. With a knee of 0
    // both ends coincide, and the two step checks look at the same corner.
    const double t = s.threshold_db, top = s.threshold_db + s.knee_db;
    EXPECT_NEAR(out_db(t - 6), t - 6, 1e-4);                   // untouched below
    EXPECT_NEAR(out_db(t + 0.001), out_db(t - 0.001), 0.003);  // no step at the threshold
    EXPECT_NEAR(out_db(top + 0.001), out_db(top - 0.001), 0.003);
    EXPECT_NEAR(c.knee_top_out_db, out_db(top), 1e-3);
    // Above the knee the level rises by 1/ratio dB per dB, and the knee
    // reaches that slope at its top.
    EXPECT_NEAR((out_db(top + 12) - out_db(top + 2)) / 10, 1 / s.ratio, 1e-3) << s.ratio;
    // A hard knee has no interior to measure a slope in. For a soft one the slope must start at 1
    // and fall to 1/ratio at the top, so the level there is already below the input.
    if (s.knee_db > 0) {
      EXPECT_NEAR((out_db(top) - out_db(top - 0.05)) / 0.05, 1 / s.ratio, 0.03) << s.ratio;
      EXPECT_NEAR((out_db(t + 0.05) - out_db(t)) / 0.05, 1.0, 0.03);
      EXPECT_LT(out_db(top), top);
    }
  }
}

// Runs a constant pair for n samples and returns the last output.
SamplePair run(Compressor& c, float l, float r, int n) {
  // State carries over between calls, so successive runs form one unbroken signal. n must be at
  // least 1, because only the loop assigns the result.
  SamplePair y;
  for (int i = 0; i < n; ++i) y = compressor_process(c, l, r);
  return y;
}

TEST(Compressor, QuietInputIsDelayedAndMadeUpAfterTheStartupDip) {
  const double sr = 44100;
  auto c = make(sr, kCompressorSuite);
  EXPECT_GT(c->makeup, 1.0f);
  const int L = int(c->lookahead);
  std::vector<float> in(int(sr) * 2), out(in.size());
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(1e-4 * std::sin(0.05 * double(i)));
  double dip = 1e9;
  for (size_t i = 0; i < in.size(); ++i) {
    out[i] = compressor_process(*c, in[i], -in[i]).left;
    // The applied gain is output over delayed input. Samples below half the sine's peak are
    // skipped, since near a zero crossing the quotient means little.
    if (i >= size_t(L) && i < size_t(L) + 2000 && std::fabs(in[i - L]) > 5e-5) dip = std::min(dip, double(out[i] / in[i - L]));
  }
  // Nothing has come through the look-ahead yet, so these outputs are exactly zero.
  for (int i = 0; i < L; ++i) EXPECT_EQ(out[i], 0.0f);
  // The detector starts at 0, so the gain first falls, then recovers.
  EXPECT_LT(dip, 0.7 * c->makeup);
  // The f32 detector settles within a few ulps below 1 (its recovery step
  // falls under half an ulp), hence the relative tolerance.
  for (size_t i = in.size() - 1000; i < in.size(); ++i)
    ASSERT_NEAR(out[i], in[i - L] * c->makeup, 3e-5 * std::fabs(in[i - L]) + 1e-12) << i;

  // A reset starts the same dip again, sample for sample.
  compressor_reset(*c);
  // The used instance has two seconds of signal behind it. Exact equality with a new one shows
  // that the reset leaves nothing behind in the delayed samples, the detector or the retune phase.
  auto fresh = make(sr, kCompressorSuite);
  for (size_t i = 0; i < 5000; ++i) {
    const SamplePair a = compressor_process(*c, in[i], 0.3f * in[i]);
    const SamplePair b = compressor_process(*fresh, in[i], 0.3f * in[i]);
    ASSERT_EQ(a.left, b.left) << i;
    ASSERT_EQ(a.right, b.right) << i;
  }
}

TEST(Compressor, FullScaleDcSettlesAtTheCurvesGainToThePowerPointFour) {
  struct Case { CompressorSettings s; double sr; double r_db_lo, r_db_hi; };
  const Case cases[] = {{kCompressorSuite, 48000, -4.5, -3.3}, {kCompressorRhodes, 44100, -5.3, -4.1}};
  for (const auto& c : cases) {
    auto comp = make(c.sr, c.s);
    const double r = compressor_curve_level(comp->curve, 1.0f);
    EXPECT_GT(db(r), c.r_db_lo);
    EXPECT_LT(db(r), c.r_db_hi);
    const SamplePair y = run(*comp, 1.0f, 1.0f, int(c.sr) * 3);
    // In dB, the output keeps 0.4 of the curve's reduction, as make-up gain restores the rest: a
    // curve level of -4 dB would settle at -1.6 dB.
    EXPECT_NEAR(y.left, std::pow(r, 0.4), 2e-4) << c.s.ratio;
    EXPECT_EQ(y.left, y.right);
  }
}

// A constant level held for a stretch of time.
struct Segment { float level; double seconds; };

// Samples after the last segment starts (as it comes out of the look-ahead)
// until the applied gain stays within 1 dB of where it settles; -1 when it
// never leaves that range.
int samples_to_settle(const CompressorSettings& s, std::vector<Segment> before, float after) {
  const double sr = 48000;
  auto c = make(sr, s);
  for (const auto& seg : before) run(*c, seg.level, seg.level, int(seg.seconds * sr));
  std::vector<double> gain;
  // Dividing by the input is valid only because it is constant and not zero. The first
  // look-ahead's worth of values still carries the previous level, so the scan below starts after
  // it.
  for (int i = 0; i < int(sr) * 2; ++i) gain.push_back(compressor_process(*c, after, after).left / double(after));
  const int L = int(c->lookahead);
  // The last value stands for the settled gain, so the compressor has to come to rest within the
  // two seconds recorded.
  const double final_db = db(gain.back());
  int last_off = -1;
  for (int i = L; i < int(gain.size()); ++i)
    if (std::fabs(db(gain[i]) - final_db) > 1.0) last_off = i - L;
  return last_off;
}

// Holds the first level for two seconds so that the step starts from a settled gain.
int samples_to_settle(const CompressorSettings& s, float before, float after) {
  return samples_to_settle(s, {{before, 2.0}}, after);
}

TEST(Compressor, AttackAndReleaseTimesShowInTheGain) {
  const double sr = 48000;
  // Attack: quiet to full scale.
  const int rhodes_attack = samples_to_settle(kCompressorRhodes, 0.01f, 1.0f);
  const int suite_attack = samples_to_settle(kCompressorSuite, 0.01f, 1.0f);
  // The look-ahead lets a 1 ms attack finish before the step comes out.
  EXPECT_EQ(rhodes_attack, -1);
  // The bounds are in samples at 48 kHz: 5 ms is 240 and 50 ms is 2400.
  EXPECT_GT(suite_attack, int(0.005 * sr));
  EXPECT_LT(suite_attack, int(0.05 * sr));
  // Release: full scale to quiet recovers over a time of the order of the release setting.
  const int suite_release = samples_to_settle(kCompressorSuite, 1.0f, 0.01f);
  const int rhodes_release = samples_to_settle(kCompressorRhodes, 1.0f, 0.01f);
  EXPECT_GT(suite_release, int(0.03 * sr));
  EXPECT_LT(suite_release, int(0.2 * sr));
  EXPECT_GT(rhodes_release, int(0.02 * sr));
}

TEST(Compressor, AnAttackForgetsTheOvershootOfEarlierAttacks) {
  // The attack speeds up with the largest overshoot of the current attack
  // only; a release in between starts the record afresh.
  auto c = make(48000, kCompressorSuite);
  run(*c, 0.01f, 0.01f, 96000);
  // 64 samples span two retunes of 32 but are fewer than the 288 of the look-ahead, so the record
  // is read early in the attack.
  run(*c, 1.0f, 1.0f, 64);
  const float loud = c->overshoot_peak;
  EXPECT_GT(loud, 3.0f);
  run(*c, 0.01f, 0.01f, 4800);
  // The value -1 means that no attack is on record.
  EXPECT_EQ(c->overshoot_peak, -1.0f);
  run(*c, 0.01f, 0.01f, 96000);
  run(*c, 0.3f, 0.3f, 64);
  EXPECT_GT(c->overshoot_peak, 0.0f);
  // The second step is smaller. Had the first record survived, the value would still be at least
  // as large as before and this check would fail.
  EXPECT_LT(c->overshoot_peak, 0.5f * loud);
}

TEST(Compressor, GainSmoothingIsRetunedEvery32Samples) {
  auto c = make(44100, kCompressorRhodes);
  std::vector<int> changes;
  float last = c->coefficient;
  for (int i = 0; i < 400; ++i) {
    compressor_process(*c, float(0.9 * std::sin(0.02 * i)), 0.0f);
    // A change seen after call i was made while processing sample i, so a new instance retunes at
    // 0, 32, 64 and so on.
    if (c->coefficient != last) changes.push_back(i);
    last = c->coefficient;
  }
  // Without enough changes the loop below would pass with little or nothing to check.
  ASSERT_GT(changes.size(), 3u);
  for (int i : changes) EXPECT_EQ(i % 32, 0) << i;
}

TEST(Compressor, ExtremeSettingsStayFinite) {
  const CompressorSettings cases[] = {
      {-100, 0, 20, 0, 0}, {-100, 40, 20, 1, 1}, {0, 0, 1, 0, 0}, {0, 40, 20, 0, 1}, {-60, 40, 1, 0.5f, 0},
  };
  for (const auto& s : cases) {
    for (double sr : {8000.0, 384000.0}) {
      auto c = make(sr, s);
      ASSERT_TRUE(std::isfinite(c->makeup));
      for (int i = 0; i < 20000; ++i) {
        // Stretches of 3000 samples alternate between near silence and a full-scale sine, so the
        // gain is driven both ways several times.
        const float x = (i / 3000) % 2 ? float(std::sin(0.3 * i)) : 1e-5f;
        const SamplePair y = compressor_process(*c, x, -x);
        ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right)) << s.threshold_db << " " << i;
      }
    }
  }
}

TEST(Compressor, NanOnTheRightIsIgnoredByTheDetectorAndPassesThrough) {
  auto a = make(48000, kCompressorRhodes), b = make(48000, kCompressorRhodes);
  const float nan = std::nanf("");
  const int L = int(a->lookahead);
  for (int i = 0; i < 4000; ++i) {
    const float x = float(0.8 * std::sin(0.01 * i));
    const SamplePair ya = compressor_process(*a, x, i == 100 ? nan : 0.0f);
    const SamplePair yb = compressor_process(*b, x, 0.0f);
    // The gain is smoothed from sample to sample, so a NaN that entered it would spoil later left
    // samples too. Equality with the run whose right channel is silent rules that out.
    ASSERT_EQ(ya.left, yb.left) << i;
    // The NaN fed in at sample 100 comes out once, a look-ahead later: at 388 with the 288 samples
    // of 48 kHz.
    if (i == 100 + L)
      EXPECT_TRUE(std::isnan(ya.right));
    else
      EXPECT_FALSE(std::isnan(ya.right)) << i;
  }
}

// Signals that take the detector through every region: below the threshold,
// in the knee, above it, bursts that cross both, and non-finite samples.
float block_signal(int kind, int i) {
  const float inf = INFINITY, nan = std::nanf("");
  // The value depends on kind and i alone, so separate instances can be given identical input.
  switch (kind) {
    case 0: return 0.0f;
    case 1: return float(0.95 * std::sin(0.05 * i));
    case 2: return (i / 700) % 2 ? float(0.9 * std::sin(0.21 * i)) : float(0.02 * std::sin(0.07 * i));
    // The amplitude steps every 300 samples through 0.1, 0.4, 0.7 and 1.0, then starts over.
    case 3: return float((0.1 + 0.9 * ((i / 300) % 4) / 3.0) * std::sin(0.013 * i));
    case 4: return i % 997 == 5 ? nan : i % 1301 == 9 ? -inf : float(0.7 * std::sin(0.04 * i));
    default: return i == 50 ? 1e-39f : 3e-39f * float(i % 3);  // subnormal
  }
}

TEST(Compressor, BlockEqualsPerSampleCallsBitForBit) {
  // Comparing bits lets equal NaNs match, which == would not, and tells -0 from 0.
  const auto bits = [](float x) { return std::bit_cast<uint32_t>(x); };
  for (const CompressorSettings& s : {kCompressorSuite, kCompressorRhodes, CompressorSettings{-40, 0, 20, 0, 0}}) {
    for (double sr : {8000.0, 48000.0, 384000.0}) {
      for (int kind = 0; kind < 6; ++kind) {
        for (uint32_t chunk : {1u, 7u, 32u, 128u, 1000u}) {
          // The warm-up shifts the retune phase: after 5 samples a block of 32 meets the next
          // retune 27 samples in, after 31 only one sample in.
          for (int start : {0, 5, 31}) {
            auto a = make(sr, s), b = make(sr, s);
            for (int i = 0; i < start; ++i) {
              compressor_process(*a, 0.5f, -0.5f);
              compressor_process(*b, 0.5f, -0.5f);
            }
            std::vector<float> l(chunk), r(chunk);
            for (int done = 0; done < 6000; done += int(chunk)) {
              for (uint32_t k = 0; k < chunk; ++k) {
                l[k] = block_signal(kind, done + int(k));
                // Scaling and shifting the right channel keeps it different from the left, so
                // swapped channels would show.
                r[k] = -0.8f * block_signal(kind, done + int(k) + 3);
              }
              std::vector<SamplePair> want(chunk);
              // This must run before the block call, which overwrites l and r with its output.
              for (uint32_t k = 0; k < chunk; ++k) want[k] = compressor_process(*a, l[k], r[k]);
              compressor_process_block(*b, l.data(), r.data(), chunk);
              for (uint32_t k = 0; k < chunk; ++k) {
                ASSERT_EQ(bits(l[k]), bits(want[k].left)) << kind << " " << sr << " " << chunk << " " << done + k;
                ASSERT_EQ(bits(r[k]), bits(want[k].right)) << kind << " " << sr << " " << chunk << " " << done + k;
              }
            }
            // Equal output could still hide state that has drifted apart and would show only
            // later.
            EXPECT_EQ(bits(a->detector_gain), bits(b->detector_gain));
            EXPECT_EQ(bits(a->position), bits(b->position));
            EXPECT_EQ(a->counter, b->counter);
          }
        }
      }
    }
  }
}

// A host may hand the bus single samples and blocks of any length in turn,
// and the engine resets it at any sample: the output stays bit for bit that of
// one long run in blocks, whatever point of the 32-sample retune a switch or a
// reset falls on.
TEST(Compressor, SamplesAndBlocksInTurnEqualOneRunBitForBit) {
  const auto bits = [](float x) { return std::bit_cast<uint32_t>(x); };
  uint32_t rng = 12345;
  const auto next = [&](uint32_t n) {
    // The low bits of a generator that wraps at a power of two repeat quickly, so they are
    // dropped.
    rng = rng * 1664525u + 1013904223u;
    return (rng >> 8) % n;
  };
  for (const CompressorSettings& s : {kCompressorSuite, kCompressorRhodes}) {
    for (double sr : {44100.0, 96000.0}) {
      for (int kind = 1; kind < 5; ++kind) {
        // 9001 is 281 * 32 + 9, so the reset falls inside a retune period and not on its edge.
        const int total = 20000, reset_at = 9001;
        std::vector<float> l(total), r(total);
        for (int i = 0; i < total; ++i) {
          l[i] = block_signal(kind, i);
          r[i] = -0.8f * block_signal(kind, i + 3);
        }
        auto want = make(sr, s);
        std::vector<float> wl = l, wr = r;
        compressor_process_block(*want, wl.data(), wr.data(), reset_at);
        compressor_reset(*want);
        compressor_process_block(*want, wl.data() + reset_at, wr.data() + reset_at, total - reset_at);

        auto c = make(sr, s);
        for (int done = 0; done < total;) {
          const bool one_by_one = next(2) == 0;
          int n = int(1 + next(70));
          // Cuts the piece so that done lands exactly on the reset point: from 8990 a piece of 40
          // becomes 11. Stepping over it would skip the reset below.
          if (done < reset_at && done + n > reset_at) n = reset_at - done;
          n = std::min(n, total - done);
          std::vector<float> gl(l.begin() + done, l.begin() + done + n);
          std::vector<float> gr(r.begin() + done, r.begin() + done + n);
          if (one_by_one) {
            for (int k = 0; k < n; ++k) {
              const SamplePair y = compressor_process(*c, gl[k], gr[k]);
              gl[k] = y.left;
              gr[k] = y.right;
            }
          } else {
            compressor_process_block(*c, gl.data(), gr.data(), uint32_t(n));
          }
          for (int k = 0; k < n; ++k) {
            ASSERT_EQ(bits(gl[k]), bits(wl[done + k])) << kind << " " << sr << " " << done + k;
            ASSERT_EQ(bits(gr[k]), bits(wr[done + k])) << kind << " " << sr << " " << done + k;
          }
          done += n;
          if (done == reset_at) compressor_reset(*c);
        }
        EXPECT_EQ(bits(c->detector_gain), bits(want->detector_gain));
        EXPECT_EQ(bits(c->position), bits(want->position));
      }
    }
  }
}

}  // namespace
}  // namespace vorn
