#include "dsp/src/bowed.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "dsp/src/fast_math.h"
#include "dsp/src/numeric.h"

namespace vorn {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
// The lowest pitch a ring must hold: 25 Hz bent down by two semitones, with one
// more semitone of vibrato and detune; deeper swings are held at the ring's end.
const double kLowestHz = 25.0 * std::exp2(-3.0 / 12.0);
// The widest three-point bow that takes the narrow bow's rules; a wider one takes the
// wide bow's, so every width takes exactly one set (0.08 itself once took neither and
// held the lossiest strings 2 cents flat). At 0.08 on a string of a loss of 0.3 to
// 0.49 the narrow rules keep one slip a period where the wide ones sound the octave.
constexpr float kWidestNarrow = 0.08f;
// The widest bow a note takes, and the lowest pitch a note starts on (never oversampled
// there): the gap rings hold a quarter of that bow on that string.
constexpr float kWidestBow = 0.2f;
constexpr double kLowestStart = 25.0;
// The widest bow on a string of some loss plays its gaps whole where the rings would
// hold them at 32 samples: held there, its low strings slipped twice a period and
// sounded their octave (0.12 of the string, brightness 8, loss 0.3: 19 notes; whole, 1).
// Only where that held all round: nearer the bridge (0.11), at 0.19 and less of the
// width, on a brighter string (10), or at a loss of 0.33 and more, the whole gaps left
// low strings slipping once a period but up to 25 cents sharp.
bool whole_gaps(const BowedParams& p) {
  return p.width > 0.19f && p.loss >= 0.2f && p.loss <= 0.32f && p.position >= 0.12f &&
         p.brightness <= 8.0f;
}
// The brightest string a slow single point keeps its band on within 0.04 of the
// bridge, at a loss of 0.25 to 0.3 (see the note start).
float slow_band_brightest(float loss) {
  return std::max(8.0f, 14.0f - 150.0f * std::max(loss - 0.25f, 0.0f));
}
// The nearest a single point plays to the bridge. Nearer than this, at most of the
// positions surveyed from 0.01 on, across each region below and every brightness it
// names, no force or speed the hand holds kept one slip a period: 10 to 60 of the 80
// notes of the tables sounded their octave or twelfth, or several slipped irregularly
// out of tune; here at most two were out and five sounded their octave (three or four
// out at a few of the regions' edges). Such a bow plays from here, live moves of the
// position included: a few hundredths farther from the bridge, and in tune.
float nearest_playable(const BowedParams& p) {
  const float b = p.brightness, loss = p.loss;
  // A three-point bow keeps its own rules, on its top strings too (bowed at one point),
  // but on the lossiest strings a wide one up to 0.15, 5 to 11 bright, slipped several
  // times a period or stuck nearer the bridge than 0.12: at 0.03 to 0.11 of the string
  // 12 to 67 of the 80 notes were out or up to 25 sounded their octave (only a string of
  // 5 mostly kept one slip at 0.11). From 0.12 at most two were out and five sounded
  // their octave (three out at a few of the region's edges; at a loss of 0.475, four or
  // five). A section's players there were not surveyed and play where asked.
  if (p.width > 0.0f) {
    return p.players == 1 && loss >= 0.4775f && p.width > kWidestNarrow && p.width <= 0.155f &&
                   b >= 5.0f && b <= 11.0f
               ? 0.12f
               : 0.01f;
  }
  // A section's players do not keep the bands one player is held at on the slow band's
  // strings and the very lossy ones: moved there, 6 to 40 of the 80 notes slipped out of
  // tune (up to 12 where asked), and the section plays where it is asked.
  if (p.players > 1 && (loss >= 0.395f || (loss >= 0.245f && loss <= 0.305f))) return 0.01f;
  // Little loss, on a string up to 11 bright (at 0.01 and 0.0125 10 to 22 notes sounded
  // their octave; darker than 4 at a loss below 0.02 the string finds no stroke there).
  // A brighter one of loss 0.015 to 0.05 from 0.015, where its slow bow's band begins
  // (see the note start): at 0.01, slowed and held at 1.05 to 1.2 of the force, 20 to
  // 28 notes sounded their octave or up to 11 were out (on 11.5 at a loss of 0.015,
  // none or one).
  if (loss <= 0.0525f) {
    if (b <= 11.0f) return 0.0175f;
    return p.players == 1 && loss >= 0.0145f && loss <= 0.0505f ? 0.015f : 0.01f;
  }
  // A loss of 0.06 to 0.12 from 0.04; the darkest strings, from brightness 3 at 0.06 to 7
  // at 0.12, only from 0.065 (at 0.04 the darker ones sounded their octave at up to 60
  // notes), and darker than 3 they find no such point.
  if (loss < 0.125f) {
    if (b < 3.0f) return 0.01f;
    return b < 3.0f + 70.0f * (loss - 0.06f) ? 0.065f : 0.04f;
  }
  // The held band of 0.02 to 0.03 (see the note start) keeps every note at its end only.
  // A brighter string keeps no band there: at 0.01 to 0.03 up to 34 notes sounded their
  // octave or 11 were out, a section's too; it plays from 0.04, as on a string of a
  // little less loss, and past a loss of 0.145 (where 0.04 put five out) from 0.05.
  if (loss <= 0.1525f) {
    if (b > 14.0f) return loss <= 0.145f ? 0.04f : 0.05f;
    return b >= 3.0f ? 0.03f : 0.01f;
  }
  // A dark string of loss 0.22 to 0.38 (brightness 3 to 4.5) from 0.07, where its slow
  // bow's band begins (see the note start): from 0.01 to 0.065, 15 to 57 notes sounded
  // their octave or up to 43 slipped out of tune.
  if (p.players == 1 && loss >= 0.215f && loss <= 0.3825f && b >= 2.95f && b <= 4.55f)
    return 0.07f;
  // Up to a loss of 0.235 from 0.08 (a string darker than 5 only up to 0.2).
  if (loss < 0.235f) return b >= (loss <= 0.205f ? 3.0f : 5.0f) ? 0.08f : 0.01f;
  // The slow band (see the note start) ends at 0.035, on a brighter string or a darker
  // one past a loss of 0.28 at 0.04.
  if (loss >= 0.245f && loss <= 0.305f) {
    if (b < 5.0f) return 0.01f;
    return b > slow_band_brightest(loss) || (b < 6.0f && loss > 0.28f) ? 0.04f : 0.035f;
  }
  // Between the slow band and the held bands of the very lossy strings, from 0.09.
  if (loss > 0.305f && loss < 0.395f) return b >= 5.0f ? 0.09f : 0.01f;
  // Around the held bands of 0.065 to 0.08 and of the lossiest strings near 8, 0.0725
  // lies inside both (past a loss of 0.4925 three top strings slipped out of tune there);
  // beside them, on a brighter or lossier string, the very lossy strings keep one slip
  // only from 0.1, past a loss of 0.475 from 0.11.
  if (loss >= 0.395f && loss <= 0.445f && b >= 3.0f &&
      b <= 14.0f - 300.0f * std::max(loss - 0.425f, 0.0f))
    return 0.0725f;
  if (loss >= 0.475f && loss <= 0.4925f && b >= 7.5f && b <= 8.5f) return 0.0725f;
  if (loss >= 0.395f && b >= 3.0f) return loss >= 0.475f ? 0.11f : 0.1f;
  return 0.01f;
}
// Three samples of smoothing per unit of 2/force over the period of a C4 at 48 kHz.
const double kSmoothingShare = 3.0 / (48000.0 / (440.0 * std::exp2(-9.0 / 12.0)));

uint32_t xorshift32(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

double draw(uint32_t& s) { return xorshift32(s) / 4294967295.0; }

double smooth01(double x) {
  x = std::min(x, 1.0);
  return (3.0 - 2.0 * x) * x * x;
}

// How far `x` has come past `from`, in steps of `width`, eased from 0 to 1.
double eased(double x, double from, double width) {
  return smooth01(std::clamp((x - from) / width, 0.0, 1.0));
}

// Low 32 bits of the integer part, saturating in 64 bits first (negative and NaN give 0).
uint32_t low32(double x) { return static_cast<uint32_t>(saturate_cast<uint64_t>(x)); }

// A value as a ring keeps it: rounded to f32.
inline double as_f32(double x) { return static_cast<double>(static_cast<float>(x)); }

// Four-point Lagrange read `delay` samples back from the write position, with the
// weights of lane k of the section's read plan.
[[gnu::always_inline]] inline double ring_read(const std::vector<double>& ring, uint64_t mask,
                                               uint64_t write, double delay,
                                               const BowedReadPlan& plan, size_t k) {
  const int64_t i = static_cast<int64_t>(delay);
  const double h0 = plan.h[0][k], h1 = plan.h[1][k], h2 = plan.h[2][k], h3 = plan.h[3][k];
  // The four taps lie side by side below the newest one unless they wrap.
  const uint64_t newest = (write + 1 - static_cast<uint64_t>(i)) & mask;
  const double* data = ring.data();
  if (newest >= 3) {
    const double* t = data + newest;
    return h0 * t[0] + h1 * t[-1] + h2 * t[-2] + h3 * t[-3];
  }
  auto tap = [&](int64_t k) { return data[(write - static_cast<uint64_t>(k)) & mask]; };
  return h0 * tap(i - 1) + h1 * tap(i) + h2 * tap(i + 1) + h3 * tap(i + 2);
}

// Two-point read `delay` samples back from the write position. The delay is
// never negative, so the signed conversions (one instruction each, where the
// unsigned ones take a branch) give the same whole part.
inline double ring_linear(const std::vector<double>& ring, uint64_t mask, uint64_t write,
                          double delay) {
  const int64_t i = static_cast<int64_t>(delay);
  const double f = delay - static_cast<double>(i);
  const uint64_t at = write - static_cast<uint64_t>(i);
  const double a = ring[at & mask], b = ring[(at - 1) & mask];
  return a + f * (b - a);
}

// ring_linear at lag - 1, lag and lag + 1 (lag >= 2). The first two offsets are
// exact, and so is the third unless it rounds into the next power of two: then
// the three share one fraction and four neighbouring taps.
[[gnu::always_inline]] inline void ring_linear_three(const std::vector<double>& ring, uint64_t mask,
                                                     uint64_t write, double lag, double* minus,
                                                     double* same, double* plus) {
  const double up = lag + 1.0;
  if (up - 1.0 != lag) {
    *minus = ring_linear(ring, mask, write, lag - 1.0);
    *same = ring_linear(ring, mask, write, lag);
    *plus = ring_linear(ring, mask, write, up);
    return;
  }
  const int64_t i = static_cast<int64_t>(lag);
  const double f = lag - static_cast<double>(i);
  const uint64_t newest = (write + 1 - static_cast<uint64_t>(i)) & mask;
  double t0, t1, t2, t3;
  if (newest >= 3) {
    const double* t = ring.data() + newest;
    t0 = t[0], t1 = t[-1], t2 = t[-2], t3 = t[-3];
  } else {
    t0 = ring[newest], t1 = ring[(newest - 1) & mask], t2 = ring[(newest - 2) & mask];
    t3 = ring[(newest - 3) & mask];
  }
  *minus = t0 + f * (t1 - t0);
  *same = t1 + f * (t2 - t1);
  *plus = t2 + f * (t3 - t2);
}

// Within a control block the delays only ramp, so the delays of every read of
// the block are known at its start (taken with the very additions the render
// makes) and their weights run side by side in whole vectors. Lane of read r of
// player j in substep m of the block: (m count + j) 3 + r.
[[gnu::always_inline]] inline void plan_reads(BowedSection& s, uint64_t count) {
  BowedReadPlan& plan = s.plan;
  double bridge[4], nut[4], bridge_step[4], nut_step[4];
  for (uint64_t j = 0; j < count; ++j) {
    const BowedPlayer& pl = s.players[j];
    bridge[j] = pl.bridge_delay.value;
    nut[j] = pl.nut_delay.value;
    bridge_step[j] = pl.bridge_delay.step;
    nut_step[j] = pl.nut_delay.step;
    s.noise_gain[j] = pl.noise_scale * s.params.noise;
    s.lag_limit[j] = pl.lock_period > 0.0 ? static_cast<double>(static_cast<int64_t>(pl.mask))
                                          : -std::numeric_limits<double>::infinity();
  }
  size_t k = 0;
  for (uint32_t m = 0; m < 16 * s.oversampling; ++m) {
    for (uint64_t j = 0; j < count; ++j, k += 3) {
      bridge[j] += bridge_step[j];
      nut[j] += nut_step[j];
      plan.delay[k] = bridge[j];
      plan.delay[k + 1] = nut[j];
      plan.delay[k + 2] = bridge[j] * 0.5 + 1.0;
    }
  }
  bowed_reads_weigh(plan, k);
}

// A wide three-point bow within 0.05 of the bridge of a lossy string reaches with its
// outer points two to four times as far out as its first sits. Sharing the force
// evenly they slipped several times a period, or held each other still, at seven tenths
// of the force or 1.4 times alike (position 0.045, width 0.15, loss 0.49: 54 of 80 notes out);
// with nine tenths of it at the bridge-side point the bow plays much as one point
// there does. Gone by 0.06, where the even share keeps one slip and this sounded the
// octave at more notes. Gaps of three samples or fewer (top strings, whose bridge
// side the four-sample floor holds farther out) keep the even share: their points
// sit close together, most played in tune with it and many went out without.
void set_point_shares(BowedSection& s) {
  s.bridge_point = s.outer_point = 1.0;
  if (s.width_kind == 3 && s.width_samples > 3 && s.params.width > kWidestNarrow &&
      s.params.position < 0.06f && s.params.loss >= 0.3f) {
    const double edge = 1.0 - eased(s.params.position, 0.05, 0.01);
    s.bridge_point = 1.0 + 1.7 * edge;
    s.outer_point = 1.0 - 0.85 * edge;
  }
}

// Bow terms from the current position and pressure and the note's loss.
void compute_bow_terms(BowedSection& s) {
  const double p = s.params.position;
  const double loss = s.params.loss;
  const double pressure = s.params.pressure;
  const double v = s.oversampling * s.sample_rate;
  const double m0 = std::fmin((2.0 / p) / 1.5, 3.0 * loss / (p * p));
  const double m1 = std::fmin(300.0 * loss, 13.333333333333334);
  const double ratio =
      (std::pow((2.0 / p) / m0, 0.4 * pressure + 0.27) * m0) / (std::pow(20.0 / m1, 0.47) * m1);
  const double k = std::clamp(std::sqrt(ratio), 0.5, 2.0);
  s.bow_scale = 1.0 / k;
  // The force's shape within its band (see the control block): the band's top grows
  // a little towards the bridge, and the pressure picks a point in its upper third.
  // A lossy string needs more force to keep one slip per period (the band's floor
  // rises with the losses), the more so the brighter it is and the farther the bow
  // is from the bridge; a dark string's band sits lower, down to a brightness of
  // 3.75 (below it, a lossy string's stroke slips twice per period at less force).
  // Up to a loss of 0.05, and with the bow within 0.09 of the bridge, where the
  // lossy band narrows to little or nothing, the force is left alone.
  const double lossy = eased(loss, 0.05, 0.1);
  const double away = std::clamp((p - 0.09) / 0.03, 0.0, 1.5);
  const double lift = 1.0 + 0.3 * std::max(1.0 - 4.5 / s.params.brightness, -0.2) * lossy * away;
  // A very bright string's stroke turns irregular near the top of the band: above a
  // brightness of 20 the force falls to four fifths of it at 24. Near the bridge the
  // band's floor rises steeply instead, and a light single-point stroke there slipped
  // twice a period and sounded its octave at that force: from 0.09 to 0.06 of the
  // string on a string of little loss it rises instead, to 1.3 times at 24.
  const double nearing = s.width_kind == 1 && loss < 0.1 ? 1.0 - eased(p, 0.06, 0.03) : 0.0;
  const double bright = 1.0 + (0.5 * nearing - 0.2) * eased(s.params.brightness, 20.0, 4.0);
  // Nearest the loss's end the band's top comes down a tenth too where the bow is
  // near the stock position; far from the bridge the lossiest strings need more
  // force to slip at all, up to three tenths more at the nut's end.
  // A bright string bowed at one point from the stock position out takes it from a
  // loss of 0.41: at 0.45 it turned irregular at the full force (0.12 to 0.13 at a
  // brightness of 14 to 20: 20 to 51 of 80 notes out), in tune at nine tenths of it.
  // A dark one there at nine tenths held its low strings still and sounded the octave.
  const double far = std::clamp((p - 0.12) / 0.33, 0.0, 1.0);
  const double early = s.width_kind == 1 && p >= 0.115
                           ? eased(s.params.brightness, 8.0, 6.0) * eased(loss, 0.41, 0.04)
                           : 0.0;
  const double spent = 1.0 - 0.1 * (1.0 - far) * std::max(eased(loss, 0.45, 0.04), early) +
                       0.3 * far * eased(loss, 0.38, 0.08);
  s.force_shape =
      std::pow(0.12 / p, 0.1) * lift * bright * spent * std::pow(1.5, 0.4 * pressure + 0.27);
  // Far from the bridge a dark, lossy string bowed at one point needs more force
  // than its darkness leaves it: at 0.4 to 0.45 of the string, brightness 3 and a loss
  // of 0.25 to 0.45 the stroke never slipped and most notes sounded no pitch of their
  // own (69 to 80 of 80 out). Half as much again keeps one slip per period (1.5 to 2
  // times alike; 1.3 still held some, 3 held many). Towards the loss's end, where the
  // nut side's own rise above already lifts it, a fifth more: at half again the top
  // strings at 22.05 kHz turned irregular. A brightness of 5 already sits in its band
  // and takes none.
  // Between the stock loss and 0.2, bowed at one point from the stock position out to
  // 0.3, the middle and upper strings slipped twice a period at the band's force and
  // sounded their octave (6 notes at 0.12, brightness 20 and a loss of 0.1 or 0.15),
  // and the top strings at 0.3 and a loss of 0.15 stuck: three twentieths more keeps
  // one slip (a tenth to over a third more alike). At 0.45 that turned the top strings
  // irregular, so it is gone by 0.4.
  // (The stock loss itself, as a float a hair above 0.05, takes none at all.)
  const double mid_lossy = s.width_kind == 1 && p >= 0.115 && s.params.loss > 0.05f
                               ? eased(loss, 0.05, 0.05) * (1.0 - eased(loss, 0.2, 0.1)) *
                                     (1.0 - eased(p, 0.3, 0.1))
                               : 0.0;
  if (mid_lossy > 0.0) s.force_shape *= 1.0 + 0.15 * mid_lossy;
  // A string darker than 2.5 bowed at one point near the stock position sits above
  // its band's top: its low strings stuck for several periods between slips and read
  // up to 30 cents off (0.12, brightness 2, the stock loss: 25 of 80 notes out; at 1
  // and a loss of 0.2, 51). Four fifths of the force keeps one slip from a brightness
  // of 2 down (0.5 to 0.8 alike at 2; at 1 and 1.5 the band is narrow). Nearer the
  // bridge it sounded the octave, and far out a dark string needs more force, not
  // less: it is in full from 0.09 to 0.2 of the string, gone by 0.06 and 0.25.
  const double dark_near =
      s.width_kind == 1 ? (1.0 - eased(s.params.brightness, 2.0, 0.5)) * eased(p, 0.06, 0.03) *
                              (1.0 - eased(p, 0.2, 0.05))
                        : 0.0;
  if (dark_near > 0.0) s.force_shape *= 1.0 - 0.2 * dark_near;
  const double dark_far = s.width_kind == 1 ? eased(p, 0.3, 0.05) * eased(loss, 0.15, 0.1) *
                                                  (1.0 - eased(s.params.brightness, 3.75, 1.0))
                                            : 0.0;
  if (dark_far > 0.0)
    s.force_shape *= 1.0 + (0.5 - 0.3 * eased(loss, 0.38, 0.08)) * dark_far;
  // Darker than 2.5, far from the bridge, the band climbs on: at 0.45 a string of
  // brightness 2 held its low strings still at that force (a loss of 0.4: 64 of 80
  // notes out), one of 1.5 most of its notes, one of 1 nearly all. A fifth more keeps
  // one slip at 2 (1.15 to 1.25 alike), twice the force at 1; the share grows as the
  // square of the way past 0.3 (at 0.4 half as much again held the darkest), and
  // less of it at 1 from a loss of 0.2 on, where the force above has risen.
  const double beyond = std::clamp((p - 0.3) / 0.15, 0.0, 1.0);
  const double darker = s.width_kind == 1 && s.params.brightness < 2.5f
                            ? 0.2 * (1.0 - eased(s.params.brightness, 2.25, 0.25)) +
                                  0.8 * (1.0 - eased(s.params.brightness, 1.0, 1.0)) *
                                      (1.0 - 0.5 * eased(loss, 0.2, 0.2))
                            : 0.0;
  if (darker > 0.0 && beyond > 0.0) s.force_shape *= 1.0 + darker * beyond * beyond;
  // Just past the stock position a dark, very lossy string bowed at one point sits at
  // its band's floor: it slipped twice a period and sounded its octave, or jumped to
  // another mode (0.135 to 0.2 of the string, brightness 3 to 5, loss 0.49: 9 to 20
  // of 80 notes out and 18 to 59 octave notes; at a brightness of 4 from a loss of
  // 0.375). Three twentieths more keeps one slip, and a fifth at the loss's end, where
  // the band's top came down a tenth above (1.05 to 1.3 times alike at 0.15 and
  // brightness 5; at 3.5, 1.2 and more). At the stock position itself the band's top
  // lies just above its force (a brightness of 6.5 stuck at 1.15 times there), so it
  // comes in from 0.12 to 0.135; it is gone by a brightness of 7 and by 0.25 of the
  // string, where a fifth more put up to 22 notes out of tune. The darkest string's
  // band sits lower short of the loss's end (brightness 3, loss 0.375 to 0.4: up to 20
  // notes out at that force): there it comes in from 0.45.
  const double dark_from = 0.35 + 0.1 * (1.0 - eased(s.params.brightness, 3.0, 0.5));
  const double dark_past = s.params.width == 0.0f
                               ? eased(p, 0.12, 0.015) * (1.0 - eased(p, 0.2, 0.05)) *
                                     eased(loss, dark_from, 0.04) *
                                     (1.0 - eased(s.params.brightness, 5.0, 2.0))
                               : 0.0;
  if (dark_past > 0.0)
    s.force_shape *= 1.0 + (0.15 + 0.05 * eased(loss, 0.45, 0.04)) * dark_past;
  // Near the middle of the string a three-point bow's gaps share too little force: on a
  // dark string, or under a wide bow, its stroke slipped irregularly at almost every key
  // (position 0.45, brightness 3: 628 of 720 notes out over nine bows). Twice the force
  // holds one slip a period there. A brighter string under a narrow bow keeps its own
  // force, and so does a bright one under a bow of 0.1, which twice the force turned a
  // few notes off; towards a width of 0.2 (28 notes out at brightness 20) it takes it.
  // A wide bow on a dark string needs it from 0.28 on (position 0.3, loss 0.2: 75 and
  // 79 notes out at widths 0.1 and 0.2; at 0.25 a bow of 0.2 had 21).
  const double dark = 1.0 - eased(s.params.brightness, 4.0, 2.0);
  const double dark_wide = s.params.width > kWidestNarrow ? dark * eased(p, 0.22, 0.06) : 0.0;
  const double mid_string = s.width_kind == 3 ? std::max(eased(p, 0.36, 0.06), dark_wide) : 0.0;
  const double wide = s.params.width > kWidestNarrow
                          ? std::max(1.0 - eased(s.params.brightness, 8.0, 12.0),
                                     eased(s.params.width, 0.1, 0.1))
                          : 0.0;
  const double served = std::max(dark, wide);
  if (mid_string > 0.0) s.force_shape *= 1.0 + mid_string * served;
  // A bow up to 0.08 wide on a lossy string plays at its band's floor, and the
  // band is narrow (see the control block and the note start): in full from a loss
  // of 0.3 and the stock position on. The narrow bow's rules reach up to where the
  // wide bow's begin: a bow between the two that took neither held the lossiest
  // strings still (width 0.065 at a loss of 0.49: 71 of 80 notes out, most silent).
  // Nearer the bridge the band sits lower (at 0.09 the narrowest gaps' force turned
  // strokes raucous) and the hand must ease them; towards the loss's end, where such
  // a bow plays only a few top strings, the gaps' own force and the hand serve them
  // better: gone by 0.09 and by a loss of 0.4. Eased in from 0.15 to 0.3, it left a
  // bow at a loss of 0.2 slipping twice a period and sounding its octave (width 0.065:
  // 45 notes): it is in full by 0.2. A string darker than 5 keeps more of that longer
  // ease, all of it at 3, where the full floor turned low strings several cents off.
  const double rise = 0.05 + 0.1 * (1.0 - eased(s.params.brightness, 3.0, 2.0));
  const double lossy_narrow = eased(loss, 0.15, rise) * (1.0 - eased(loss, 0.3, 0.1));
  s.narrow_lossy = s.params.width <= kWidestNarrow ? lossy_narrow * eased(p, 0.09, 0.03) : 0.0;
  set_point_shares(s);
  s.brightness_coeff =
      1.0 - std::exp(-kTwoPi * std::fmin(s.frequency * s.params.brightness * k, 0.45 * v) / v);
}

void design_body(BowedResonator* bank, uint32_t& rng, double body, double sr, bool jitter_fixed) {
  struct Fixed { double hz, q, db; };
  static constexpr Fixed kFixed[4] = {{275, 15, 0}, {405, 30, -6}, {470, 30, 2}, {540, 30, 2}};
  auto set = [&](BowedResonator& r, double hz, double q, double db) {
    const double fb = std::fmin(hz * body, 0.45 * sr);
    const double w = kTwoPi * fb / sr;
    const double rad = std::exp(-kPi * fb / (q * sr));
    r.a1 = 2.0 * rad * std::cos(w);
    r.a2 = -rad * rad;
    r.gain = std::pow(10.0, db / 20.0) * (1.0 - rad * rad) * 0.5;
  };
  for (int i = 0; i < 4; ++i) {
    double hz = kFixed[i].hz;
    if (jitter_fixed) hz *= 1.0 + 0.03 * (2.0 * draw(rng) - 1.0);
    set(bank[i], hz, kFixed[i].q, kFixed[i].db);
  }
  for (int j = 0; j < 16; ++j) {
    const double u = draw(rng);
    const double hz = 650.0 * std::pow(9.23076923076923, j / 15.0) * (1.0 + 0.04 * (2.0 * u - 1.0));
    const double u2 = draw(rng);
    const double bump = std::log(hz / 2500.0) / 0.8;
    const double db = 6.0 * std::exp(-bump * bump) - 12.0 * std::max(0.0, std::log(hz / 4000.0)) +
                      3.0 * (2.0 * u2 - 1.0) - 3.0;
    set(bank[4 + j], hz, 14.0, db);
  }
}

// One contact point of the friction law; returns the new correction. `hold` is
// 0.8 times the first force bound (the three points of a bow share it); `f2()`
// gives the second force bound, asked for only off the sticking path (most
// samples never need it, nor its division). With `slips`, a slip from sticking
// counts there, where only a slip can start.
template <class F2>
[[gnu::always_inline]] inline double friction(double& memory, double& correction, double smoothing,
                                              double v_in, double v_bow, double hold, F2 f2_of,
                                              uint32_t* slips = nullptr) {
  const double delta = v_bow - v_in;
  const double ad = std::fabs(delta);
  if (memory == 0.0 && !(ad > hold)) {
    // Held by the bow, as most of the time: no roots to look at (and the memory
    // stays 0: a slip leaves a nonzero one).
    correction += smoothing * (delta - correction);
    return correction;
  }
  const double f2 = f2_of();
  const double b = 0.1 - ad + 0.3 * f2;
  const double disc = b * b - 0.4 * (0.8 * f2 - ad);
  bool slip = false;
  double r = 0.0;
  if (memory == 0.0) {
    if (ad > hold) {
      r = (std::sqrt(std::max(disc, 0.0)) - b) / 2.0;
      slip = r > 0.0;
      if (slips) *slips += slip;
    }
  } else if (disc >= 0.0) {
    const double sq = std::sqrt(disc);
    const double r1 = (sq - b) / 2.0;
    const double r2 = (-b - sq) / 2.0;
    if (r1 > 0.0 && r2 > 0.0) {
      const double m = std::fabs(memory);
      r = std::fabs(r2 - m) < std::fabs(r1 - m) ? r2 : r1;
      slip = true;
    } else if (r1 > 0.0) {
      r = r1;
      slip = true;
    } else if (r2 > 0.0) {
      r = r2;
      slip = true;
    }
  }
  double c;
  if (slip) {
    const double sign = delta < 0.0 ? -1.0 : 1.0;
    memory = sign * r;
    c = sign * (ad - r);
  } else {
    memory = 0.0;
    c = delta;
  }
  correction += smoothing * (c - correction);
  return correction;
}

// The follower's pace. A very lossy string's pitch drifts with what its force
// leaves of the bow's slow speed wobble and now and then jumps as the stroke shifts:
// where the follower's error stays above 2 cents over some 24 periods, it moves up
// to 1 + `hurry` times as fast. A steady string's error stays well below that, and
// every string but the very lossy ones has no hurry at all.
double follow_pace(BowedPlayer& pl, double error, double period, double block, double hurry) {
  pl.lock_error += std::min(block / (24.0 * period), 1.0) * (error - pl.lock_error);
  const double off = std::clamp((std::fabs(pl.lock_error) - 0.0012) / 0.0012, 0.0, 1.0);
  return 1.0 + hurry * smooth01(off);
}

// Once per control block: how far the period the player plays is off its target
// moves the loop scale (a sharp string lengthens its loop). Near the peak of the
// pickup's autocorrelation R, R(L + 1) - R(L - 1) = -(L - T) E[d^2] / 2 with T the
// played period, so the sums give L - T directly, whatever the spectrum.
// A short period is compared over as many whole periods as span `span` substeps: the
// two-point reads delay a short period's upper partials by up to a tenth of a
// substep more or less than their offset, which over one period of a top string
// at 22.05 kHz is a few cents; over m periods it is m times less. The sums then
// give m (L - T), and so over at least `least` periods where the ring holds them. The
// loop scale stays within `shortest` and 1.1.
void follow_period(BowedPlayer& pl, bool bowed, double period, double block, double f,
                   double hurry, double span, double shortest, double least) {
  if (bowed && pl.lock_period > 0.0 && pl.lock_slope > 1e-20) {
    const double ahead = -2.0 * pl.lock_cross / pl.lock_slope / std::round(pl.lock_period / period);
    // Settle over about 6 periods (the string takes its time to follow a new
    // length), and over no less than 20 ms at the top where periods are short; a
    // stroke far off (the attack's, or an irregular one) moves it by at most 1%.
    const double error = std::clamp(ahead / period, -0.01, 0.01);
    const double gain = block / (period * std::max(6.0, 0.02 * f)) *
                        follow_pace(pl, error, period, block, hurry);
    pl.tune = std::clamp(pl.tune + gain * error, shortest, 1.1);
  }
  double periods = std::max(std::ceil(span / period), 1.0);
  if (periods < least && (least + 0.5) * period + 8.0 < static_cast<double>(pl.mask))
    periods = least;
  pl.lock_period = periods * period;
  // Two periods' memory: long enough to average over the harmonics, short enough
  // to follow the string.
  if (pl.lock_coeff == 0.0) pl.lock_coeff = 1.0 - std::exp(-1.0 / (2.0 * period));
}

// The share of the bow force a string takes with its bow `beta` of the loop from
// the bridge. Near the bridge the loss filter rounds the corner coming back from
// the bridge far below the jump the full force waits for, and the bow never lets
// go: the string is held still. The lossier the string the weaker the corner and
// the farther out this reaches: within 0.015 of the bridge at the stock loss, 0.053
// at a loss of 0.3, never beyond 0.076. There the force comes down, to three tenths
// at 0.01 on a string of the stock loss and less on a lossier one.
double bridge_hold(double beta, double loss) {
  if (beta >= 0.076) return 1.0;
  const double reach = 0.015 * std::pow(std::max(loss / 0.05, 1.0), 0.7);
  const double near = eased(reach, beta, reach - 0.01);
  if (near == 0.0) return 1.0;
  const double floor = std::min(0.3 * std::pow(0.05 / loss, 0.45), 1.0);
  return 1.0 - (1.0 - floor) * near;
}

// The share of the bow force a very lossy top string bowed near the bridge takes.
// Its bridge side is held at the four-sample floor, so the bow sits farther out than
// asked; from 0.06 to 0.09 of the loop there the full force holds the string still
// (it never slips and falls silent): it takes seven tenths, in full from a loss of
// 0.4 on and with the bow asked within 0.05 of the bridge. Out to 0.105 the full
// force still holds it or lets it slip irregularly, and seven tenths slips twice a
// period: it takes 0.85 there (0.82 to 0.88 keep one slip), and the whole force from
// 0.115 on. That was found with one contact point: three keep the full force from
// 0.095 on. One point asked to sit there is held alike: at 0.07 to 0.085 of the
// string at a loss of 0.4 the full force held most strings still (70 of 80 notes
// out), so it takes the same share up to 0.08, and the whole force again from 0.09.
double floor_hold(double beta, double position, double loss, bool single) {
  if (loss < 0.35 || (!single && position >= 0.06) || beta <= 0.06 ||
      beta >= (single ? 0.115 : 0.095))
    return 1.0;
  const double lossy = eased(loss, 0.35, 0.05);
  const double near = single ? 1.0 - eased(position, 0.08, 0.01) : eased(0.06, position, 0.01);
  if (!single) {
    const double band = eased(beta, 0.06, 0.005) * (1.0 - eased(beta, 0.09, 0.005));
    return 1.0 - 0.3 * band * lossy * near;
  }
  const double share = 0.3 - 0.15 * eased(beta, 0.09, 0.005) - 0.15 * eased(beta, 0.105, 0.01);
  return 1.0 - share * eased(beta, 0.06, 0.005) * lossy * near;
}

// The share of the bow force a very lossy string bowed at one point just past
// floor_hold's reach takes, by the asked position. From 0.09 on the full force held
// most strings still or let them slip irregularly, short of the stock position (at
// 0.09 to 0.1 and a loss of 0.45, 73 to 76 of 80 notes out), and seven tenths
// slipped twice a period and sounded the octave. An eighth less at 0.09 keeps one
// slip (a tenth at a loss of 0.49, whose band's top already comes down), falling to
// nothing by 0.12. The band there is a few hundredths of the force wide. Past 0.085
// a string takes the lesser of this share and floor_hold's: its share rising to the
// whole force by 0.09 still held most strings at 0.0875 from a loss of 0.45 on.
double past_hold(float position, double loss) {
  if (loss < 0.35 || !(position > 0.085f) || !(position < 0.12f)) return 1.0;
  const double p = position;
  const double share =
      (0.125 - 0.025 * eased(loss, 0.45, 0.04)) * std::min((0.12 - p) / 0.03, 1.0);
  return 1.0 - share * eased(loss, 0.35, 0.05);
}

// The share of the bow force a very lossy string bowed at three points takes, by the
// asked position, from 0.06 to 0.09 of the string: past floor_hold's reach and short of
// where the full force keeps one slip, the full force held most strings still (at 0.07
// to 0.08 and a loss of 0.45, 72 to 74 of 80 notes out at width 0.05, 69 at 0.15). A
// narrow bow keeps one slip at four fifths of it, in full from a loss of 0.35 on; its
// band is a few hundredths wide (0.75 and 0.85 put 9 and 34 notes out at 0.075). A wide
// one takes seven tenths from 0.45 on: at 0.35 and 0.4 its full force kept one slip, and
// seven tenths there put 30 and 18 notes out. In full from 0.065 to 0.085 of the string.
double short_hold(float position, double loss, float width) {
  if (loss < 0.3 || !(position > 0.06f) || !(position < 0.09f)) return 1.0;
  const double p = position;
  const bool wide = width > kWidestNarrow;
  return 1.0 - (wide ? 0.3 : 0.2) * eased(loss, wide ? 0.4 : 0.3, 0.05) *
                   eased(p, 0.06, 0.005) * (1.0 - eased(p, 0.085, 0.005));
}

// Once per control block, the pickup over the block against itself half and a
// third of a period back, read from the bridge-side ring where it passed (the
// pickup's delay barely moves within a block), low-passed over two periods. Only
// the strings the hand watches for it pay for the reads.
void part_sums(BowedPlayer& pl, double period, double block) {
  const double at = pl.bridge_delay.value * 0.5 + 1.0;
  const uint64_t n = static_cast<uint64_t>(block);
  double half = 0.0, third = 0.0, energy = 0.0;
  for (uint64_t k = 0; k < n; ++k) {
    const double d = at + static_cast<double>(k);
    const double y = ring_linear(pl.ring_a, pl.mask, pl.write, d);
    half += y * ring_linear(pl.ring_a, pl.mask, pl.write, d + period / 2.0);
    third += y * ring_linear(pl.ring_a, pl.mask, pl.write, d + period / 3.0);
    energy += y * y;
  }
  const double c = std::min(block / (2.0 * period), 1.0);
  pl.half_same += c * (half - pl.half_same);
  pl.third_same += c * (third - pl.third_same);
  pl.part_energy += c * (energy - pl.part_energy);
}

// Once per control block, the pickup's fundamental against the section's clock
// (at `hz`, from engine time `time`), read back over the block from the bridge-side
// ring where it passed, low-passed over eight periods.
void tone_sums(BowedPlayer& pl, double hz, double time, double rate, double period,
               double block) {
  const double at = pl.bridge_delay.value * 0.5 + 1.0;
  const uint64_t n = static_cast<uint64_t>(block);
  const double w = kTwoPi * hz / rate;
  const double start = kTwoPi * std::fmod(hz * time, 1.0);
  const double cw = std::cos(w), sw = std::sin(w);
  double c = std::cos(start), sn = std::sin(start), re = 0.0, im = 0.0;
  for (uint64_t k = 0; k < n; ++k) {
    const double y = ring_linear(pl.ring_a, pl.mask, pl.write, at + static_cast<double>(k));
    re += y * c;
    im -= y * sn;
    const double c1 = c * cw + sn * sw;  // one substep further back
    sn = sn * cw - c * sw;
    c = c1;
  }
  const double share = std::min(block / (8.0 * period), 1.0);
  pl.tone_re += share * (re - pl.tone_re);
  pl.tone_im += share * (im - pl.tone_im);
}

// A unison section's player is heard as far behind its stroke as its fundamental is
// ahead of the first player's: a whole number of substeps, so the pickup's read keeps
// its weights. The lag jumps (fading across over a control block) only once it is off
// by more than a quarter of a period: a stroke that slips several times a period
// wanders in phase, and a lag jumping after it at a sixteenth held low strings 2 to 3
// cents off; held longer, the players still meet within a quarter of a period.
void heard_lag(BowedPlayer& pl, const BowedPlayer& first, double period, double block) {
  const double size = std::hypot(pl.tone_re, pl.tone_im) * std::hypot(first.tone_re, first.tone_im);
  if (!(size > 1e-30)) return;
  const double ahead = std::atan2(pl.tone_im * first.tone_re - pl.tone_re * first.tone_im,
                                  pl.tone_re * first.tone_re + pl.tone_im * first.tone_im);
  const double want = std::round((ahead < 0.0 ? ahead + kTwoPi : ahead) / kTwoPi * period);
  // Off by how much, either way round the period.
  const double off = std::fabs(std::remainder(want - pl.heard_lag, period));
  if (off > period / 4.0 && pl.heard_fade == 0.0) {
    const double room = static_cast<double>(pl.mask) - pl.bridge_delay.value * 0.5 - 8.0;
    double lag = want < room ? want : 0.0;
    if (lag + period < room &&
        std::fabs(lag + period - pl.heard_lag) < std::fabs(lag - pl.heard_lag))
      lag += period;
    pl.heard_from = pl.heard_lag;
    pl.heard_lag = lag;
    pl.heard_fade = block;
  }
}

// Once per control block, a hundred periods into the steady stroke: a stroke
// whose pickup no longer repeats after one period is pressed too hard for its
// string (raucous), so the hand eases off by a small share per period, down to
// three tenths of the force; once the stroke repeats closely again the hand
// slowly returns towards the bow's own force. With the bow near the bridge the
// lowest strings wait half a second at most (the caller's wait): a stroke there
// that has not settled by then does not settle, and a hundred of their periods
// would leave seconds of it. Away from the bridge strokes of fewer than 96
// substeps a period are left alone: the pickup's two-point read blurs their upper
// harmonics and a steady stroke would look irregular. Near the bridge (`near`),
// where a short stroke turns raucous now and then, a steady one still repeats
// closely over the several periods the hand compares there; it sits close to its
// raucous edge, and the hand returns to the force at under a third of the pace.
// There a stroke that slips once per period and repeats is where the hand wants
// it: pressing on towards the bow's own force only takes it back to its raucous
// edge, a few cents sharp, so the hand returns to such a stroke at `steady` of its
// pace. A stroke that slips several times per period may be sounding its octave,
// and it is pressed back at the full pace. A stroke that repeats less closely than
// `close` of its energy is eased off, no lower than `least`. With `parted` (see
// part_sums) the hand knows a stroke that slips more than once a period and repeats
// after half or a third of one is sounding that octave or twelfth: below its narrow
// band it is pressed towards it at the pace it eases off at, but not past it (0.8 of
// the force once it repeats after a part by nine tenths of its energy; the lowest
// strings next to the bridge, `lowest_watch`, the full force by half).
// With `octave` a stroke whose pickup repeats after half a period by more than half
// its energy is sounding its octave: the hand presses it at that pace (a single
// point's only while it slips more than once a period), up to twice the bow's own
// force, or the section's own share and pace of them. The section's fields set when
// the note starts say the rest.
void govern_force(BowedPlayer& pl, const BowedSection& s, bool bowed, double period,
                  double block, bool near, bool parted, bool octave) {
  const double steady = s.steady_return, close = s.ease_below, least = s.least_grip;
  const double most = s.most_grip;
  const double parted_cap = s.lowest_watch ? 1.0 : 0.8;
  const double parted_share = s.lowest_watch ? 0.5 : 0.9;
  const double onsets = pl.slips;
  pl.slips = 0;
  if (!bowed || !(pl.lock_energy > 1e-20) || (!near && period < 96.0)) return;
  // Over some eight periods.
  pl.slip_rate += std::min(block / (8.0 * period), 1.0) * (onsets * period / block - pl.slip_rate);
  const double step = std::min(0.02 * block / period, 0.02);
  if (octave && pl.half_same > 0.5 * pl.part_energy && (s.width_kind == 3 || pl.slip_rate > 1.0)) {
    pl.grip = std::max(std::min(pl.grip * (1.0 + s.octave_pace * step), s.octave_most), pl.grip);
    return;
  }
  double back = period < 96.0 ? 0.03 : 0.1;
  if (near && pl.slip_rate < 1.5) back *= steady;
  const bool part = parted && pl.slip_rate > 1.0 &&
                    std::max(pl.half_same, pl.third_same) > parted_share * pl.part_energy;
  // A lossy string's band ends near 0.85 of the force, past which it sticks or turns
  // raucous and the follower chases a stroke of no steady pitch: the hand presses it
  // no further than 0.8, and eases off a stroke that has stopped slipping. Others it
  // presses no further than `most` (never below where the stroke is).
  const auto press = [&](double by) {
    pl.grip = parted ? std::max(std::min(pl.grip * (1.0 + by), parted_cap), pl.grip)
                     : std::max(std::min(pl.grip * (1.0 + by), most), pl.grip);
  };
  if (part)
    press(step);
  else if (pl.lock_same < close * pl.lock_energy || (parted && pl.slip_rate < 0.5))
    pl.grip = std::max(pl.grip * (1.0 - step), least);
  else if (pl.lock_same > 0.95 * pl.lock_energy)
    press(back * step);
}

// The part of the output that needs only the pickups of the last substep: the
// body's resonances and the high-pass. Nothing here feeds back into the strings.
// Leaves a quarter of the high-passed pickups. With `body_in` (a run's stretch)
// the body's two inputs go there, and the body runs after the stretch.
[[gnu::always_inline]] inline void section_pickups(BowedSection& s, uint64_t count,
                                                   const double* acc_in, double* body_in,
                                                   double* quarter) {
  double acc[2] = {acc_in[0], acc_in[1]};
  if (s.oversampling != 1) {  // x / 1 is x
    acc[0] /= s.oversampling;
    acc[1] /= s.oversampling;
  }
  if (count == 1) acc[1] = acc[0];

  double x[2], u[2];
  for (int ch = 0; ch < 2; ++ch) {
    x[ch] = acc[ch];
    u[ch] = x[ch] - s.channels[ch].previous;
    s.channels[ch].previous = x[ch];
  }
  if (body_in != nullptr) {
    body_in[0] = u[0];
    body_in[1] = u[1];
  } else {
    bowed_body_run(s.body, u[0], u[1]);
  }
  // One player drives both channels alike from the note's start: their
  // high-passes are one, and the right one's states rest.
  const BowedHighpass& h = s.body_highpass;
  const int channels = count == 1 ? 1 : 2;
  for (int ch = 0; ch < channels; ++ch) {
    BowedChannel& c = s.channels[ch];
    const double hp = h.b0 * x[ch] + h.b1 * c.x1 + h.b2 * c.x2 - h.a1 * c.y1 - h.a2 * c.y2;
    c.x2 = c.x1;
    c.x1 = x[ch];
    c.y2 = c.y1;
    c.y1 = hp;
    quarter[ch] = 0.25 * hp;
  }
  if (count == 1) quarter[1] = quarter[0];
}

// The output from a quarter of the high-passed pickups and the body's sums.
[[gnu::always_inline]] inline BowedFrame section_mix(const BowedSection& s, const double* quarter,
                                                     double left, double right) {
  const double out[2] = {quarter[0] + left, quarter[1] + right};
  const double level = s.loudness;
  return {static_cast<float>((out[0] + out[1]) / 2.0 * level),
          static_cast<float>((out[0] - out[1]) * 0.2 * level)};
}

// The body's two sums, each added in resonance order, and the output. Taken
// after the friction: the sums are one long serial chain, and by then their
// terms are long in place.
[[gnu::always_inline]] inline BowedFrame section_output(const BowedSection& s,
                                                        const double* quarter) {
  double left = 0.0, right = 0.0;
  for (size_t i = 0; i < kBowedBodyLanes; i += 2) {
    left += s.body.gained[i];
    right += s.body.gained[i + 1];
  }
  return section_mix(s, quarter, left, right);
}

// A player's pitch terms for a control block, from its time t at the block's end.
struct BlockPitch {
  double t;
  double f;             // played frequency, Hz
  double period;        // oversampled samples
  double filter_delay;  // the loss filter's delay at f
  double wobble;        // the bow speed's wobble factor
};

// Each player's pitch terms are one long serial chain (vibrato sine, its
// exponential, a sine and cosine, an angle), and no player's depends on another's
// or on the rest of the block: taken stage by stage for all players at once,
// the players' chains overlap instead of running one after the other. The
// stages are unrolled for each player count.
template <uint64_t kCount>
[[gnu::always_inline]] inline void block_pitches(const BowedSection& s, double time,
                                                 BlockPitch* out) {
  const BowedParams& prm = s.params;
  const double v = s.oversampling * s.sample_rate;
  double swing[4], wobble[4];
#pragma GCC unroll 4
  for (uint64_t j = 0; j < kCount; ++j) {
    const BowedPlayer& pl = s.players[j];
    const double t = time - s.onset + 16.0 / s.sample_rate - pl.delay;
    out[j].t = t;
    const double fade = std::clamp((t - prm.vibrato_delay) / 0.3, 0.0, 1.0);
    // Before the vibrato fades in its term is zero whatever the sine.
    swing[j] = pl.vibrato_depth * fade *
               (fade > 0.0 ? sin_fast_any(kTwoPi * pl.vibrato_rate * t + pl.vibrato_phase) : 0.0);
    wobble[j] = sin_fast_any(kTwoPi * pl.wobble_rate * t + pl.wobble_phase);
  }
  double sin_w[4], cos_w[4], w[4];
#pragma GCC unroll 4
  for (uint64_t j = 0; j < kCount; ++j) {
    // Held to the voice's range, for which the rings are sized and cleared.
    const double cents = swing[j] + 100.0 * std::clamp(static_cast<double>(s.bend), -2.0, 2.0);
    const double f = s.frequency * s.players[j].detune_ratio * exp2_fast(cents / 1200.0);
    out[j].f = f;
    out[j].period = v / f;
    w[j] = kTwoPi * f / v;
    sin_w[j] = sin_fast_any(w[j]);
    cos_w[j] = cos_fast_any(w[j]);
    out[j].wobble = 1.0 + 0.04 * wobble[j];
  }
  const double keep = 1.0 - s.brightness_coeff;
#pragma GCC unroll 4
  for (uint64_t j = 0; j < kCount; ++j)
    out[j].filter_delay = atan2_fast(sin_w[j] * keep, 1.0 - cos_w[j] * keep) / w[j];
}

// The sines, exponentials and angles of the control block come from the fast
// evaluators: within an f32 step of the library's, at a fraction of the cost.
void control_block(BowedSection& s, double time) {
  const double sr = s.sample_rate;
  BowedParams& prm = s.params;

  if (s.pending != 0) {
    const double a = 1.0 - std::exp(-16.0 / (sr * 0.02));
    double speed = prm.speed, pressure = prm.pressure, position = prm.position;
    if (s.pending & kBowedSpeed) speed = speed * std::pow(s.target_speed / speed, a);
    if (s.pending & kBowedPressure) pressure += (s.target_pressure - pressure) * a;
    if (s.pending & kBowedPosition) position += (s.target_position - position) * a;
    auto close = [](double value, float target) {
      return std::fabs(value - target) <= std::max<double>(std::fabs(target), 0.001) * 1e-5;
    };
    const bool done = (!(s.pending & kBowedSpeed) || close(speed, s.target_speed)) &&
                      (!(s.pending & kBowedPressure) || close(pressure, s.target_pressure)) &&
                      (!(s.pending & kBowedPosition) || close(position, s.target_position));
    const bool terms = (s.pending & (kBowedPressure | kBowedPosition)) != 0;
    if (done) {
      if (s.pending & kBowedSpeed) prm.speed = s.target_speed;
      if (s.pending & kBowedPressure) prm.pressure = s.target_pressure;
      if (s.pending & kBowedPosition) prm.position = s.target_position;
      s.pending = 0;
    } else {
      if (s.pending & kBowedSpeed) prm.speed = static_cast<float>(speed);
      if (s.pending & kBowedPressure) prm.pressure = static_cast<float>(pressure);
      if (s.pending & kBowedPosition) prm.position = static_cast<float>(position);
    }
    if (terms) compute_bow_terms(s);
  }

  const double os = s.oversampling;
  const double substeps = 16.0 * os;
  const uint64_t count = std::min<uint64_t>(prm.players, 4);
  BlockPitch pitch[4];
  switch (count) {
    case 1: block_pitches<1>(s, time, pitch); break;
    case 2: block_pitches<2>(s, time, pitch); break;
    case 3: block_pitches<3>(s, time, pitch); break;
    case 4: block_pitches<4>(s, time, pitch); break;
    default: break;  // no players
  }
  struct { double e, beta, vel_base, f_max; } held[4];
  for (uint64_t j = 0; j < count; ++j) {
    BowedPlayer& pl = s.players[j];
    const double t = pitch[j].t;
    if (t < 0.0) {
      pl.velocity.step = (0.0 - pl.velocity.value) / substeps;
      pl.force.step = (0.0 - pl.force.value) / substeps;
      pl.smoothing = 1.0;
      pl.nut_delay.step = 0.0;
      pl.bridge_delay.step = 0.0;
      continue;
    }
    const double period = pitch[j].period;
    const double e = std::max(static_cast<double>(prm.position) * period, 4.0);
    const double beta = e / period;
    const double vel_base = prm.speed * s.speed_scale * pl.speed_factor;
    // The pressure picks a force inside the band where the string keeps one slip per
    // period (Helmholtz motion). This loop, with its loss filter and smoothed
    // friction, turns raucous well below the ideal string's limit 2V/beta and slips
    // twice per period well above the ideal lower limit: its band tops out near half
    // the ideal limit (a little more near the bridge, less far from it), lower for a
    // bow of three contact points and the more so the wider they reach against the
    // bridge-side length; the pressure moves the force within the band's upper third.
    // A three-point bow whose gaps are below a fiftieth of the string (a sixth of the
    // bridge-side length at the stock position) slips twice per period at that force
    // and loses its fundamental: it gets half as much again. The gaps count against
    // the string, not the bridge side: a bow as wide farther from the bridge sits as
    // high in its band, and half as much again would drive it sharp. Beyond that the
    // band's top is lower, and a fifth less force keeps a bright string's stroke
    // periodic (a dark string's band sits higher).
    const double x0 = 2.0 * vel_base / beta;
    double top = 0.5 * x0;
    if (s.width_kind == 3) {
      // A wide bow the gap rings hold at 32 samples takes the force of the bow it was
      // asked to be: at its narrower gaps' force a low string's stroke is pressed
      // into several slips a period and reads sharp. Near the stock position, on
      // a string of little loss, it is the other way about: the asked bow's lighter
      // force let the stroke slip twice a period and sound its octave, while the
      // force of the gaps it plays keeps the fundamental. A bright string (20) then
      // traded as many octave notes as it mended, and so did a section of players
      // farther from the bridge (0.18): both keep the asked force.
      const bool capped = prm.width > kWidestNarrow && s.width_samples == 32;
      const double asked_spacing = std::max(32.0, prm.width * period / 4.0);
      const double as_played = capped ? eased(prm.position, 0.07, 0.04) *
                                            (1.0 - eased(prm.position, 0.13, 0.03)) *
                                            (1.0 - eased(prm.loss, 0.06, 0.04)) *
                                            (1.0 - eased(prm.brightness, 10.0, 6.0))
                                      : 0.0;
      const double spacing = !capped         ? static_cast<double>(s.width_samples)
                             : as_played > 0.0 ? asked_spacing + (32.0 - asked_spacing) * as_played
                                               : asked_spacing;
      const double gap = spacing / e;
      const double wide = 0.8 + 0.2 * std::clamp((8.0 - prm.brightness) / 5.0, 0.0, 1.0);
      const double share = spacing / period;
      const double reach = (share - 0.0192) / 0.0024;
      const double narrow = 1.5 - (1.5 - wide) * smooth01(std::clamp(reach, 0.0, 1.0));
      double three = narrow * 0.75 / (1.0 + 3.0 * gap);
      // A lossy string's band floor rises: there a wide bow's lower force slips
      // several times a period and a narrow one's turns raucous. Towards a loss of
      // 0.3 the three points take six tenths of the single point's force with gaps
      // of a fortieth of the string or more, rising to 1.2 at gaps of a two-hundredth,
      // and half as much again towards the loss's end. The gaps the bow's width asks
      // for set it: where they round down, or the gap rings hold them to 32 samples,
      // the narrower gaps' force would press the string too hard. A narrow bow on a
      // lossy string (`narrow_lossy`) takes the narrowest gaps' force whatever their
      // share of the string: at width 0.05 (gaps of an eightieth) most strings slipped
      // twice a period and sounded their octave with less.
      const double lossy = eased(prm.loss, 0.05, 0.25);
      if (lossy > 0.0) {
        const double asked = std::max(share, static_cast<double>(prm.width) / 4.0);
        const double spent = 1.0 + 0.5 * eased(prm.loss, 0.3, 0.19);
        // A wide bow whose gaps the rings hold narrower than asked (at 32 samples, or
        // at one) turns irregular at the floor of its width and reads sharp or flat:
        // with gaps of a twentieth of the string it takes half the single point's.
        const bool held = capped ? spacing > 32.0
                                 : prm.width > kWidestNarrow && s.width_samples == 1 &&
                                       prm.width * period / 4.0 > 1.0;
        const double narrowed = held ? 0.1 * eased(asked, 0.025, 0.025) : 0.0;
        double floor = (0.6 - narrowed + 0.6 * eased(0.025, asked, 0.02)) * spent;
        floor += std::max(1.2 * spent - floor, 0.0) * s.narrow_lossy;
        // A wide bow there slips twice a period at its floor and sounds its octave, and
        // where its gaps are two or three samples it jumped to another mode (width 0.1
        // at a loss of 0.3: 45 octave notes and 17 out, some by several semitones).
        // Seven tenths of the single point's force keeps one slip: in full towards a
        // loss of 0.3 as the narrow bow's floor rises, up to a width of 0.12 and gone
        // by 0.2, from 0.12 to 0.14 of the string and gone by 0.09 and 0.2, and on
        // strings up to a brightness of 8, gone by 14 (a bright string at that force
        // jumped modes the more). Strings below 100 Hz keep the floor: pressed so hard
        // they lost their octave but read 3 to 9 cents off.
        if (prm.width > kWidestNarrow) {
          const double wide_lossy =
              eased(prm.loss, 0.15, 0.15) * (1.0 - eased(prm.loss, 0.3, 0.1)) *
              eased(prm.position, 0.09, 0.03) * (1.0 - eased(prm.position, 0.14, 0.06)) *
              (1.0 - eased(prm.width, 0.12, 0.08)) * (1.0 - eased(prm.brightness, 8.0, 6.0)) *
              eased(s.frequency, 100.0, 30.0);
          floor += std::max(0.7 * spent - floor, 0.0) * wide_lossy;
          // As that share fades, at a loss of 0.4 the floor (0.76 of the single point's)
          // left the stroke slipping twice a period again (width 0.09: 33 octave notes and
          // 20 out, some by a semitone or more). Nine tenths keeps one slip, as the floor
          // itself has it from 0.45 on: in full at 0.4, gone by 0.35 and 0.45, up to a
          // width of 0.1 and gone by 0.12 (wider bows there traded octave notes for notes
          // a few cents flat), over the same positions and strings, on strings up to a
          // brightness of 20 (there it took 36 octave notes and 19 out to 4 and 10), gone
          // by 24 (where it sounded more octave notes).
          const double wide_spent =
              eased(prm.loss, 0.35, 0.05) * (1.0 - eased(prm.loss, 0.4, 0.05)) *
              eased(prm.position, 0.09, 0.03) * (1.0 - eased(prm.position, 0.14, 0.06)) *
              (1.0 - eased(prm.width, 0.1, 0.02)) * (1.0 - eased(prm.brightness, 20.0, 4.0)) *
              eased(s.frequency, 100.0, 30.0);
          floor += std::max(0.9 - floor, 0.0) * wide_spent;
        }
        // Past a loss of 0.3 a narrow bow's three points at that floor hold the string
        // still (none of them ever slips, and the note is silent), and a little less
        // turns them raucous: at 0.4 they take 1.08 of the single point's force, falling
        // to 0.96 by 0.45, before the band's top comes down at the loss's end (1.07 of
        // it at 0.49; a tenth more and width 0.05 is held again). Just past the stock
        // position the band sits higher: from 0.16 to 0.2 of the string they take 0.17
        // more (with less, strokes there slipped twice a period), none from 0.3 on.
        if (prm.width <= kWidestNarrow && prm.loss > 0.3f) {
          const double past =
              eased(prm.position, 0.12, 0.04) * (1.0 - eased(prm.position, 0.2, 0.1));
          const double target = (1.0 + 0.17 * past) * (1.08 - 0.12 * eased(prm.loss, 0.4, 0.05)) /
                                (1.0 - 0.1 * eased(prm.loss, 0.45, 0.04));
          floor += (target - floor) * eased(prm.loss, 0.3, 0.1);
        }
        three += (floor - three) * lossy;
      }
      top *= three;
    }
    const double hold = bridge_hold(beta, prm.loss);
    const bool one = s.width_kind == 1;
    const double held_share = floor_hold(beta, prm.position, prm.loss, one);
    const double past_share = one ? past_hold(prm.position, prm.loss)
                                  : short_hold(prm.position, prm.loss, prm.width);
    const double f_max = top / 1.5 * s.force_shape * pl.pressure_factor * pl.grip * hold *
                         std::min(held_share, past_share);
    // The correction's smoothing spans a fixed share of the period (the share a C4
    // has at 48 kHz): a fixed number of samples would sharpen the friction of low
    // strings and blur that of high ones until neither keeps a steady pitch. Near
    // the bridge a light or slow bow would smooth the correction over longer than
    // the bridge side's round trip, and the slip's corner would come back before
    // the bow has let go of it: there it spans a third of that trip at most.
    double span_smooth = period * kSmoothingShare * std::clamp(2.0 / f_max, 0.05, 20.0);
    if (hold < 1.0) span_smooth = std::min(span_smooth, e / 3.0);
    pl.smoothing = 1.0 - exp_fast(-1.0 / std::max(span_smooth, 0.05));
    held[j] = {e, beta, vel_base, f_max};
  }
  // The rest of a player's block waits on its smoothing and its follower's
  // sums: taken once every player's smoothing is under way, the players'
  // chains overlap.
  for (uint64_t j = 0; j < count; ++j) {
    BowedPlayer& pl = s.players[j];
    const double t = pitch[j].t;
    if (t < 0.0) continue;
    const double f = pitch[j].f, period = pitch[j].period;
    const double filter_delay = pitch[j].filter_delay;
    const auto [e, beta, vel_base, f_max] = held[j];

    const double a = std::max<double>(prm.attack, 0.001);
    double velocity = vel_base * smooth01(t / a) * pitch[j].wobble;
    // Once the bite's share has fallen below 2^-54 (and ln(bite - 1) < bite - 1) it
    // no longer moves the sum: skip its exponential.
    const double fall = 2.0 * t / a;
    const double bite =
        fall > 38.0 + (prm.bite - 1.0) ? 1.0 : 1.0 + (prm.bite - 1.0) * exp_fast(-fall);
    double force = f_max * std::max(smooth01(t / (a * (1.0 + prm.settle))), 0.15) * bite;
    // The velocity's wobble factor, less one.
    if (s.wobble_force != 0.0) force *= 1.0 + s.wobble_force * (pitch[j].wobble - 1.0);
    if (pl.change_period > 0.0) {
      const double q = pl.change_elapsed + t;
      const double n = std::floor(q / pl.change_period);
      if (n - 2.0 * std::floor(n * 0.5) != 0.0) velocity = -velocity;  // odd n: fmod(n, 2) exactly
      const double into = q - n * pl.change_period;
      const double b = std::min(into, pl.change_period - into);
      if (t > 0.06 && b < 0.03) velocity *= sin_fast_any(b * kPi / 0.06);
    }
    double bowing = 1.0;  // 1 while bowed, falling to 0 as the release lifts the bow
    if (s.released) {
      const double elapsed = time - s.release_time;
      if (elapsed > 0.0) {
        bowing =
            0.5 +
            0.5 * cos_fast_any(kPi * std::min(elapsed / std::max<double>(prm.release, 0.001), 1.0));
        velocity *= bowing;
        force *= bowing;
      }
    }
    // The attack's pitch is the bow's, not the string's: follow only the steady stroke.
    const bool steady = bowing == 1.0 && t > 2.0 * a * (1.0 + prm.settle);
    const double wait = beta < 0.065 ? std::min(100.0 / f, 0.5) : 100.0 / f;
    // Only where the follower compares several periods (below 256 substeps) is a
    // repeat within one heard as the note: a longer string's octave stroke reads in
    // tune and is left as it is.
    pl.held_for = pl.slips > 0 ? 0.0 : pl.held_for + substeps;
    const bool parted = (s.part_watch && beta < 0.076 && period < 256.0) || s.lowest_watch;
    const bool octave = s.octave_watch && (s.width_kind == 1 || beta < 0.076);
    if (parted || octave) part_sums(pl, period, substeps);
    govern_force(pl, s, steady && t > 2.0 * a * (1.0 + prm.settle) + wait, period, substeps,
                 beta < 0.076, parted, octave);
    // Near the bridge the slip's corner is sharp and the pickup rich in upper
    // partials, which the follower's two-point reads delay by other than their
    // offset: over one short period that holds the string a few cents sharp. There
    // the follower (and the hand, which reads the same lag) compares as many whole
    // periods as span 256 substeps. So it does out to a tenth of the loop for a very
    // lossy string held at its floor near the bridge: over two periods it left the
    // top strings 2 to 3 cents flat at the highest losses.
    // A narrow three-point bow on a very lossy string: one period to the next its
    // stroke differs enough that the follower held it 2 to 3 cents flat over one, so it
    // compares 256 substeps' worth and at least two periods.
    const bool floored = prm.loss >= 0.35 && prm.position < 0.06 && s.width_kind == 1;
    // Not so where a bow wider than 0.05 has gaps of one sample (the top strings) from a
    // loss of 0.45 on: over two periods those read 14 to 35 cents sharp.
    const bool one_gap = s.width_samples == 1 && prm.width > 0.05f && prm.loss >= 0.45f;
    const bool narrow_spent =
        s.width_kind == 3 && prm.width <= kWidestNarrow && prm.loss >= 0.4f && !one_gap;
    // So does a wide one within 0.1 of the bridge of a lossy string, whose steady strokes
    // over one period it held 2 to 3 cents flat (position 0.09, loss 0.45, width 0.15:
    // 41 notes out); nearer the bridge it compares that many already.
    const bool wide_short = s.width_kind == 3 && prm.width > kWidestNarrow &&
                            prm.position < 0.1f && prm.loss >= 0.2f && beta >= 0.076;
    const double several = floored ? 0.1 : 0.076;
    const bool held = s.held_wait && pl.held_for > 1.5 * period;
    if (s.phase_watch) {
      tone_sums(pl, s.frequency, time, os * sr, period, substeps);
      if (j > 0 && steady) heard_lag(pl, s.players[0], period, substeps);
    }
    // Two periods back only for three-point bows from a loss of 0.2: the note start
    // clears the rings that far.
    follow_period(pl, steady && !held, period, substeps, f, s.follow_hurry,
                  beta < several || narrow_spent || wide_short ? 256.0 : 64.0, s.shortest_tune,
                  narrow_spent || wide_short ? 2.0 : 1.0);
    // The friction's own delay goes with the bow: a lifted bow leaves the free
    // loop, tuned by its linear delays alone.
    const double span = (2.0 * s.width_kind - 2.0) * s.width_samples;
    const double loop = period * (1.0 + (pl.tune - 1.0) * bowing);
    const double limit = static_cast<double>(pl.mask) - 2.0;
    const double g = std::min(std::max(loop - e - filter_delay - span -
                                           bowing * 0.4 * std::sqrt(1.0 / pl.smoothing - 1.0),
                                       2.0),
                              limit);
    const double e_read = std::min(e, limit);
    pl.velocity.step = (velocity - pl.velocity.value) / substeps;
    pl.force.step = (force - pl.force.value) / substeps;
    pl.noise_scale = std::clamp(std::sqrt(std::sqrt(2.0 / std::max(force, 1e-6))), 0.25, 4.0);
    if (pl.nut_delay.value < 2.0) {
      pl.nut_delay.value = g;
      pl.bridge_delay.value = e_read;
    }
    pl.nut_delay.step = (g - pl.nut_delay.value) / substeps;
    pl.bridge_delay.step = (e_read - pl.bridge_delay.value) / substeps;
  }
}

}  // namespace

BowedPlayer bowed_player_new(uint64_t length, uint64_t gap_length) {
  uint64_t size = 1;
  if (length >= 2) {
    while (size < length) size <<= 1;
  }
  uint64_t gap_size = 32;
  while (gap_size < gap_length) gap_size <<= 1;
  BowedPlayer p;
  p.ring_a.assign(size, 0.0);
  p.ring_b.assign(size, 0.0);
  p.mask = size - 1;
  p.gaps.assign(4 * gap_size, 0.0);
  p.gap_mask = static_cast<uint32_t>(gap_size - 1);
  return p;
}

std::vector<BowedSection> bowed_pool_new(double sample_rate, uint64_t count) {
  const uint64_t length = saturate_cast<uint64_t>(std::floor(sample_rate / kLowestHz)) + 8;
  const uint64_t gap_length =
      saturate_cast<uint64_t>(std::ceil(kWidestBow * sample_rate / kLowestStart / 4.0));
  std::vector<BowedSection> pool(count);
  for (auto& s : pool) {
    s.sample_rate = sample_rate;
    for (auto& p : s.players) p = bowed_player_new(length, gap_length);
  }
  return pool;
}

void bowed_section_start(BowedSection& s, const BowedParams& asked, double f0, double onset) {
  const double sr = s.sample_rate;
  s.active = true;
  s.params = asked;
  s.nearest_position = nearest_playable(asked);
  s.params.position = std::max(asked.position, s.nearest_position);
  const BowedParams& params = s.params;
  const double f = std::isnan(f0) ? kLowestStart : std::max(f0, kLowestStart);
  s.frequency = f;
  s.onset = onset;
  s.released = false;
  s.bend = 0.0f;
  s.target_speed = s.target_pressure = s.target_position = 0.0f;
  s.pending = 0;
  s.countdown = 0;

  uint32_t rng = low32(onset * sr) * 0x9E3779B9u ^
                 low32(std::clamp(16.0 * f, 0.0, 4294967295.0)) * 0x85EBCA6Bu ^ 0x3C6EF372u;
  if (rng == 0) rng = 1;

  s.oversampling = sr / f < 48.0 ? 4 : sr / f < 96.0 ? 2 : 1;
  const double v = s.oversampling * sr;
  s.reflection = 1.0 - static_cast<double>(params.loss);
  s.reflection_soft = 1.0 - static_cast<double>(params.loss) / 3.0;

  const uint64_t n = saturate_cast<uint64_t>(std::round(params.width * v / f / 4.0));
  if (n > 0) {
    s.width_kind = 3;
    s.width_samples = std::min<uint64_t>(n, whole_gaps(params) ? s.players[0].gap_mask + 1 : 32);
  } else {
    s.width_kind = 1;
    s.width_samples = 1;
  }
  compute_bow_terms(s);
  // A string shorter than the bow's contact span would be held at its shortest
  // nut side and play sharp: narrow the span for this note instead.
  if (s.width_kind == 3) {
    const double period = v / f;
    const double e = std::max(static_cast<double>(params.position) * period, 4.0);
    const double w = kTwoPi * f / v;
    const double keep = 1.0 - s.brightness_coeff;
    const double filter_delay = std::atan2(std::sin(w) * keep, 1.0 - std::cos(w) * keep) / w;
    while (s.width_samples > 0 && period - e - filter_delay - 4.0 * s.width_samples < 4.0)
      --s.width_samples;
    if (s.width_samples == 0) {
      s.width_kind = 1;
      s.width_samples = 1;
    }
    set_point_shares(s);
  }

  // The friction's grip falls from its sticking to its sliding value over slip
  // speeds of about a tenth, whatever the bow's speed. A string that loses much of
  // its wave at each end, or a dark one bowed near the bridge (whose corner needs
  // the partials its loss filter takes), is kept in a steady stroke only by that
  // fall, so the slip, about the bow's speed over its distance from the bridge,
  // must stay near it: the bow moves no faster than such a slip allows (the bow
  // force follows the speed), and the string is heard as much louder, so the note
  // keeps its level and still follows live changes of the speed. The slip allowed
  // falls steeply with the loss above 0.3 and with the share of the partials up to
  // a third of the bridge side's that the filter keeps; a three-point bow on a
  // string darker than 8 slips twice per period unless it moves slower still.
  // Nearer the bridge than these strings (0.07 for a lossy one, 0.01 for a dark
  // one) a slower bow does not steady the stroke, and it keeps its speed, as
  // every other string does. A dark one's slow bow comes in over no more than a
  // quarter of a hundredth: half eased in at 0.015, the low strings of the stock
  // string turned raucous and the hand eased them to its floor (key 24 read 60
  // cents sharp). The bridge side is never shorter than four samples,
  // so a short string is bowed as far from its bridge as those samples reach.
  const double p = std::max<double>(params.position, 4.0 * f / v);
  const double loss = params.loss;
  const double kept = 6.07 * p * params.brightness / s.bow_scale;
  const double lossy_slip = 2.5 * std::pow(0.305 / loss, 2.9);
  const double dark_slip =
      std::max(std::min(2.5 * kept + 8.0 * std::max(kept - 1.22, 0.0), 5.0), 2.5) *
      (1.0 + 3.0 * std::pow(std::max(kept - 2.0, 0.0), 2.0));
  // A slip allowed only where `x` is above `from`, in full above `to`.
  auto within = [](double slip, double x, double from, double to) {
    const double share = eased(x, from, to - from);
    return share > 0.0 ? slip / share : std::numeric_limits<double>::infinity();
  };
  const double narrow_slip = s.width_kind == 3 ? within(1.67, -params.brightness, -8.0, -5.0)
                                               : std::numeric_limits<double>::infinity();
  // A lossy string bowed at one point from 0.06 out takes its slow bow in full by
  // 0.0675: eased in over to 0.075, a bow at 0.07 was too fast for the low strings,
  // whose stroke lost its repeat and read 2 to 28 cents sharp. A top string whose
  // bridge side the floor lifts there keeps the longer ease: there key 91 at 22.05 kHz
  // turned irregular with the shorter one.
  const double lossy_full = s.width_kind == 1 && params.position >= 0.06f ? 0.0675 : 0.075;
  const double fastest = p * std::min({within(lossy_slip, p, 0.06, lossy_full),
                                       within(dark_slip, p, 0.01, 0.0125), narrow_slip});
  s.speed_scale = params.speed > fastest ? fastest / params.speed : 1.0;
  const double own_speed = s.speed_scale;
  // Nearer the bridge than that a very lossy string bowed at full speed slips many
  // times a period (its pickup repeats after a tenth of one as closely as after
  // one) and sounds a pitch of its own: from a loss of 0.4 on it is bowed slower, at
  // half the speed from 0.47, in full within 0.05 of the bridge.
  s.speed_scale *= 1.0 - 0.5 * eased(loss, 0.4, 0.07) * eased(0.06, p, 0.01);
  // A three-point bow short of the stock position on a string of a loss near 0.3, at
  // the speed its slip allows, slipped two or three times a period, irregularly on the
  // low strings, and sounded its octave elsewhere (position 0.09, loss 0.3: 31 notes
  // out at width 0.05, 19 at 0.15); six tenths of that speed keeps one slip. A narrow
  // bow takes it from 0.06 out (at 0.06 it put more notes out), gone by the stock
  // position; a wide one from 0.045 to 0.09, gone by 0.1, and from a loss of 0.25 (at
  // 0.1 and at a loss of 0.25 it sounded more octave notes). It is gone by a loss of
  // 0.35, where the narrow bow at 0.09 put 10 notes out with it, 3 without.
  if (s.width_kind == 3 && params.position < 0.12f && loss >= 0.2) {
    const double x = params.position;
    const double reach = params.width > kWidestNarrow
                             ? eased(x, 0.045, 0.015) * (1.0 - eased(x, 0.09, 0.01))
                             : eased(x, 0.06, 0.03) * (1.0 - eased(x, 0.09, 0.03));
    const double lossy = params.width > kWidestNarrow ? eased(loss, 0.25, 0.05)
                                                      : eased(loss, 0.2, 0.1);
    s.speed_scale *= 1.0 - 0.4 * lossy * (1.0 - eased(loss, 0.3, 0.05)) * reach;
  }
  // A single point 0.05 to 0.065 of the string out on a string of loss 0.25 to 0.3
  // and brightness 5 to 20 slipped twice a period and sounded its octave at 8 to 57 of
  // the 80 notes while the hand sought its band; held at any one force, at full speed,
  // a dozen or more turned irregular. At six tenths of the speed the band of one slip
  // widens (0.75 to 0.85 of the force at 0.06 and a loss of 0.3; 0.05 wide at 0.05),
  // and the hand holds its middle, which rises with the position and falls with the
  // loss (0.7 at 0.05 and 0.8 at 0.06 on a loss of 0.3, 0.9 at 0.06 on 0.25), and
  // moves with the brightness, down on a dark string and up on a bright one (0.67 at
  // 0.05 on brightness 5, where 0.7 left 25 notes out and 0.6 30; 0.73 on 20). A top
  // string whose bridge side the floor lifts by more than a quarter keeps its speed
  // and the hand: slowed, key 104 at 22.05 kHz stuck 22 cents flat. It reaches on to
  // 0.07 where the held band (below) does not (there, at 0.065 and 0.07, up to 52
  // notes sounded their octave or up to 18 were out): its middle near 0.95 at 0.065
  // and 1 at 0.07 on a loss of 0.25 (a tenth more put 33 to 35 out). Brighter than 14
  // it ends at 0.065 (at 0.07 on 20, in tune at full speed, key 91 at 22.05 kHz read out).
  const float nearest_bright = slow_band_brightest(params.loss);
  const bool slow_band = s.width_kind == 1 && params.loss >= 0.245f && params.loss <= 0.305f &&
                         params.position >= 0.035f &&
                         (params.position < 0.065f ||
                          (params.position <= (params.brightness <= 14.0f ? 0.0705f : 0.0655f) &&
                           (params.loss < 0.29f || params.brightness < 6.0f))) &&
                         params.brightness >= 5.0f &&
                         params.brightness <= (params.position < 0.04f ? nearest_bright : 20.0f) &&
                         p <= 1.25 * params.position;
  // Nearer the bridge, from 0.04 to 0.05, every note passed from its octave to no
  // steady pitch near 0.55 of the force at full speed, with no band between, and at six
  // tenths of the speed 14 or more turned irregular. At 0.35 of the speed, held from the
  // start, the band of one slip is back (0.66 to 0.73 at 0.045 on a loss of 0.3, 50
  // octave notes to none), and it no longer moves with the loss (0.68 to 0.76 on 0.25):
  // the speed eases down from 0.05 to 0.045, the loss's share of the band with it.
  // From 0.035 to 0.04 on a string of brightness up to 8 the band rises as the bridge
  // nears (0.72 to 0.76 at 0.035, 30 to 44 octave notes to 1 or 2). A brighter string
  // keeps it up to 14 at a loss of 0.25 (35 to 44 octave notes to 0 to 3; 18.5 left 4
  // out), less as the loss grows, down to 8 by 0.29 (just past that line, 14 at 0.26
  // and 11 at 0.285 left 3 out, 14 at 0.28 5 octave notes); at a loss of 0.3 a brighter
  // one has none, every note passing from its octave to out of tune.
  // By 0.03 it is gone on every string: held anywhere from 0.4 to 1.2 of the force at
  // 0.2 to 1 of the speed, 14 or more notes sounded their octave or 8 slipped out.
  const double toward = params.position < 0.05f ? eased(params.position, 0.045, 0.005) : 1.0;
  if (slow_band)
    s.speed_scale = std::min(s.speed_scale, params.position < 0.05f ? 0.35 + 0.25 * toward : 0.6);
  // A narrow bow 0.025 to 0.035 of the string out, 0.015 to 0.03 wide, on a string of
  // little loss and brightness 8 slipped four or five times a period and sounded its
  // octave at 39 to 54 of the 80 notes; at 0.4 to 0.8 of the speed the hand still left
  // 34 to 51, and held at 0.4 the band of one slip was a tenth of the force wide. At
  // three tenths of the speed held at 1.2 to 1.4 of the force it slips once (at the
  // force itself 40 notes sounded their octave, from 1.6 on some slipped out of tune):
  // the hand holds 1.3. So it does from a loss of 0.03 (33 octave notes at the bow's
  // speed); past 0.05 the band falls with the loss (1.1 at 0.1 turned 57 octave notes
  // to none, where 1.3 left two low strings flat; 1.02 at 0.12). By 0.15 no force
  // keeps every note in tune (0.9 to 1: five to eight out; 1.3 held most still).
  // Darker or brighter, from 5 to 20, the same bow sounded its octave at up to 65
  // notes (48 to 60 at a loss of 0.1), and the band lies a tenth higher than at 8 (at
  // 0.1, 1.1 left up to 14 octave notes and 1.2 none), in full from 1.5 off 8. Off 8
  // it stops at a loss of 0.1: at 0.12 no held force kept the narrowest bow (0.015) in
  // tune (4 to 16 notes out, 2 to 18 cents off), where the hand leaves 0 to 2 out.
  const bool off_eight = params.brightness < 7.5f || params.brightness > 8.5f;
  const bool slow_narrow = params.width >= 0.015f && params.width <= 0.0305f &&
                           params.position >= 0.025f && params.position <= 0.0355f &&
                           params.loss >= 0.0295f &&
                           params.loss <= (off_eight ? 0.1005f : 0.1205f) &&
                           params.brightness >= 5.0f && params.brightness <= 20.0f;
  if (slow_narrow) s.speed_scale *= 0.3;
  // The low strings (below 80 Hz) of a single point 0.0275 to 0.0325 of the string
  // out, on a string of loss 0.12 to 0.18 and brightness 7.5 to 11, found no band at
  // the bow's speed: the hand left most of them slipping twice a period in their
  // octave (0.03, brightness 8, loss 0.15: all 15). At 0.45 of the speed their slip
  // allows, held from the start, the band of one slip spans some 0.75 to 0.8 of the
  // force there, rising with the position and falling with the loss, and the hand
  // holds its middle (at 0.6 of the speed and 0.8 of the force, 33 of these 405 notes
  // slipped out of tune). So it does from a brightness of 5 (at 5 to 7, 14 or 15 of
  // them sounded their octave at 0.0275 and a loss of 0.12) to 14, where on a string
  // of little loss the band has risen by a twentieth (at 0.0325 and 0.12, 0.775 left
  // six low strings sharp; on a loss of 0.18, 0.825 put four out).
  const bool slow_low = s.width_kind == 1 && f < 80.0 && params.loss >= 0.12f &&
                        params.loss <= 0.18f && params.position >= 0.0275f &&
                        params.position <= 0.0325f && params.brightness >= 5.0f &&
                        params.brightness <= 14.0f;
  if (slow_low) s.speed_scale *= 0.45;
  // A single point 0.07 to 0.1 of the string out on a dark string (brightness 3 to
  // 4.5) of loss 0.22 to 0.35 slipped irregularly or sounded its octave while the
  // hand sought its band (brightness 3: 24 to 56 of the 80 notes out at 0.07 and
  // 0.08). At 0.45 of the speed, held from the start, the band of one slip is back,
  // some 0.15 of the force wide, and the hand holds its middle: near 0.97 on a loss of
  // 0.25, falling with the loss nearer the bridge (0.85 to 0.9 at 0.08 on 0.35, 0.9 at
  // 0.07 on 0.3) but not by 0.1 (0.95 to 1.05 on 0.35). By 0.06 it is gone (held from
  // 0.85 to 1.05, 42 to 75 notes out from a loss of 0.3). Past a loss of 0.355 the band
  // turns and rises with the loss (held so on 0.37 at 0.07 and 0.08, 10 to 26 notes
  // were out or up to 62 in their octave), by some 0.075 of the force for each
  // hundredth of loss (0.8 to 0.85 at 0.07 on 0.36, 0.95 to 1 on 0.38; 0.85 to 0.95 and
  // 1 to 1.1 at 0.08): held there the bow keeps one slip from 0.07 to 0.09 on a loss of
  // 0.36 and 0.37, where at full speed 7 to 61 notes were out. Lossier, a brighter
  // string keeps one slip at full speed past 0.08 and, from 0.38, past 0.075 (held, on
  // 0.385 and brightness 4, 17 notes were out at 0.08); brightness 3 is held to 0.09. A
  // third of the speed narrowed the band; above 1.05 (the most surveyed at 0.09) it is
  // not held.
  const bool dark_rising = params.loss > 0.355f;
  const float dark_reach =
      dark_rising
          ? 0.0905f - (params.brightness - 2.95f) * std::max(params.loss - 0.37f, 0.0f)
          : 0.1005f;
  const bool slow_dark = s.width_kind == 1 && params.players == 1 &&
                         params.loss >= 0.215f && params.loss <= 0.3825f &&
                         params.position >= 0.0695f && params.position <= dark_reach &&
                         params.brightness >= 2.95f && params.brightness <= 4.55f;
  if (slow_dark) s.speed_scale *= 0.45;
  // A single point 0.025 to 0.07 of the string out on a string of loss 0.04 to 0.1
  // and brightness 7.5 to 11 (the stock string among them), or 7.5 to 20 up to a loss
  // of 0.06, keeps one slip at the bow's own force, but the hand, easing a low string's
  // stroke off (or, on a bright one, pressing it), took it to two slips a period and
  // its octave (up to 10 of the 80 notes at 0.03 to 0.065 on the stock string, up to 17
  // on a brighter one). Held there at full speed a few slipped irregularly out of tune
  // (1.2 of the force put 14 out at 0.03); at half the speed, held from the start, the
  // band of one slip spans 0.95 to 1.2 of the force on the stock string (at 0.9 up to
  // three notes were out or in their octave, at 0.8 and six tenths of the speed 24 to
  // 59), and the hand holds 1.05. At 0.02 that put a low string out; at a loss of 0.08
  // to 0.1 a string brighter than 11 kept its octave at up to 7 notes at 0.065 and
  // 0.07. Surveyed for one player: a section keeps the hand.
  const bool slow_stock = s.width_kind == 1 && params.players == 1 && params.loss >= 0.0395f &&
                          params.loss <= 0.1005f && params.position >= 0.025f &&
                          params.position <= 0.0705f && params.brightness >= 7.5f &&
                          params.brightness <= (params.loss <= 0.0605f ? 20.0f : 11.0f);
  if (slow_stock) s.speed_scale *= 0.5;
  // A single point 0.015 to 0.07 of the string out on a string of 7.5 to 20 and less
  // loss than that, 0.01 to 0.04, sounded its octave at up to 25 of the 80 notes or
  // slipped out of tune at up to 7 while the hand sought its band (on one of 8 to 11,
  // up to 24 and 6). Held at 1.05 of the force at half the speed, low strings still
  // slipped twice a period and read 2 to 11 cents sharp (up to 4 notes at a loss of 0.02
  // to 0.03, 12 at 0.01). Held instead at three tenths of the speed from the start, the
  // band of one slip spans some 1.1 to 1.3 of the force and the hand holds 1.2 (at four
  // tenths, up to 6 notes were out at 0.025 and 0.03 on a loss of 0.01, and 4 at 0.015
  // on 0.039). Surveyed for one player: a section keeps the hand.
  const bool slight_slow = s.width_kind == 1 && params.players == 1 && params.loss >= 0.0095f &&
                           params.loss < 0.0395f && params.position >= 0.0145f &&
                           params.position <= 0.0705f && params.brightness >= 7.5f &&
                           params.brightness <= 20.0f;
  if (slight_slow) s.speed_scale *= 0.3;
  // Short of slow_stock's reach, 0.015 to 0.025 out, such a string of loss 0.04 to 0.05
  // sounded its octave at up to 22 notes or up to 6 were out; slow_stock's half speed
  // and force, held from the start, keep it in tune (at a loss of 0.0525 and 0.02 up to
  // 4 were out).
  const bool slight_near = s.width_kind == 1 && params.players == 1 && params.loss >= 0.0395f &&
                           params.loss <= 0.0505f && params.position >= 0.0145f &&
                           params.position < 0.025f && params.brightness > 11.0f &&
                           params.brightness <= 20.0f;
  if (slight_near) s.speed_scale *= 0.5;
  // A single point 0.035 to 0.065 of the string out on a dark string (brightness 3 to
  // 5) of loss 0.13 to 0.15 slipped twice a period and sounded its octave at 42 to 62
  // of the 80 notes, the hand finding no band (held at the force itself, 59). At 0.45
  // of the speed, held from the start, the band of one slip is a tenth or two of the
  // force wide and rises with the position (some 0.75 to 0.8 at 0.035, 0.8 to 1 at
  // 0.05, 0.95 to 1 at 0.065): the hand holds its middle. So it does at 0.035 and 0.04
  // on a brighter string, up to 11 (there up to 49 notes sounded their octave, at 6.5,
  // and up to 5 were out), where the band rises by a twentieth up to 8 (0.85 to 0.9
  // there at 0.035) and the hand no longer presses an octave stroke. A top string
  // whose bridge side the floor lifts keeps its speed and the hand.
  const bool slow_dim = s.width_kind == 1 && params.loss >= 0.1295f && params.loss <= 0.1505f &&
                        params.position >= 0.0345f &&
                        params.position <= (params.brightness <= 5.0f ? 0.0655f : 0.0405f) &&
                        params.brightness >= 3.0f && params.brightness <= 11.0f &&
                        p <= 1.25 * params.position;
  if (slow_dim) s.speed_scale *= 0.45;
  // A single point 0.07 to 0.115 of the string out on a bright string (9.5 to 25) of
  // loss 0.04 to 0.24 slipped twice a period at the force the hand found, or pressed on
  // (see the octave watch below), and sounded its octave: at 0.09 and 0.1, brightness 20,
  // 10 to 19 of the 80 notes at a loss of 0.08 to 0.12, and past the watch's reach (from
  // a loss of 0.2) 13 to 59 at brightness 11 to 25, up to 26 out. Held from the start
  // at 1.3 of the force every note but a few kept one slip (1.15 left up to 11 in their
  // octave at a loss of 0.08 to 0.1; at 0.2, 1.1 to 1.3 alike); the band rises on a
  // brighter string, to 1.5 at 25 (1.3 left 18 there). Past a loss of 0.2 it starts at
  // 0.085: at 0.075 and 0.235 the held stroke slipped out of tune (14 to 25 notes).
  // From a loss of 0.06 to 0.155 a string of 7.5 to 9.5 takes it too, up to 0.105 (loss
  // 0.1 and 0.15 at 0.09, brightness 8: 11 notes in their octave; held, none); past 0.155
  // at 0.075 the held stroke slipped out (14 notes at 0.2), and short of a loss of 0.06
  // and past 0.105 the hand serves (held at 0.115, 3 out at 0.13 and brightness 7.5).
  const bool held_bright =
      s.width_kind == 1 && params.players == 1 && params.loss >= 0.0395f &&
      params.loss <= 0.2405f && params.position > (params.loss <= 0.2005f ? 0.0705f : 0.0845f) &&
      params.position <= (params.brightness < 9.5f ? 0.1055f : 0.1155f) &&
      params.brightness >= (params.loss >= 0.0605f && params.loss <= 0.155f ? 7.5f : 9.5f) &&
      params.brightness <= 25.0f;
  // A single point 0.03 to 0.1 of the string out on a dark string (brightness 1 to
  // 2.5) of little loss (up to 0.05) slipped irregularly, an extra slip now and then
  // pulling the low strings a few cents sharp (brightness 2 at 0.06 and a loss of 0.01:
  // 17 of 80 notes out; at 0.09 and 0.1 up to 34), the hand finding no band. At three
  // tenths of the speed, held from the start, the band of one slip spans 0.6 to 1.1 of
  // the force (at half the speed, on a string of 1, 0.6 to 0.7; at full speed none
  // there), and the hand holds 0.8. Nearer the bridge the slow bow does not steady it
  // (at 0.01 and 0.02 up to 38 out, at 0.03 on a string of 2.4, 6); on a lossier string
  // at 0.09 it sounded its octave (1.5 at a loss of 0.075: 24 notes). Surveyed for one
  // player.
  const bool dusk_held = s.width_kind == 1 && params.players == 1 && params.loss <= 0.0505f &&
                         params.brightness >= 0.95f && params.brightness < 2.5f &&
                         params.position >= (params.brightness <= 2.25f ? 0.0295f : 0.0345f) &&
                         params.position <= 0.1005f;
  // So does a string of 2.5 to 3 from 0.035 (brightness 2.5 at 0.09 and a loss of 0.01
  // to 0.05: 10 to 20 notes out; 3 at 0.06 on 0.01, 11): slowed and held so, at most
  // one was out.
  const bool dim_near_held = s.width_kind == 1 && params.players == 1 &&
                             params.loss <= 0.0505f && params.brightness >= 2.5f &&
                             params.brightness <= 3.05f && params.position >= 0.0345f &&
                             params.position <= 0.1005f;
  // On a loss of 0.05 to 0.1 a string of 1 to 2.5 sounded its octave at 0.035 to 0.06
  // (brightness 2.5 at 0.045 on 0.0875: 38 notes) or slipped out of tune farther out
  // (1.5 at 0.09 on 0.075: 11; 1 at 0.075 on 0.1: 16). Slowed so, its band of one slip
  // rises with the position: held at 0.8 up to 0.06 and on to the force itself by 0.09,
  // at most two were out and two in their octave (but four low strings at 0.0825 on a
  // string of 1 and loss 0.0875; at 0.09 on 2.5 and 0.1, in tune at full speed, key 43
  // read 6 cents flat); at 0.03 a string of 1 slipped out (46 to 52 from 0.0875).
  const bool dim_near_lossy = s.width_kind == 1 && params.players == 1 &&
                              params.loss > 0.0505f && params.loss <= 0.1005f &&
                              params.brightness >= 0.95f && params.brightness <= 2.55f &&
                              params.position >= 0.0345f && params.position <= 0.1005f;
  if (dusk_held || dim_near_held || dim_near_lossy) s.speed_scale *= 0.3;
  // Past them, from 0.1 to 0.4 of the string, on a loss of up to 0.2, a string of 1 to
  // 2.5 stuck for some periods between slips or slipped irregularly at the bow's speed
  // (0.105 to 0.2 of the string: up to 35 of 80 notes out, most of them a few cents
  // flat or sharp), where the hand finds no band. At four tenths of the speed, the hand
  // left free, at most two are out nearly everywhere; at 0.45 and on a lossier string
  // (0.25) the slower bow put low strings out or into their octave. Surveyed for one
  // player.
  const bool dusk_slow = s.width_kind == 1 && params.players == 1 && params.loss <= 0.2005f &&
                         params.brightness >= 0.95f && params.brightness < 2.55f &&
                         params.position > 0.1005f && params.position <= 0.4005f;
  if (dusk_slow) s.speed_scale *= 0.4;
  // The low strings (below 115 Hz) of a three-point bow 0.09 to 0.13 wide, 0.115 to
  // 0.15 of the string out, brightness 7.5 to 14, on a string of loss 0.25 to 0.35,
  // slipped twice a period and sounded their octave (6 to 20 of the 20). At three
  // tenths of the speed the band of one slip was a few hundredths of the force wide at
  // the stock position and gone nearer the bridge or on a brighter string; at a fifth
  // of it, held from the start with the hand off, it spans some 1.6 to 2.0 of the force
  // up to a loss of 0.3. Past 0.3 it falls fast (at 0.35 a fifth of the speed stuck from
  // 1.6 on, three tenths kept one slip from 1.3 to 1.7), so there the bow speeds up and
  // its force falls towards 1.5 at 0.35 (0.08 more or less force holds them alike).
  // Nearer the bridge the band narrows (at 0.09 no one force holds it). On a darker
  // string, down to 5 at a loss of up to 0.3 (15 to 20 of the 20 in their octave), it
  // rises with the position at 5 (1.8 to 2.1 at 0.115, 2.0 to 2.2 and up at 0.15, where
  // 1.9 put up to 16 out of tune) and spans 1.7 to 2.1 or more at 6 and 7, so the held
  // force eases up below 7.5. The same holds on to a loss of 0.4 and on a string as
  // bright as 20 (there, at its own speed, 10 to 20 of the 20 were out or in their
  // octave from 0.35 on): at 0.4 the band has narrowed to some 1.1 to 1.2 at four
  // tenths of the speed, its fall easing off. At 0.42 no one force held it (0.94 kept 2
  // to 6 in their octave, 1.15 put most flat at 0.12).
  const double over_loss = std::max(static_cast<double>(params.loss) - 0.3, 0.0);
  const double past_wide = std::max(static_cast<double>(params.loss) - 0.35, 0.0);
  // On a loss near 0.3 and brightness 5.75 to 11 the same holds the low strings of a
  // bow as wide as 0.17 (0.15 at 0.135, brightness 8: 16 in their octave, all below key
  // 48, none once slowed; past a loss of 0.305 from brightness 7.45, as below).
  const bool wide_low_wider = params.players == 1 && params.loss >= 0.2745f &&
                              params.loss <= 0.3255f &&
                              params.brightness >= 5.745f && params.brightness <= 11.05f;
  const bool slow_wide = s.width_kind == 3 && f < 115.0 && params.width >= 0.0895f &&
                         params.width <= (wide_low_wider ? 0.1705f : 0.1305f) &&
                         params.loss >= 0.245f &&
                         params.loss <= 0.405f && params.position >= 0.1145f &&
                         params.position <= 0.1505f &&
                         params.brightness >= (params.loss <= 0.305f ? 4.95f : 7.45f) &&
                         params.brightness <= 20.05f;
  if (slow_wide) s.speed_scale *= 0.2 + 2.0 * over_loss;
  // A wide three-point bow (0.09 to 0.155) 0.0825 to 0.1 of the string out on a string
  // of loss 0.3 to 0.35 and brightness 5 to 11 slipped two or three times a period and
  // sounded its octave, or its low strings slipped irregularly, while the hand sought
  // its band (width 0.1 there: 17 to 37 of the 80 notes out, up to 55 in their octave).
  // At three tenths of the speed its slip allows, held from the start, the band of one
  // slip is back near 1.5 of the force (1.4 to 1.9 at width 0.1), and the hand holds it.
  // A wider bow on a string brighter than 5 finds it lower as the loss falls, near 1.25
  // at width 0.15 on a loss of 0.3 (1.1 to 1.4; 1.5 put up to 32 notes out there). Nearer
  // the bridge the held stroke sticks (0.075 on a loss of 0.35: 48 to 50 out), so it does
  // at 0.11 on 0.325 (up to 19); a bow of 0.2 found no such band, nor did a brighter string
  // at a loss of 0.25 (8 and 11: up to 33 out). Surveyed for one player.
  const bool wide_short_held = s.width_kind == 3 && params.players == 1 &&
                               params.width >= 0.0895f && params.width <= 0.155f &&
                               params.loss >= 0.295f && params.loss <= 0.355f &&
                               params.position >= 0.0825f && params.position <= 0.1005f &&
                               params.brightness >= 4.95f && params.brightness <= 11.05f;
  if (wide_short_held) s.speed_scale = 0.3 * own_speed;
  // A narrow three-point bow (0.03 to 0.08 wide) 0.07 to 0.09 of the string out on the
  // lossiest strings (0.48 to 0.49), brightness 5 to 11, at the speed its slip allows and
  // with the hand seeking its band, was held still by the force or slipped irregularly
  // (53 to 78 of the 80 notes out, fewer at 0.0825 on 0.48). Half as fast again, held
  // from the start at its band's middle, it keeps one slip (up to 15 out, most of them
  // top strings, and up to 6 in their octave). The band is narrow: the force the string
  // takes there rises with the position (near 0.72 of the bow's to 0.075, 0.8 from 0.08
  // to 0.085, 0.9 at 0.09; at 0.07 and its own speed 0.68 put 4 notes out, 0.76 put
  // 73), the later the wider the bow, and falls with the width at 0.07 (0.64 at 0.08
  // wide). At 0.0675 none held it (52 to 65 out from 0.64 to 0.72).
  const bool narrow_lossiest = params.width >= 0.0295f && params.width <= kWidestNarrow &&
                               params.players == 1 && params.loss >= 0.4775f &&
                               params.position >= 0.0695f && params.position <= 0.0905f &&
                               params.brightness >= 4.95f && params.brightness <= 11.05f;
  if (narrow_lossiest) s.speed_scale = std::min(1.5 * s.speed_scale, 1.0);
  // A wide three-point bow (0.14 to 0.155) 0.08 to 0.09 of the string out on a string
  // of loss 0.445 to 0.465, brightness 5 to 11, slipped two or three times a period and
  // sounded its octave with the hand pressing at the bow's force (width 0.15 on a loss
  // of 0.45: 11 notes out and 11 in their octave at 0.08, 15 out at 0.09). Held from the
  // start at its own speed the band of one slip is back, a few hundredths of the force
  // the string takes wide and rising with the position (near 0.815 at 0.08, 0.875 at
  // 0.09); slower (0.3 to 0.6 of it), held from 0.9 to 1.8, 29 to 80 were out. At 0.44 the
  // hand already kept one slip at 0.09, and from 0.47 on held so up to 40 were out; at
  // 0.075 no force held it, and narrower bows keep theirs elsewhere (below).
  const bool wide_lossy_held = s.width_kind == 3 && params.players == 1 &&
                               params.width >= 0.1395f && params.width <= 0.155f &&
                               params.loss >= 0.4445f && params.loss <= 0.4655f &&
                               params.position >= 0.0795f && params.position <= 0.0905f &&
                               params.brightness >= 4.95f && params.brightness <= 11.05f;
  // Narrower, 0.09 to 0.11 wide, 0.0775 to 0.085 of the string out on a loss of 0.44 to
  // 0.46, it slipped irregularly or sounded its octave at most notes (width 0.1 on 0.45 at
  // 0.08: 53 out, 19 in their octave). Held there its band is higher, near 1.25 of the
  // bow's force, the same at widths 0.09 to 0.11 and brightness 5 to 11 (0.05 either side
  // put up to 36 out at the edges); width 0.125 finds it lower, and from 0.0875 on it
  // falls fast (1.25 there put up to 64 out) while the hand keeps one slip by 0.09.
  const bool wide_lossy_mid = s.width_kind == 3 && params.players == 1 &&
                              params.width >= 0.0895f && params.width <= 0.1105f &&
                              params.loss >= 0.4395f && params.loss <= 0.4605f &&
                              params.position >= 0.0775f && params.position <= 0.0855f &&
                              params.brightness >= 4.95f && params.brightness <= 11.05f;
  // A narrow three-point bow (0.05 to 0.08 wide) 0.12 to 0.2 of the string out on a
  // string of loss 0.15 to 0.25, brightness 3 to 11, at the speed its slip allows pressed
  // to the full force and slipped irregularly or twice a period on its low strings, 2 to
  // 7 cents sharp or flat (up to 30 of the 80 notes out, or up to 46 in their octave at
  // a loss of 0.15). At three tenths of that speed, the hand left free, at most two are
  // out. Nearer the bridge (0.09) a string of 8 or more sounded its octave at up to 68
  // notes so; a dark string (below 4) under the widest bow did worse on a loss of 0.15
  // or at 0.2 of the string (up to 15 out) and keeps its speed there.
  const bool dark_widest = params.brightness < 4.0f && params.width > 0.0725f &&
                           (params.loss < 0.175f || params.position > 0.175f);
  const bool narrow_mid_slow = s.width_kind == 3 && params.players == 1 &&
                               params.width >= 0.0495f && params.width <= 0.0805f &&
                               params.loss >= 0.1495f && params.loss <= 0.2505f &&
                               params.position >= 0.1175f && params.position <= 0.2005f &&
                               params.brightness >= 2.95f && params.brightness <= 11.05f &&
                               !dark_widest;
  if (narrow_mid_slow) s.speed_scale *= 0.3;
  // So does it on a lossier string, 0.25 to 0.35, from 0.12 to 0.2 of the string: at
  // its own speed its low strings pressed to the full force read 2 to 11 cents sharp or
  // slipped irregularly (up to 39 of the 80 notes out, up to 8 in their octave at a
  // loss of 0.3); at three tenths of it at most two are out and two in their octave
  // (five low strings at width 0.065, brightness 11, 0.15 of the string on a loss of
  // 0.325). There a dark string under the widest bow keeps one slip too. At 0.1 slowed
  // so, the widest bow stuck (up to 67 out) and a narrower one sounded its octave at up
  // to six notes.
  const bool narrow_lossy_slow = s.width_kind == 3 && params.players == 1 &&
                                 params.width >= 0.0495f && params.width <= 0.0805f &&
                                 params.loss > 0.2505f && params.loss <= 0.3505f &&
                                 params.position >= 0.1175f && params.position <= 0.2005f &&
                                 params.brightness >= 2.95f && params.brightness <= 11.05f;
  if (narrow_lossy_slow) s.speed_scale *= 0.3;
  // Above the slow wide bow's low strings (from 115 Hz), a three-point bow 0.1 to 0.12
  // wide, 0.115 to 0.15 of the string out, on a string of loss 0.275 to 0.325 slipped
  // twice a period at the full force the hand pressed it to, and sounded its octave or,
  // where its gaps were three samples, a mode a few semitones up (0.15 and brightness
  // 8: 23 of the 80 notes out, 28 in their octave). At three tenths of the speed its
  // slip allows, the hand left free, it keeps one slip (mostly up to three out and two
  // in their octave; at 0.115 on brightness 9.5 and a loss of 0.325, 12 out where 13
  // were). A string darker than 5.75 is already slowed there (see narrow_slip) and
  // stuck (at 0.12, brightness 5.25: 18 out, 5: 47 to 49); a brighter one than 9.5 kept
  // its octave short of 0.13 (11 at 0.12 on a loss of 0.32: 16 out, 9 before), and from
  // 0.13 it takes the slow bow up to 11 (14 at the stock position put more out). Wider,
  // to 0.17, it slipped twice as well (0.15 at 0.15, brightness 11: 15 out, 42 in their
  // octave) and the same slow bow keeps one slip above the low strings there too.
  const bool wide_stock_slow =
      s.width_kind == 3 && params.players == 1 && f >= 115.0 && params.width >= 0.0995f &&
      params.width <= 0.1705f && params.loss >= 0.2745f && params.loss <= 0.3255f &&
      params.position >= 0.1145f && params.position <= 0.1505f && params.brightness >= 5.745f &&
      params.brightness <= (params.position >= 0.1295f ? 11.05f : 9.55f);
  if (wide_stock_slow) s.speed_scale *= 0.3;
  // A wide three-point bow (0.1 to 0.2) 0.1 to 0.14 of the string out on a bright string
  // (14 to 25) of loss 0.05 to 0.1 slipped twice a period at the asked bow's force and
  // sounded its octave, on the low strings at the high rates and, nearer the bridge or
  // on the lossier string, at most notes (0.1 of the string: up to 46 of the 80; at a
  // loss of 0.1 up to 23 out as well); the hand, finding a stroke that repeats, left its
  // force as it was. At three tenths of the speed, held from the start, the band of one slip
  // spans some 1.6 to 2.8 of the force at width 0.1 and 2.0 to 2.8 at 0.2, and the hand
  // holds 2.4 (at a loss of 0.1 nearest the bridge up to 9 notes are still out, and low
  // strings of the widest bow at 192 kHz keep their octave). Surveyed for one player.
  const bool wide_bright_held = s.width_kind == 3 && params.players == 1 &&
                                params.width >= 0.0995f && params.loss >= 0.0495f &&
                                params.loss <= 0.1005f && params.position >= 0.0995f &&
                                params.position <= 0.1405f && params.brightness >= 14.0f &&
                                params.brightness <= 25.0f;
  if (wide_bright_held) s.speed_scale *= 0.3;
  // A narrow one (0.015 to 0.03) there, brightness 14 to 20, also slipped twice a period
  // on its low strings while the hand kept the bow's force (on a loss of 0.1 at up to 41
  // of the 80 notes, at 0.05 up to 19 nearest the bridge); held from the start at 1.3 of
  // it, at its own speed, at most two are out or six in their octave (and width 0.05
  // put low strings out at 44.1 kHz).
  const bool wide_bright_slim = s.width_kind == 3 && params.players == 1 &&
                                params.width >= 0.0145f && params.width <= 0.0305f &&
                                params.loss >= 0.0495f && params.loss <= 0.1005f &&
                                params.position >= 0.0995f && params.position <= 0.1405f &&
                                params.brightness >= 14.0f && params.brightness <= 20.0f;
  // A wide one (0.15 to 0.2) 0.03 to 0.05 of the string out on a string of loss 0.04 to
  // 0.065, brightness 8 to 25, sounded its octave at 6 to 44 of the 80 notes, most of
  // them low strings, and up to 9 were out. Slowed and held alike, its low strings at 96
  // and 192 kHz still sound their octave (up to 8 notes) but at most two are out. A bow
  // of 0.1 there, or on a loss of 0.1, traded the octave notes for low strings out of tune.
  const bool wide_near_held = s.width_kind == 3 && params.players == 1 &&
                              params.width >= 0.1495f && params.loss >= 0.0395f &&
                              params.loss <= 0.0655f && params.position >= 0.0295f &&
                              params.position <= 0.0505f && params.brightness >= 8.0f &&
                              params.brightness <= 25.0f;
  if (wide_near_held) s.speed_scale *= 0.3;
  s.loudness = static_cast<double>(params.level) / s.speed_scale;
  // Near the bridge a string whose loss is five times the bow's distance from the
  // bridge (as a share of the string) keeps one slip per period at no force: the
  // hand starts at half the force, where the stroke slips two or three times but
  // repeats after each period, and leaves the rest to the governor. A string darker
  // than 8 rounds the corner as a lossier one would, in proportion.
  const double dark = std::max(8.0 / static_cast<double>(params.brightness), 1.0);
  const double spill = p < 0.065 ? loss / p * dark : 0.0;
  double grip = 1.0 - 0.5 * eased(spill, 3.75, 1.25);
  // At a loss of 0.12 to 0.155, with the bow at one point 0.02 to 0.03 of the string
  // out, half the force slips twice a period and sounds the octave, and the band of
  // one slip is narrow: on its way there the hand met an irregular stroke and eased
  // back. There the hand takes the band's force from the start, 0.74 at 0.03 rising as
  // the root of the nearness (0.91 at 0.02), and holds it. A string whose bridge side
  // the floor lifts by up to a quarter takes the band where it is bowed (or the force
  // above, if more), which the hand may ease but not exceed; pressed on, key 96 at
  // 96 kHz read sharp. Lifted farther, a top string keeps the hand as before, and so do
  // the low strings (below 80 Hz) of a string of brightness 7.5 or more bowed past
  // 0.025, which found no such band (held there they read 2 to 20 cents flat).
  const bool banded = s.width_kind == 1 && loss >= 0.12 && loss <= 0.155 &&
                      params.position >= 0.02f && params.position <= 0.03f && spill > 3.75 &&
                      !(f < 80.0 && params.brightness >= 7.5f && params.position > 0.025f) &&
                      p <= 1.25 * params.position;
  const bool lifted = p > params.position;
  if (banded) {
    const double band = std::min(0.74 * std::sqrt(0.03 / p), 1.0);
    grip = lifted ? std::max(grip, band) : band;
  }
  // A single point 0.065 to 0.07 of the string out on a string of loss 0.29 to 0.32
  // and brightness 6 to 8 sounded its octave at 37 to 49 of the 80 notes (0.065) while
  // the hand sought its band: held at 0.78 to 0.88 of the force they keep their
  // fundamental, so the hand takes 0.84 and holds it. Nearer the bridge the band
  // narrows and by 0.0625 is gone, and it falls with the loss (near 0.75 at 0.34); a
  // top string whose bridge side the floor lifts past 0.07 keeps the hand (key 100 at
  // 22.05 kHz held there read 28 cents sharp). Brighter, up to 20, it sounded its
  // octave at up to 48 notes (0.065) or read a few cents off at up to 15 (0.0675, loss
  // 0.32); there the band rises on the less lossy strings, to 0.9 at 0.29 from 9.5 on
  // (0.84 left low strings at 0.07 up to 36 cents off, while 0.9 at 0.32 put 28 out).
  const bool held_band = s.width_kind == 1 && params.loss >= 0.29f && params.loss <= 0.32f &&
                         params.position >= 0.065f && params.position <= 0.07f && p < 0.0705 &&
                         params.brightness >= 6.0f && params.brightness <= 20.0f;
  if (held_band)
    grip = 0.84 + 2.0 * std::max(0.32 - loss, 0.0) * eased(params.brightness, 8.0, 1.5);
  if (slow_band)
    grip = 0.8 + 10.0 * (std::max(params.position, 0.05f) - 0.06) +
           8.0 * std::max(0.04f - params.position, 0.0f) -
           2.0 * (params.loss - 0.3) * toward + 0.05 * (1.0 - 8.0 / params.brightness);
  if (slow_dark)
    grip = dark_rising ? std::min(0.825 + 7.5 * (params.position - 0.07) +
                                      7.5 * (params.loss - 0.36),
                                  1.05)
                       : 0.97 - (params.loss - 0.25) * (1.0 - 50.0 * (params.position - 0.08));
  if (slow_stock) grip = 1.05;
  if (wide_bright_held || wide_near_held) grip = 2.4;
  if (wide_bright_slim) grip = 1.3;
  if (held_bright) grip = 1.3 + 0.04 * std::max(params.brightness - 20.0f, 0.0f);
  if (slight_slow) grip = 1.2;
  if (slight_near) grip = 1.05;
  if (slow_dim)
    grip = 0.9 + 6.67 * (params.position - 0.05) +
           0.0167 * std::clamp(params.brightness - 5.0f, 0.0f, 3.0f);
  if (slow_low)
    grip = 0.775 + 0.05 * eased(params.brightness, 11.0, 3.0) * (1.0 - eased(loss, 0.12, 0.06));
  if (dusk_held || dim_near_held) grip = 0.8;
  if (dim_near_lossy)
    grip = 0.8 + 0.2 * std::clamp((params.position - 0.06f) / 0.03f, 0.0f, 1.0f);
  // A single point 0.065 to 0.08 of the string out on a string of loss 0.4 to 0.44 and
  // brightness 5 to 14 sounded its octave at up to 63 of the 80 notes while the hand
  // sought its band, or slipped out of tune: held from the start they keep their
  // fundamental, but the band is a tenth of the force wide and moves, up with the
  // position and down with the loss (near 1.07 at 0.07, 1.2 at 0.08 on loss 0.4), so the
  // hand holds its middle. Nearer the bridge it narrows and no longer falls with the
  // loss (near the force itself at 0.065), and by 0.0625 it is gone. By 0.085 it has
  // fallen below the force and the hand finds it; at 0.0825 on a dark string held there
  // a third of the notes slip out of tune.
  const bool past_band = s.width_kind == 1 && params.loss >= 0.395f && params.loss <= 0.445f &&
                         params.position >= 0.065f && params.position <= 0.0805f &&
                         params.brightness >= 5.0f && params.brightness <= 14.0f;
  if (past_band)
    grip = 1.125 + 12.5 * (params.position - 0.075) -
           2.0 * (params.loss - 0.4) * eased(params.position, 0.065, 0.005);
  // On the lossiest strings (0.475 to 0.49), 0.0675 to 0.0725 of the string out near
  // brightness 8, the hand kept to the force and the stroke slipped twice a period and
  // sounded its octave (68 of 80 notes at 0.07 on 0.49). The band of one slip lies just
  // above the force, some 0.05 wide, rising with the position and the loss (1.1 to
  // 1.125 at 0.07 on 0.49, 1.05 to 1.1 on 0.47, 1.125 to 1.15 at 0.0725), and the hand
  // holds its middle. Its edges are sharp (0.025 below it, 30 notes sounded their
  // octave) and it moves with the brightness (at 1.1 on brightness 14, 38 notes); at
  // 0.0725 on 0.47, at 0.075, and at 0.07 on 0.45 it is elsewhere or gone.
  const bool lossiest_band = s.width_kind == 1 && params.loss >= 0.475f &&
                             params.position >= 0.0675f && params.position <= 0.0725f &&
                             params.brightness >= 7.5f && params.brightness <= 8.5f;
  if (lossiest_band)
    grip = 1.115 + 10.0 * (params.position - 0.07) + 2.0 * (params.loss - 0.49);
  if (narrow_lossiest) {
    // The force the string takes (short_hold's share in it) at the band's middle.
    const double wider = std::max(params.width - 0.05f, 0.0f);
    const double later = params.position - wider / 6.0;
    const double taken = 0.72 + 0.08 * eased(later, 0.075, 0.005) +
                         0.1 * eased(later, 0.085, 0.005) -
                         2.67 * wider * (1.0 - eased(params.position, 0.07, 0.005));
    grip = taken / short_hold(params.position, loss, params.width);
  }
  if (wide_lossy_held)
    grip = (0.815 + 6.0 * (params.position - 0.08)) /
           short_hold(params.position, loss, params.width);
  if (wide_lossy_mid) grip = 1.25 + 5.0 * (params.position - 0.08);
  if (slow_narrow)
    grip = 1.3 - 4.0 * std::max(params.loss - 0.05f, 0.0f) +
           0.1 * eased(std::fabs(params.brightness - 8.0), 0.5, 1.0);
  if (wide_short_held)
    grip = 1.5 - 100.0 * std::max(params.width - 0.1f, 0.0f) * std::max(0.35 - loss, 0.0) *
                     eased(params.brightness, 5.0, 3.0);
  // Its top strings whose gaps round to a sample, at the full force the hand found,
  // read some 40 cents off or sounded their octave (width 0.1 at 0.15 and brightness
  // 11: 4 of 9): held from the start at 1.5 to 1.8 of the force every one of them
  // plays in tune; at 1.2 a few did not.
  const bool wide_stock_held = wide_stock_slow && s.width_samples == 1;
  if (wide_stock_held) grip = 1.65;
  if (slow_wide)
    grip = 1.9 - 8.0 * over_loss + 20.0 * past_wide * past_wide +
           (1.0 - eased(params.brightness, 5.0, 2.5)) * (0.05 + 5.0 * (params.position - 0.115));
  // A narrow three-point bow on a lossy string plays at its band's floor: a tenth
  // less force and it slips twice a period and sounds its octave, a fifth more and it
  // turns raucous. Where its gaps are a sample or two its stroke repeats less closely
  // than a single point's even when steady, and the hand, taking that for a raucous
  // stroke, eased it into its octave: there it eases less, and not at all where the
  // bow is narrow and lossy in full (never below where it started). A bow wider than
  // 0.05 has three-sample gaps on the middle strings, and the hand eased those into
  // their octave too (width 0.065 at a loss of 0.3: 10 notes).
  s.least_grip = 0.3;
  const uint64_t few = params.width > 0.05f ? 3 : 2;
  if (s.width_kind == 3 && s.width_samples <= few)
    s.least_grip = std::min(0.3 + 0.7 * s.narrow_lossy, grip);
  // A very lossy string away from the bridge may hurry its period follower (see
  // follow_pace): in full from a loss of 0.3 and 0.075 of the string on.
  s.follow_hurry = 3.0 * eased(loss, 0.2, 0.1) * eased(p, 0.06, 0.015);
  // A very lossy string's pitch moves with its bow's force against its speed: its
  // force follows near half the bow's slow speed wobble, where the pitch moves least.
  s.wobble_force = 0.4 * eased(loss, 0.3, 0.1) * eased(p, 0.06, 0.015);
  // A three-point bow's stroke sits near the force where its upper partials lose
  // their lock on the period (the output then reads sharp while the string's own
  // period is in tune); the speed wobble swept it across that edge on the lowest
  // strings. Its force follows most of the wobble, so the force over the speed, which
  // places the stroke in its band, holds nearly still.
  if (s.width_kind == 3) s.wobble_force = 0.8;
  // A wide three-point bow on the lossiest strings lengthens its loop by more than a
  // tenth (some 13 percent on low strings at a loss of 0.49), and so does a narrow one
  // from a loss of 0.4 on: its follower may shorten the loop by a fifth.
  const bool stretched = params.width > kWidestNarrow || params.loss >= 0.4f;
  // A string darker than 2.5 bowed at one point lengthens its loop more still: its
  // darkness rounds the corner, which waits longer on the bow (brightness 1 at 0.15 to
  // 0.25 of the string: up to 22 percent). Held to a tenth, 52 to 79 of the 80 notes
  // were out there, most of them flat; its follower may shorten the loop by 0.3.
  const bool dusk_long = s.width_kind == 1 && params.brightness < 2.5f;
  s.shortest_tune = dusk_long ? 0.7 : s.width_kind == 3 && stretched ? 0.8 : 0.9;
  // Near the bridge the hand returns to a steady stroke at a tenth of its pace on a
  // string up to a loss of 0.15; a lossier one's steady stroke turns to its octave
  // when left light, and it keeps the full pace from a loss of 0.25 on.
  s.steady_return = 0.1 + 0.9 * eased(loss, 0.15, 0.1);
  // A bright, very lossy string bowed at one point near the bridge slips two or three
  // times a period and still repeats over the periods the hand compares, its upper
  // partials carrying the repeat while the fundamental is lost or sharp: there the
  // hand eases off any stroke that repeats less closely than nine tenths.
  const double bright_lossy = s.width_kind == 1 ? eased(params.brightness, 8.0, 12.0) *
                                                      eased(loss, 0.35, 0.05) *
                                                      eased(0.06, params.position, 0.01)
                                                : 0.0;
  s.ease_below = 0.8 + 0.1 * bright_lossy;
  // A dark, very lossy string bowed at one point near the bridge starts at half the
  // force (see above), and a stroke that sticks there still repeats closely: the hand
  // pressed it on to the full force and the top strings stayed held, tens to hundreds
  // of cents off. Seven tenths keeps them slipping (from 0.65 to 0.75 alike).
  const bool dark_lossy = s.width_kind == 1 && loss >= 0.35 && params.brightness < 8.0f &&
                          params.position < 0.06f;
  s.most_grip = dark_lossy ? 0.7 : 1.0;
  const bool held_from_start =
      held_band || past_band || lossiest_band || slow_band || slow_narrow || slow_low ||
      slow_wide || slow_dark || slow_stock || slow_dim || held_bright || wide_short_held ||
      narrow_lossiest || slight_slow || slight_near || dusk_held || dim_near_held ||
      dim_near_lossy || wide_stock_held || wide_bright_held || wide_bright_slim ||
      wide_near_held || wide_lossy_held || wide_lossy_mid;
  if (banded || held_from_start) s.most_grip = grip;
  if ((banded && !lifted) || held_from_start) s.least_grip = grip;
  // On a single-point bow from a loss of 0.2 up to 0.35 a short string bowed near
  // the bridge below its narrow band slips two to four times a period and may
  // sound its octave or twelfth; the hand watches for it (see govern_force), but
  // not where it holds the band.
  s.part_watch = s.width_kind == 1 && loss >= 0.2 && loss < 0.35 && !slow_band;
  // A bow wider than 0.08 within 0.076 of the bridge of a string of little loss
  // reaches with its three points twice as far out as its first sits: at its band's
  // force many strokes there slip twice a period and sound their octave, the more so
  // the lower the string; pressed harder most regain their fundamental.
  s.octave_watch = s.width_kind == 3 && params.width > kWidestNarrow && params.position < 0.076f &&
                   loss < 0.04;
  // A single point from 0.02 to 0.115 of a bright string of little loss slipped twice
  // a period at the band's force and sounded its octave (at 0.06 to 0.09, brightness 14
  // and 20 and a loss of 0.05 to 0.15, 10 to 33 of 80 notes), from the start or once
  // the hand had eased it there: the hand watches it too, and presses it back into one
  // slip at half its pace, up to a quarter more than the bow's own force. Pressed up
  // to twice the force, or at the full pace, low strings turned irregular and read
  // sharp; on a string of less loss than 0.03, and from 0.2 on, where the band of one
  // slip is narrow, they did so even then. Eased in from a brightness of 8 (which keeps
  // its own force) to 14; a banded or slowed, held stroke keeps its force.
  s.octave_most = 2.0;
  s.octave_pace = 1.0;
  if (s.width_kind == 1 && params.position >= 0.02f && params.position < 0.115f &&
      loss >= 0.03 && loss < 0.2 && params.brightness > 8.0f && !banded &&
      !slow_low && !slow_stock && !slow_dim && !held_bright && !slight_slow && !slight_near) {
    const double bright_near = eased(params.brightness, 8.0, 6.0);
    s.octave_watch = true;
    s.octave_most = 1.0 + 0.25 * bright_near;
    s.octave_pace = 0.5 * bright_near;
  }
  // A slow wide bow's low string and a held bright string keep their held force (pressed
  // on, some of the former read sharp).
  if (slow_wide || held_bright) s.octave_most = grip;
  // Just past the bridge's hold (0.011 to 0.0165 of the string, little loss) the
  // lowest strings' band lies near the full force, the higher up the strings the
  // nearer the bridge (below 48 Hz at 0.0125, 40 Hz at 0.015): eased off a held
  // stroke, they fell below it, slipped twice a period and sounded their octave
  // (keys 24 and 30 at 0.0125 at nine of their ten notes). There the hand watches
  // them too, for repeats after a part of a period by half of their energy (the two
  // slips differ), and presses them back up to the full force.
  s.lowest_watch = s.width_kind == 1 && loss < 0.1 && f * params.position < 0.6 &&
                   params.position > 0.011f && params.position < 0.0165f;
  // There, out to 0.02, a string the hand starts at more than half the force is
  // held still at first, for up to half a second: the period follower, chasing a
  // string that does not move, took its loop 4 to 5 percent short, and the hand then
  // eased a stroke that could not repeat through its band to its floor, where it
  // turned raucous (at 0.015 key 24 some 65 cents sharp and key 43 6 to 20; key 36
  // a few cents flat at 0.0125 and 0.0175).
  // The follower waits while the bow has not let go for a period and a half.
  s.held_wait = s.width_kind == 1 && loss < 0.1 && grip > 0.5 && params.position > 0.011f &&
                params.position < 0.02f;
  const bool single = params.players == 1;
  const bool unison = !single && params.detune == 0.0f && params.position >= 0.076f;
  // Players at one pitch keep the phases their strokes find (see below), and near the
  // bridge, where a stroke finds its phase in its attack, their fundamentals may cancel
  // for good: there they are heard in step instead, each behind its stroke by as much
  // as its fundamental leads the first player's (see heard_lag). Four players there,
  // heard as they bowed, sounded their octave at 9 to 14 of 80 notes, at many of which
  // each sounds its fundamental alone; heard in step, at 3 to 6. Players at
  // different pitches, or with vibrato, drift through every phase and are heard as
  // they play.
  s.phase_watch = !single && params.detune == 0.0f && params.vibrato_depth == 0.0f &&
                  params.position < 0.076f;
  // `write` starts at 0, and no read of the note reaches more than `reach` slots
  // behind it: of what the last note left, only the rings' last `reach` slots are read
  // before being written. Its longest period is its own bent down two semitones (the
  // voice's range) at its players' deepest vibrato and detune, with a margin for the
  // fast evaluators. The nut side's read is the loop, which the follower lengthens by
  // a tenth at most. Behind the pickup (half the bridge side, at most 0.45 of the loop)
  // the follower looks back a period, or as many short ones as span 256 substeps
  // (under 512), or two for a three-point bow on a string of a loss from 0.2 (see
  // control_block); a section in step hears a player up to two periods behind; the
  // parts' sums reach half a period and a block behind.
  const double deepest = 200.0 + 1.3 * params.vibrato_depth + params.detune;
  const double longest = 1.001 * v / f * std::exp2(deepest / 1200.0) + 1.0;
  const bool two = (s.width_kind == 3 && params.loss >= 0.2f) || s.phase_watch;
  const double behind = std::max((two ? 2.0 : 1.0) * longest, 512.0);
  const double reach = std::max(1.1 * longest, 0.225 * longest + 8.0 + behind) + 8.0;
  for (uint64_t j = 0; j < 4; ++j) {
    double u[9];
    for (double& x : u) x = draw(rng);
    BowedPlayer& pl = s.players[j];
    // A player the note does not play keeps its rings as they are: the note that
    // next plays it clears what it reads.
    if (j < params.players) {
      const uint64_t size = pl.mask + 1;
      const uint64_t unwritten =
          reach < static_cast<double>(size) ? static_cast<uint64_t>(std::ceil(reach)) : size;
      std::fill(pl.ring_a.end() - unwritten, pl.ring_a.end(), 0.0);
      std::fill(pl.ring_b.end() - unwritten, pl.ring_b.end(), 0.0);
    }
    pl.write = 0;
    pl.lowpass = pl.noise_filter = 0.0;
    for (int c = 0; c < 3; ++c) pl.friction_memory[c] = pl.correction[c] = 0.0;
    // The render reads the gap rings `width_samples` (fixed for the note) slots behind
    // `gap_at`, which starts at 0 and writes a slot a substep: of what the last note
    // left, only the last `width_samples` slots are read before being written.
    const uint64_t unwritten = std::min<uint64_t>(s.width_samples, pl.gap_mask + 1);
    std::fill(pl.gaps.end() - 4 * unwritten, pl.gaps.end(), 0.0);
    pl.gap_at = 0;
    pl.velocity = pl.force = pl.nut_delay = pl.bridge_delay = BowedRamp{};
    pl.smoothing = 1.0;
    pl.noise_scale = 1.0;
    pl.tune = 1.0;
    pl.lock_period = pl.lock_cross = pl.lock_slope = pl.lock_coeff = 0.0;
    pl.lock_energy = pl.lock_same = pl.lock_error = 0.0;
    pl.grip = grip;
    pl.slips = 0;
    pl.slip_rate = 0.0;
    pl.held_for = 0.0;
    pl.half_same = pl.third_same = pl.part_energy = 0.0;
    pl.tone_re = pl.tone_im = 0.0;
    pl.heard_lag = pl.heard_from = pl.heard_fade = 0.0;
    if (j >= params.players) continue;
    pl.detune_ratio = std::exp2((single ? 0.0 : 2.0 * u[0] - 1.0) * params.detune / 1200.0);
    pl.delay = j == 0 ? 0.0 : u[1] * params.stagger;
    // Players at one pitch keep the phases they start with: staggered by parts of a
    // period, their fundamentals may cancel for good (two pairs half a period apart
    // left key 36 its octave alone) while their octaves add. They join a whole number
    // of periods apart; detuned players drift through every phase and keep their draw.
    // Near the bridge a stroke finds its phase in its attack, whatever its start.
    if (unison) pl.delay = std::round(pl.delay * f) / f;
    pl.vibrato_rate = params.vibrato_rate * (single ? 1.0 : 0.85 + 0.3 * u[2]);
    pl.vibrato_depth = params.vibrato_depth * (single ? 1.0 : 0.7 + 0.6 * u[3]);
    pl.vibrato_phase = kTwoPi * u[4];
    pl.speed_factor = single ? 1.0 : 1.0 + 0.1 * (2.0 * u[5] - 1.0);
    pl.pressure_factor = single ? 1.0 : std::pow(1.15, 2.0 * u[6] - 1.0);
    pl.change_period = (0.75 + 0.5 * u[7]) * params.bow_change;
    pl.change_elapsed = pl.change_period * u[8];
    pl.wobble_rate = 0.3 + 0.4 * u[2];
    pl.wobble_phase = kTwoPi * u[3];
  }

  design_body(s.body_a, rng, params.body, sr, false);
  s.channels[0] = BowedChannel{};
  design_body(s.body_b, rng, params.body, sr, true);
  s.channels[1] = BowedChannel{};
  for (int i = 0; i < 20; ++i) {
    const BowedResonator* bank[2] = {&s.body_a[i], &s.body_b[i]};
    for (int ch = 0; ch < 2; ++ch) {
      const int k = 2 * i + ch;
      s.body.a1[k] = bank[ch]->a1;
      s.body.a2[k] = bank[ch]->a2;
      s.body.gain[k] = bank[ch]->gain;
      s.body.y1[k] = s.body.y2[k] = 0.0;
    }
  }

  const double fh = std::fmin(275.0 * params.body, 0.45 * sr);
  const double w = kTwoPi * fh / sr;
  const double alpha = std::sin(w) / 1.4;
  const double a0 = 1.0 + alpha;
  const double cw = std::cos(w);
  s.body_highpass.b0 = (1.0 + cw) / 2.0 / a0;
  s.body_highpass.b2 = s.body_highpass.b0;
  s.body_highpass.b1 = -(1.0 + cw) / a0;
  s.body_highpass.a1 = -2.0 * cw / a0;
  s.body_highpass.a2 = (1.0 - alpha) / a0;
  s.noise_state = rng;
}

uint8_t bowed_live_update(BowedSection& s, const BowedUpdate& u) {
  if (u.flags & kBowedSpeed) s.target_speed = u.speed;
  if (u.flags & kBowedPressure) s.target_pressure = std::clamp(u.pressure, 0.0f, 1.0f);
  if (u.flags & kBowedPosition)
    s.target_position = std::clamp(u.position, s.nearest_position, 0.45f);
  s.pending |= u.flags;
  return u.flags;
}

namespace {

// The control block with everything it calls in one body, out of the line of
// the render's copies for each shape of section.
[[gnu::noinline, gnu::flatten]] void control_block_out(BowedSection& s, double time) {
  control_block(s, time);
}

// One output sample up to the body's sums (with `body_in`, up to the body's
// inputs, which go there), for a section of `kCount` players and, with
// `kThree`, three contact points: the players' loops then run unrolled, their
// chains side by side.
// `time()` gives the engine time of the sample; only a control block asks.
// A section heard in step: each player's pickup `picked` read again at its lag (see
// heard_lag), fading from the lag before, added to the output's sums in player order.
[[gnu::noinline]] void heard_sums(BowedSection& s, uint64_t count, const bool* live,
                                  const double* picked, size_t lane, double* acc) {
  const BowedReadPlan& plan = s.plan;
  for (uint64_t j = 0; j < count; ++j) {
    if (!live[j]) continue;
    BowedPlayer& pl = s.players[j];
    const size_t k = lane + 3 * j;
    const double pickup = picked[j];
    const double at = pl.bridge_delay.value * 0.5 + 1.0;
    double heard = pl.heard_lag > 0.0
                       ? ring_read(pl.ring_a, pl.mask, pl.write, at + pl.heard_lag, plan, k + 2)
                       : pickup;
    if (pl.heard_fade > 0.0) {
      const double was =
          pl.heard_from > 0.0
              ? ring_read(pl.ring_a, pl.mask, pl.write, at + pl.heard_from, plan, k + 2)
              : pickup;
      heard += (was - heard) * (pl.heard_fade / (16.0 * s.oversampling));
      pl.heard_fade -= 1.0;
    }
    acc[j & 1] += heard;
  }
}

template <uint64_t kCount, bool kThree, class Time>
[[gnu::always_inline]] inline void render_strings(BowedSection& s, Time time, double* body_in,
                                                  double* quarter) {
  constexpr uint64_t count = kCount;
  if (s.countdown == 0) {
    control_block_out(s, time());
    s.countdown = 15;
    plan_reads(s, count);
  } else {
    --s.countdown;
  }

  const BowedReadPlan& plan = s.plan;
  size_t lane = (15 - s.countdown) * s.oversampling * count * 3;
  const double width_kind = kThree ? 3.0 : static_cast<double>(s.width_kind);
  const uint32_t ws = static_cast<uint32_t>(s.width_samples);
  // Only a section follows its first player's phase: one player never pays for it.
  const bool in_step = kCount > 1 && s.phase_watch;
  // The points' shares hold for the control block: taken once for every player and
  // substep (x * 1 is x: an even share reads the bounds as they are).
  const double at_bridge = s.bridge_point, outer = s.outer_point;
  double acc[2] = {0.0, 0.0};
  for (uint32_t step = 0; step < s.oversampling; ++step) {
    // Every player's reads first: the pickups alone make the output, so in the
    // last substep the body runs ahead of the friction.
    bool live[4];
    double ra[4] = {}, rb[4] = {}, hold[4] = {}, f2[4] = {}, picked[4] = {};
    const double acc_was[2] = {acc[0], acc[1]};
#pragma GCC unroll 4
    for (uint64_t j = 0; j < count; ++j) {
      BowedPlayer& pl = s.players[j];
      const double nz = 2.0 * draw(s.noise_state) - 1.0;
      pl.velocity.value += pl.velocity.step;
      pl.force.value += pl.force.step;
      pl.nut_delay.value += pl.nut_delay.step;
      pl.bridge_delay.value += pl.bridge_delay.step;
      live[j] = !(pl.nut_delay.value < 2.0);
      if (!live[j]) continue;

      pl.noise_filter += 0.3 * (nz - pl.noise_filter);
      const double z = s.noise_gain[j] * pl.noise_filter;
      double f1 = std::max((1.0 + z) * pl.force.value, 0.0);
      f2[j] = std::max((1.0 + 2.0 * z) * pl.force.value, 0.0);
      // Three contact points share the force; one takes it whole (x / 1 is x).
      // The second bound is divided where the friction asks for it.
      if (kThree || s.width_kind != 1) f1 /= width_kind;
      hold[j] = 0.8 * f1;
    }
    // The bounds' chains (a draw's division, the noise filter, a division of
    // the first bound) run while the reads below go on; they wait only for the
    // friction.
#pragma GCC unroll 4
    for (uint64_t j = 0; j < count; ++j) {
      if (!live[j]) continue;
      BowedPlayer& pl = s.players[j];
      const size_t k = lane + 3 * j;
      ra[j] = ring_read(pl.ring_a, pl.mask, pl.write, pl.bridge_delay.value, plan, k);
      rb[j] = ring_read(pl.ring_b, pl.mask, pl.write, pl.nut_delay.value, plan, k + 1);
      const double pickup =
          ring_read(pl.ring_a, pl.mask, pl.write, pl.bridge_delay.value * 0.5 + 1.0, plan, k + 2);
      acc[j & 1] += pickup;
      picked[j] = pickup;
      // The period follower's sums, from the pickup a target period back.
      const double lag = pl.bridge_delay.value * 0.5 + 1.0 + pl.lock_period;
      if (lag + 3.0 < s.lag_limit[j]) {
        double before, same, after;
        ring_linear_three(pl.ring_a, pl.mask, pl.write, lag, &before, &same, &after);
        const double d = after - before;
        pl.lock_cross += pl.lock_coeff * (pickup * d - pl.lock_cross);
        pl.lock_slope += pl.lock_coeff * (d * d - pl.lock_slope);
        pl.lock_energy += pl.lock_coeff * (pickup * pickup - pl.lock_energy);
        pl.lock_same += pl.lock_coeff * (pickup * same - pl.lock_same);
      }
    }
    // A section heard in step reads each player's pickup again at its lag, in place of
    // the pickup, out of line: the players' own loop keeps its registers.
    if (in_step) [[unlikely]] {
      acc[0] = acc_was[0];
      acc[1] = acc_was[1];
      heard_sums(s, count, live, picked, lane, acc);
    }
    lane += 3 * count;
    if (step + 1 == s.oversampling) section_pickups(s, count, acc, body_in, quarter);

#pragma GCC unroll 4
    for (uint64_t j = 0; j < count; ++j) {
      if (!live[j]) continue;
      BowedPlayer& pl = s.players[j];
      pl.lowpass += s.brightness_coeff * (ra[j] - pl.lowpass);
      // The reflections' signs: w_b = -back_b, w_n = -back_n, taken by the
      // additions as subtractions (x + -y is x - y, and -a b is -(a b)).
      const double back_b = s.reflection * pl.lowpass;
      const double back_n = s.reflection_soft * rb[j];
      const double vb = pl.velocity.value;

      double to_bridge, to_nut;
      if constexpr (kThree) {
        // The four gap rings advance together, their slots side by side.
        const uint32_t gm = pl.gap_mask;
        const uint32_t at = pl.gap_at;
        double* const now = pl.gaps.data() + 4 * size_t{at};
        const double* const was = pl.gaps.data() + 4 * size_t{(at - ws) & gm};
        const double from1 = was[0];   // gap 0-1, travelling to the bridge
        const double from0 = was[1];   // gap 0-1, travelling to the nut
        const double from2 = was[2];   // gap 1-2, travelling to the bridge
        const double from1n = was[3];  // gap 1-2, travelling to the nut
        double* memory = pl.friction_memory;
        double* corr = pl.correction;
        const double sm = pl.smoothing, bound = hold[j], fb_whole = f2[j];
        const auto fb0 = [fb_whole, at_bridge] { return fb_whole / 3.0 * at_bridge; };
        const auto fb = [fb_whole, outer] { return fb_whole / 3.0 * outer; };
        const double c0 = friction(memory[0], corr[0], sm, from1 - back_b, vb, bound * at_bridge,
                                   fb0, &pl.slips);
        const double c1 = friction(memory[1], corr[1], sm, from0 + from2, vb, bound * outer, fb);
        const double c2 = friction(memory[2], corr[2], sm, from1n - back_n, vb, bound * outer, fb);
        to_bridge = from1 + c0;
        to_nut = from1n + c2;
        now[0] = as_f32(from2 + c1);  // point 1 towards the bridge
        now[1] = as_f32(c0 - back_b);  // point 0 towards the nut
        now[2] = as_f32(c2 - back_n);  // point 2 towards the bridge
        now[3] = as_f32(from0 + c1);  // point 1 towards the nut
        pl.gap_at = (at + 1) & gm;
      } else {
        const double w_b = -back_b, w_n = -back_n;
        const double fb_whole = f2[j];
        const auto fb = [fb_whole, width_kind] {
          return width_kind != 1.0 ? fb_whole / width_kind : fb_whole;
        };
        const double c = friction(pl.friction_memory[0], pl.correction[0], pl.smoothing, w_b + w_n,
                                  vb, hold[j], fb, &pl.slips);
        to_bridge = w_n + c;
        to_nut = w_b + c;
      }

      pl.ring_a[pl.write] = as_f32(to_bridge);
      pl.ring_b[pl.write] = as_f32(to_nut);
      pl.write = (pl.write + 1) & pl.mask;
    }
  }
}

}  // namespace

namespace {

// Calls `f(count, three)` with the section's player count (0 to 4) and whether
// its bow has three contact points as compile-time constants.
template <class F>
[[gnu::always_inline]] inline void with_shape(const BowedSection& s, F&& f) {
  using std::integral_constant;
  const uint64_t count = std::min<uint64_t>(s.params.players, 4);
  const bool three = s.width_kind == 3;
  switch (count * 2 + (three ? 1 : 0)) {
    case 0: return f(integral_constant<uint64_t, 0>{}, std::false_type{});
    case 1: return f(integral_constant<uint64_t, 0>{}, std::true_type{});
    case 2: return f(integral_constant<uint64_t, 1>{}, std::false_type{});
    case 3: return f(integral_constant<uint64_t, 1>{}, std::true_type{});
    case 4: return f(integral_constant<uint64_t, 2>{}, std::false_type{});
    case 5: return f(integral_constant<uint64_t, 2>{}, std::true_type{});
    case 6: return f(integral_constant<uint64_t, 3>{}, std::false_type{});
    case 7: return f(integral_constant<uint64_t, 3>{}, std::true_type{});
    case 8: return f(integral_constant<uint64_t, 4>{}, std::false_type{});
    default: return f(integral_constant<uint64_t, 4>{}, std::true_type{});
  }
}

template <uint64_t kCount, bool kThree>
BowedFrame render_one(BowedSection& s, double time) {
  double quarter[2] = {};  // written in the last substep; the compiler cannot know there is one
  render_strings<kCount, kThree>(s, [time] { return time; }, nullptr, quarter);
  return section_output(s, quarter);
}

// The strings frame after frame, the body (which feeds nothing back) over
// the whole stretch at once: its sums then run side by side across frames.
template <uint64_t kCount, bool kThree>
void render_stretches(BowedSection& s, uint64_t n, double sample_rate, uint32_t frames,
                      BowedFrame* out) {
  constexpr uint32_t kStretch = kBowedBodyFrames;
  alignas(64) double body_in[kStretch][2];
  double quarter[kStretch][2];
  double left[kStretch], right[kStretch];
  for (uint32_t from = 0; from < frames; from += kStretch) {
    const uint32_t count = std::min(frames - from, kStretch);
    for (uint32_t f = 0; f < count; ++f) {
      const uint64_t at = n + from + f;
      const auto time = [at, sample_rate] { return static_cast<double>(at) / sample_rate; };
      render_strings<kCount, kThree>(s, time, body_in[f], quarter[f]);
    }
    bowed_body_frames(s.body, &body_in[0][0], count, left, right);
    for (uint32_t f = 0; f < count; ++f)
      out[from + f] = section_mix(s, quarter[f], left[f], right[f]);
  }
}

}  // namespace

BowedFrame bowed_render(BowedSection& s, double time) {
  if (!s.active) return {};
  BowedFrame frame;
  with_shape(s, [&](auto count, auto three) {
    frame = render_one<decltype(count)::value, decltype(three)::value>(s, time);
  });
  return frame;
}

void bowed_render_run(BowedSection& s, uint64_t n, double sample_rate, uint32_t frames,
                      BowedFrame* out) {
  if (!s.active) {
    std::fill(out, out + frames, BowedFrame{});
    return;
  }
  with_shape(s, [&](auto count, auto three) {
    render_stretches<decltype(count)::value, decltype(three)::value>(s, n, sample_rate, frames,
                                                                      out);
  });
}

bool bowed_params_ok(const BowedParams& p) {
  if (p.players < 1 || p.players > 4) return false;
  const float values[19] = {
      p.position,     p.pressure,      p.speed,         p.attack, p.bite,    p.settle, p.release,
      p.vibrato_rate, p.vibrato_depth, p.vibrato_delay, p.detune, p.stagger, p.noise,  p.brightness,
      p.loss,         p.body,          p.bow_change,    p.level,  p.width};
  for (float x : values)
    if (!std::isfinite(x)) return false;
  auto within = [](float x, float lo, float hi) { return x >= lo && x <= hi; };
  if (!within(p.position, 0.01f, 0.45f) || !within(p.pressure, 0.0f, 1.0f)) return false;
  if (!(p.speed > 0.0f) || !(p.attack >= 0.0f) || !(p.bite >= 1.0f) || !(p.settle >= 0.0f))
    return false;
  for (float x : {p.release, p.vibrato_rate, p.vibrato_depth, p.vibrato_delay, p.detune, p.stagger})
    if (!(x >= 0.0f)) return false;
  if (!within(p.noise, 0.0f, 1.0f) || !(p.brightness > 0.0f)) return false;
  // A loss of 0 makes the bow terms 0/0 and the note would sound NaN.
  if (!(p.loss > 0.0f && p.loss < 0.5f)) return false;
  if (!(p.body > 0.0f) || !(p.bow_change >= 0.0f) || !(p.level >= 0.0f) ||
      !within(p.width, 0.0f, 0.2f))
    return false;
  return true;
}

}  // namespace vorn
