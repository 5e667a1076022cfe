/*
 * Builds organ cabinets from one set of settings and tests them alone and as a list of
 * destinations. A cabinet is built by organ_cabinet_new, started once with a clock, a speed and a
 * scanner setting, and processed after that. The destinations record the chosen speed and setting,
 * start cabinets on activation, sum fed input in pending and render one frame per flush. The sound
 * tests hold the other moving parts still and read one part's rate or pan from the output.
 */
#include "dsp/src/organ_cabinet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

// The organ family definition's pair.
OrganCabinetSpec organ_spec() {
  OrganCabinetSpec s;
  s.input_gain = 0.65f;
  s.rate = 6.8f;
  s.delay = 0.003f;
  s.max_delay = 0.02;
  s.ramp = 0.03;
  // The pair is mix, then depth in seconds. The sweep reaches delay plus depth, here 0.003 +
  // 0.00035 s, and that sum has to fit in max_delay.
  s.initial = {0.0, 0.00035};
  s.settings[kScannerOff] = {0.0, 0.0003};
  s.settings[kScannerWarm] = {0.3, 0.0003};
  s.settings[kScannerWide] = {0.5, 0.00065};
  s.default_setting = kScannerOff;
  s.crossover_frequency = 800.0;
  s.crossover_q = 0.707;
  s.drum = {0.65, 0.7, 0.03, 0.008f, 0.00015f, 0.85f, 0.12f, 0.18f};
  s.horn = {0.82, 0.35, 0.03, 0.008f, 0.00045f, 0.85f, 0.12f, 0.55f};
  s.speeds[kRotarySlow] = {0.65, 0.82};
  s.speeds[kRotaryFast] = {5.2, 6.7};
  s.speeds[kRotaryStill] = {0.0, 0.0};
  s.default_speed = kRotarySlow;
  return s;
}

TEST(OrganCabinet, SettingsCheck) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    // A std::function and not a plain function pointer, because the lambda that sets a non-finite
    // speed captures nan.
    std::function<void(OrganCabinetSpec&)> change;
    bool valid;
  };
  // Reach is delay plus the size of the sweep, whatever its sign: a drum doppler of -0.02 gives
  // 0.008 + 0.02 = 0.028 s and fits the 0.03 s line, while -0.023 on the horn gives 0.031 s and
  // does not. A mix of 1e300 is finite as a double but overflows a float, so it is refused too.
  const std::vector<Case> cases = {
      {"as written", [](OrganCabinetSpec&) {}, true},
      // The sweep may reach the end of its line, never beyond.
      {"depth plus delay at max_delay",
       [](OrganCabinetSpec& s) {
         // 0.25 is exact in single and double precision, so delay plus depth equals max_delay to
         // the last bit and the limit itself is tested.
         s.delay = 0.25f;
         s.max_delay = 0.25 + 0.0005;
         s.settings[kScannerWide].depth = 0.0005;
       },
       true},
      {"depth plus delay above max_delay",
       [](OrganCabinetSpec& s) {
         s.delay = 0.25f;
         s.max_delay = 0.25 + 0.0005;
         s.settings[kScannerWide].depth = 0.0005000001;
       },
       false},
      {"initial sweep too deep", [](OrganCabinetSpec& s) { s.initial.depth = 0.018; }, false},
      // The stored single-precision delay is slightly above 0.003.
      {"single-precision delay counts",
       [](OrganCabinetSpec& s) { s.settings[kScannerWarm].depth = 0.017; }, false},
      {"negative depth counts by magnitude",
       [](OrganCabinetSpec& s) { s.settings[kScannerOff].depth = -0.018; }, false},
      {"negative doppler within its line",
       [](OrganCabinetSpec& s) { s.drum.doppler = -0.02f; }, true},
      {"negative doppler beyond its line", [](OrganCabinetSpec& s) { s.horn.doppler = -0.023f; },
       false},
      {"scanner ramp 0", [](OrganCabinetSpec& s) { s.ramp = 0.0; }, false},
      {"scanner rate 0", [](OrganCabinetSpec& s) { s.rate = 0.0f; }, true},
      {"max_delay above 1 s", [](OrganCabinetSpec& s) { s.max_delay = 1.0001; }, false},
      {"max_delay 0", [](OrganCabinetSpec& s) { s.drum.max_delay = 0.0; }, false},
      {"negative scanner delay", [](OrganCabinetSpec& s) { s.delay = -0.001f; }, false},
      {"crossover q 0", [](OrganCabinetSpec& s) { s.crossover_q = 0.0; }, false},
      {"rotor ramp 0", [](OrganCabinetSpec& s) { s.horn.ramp = 0.0; }, false},
      {"speed not finite", [=](OrganCabinetSpec& s) { s.speeds[kRotaryFast].horn = nan; }, false},
      {"mix beyond single precision", [](OrganCabinetSpec& s) { s.settings[1].mix = 1e300; },
       false},
      {"input gain not finite", [=](OrganCabinetSpec& s) { s.input_gain = std::nanf(""); }, false},
      {"width not finite",
       [](OrganCabinetSpec& s) { s.drum.width = std::numeric_limits<float>::infinity(); }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps one change from reaching the next case.
    OrganCabinetSpec s = organ_spec();
    c.change(s);
    EXPECT_EQ(organ_cabinet_spec_is_valid(s), c.valid) << c.name;
  }
}

