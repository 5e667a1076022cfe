/*
 * Simulates freely ringing piano strings as a bank of decaying two-component rotations, all fed by
 * one input. open_strings_new sizes the arrays, open_strings_tune fills them from a model, and
 * open_strings_set_pedal folds decay and damping into the coefficients that open_strings_ring uses
 * for each sample. A change to pedal or held has no effect on the sound until
 * open_strings_set_pedal runs again.
 */
#include "dsp/src/open_strings.h"

#include <algorithm>
#include <cmath>

namespace vorn {
namespace {

// A damper record with nothing filled in counts as missing, and tuning then gives the key default
// damping. An undamped key with any other damper data is taken at its word.
bool damper_group_absent(const PianoDamper& d) noexcept {
  return !d.damped && d.delay_s == 0 && d.landing_s == 0 && d.buzz == 0 && d.thump_db == 0 &&
         d.thump_pulse_s == 0 && d.partials.empty() && d.body.empty();
}

}  // namespace

OpenStrings open_strings_new(float sample_rate) {
  OpenStrings b;
  b.sample_rate = sample_rate;
  for (auto* list : {&b.re, &b.im, &b.c, &b.s, &b.base_c, &b.base_s, &b.decay, &b.damper_rate, &b.g,
                     &b.pan_left, &b.pan_right}) {
    list->assign(kOpenStringModes, 0.0f);
  }
  b.key.assign(kOpenStringModes, 0);
  return b;
}

float open_strings_damper_factor(float pedal) noexcept {
  if (std::isnan(pedal)) return 1.0f;
  const float p = std::clamp(pedal, 0.0f, 1.0f);
  if (p <= 0) return 1.0f;
  if (p >= 1) return 0.0f;
  // Damping fades out over the first 15% of pedal travel: 0.075 gives 0.5, and 0.15 or more gives
  // 0.
  return std::clamp((0.6f - 4.0f * p) / 0.6f, 0.0f, 1.0f);
}

void open_strings_tune(OpenStrings& b, const PianoModel& model) noexcept {
  b.tuned_for = &model;
  b.mode_count = 0;
  b.damped.fill(0);
  const double sr = b.sample_rate;
  // The limit keeps modes below the Nyquist frequency at low rates: 3600 Hz at a rate of 8000,
  // 5000 Hz at 48000.
  const double top = std::min(0.45 * sr, 5000.0);
  std::size_t n = 0;
  for (const PianoKey& k : model.keys) {
    const std::size_t midi = std::min<std::size_t>(k.midi, 127);
    const bool absent = damper_group_absent(k.damper);
    b.damped[midi] = (k.damper.damped || absent) ? 1 : 0;
    // Keys 21 to 108 span a quarter circle from left to right, so the squares of the two gains sum
    // to 1.
    const float angle = std::clamp((float(k.midi) - 21.0f) / 87.0f, 0.0f, 1.0f) * 1.5707964f;
    const float pan_l = std::cos(angle), pan_r = std::sin(angle);
    // The loop continues when the bank is full so that later keys still get their damped flag.
    if (k.partials.empty() || n >= kOpenStringModes) continue;
    for (std::size_t q = 0; q < k.partials.size() && q < 6; ++q) {
      const PianoPartial& row = k.partials[q];
      if (!(row.hz < top)) break;
      std::size_t loudest = 0;
      // Only the partial's strongest mode is used; on equal gains the later one wins.
      for (std::size_t j = 1; j < row.mode_count; ++j) {
        if (row.modes[j].gain >= row.modes[loudest].gain) loudest = j;
      }
      const PianoMode& mode = row.modes[loudest];
      const double w = (double(row.hz) + double(mode.detune)) * 6.283185307179586 / sr;
      b.base_c[n] = static_cast<float>(std::cos(w));
      b.base_s[n] = static_cast<float>(std::sin(w));
      // 6.907755 is ln(1000), which turns a 60 dB decay time into a rate per second: a t60 of 2 s
      // gives about 3.45. A t60 of zero or less counts as 1 s.
      b.decay[n] = mode.t60 > 0 ? 6.907755f / mode.t60 : 6.907755f;
      float rate;
      if (k.damper.damped) {
        rate = q < k.damper.partials.size() ? k.damper.partials[q] : 30.0f;
        if (!(rate >= 0)) rate = 0;
      } else if (absent) {
        rate = 30.0f;
      } else {
        rate = 0.0f;
      }
      b.damper_rate[n] = rate;
      // Scaling the input by the loss per sample keeps long-ringing modes from building up far
      // more than short ones.
      b.g[n] = 1.0f - std::exp(-b.decay[n] / b.sample_rate);
      b.pan_left[n] = pan_l;
      b.pan_right[n] = pan_r;
      b.key[n] = static_cast<std::uint8_t>(k.midi);
      b.re[n] = b.im[n] = 0;
      ++n;
      b.mode_count = n;
      if (n >= kOpenStringModes) break;
    }
  }
  // open_strings_ring works in whole groups of eight, so the unused end of the last group must be
  // silent: with 13 modes, slots 13 to 15 are cleared of any earlier tuning.
  const std::size_t end = std::min(kOpenStringModes, (n + 7) / 8 * 8);
  for (std::size_t i = n; i < end; ++i) {
    b.re[i] = b.im[i] = b.c[i] = b.s[i] = b.g[i] = b.pan_left[i] = b.pan_right[i] = 0;
  }
  b.input = 0;
  b.idle_count = 0;
  b.ringing = 0;
  open_strings_set_pedal(b);
}

void open_strings_reset(OpenStrings& b) noexcept {
  for (std::size_t i = 0; i < b.mode_count; ++i) b.re[i] = b.im[i] = 0;
  b.held.fill(0);
  b.owner_assigned = 0;
  b.input = 0;
  b.idle_count = 0;
  b.ringing = 0;
}

bool open_strings_set_pedal(OpenStrings& b) noexcept {
  const float f = open_strings_damper_factor(b.pedal);
  float largest = 0.0f;
  for (std::size_t i = 0; i < b.mode_count; ++i) {
    const std::uint8_t k = b.key[i];
    float r = b.decay[i];
    // A held key gets this fixed damping whatever the pedal does; 69 per second alone is a 60 dB
    // fall in about 0.1 s.
    if (b.held[k]) {
      r += 69.0f;
    } else if (b.damped[k] == 1) {
      r += b.damper_rate[i] * f;
    }
    const float d = std::exp(-r / b.sample_rate);
    b.c[i] = b.base_c[i] * d;
    b.s[i] = d * b.base_s[i];
    // e is a squared amplitude, so 1e-24 means 1e-12; clearing such remnants keeps the recursion
    // out of denormals.
    const float e = b.re[i] * b.re[i] + b.im[i] * b.im[i];
    if (e < 1e-24f) b.re[i] = b.im[i] = 0;
    if (e > largest) largest = e;
  }
  const bool silent = largest < 1e-14f;
  // The return value reports low energy alone, while ringing is cleared only once idle_count is
  // also above 1.
  if (silent && b.idle_count > 1) b.ringing = 0;
  return silent;
}

void open_strings_ring(OpenStrings& b, float x, float& left, float& right) noexcept {
  const std::size_t count = (b.mode_count + 7) / 8 * 8;
  float* __restrict re = b.re.data();
  float* __restrict im = b.im.data();
  const float* __restrict c = b.c.data();
  const float* __restrict s = b.s.data();
  const float* __restrict g = b.g.data();
  const float* __restrict pl = b.pan_left.data();
  const float* __restrict pr = b.pan_right.data();
  // Separate sums for each of the eight positions let the inner loop be vectorised without
  // reordering float additions.
  float l[8] = {}, r[8] = {};
  for (std::size_t k = 0; k < count; k += 8) {
    for (std::size_t j = 0; j < 8; ++j) {
      const std::size_t i = k + j;
      // Both updates need the old pair, so it is copied first. Input enters re and output is read
      // from im, so a pulse is first heard one sample later.
      const float a = re[i], b2 = im[i];
      re[i] = c[i] * a - s[i] * b2 + g[i] * x;
      im[i] = s[i] * a + c[i] * b2;
      l[j] += pl[i] * im[i];
      r[j] += pr[i] * im[i];
    }
  }
  float sl = 0, sr = 0;
  for (std::size_t j = 0; j < 8; ++j) {
    sl += l[j];
    sr += r[j];
  }
  left += sl;
  right += sr;
}

}  // namespace vorn
