/*
 * Each band measures the key signal through its own detector filter, turns the level into a gain
 * in decibels and applies that gain through a main filter. Detection and gain following run on
 * every sample, but the main filter is redesigned only at control updates, so a band's dynamic
 * gain reaches the audio at the next update. All detectors hear the same key pair, while the main
 * filters run in series, each on the previous band's output. Parameter changes only set smoother
 * targets, which the control update then follows.
 */
#include "dsp/src/chain/dynamic_eq.h"

#include <cmath>

#include "dsp/src/chain/block.h"

namespace vorn {
namespace {

constexpr double kShelfDetectorQ = 0.7071067811865476;

// The shape indexes the table unchecked, so it must be 0, 1 or 2. Recording the gain lets the
// control update tell how far the wanted gain has moved from the one in the filter.
void design_main(DynamicEqBand& band, double rate, double gain_db) {
  static constexpr FilterShape kShapes[] = {FilterShape::Peak, FilterShape::LowShelf,
                                            FilterShape::HighShelf};
  const BiquadCoeffs c =
      biquad_design(kShapes[band.shape], rate, band.frequency.current, band.q.current, gain_db)
          .value;
  biquad_section_set(band.main, c);
  band.designed_gain = gain_db;
}

// The detector listens where the main filter acts: around the frequency for a peak, below it for a
// low shelf and above it for a high shelf. Only the peak uses the band's own Q here.
void design_detector(DynamicEqBand& band, double rate) {
  const double f = band.frequency.current;
  BiquadCoeffs c;
  if (band.shape == 0)
    c = biquad_design(FilterShape::Bandpass, rate, f, band.q.current, 0.0).value;
  else if (band.shape == 1)
    c = biquad_design(FilterShape::Lowpass, rate, f, kShelfDetectorQ, 0.0).value;
  else
    c = biquad_design(FilterShape::Highpass, rate, f, kShelfDetectorQ, 0.0).value;
  biquad_section_set(band.detector, c);
}

DynamicEqBand dynamic_eq_band_new(double rate, DynamicBandOption option,
                                  std::span<const double> v) {
  DynamicEqBand band;
  const double slow = smoother_coefficient(0.03, rate), fast = smoother_coefficient(0.02, rate);
  band.frequency = smoother_new(v[0], slow);
  band.q = smoother_new(v[1], slow);
  band.threshold_db = smoother_new(v[2], fast);
  band.ratio = smoother_new(v[3], fast);
  band.attack = smoother_new(v[4], fast);
  band.release = smoother_new(v[5], fast);
  band.range_db = smoother_new(v[6], fast);
  band.gain_db = smoother_new(v[7], slow);
  band.attack_coefficient = dynamics_time_coefficient(v[4], rate);
  band.release_coefficient = dynamics_time_coefficient(v[5], rate);
  band.mode = option.mode;
  band.shape = option.shape;
  // The first design uses the static gain alone; the dynamic part joins at the control updates.
  design_main(band, rate, v[7]);
  design_detector(band, rate);
  return band;
}

std::vector<DynamicEqBand> dynamics_bands_collect(double rate,
                                                  std::span<const DynamicBandOption> options,
                                                  std::span<const double> values) {
  // Five shared values come first, then eight per band, so the third band starts at 5 + 16 = 21.
  // The span must hold 5 + 8 times the number of bands, as subspan does not check.
  std::vector<DynamicEqBand> bands;
  bands.reserve(options.size());
  for (size_t b = 0; b < options.size(); ++b)
    bands.push_back(dynamic_eq_band_new(rate, options[b], values.subspan(5 + 8 * b, 8)));
  return bands;
}

}  // namespace

DynamicEqBlock dynamic_eq_new(double sample_rate, KeySource key,
                              std::span<const DynamicBandOption> bands,
                              std::span<const double> values) {
  DynamicEqBlock b;
  b.bands = dynamics_bands_collect(sample_rate, bands, values);
  b.key = dynamics_key_filters(sample_rate, key, values[1], values[2], values[3], values[4]);
  b.sample_rate = sample_rate;
  b.knee_db = smoother_new(values[0], smoother_coefficient(0.02, sample_rate));
  return b;
}

void dynamic_eq_control_tick(DynamicEqBlock& b) {
  dynamics_gain_update(b.key, b.sample_rate);
  smoother_advance(b.knee_db, kControlPeriod);
  for (DynamicEqBand& band : b.bands) {
    // Noted before the advance, so the step that reaches the target still refreshes the
    // coefficients. With both times settled, they are not recomputed.
    const bool attack_moving = band.attack.current != band.attack.target;
    smoother_advance(band.attack, kControlPeriod);
    if (attack_moving || band.release.current != band.release.target) {
      smoother_advance(band.release, kControlPeriod);
      band.attack_coefficient = dynamics_time_coefficient(band.attack.current, b.sample_rate);
      band.release_coefficient = dynamics_time_coefficient(band.release.current, b.sample_rate);
    }
    smoother_advance(band.threshold_db, kControlPeriod);
    smoother_advance(band.ratio, kControlPeriod);
    smoother_advance(band.range_db, kControlPeriod);
    // Frequency and Q shape both filters, so either one moving redesigns both; a gain change
    // touches only the main filter.
    const bool moved =
        band.frequency.current != band.frequency.target || band.q.current != band.q.target;
    smoother_advance(band.frequency, kControlPeriod);
    smoother_advance(band.q, kControlPeriod);
    smoother_advance(band.gain_db, kControlPeriod);
    const double f = band.gain_db.current + band.dynamic_gain;
    if (moved) {
      design_detector(band, b.sample_rate);
      design_main(band, b.sample_rate, f);
    } else if (std::fabs(f - band.designed_gain) > 1e-4) {
      design_main(band, b.sample_rate, f);
    }
  }
}

SamplePair dynamic_eq_process(DynamicEqBlock& b, SamplePair in, const KeySignals& keys) {
  if (control_countdown_due(b.countdown)) dynamic_eq_control_tick(b);
  const SamplePair k = dynamics_detector_input(b.key, in, keys);
  const auto tag = static_cast<KeySourceTag>(b.key.source);
  // For these two sources the left key value already serves as the level, so the detector filters
  // are skipped and all bands see the same level.
  const bool pulse = tag == KeySourceTag::Notes || tag == KeySourceTag::Beat;
  SamplePair a = in;
  for (DynamicEqBand& band : b.bands) {
    double level;
    if (pulse) {
      level = k.left;
    } else {
      const SamplePair d = biquad_section_process(band.detector, k);
      const double l = std::fabs(double(d.left)), r = std::fabs(double(d.right));
      // The louder channel sets the level, and both channels get the same gain, which keeps the
      // stereo image steady.
      level = r > l ? r : l;
    }
    // The floor of 1e-12 (-240 dB) avoids the logarithm of zero; a NaN level fails the comparison
    // and also becomes the floor.
    const double level_db = 20.0 * std::log10(level > 1e-12 ? level : 1e-12);
    const double g =
        dynamics_gain_computer(static_cast<DynamicsMode>(band.mode), level_db,
                               band.threshold_db.current, band.ratio.current, b.knee_db.current);
    const double target = dynamics_range_clamp(g, band.range_db.current);
    // The range clamp comes before the follower, so attack and release move towards the limited
    // gain rather than an excessive one.
    band.dynamic_gain = dynamics_follow(band.dynamic_gain, target, band.attack_coefficient,
                                        band.release_coefficient);
    a = biquad_section_process(band.main, a);
  }
  return a;
}

// Clears the signal memory but leaves the smoothers and filter coefficients alone. A main filter
// designed with some dynamic gain keeps it until the next control update finds the difference from
// designed_gain.
void dynamic_eq_reset(DynamicEqBlock& b) {
  dynamics_key_reset(b.key);
  for (DynamicEqBand& band : b.bands) {
    biquad_section_clear(band.detector);
    biquad_section_clear(band.main);
    band.dynamic_gain = 0.0;
  }
}

void dynamic_eq_set_param(DynamicEqBlock& b, uint32_t index, double value) {
  Smoother* const shared[] = {&b.knee_db, &b.key.key_highpass, &b.key.key_lowpass, &b.key.key_decay,
                              &b.key.key_gain_db};
  // Returning here also keeps the subtraction below from wrapping around for small unsigned
  // indices.
  if (index < 5) {
    shared[index]->target = value;
    return;
  }
  // Index 14 gives (14 - 5) / 8 = 1 and remainder 1, the second band's Q. The order of own must
  // match the order in which dynamic_eq_band_new reads its values.
  const uint64_t band = (index - 5) / 8, j = (index - 5) % 8;
  if (band >= b.bands.size()) return;
  DynamicEqBand& d = b.bands[band];
  Smoother* const own[] = {&d.frequency, &d.q,       &d.threshold_db, &d.ratio,
                           &d.attack,    &d.release, &d.range_db,     &d.gain_db};
  own[j]->target = value;
}

}  // namespace vorn
