// Per-sample render of one layered voice (modal, strings and tonewheel
// families): source slots, drift, glide, knock, partials, bowed section,
// ladder, low-pass with sweep, string loss, tremolo, envelope, level and pan.
// Audio thread only; allocates nothing.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "dsp/src/bowed.h"
#include "dsp/src/organ.h"
#include "dsp/src/partials.h"
#include "dsp/src/rhodes/bank.h"
#include "dsp/src/sample_pair.h"
#include "dsp/src/voice.h"
#include "dsp/src/voice_ladder.h"
#include "dsp/src/waveform.h"

namespace vorn {

// What a tine voice's layer gives its render: the engine's tine stage, the
// layer's own hammer table (empty: the stage's), the delay line of the
// voice's place and the layer's two instrument modulators at this sample.
struct TineResources {
  const RhodesBank* bank = nullptr;
  std::span<const float> layer_noise;
  TineDelayLine* line = nullptr;
  float modulators[2] = {};
};

// The engine's prepared resources a voice may read. A voice that
// needs one that is absent breaks an admission invariant.
struct VoiceBanks {
  const Wavetable* waveforms = nullptr;  // four tables by waveform code, or absent
  std::optional<std::span<const float>> click;  // the key-click table, or absent
  const TineResources* tine = nullptr;           // a tine voice's stage, line and modulators
  // A strings voice's ice bank (tape curve and filter), the noise table its
  // stage plays (the layer's own or the bank's) and the layer's tape motion:
  // two channels of 128 values each, read at the sample index modulo 128.
  const IceBank* ice = nullptr;
  std::span<const float> stage_noise{};
  const float* tape_motion[2] = {nullptr, nullptr};
};

// The part of a frame that comes before the ladder, as the engine runs it
// for many voices at once: the ladder's input `s`, the bowed section's side
// signal and what the rest of the frame reads.
struct VoiceSource {
  float s = 0.0f;
  float side = 0.0f;
  float level = 0.0f;  // the level ramp at this frame
  double t = 0.0;      // the frame's time in seconds
  double delta = 0.0;  // the onset's offset within its frame
  const IceBank* ice = nullptr;
  uint8_t first_frame = 0;
  uint8_t admitted_first_block = 0;
};

// voice_render_frame up to the ladder, for a voice without a tine part:
// sources, drift, glide, knock, partials and bowed section. Absent when the
// voice renders nothing this frame (finished, before its onset or past its
// end).
std::optional<VoiceSource> voice_frame_source(Voice& voice, uint64_t n, double sample_rate,
                                             const VoiceBanks& banks, float motor,
                                             const float* drawbars, const Tonewheels* wheels,
                                             PartialsState* partials, BowedSection* bowed);

// The rest of the frame from `s`, the ladder's output (the source itself for
// a voice without a ladder): low-pass, string loss, ice drive, tremolo,
// envelope, level and pan.
SamplePair voice_frame_finish(Voice& voice, const VoiceSource& source, float s, double sample_rate);

// Frames of one voice rendered in one run at most.
inline constexpr uint32_t kVoiceRunFrames = 32;

// Whether frames from n on can render through voice_frame_run: the voice is
// started, its slots run in lanes, its level and every pitch are at rest, it
// has no drift, glide, sweep still moving, knock still sounding, partials,
// string loss, tremolo or part the engine's shared inputs feed
// (with `motor_moves`, no slot a live motor reaches), and frame n is past its
// onset and not the first of a 128-frame block. A run stays in that block.
bool voice_run_ready(const Voice& voice, uint64_t n, double sample_rate,
                     bool motor_moves) noexcept;

// voice_frame_source for `frames` frames from n, bit for bit, for a voice
// voice_run_ready accepts: the ladder's inputs in `s`, and in `source` what
// each frame's rest reads (its `t` is frame n's). Returns the frames that
// have a sample: fewer than `frames` when the voice ended in the frame after
// them.
uint32_t voice_frame_run(Voice& voice, uint64_t n, uint32_t frames, double sample_rate,
                         float* s, VoiceSource& source) noexcept;

// The bowed section's part of the frames voice_frame_run gave, frame after
// frame as voice_frame_source renders it: each frame's mid added to its s,
// its side in `side`.
void voice_bowed_run(Voice& voice, BowedSection& bowed, uint64_t n, uint32_t frames,
                     double sample_rate, float* s, float* side) noexcept;

// voice_frame_finish for frames n .. n + frames - 1 (frame f at t = (n + f) /
// sample_rate) from the ladder's outputs s and each frame's side signal
// (`sides` null: the source's), for a voice voice_run_ready accepted (no
// string loss, ice drive or tremolo).
void voice_frame_finish_run(Voice& voice, const VoiceSource& source, uint64_t n, const float* s,
                            const float* sides, uint32_t frames, double sample_rate,
                            SamplePair* out) noexcept;

// voice_frame_finish_run for `count` voices over the same frames, voice i from
// s[i] with source[i] into out[i]: the low-pass filters of voices whose level
// holds run side by side, each a chain of dependent steps.
void voice_frame_finish_runs(Voice* const* voices, const VoiceSource* const* sources, uint64_t n,
                             const float* const* s, uint32_t frames, double sample_rate,
                             SamplePair* const* out, size_t count) noexcept;

// One stereo frame of the voice at engine sample n; absent before its onset
// and once it is finished. A tine voice goes to voice_render_tine with
// `banks.tine`. `drawbars` is nine levels or null; `wheels`,
// `partials` and `bowed` are null when the engine has none.
std::optional<SamplePair> voice_render_frame(Voice& voice, uint64_t n, double sample_rate, const VoiceBanks& banks,
                                             float motor, const float* drawbars, const Tonewheels* wheels,
                                             PartialsState* partials, BowedSection* bowed);

// One stereo frame of a tine voice at engine sample n; absent once it is
// finished. Marks the voice finished when it has faded out.
std::optional<SamplePair> voice_render_tine(Voice& voice, uint64_t n, double sample_rate,
                                            const TineResources& resources);

// Key-contact gate of organ stop i, given seconds since the onset and since
// the release.
float organ_stop_gate(const ContactTiming& gate, uint64_t stop, float since_onset, float since_release);

}  // namespace vorn