TEST(OrganCabinet, BuildAndProcessRefusals) {
  OrganCabinetSpec bad = organ_spec();
  bad.ramp = 0.0;
  EXPECT_EQ(organ_cabinet_new(bad, kRate).status, engine_status(EngineError::InvalidParameter));
  EXPECT_EQ(organ_cabinet_new(organ_spec(), 4000.0).status,
            engine_status(EngineError::InvalidSampleRate));

  auto built = organ_cabinet_new(organ_spec(), kRate);
  ASSERT_TRUE(built.ok());
  OrganCabinet c = std::move(built.value);
  // The 7s mark the output buffers, so a refused call that wrote to them would show.
  float in[2] = {0.5f, 0.5f}, l[2] = {7.0f, 7.0f}, r[2] = {7.0f, 7.0f};
  EXPECT_EQ(organ_cabinet_process(c, in, l, r), engine_status(EngineError::NotPrepared));
  // Speed index 3 is past the three choices. The refusal leaves the cabinet unstarted, since the
  // next start succeeds.
  EXPECT_EQ(organ_cabinet_start(c, 100, 3, 0), engine_status(EngineError::InvalidParameter));
  ASSERT_EQ(organ_cabinet_start(c, 100, kRotarySlow, kScannerOff), kEngineOk);
  EXPECT_EQ(organ_cabinet_start(c, 100, kRotarySlow, kScannerOff),
            engine_status(EngineError::PreparationAfterStart));
  EXPECT_EQ(organ_cabinet_process(c, in, std::span<float>(l, 1), r),
            engine_status(EngineError::UnequalChannels));
  // The bad value sits in the last frame, so untouched output and a clock still at 100 show that
  // the block is checked before its first frame is rendered.
  in[1] = std::nanf("");
  EXPECT_EQ(organ_cabinet_process(c, in, l, r), engine_status(EngineError::InvalidParameter));
  EXPECT_EQ(l[0], 7.0f);  // nothing written
  EXPECT_EQ(c.clock, 100u);
  // Two more frames would wrap the 64-bit clock past its maximum. The input is made finite again
  // so that the clock is the only ground for refusal.
  c.clock = ~uint64_t{0};
  in[1] = 0.5f;
  EXPECT_EQ(organ_cabinet_process(c, in, l, r), engine_status(EngineError::InvalidParameter));
}

