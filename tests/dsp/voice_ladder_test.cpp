#include "dsp/src/voice_ladder.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <bit>
#include <cmath>
#include <vector>

#include "dsp/src/simd/ladder_lanes.h"
#include "dsp/src/voice_render.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;
constexpr double kTwoPi = 6.283185307179586;

LadderParams open_ladder(float cutoff, float resonance, float drive) {
  LadderParams p;
  p.cutoff = cutoff;
  p.resonance = resonance;
  p.drive = drive;
  p.output = 1.0f;
  p.filter_env = {0.0f, 1.0f, 1.0f, 1.0f};
  p.amp_env = {0.0f, 1.0f, 1.0f, 1.0f};
  return p;
}

Voice ladder_voice(const LadderParams& ladder) {
  LayeredNoteParams p;
  p.slots[0].kind = kSlotListEnd;
  p.active_slots = 0;
  p.level = 1.0;
  p.release = 0.2;
  p.cutoff = 20000.0;
  p.ladder_mono = 0;
  p.ladder = ladder;
  NoteRecord n;
  n.key = 60.0;
  n.velocity = 1.0;
  n.level = 1.0;
  Voice v = voice_new(kRate);
  EXPECT_EQ(voice_start(v, n, 9, kRate, 0.0, p, VoiceStartPart{}), kEngineOk);
  return v;
}

// Output over input level of a sine at hz, once the filter has settled; and
// the output's peak.
struct Response {
  double gain, peak;
};

Response sine_response(const LadderParams& ladder, double hz, double amplitude) {
  Voice v = ladder_voice(ladder);
  double in2 = 0.0, out2 = 0.0, peak = 0.0;
  for (int i = 0; i < 24000; ++i) {
    const double x = amplitude * std::sin(kTwoPi * hz * i / kRate);
    const double y = ladder_run(v, x, i / kRate, kRate);
    if (i < 9600) continue;
    in2 += x * x;
    out2 += y * y;
    peak = std::max(peak, std::fabs(y));
  }
  return {std::sqrt(out2 / in2), peak};
}

// A small signal sees the four linear stages: a quarter at the cutoff, lifted
// by the resonance k to 1 / (4 - k), near unity well below the cutoff and
// falling 24 dB an octave above it (on the prewarped frequency scale).
TEST(Ladder, SmallSignalResponseFollowsCutoffAndResonance) {
  struct Case {
    float resonance;
    double hz, gain;
  };
  const Case cases[] = {{0.0f, 1000.0, 0.25}, {2.0f, 1000.0, 0.5}, {3.0f, 1000.0, 1.0},
                        {0.0f, 100.0, 1.0},   {0.0f, 4000.0, 0.0034}};
  for (const Case& c : cases) {
    const Response r = sine_response(open_ladder(1000.0f, c.resonance, 1.0f), c.hz, 0.01);
    EXPECT_NEAR(r.gain, c.gain, 0.03 * c.gain) << c.resonance << " " << c.hz;
  }
}

// A loud signal through an open filter is held near 1 / drive by the
// saturating input stage; a quiet one passes at unity.
TEST(Ladder, DriveSaturatesTheOutput) {
  for (float drive : {1.0f, 4.0f}) {
    const Response loud = sine_response(open_ladder(15000.0f, 0.0f, drive), 100.0, 20.0);
    EXPECT_GT(loud.peak, 0.9 / drive) << drive;
    EXPECT_LT(loud.peak, 1.1 / drive) << drive;
    const Response quiet = sine_response(open_ladder(15000.0f, 0.0f, drive), 100.0, 0.001);
    EXPECT_NEAR(quiet.gain, 1.0, 0.02) << drive;
  }
}

// Voices rendered side by side give each voice's own ladder bit for bit, on
// every instruction set this machine offers: more voices than one lane block,
// loud and quiet, resonant, gliding and released mid-run.
TEST(Ladder, VoicesSideBySideMatchEachVoicesOwnLadder) {
  constexpr size_t kVoices = kLadderLanes + 5;
  std::vector<Voice> mine, lanes;
  std::vector<double> amplitude(kVoices), hz(kVoices);
  for (size_t i = 0; i < kVoices; ++i) {
    LadderParams p = open_ladder(static_cast<float>(60.0 * std::pow(1.19, i)), 4.5f * (i % 7) / 6.0f,
                                 0.2f + 0.6f * (i % 9));
    p.env_octaves = static_cast<float>(i % 5) - 2.0f;
    p.filter_env = {0.002f * (i % 3), 0.05f, 0.3f, 0.02f};
    p.amp_env = {0.001f * (i % 4), 0.1f, 0.7f, 0.03f};
    Voice v = ladder_voice(p);
    if (i % 3 == 1) {
      v.ladder.target_cutoff = 3000.0f;
      v.ladder.target_resonance = 6.0f;
      v.ladder.target_drive = 9.0f;
      v.ladder.glide_flags = 1 | 4 | 8;
    }
    mine.push_back(v);
    lanes.push_back(v);
    amplitude[i] = std::pow(10.0, static_cast<double>(i % 6) - 3.0);
    hz[i] = 40.0 + 97.0 * i;
  }
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    std::vector<Voice> a = mine, b = lanes;
    std::vector<Voice*> pointers;
    for (Voice& v : b) pointers.push_back(&v);
    std::vector<double> x(kVoices), out(kVoices);
    size_t differ = 0;
    for (int n = 0; n < 4800; ++n) {
      const double t = n / kRate;
      if (n == 2400)
        for (size_t i = 0; i < kVoices; i += 2) {
          voice_release(a[i], t, 0.0);
          voice_release(b[i], t, 0.0);
        }
      for (size_t i = 0; i < kVoices; ++i) x[i] = amplitude[i] * std::sin(kTwoPi * hz[i] * t);
      ladder_run_voices(pointers.data(), x.data(), t, kRate, out.data(), kVoices);
      for (size_t i = 0; i < kVoices; ++i) {
        const double own = ladder_run(a[i], x[i], t, kRate);
        differ += std::bit_cast<uint64_t>(own) != std::bit_cast<uint64_t>(out[i]);
      }
    }
    for (size_t i = 0; i < kVoices; ++i)
      for (int j = 0; j < 4; ++j) {
        differ += std::bit_cast<uint64_t>(a[i].ladder.stages[j]) != std::bit_cast<uint64_t>(b[i].ladder.stages[j]);
        differ += std::bit_cast<uint64_t>(a[i].ladder.factors[j]) != std::bit_cast<uint64_t>(b[i].ladder.factors[j]);
      }
    EXPECT_EQ(differ, 0u) << hwy::TargetName(target);
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
}  // namespace vorn
