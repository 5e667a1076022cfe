#include "dsp/src/bowed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "tests/dsp/bowed_fixture.h"
#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

struct Rendered {
  std::vector<float> mid, side;
};

Rendered render(BowedSection& s, std::size_t frames, double onset = 0.0) {
  Rendered r;
  r.mid.resize(frames);
  r.side.resize(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const BowedFrame f = bowed_render(s, onset + i / kRate);
    r.mid[i] = f.mid;
    r.side[i] = f.side;
  }
  return r;
}

TEST(Bowed, PoolRingsHoldTheLongestString) {
  auto pool = bowed_pool_new(kRate, 2);
  ASSERT_EQ(pool.size(), 2u);
  EXPECT_FALSE(pool[0].active);
  // Down to 25 Hz bent two semitones and a semitone of vibrato and detune below:
  // 48000 / 21.02 + 8 = 2291.
  EXPECT_EQ(pool[0].players[3].ring_a.size(), 4096u);
  struct Case { uint64_t length; uint64_t size; };
  for (const Case c :
       {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{1024, 1024}, Case{1025, 2048}}) {
    const BowedPlayer p = bowed_player_new(c.length);
    EXPECT_EQ(p.ring_a.size(), c.size) << c.length;
    EXPECT_EQ(p.ring_b.size(), c.size) << c.length;
    EXPECT_EQ(p.mask, c.size - 1) << c.length;
  }
  struct Rate { double rate; uint64_t size; };
  for (const Rate r : {Rate{22050.0, 2048}, Rate{44100.0, 4096}, Rate{192000.0, 16384}})
    EXPECT_EQ(bowed_pool_new(r.rate, 1)[0].players[0].ring_a.size(), r.size) << r.rate;
  const BowedFrame idle = bowed_render(pool[0], 0.0);
  EXPECT_EQ(idle.mid, 0.0f);
  EXPECT_EQ(idle.side, 0.0f);
}

TEST(Bowed, StartChoosesOversamplingAndContactPoints) {
  struct Case {
    double f0;
    float width;
    double frequency;
    uint32_t oversampling;
    uint64_t kind;
    uint64_t samples;
  };
  const Case cases[] = {
      {10.0, 0.0f, 25.0, 1, 1, 1},
      {440.0, 0.0f, 440.0, 1, 1, 1},
      {880.0, 0.0f, 880.0, 2, 1, 1},
      {1200.0, 0.0f, 1200.0, 4, 1, 1},
      {25.0, 0.0833333f, 25.0, 1, 3, 32},  // rounds to 40 points, capped at 32
      {240.0, 0.1f, 240.0, 1, 3, 5},
      {300.0, 0.0625f, 300.0, 1, 3, 3},    // 2.5 rounds half away from zero
      {300.0, 0.006f, 300.0, 1, 1, 1},     // rounds to 0: one contact point
  };
  auto pool = bowed_pool_new(kRate, 1);
  for (const auto& c : cases) {
    auto p = violin();
    p.width = c.width;
    bowed_section_start(pool[0], p, c.f0, 0.0);
    EXPECT_EQ(pool[0].frequency, c.frequency) << c.f0;
    EXPECT_EQ(pool[0].oversampling, c.oversampling) << c.f0;
    EXPECT_EQ(pool[0].width_kind, c.kind) << c.f0;
    EXPECT_EQ(pool[0].width_samples, c.samples) << c.f0;
  }
  bowed_section_start(pool[0], violin(), std::nan(""), 0.0);
  EXPECT_EQ(pool[0].frequency, 25.0);
  // The widest bow on a lossy string plays its gaps whole, as long as the lowest
  // string's at the highest rate; a little narrower or less lossy, the rings hold it.
  struct Wide { double rate; float width, loss; uint64_t samples; };
  for (const Wide c : {Wide{48000.0, 0.2f, 0.3f, 96}, Wide{48000.0, 0.2f, 0.05f, 32},
                       Wide{48000.0, 0.18f, 0.3f, 32}, Wide{192000.0, 0.2f, 0.3f, 384},
                       Wide{22050.0, 0.2f, 0.2f, 44}}) {
    auto wide_pool = bowed_pool_new(c.rate, 1);
    auto p = violin();
    p.width = c.width;
    p.loss = c.loss;
    bowed_section_start(wide_pool[0], p, 25.0, 0.0);
    EXPECT_EQ(wide_pool[0].width_samples, c.samples) << c.rate << " Hz, width " << c.width;
  }
}

TEST(Bowed, StartTakesItsDrawsWhateverThePlayerCount) {
  auto pool = bowed_pool_new(kRate, 2);
  const double onset = 0.75;
  bowed_section_start(pool[0], violin(1), 220.0, onset);
  bowed_section_start(pool[1], violin(4), 220.0, onset);
  uint32_t x = (static_cast<uint32_t>(onset * kRate) * 0x9E3779B9u) ^
               (uint32_t{16 * 220} * 0x85EBCA6Bu) ^ 0x3C6EF372u;
  for (int i = 0; i < 36 + 68; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
  }
  EXPECT_EQ(pool[0].noise_state, x);
  EXPECT_EQ(pool[1].noise_state, x);
  // Each render call draws once per player and substep, also for players still waiting to start.
  pool[1].players[3].delay = 10.0;
  bowed_render(pool[1], onset);
  for (int i = 0; i < 4; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
  }
  EXPECT_EQ(pool[1].noise_state, x);
  EXPECT_EQ(pool[1].players[3].nut_delay.value, 0.0);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(pool[0].body_a[i].a1, pool[1].body_a[i].a1) << i;
    EXPECT_EQ(pool[0].body_b[i].gain, pool[1].body_b[i].gain) << i;
  }
  const BowedPlayer& solo = pool[0].players[0];
  EXPECT_EQ(solo.detune_ratio, 1.0);
  EXPECT_EQ(solo.delay, 0.0);
  EXPECT_EQ(solo.speed_factor, 1.0);
  EXPECT_EQ(solo.pressure_factor, 1.0);
}

TEST(Bowed, BodyScalesAndCapsItsResonances) {
  const double sr = 44100.0;
  auto pool = bowed_pool_new(sr, 1);
  auto expect_resonance = [&](const BowedResonator& r, double hz, double q) {
    const double rad = std::exp(-M_PI * hz / (q * sr));
    EXPECT_NEAR(r.a1, 2.0 * rad * std::cos(2.0 * M_PI * hz / sr), 1e-12) << hz;
    EXPECT_NEAR(r.a2, -rad * rad, 1e-12) << hz;
  };
  auto p = violin();
  p.body = 2.0f;
  bowed_section_start(pool[0], p, 220.0, 0.0);
  expect_resonance(pool[0].body_a[0], 550.0, 15.0);
  p.body = 4.0f;
  bowed_section_start(pool[0], p, 220.0, 0.0);
  expect_resonance(pool[0].body_a[19], 0.45 * sr, 14.0);
  expect_resonance(pool[0].body_b[19], 0.45 * sr, 14.0);
}

TEST(Bowed, NoteIsDeterministicFiniteAndNearItsPitch) {
  struct Case { double f0; uint64_t players; float width; };
  const Case cases[] = {{110.0, 1, 0.0f}, {440.0, 4, 0.0f}, {440.0, 2, 0.05f}, {1200.0, 1, 0.0f}};
  auto pool = bowed_pool_new(kRate, 2);
  for (const auto& c : cases) {
    auto p = violin(c.players);
    p.width = c.width;
    p.noise = 0.3f;
    p.vibrato_rate = 5.0f;
    p.vibrato_depth = 10.0f;
    p.detune = 5.0f;
    bowed_section_start(pool[0], p, c.f0, 2.0);
    bowed_section_start(pool[1], p, c.f0, 2.0);
    const Rendered a = render(pool[0], 36000, 2.0);
    const Rendered b = render(pool[1], 36000, 2.0);
    EXPECT_EQ(a.mid, b.mid);
    EXPECT_EQ(a.side, b.side);
    bool finite = true;
    for (std::size_t i = 0; i < a.mid.size(); ++i)
      finite = finite && std::isfinite(a.mid[i]) && std::isfinite(a.side[i]);
    EXPECT_TRUE(finite) << c.f0;
    EXPECT_GT(test::rms(a.mid, 24000, 36000), 0.01) << c.f0;
    // Vibrato, detune and bow noise move the pitch; the tuning itself is tested below.
    const double hz = test::autocorrelation_hz(a.mid, kRate, 24000, 36000,
                                               static_cast<std::size_t>(kRate / c.f0 / 1.15),
                                               static_cast<std::size_t>(kRate / c.f0 / 0.87));
    EXPECT_NEAR(test::cents_between(hz, c.f0), 0.0, 50.0) << c.f0;
  }
}

// A note owes nothing to the one its section played before: the wide bow's whole gaps
// leave every gap slot written, and the next note, wide or narrow, must read none of it.
// Nor may it read what that note left in its strings' rings: the notes bent down from
// the start reach farthest back, a single point far from the bridge (its pickup and the
// follower's period behind it) and a narrow three-point bow on a lossy string, whose
// follower compares two periods (heard once the stroke is steady).
TEST(Bowed, NotePlaysAsOnAFreshSectionAfterAnother) {
  auto wide = violin(2);
  wide.width = 0.2f;
  wide.loss = 0.3f;
  auto far = violin();
  far.position = 0.45f;
  auto narrow = far;
  narrow.width = 0.05f;
  narrow.loss = 0.45f;
  struct Case { double f0; BowedParams p; float bend; };
  const Case cases[] = {{25.0, wide, 0.0f},
                        {196.0, lively_violin(4, 0.02f), 0.0f},
                        {25.0, far, -2.0f},
                        {40.0, narrow, -2.0f}};
  for (const Case& c : cases) {
    auto played = bowed_pool_new(kRate, 1);
    bowed_section_start(played[0], wide, 25.0, 0.0);
    render(played[0], 9600);
    auto fresh = bowed_pool_new(kRate, 1);
    bowed_section_start(played[0], c.p, c.f0, 0.5);
    bowed_section_start(fresh[0], c.p, c.f0, 0.5);
    played[0].bend = fresh[0].bend = c.bend;
    const Rendered a = render(played[0], 9600, 0.5);
    const Rendered b = render(fresh[0], 9600, 0.5);
    EXPECT_EQ(a.mid, b.mid) << c.f0;
    EXPECT_EQ(a.side, b.side) << c.f0;
  }
}

