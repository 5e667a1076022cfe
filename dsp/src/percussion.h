// A drum pad: the plain description of one drum sound (body, noise bursts,
// metal squares, click, wires and output stage, with its velocity response and
// hit-to-hit variation), the per-hit adjustment of a pad and the reference to a
// recorded sample a hit may play. Plain data and pure functions: any thread,
// nothing allocates.
#pragma once
#include <cstdint>

namespace vorn {

struct PercussionMode {
  float ratio = 1.0f;   // times the body frequency
  float level = 0.0f;
  float decay = 0.1f;   // s
};

struct PercussionPad {
  // Metal: six square oscillators through their own filters.
  float metal_ratios[6] = {1, 1, 1, 1, 1, 1};
  float metal_level = 0.0f;
  float metal_hz = 205.3f;
  float metal_highpass = 0.0f;   // 0 is off
  float metal_bandpass = 0.0f;   // 0 is off
  float metal_q = 1.0f;
  float metal_decay = 0.1f;
  float metal_low_bandpass = 0.0f;
  float metal_low_level = 0.0f;
  float metal_low_decay = 0.5f;
  uint8_t metal_ratio_count = 6;
  // Body: a swept fundamental and two partials at ratio x body hz.
  PercussionMode body_partials[2] = {};
  float body_level = 0.0f;
  float body_hz = 100.0f;
  float body_decay = 0.2f;
  float body_sweep = 0.0f;       // semitones above the pitch at the start
  float body_sweep_time = 0.01f;
  float body_strike = 0.0f;      // s
  // Click.
  float click_level = 0.0f;
  float click_hz = 3000.0f;
  float click_decay = 0.004f;
  float click_noise = 0.3f;
  // Noise with its bursts.
  float noise_level = 0.0f;
  float noise_attack = 0.0005f;
  float noise_decay = 0.2f;
  float noise_highpass = 0.0f;
  float noise_bandpass = 0.0f;
  float noise_lowpass = 0.0f;
  float noise_q = 0.707f;
  float noise_spacing = 0.01f;
  float noise_burst_decay = 0.02f;
  uint8_t noise_bursts = 1;
  float wires = 0.0f;
  // Output stage; drive, highpass, level and pan are replaced at every hit.
  float drive = 0.0f;
  float bias = 0.0f;
  float highpass = 0.0f;
  float level = 1.0f;
  float pan = 0.0f;
  // Velocity response and hit-to-hit variation.
  float response_curve = 1.5f;
  float response_tone = 1.0f;
  float response_decay = 0.25f;
  float response_sweep = 0.4f;
  float response_noise_db = 0.0f;
  float variation_cents = 4.0f;
  float variation_db = 0.5f;
  float variation_decay = 0.03f;
};

// The ten per-hit values, in their fixed order.
struct PercussionHit {
  float tune = 0.0f;      // semitones
  float decay = 0.5f;
  float tone = 0.5f;
  float drive = 0.0f;
  float level = 1.0f;
  float pan = 0.0f;
  float punch = 0.5f;
  float snap = 0.5f;
  float spread = 0.5f;
  float highpass = 0.0f;  // Hz, 0 is off
};

struct PercussionSampleRef {
  uint32_t generation = 0;  // the sample's handle in the engine's sample arena
  uint16_t index = 0;
  float rate = 1.0f;        // 2^(semitones / 12), 0.25..4
  float length = 0.5f;      // 0.5 and above: the whole sample
  float tone = 0.5f;        // 0.5 neutral
  float curve = 1.5f;       // velocity exponent of the sample's gain
};

bool percussion_modes_are_valid(const PercussionMode (&modes)[2]) noexcept;
bool percussion_pad_is_valid(const PercussionPad& pad) noexcept;
// Every field forced into its range; a non-finite value takes its range's low end.
PercussionPad percussion_pad_clamp(const PercussionPad& pad) noexcept;
PercussionPad percussion_pad_for_note(const PercussionPad& pad, const PercussionHit& hit) noexcept;
PercussionSampleRef percussion_sample_ref_new(uint32_t generation, uint16_t index, float semitones, float length,
                                              float tone, float curve) noexcept;

}  // namespace vorn

namespace vorn {

// One realized drum hit, as the voice engine takes it.
struct PercussionNoteParams {
  double attack = 1e-6;   // s
  double level = 0.0;     // the voice envelope level
  double release = 15.0;  // s
  double velocity = 0.0;  // 0..1
  bool sounding = false;  // a pad plays this key
  PercussionPad pad;
  bool has_sample = false;
  PercussionSampleRef sample;
  uint8_t note = 0;
  uint8_t choke = 0;      // choke group, 0..8
};

}  // namespace vorn
