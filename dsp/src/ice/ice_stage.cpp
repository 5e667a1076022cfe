/*
 * A stage is built once per note, then run one output sample at a time: ice_bank_play makes the
 * noise sample, ice_stage_mix weighs it with the other inputs, and ice_stage_drive shapes and
 * filters the sum. The filter histories, shaper state and read position live in IceStage, so
 * samples must be run in time order, once each. Only ice_stage_mix leaves the stage unchanged.
 */
#include "dsp/src/ice/ice_stage.h"

#include <algorithm>
#include <cmath>

#include "dsp/src/curves/breakpoint.h"

namespace vorn {
namespace {

double filter_run(IceFilter& f, double x) noexcept {
  // The feedback terms are subtracted and nothing is divided by a0, so the coefficients must
  // arrive normalised.
  const BiquadCoeffs& c = f.c;
  const double y = c.b0 * x + c.b1 * f.x1 + c.b2 * f.x2 - c.a1 * f.y1 - c.a2 * f.y2;
  f.x2 = f.x1;
  f.x1 = x;
  f.y2 = f.y1;
  f.y1 = y;
  return y;
}

// On failure f keeps its old contents; on success its history is cleared, so no earlier signal
// rings into the new filter.
uint8_t design(IceFilter& f, FilterShape shape, double sr, const double (&v)[3]) noexcept {
  const EngineResult<BiquadCoeffs> d = voice_biquad_design(shape, sr, v[0], v[1], v[2]);
  if (!d.ok()) return d.status;
  f = IceFilter{};
  f.c = d.value;
  return kEngineOk;
}

ScopeSpec tape_scope(const LfoTable& t) noexcept {
  ScopeSpec s;
  s.osc0_rate = t.groups[0].lfos[0].rate;
  s.osc0_gain = t.groups[0].lfos[0].depth;
  s.osc1_rate = t.groups[0].lfos[1].rate;
  s.osc1_gain = t.groups[0].lfos[1].depth;
  s.count0 = t.groups[0].count;
  s.osc2_rate = t.groups[1].lfos[0].rate;
  s.osc2_gain = t.groups[1].lfos[0].depth;
  s.osc3_rate = t.groups[1].lfos[1].rate;
  s.osc3_gain = t.groups[1].lfos[1].depth;
  s.count1 = t.groups[1].count;
  s.channels = t.count;
  return s;
}

}  // namespace

uint8_t ice_stage_init(IceStage& s, double sr, const IceStageParams& p) noexcept {
  // A failed design returns before params and playback state are set, but filters designed earlier
  // stay changed.
  if (const uint8_t r = design(s.noise_lowpass, FilterShape::Lowpass, sr, p.noise_filter);
      r != kEngineOk)
    return r;
  if (const uint8_t r = design(s.high_shelf, FilterShape::HighShelf, sr, p.high_shelf);
      r != kEngineOk)
    return r;
  if (const uint8_t r = design(s.highpass, FilterShape::Highpass, sr, p.highpass); r != kEngineOk)
    return r;
  s.params = p;
  s.position = 0.0;
  s.rate = 1.0;
  s.shaper = OversampledShaper{};
  s.started = 0;
  s.scope = tape_scope(p.lfo_table);
  return kEngineOk;
}

EngineResult<IceStage> ice_stage_new(double sr, const IceStageParams& p) noexcept {
  EngineResult<IceStage> out;
  out.status = ice_stage_init(out.value, sr, p);
  if (!out.ok()) out.value = IceStage{};
  return out;
}

float ice_bank_play(IceStage& s, std::span<const float> table, uint64_t clock,
                    double f, float cents, bool playing) noexcept {
  if (clock % 128 == 0 || !s.started) {
    // 1200 cents double the rate and 0 cents give 1; between updates the rate is held.
    s.rate = std::exp2(static_cast<double>(cents) / 1200.0);
    if (!s.started) {
      // The first read lands between the exact onset and the first sample.
      s.position = f > 0.0 ? s.rate * (1.0 - f) : s.rate * -f;
      s.started = 1;
    }
  }
  const double n = static_cast<double>(table.size());
  double x = 0.0;
  // An empty table fails this test, so size() - 1 cannot wrap. When playback stops, zeros still
  // enter the lowpass and its tail rings out.
  if (playing && s.position < n) {
    const uint64_t last = table.size() - 1;
    const uint64_t i = static_cast<uint64_t>(s.position);
    const double r = s.position - static_cast<double>(i);
    // Past the last entry there is no right neighbour, so the final slope is continued: a table of
    // 0.5, 0.2 read at 1.5 gives 0.05. A one-entry table has no slope and holds its value.
    if (i > 0 && i == last) {
      x = table[i] + r * (static_cast<double>(table[i]) - table[i - 1]);
    } else {
      x = table[std::min(i + 1, last)] * r + (1.0 - r) * table[i];
    }
    x = static_cast<float>(x);
    s.position += s.rate;
  }
  const double y = filter_run(s.noise_lowpass, x);
  return static_cast<float>(y) * s.params.noise_level;
}

float ice_stage_mix(const IceStage& s, const float (&in)[kIceInputs], double t) noexcept {
  const IceStageParams& p = s.params;
  const float* m = p.string_mix;
  // The odd weights are relative to their pair's: m[0] = 0.5 and m[1] = 0.2 give in[1] a weight of
  // 0.1.
  float out = m[0] * (in[0] + m[1] * in[1]) + m[2] * (in[2] + m[3] * in[3]) +
              m[4] * (in[4] + m[5] * in[5]) + p.body_level * in[6];
  out += breakpoint_curve_value(p.partial_level, t) * in[7];
  out += in[8];
  return out;
}

float ice_stage_drive(IceStage& s, float x, double t, const IceBank& bank) noexcept {
  const float c = breakpoint_curve_value(s.params.amp, t);
  // The amplitude curve acts before the shaper, so it changes the amount of distortion as well as
  // the loudness; gain acts after it.
  const float driven = x * c * s.params.drive;
  const float shaped =
      oversampled_shaper_process(s.shaper, driven, bank.fir, bank.curve) * s.params.gain;
  const float shelved = static_cast<float>(filter_run(s.high_shelf, shaped));
  return static_cast<float>(filter_run(s.highpass, shelved));
}

}  // namespace vorn