// Fundamental by normalised autocorrelation near as many periods as span 256 samples,
// so that short periods are measured as finely as long ones. The peak's parabola is
// off by up to a tenth of a sample where a short period's autocorrelation is sharp
// (a bright string at the top of 22.05 kHz): over 256 samples that is under a cent.
double fundamental_hz(const std::vector<float>& x, double rate, std::size_t from, double f0) {
  const double period = rate / f0;
  const double m = std::ceil(256.0 / period);
  const double centre = m * period;
  const double reach = m > 1.0 ? period / 2.0 : centre * 0.06;
  auto corr = [&](std::size_t lag) {
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (std::size_t i = from; i + lag < x.size(); ++i) {
      xy += static_cast<double>(x[i]) * x[i + lag];
      xx += static_cast<double>(x[i]) * x[i];
      yy += static_cast<double>(x[i + lag]) * x[i + lag];
    }
    return xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : 0.0;
  };
  std::size_t best = 0;
  double best_c = -2.0;
  for (auto lag = static_cast<std::size_t>(centre - reach);
       lag <= static_cast<std::size_t>(centre + reach) + 1; ++lag) {
    const double c = corr(lag);
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  const double a = corr(best - 1), b = best_c, c = corr(best + 1);
  const double denom = a - 2.0 * b + c;
  return m * rate / (static_cast<double>(best) + (denom != 0.0 ? 0.5 * (a - c) / denom : 0.0));
}

// The measure itself on strictly periodic tones in tune, with a bright string's
// partials (1/k, folded about the Nyquist frequency at 22.05 kHz): over 64 samples
// key 96 read 2.6 cents flat and key 91 2.8 cents sharp.
TEST(Bowed, PitchMeasureReadsAnInTuneTopStringExactly) {
  const double rate = 22050.0;
  for (const int key : {84, 91, 96, 100, 104, 108}) {
    const double f0 = 440.0 * std::exp2((key - 69) / 12.0);
    std::vector<float> x(44100);
    for (std::size_t i = 0; i < x.size(); ++i) {
      double sum = 0.0;
      for (int k = 1; k <= 12; ++k) sum += std::sin(2.0 * M_PI * k * f0 * i / rate + 0.3 * k) / k;
      x[i] = static_cast<float>(sum);
    }
    EXPECT_NEAR(test::cents_between(fundamental_hz(x, rate, 22050, f0), f0), 0.0, 0.75)
        << "key " << key;
  }
}

// A held note's second half: its pitch, and how strongly it sounds its fundamental
// and its octave.
struct Played {
  double cents, fundamental, octave;
};

Played play(double rate, double f0, BowedParams p, float bend, double seconds) {
  auto pool = bowed_pool_new(rate, 1);
  bowed_section_start(pool[0], p, f0, 0.0);
  const auto n = static_cast<std::size_t>(rate * seconds);
  std::vector<float> mid(n);
  for (std::size_t i = 0; i < n; ++i) {
    pool[0].bend = bend;
    mid[i] = bowed_render(pool[0], i / rate).mid;
  }
  const double target = f0 * std::exp2(bend / 12.0);
  return {test::cents_between(fundamental_hz(mid, rate, n / 2, target), target),
          test::tone_level(mid, target, rate, n / 2, n),
          test::tone_level(mid, 2.0 * target, rate, n / 2, n)};
}

double played_cents(double rate, double f0, BowedParams p, float bend, double seconds) {
  return play(rate, f0, p, bend, seconds).cents;
}

struct Bow {
  float position, brightness, loss, width;
};

struct Note {
  int key;
  double rate;
};

constexpr int kKeys[] = {24, 30, 36, 43, 48, 55, 60, 67, 72, 79, 84, 91, 96, 100, 104, 108};
constexpr double kRates[] = {22050.0, 44100.0, 48000.0, 96000.0, 192000.0};

// Every key from 24 to 108 (odd steps too) at every rate, within 2 cents up to key 100
// and 5 cents above, where the top strings are a handful of samples long; low strings
// take longer to settle on their pitch. `lowest` and `out` leave out the notes that
// keep no steady motion with this bow.
//
// A stroke that slips twice a period still repeats after one and reads in tune while
// it sounds its octave, so an in-tune note must also sound its fundamental at least a
// quarter as strongly as its octave: most such strokes leave a tenth or less, while
// real strokes' weakest fundamentals (key 48, where the body is weak) keep above 0.4.
// `octave` lists the notes known to sound their octave (or their twelfth) in tune.
enum class Fundamental { kChecked, kUnchecked };

void expect_in_tune(const Bow& bow, int lowest, std::initializer_list<Note> out,
                    std::initializer_list<Note> octave, Fundamental fundamental) {
  auto listed = [](std::initializer_list<Note> notes, int key, double rate) {
    bool found = false;
    for (const Note& n : notes) found = found || (n.key == key && n.rate == rate);
    return found;
  };
  for (const double rate : kRates) {
    for (const int key : kKeys) {
      if (key < lowest || listed(out, key, rate)) continue;
      const double f0 = 440.0 * std::exp2((key - 69) / 12.0);
      BowedParams p = violin();
      p.position = bow.position;
      p.brightness = bow.brightness;
      p.loss = bow.loss;
      p.width = bow.width;
      const Played played = play(rate, f0, p, 0.0f, key < 36 ? 4.0 : 2.0);
      EXPECT_NEAR(played.cents, 0.0, key > 100 ? 5.0 : 2.0)
          << "key " << key << " at " << rate << " Hz, position " << bow.position << ", brightness "
          << bow.brightness << ", loss " << bow.loss << ", width " << bow.width;
      if (fundamental == Fundamental::kChecked && !listed(octave, key, rate)) {
        EXPECT_GT(played.fundamental, 0.25 * played.octave)
            << "sounds its octave: key " << key << " at " << rate << " Hz, position "
            << bow.position << ", brightness " << bow.brightness << ", loss " << bow.loss
            << ", width " << bow.width;
      }
    }
  }
}

void expect_in_tune(const Bow& bow, int lowest = 24, std::initializer_list<Note> out = {},
                    std::initializer_list<Note> octave = {}) {
  expect_in_tune(bow, lowest, out, octave, Fundamental::kChecked);
}

// For bows that still sound their octave or twelfth at a dozen or more notes: only
// the period is held to the tables.
void expect_period_in_tune(const Bow& bow, int lowest = 24, std::initializer_list<Note> out = {}) {
  expect_in_tune(bow, lowest, out, {}, Fundamental::kUnchecked);
}

TEST(Bowed, PlaysInTuneAtEveryKeyAndRate) {
  for (const Bow& bow : {Bow{0.12f, 8.0f, 0.05f, 0.0f}, Bow{0.12f, 20.0f, 0.05f, 0.0f},
                         Bow{0.12f, 8.0f, 0.01f, 0.0f}, Bow{0.25f, 12.0f, 0.03f, 0.0f},
                         Bow{0.45f, 16.0f, 0.02f, 0.0f}, Bow{0.45f, 3.0f, 0.05f, 0.0f}})
    expect_in_tune(bow);
}

// One end of the bow's range at a time, the others as in the stock bow.
TEST(Bowed, PlaysInTuneAtTheEndsOfPositionBrightnessAndLoss) {
  for (const Bow& bow : {Bow{0.45f, 8.0f, 0.05f, 0.0f}, Bow{0.12f, 3.0f, 0.05f, 0.0f},
                         Bow{0.12f, 8.0f, 0.3f, 0.0f}, Bow{0.03f, 8.0f, 0.05f, 0.0f}})
    expect_in_tune(bow);
}

// Between the floor and the stock position the stock string's low strings, eased off
// by the hand, slipped twice a period and sounded their octave (up to 10 of the 80
// notes at 0.05): the bow moves at half its speed there, held at its band's force.
// Farther out on a lossier string it keeps its speed, held at its band (at 0.09 on a
// loss of 0.1, 4 notes were out and 11 sounded their octave); on a string of less loss
// it moves slower still (at 0.03 on a loss of 0.02 and brightness 10, 21 sounded their
// octave).
TEST(Bowed, PlaysInTuneBetweenTheBridgeAndTheStockPositionOnTheStockString) {
  for (const Bow& bow : {Bow{0.05f, 8.0f, 0.05f, 0.0f}, Bow{0.065f, 8.0f, 0.1f, 0.0f},
                         Bow{0.035f, 11.0f, 0.05f, 0.0f}, Bow{0.055f, 7.5f, 0.06f, 0.0f},
                         Bow{0.09f, 8.0f, 0.1f, 0.0f}, Bow{0.03f, 10.0f, 0.02f, 0.0f}})
    expect_in_tune(bow);
}

// Lossy strings need more bow force to keep one slip per period, bright ones the more
// (and the darkest ones again).
TEST(Bowed, PlaysInTuneOnALossyString) {
  for (const Bow& bow : {Bow{0.12f, 3.0f, 0.3f, 0.0f}, Bow{0.12f, 5.0f, 0.3f, 0.0f},
                         Bow{0.12f, 20.0f, 0.3f, 0.0f}, Bow{0.45f, 8.0f, 0.3f, 0.0f},
                         Bow{0.12f, 8.0f, 0.15f, 0.0f}})
    expect_in_tune(bow);
  // Bright ones of a loss of 0.1 at the stock position sounded their octave at 6 to 15
  // notes.
  for (const Bow& bow : {Bow{0.12f, 20.0f, 0.1f, 0.0f}, Bow{0.115f, 14.0f, 0.1f, 0.0f}})
    expect_in_tune(bow);
  // A dark one short of the stock position slipped irregularly while the hand sought
  // its band (45 notes out, 3 in their octave): it is bowed slower and held there.
  expect_in_tune({0.08f, 3.0f, 0.25f, 0.0f});
  // Lossier, the band rises with the loss: held at 0.8 of the force, where it lies on a
  // loss of 0.35, 15 notes were out and 11 sounded their octave (sought, 52 were out).
  expect_in_tune({0.07f, 3.0f, 0.37f, 0.0f}, 24, {}, {{104, 22050.0}});
}

// A string that loses much of its wave at each end keeps a steady stroke only with a
// slow bow (and, far from the bridge, a heavier one).
TEST(Bowed, PlaysInTuneOnAVeryLossyString) {
  for (const Bow& bow : {Bow{0.12f, 8.0f, 0.4f, 0.0f}, Bow{0.12f, 3.0f, 0.4f, 0.0f},
                         Bow{0.12f, 5.0f, 0.4f, 0.0f}, Bow{0.12f, 20.0f, 0.4f, 0.0f},
                         Bow{0.12f, 8.0f, 0.49f, 0.0f}, Bow{0.12f, 20.0f, 0.49f, 0.0f},
                         Bow{0.45f, 8.0f, 0.49f, 0.0f}})
    expect_in_tune(bow);
  expect_in_tune({0.12f, 3.0f, 0.49f, 0.0f}, 24, {},
                 {{104, 22050.0}, {108, 22050.0}, {108, 48000.0}});
  expect_in_tune({0.12f, 5.0f, 0.49f, 0.0f}, 24, {}, {{104, 22050.0}});
}

// Just past the stock position a dark, very lossy string sat at its band's floor and
// slipped twice a period (9 to 20 of 80 notes out and 18 to 59 sounding their octave
// at a loss of 0.49; at a brightness of 4 from a loss of 0.375).
TEST(Bowed, PlaysInTuneADarkVeryLossyStringJustPastTheStockPosition) {
  for (const Bow& bow : {Bow{0.15f, 5.0f, 0.49f, 0.0f}, Bow{0.175f, 3.0f, 0.49f, 0.0f},
                         Bow{0.2f, 4.0f, 0.49f, 0.0f}, Bow{0.15f, 4.0f, 0.4f, 0.0f}})
    expect_in_tune(bow);
  expect_in_tune({0.135f, 4.0f, 0.49f, 0.0f}, 24, {}, {{104, 22050.0}});
  expect_in_tune({0.2f, 3.0f, 0.49f, 0.0f}, 24, {{108, 22050.0}});
}

// Dark lossy strings far from the bridge never slipped at the force of their darkness
// (55 to 80 of 80 notes out).
TEST(Bowed, PlaysInTuneADarkLossyStringFarFromTheBridge) {
  for (const Bow& bow : {Bow{0.45f, 3.0f, 0.35f, 0.0f}, Bow{0.4f, 3.0f, 0.45f, 0.0f},
                         Bow{0.45f, 4.0f, 0.3f, 0.0f}})
    expect_in_tune(bow);
}

// Dark strings at the stock position sat above their band's top: their low strings
// stuck for several periods between slips (brightness 2: 25 of 80 notes out; 1: 14).
TEST(Bowed, PlaysInTuneADarkStringAtTheStockPosition) {
  for (const Bow& bow : {Bow{0.12f, 2.0f, 0.05f, 0.0f}, Bow{0.12f, 1.0f, 0.05f, 0.0f}})
    expect_in_tune(bow);
}

// From 0.1 to 0.4 of the string a dark string of a loss up to 0.2 found no band at the
// bow's speed: it stuck for some periods between slips or slipped irregularly (here 20,
// 35, 15, 21 and 29 of 80 notes out). It is bowed at four tenths of the speed.
TEST(Bowed, PlaysInTuneADarkStringBowedSlowlyFromTheStockPositionOut) {
  for (const Bow& bow : {Bow{0.11f, 2.0f, 0.01f, 0.0f}, Bow{0.2f, 1.0f, 0.05f, 0.0f},
                         Bow{0.15f, 1.5f, 0.1f, 0.0f}, Bow{0.35f, 1.0f, 0.1f, 0.0f},
                         Bow{0.135f, 2.5f, 0.2f, 0.0f}})
    expect_in_tune(bow);
}

// A lossier dark string from the stock position out waits longer on the bow at each
// slip: its follower, held to a loop a tenth short, left most notes flat (brightness
// 1.5 at 0.12 and a loss of 0.1: 13 of 80 notes out, at 0.2 17; brightness 1 at 0.15
// and 0.4, 60; at 0.25 and 0.2, 79). At 0.12 and a loss of 0.2 key 43 slips
// irregularly at two rates, a semitone flat (at the bow's speed key 36 stuck at all
// five).
TEST(Bowed, PlaysInTuneADarkLossierStringFromTheStockPositionOut) {
  for (const Bow& bow : {Bow{0.12f, 1.5f, 0.1f, 0.0f}, Bow{0.25f, 1.0f, 0.2f, 0.0f}})
    expect_in_tune(bow);
  expect_in_tune({0.12f, 1.5f, 0.2f, 0.0f}, 24, {{43, 22050.0}, {43, 48000.0}},
                 {{43, 22050.0}, {43, 48000.0}});
  expect_in_tune({0.15f, 1.0f, 0.4f, 0.0f}, 24, {{91, 22050.0}, {104, 22050.0}, {104, 44100.0}});
}

// Near the bridge a dark string of little loss slipped irregularly, the low strings a
// few cents sharp (brightness 2 at 0.06 and a loss of 0.01: 17 of 80 notes out; 1 at
// 0.045, 23; 1.5 at 0.09 and 0.02, 19; 1 at 0.1, 30): it is bowed slower and held in
// its band.
TEST(Bowed, PlaysInTuneADarkStringOfLittleLossNearTheBridge) {
  for (const Bow& bow : {Bow{0.06f, 2.0f, 0.01f, 0.0f}, Bow{0.045f, 1.0f, 0.01f, 0.0f},
                         Bow{0.09f, 1.5f, 0.02f, 0.0f}, Bow{0.1f, 1.0f, 0.01f, 0.0f}})
    expect_in_tune(bow);
}

// Darker still, far from the bridge, their force held most strings still (brightness
// 2 at a loss of 0.4: 64 of 80 notes out; 1.5 at 0.2: 79).
TEST(Bowed, PlaysInTuneADarkerStringFarFromTheBridge) {
  for (const Bow& bow : {Bow{0.45f, 2.0f, 0.4f, 0.0f}, Bow{0.45f, 1.5f, 0.2f, 0.0f}})
    expect_in_tune(bow);
}

// Bright strings near the stock position turned irregular at a loss of 0.44 to 0.45
// (11 to 51 of 80 notes out).
TEST(Bowed, PlaysInTuneABrightStringNearTheStockPositionAtTheLossiest) {
  expect_in_tune({0.13f, 20.0f, 0.44f, 0.0f});
  expect_in_tune({0.12f, 20.0f, 0.45f, 0.0f}, 24, {}, {{104, 192000.0}});
  expect_in_tune({0.125f, 17.0f, 0.45f, 0.0f}, 24, {}, {{108, 22050.0}});
}

// On a very lossy bright string the pitch moved with the bow's slow speed wobble
// (key 43 swung by 10 cents and more from one half second to the next) and jumped
// as the stroke shifted: the force follows part of the wobble, and the period
// follower hurries to keep up. Every half second of the held note is in tune.
TEST(Bowed, VeryLossyBrightStringHoldsItsPitchThroughTheBowsWobble) {
  BowedParams p = violin();
  p.brightness = 20.0f;
  p.loss = 0.49f;
  const double f0 = 440.0 * std::exp2((43 - 69) / 12.0);
  for (const double rate : kRates) {
    auto pool = bowed_pool_new(rate, 1);
    bowed_section_start(pool[0], p, f0, 0.0);
    std::vector<float> mid(static_cast<std::size_t>(3.0 * rate));
    for (std::size_t i = 0; i < mid.size(); ++i) mid[i] = bowed_render(pool[0], i / rate).mid;
    const auto half = static_cast<std::size_t>(rate / 2.0);
    const auto second = static_cast<std::size_t>(rate);
    for (std::size_t from = second; from + half <= mid.size(); from += half / 2) {
      const std::vector<float> window(mid.begin() + from, mid.begin() + from + half);
      EXPECT_NEAR(test::cents_between(fundamental_hz(window, rate, 0, f0), f0), 0.0, 2.0)
          << rate << " Hz, from " << from / rate << " s";
    }
  }
}

// The notes the follower missed at its own pace (3 to 6.6 cents off).
TEST(Bowed, PeriodFollowerKeepsUpWithAVeryLossyBrightString) {
  BowedParams p = violin();
  p.brightness = 20.0f;
  p.loss = 0.49f;
  for (const Note n :
       {Note{24, 48000.0}, Note{43, 22050.0}, Note{91, 48000.0}, Note{100, 48000.0}}) {
    const double f0 = 440.0 * std::exp2((n.key - 69) / 12.0);
    EXPECT_NEAR(played_cents(n.rate, f0, p, 0.0f, n.key < 36 ? 4.0 : 2.0), 0.0, 2.0)
        << "key " << n.key << " at " << n.rate;
  }
}

// Near the bridge a dark string's corner lacks the partials its loss filter takes,
// and a lossy string's stroke turns raucous: the bow moves slower there, on a lossy
// or dark string the hand starts lighter, and it watches short strokes too. The
// follower compares several periods there: over one, the pickup's upper partials
// held top strings sharp. A string of 2.5 on little loss, or of 2 on a loss of 0.075,
// is bowed slower and held (at full speed 18 out at 0.09; 9 out and 17 in their octave
// at 0.06).
TEST(Bowed, PlaysInTuneNearTheBridgeOnADarkOrLossyString) {
  for (const Bow& bow : {Bow{0.03f, 3.0f, 0.05f, 0.0f}, Bow{0.045f, 3.0f, 0.05f, 0.0f},
                         Bow{0.08f, 8.0f, 0.3f, 0.0f}, Bow{0.02f, 5.0f, 0.05f, 0.0f},
                         Bow{0.09f, 2.5f, 0.05f, 0.0f}, Bow{0.06f, 2.0f, 0.075f, 0.0f}})
    expect_in_tune(bow);
  expect_in_tune({0.02f, 8.0f, 0.05f, 0.0f}, 24, {}, {{36, 22050.0}});
  expect_in_tune({0.03f, 5.0f, 0.05f, 0.0f}, 24, {}, {{24, 22050.0}});
  expect_in_tune({0.02f, 3.0f, 0.05f, 0.0f}, 24, {},
                 {{60, 22050.0}, {72, 22050.0}, {84, 44100.0}, {72, 48000.0}, {84, 192000.0}});
}

// Lossier strings near the bridge that the hand holds at a slower bow's band.
TEST(Bowed, PlaysInTuneNearTheBridgeWhereTheBowIsSlowedAndHeld) {
  // At a loss of 0.15 half the force slipped twice a period and sounded the octave at
  // 35 to 41 notes each: the hand now holds such a stroke at its narrow band's force.
  // Left in their octave are top strings whose bridge side the floor lifts. On a
  // string of brightness 8 at 0.03 the low strings, which find no band at the bow's
  // speed, are bowed slower and held (all 15 sounded their octave), and so they are
  // from a brightness of 5 to 14 (at 6 key 36 at 192 kHz read 2.2 cents flat).
  expect_in_tune({0.03f, 3.0f, 0.15f, 0.0f}, 24, {}, {{84, 22050.0}, {96, 48000.0}});
  expect_in_tune({0.03f, 5.0f, 0.15f, 0.0f}, 24, {}, {{84, 22050.0}, {100, 48000.0}});
  expect_in_tune({0.03f, 6.0f, 0.15f, 0.0f}, 24, {},
                 {{67, 22050.0}, {96, 48000.0}, {108, 96000.0}});
  // Farther out, from 0.035 to 0.065, the darker of them found no band and sounded
  // their octave at 42 to 62 notes (here 62): they are bowed slower and held.
  expect_in_tune({0.045f, 3.0f, 0.15f, 0.0f});
  // Nearer the bridge these strings play from 0.03 (at 0.02 six notes sounded their
  // octave).
  expect_in_tune({0.02f, 8.0f, 0.15f, 0.0f});
  expect_in_tune({0.03f, 8.0f, 0.15f, 0.0f});
  // Nearer the bridge than the slow bow's band (below) a string of a loss near 0.3 plays
  // from the band's end (at 0.03 27 notes sounded their octave or twelfth).
  expect_in_tune({0.03f, 8.0f, 0.3f, 0.0f}, 24, {{96, 48000.0}}, {{84, 22050.0}});
  // Halfway down the slow bow's ease towards the bridge (at full speed 42 notes sounded
  // their octave, 2 were out of tune).
  expect_in_tune({0.0475f, 8.0f, 0.25f, 0.0f});
  // Where the slow bow's band ends towards the bridge (at full speed 30 notes sounded
  // their octave).
  expect_in_tune({0.035f, 8.0f, 0.3f, 0.0f}, 24, {{96, 48000.0}}, {{84, 22050.0}});
  // There on a string of brightness 14 the band holds at a loss of 0.25 (at full speed
  // 35 notes sounded their octave, 7 were out of tune).
  expect_in_tune({0.035f, 14.0f, 0.25f, 0.0f});
  // Where the slow bow's band ends away from the bridge (at full speed 22 notes sounded
  // their octave, 18 were out of tune).
  expect_in_tune({0.07f, 5.0f, 0.25f, 0.0f});
}

// A bright string of little loss bowed at one point near the bridge slipped twice a
// period and sounded its octave at 10 to 33 notes of these bows: the hand now presses
// such a stroke back into one slip. Left in their octave are mostly low strings, which
// a firmer press turned irregular. At 0.03 and a loss of 0.15 the low strings are bowed
// slower and held instead (pressed, key 24 at 44.1 kHz read 2.7 cents sharp and five
// sounded their octave). Up to 0.07 on a loss of up to 0.06 the bow moves at half its
// speed, held at its band's force, and none is left (at 0.06, 6 and 8 were). At 0.03
// a string of 20 and a loss of 0.15 plays from 0.05 (8 sounded their octave at 0.03).
TEST(Bowed, PlaysInTuneNearTheBridgeOnABrightString) {
  for (const Bow& bow : {Bow{0.03f, 14.0f, 0.05f, 0.0f}, Bow{0.03f, 14.0f, 0.15f, 0.0f},
                         Bow{0.03f, 20.0f, 0.05f, 0.0f}, Bow{0.06f, 14.0f, 0.05f, 0.0f},
                         Bow{0.06f, 20.0f, 0.05f, 0.0f}, Bow{0.03f, 20.0f, 0.15f, 0.0f}})
    expect_in_tune(bow);
  expect_in_tune({0.06f, 14.0f, 0.15f, 0.0f}, 24, {}, {{36, 44100.0}});
  expect_in_tune({0.06f, 20.0f, 0.15f, 0.0f}, 24, {},
                 {{24, 22050.0}, {36, 44100.0}, {36, 48000.0}});
  // On less loss, 0.01 to 0.04, the bow moves slower still from 0.015 on, held at its
  // band's force, and nearer the bridge plays from there (at 0.01 on a loss of 0.02,
  // 32 notes sounded their octave).
  expect_in_tune({0.01f, 20.0f, 0.02f, 0.0f});
}

// From 0.07 to 0.115 a bright string's bow is held at its band from the start, on to a
// loss of 0.24, past the hand's watch (at 0.09 and brightness 20, 7 sounded their
// octave at a loss of 0.05, 33 at 0.2).
TEST(Bowed, PlaysInTuneShortOfTheStockPositionOnABrightString) {
  for (const Bow& bow : {Bow{0.09f, 14.0f, 0.05f, 0.0f}, Bow{0.09f, 14.0f, 0.15f, 0.0f},
                         Bow{0.09f, 20.0f, 0.05f, 0.0f}, Bow{0.09f, 20.0f, 0.15f, 0.0f},
                         Bow{0.09f, 20.0f, 0.2f, 0.0f}})
    expect_in_tune(bow);
}

// Lossier strings near the bridge, where some strings still slip twice a period or
// turn raucous: most of them top strings, and at loss 0.4 and 0.49 more of them.
// At loss 0.49 a full-speed bow put 45 of the 80 notes out of tune, most of them a
// steady 50 to 130 cents off: there the bow moves at half the speed. Top strings
// whose bridge side is held at its floor, 0.06 to 0.09 of the loop out, were held
// still and silent at both losses: they take less force. A little farther out (key 96
// at 22.05 kHz, 108 at 44.1 kHz) the full force held them still or let them slip
// irregularly, 20 to 30 cents off. On a bright string there, strokes that slip two or
// three times a period still repeated closely enough for the hand and lost their
// fundamental or read 3 to 7 cents sharp (18 notes out at loss 0.49): the hand eases
// off such a stroke. At loss 0.3 top strings below their narrow band slipped two or
// three times a period and sounded their octave or twelfth (key 72 at 44.1 kHz 231
// cents sharp, key 100 53 flat): the hand now presses such a stroke towards its band.
// The notes left out are irregular or a few cents sharp, and a hundredth more or less
// force moves them by tens of cents. Between 0.06 and 0.075 the slow bow such a string
// takes came in too late: at 0.07 low strings lost their repeat and read 2 to 28 cents
// sharp (11 notes out). From 0.065 to 0.07, while the hand sought the band, 41 notes
// sounded their octave at 0.065 and 5 at 0.07 (key 24 at 22.05 kHz 2.1 cents sharp):
// the hand now takes the band's force from the start and holds it.
TEST(Bowed, PlaysInTuneNearTheBridgeOnALossierString) {
  for (const Bow& bow : {Bow{0.065f, 8.0f, 0.3f, 0.0f}, Bow{0.07f, 8.0f, 0.3f, 0.0f}})
    expect_in_tune(bow);
  // From 0.05 to 0.065 at a loss of 0.25 to 0.3, at full speed, 9 to 55 notes sounded
  // their octave or twelfth (0.06 at 0.3: 48) and at any one force a dozen or more
  // turned irregular: a slower bow, held at its band's force, keeps one slip. Key 108
  // at 22.05 kHz, whose bridge side the floor lifts, keeps the hand and its octave.
  for (const Bow& bow : {Bow{0.05f, 8.0f, 0.3f, 0.0f}, Bow{0.06f, 8.0f, 0.3f, 0.0f}})
    expect_in_tune(bow);
  for (const Bow& bow : {Bow{0.05f, 8.0f, 0.25f, 0.0f}, Bow{0.06f, 8.0f, 0.25f, 0.0f}})
    expect_in_tune(bow, 24, {}, {{108, 22050.0}});
  // The band moves with the brightness: held where it sits on a string of 8, the dark
  // string read 2 to 8.5 cents sharp at 11 notes and the bright one key 36 2.6 flat.
  for (const Bow& bow : {Bow{0.055f, 5.0f, 0.3f, 0.0f}, Bow{0.055f, 20.0f, 0.3f, 0.0f}})
    expect_in_tune(bow);
  // Nearer the bridge, at full speed, this one sounded its octave or twelfth at 50
  // notes: every note passed from its octave to no steady pitch near 0.55 of the
  // force, with no band between, and at six tenths of the speed, held, 14 or more
  // turned irregular. At 0.35 of the speed the band is back.
  expect_in_tune({0.045f, 8.0f, 0.3f, 0.0f});
  // Held at its band's force (as at a loss of 0.15 above) this one sounded its octave
  // at 8 notes and key 36 at 192 kHz settled 4 cents flat: it plays from 0.03.
  expect_in_tune({0.02f, 3.0f, 0.15f, 0.0f}, 24, {}, {{84, 22050.0}, {96, 48000.0}});
  // On a very lossy string no force or speed kept one slip at 0.03 (14 to 28 notes
  // sounded their octave or twelfth, up to 3 were out of tune): these play from the
  // bands farther out (0.0725, and on the brighter strings 0.1 or, on the lossiest,
  // 0.11).
  expect_in_tune({0.03f, 8.0f, 0.4f, 0.0f});
  expect_in_tune({0.03f, 8.0f, 0.49f, 0.0f}, 24, {{96, 22050.0}}, {{108, 48000.0}});
  expect_in_tune({0.03f, 20.0f, 0.4f, 0.0f});
  expect_in_tune({0.03f, 20.0f, 0.49f, 0.0f});
}

// The band the hand holds from the start 0.065 to 0.07 of the string out on a string
// of loss 0.29 to 0.32 (see above) rises on a brighter one: sought, 34 of these notes
// sounded their octave and key 84 read 2 cents sharp.
TEST(Bowed, PlaysInTuneNearTheBridgeOnABrightLossierString) {
  expect_in_tune({0.065f, 14.0f, 0.3f, 0.0f});
}

// A dark, very lossy string bowed at one point near the bridge: a stroke that stuck
// there still repeated closely, and the hand pressed it on to the full force, which
// held it still (at 0.03 and a loss of 0.4, 18 notes out at a brightness of 3 and 8
// at 5, top strings 36 to 1157 cents off); pressed no further than seven tenths of the
// force, both bows still sounded their octave at dozens of notes. They play from the
// band at 0.0725.
TEST(Bowed, PlaysInTuneADarkVeryLossyStringNearTheBridge) {
  expect_in_tune({0.03f, 3.0f, 0.4f, 0.0f});
  expect_in_tune({0.03f, 5.0f, 0.4f, 0.0f}, 24, {{91, 22050.0}});
}

// A single point asked to sit 0.06 to 0.09 of the string from the bridge of a very
// lossy string was held still by the full force as a top string lifted there by its
// floor was (at 0.07 to 0.085 and a loss of 0.4, 70 to 74 of the 80 notes out, many
// of them hundreds of cents off): it takes the same share of the force. Left out
// are the notes that still slip irregularly or sound their octave.
TEST(Bowed, PlaysInTuneAVeryLossyStringBowedJustPastTheBridgesHold) {
  expect_in_tune({0.085f, 8.0f, 0.4f, 0.0f});
  expect_in_tune({0.07f, 3.0f, 0.4f, 0.0f});
  // Held in their band from the start; while the hand sought it 65, 68 and 37 of their
  // notes were out of tune or sounded their octave.
  expect_in_tune({0.08f, 8.0f, 0.4f, 0.0f}, 24, {{96, 22050.0}});
  expect_in_tune({0.075f, 14.0f, 0.42f, 0.0f}, 24, {}, {{108, 48000.0}});
  expect_in_tune({0.065f, 8.0f, 0.4f, 0.0f});
  // On the lossiest strings the band lies above the force and rises with the position
  // and the loss; while the hand kept to the force these sounded their octave at 68
  // notes (and 7 were out of tune).
  expect_in_tune({0.07f, 8.0f, 0.49f, 0.0f}, 24, {{96, 22050.0}}, {{108, 48000.0}});
  expect_in_tune({0.0725f, 7.5f, 0.48f, 0.0f}, 24, {{96, 22050.0}}, {{108, 48000.0}});
}

// From 0.09, past the bridge hold's reach, the full force held most very lossy strings
// still or let them slip irregularly (56 to 76 of 80 notes out); there the force comes
// down by an eighth, falling to nothing by the stock position. Left out are top strings
// at 22.05 kHz and a few that a hundredth of the force moves by cents.
TEST(Bowed, PlaysInTuneAVeryLossyStringBowedBetweenTheHoldAndTheStockPosition) {
  expect_in_tune({0.09f, 5.0f, 0.4f, 0.0f});
  expect_in_tune({0.09f, 3.0f, 0.45f, 0.0f}, 24, {{96, 22050.0}});
  expect_in_tune({0.1f, 8.0f, 0.45f, 0.0f}, 24, {}, {{104, 22050.0}});
  expect_in_tune({0.095f, 20.0f, 0.45f, 0.0f}, 24, {{96, 22050.0}});
  expect_in_tune({0.09f, 8.0f, 0.49f, 0.0f}, 24,
                 {{36, 22050.0}, {100, 22050.0}, {96, 48000.0}, {100, 48000.0}});
}

// Next to the bridge a full bow force holds the string still (it never slips): the
// force comes down there, the more so on a lossy string, and the stroke sounds in
// tune. A dark string's key 96 at 96 kHz and key 79 at 22.05 kHz at a loss of 0.15
// played 2 to 3 cents sharp while the hand pressed a steady stroke back to its
// raucous edge. At a loss of 0.3 key 84 at 44.1 kHz was pressed out of its octave
// stroke past its narrow band until it stuck, and the follower drifted 117 cents
// sharp with it; the hand now stops short of the band's end.
TEST(Bowed, PlaysInTuneNextToTheBridge) {
  // The stock string here sounded its octave at 11 notes, and these at 20 to 37 each:
  // their band of one slip a period was closed or narrower than the hand could find
  // (the low strings slipped three to six times a period near the hand's floor and,
  // pressed harder, key 24 read 10 to 70 cents off). They play from the nearest point
  // that keeps one slip.
  expect_in_tune({0.01f, 8.0f, 0.05f, 0.0f});
  expect_in_tune({0.01f, 5.0f, 0.05f, 0.0f});
  expect_in_tune({0.01f, 3.0f, 0.05f, 0.0f}, 24, {}, {{60, 44100.0}});
  expect_in_tune({0.01f, 8.0f, 0.15f, 0.0f});
  expect_in_tune({0.01f, 8.0f, 0.3f, 0.0f}, 24, {{96, 48000.0}}, {{84, 22050.0}});
}

// Nearer the bridge than a string keeps one slip a period the bow plays from the
// nearest point that does, live moves of the bow included; a three-point bow keeps
// the position it is asked for, and so does a section on a very lossy string.
TEST(Bowed, PlaysFromTheNearestPointThatKeepsOneSlip) {
  auto played = [](float position, float loss, float width, float moved_to,
                   uint64_t players = 1) {
    BowedParams p = violin(players);
    p.position = position;
    p.loss = loss;
    p.width = width;
    auto pool = bowed_pool_new(kRate, 1);
    bowed_section_start(pool[0], p, 220.0, 0.0);
    Rendered r = render(pool[0], 2400);
    if (moved_to > 0.0f) bowed_live_update(pool[0], {0.0f, 0.0f, moved_to, kBowedPosition});
    const Rendered after = render(pool[0], 9600, 2400 / kRate);
    r.mid.insert(r.mid.end(), after.mid.begin(), after.mid.end());
    return r.mid;
  };
  struct Case { float asked, nearest, loss, width; uint64_t players; bool same; };
  for (const Case& c : {Case{0.01f, 0.0175f, 0.05f, 0.0f, 1, true},
                        Case{0.03f, 0.09f, 0.35f, 0.0f, 1, true},
                        Case{0.03f, 0.0725f, 0.4f, 0.0f, 1, true},
                        Case{0.03f, 0.09f, 0.35f, 0.0f, 4, true},
                        Case{0.03f, 0.0725f, 0.4f, 0.0f, 4, false},
                        Case{0.01f, 0.0175f, 0.05f, 0.05f, 1, false},
                        Case{0.045f, 0.12f, 0.49f, 0.15f, 1, true}}) {
    EXPECT_EQ(played(c.asked, c.loss, c.width, 0.0f, c.players) ==
                  played(c.nearest, c.loss, c.width, 0.0f, c.players),
              c.same)
        << c.asked << " on a loss of " << c.loss << ", width " << c.width << ", " << c.players
        << " players";
  }
  // Moved from the stock position to the bridge, the bow stops at 0.035 on a loss of 0.3.
  EXPECT_EQ(played(0.12f, 0.3f, 0.0f, 0.01f), played(0.12f, 0.3f, 0.0f, 0.035f));
  EXPECT_NE(played(0.12f, 0.3f, 0.0f, 0.035f), played(0.12f, 0.3f, 0.0f, 0.05f));
}

// Between there and 0.02 the slow bow a dark string takes came in over the whole
// stretch: at 0.0125 to 0.0175 on the stock string, bowed faster than its stroke
// allows, low strings turned raucous (key 24 some 60 cents sharp at 0.015, 18 notes
// out there). Where the bridge's hold ends the full force holds the string still at
// first; the period follower took its loop several percent short chasing it, and the
// hand then eased the stroke below its band: key 24 turned raucous at the floor, 63
// to 68 cents sharp at 0.015, key 43 there 6 to 20, key 36 read 2 to 4 cents flat at
// 0.0125 and 0.0175, and at 0.0125 keys 24 and 30 sounded their octave (16 notes). The
// follower now waits while the string is held, and the hand presses the lowest
// strings back up. Still 10 notes sounded their octave at 0.0125 and 3 at 0.015: there
// a string of so little loss plays from 0.0175.
TEST(Bowed, PlaysInTuneBetweenTheBridgeAndItsDarkStrings) {
  expect_in_tune({0.0125f, 8.0f, 0.05f, 0.0f});
  expect_in_tune({0.015f, 8.0f, 0.05f, 0.0f});
  expect_in_tune({0.0175f, 8.0f, 0.05f, 0.0f});
  expect_in_tune({0.015f, 3.0f, 0.05f, 0.0f}, 24, {}, {{60, 44100.0}});
}

// Above the fastest speed such a string takes, a faster bow only makes it louder:
// the stroke is the same and the level follows the speed.
TEST(Bowed, VeryLossyStringLevelFollowsTheSpeed) {
  BowedParams slow = violin();
  slow.loss = 0.4f;
  slow.speed = 0.15f;
  BowedParams fast = slow;
  fast.speed = 0.6f;
  auto pool = bowed_pool_new(kRate, 2);
  bowed_section_start(pool[0], slow, 261.63, 0.0);
  bowed_section_start(pool[1], fast, 261.63, 0.0);
  const Rendered a = render(pool[0], 48000);
  const Rendered b = render(pool[1], 48000);
  EXPECT_NEAR(test::rms(b.mid, 24000, 48000) / test::rms(a.mid, 24000, 48000), 4.0, 0.01);
  EXPECT_NEAR(played_cents(kRate, 261.63, fast, 0.0f, 2.0), 0.0, 2.0);
}

// At position 0.075 on the stock string the stock force is too much for a top string
// and its stroke turns raucous: the player's hand eases off from the full force until
// it repeats after each period. A lossy string asked to play at 0.06, where its stroke turned
// raucous too, plays from 0.09, where the stock force keeps one slip. The stock bow,
// steady from the start, keeps its own force, and so does the half-speed bow nearer
// the bridge (at 0.03 the hand eased a low string into its octave).
TEST(Bowed, HandEasesARaucousStrokeIntoTune) {
  BowedParams lossy = violin();
  lossy.position = 0.06f;
  lossy.loss = 0.35f;
  for (const Note n :
       {Note{55, 96000.0}, Note{60, 48000.0}, Note{72, 48000.0}, Note{72, 192000.0}}) {
    const double f0 = 440.0 * std::exp2((n.key - 69) / 12.0);
    EXPECT_NEAR(played_cents(n.rate, f0, lossy, 0.0f, 2.0), 0.0, 2.0)
        << "key " << n.key << " at " << n.rate;
  }
  BowedParams bridge = violin();
  bridge.position = 0.075f;
  BowedParams nearer = violin();
  nearer.position = 0.03f;
  struct Case { BowedParams p; double f0, rate; bool eases; };
  for (const Case& c : {Case{violin(), 261.63, kRate, false}, Case{lossy, 261.63, kRate, false},
                        Case{bridge, 440.0 * std::exp2(10.0 / 12.0), 48000.0, true},
                        Case{nearer, 440.0 * std::exp2(-21.0 / 12.0), 44100.0, false}}) {
    auto pool = bowed_pool_new(c.rate, 1);
    bowed_section_start(pool[0], c.p, c.f0, 0.0);
    double lowest = 1.0;
    for (int i = 0; i < 2 * static_cast<int>(c.rate); ++i) {
      bowed_render(pool[0], i / c.rate);
      lowest = std::min(lowest, pool[0].players[0].grip);
    }
    if (c.eases) {
      EXPECT_LT(lowest, 0.8);
    } else {
      EXPECT_EQ(lowest, 1.0);
    }
  }
}

TEST(Bowed, PlaysInTuneWithAWideBow) {
  // Low strings whose gaps the rings hold at 32 samples keep their fundamental at
  // the high rates (they sounded their octave at the asked bow's lighter force). A
  // bright string, bowed slower and held harder, keeps it too (at the asked bow's
  // force 12 and 7 octave notes).
  for (const Bow& bow : {Bow{0.12f, 3.0f, 0.05f, 0.1f}, Bow{0.12f, 8.0f, 0.05f, 0.1f},
                         Bow{0.12f, 8.0f, 0.05f, 0.2f}, Bow{0.12f, 20.0f, 0.05f, 0.1f},
                         Bow{0.12f, 20.0f, 0.05f, 0.2f}})
    expect_in_tune(bow);
  // Near the bridge, slowed and held alike, its low strings at the high rates still
  // sound their octave (at the asked bow's force 12 notes).
  expect_in_tune({0.03f, 8.0f, 0.05f, 0.2f}, 24, {},
                 {{24, 96000.0}, {24, 192000.0}, {30, 192000.0}, {36, 192000.0},
                  {43, 192000.0}});
}

// Narrow three-point bows, whose gaps are a few samples: at too little force they
// slip twice per period and lose their fundamental, on a darker string at too
// fast a bow as well. The lowest string's upper partials lost their lock on the
// period as the bow's speed wobbled (width 0.05: the output read 3.6 cents sharp at
// 44.1 kHz while the string's own period was in tune).
TEST(Bowed, PlaysInTuneWithANarrowBow) {
  for (const Bow& bow : {Bow{0.12f, 8.0f, 0.05f, 0.02f}, Bow{0.12f, 5.0f, 0.05f, 0.02f},
                         Bow{0.12f, 5.0f, 0.05f, 0.05f}, Bow{0.12f, 8.0f, 0.05f, 0.05f},
                         Bow{0.12f, 20.0f, 0.05f, 0.02f}})
    expect_in_tune(bow);
  // Near the bridge, where at the bow's own speed it sounded its octave or twelfth at
  // 39 to 54 notes, it is bowed slower and pressed harder: the corners of that reach,
  // a lossier string, whose band lies lower (57 octave notes at the bow's speed), and a
  // brighter one, whose band lies higher (55).
  for (const Bow& bow : {Bow{0.03f, 8.0f, 0.05f, 0.02f}, Bow{0.025f, 8.0f, 0.05f, 0.015f},
                         Bow{0.035f, 8.0f, 0.05f, 0.03f}, Bow{0.03f, 8.0f, 0.1f, 0.02f},
                         Bow{0.03f, 11.0f, 0.1f, 0.02f}})
    expect_in_tune(bow);
}

// On a lossy string a three-point bow's force at its band's floor: at the force of a
// stock string's it slipped several times a period (width 0.2 at loss 0.3: 63 of 80
// notes out, most by a semitone or more; width 0.1 at loss 0.49, 77). A wide bow the
// gap rings hold narrower than asked turned irregular at its width's floor (width 0.2:
// up to 13 cents sharp, and 21 flat with one-sample gaps), and at a loss of 0.49 low
// strings played up to 36 cents flat with their loop scale held at 0.9. A narrow bow's
// band there is narrow too: where the hand eased a stroke whose gaps round to a
// sample or two, or the bow was as wide as 0.05, it slipped twice a period and
// sounded its octave (width 0.02: key 79 88 to 315 cents sharp; width 0.05: 37 notes
// out). At a loss of 0.4 and more a narrow bow at that floor held the string still
// and silent (width 0.02 at 0.49: 65 notes out, at 0.4, 43), and its follower, over
// one period, held the strokes that did play 2 to 3 cents flat (at width 0.05 and a
// loss of 0.49, with the loop scale at 0.9, 20 to 80 cents flat). At width 0.05 on a
// loss of 0.3 low strings read a few cents sharp at the speed their slip allows, most
// of them where the gap rings hold the bow's span at 32 samples or near it (9 out).
// What is still out: at 0.49, four top strings whose gaps round to a sample, 10 to 35
// cents sharp. At a loss of 0.2 a
// narrow bow's floor, eased in up to 0.3, left its stroke slipping twice a period
// (width 0.05 on a string of brightness 5: 17 octave notes and 14 out).
TEST(Bowed, PlaysInTuneWithAThreePointBowOnALossyString) {
  for (const Bow& bow : {Bow{0.12f, 5.0f, 0.2f, 0.05f}, Bow{0.12f, 8.0f, 0.3f, 0.02f},
                         Bow{0.12f, 8.0f, 0.3f, 0.05f}, Bow{0.2f, 8.0f, 0.3f, 0.05f},
                         Bow{0.12f, 8.0f, 0.4f, 0.02f}, Bow{0.12f, 8.0f, 0.4f, 0.05f},
                         Bow{0.12f, 8.0f, 0.49f, 0.02f}, Bow{0.2f, 8.0f, 0.49f, 0.02f}})
    expect_in_tune(bow);
  expect_in_tune({0.12f, 8.0f, 0.15f, 0.02f}, 24, {}, {{67, 48000.0}, {55, 96000.0}});
  expect_in_tune({0.12f, 8.0f, 0.49f, 0.05f}, 24,
                 {{91, 22050.0}, {96, 22050.0}, {108, 44100.0}, {108, 48000.0}});
}

TEST(Bowed, PlaysInTuneWithAWideBowOnALossyString) {
  expect_in_tune({0.12f, 8.0f, 0.49f, 0.1f}, 24, {}, {{24, 192000.0}});
  // With its gaps held at 32 samples the widest bow's low strings sounded their octave
  // (19 notes); played whole, three of them read 2.1 to 2.2 cents sharp.
  expect_in_tune({0.12f, 8.0f, 0.3f, 0.2f}, 24, {{24, 22050.0}, {36, 96000.0}, {24, 192000.0}},
                 {{104, 22050.0}});
  // Farther from the bridge (0.3) the held gaps left 18 low strings irregular, 4 cents to
  // a few semitones off; what is still out are two top strings at 22.05 kHz, whose gaps
  // round to a sample, 15 and 20 cents sharp.
  expect_in_tune({0.3f, 8.0f, 0.3f, 0.2f}, 24, {{104, 22050.0}, {108, 22050.0}});
  // Up to a width of 0.12 a wide bow there slipped twice a period and sounded its
  // octave, and jumped modes where its gaps were two or three samples (width 0.1: 45
  // octave notes, 17 out by up to 5 semitones). Below key 48, at its own speed, the low
  // strings sounded their octave (20 notes) and more force turned them a few cents off.
  // Above them, at its own speed, the hand pressed it to the full force and it still
  // slipped twice (0.135 of the string, brightness 11: 20 out, 18 in their octave).
  // Bowed at three tenths of that speed they keep one slip, and the top strings whose
  // gaps round to a sample, held from the start, keep theirs: at the stock position and
  // farther out, darker and brighter, nearest the bridge, and on a loss of 0.28. So do
  // the wider bows (0.15 at the stock position: 6 out, 21 in their octave, most of them
  // low strings), their low strings bowed as slowly as the slow wide bow's.
  for (const Bow& bow : {Bow{0.12f, 8.0f, 0.3f, 0.1f}, Bow{0.12f, 8.0f, 0.3f, 0.12f},
                         Bow{0.135f, 8.0f, 0.3f, 0.12f}, Bow{0.13f, 6.0f, 0.3f, 0.12f},
                         Bow{0.135f, 11.0f, 0.3f, 0.12f}, Bow{0.115f, 6.0f, 0.3f, 0.12f},
                         Bow{0.15f, 8.0f, 0.28f, 0.1f}, Bow{0.12f, 8.0f, 0.3f, 0.15f},
                         Bow{0.15f, 6.0f, 0.3f, 0.17f}})
    expect_in_tune(bow);
  // At a loss of 0.4 too (width 0.09: 33 octave notes, 20 out by up to a few semitones).
  // Its strings below 100 Hz kept the floor, 2 to 20 cents off, until bowed slowly.
  expect_in_tune({0.12f, 8.0f, 0.4f, 0.09f}, 24, {}, {{79, 96000.0}});
  expect_in_tune({0.12f, 8.0f, 0.4f, 0.1f}, 24, {}, {{79, 96000.0}});
  // A bright string's low strings there read 2 to 27 cents off and sounded their
  // octave at their own speed (10 out, 4 octave notes below key 48).
  expect_in_tune({0.12f, 20.0f, 0.4f, 0.1f}, 24, {{48, 48000.0}, {55, 48000.0}});
}

// The wide bow on a lossy string short of the stock position and near the bridge.
TEST(Bowed, PlaysInTuneWithAWideBowNearTheBridgeOfALossyString) {
  // At a loss of 0.3, at the speed its slip allows, its low strings slipped irregularly
  // (0.06 and 0.09 of the string: 12 and 19 notes out). At 0.06 it still sounds its
  // octave, mostly on low strings (26 notes).
  expect_period_in_tune({0.06f, 8.0f, 0.3f, 0.15f}, 24,
                        {{30, 22050.0}, {100, 22050.0}, {104, 22050.0}, {60, 192000.0}});
  // From 0.0825 to 0.1, bowed slowly and held from the start, it keeps one slip (width
  // 0.1 to 0.15 on a loss of 0.3 to 0.35 at the hand's force: up to 37 notes out or 63 in
  // their octave); at 0.09 on a loss of 0.3 low strings at the high rates still sound
  // their octave.
  for (const Bow& bow : {Bow{0.085f, 5.0f, 0.35f, 0.15f}, Bow{0.095f, 8.0f, 0.35f, 0.125f},
                         Bow{0.1f, 11.0f, 0.35f, 0.125f}})
    expect_in_tune(bow);
  expect_in_tune({0.09f, 8.0f, 0.325f, 0.1f}, 24, {}, {{24, 192000.0}});
  expect_in_tune({0.09f, 8.0f, 0.3f, 0.15f}, 24, {{100, 22050.0}, {36, 96000.0}},
                 {{24, 44100.0}, {24, 48000.0}, {24, 96000.0}, {30, 96000.0}, {24, 192000.0},
                  {30, 192000.0}, {36, 192000.0}, {43, 192000.0}, {48, 192000.0}});
  // Within 0.05 of the bridge its outer points reach two to four times as far out as
  // its first: sharing the force evenly, it slipped several times a period or stuck
  // (0.045 at a loss of 0.49: 54 notes out; 0.055 at 0.4: 30). At 0.4, left out are
  // mostly top strings and a few low ones, irregular, 3 to 73 cents off, and it still
  // sounds its octave at 33 notes (no force held from the start, 0.6 to 1.5, nor a bow
  // slowed to 0.3 to 0.6 of its speed kept one slip: 21 to 77 out); at 0.49, where it
  // sounded its octave at 26, it plays from 0.12.
  expect_in_tune({0.045f, 8.0f, 0.49f, 0.15f}, 24, {{24, 192000.0}}, {{30, 192000.0}});
  expect_period_in_tune({0.055f, 8.0f, 0.4f, 0.15f}, 24,
                        {{36, 22050.0}, {79, 48000.0}, {91, 48000.0}, {96, 48000.0}, {30, 96000.0},
                         {36, 96000.0}, {108, 96000.0}, {24, 192000.0}, {43, 192000.0}});
}

// Three-point bows short of the stock position on a lossy string, narrow and wide.
TEST(Bowed, PlaysInTuneWithAThreePointBowShortOfTheStockPosition) {
  // From 0.07 to 0.085 of the string at a loss of 0.4 or more the full force held most
  // strings still (72 to 74 of 80 notes out), and at 0.09 and a loss of 0.3 a bow at the
  // speed its slip allows slipped two or three times a period (31 out, 20 octave notes).
  // Left out at 0.09 are top strings at 22.05 to 48 kHz and a few others, irregular or 2
  // to 30 cents off.
  for (const Bow& bow : {Bow{0.075f, 8.0f, 0.4f, 0.05f}, Bow{0.08f, 8.0f, 0.45f, 0.05f}})
    expect_in_tune(bow);
  expect_in_tune({0.075f, 8.0f, 0.45f, 0.05f}, 24, {{104, 48000.0}});
  // On the lossiest string (0.49) the full force held it still there (76 out): bowed
  // faster and held lighter, what is still out are top strings, 14 to 88 cents off.
  expect_in_tune({0.075f, 8.0f, 0.49f, 0.05f}, 24,
                 {{96, 22050.0}, {104, 22050.0}, {96, 44100.0}, {108, 44100.0}, {104, 48000.0}});
  expect_in_tune({0.09f, 8.0f, 0.3f, 0.05f}, 24,
                 {{72, 22050.0}, {96, 22050.0}, {24, 44100.0}, {72, 44100.0}, {100, 44100.0},
                  {104, 44100.0}, {108, 44100.0}, {72, 48000.0}, {108, 48000.0}, {96, 96000.0},
                  {96, 192000.0}, {108, 192000.0}},
                 {{79, 48000.0}, {72, 96000.0}, {91, 96000.0}});
  // A wide bow at a loss of 0.45: the full force held most strings still at 0.08 (66 of
  // 80 notes out), and at 0.09 the follower held steady strokes 2 to 3 cents flat (41
  // out); with the hand at the bow's force it slipped two or three times a period (11
  // and 15 out), and held from the start at the band's middle it keeps one slip. Left
  // out are key 100 at 22.05 kHz, some 26 cents flat, and low strings, irregular or 4 to
  // 8 cents off; the lowest at the high rates still sound their octave.
  expect_in_tune({0.08f, 8.0f, 0.45f, 0.15f}, 24,
                 {{100, 22050.0}, {24, 44100.0}, {24, 48000.0}, {43, 192000.0}},
                 {{24, 96000.0}, {30, 96000.0}, {36, 96000.0}, {24, 192000.0}, {30, 192000.0},
                  {36, 192000.0}});
  expect_in_tune({0.09f, 8.0f, 0.45f, 0.15f}, 24, {{100, 22050.0}, {24, 48000.0}},
                 {{24, 96000.0}, {24, 192000.0}, {30, 192000.0}, {36, 192000.0},
                  {43, 192000.0}});
  // Narrower (width 0.1) it slipped irregularly or sounded its octave at most notes (53
  // out, 19 in their octave); held at its band, higher there, it plays in tune.
  expect_in_tune({0.08f, 8.0f, 0.45f, 0.1f});
}

// Near the middle of the string a three-point bow on a dark string, or a wide one,
// slipped irregularly at almost every key with the force it takes nearer the bridge
// (position 0.45, brightness 3: 79 or 80 notes out at widths 0.1 and 0.2; brightness
// 8, width 0.2, loss 0.2: 80); a wide bow on a dark string did from 0.25 of the string
// on (position 0.3, loss 0.2: 75 and 79 notes out at widths 0.1 and 0.2). What is still
// out: at a loss of 0.45, width 0.05, the top strings at 22.05 kHz, 12 to 47 cents sharp.
TEST(Bowed, PlaysInTuneWithAThreePointBowNearTheMiddleOfTheString) {
  for (const Bow& bow : {Bow{0.45f, 3.0f, 0.2f, 0.1f}, Bow{0.45f, 3.0f, 0.45f, 0.1f},
                         Bow{0.45f, 3.0f, 0.05f, 0.2f}, Bow{0.45f, 8.0f, 0.2f, 0.2f},
                         Bow{0.45f, 20.0f, 0.2f, 0.2f}, Bow{0.42f, 3.0f, 0.2f, 0.1f},
                         Bow{0.3f, 3.0f, 0.2f, 0.1f}, Bow{0.3f, 3.0f, 0.2f, 0.2f},
                         Bow{0.25f, 3.0f, 0.45f, 0.2f}})
    expect_in_tune(bow);
  expect_in_tune({0.45f, 3.0f, 0.45f, 0.05f}, 24,
                 {{100, 22050.0}, {104, 22050.0}, {108, 22050.0}});
}

// A three-point bow between the narrow and the wide ones (width 0.065) takes the narrow
// bow's rules: with neither, it held the lossiest strings still (loss 0.49: 71 of 80
// notes out, most silent; loss 0.3: 32). At a loss of 0.3 and the speed its slip
// allows, low strings read a few cents sharp, as for width 0.05 (key 24 up to 11 cents
// at 44.1 kHz). What is still out: at 0.4, key 100 at 22.05 kHz, whose gaps round to a
// sample, 13 sharp; at 0.49 two top strings 2.4 cents flat.
TEST(Bowed, PlaysInTuneWithABowBetweenTheNarrowAndTheWide) {
  expect_in_tune({0.12f, 8.0f, 0.05f, 0.065f});
  expect_in_tune({0.12f, 8.0f, 0.3f, 0.065f});
  expect_in_tune({0.12f, 8.0f, 0.4f, 0.065f}, 24, {{100, 22050.0}});
  expect_in_tune({0.12f, 8.0f, 0.49f, 0.065f}, 24, {{96, 44100.0}, {100, 48000.0}});
  // At a loss of 0.2 it sounded its octave at 45 notes, and at the speed its slip
  // allows its low strings slipped irregularly or twice a period, 2 to 5 cents off.
  expect_in_tune({0.12f, 8.0f, 0.2f, 0.065f});
  // The widest bow to take the narrow rules: with neither set, 27 of its notes read 2
  // cents flat.
  expect_in_tune({0.12f, 8.0f, 0.49f, 0.08f}, 24, {{100, 48000.0}});
}

// A narrow three-point bow 0.12 to 0.2 of the string out on a string of loss 0.15 to
// 0.35, at the speed its slip allows, slipped irregularly or twice a period on its low
// strings (up to 39 of the 80 notes out, 2 to 11 cents off), or sounded its octave at a
// loss of 0.15 (up to 46 notes); at three tenths of that speed it keeps one slip, a
// dark string under the widest bow too from a loss of 0.25 on.
TEST(Bowed, PlaysInTuneWithANarrowThreePointBowOnAMidLossString) {
  for (const Bow& bow : {Bow{0.15f, 3.0f, 0.2f, 0.05f}, Bow{0.15f, 5.0f, 0.25f, 0.05f},
                         Bow{0.12f, 3.0f, 0.25f, 0.065f}, Bow{0.15f, 8.0f, 0.25f, 0.08f},
                         Bow{0.2f, 11.0f, 0.2f, 0.08f}, Bow{0.15f, 11.0f, 0.15f, 0.05f},
                         Bow{0.15f, 3.0f, 0.275f, 0.08f}, Bow{0.15f, 8.0f, 0.3f, 0.065f},
                         Bow{0.2f, 8.0f, 0.325f, 0.08f}, Bow{0.12f, 11.0f, 0.35f, 0.065f},
                         Bow{0.15f, 5.0f, 0.35f, 0.08f}})
    expect_in_tune(bow);
}

// The bow of the stock "Strings" document (vorn-strings.json) for its macros and
// velocity, by the document's own expressions: pad_x moves the bow from the
// fingerboard to the bridge and brightens the string, pad_y and the velocity
// weigh the bow, k2 adds players and widens the bow. Vibrato is off (k1 0, as
// the document gives it) and the attack at its default (k3 0.3); the section's
// detune is left out: it spreads the players apart by design, and their mix then
// has no single pitch to measure. Bow noise is the document's.
BowedParams strings_document(double pad_x, double pad_y, double k2, double v) {
  auto lerp = [](double a, double b, double t) { return a + (b - a) * t; };
  const double k3 = 0.3;
  BowedParams p;
  p.players = static_cast<uint64_t>(1.0 + 3.0 * k2);
  p.position = static_cast<float>(lerp(0.18, 0.045, pad_x));
  p.pressure = static_cast<float>(lerp(0.25, 0.8, pad_y) * (0.8 + 0.2 * v));
  p.speed = static_cast<float>(lerp(0.25, 0.6, pad_y) * (0.6 + 0.4 * v));
  p.attack = static_cast<float>(0.04 + 0.5 * k3 * k3);
  p.bite = static_cast<float>(lerp(1.2, 3.5, pad_y));
  p.release = 0.25f;
  p.vibrato_rate = 5.6f;
  p.vibrato_delay = 0.3f;
  p.stagger = static_cast<float>(0.005 + 0.025 * k2);
  p.noise = static_cast<float>(0.05 + 0.1 * pad_y);
  p.brightness = static_cast<float>(lerp(8.0, 24.0, pad_x));
  p.loss = 0.02f;
  p.body = 1.0f;
  p.level = static_cast<float>(0.6 / (1.0 + 0.25 * k2));
  p.width = static_cast<float>(0.1 * k2);
  return p;
}

// The document's corners (pad_x, pad_y at 0 and 1, the softest and the loudest
// velocity) for one value of k2, at every key and rate. A section's low strings
// take longer to settle: each player finds its stroke on its own. An in-tune note
// must sound its fundamental too (see expect_in_tune), but for the notes its corner
// lists as sounding their octave; a corner that sounds it at a dozen or more notes
// is held to its period alone (kUnchecked).
struct Corner {
  double pad_x, pad_y;
  Fundamental fundamental;
  std::vector<Note> octave;
};

void expect_document_in_tune(double k2, double v, const std::vector<Corner>& corners = {}) {
  for (const double pad_x : {0.0, 1.0}) {
    for (const double pad_y : {0.0, 1.0}) {
      Corner corner{pad_x, pad_y, Fundamental::kChecked, {}};
      for (const Corner& c : corners)
        if (c.pad_x == pad_x && c.pad_y == pad_y) corner = c;
      const BowedParams p = strings_document(pad_x, pad_y, k2, v);
      for (const double rate : kRates) {
        for (const int key : kKeys) {
          const double f0 = 440.0 * std::exp2((key - 69) / 12.0);
          const double seconds = key < 36 ? (p.players > 1 ? 6.0 : 4.0) : 2.0;
          const Played played = play(rate, f0, p, 0.0f, seconds);
          EXPECT_NEAR(played.cents, 0.0, key > 100 ? 5.0 : 2.0)
              << "key " << key << " at " << rate << " Hz, pad_x " << pad_x << ", pad_y " << pad_y
              << ", k2 " << k2 << ", velocity " << v;
          bool listed = false;
          for (const Note& n : corner.octave) listed = listed || (n.key == key && n.rate == rate);
          if (corner.fundamental == Fundamental::kChecked && !listed) {
            EXPECT_GT(played.fundamental, 0.25 * played.octave)
                << "sounds its octave: key " << key << " at " << rate << " Hz, pad_x " << pad_x
                << ", pad_y " << pad_y << ", k2 " << k2 << ", velocity " << v;
          }
        }
      }
    }
  }
}

TEST(Bowed, StringsDocumentPlaysInTuneWithOnePlayer) {
  expect_document_in_tune(0.0, 0.1);
  expect_document_in_tune(0.0, 1.0, {{1.0, 0.0, Fundamental::kChecked, {{24, 96000.0}}},
                                     {1.0, 1.0, Fundamental::kChecked, {{24, 22050.0}}}});
}

// Near the bridge a section's players, each on its own three-point bow, still sound
// their octave at a few low notes, most of them at the highest rates.
TEST(Bowed, StringsDocumentSectionPlaysInTuneSoftly) {
  expect_document_in_tune(
      1.0, 0.1,
      {{1.0, 0.0, Fundamental::kChecked, {{24, 192000.0}, {30, 192000.0}, {36, 192000.0}}},
       {1.0, 1.0, Fundamental::kChecked,
        {{36, 22050.0}, {48, 22050.0}, {30, 96000.0}, {24, 192000.0}, {30, 192000.0},
         {36, 192000.0}}}});
}

TEST(Bowed, StringsDocumentSectionPlaysInTuneLoudly) {
  expect_document_in_tune(
      1.0, 1.0,
      {{1.0, 0.0, Fundamental::kChecked, {{24, 96000.0}, {24, 192000.0}, {30, 192000.0}}},
       {1.0, 1.0, Fundamental::kChecked,
        {{48, 48000.0}, {24, 96000.0}, {30, 96000.0}, {30, 192000.0}, {36, 192000.0}}}});
}

TEST(Bowed, LowestStringBendsDownTwoSemitones) {
  // 25 Hz bent by -2 semitones (22.27 Hz) needs a nut side longer than a ring sized
  // for 25 Hz, the more so near the bridge.
  for (const double rate : kRates) {
    for (const Bow& bow : {Bow{0.03f, 20.0f, 0.05f, 0.0f}, Bow{0.12f, 8.0f, 0.05f, 0.0f}}) {
      BowedParams p = violin();
      p.position = bow.position;
      p.brightness = bow.brightness;
      EXPECT_NEAR(played_cents(rate, 25.0, p, -2.0f, 4.0), 0.0, 2.0)
          << rate << " Hz, position " << bow.position;
    }
  }
}

// Stretches of frames give the samples one by one gives, bit for bit: stretch
// lengths that split control blocks and the body's groups of samples, one and
// four players, one and three contact points, each oversampling, a release and
// a live update between stretches, and an idle section.
TEST(Bowed, StretchesGiveTheSamplesOneByOne) {
  struct Case { double f0; uint64_t players; float width; };
  const Case cases[] = {{110.0, 1, 0.0f}, {196.0, 4, 0.02f}, {700.0, 2, 0.1f}, {1500.0, 1, 0.05f}};
  constexpr uint32_t kLengths[] = {32, 7, 1, 45, 16, 3, 100, 29};
  for (const Case& c : cases) {
    auto p = lively_violin(c.players, c.width);
    p.bow_change = 0.05f;
    p.release = 0.02f;
    auto pool = bowed_pool_new(kRate, 2);
    bowed_section_start(pool[0], p, c.f0, 0.1);
    bowed_section_start(pool[1], p, c.f0, 0.1);
    const uint64_t first = 4800;  // the onset's sample
    uint64_t n = first;
    bool sounded = false;
    for (int k = 0; n < first + 9600; ++k) {
      const uint32_t length = kLengths[k % std::size(kLengths)];
      if (k == 20) {
        for (BowedSection& s : pool) bowed_live_update(s, {0.5f, 0.8f, 0.2f, 7});
      }
      if (k == 60) {
        for (BowedSection& s : pool) {
          s.released = true;
          s.release_time = (n + 10.5) / kRate;
        }
      }
      BowedFrame run[100];
      bowed_render_run(pool[1], n, kRate, length, run);
      for (uint32_t f = 0; f < length; ++f, ++n) {
        const BowedFrame one = bowed_render(pool[0], n / kRate);
        ASSERT_EQ(std::bit_cast<uint32_t>(one.mid), std::bit_cast<uint32_t>(run[f].mid))
            << c.f0 << " Hz, sample " << n;
        ASSERT_EQ(std::bit_cast<uint32_t>(one.side), std::bit_cast<uint32_t>(run[f].side))
            << c.f0 << " Hz, sample " << n;
        sounded |= std::fabs(one.mid) > 1e-3f;
      }
    }
    EXPECT_TRUE(sounded) << c.f0;
  }
  BowedSection idle = bowed_pool_new(kRate, 1)[0];
  BowedFrame run[3] = {{1.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}};
  bowed_render_run(idle, 0, kRate, 3, run);
  for (const BowedFrame& f : run) EXPECT_TRUE(f.mid == 0.0f && f.side == 0.0f);
}

// The render's output pinned bit for bit over notes of one to four players,
// one and three contact points and each oversampling, through a bend, a live
// update and a release: reordering the render's work must leave every sample
// as it was. A change meant to alter the sound sets the new hashes here.
TEST(Bowed, RenderKeepsItsSamplesBitForBit) {
  struct Case { double f0; uint64_t players; float width; uint64_t hash; };
  const Case cases[] = {{110.0, 1, 0.0f, 0xdfffd802602a32edull},
                        {196.0, 4, 0.02f, 0xd831083ee45e0eecull},
                        {330.0, 4, 0.0f, 0x0c0c81616f48bb22ull},
                        {700.0, 2, 0.1f, 0xab8cd1c3a13d6be4ull},
                        {1500.0, 3, 0.05f, 0x9ef6ca110361c2ceull},
                        {1500.0, 1, 0.0f, 0x8a17d9478d10edf4ull}};
  for (const Case& c : cases) {
    auto p = lively_violin(c.players, c.width);
    p.vibrato_delay = 0.1f;
    p.bow_change = 0.4f;
    p.release = 0.1f;
    auto pool = bowed_pool_new(kRate, 1);
    BowedSection& s = pool[0];
    bowed_section_start(s, p, c.f0, 0.0);
    uint64_t hash = 0xcbf29ce484222325ull;
    auto mix = [&](float x) {
      hash = (hash ^ std::bit_cast<uint32_t>(x)) * 0x100000001b3ull;
    };
    for (uint64_t n = 0; n < 72000; ++n) {
      if (n >= 24000 && n < 33600) s.bend = static_cast<float>(n - 24000) / 4800.0f;  // up two
      if (n == 36000) bowed_live_update(s, {0.4f, 0.7f, 0.15f, 7});
      if (n == 60000) {
        s.released = true;
        s.release_time = 1.25;
      }
      const BowedFrame f = bowed_render(s, n / kRate);
      mix(f.mid);
      mix(f.side);
    }
    EXPECT_EQ(hash, c.hash) << c.f0 << " Hz, " << c.players << " players: 0x" << std::hex << hash;
  }
}

TEST(Bowed, ControlBlockRunsEvery16Calls) {
  auto pool = bowed_pool_new(kRate, 1);
  bowed_section_start(pool[0], violin(), 220.0, 0.0);
  bowed_render(pool[0], 0.0);
  EXPECT_EQ(pool[0].countdown, 15u);
  const double first_step = pool[0].players[0].velocity.step;
  EXPECT_GT(first_step, 0.0);
  for (int i = 1; i < 16; ++i) bowed_render(pool[0], i / kRate);
  EXPECT_EQ(pool[0].countdown, 0u);
  EXPECT_EQ(pool[0].players[0].velocity.step, first_step);
  bowed_render(pool[0], 16 / kRate);
  EXPECT_NE(pool[0].players[0].velocity.step, first_step);
}

TEST(Bowed, LaterPlayersWaitForTheirDelay) {
  auto pool = bowed_pool_new(kRate, 1);
  auto p = violin(2);
  p.stagger = 0.2f;
  bowed_section_start(pool[0], p, 220.0, 0.0);
  const double delay = pool[0].players[1].delay;
  ASSERT_GT(delay, 0.01);
  const std::size_t before = static_cast<std::size_t>(delay * kRate) - 32;
  render(pool[0], before);
  EXPECT_GT(pool[0].players[0].nut_delay.value, 2.0);
  EXPECT_EQ(pool[0].players[1].nut_delay.value, 0.0);
  EXPECT_EQ(pool[0].players[1].velocity.value, 0.0);
  for (std::size_t i = before; i < before + 64; ++i) bowed_render(pool[0], i / kRate);
  EXPECT_GT(pool[0].players[1].nut_delay.value, 2.0);
}

TEST(Bowed, ReleaseFadesTheBowAndTheStringRingsOut) {
  auto pool = bowed_pool_new(kRate, 1);
  bowed_section_start(pool[0], violin(), 220.0, 0.0);
  Rendered r = render(pool[0], 24000);
  pool[0].released = true;
  pool[0].release_time = 0.5;
  std::vector<float> tail(48000);
  for (std::size_t i = 0; i < tail.size(); ++i)
    tail[i] = bowed_render(pool[0], (24000 + i) / kRate).mid;
  const BowedPlayer& pl = pool[0].players[0];
  EXPECT_EQ(pl.velocity.value, 0.0);
  EXPECT_EQ(pl.force.value, 0.0);
  const double held = test::rms(r.mid, 12000, 24000);
  EXPECT_GT(test::rms(tail, 0, 2400), 0.3 * held);  // the first 50 ms still sound
  EXPECT_LT(test::rms(tail, 43200, 48000), 0.01 * held);
}

// The fade is measured from the release to the control block's own time, so
// a release inside a block first moves the bow in the block after it.
TEST(Bowed, ReleaseFadeStartsAtTheFirstControlBlockPastTheRelease) {
  struct Case { double release_samples; bool fades_at_block; };
  for (const Case c : {Case{-8.0, true}, Case{-1.0, true}, Case{0.0, false}, Case{8.0, false}}) {
    auto pool = bowed_pool_new(kRate, 2);
    for (auto& s : pool) {
      bowed_section_start(s, violin(), 220.0, 0.0);
      render(s, 24000);  // the next call (t = 0.5 s) runs a control block
    }
    pool[1].released = true;
    pool[1].release_time = 0.5 + c.release_samples / kRate;
    bowed_render(pool[0], 0.5);
    bowed_render(pool[1], 0.5);
    const bool fades = pool[1].players[0].velocity.step != pool[0].players[0].velocity.step;
    EXPECT_EQ(fades, c.fades_at_block) << c.release_samples;
    for (int i = 1; i <= 16; ++i) {
      bowed_render(pool[0], (24000 + i) / kRate);
      bowed_render(pool[1], (24000 + i) / kRate);
    }
    EXPECT_LT(pool[1].players[0].velocity.step, pool[0].players[0].velocity.step)
        << c.release_samples;
  }
}

TEST(Bowed, BowChangesReverseTheBowSmoothly) {
  struct Case { float bow_change; bool reverses; };
  for (const Case c : {Case{0.0f, false}, Case{1.0f, true}}) {
    auto pool = bowed_pool_new(kRate, 1);
    auto p = violin();
    p.bow_change = c.bow_change;
    bowed_section_start(pool[0], p, 220.0, 0.0);
    bool negative = false;
    double largest_jump = 0.0, previous = 0.0;
    for (int i = 0; i < 4 * 48000; ++i) {
      bowed_render(pool[0], i / kRate);
      const double v = pool[0].players[0].velocity.value;
      negative = negative || v < 0.0;
      if (i > 4800) largest_jump = std::max(largest_jump, std::fabs(v - previous));
      previous = v;
    }
    EXPECT_EQ(negative, c.reverses) << c.bow_change;
    EXPECT_LT(largest_jump, 0.3 * 0.01)
        << c.bow_change;  // never more than 1% of the bow speed per sample
  }
}

TEST(Bowed, LiveUpdatesClampAndGlideToTheirTargets) {
  auto pool = bowed_pool_new(kRate, 1);
  bowed_section_start(pool[0], violin(), 220.0, 0.0);
  render(pool[0], 480);
  const uint8_t flags =
      bowed_live_update(pool[0], {0.6f, 2.0f, 0.9f, kBowedSpeed | kBowedPressure | kBowedPosition});
  EXPECT_EQ(flags, 7);
  EXPECT_EQ(pool[0].target_pressure, 1.0f);
  EXPECT_EQ(pool[0].target_position, 0.45f);
  for (int i = 0; i < 32; ++i) bowed_render(pool[0], (480 + i) / kRate);
  EXPECT_GT(pool[0].params.pressure, 0.5f);
  EXPECT_LT(pool[0].params.pressure, 1.0f);
  std::size_t n = 512;
  while (pool[0].pending != 0 && n < 48000) bowed_render(pool[0], n++ / kRate);
  EXPECT_EQ(pool[0].pending, 0);
  EXPECT_GT(n, 4800u);  // a 20 ms glide takes well over 100 ms to come within 1e-5
  EXPECT_EQ(pool[0].params.speed, 0.6f);
  EXPECT_EQ(pool[0].params.pressure, 1.0f);
  EXPECT_EQ(pool[0].params.position, 0.45f);
}

TEST(Bowed, ParamsCheckRefusesAZeroLoss) {
  struct Case { const char* what; void (*edit)(BowedParams&); bool ok; };
  const Case cases[] = {
      {"base", [](BowedParams&) {}, true},
      {"players 0", [](BowedParams& p) { p.players = 0; }, false},
      {"players 5", [](BowedParams& p) { p.players = 5; }, false},
      {"players 4", [](BowedParams& p) { p.players = 4; }, true},
      {"loss 0", [](BowedParams& p) { p.loss = 0.0f; }, false},
      {"loss -0", [](BowedParams& p) { p.loss = -0.0f; }, false},
      {"loss 0.5", [](BowedParams& p) { p.loss = 0.5f; }, false},
      {"loss 0.49", [](BowedParams& p) { p.loss = 0.49f; }, true},
      {"position 0.46", [](BowedParams& p) { p.position = 0.46f; }, false},
      {"pressure 1", [](BowedParams& p) { p.pressure = 1.0f; }, true},
      {"speed 0", [](BowedParams& p) { p.speed = 0.0f; }, false},
      {"bite 0.9", [](BowedParams& p) { p.bite = 0.9f; }, false},
      {"attack nan", [](BowedParams& p) { p.attack = std::numeric_limits<float>::quiet_NaN(); },
       false},
      {"release inf", [](BowedParams& p) { p.release = std::numeric_limits<float>::infinity(); },
       false},
      {"stagger -1", [](BowedParams& p) { p.stagger = -1.0f; }, false},
      {"noise 1.1", [](BowedParams& p) { p.noise = 1.1f; }, false},
      {"brightness 0", [](BowedParams& p) { p.brightness = 0.0f; }, false},
      {"body 0", [](BowedParams& p) { p.body = 0.0f; }, false},
      {"width 0.2", [](BowedParams& p) { p.width = 0.2f; }, true},
      {"width 0.21", [](BowedParams& p) { p.width = 0.21f; }, false},
      {"level -0", [](BowedParams& p) { p.level = -0.0f; }, true},
  };
  for (const auto& c : cases) {
    auto p = violin();
    c.edit(p);
    EXPECT_EQ(bowed_params_ok(p), c.ok) << c.what;
  }
  // What the check keeps out: a loss of 0 leaves the bow terms undefined.
  auto pool = bowed_pool_new(kRate, 1);
  auto p = violin();
  p.loss = 0.0f;
  bowed_section_start(pool[0], p, 220.0, 0.0);
  EXPECT_FALSE(std::isfinite(pool[0].bow_scale));
}

}  // namespace
}  // namespace vorn
