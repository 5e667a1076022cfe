/*
 * Runs the bands in series, each feeding the next. The setter only writes smoother targets; the
 * control tick then advances any band still gliding and redesigns its sections, and the per-sample
 * step uses those coefficients until the next tick. Processing and idling share one countdown, so
 * glides keep their pace through silence.
 */
#include "dsp/src/chain/eq.h"

#include <algorithm>

#include "dsp/src/chain/block.h"

namespace vorn {
namespace {

constexpr double kButterworthQ = 0.7071067811865476;

FilterShape filter_shape(EqBandShape s) {
  switch (s) {
    case EqBandShape::Highpass: return FilterShape::Highpass;
    case EqBandShape::Lowpass: return FilterShape::Lowpass;
    case EqBandShape::LowShelf: return FilterShape::LowShelf;
    case EqBandShape::HighShelf: return FilterShape::HighShelf;
    case EqBandShape::Peak: return FilterShape::Peak;
    case EqBandShape::Bandpass: return FilterShape::Bandpass;
  }
  // Reached when a byte cast to the enum matches no listed shape; such a band acts as a peak.
  return FilterShape::Peak;
}

// Values the chain has range-checked cannot fail to design; should one, the
// section keeps its previous coefficients.
BiquadCoeffs design_or(FilterShape shape, double rate, double f, double q, double gain,
                       const BiquadCoeffs& keep) {
  const auto r = biquad_design(shape, rate, f, q, gain);
  return r.ok() ? r.value : keep;
}

void redesign(EqBand& band, double rate) {
  const EqBandDesign d = eq_band_design(band.shape, band.slope, rate, band.frequency.current,
                                        band.q.current, band.gain_db.current);
  biquad_section_set(band.section1, d.section1);
  biquad_section_set(band.section2, d.section2);
  band.stage_count = d.stage_count;
}

}  // namespace

EqBandDesign eq_band_design(EqBandShape shape, uint8_t slope, double sample_rate, double frequency,
                            double q, double gain_db) {
  const FilterShape fs = filter_shape(shape);
  EqBandDesign d;
  const bool pass_kind = shape == EqBandShape::Highpass || shape == EqBandShape::Lowpass;
  // Slope matters for high- and low-pass bands alone; a value other than 24 gives a single
  // section.
  if (pass_kind && slope == 24) {
    // The fourth-order Butterworth pair at the band's default q; only the
    // second section follows the band's q, adding a peak at the corner.
    d.section1 = design_or(fs, sample_rate, frequency, 0.5412, 0.0, d.section1);
    // Dividing by the default q makes 1.3066 the neutral value: q 0.7071 yields 1.3066, and q
    // 1.4142 doubles it to about 2.613.
    d.section2 = design_or(fs, sample_rate, frequency, q / kButterworthQ * 1.3066, 0.0, d.section2);
    d.stage_count = 2;
  } else {
    d.section1 = design_or(fs, sample_rate, frequency, q, gain_db, d.section1);
    d.stage_count = 1;
  }
  return d;
}

EqBlock eq_new(double sample_rate, std::span<const EqBandOption> bands,
               std::span<const double> values) {
  EqBlock b;
  b.sample_rate = sample_rate;
  // The cap keeps the loops inside the fixed band array.
  b.band_count = static_cast<uint32_t>(std::min<size_t>(bands.size(), kEqBandLimit));
  const double c = smoother_coefficient(0.03, sample_rate);
  for (uint32_t j = 0; j < b.band_count; ++j) {
    EqBand& band = b.bands[j];
    band.shape = static_cast<EqBandShape>(bands[j].shape);
    band.slope = bands[j].slope;
    // Values are read unchecked, three per band, so band 2 takes entries 6 to 8. Smoothers start
    // at their values, and the first design needs no glide.
    band.frequency = smoother_new(values[3 * j], c);
    band.q = smoother_new(values[3 * j + 1], c);
    band.gain_db = smoother_new(values[3 * j + 2], c);
    redesign(band, sample_rate);
  }
  b.control_countdown = 0;
  return b;
}

void eq_control_tick(EqBlock& b) {
  for (uint32_t j = 0; j < b.band_count; ++j) {
    EqBand& band = b.bands[j];
    // A settled band skips the redesign, the costly part of the tick. If even one of the three
    // settings is moving, all three advance and the band is designed anew.
    if (band.frequency.current == band.frequency.target && band.q.current == band.q.target &&
        band.gain_db.current == band.gain_db.target)
      continue;
    smoother_advance(band.frequency, kControlPeriod);
    smoother_advance(band.q, kControlPeriod);
    smoother_advance(band.gain_db, kControlPeriod);
    const uint64_t stages = band.stage_count;
    redesign(band, b.sample_rate);
    band.stage_count = stages;  // fixed by shape and slope; states are kept
  }
}

SamplePair eq_process(EqBlock& b, SamplePair in) {
  // The tick comes before the filtering, so this sample already runs on the new coefficients.
  if (control_countdown_due(b.control_countdown)) eq_control_tick(b);
  SamplePair x = in;
  for (uint32_t j = 0; j < b.band_count; ++j) {
    EqBand& band = b.bands[j];
    x = biquad_section_process(band.section1, x);
    // The second section must be skipped for single-stage bands, whose design fills only the
    // first.
    if (band.stage_count == 2) x = biquad_section_process(band.section2, x);
  }
  return x;
}

void eq_idle_tick(EqBlock& b) {
  // Without this tick, a setting changed during silence would still be gliding when sound returns.
  if (control_countdown_due(b.control_countdown)) eq_control_tick(b);
  for (uint32_t j = 0; j < b.band_count; ++j) {
    EqBand& band = b.bands[j];
    biquad_section_idle(band.section1);
    if (band.stage_count == 2) biquad_section_idle(band.section2);
  }
}

void eq_reset(EqBlock& b) {
  // Clears both sections whatever the stage count. Smoothers, coefficients and the countdown are
  // untouched, so a glide under way continues after a reset.
  for (uint32_t j = 0; j < b.band_count; ++j) {
    biquad_section_clear(b.bands[j].section1);
    biquad_section_clear(b.bands[j].section2);
  }
}

bool eq_at_rest(const EqBlock& b) {
  for (uint32_t j = 0; j < b.band_count; ++j) {
    const EqBand& band = b.bands[j];
    if (!biquad_section_at_rest(band.section1)) return false;
    // An unused second section has no say in whether the block may rest.
    if (band.stage_count == 2 && !biquad_section_at_rest(band.section2)) return false;
  }
  return true;
}

void eq_set_param(EqBlock& b, uint32_t index, double value) {
  // Index 7 is band 2, setting 1, its q. The mix follows the last band's values, so its index
  // divides to band_count and is dropped here.
  const uint32_t j = index / 3;
  if (j >= b.band_count) return;
  EqBand& band = b.bands[j];
  // Writing the target alone leaves the running coefficients as they are until the next control
  // tick, which avoids a jump in the filter.
  switch (index % 3) {
    case 0: band.frequency.target = value; break;
    case 1: band.q.target = value; break;
    default: band.gain_db.target = value; break;
  }
}

}  // namespace vorn
