/*
 * Builds idle voices and answers two read-only questions about existing ones. voice_new fills the
 * slots from the shared template, then designs a low-pass in a scratch biquad and copies only its
 * coefficients into the voice, so filter history is untouched. voice_status condenses part and
 * state fields into a snapshot, and voices_mergeable compares two resonator voices at one instant.
 */
#include "dsp/src/voice.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vorn {

SourceSlot source_slot_template() noexcept {
  SourceSlot s;
  s.pitch = Ramp{};
  s.pitch.tau = 1.0;
  s.table_phase = kWavetableOscAbsent;
  s.last_cents = std::bit_cast<float>(kAllOnesF32Bits);  // never equals a real pitch
  s.decay = 1.0;
  s.release_time = kInf;
  s.release_index = kNeverIndex;
  s.delay = kInf;
  s.wheel = kNoWheel;
  s.waveform = kWaveformDirectSine;
  s.present = 0;
  return s;
}

void voice_lowpass_design(VoiceBiquad& f, double cutoff, double q, double sample_rate) noexcept {
  const BiquadCoeffs c = biquad_lowpass_coeffs(cutoff, sample_rate, q);
  f.q = q;
  // q is in decibels, so 0.707 gives 10^(0.707/20), about 1.085. It is narrowed to float before
  // the power is taken.
  f.q_gain = std::pow(10.0, static_cast<double>(static_cast<float>(q)) / 20.0);
  f.b0 = c.b0;
  f.b1 = c.b1;
  f.b2 = c.b2;
  f.a1 = c.a1;
  f.a2 = c.a2;
}

void voice_set_lowpass(Voice& v, const VoiceBiquad& d) noexcept {
  v.lp_q = d.q;
  v.lp_q_gain = d.q_gain;
  v.lp_b0 = d.b0;
  v.lp_b1 = d.b1;
  v.lp_b2 = d.b2;
  v.lp_a1 = d.a1;
  v.lp_a2 = d.a2;
}

Voice voice_new(double sample_rate) noexcept {
  Voice v;
  for (SourceSlot& s : v.slots) s = source_slot_template();
  VoiceBiquad lp;
  voice_lowpass_design(lp, 1000.0, 0.707, sample_rate);
  voice_set_lowpass(v, lp);
  v.level = Ramp{};
  v.pan_left = 1.0f;
  v.pan_right = 1.0f;
  v.sample_rate = sample_rate;
  v.wheel_scale = -1.0f;
  v.state = kVoiceFinished;  // a new voice is free
  return v;
}

VoiceStatus voice_status(const Voice& v) noexcept {
  VoiceStatus s;
  s.bend = v.bend;
  // A sampled piano voice is counted by its layers in use; its slots are then ignored.
  if (v.piano_samples.tag != kPianoVoiceNone) {
    for (const PianoVoiceLayer& l : v.piano_samples.layers) s.active_parts += l.tag != kPianoLayerUnused;
  } else {
    for (const SourceSlot& slot : v.slots) s.active_parts += slot.present;
  }
  // Anything but playing counts as released, so a finished voice reports both flags.
  s.released = v.state != kVoicePlaying;
  s.finished = v.state == kVoiceFinished;
  s.silent = v.silent;
  return s;
}

MergeRatio voices_mergeable(const Voice& a, const Voice& b, double t) noexcept {
  const auto ringing = [](const Voice& v) {
    return v.resonator.clear_event != kResonatorNone && !v.resonator.retired && v.state != kVoiceFinished;
  };
  if (!ringing(a) || !ringing(b)) return {};
  // Bends are compared as floats, so differences below single precision do not block a merge.
  if (static_cast<float>(a.bend) != static_cast<float>(b.bend)) return {};
  const float la = voice_level_at(a, t) * a.level.value;
  const float lb = voice_level_at(b, t) * b.level.value;
  // The negated test rejects a NaN as well as a zero divisor. Levels 0.25 and 0.5 give a ratio of
  // 0.5.
  if (!std::isfinite(la) || !(lb > 0.0f)) return {};
  return {1, la / lb};
}

}  // namespace vorn
