/*
 * Builds the tables and delay lines that tine voices share, and derives the sizes and keys they
 * depend on. The build checks the rate and the burst kinds first, then makes the noise, the lines,
 * the curve, the filter and the wavetable, and the first failure ends it without a bank.
 */
#include "dsp/src/rhodes/bank.h"

#include <cmath>

#include "dsp/src/numeric.h"

namespace vorn {

bool rhodes_bank_params_eq(const RhodesBankParams& a, const RhodesBankParams& b) noexcept {
  return a.hammer_fade_kind == b.hammer_fade_kind && a.hammer_fade == b.hammer_fade &&
         a.hammer_random_kind == b.hammer_random_kind &&
         (a.hammer_random_kind != 1 || a.hammer_seed == b.hammer_seed) &&
         a.hammer_seconds == b.hammer_seconds && a.hammer_round == b.hammer_round;
}

NoiseBurstKey rhodes_bank_noise_key(const RhodesBankParams& p) noexcept {
  NoiseBurstKey k;
  k.kind = p.hammer_fade_kind;
  k.fade = p.hammer_fade;
  // The seed is copied only when it matters, so a leftover seed in host mode does not change the
  // key. rhodes_bank_params_eq ignores it in the same case.
  if (p.hammer_random_kind == 1) k.seed = p.hammer_seed;
  k.seconds = p.hammer_seconds;
  k.round_up = p.hammer_round;
  return k;
}

uint64_t tine_delay_line_length(double sample_rate) noexcept {
  // At 48000 Hz this is 2400 + 128 = 2528 samples.
  return saturate_cast<uint64_t>(std::ceil(0.05 * sample_rate)) + 128;
}

uint64_t rhodes_host_noise_length(const RhodesBankParams& p, double sample_rate) noexcept {
  if (p.hammer_random_kind == 1) return 0;
  const double len = p.hammer_seconds * sample_rate;
  // 0.0105 s at 44100 Hz is 463.05, giving 463 values, or 464 when rounding up.
  return saturate_cast<uint64_t>(p.hammer_round ? std::ceil(len) : std::floor(len));
}

EngineResult<RhodesBank> rhodes_bank_new(double sample_rate, uint64_t line_count,
                                         std::span<const double> host_noise,
                                         const RhodesBankParams& params) {
  // Written as a negated range so that NaN is refused as well.
  if (!(std::isfinite(sample_rate) && sample_rate >= 1.0 && sample_rate <= 384000.0))
    return engine_fail<RhodesBank>(EngineError::InvalidSampleRate);
  if (params.hammer_random_kind != 0) return engine_fail<RhodesBank>(EngineError::InvalidParameter);
  if (params.hammer_fade_kind > 1) return engine_fail<RhodesBank>(EngineError::InvalidParameter);
  // The burst builder checks seconds, fade and the host values.
  auto noise = noise_burst_build(rhodes_bank_noise_key(params), sample_rate, host_noise);
  if (!noise.ok()) return engine_fail<RhodesBank>(noise.error());

  RhodesBank bank;
  bank.params = params;
  bank.noise = std::move(noise.value);
  const uint64_t length = tine_delay_line_length(sample_rate);
  bank.lines.resize(line_count);
  for (TineDelayLine& line : bank.lines) {
    // Full size from the start: rendering writes into the buffer but does not grow it.
    line.buffer.assign(length, 0.0f);
    line.sample_rate = static_cast<float>(sample_rate);
  }
  bank.curve = rhodes_curve_build();
  bank.fir = oversampling_fir_design();
  auto table = wavetable_new(sample_rate);
  if (!table.ok()) return engine_fail<RhodesBank>(table.error());
  bank.wavetable = std::move(table.value);
  return engine_ok(std::move(bank));
}

}  // namespace vorn