TEST(OrganCabinet, DestinationsActivateSelectAndFlush) {
  auto a = organ_cabinet_new(organ_spec(), kRate);
  auto b = organ_cabinet_new(organ_spec(), kRate);
  ASSERT_TRUE(a.ok() && b.ok());
  std::vector<OrganCabinet> list;
  list.push_back(std::move(a.value));
  list.push_back(std::move(b.value));
  // Calls below name a cabinet by its position in this list, so with two cabinets 2 is the first
  // index refused.
  OrganDestinations d = organ_destinations_new(std::move(list));
  EXPECT_EQ(d.rotary_speed, kRotarySlow);

  // Nothing active: silence.
  auto silent = organ_destinations_flush(d);
  ASSERT_TRUE(silent.ok());
  EXPECT_EQ(silent.value.left, 0.0f);
  EXPECT_EQ(silent.value.right, 0.0f);

  EXPECT_EQ(organ_destinations_activate(d, 2, 0), engine_status(EngineError::InvalidParameter));
  // Choosing a speed while no cabinet is active just records it. Activation passes it on, which is
  // why the drum's target becomes 5.2 and not the slow 0.65.
  ASSERT_EQ(organ_destinations_set_rotary_speed(d, kRotaryFast), kEngineOk);
  ASSERT_EQ(organ_destinations_activate(d, 1, 64), kEngineOk);
  EXPECT_EQ(d.cabinets[1].started, std::optional<uint64_t>(64));
  EXPECT_EQ(d.cabinets[1].drum_rate.target, 5.2f);  // the recorded speed
  EXPECT_EQ(organ_destinations_activate(d, 1, 500), kEngineOk);  // no restart
  EXPECT_EQ(d.cabinets[1].started, std::optional<uint64_t>(64));

  // An index past the three choices keeps the previous one.
  EXPECT_EQ(organ_destinations_set_scanner(d, 3), engine_status(EngineError::InvalidParameter));
  EXPECT_EQ(organ_destinations_set_rotary_speed(d, 7), engine_status(EngineError::InvalidParameter));
  EXPECT_EQ(d.scanner_setting, kScannerOff);
  EXPECT_EQ(d.rotary_speed, kRotaryFast);
  ASSERT_EQ(organ_destinations_set_scanner(d, kScannerWide), kEngineOk);
  EXPECT_EQ(d.cabinets[1].wet.target, 0.5f);
  EXPECT_EQ(d.cabinets[0].wet.target, 0.0f);  // inactive cabinets wait for activation

  // Inputs fed before a flush add up, 0.25 + 0.25 = 0.5. The flush uses up the sum and moves the
  // clock by one frame, from 64 to 65.
  ASSERT_EQ(organ_destinations_feed(d, 1, 0.25f), kEngineOk);
  ASSERT_EQ(organ_destinations_feed(d, 1, 0.25f), kEngineOk);
  EXPECT_EQ(d.cabinets[1].pending, 0.5f);
  EXPECT_EQ(organ_destinations_feed(d, 2, 1.0f), engine_status(EngineError::InvalidParameter));
  ASSERT_TRUE(organ_destinations_flush(d).ok());
  EXPECT_EQ(d.cabinets[1].pending, 0.0f);
  EXPECT_EQ(d.cabinets[1].clock, 65u);

  // A failing cabinet drops its pending input; the ones after it keep theirs.
  ASSERT_EQ(organ_destinations_activate(d, 0, 64), kEngineOk);
  // The NaN is written directly to make cabinet 0 fail. Flushing goes in list order and stops
  // there, so cabinet 1 is not processed and its 0.5 waits for the next flush.
  d.cabinets[0].pending = std::nanf("");
  d.cabinets[1].pending = 0.5f;
  EXPECT_EQ(organ_destinations_flush(d).status, engine_status(EngineError::InvalidParameter));
  EXPECT_EQ(d.cabinets[0].pending, 0.0f);
  EXPECT_EQ(d.cabinets[1].pending, 0.5f);
  // With the NaN dropped the same call works again, and finite output shows that none of it stayed
  // in the cabinet's state.
  auto next = organ_destinations_flush(d);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(std::isfinite(next.value.left) && std::isfinite(next.value.right));
}

// Frequency of the amplitude modulation of a stereo output: the envelope
// sqrt(l^2 + r^2) taken as its peak over blocks, measured by its crossings.
double modulation_hz(const std::vector<float>& l, const std::vector<float>& r, std::size_t skip) {
  constexpr std::size_t block = 480;  // whole periods of every carrier used
  std::vector<float> env;
  // A last block shorter than 480 frames is left out, since its peak could miss the carrier's
  // crest. At least one whole block must follow skip, or the mean below divides by zero.
  for (std::size_t i = skip; i + block <= l.size(); i += block) {
    double m = 0.0;
    for (std::size_t k = i; k < i + block; ++k) m = std::max(m, std::hypot(double{l[k]}, double{r[k]}));
    env.push_back(static_cast<float>(m));
  }
  double mean = 0.0;
  for (float x : env) mean += x;
  mean /= static_cast<double>(env.size());
  // A peak envelope does not go below zero, so without this shift it would have no zero crossings
  // to count.
  for (float& x : env) x = static_cast<float>(x - mean);
  // One point per 480 frames makes an envelope rate of 48000 / 480 = 100 Hz, well above twice the
  // fastest modulation of 6.8 Hz.
  return test::zero_crossing_hz(env, kRate / block);
}

struct Output {
  std::vector<float> left, right;
};

Output run(OrganCabinet& c, double hz, std::size_t frames) {
  Output o;
  o.left.resize(frames);
  o.right.resize(frames);
  std::vector<float> in(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    in[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * i / kRate));
  }
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one.
  EXPECT_EQ(organ_cabinet_process(c, in, o.left, o.right), kEngineOk);
  return o;
}

