/*
 * Checks, clamps and adjusts drum-pad descriptions, and builds sample references. One table of
 * ranges is walked by a single field visitor, so the check and the clamp agree on what a legal pad
 * is. A hit copies the pad, turns its controls into factors, multiplies the fields and clamps the
 * copy, so the result passes the check even where a factor overshoots. No function changes its
 * input or keeps state between calls.
 */
#include "dsp/src/percussion.h"

#include <algorithm>
#include <cmath>

namespace vorn {
namespace {

// Both ends belong to the range.
struct Range {
  float lo, hi;
};

// The low end is also what a non-finite value becomes: 0 for a filter frequency, which switches
// that filter off, but -1 for pan, which is hard left.
constexpr Range kRatio{0.1f, 40.0f}, kLevel{0.0f, 8.0f}, kMetalHz{10.0f, 8000.0f}, kFilter{0.0f, 96000.0f},
    kQ{0.1f, 40.0f}, kDecay{0.001f, 30.0f}, kModeRatio{0.05f, 40.0f}, kBodyHz{5.0f, 20000.0f},
    kSweep{-48.0f, 72.0f}, kSweepTime{0.0001f, 2.0f}, kStrike{0.0f, 0.01f}, kClickHz{20.0f, 40000.0f},
    kClickDecay{0.0001f, 0.2f}, kUnit{0.0f, 1.0f}, kAttack{0.0f, 0.1f}, kSpacing{0.0005f, 0.1f},
    kBurstDecay{0.001f, 2.0f}, kBias{-0.5f, 0.5f}, kHighpass{0.0f, 20000.0f}, kPan{-1.0f, 1.0f},
    kCurve{0.1f, 6.0f}, kTone{0.0f, 6.0f}, kResponseDecay{0.0f, 0.95f}, kNoiseDb{-48.0f, 24.0f},
    kCents{0.0f, 100.0f}, kDb{0.0f, 6.0f}, kVariationDecay{0.0f, 0.5f};

bool in(float x, Range r) { return std::isfinite(x) && x >= r.lo && x <= r.hi; }
// std::clamp would let NaN through, because its comparisons are false for NaN. Infinity goes to
// the low end too, not to the high one.
float clamp(float x, Range r) { return std::isfinite(x) ? std::clamp(x, r.lo, r.hi) : r.lo; }

// Visits every float field with its range, in the stored order.
template <typename Pad, typename F>
void each_field(Pad& p, F&& f) {
  // Pad may be const or not, so the check and the clamp share this list. A float field left out
  // here is neither checked nor clamped; the two integer counts are handled by the callers.
  for (auto& r : p.metal_ratios) f(r, kRatio);
  f(p.metal_level, kLevel);
  f(p.metal_hz, kMetalHz);
  f(p.metal_highpass, kFilter);
  f(p.metal_bandpass, kFilter);
  f(p.metal_q, kQ);
  f(p.metal_decay, kDecay);
  f(p.metal_low_bandpass, kFilter);
  f(p.metal_low_level, kLevel);
  f(p.metal_low_decay, kDecay);
  for (auto& m : p.body_partials) {
    f(m.ratio, kModeRatio);
    f(m.level, kLevel);
    f(m.decay, kDecay);
  }
  f(p.body_level, kLevel);
  f(p.body_hz, kBodyHz);
  f(p.body_decay, kDecay);
  f(p.body_sweep, kSweep);
  f(p.body_sweep_time, kSweepTime);
  f(p.body_strike, kStrike);
  f(p.click_level, kLevel);
  f(p.click_hz, kClickHz);
  f(p.click_decay, kClickDecay);
  f(p.click_noise, kUnit);
  f(p.noise_level, kLevel);
  f(p.noise_attack, kAttack);
  f(p.noise_decay, kDecay);
  f(p.noise_highpass, kFilter);
  f(p.noise_bandpass, kFilter);
  f(p.noise_lowpass, kFilter);
  f(p.noise_q, kQ);
  f(p.noise_spacing, kSpacing);
  f(p.noise_burst_decay, kBurstDecay);
  f(p.wires, kUnit);
  f(p.drive, kUnit);
  f(p.bias, kBias);
  f(p.highpass, kHighpass);
  f(p.level, kLevel);
  f(p.pan, kPan);
  f(p.response_curve, kCurve);
  f(p.response_tone, kTone);
  f(p.response_decay, kResponseDecay);
  f(p.response_sweep, kUnit);
  f(p.response_noise_db, kNoiseDb);
  f(p.variation_cents, kCents);
  f(p.variation_db, kDb);
  f(p.variation_decay, kVariationDecay);
}

// Puts a neutral value in place of NaN or infinity before the clamp, so a broken control leaves
// the pad as it was instead of driving it to a range end.
float finite_or(float x, float fallback) { return std::isfinite(x) ? x : fallback; }

}  // namespace

bool percussion_modes_are_valid(const PercussionMode (&modes)[2]) noexcept {
  for (const PercussionMode& m : modes)
    if (!in(m.ratio, kModeRatio) || !in(m.level, kLevel) || !in(m.decay, kDecay)) return false;
  return true;
}

bool percussion_pad_is_valid(const PercussionPad& pad) noexcept {
  // Six is the number of ratios a pad holds, eight the number of burst onsets a voice fills.
  bool ok = pad.metal_ratio_count >= 1 && pad.metal_ratio_count <= 6 && pad.noise_bursts >= 1 &&
            pad.noise_bursts <= 8;
  each_field(pad, [&ok](const float& x, Range r) { ok = ok && in(x, r); });
  return ok;
}

PercussionPad percussion_pad_clamp(const PercussionPad& pad) noexcept {
  PercussionPad out = pad;
  each_field(out, [](float& x, Range r) { x = clamp(x, r); });
  out.metal_ratio_count = std::clamp<uint8_t>(out.metal_ratio_count, 1, 6);
  out.noise_bursts = std::clamp<uint8_t>(out.noise_bursts, 1, 8);
  return out;
}

PercussionPad percussion_pad_for_note(const PercussionPad& pad, const PercussionHit& hit) noexcept {
  const float tune = std::clamp(finite_or(hit.tune, 0.0f), -48.0f, 48.0f);
  const float decay = std::clamp(finite_or(hit.decay, 0.5f), 0.0f, 1.0f);
  const float tone = std::clamp(finite_or(hit.tone, 0.5f), 0.0f, 1.0f);
  const float punch = std::clamp(finite_or(hit.punch, 0.5f), 0.0f, 1.0f);
  const float snap = std::clamp(finite_or(hit.snap, 0.5f), 0.0f, 1.0f);
  const float spread = std::clamp(finite_or(hit.spread, 0.5f), 0.0f, 1.0f);

  // Controls at 0.5 and a tune of 0 give factors of exactly 1. Tune 12 doubles the pitch but moves
  // the half-pitch filters by 1.41; decay 1 gives 2^2 = 4 times the time, decay 0 a quarter; snap
  // 1 gives 10^0.6, about 4 times the noise.
  const float pitch = std::exp2(tune / 12.0f);
  const float half_pitch = std::exp2(tune / 24.0f);
  const float decay_factor = std::exp2(4.0f * (decay - 0.5f));
  const float tone_factor = std::exp2(3.0f * (tone - 0.5f));
  const float tone_gain = std::pow(10.0f, 0.6f * (tone - 0.5f));
  const float snap_gain = std::pow(10.0f, 1.2f * (snap - 0.5f));
  const float punch_gain = std::pow(10.0f, 0.6f * (punch - 0.5f));
  const float spacing_factor = std::exp2(2.0f * (spread - 0.5f));
  const float ratio_exponent = 1.0f + 0.4f * (spread - 0.5f);

  PercussionPad p = pad;
  p.body_hz *= pitch;
  p.body_decay *= decay_factor;
  // Punch 0 removes the sweep, 0.5 keeps it and 1 doubles it.
  p.body_sweep *= 2.0f * punch;
  for (PercussionMode& m : p.body_partials) {
    m.level *= tone_gain;
    m.decay *= decay_factor;
  }
  p.noise_level *= snap_gain;
  p.noise_decay *= decay_factor;
  // A filter frequency of 0 stays 0 under these factors, so a filter that is off stays off.
  p.noise_highpass *= tone_factor;
  p.noise_bandpass *= half_pitch * tone_factor;
  p.noise_lowpass *= tone_factor;
  p.noise_spacing *= spacing_factor;
  p.metal_hz *= pitch;
  p.metal_highpass *= tone_factor;
  p.metal_bandpass *= tone_factor;
  p.metal_low_bandpass *= tone_factor;
  p.metal_decay *= decay_factor;
  p.metal_low_decay *= decay_factor;
  // A ratio of 1 stays put while the others spread from it or close in: 2 becomes 2^1.2 = 2.30 at
  // spread 1 and 2^0.8 = 1.74 at spread 0.
  for (float& r : p.metal_ratios) r = std::pow(r, ratio_exponent);
  p.click_level *= punch_gain;
  p.click_hz *= half_pitch * tone_factor;
  p.drive = finite_or(hit.drive, 0.0f);
  p.level = finite_or(hit.level, 1.0f);
  p.pan = finite_or(hit.pan, 0.0f);
  p.highpass = finite_or(hit.highpass, 0.0f);
  // Has to come last: a noise decay of 10 s with decay 1 has become 40 s by now and is cut to 30 s
  // here.
  return percussion_pad_clamp(p);
}

PercussionSampleRef percussion_sample_ref_new(uint32_t generation, uint16_t index, float semitones, float length,
                                              float tone, float curve) noexcept {
  PercussionSampleRef r;
  r.generation = generation;
  r.index = index;
  const float st = std::clamp(finite_or(semitones, 0.0f), -24.0f, 24.0f);
  // 24 semitones either way is 2^2 or 2^-2, so the outer clamp catches rounding. The four floats
  // end inside the ranges percussion_voice_trigger_sample demands; generation and index are stored
  // unchecked.
  r.rate = std::clamp(std::exp2(st / 12.0f), 0.25f, 4.0f);
  r.length = std::clamp(finite_or(length, 0.5f), 0.0f, 1.0f);
  r.tone = std::clamp(finite_or(tone, 0.5f), 0.0f, 1.0f);
  r.curve = std::clamp(finite_or(curve, 1.5f), 0.1f, 6.0f);
  return r;
}

}  // namespace vorn
