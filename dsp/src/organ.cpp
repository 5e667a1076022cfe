/*
 * Supplies two organ sources: sine wheels that turn all the time, and a player for a precomputed
 * click table. A wheel is a point on the unit circle turned by a fixed rotation per frame, so
 * advancing it costs only a few multiplications. The out and leak arrays are rebuilt together
 * after the turn and so belong to the same frame. The click player keeps its position and filter
 * memory in the voice state and only reads the table.
 */
#include "dsp/src/organ.h"

#include <cmath>
#include <utility>

namespace vorn {
namespace {

constexpr double kTwoPi = 6.283185307179586476925;

void refresh_outputs(Tonewheels& w) {
  for (int i = 0; i < kWheelCount; ++i) w.out[i] = static_cast<float>(w.im[i]);
  for (int i = 0; i < kWheelCount; ++i) {
    float sum = 0.0f;
    if (i > 0) sum += w.out[i - 1];
    if (i + 1 < kWheelCount) sum += w.out[i + 1];
    // Wheels 43 to 47 have no partner: 43 + 48 is 91, one past the last wheel.
    const int partner = i < 48 ? i + 48 : i - 48;
    if (partner < kWheelCount) sum += w.out[partner];
    w.leak[i] = sum;
  }
}

}  // namespace

Tonewheels tonewheels_new(double sample_rate) {
  Tonewheels w;
  uint32_t x = 0x2545F491u;
  for (int i = 0; i < kWheelCount; ++i) {
    const double omega = kWheelBaseHz * std::exp2(i / 12.0) * kTwoPi / sample_rate;
    w.rotation[i] = {std::cos(omega), std::sin(omega)};
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The generator starts from a fixed nonzero value, so every engine gets the same scattered
    // phases.
    const double phi = x / 4294967295.0 * kTwoPi;
    w.re[i] = std::cos(phi);
    w.im[i] = std::sin(phi);
  }
  refresh_outputs(w);
  w.counter = 0;
  return w;
}

void tonewheels_advance(Tonewheels& w) {
  for (int i = 0; i < kWheelCount; ++i) {
    const double c = w.rotation[i].cos, s = w.rotation[i].sin;
    const double re = w.re[i], im = w.im[i];
    w.re[i] = c * re - s * im;
    w.im[i] = s * re + c * im;
  }
  if (++w.counter > 4095) {
    w.counter = 0;
    for (int i = 0; i < kWheelCount; ++i) {
      // Rounding slowly moves the point off the unit circle; dividing both parts by the length
      // restores the level and keeps the phase.
      const double len = std::hypot(w.re[i], w.im[i]);
      w.re[i] /= len;
      w.im[i] /= len;
    }
  }
  refresh_outputs(w);
}

EngineResult<OrganClick> organ_click_new(double sample_rate, const std::optional<NoiseBurstKey>& settings) {
  if (!std::isfinite(sample_rate) || sample_rate < 8000.0 || sample_rate > 384000.0)
    return engine_fail<OrganClick>(EngineError::InvalidSampleRate);
  OrganClick click;
  if (!settings) return engine_ok(std::move(click));
  if (!settings->seed) return engine_fail<OrganClick>(EngineError::InvalidParameter);
  auto built = noise_burst_build(*settings, sample_rate, {});
  if (!built.ok()) return engine_fail<OrganClick>(built.error());
  click.settings = settings;
  click.table = std::move(built.value);
  return engine_ok(std::move(click));
}

OrganClickSample organ_click_play(OrganClickVoice& st, const float* table, uint64_t length, uint64_t n, double offset,
                                  float cents, bool enabled) {
  if (n % 128 == 0 || !st.started) {
    st.step = std::exp2(static_cast<double>(cents) / 1200.0);
    if (!st.started) {
      // An offset of 0.25 starts 0.75 of a step into the table, one of -0.25 starts 0.25 of a step
      // in.
      st.position = (offset > 0.0 ? 1.0 - offset : -offset) * st.step;
      st.started = 1;
    }
  }
  float raw = 0.0f;
  if (enabled && st.position < static_cast<double>(length)) {
    const double fi = std::floor(st.position);
    const uint64_t i = static_cast<uint64_t>(fi);
    const double f = st.position - fi;
    // The last entry has no successor, so the slope of the final pair continues: 0.4 then 0.2
    // gives 0.1 halfway on.
    if (i > 0 && i == length - 1) {
      raw = static_cast<float>(table[i] + f * (table[i] - table[i - 1]));
    } else {
      const uint64_t next = i + 1 < length ? i + 1 : length - 1;
      raw = static_cast<float>((1.0 - f) * table[i] + f * table[next]);
    }
    st.position += st.step;
  }
  // The filter keeps running on zeros after the table ends, so its tail can ring out.
  float value = 0.0f;
  if (st.has_filter) {
    const double y = st.b0 * raw + st.b1 * st.x1 + st.b2 * st.x2 - st.a1 * st.y1 - st.a2 * st.y2;
    st.x2 = st.x1;
    st.x1 = raw;
    st.y2 = st.y1;
    st.y1 = y;
    value = static_cast<float>(y * st.level);
  }
  return {value, raw};
}

}  // namespace vorn