TEST(OrganCabinet, SettingsSetTheScannerAndRotorSpeeds) {
  // One part of the cabinet moves at a time: the others stand still and
  // keep a steady level, so the output's level swings at the moving part's rate.
  struct Case {
    const char* name;
    double input_hz;
    uint32_t speed;
    uint32_t setting;
    double expected_hz;
  };
  // The input tone picks the rotor: 200 Hz lies under the 800 Hz crossover and reaches the drum,
  // 6000 Hz reaches the horn.
  const Case cases[] = {
      {"drum, fast", 200.0, kRotaryFast, kScannerOff, 5.2},
      {"horn, fast", 6000.0, kRotaryFast, kScannerOff, 6.7},
      {"drum, slow", 200.0, kRotarySlow, kScannerOff, 0.65},
      {"scanner, wide", 500.0, kRotaryStill, kScannerWide, 6.8},
  };
  for (const Case& c : cases) {
    OrganCabinetSpec s = organ_spec();
    s.delay = 0.0005f;  // the comb of dry and delayed signal moves monotonically over the sweep
    // The delay reaches at most 0.0007 s, or 0.35 of a period at 500 Hz. That is short of the half
    // period where the sum of dry and delayed signal would turn and add extra swings.
    s.settings[kScannerWide].depth = 0.0002;
    const bool scanner = c.setting != kScannerOff;
    const bool drum = c.input_hz < 800.0;
    // A tremolo of 0.3 gives the tested rotor a clear swing. For the scanner case tremolo and
    // doppler go to zero, and the rotor across the crossover is muted after the loop so that
    // leakage through the filter adds no second rate.
    for (RotorSpec* rotor : {&s.drum, &s.horn}) {
      // Start at the speed's own rates so no glide blurs the measure.
      rotor->initial_rate = rotor == &s.drum ? s.speeds[c.speed].drum : s.speeds[c.speed].horn;
      rotor->width = 0.0f;
      rotor->tremolo = scanner ? 0.0f : 0.3f;
      rotor->doppler = scanner ? 0.0f : rotor->doppler;
    }
    (drum ? s.horn : s.drum).amplitude = 0.0f;
    (drum ? s.horn : s.drum).tremolo = 0.0f;
    // Starting on the chosen mix and depth leaves the scanner nothing to ramp to.
    s.initial = s.settings[c.setting];
    auto built = organ_cabinet_new(s, kRate);
    ASSERT_TRUE(built.ok()) << c.name;
    OrganCabinet cab = std::move(built.value);
    ASSERT_EQ(organ_cabinet_start(cab, 0, c.speed, c.setting), kEngineOk);
    // At 0.65 Hz three seconds hold fewer than two swings; eight hold about five, which steadies
    // the measured rate.
    const std::size_t seconds = c.expected_hz < 1.0 ? 8 : 3;
    const Output o = run(cab, c.input_hz, seconds * 48000);
    for (std::size_t i = 0; i < o.left.size(); ++i) {
      ASSERT_TRUE(std::isfinite(o.left[i]) && std::isfinite(o.right[i])) << c.name << " " << i;
    }
    // Guards the rate check below, which would mean nothing on a nearly silent output.
    EXPECT_GT(test::rms(o.left, 4800, o.left.size()), 0.05) << c.name;
    EXPECT_NEAR(modulation_hz(o.left, o.right, 4800), c.expected_hz, c.expected_hz * 0.02)
        << c.name;
  }
}

TEST(OrganCabinet, WidthPansByTheRotorUpToOneSide) {
  // A still drum at a fixed rotor value: width 2 at 0.75 clamps to one side.
  OrganCabinetSpec s = organ_spec();
  s.settings[kScannerOff] = {0.0, 0.0};
  s.initial = s.settings[kScannerOff];
  s.speeds[kRotaryStill] = {0.0, 0.0};
  s.drum.initial_rate = 0.0;
  s.drum.width = 2.0f;
  s.horn.amplitude = 0.0f;
  s.horn.tremolo = 0.0f;
  auto built = organ_cabinet_new(s, kRate);
  ASSERT_TRUE(built.ok());
  OrganCabinet c = std::move(built.value);
  // The table holds one sine period, so the value 0.75 lies at asin(0.75) / (2 pi), about 0.135 of
  // its length. At rate 0 the rotor stays there for the whole run.
  c.drum_osc.position = std::asin(0.75) / (2.0 * std::numbers::pi) * c.wavetable.size;
  ASSERT_EQ(organ_cabinet_start(c, 0, kRotaryStill, kScannerOff), kEngineOk);
  std::vector<float> in(4800, 0.5f);  // DC reaches the drum through its low-pass
  std::vector<float> l(in.size()), r(in.size());
  ASSERT_EQ(organ_cabinet_process(c, in, l, r), kEngineOk);
  // The last frame is read so that the low-pass has settled and the drum's delay has filled. Width
  // times rotor is 2 x 0.75 = 1.5, held to 1, so the left side gets nothing.
  EXPECT_NEAR(l.back(), 0.0f, 1e-4);
  // Input gain 0.65 times input 0.5 times drum level 0.85 + 0.12 x 0.75 = 0.94 gives 0.3055, all
  // of it on the right.
  EXPECT_NEAR(r.back(), 0.65 * 0.5 * (0.85 + 0.12 * 0.75), 2e-3);
}

}  // namespace
}  // namespace vorn
