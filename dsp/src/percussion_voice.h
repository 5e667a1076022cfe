// The generator state of one drum hit: a pad's body modes, noise bursts,
// metal squares and click synthesized at twice the engine rate into a ring
// and decimated by a half-band filter, or a recorded sample read through the
// pad's output stage; then the choke fade and the pan. Built on the host
// thread while the engine is prepared; start, trigger and the frame run on the
// audio thread and allocate nothing.
#pragma once
#include <cstdint>
#include <vector>

#include "dsp/src/engine_error.h"
#include "dsp/src/percussion.h"
#include "dsp/src/percussion_sample.h"

namespace vorn {

inline constexpr uint64_t kPadRing = 128;
inline constexpr uint64_t kPadVoices = 32;

// Trapezoidal state-variable filter section.
struct PadFilter {
  uint8_t on = 0;
  float k = 1.0f, a1 = 1.0f, a2 = 0.0f, a3 = 0.0f, ic1 = 0.0f, ic2 = 0.0f;
};

struct PadMode {
  float re = 0, im = 0, decay = 0, gain = 0, ratio = 1, cos = 1, sin = 0;
};

// Sample layout bytes of a hit.
inline constexpr uint8_t kSampleMono = 0;
inline constexpr uint8_t kSampleStereo = 1;
inline constexpr uint8_t kSampleNone = 2;

struct PercussionVoice {
  float sr = 0.0f, rs = 0.0f;
  // Decimation.
  float ring[2][kPadRing] = {};
  uint64_t ring_pos = 0;
  float fir[16] = {};
  float fir_center = 0.5f;
  uint8_t sounding = 0;
  uint8_t sample_mode = 0;
  uint8_t stereo_sample = 0;
  float pan_stereo[2] = {1.0f, 1.0f};
  float pan_mono[2] = {0.7071f, 0.7071f};
  // Output stage: drive is the shaper's input gain (1 or less: off).
  float drive = 1.0f, drive_bias = 0.0f, drive_offset = 0.0f, drive_gain = 1.0f;
  float output_gain = 0.0f;
  uint8_t choking = 0;
  float choke_level = 0.0f, choke_step = 0.0f;
  float tail[2] = {};
  float tail_decay = 0.0f;
  float last[2] = {};
  uint32_t flush_count = 0;
  uint32_t counter = 0;
  uint32_t max_length = 0;
  // Body.
  PadMode modes[3];
  uint8_t modal_on = 0;
  uint32_t modal_length = 1;
  float kick_gain = 0.0f;
  float kick_re = 0.0f, kick_im = 0.0f, kick_cos = 1.0f, kick_sin = 0.0f;
  float pitch_base = 0.0f, pitch_sweep = 0.0f, pitch_sweep_decay = 0.0f;
  uint8_t sweep_done = 1;
  // Noise.
  uint32_t noise_state = 1;
  uint8_t noise_on = 0, bursts = 0, burst = 0, attack = 0;
  uint32_t burst_at[8] = {};
  float noise_env = 0.0f, attack_step = 0.0f, burst_decay = 0.0f, final_decay = 0.0f;
  float noise_level = 0.0f, noise_mod = 0.0f;
  PadFilter noise_hp, noise_bp, noise_lp;
  float noise_bp_gain = 1.0f;
  // Click: a ringing phasor with a noise part.
  uint8_t ring_on = 0;
  float ring_re = 0.0f, ring_im = 0.0f, ring_cos = 1.0f, ring_sin = 0.0f;
  float ring_decay = 0.0f, ring_gain = 0.0f, ring_noise = 0.0f, ring_env = 0.0f;
  // Metal: path 1 the main band, path 2 the low band.
  uint8_t osc_on = 0, osc_count = 0;
  float osc_phase[6] = {}, osc_step[6] = {};
  PadFilter metal_hp1, metal_hp2, metal_bp, low_hp, low_bp;
  float path1_level = 0.0f, path1_env = 0.0f, path1_decay = 0.0f, path1_bp_gain = 1.0f;
  float path2_level = 1.0f, path2_gain = 0.0f, path2_env = 0.0f, path2_decay = 0.0f;
  // After decimation.
  PadFilter out_filter;
  float dc_x = 0.0f, dc_y = 0.0f, dc_coeff = 0.0f;
  float fade_step = 0.0f;  // the choke's per-frame step (4 ms)
  PercussionSampleReader reader;
};

// A rate outside 8000..384000 Hz (or not finite) gives InvalidSampleRate.
EngineResult<PercussionVoice> percussion_voice_new(double sample_rate);

bool percussion_voice_start(PercussionVoice& voice, const PercussionPad& pad, float gain,
                            uint32_t seed) noexcept;
bool percussion_voice_trigger_sample(PercussionVoice& voice, const PercussionPad& pad,
                                     const PercussionSampleRef& sample, uint64_t frames,
                                     uint8_t layout, float gain, uint32_t seed) noexcept;

// n copies of the template sharing its interpolation table.
std::vector<PercussionVoice> percussion_voices_from_template(const PercussionVoice& voice, uint64_t n);
void percussion_voices_extend(std::vector<PercussionVoice>& list, uint64_t n,
                              const PercussionVoice& voice);
// The engine's pool: count voices for the rate.
EngineResult<std::vector<PercussionVoice>> percussion_voices_new(double sample_rate, uint64_t count);

// The trigger record of a hit's sample.
struct PercussionSampleStart {
  PercussionSampleRef ref;
  uint64_t frames = 0;
  uint8_t layout = kSampleNone;
};

void percussion_voices_trigger(std::vector<PercussionVoice>& voices, uint64_t index,
                               const PercussionPad* pad, const PercussionSampleStart& sample,
                               double gain, uint32_t seed) noexcept;

// The record check of a drum hit before it is admitted.
bool percussion_note_params_ok(const PercussionNoteParams& params) noexcept;

// ---- The frame ----

void percussion_pad_stop(PercussionVoice& voice) noexcept;
void percussion_pad_choke(PercussionVoice& voice) noexcept;
// What the synthesized pad can still produce.
float voice_activity(const PercussionVoice& voice) noexcept;
StereoValue percussion_pad_frame(PercussionVoice& voice, const PercussionSample* sample) noexcept;

// The drive shaper: y (27 + y^2) / (27 + 9 y^2), y clamped to -3..3.
float pad_shape(float x) noexcept;

}  // namespace vorn
