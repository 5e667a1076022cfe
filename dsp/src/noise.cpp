/*
 * Builds a noise table by multiplying values spread over -1 to 1 by a fade that starts at 1. The
 * values come from a seeded generator or from the caller, and every check on the inputs is done
 * before the table is allocated. The checked variant runs the same build and keeps the key and
 * rate with the result.
 */
#include "dsp/src/noise.h"

#include <cmath>

#include "dsp/src/numeric.h"

namespace vorn {
namespace {

bool rate_in_range(double rate) { return std::isfinite(rate) && rate >= 1.0 && rate <= 384000.0; }

// The exponential fade falls to about 0.368 after key.fade seconds. The power fade with exponent 2
// over four samples gives 1, 0.5625, 0.25, 0.0625; exponent 0 leaves the level flat. Any kind
// other than exponential takes the power form.
double envelope(const NoiseBurstKey& key, double rate, uint64_t g, uint64_t n) {
  const double gd = static_cast<double>(g);
  if (key.kind == kNoiseFadeExponential) return std::exp(-gd / (key.fade * rate));
  return std::pow(1.0 - gd / static_cast<double>(n), key.fade);
}

}  // namespace

bool noise_key_eq(const NoiseBurstKey& a, const NoiseBurstKey& b) noexcept {
  // The sample rate is not part of the key, so equal keys can still belong to tables of different
  // lengths.
  return a.kind == b.kind && a.fade == b.fade && a.seconds == b.seconds && a.round_up == b.round_up &&
         a.seed == b.seed;
}

EngineResult<std::vector<float>> noise_burst_build(const NoiseBurstKey& key, double sample_rate,
                                                   std::span<const double> host_values) {
  using Result = EngineResult<std::vector<float>>;
  if (!(std::isfinite(key.seconds) && key.seconds > 0.0 && key.seconds <= 1.0))
    return engine_fail<std::vector<float>>(EngineError::InvalidParameter);
  const bool fade_ok = key.kind == kNoiseFadeExponential ? (std::isfinite(key.fade) && key.fade > 0.0)
                                                         : (std::isfinite(key.fade) && key.fade >= 0.0);
  if (!fade_ok) return engine_fail<std::vector<float>>(EngineError::InvalidParameter);
  // Unchecked callers pass their own checked rates; an absurd one would ask
  // for a table of 2^64 values, so it is refused here too.
  if (!rate_in_range(sample_rate)) return engine_fail<std::vector<float>>(EngineError::InvalidSampleRate);

  const double len = key.seconds * sample_rate;
  // A short burst can round down to an empty table: 0.8 samples give 0 with floor and 1 with ceil.
  const uint64_t n = saturate_cast<uint64_t>(key.round_up ? std::ceil(len) : std::floor(len));

  std::vector<float> values;
  if (key.seed) {
    values.resize(n);
    uint32_t s = *key.seed;
    for (uint64_t g = 0; g < n; ++g) {
      // The state wraps modulo 2^32 and steps before its first use. Read as signed and scaled by
      // 2^-31, 0x40000000 becomes 0.5 and 0x80000000 becomes -1.
      s = s * 1664525u + 1013904223u;
      const double v = static_cast<double>(static_cast<int32_t>(s)) * 0x1p-31 * envelope(key, sample_rate, g, n);
      values[g] = static_cast<float>(v);
    }
    return Result{std::move(values), kEngineOk};
  }

  if (host_values.size() != n) return engine_fail<std::vector<float>>(EngineError::InvalidParameter);
  for (double v : host_values)
    if (!(std::isfinite(v) && v >= 0.0 && v < 1.0)) return engine_fail<std::vector<float>>(EngineError::InvalidParameter);
  values.resize(n);
  for (uint64_t g = 0; g < n; ++g)
    values[g] = static_cast<float>((2.0 * host_values[g] - 1.0) * envelope(key, sample_rate, g, n));
  return Result{std::move(values), kEngineOk};
}

EngineResult<NoiseBurst> noise_burst_build_checked(double sample_rate, const NoiseBurstKey& key,
                                                   std::span<const double> host_values) {
  // Checking here first means a bad rate is reported even when the key is bad too;
  // noise_burst_build alone would report the key.
  if (!rate_in_range(sample_rate)) return engine_fail<NoiseBurst>(EngineError::InvalidSampleRate);
  auto built = noise_burst_build(key, sample_rate, host_values);
  if (!built.ok()) return engine_fail<NoiseBurst>(built.error());
  return engine_ok(NoiseBurst{key, std::move(built.value), sample_rate});
}

}  // namespace vorn
