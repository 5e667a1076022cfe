// The engine's bank of resonator piano voices: one slot per voice place, each
// owning its ResonatorPiano, a stereo pair of optional output filters and a
// block of up to 32 frames rendered ahead. The voice engine reaches the piano
// only through these slot operations.
//
// Threads: resonator_voices_new allocates and runs while the engine is built
// (host thread). Every other operation runs on the engine's audio thread,
// allocates nothing and takes no lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dsp/src/biquad.h"
#include "dsp/src/engine_error.h"
#include "dsp/src/note_params.h"
#include "dsp/src/resonator_piano_state.h"
#include "dsp/src/voice_parts.h"

namespace vorn {

inline constexpr std::size_t kResonatorBlock = 32;

struct ResonatorFilterStage {
  BiquadCoeffs coeffs;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

struct ResonatorVoiceFilters {
  std::optional<ResonatorFilterStage> lowpass;
  std::optional<ResonatorFilterStage> low_shelf;
};

struct ResonatorVoice {
  float block[kResonatorBlock][2] = {};
  ResonatorFilterStage lowpass_left, lowpass_right;
  ResonatorFilterStage low_shelf_left, low_shelf_right;
  std::uint64_t block_start = 0;
  std::unique_ptr<ResonatorPiano> piano_state;
  std::uint32_t sounding_bits = 0;
  std::uint8_t block_len = 0;
  std::uint8_t block_pos = 0;
  bool has_lowpass = false;
  bool has_low_shelf = false;
};

struct ResonatorVoices {
  std::vector<ResonatorVoice> slots;
};

EngineResult<ResonatorVoices> resonator_voices_new(double sample_rate, std::size_t count);

// Starts a note on slot `index`; without a key (`strike` false) the slot
// is silenced.
void resonator_voices_strike(ResonatorVoices& voices, std::size_t index, const PianoModel* model,
                             bool strike, std::uint8_t key, double velocity, double hardness,
                             double felt, double centre, std::uint32_t seed,
                             const ResonatorVoiceFilters& filters) noexcept;
// The key-up of the release path: the damper comes down (or, with a lift,
// partly) on slot `index`.
void resonator_voices_land_damper(ResonatorVoices& voices, std::size_t index, float damper_t60,
                                  float lift) noexcept;
// Raises the damper again: the sustain pedal going down over a released
// voice, or a new strike of its note.
void resonator_voices_lift_damper(ResonatorVoices& voices, std::size_t index) noexcept;
bool resonator_voices_is_active(const ResonatorVoices& voices, std::size_t index) noexcept;
bool resonator_voice_is_active(const ResonatorVoice& slot) noexcept;
bool resonator_voices_merge(ResonatorVoices& voices, std::size_t into, std::size_t from,
                            float value) noexcept;
bool resonator_voice_merge_from(ResonatorVoice& into, ResonatorVoice& from, float value) noexcept;
void resonator_voice_set_pitch(ResonatorVoice& slot, float semitones) noexcept;
void resonator_voice_set_pedal(ResonatorVoice& slot, float first, float second) noexcept;
void resonator_voice_clear(ResonatorVoice& slot) noexcept;
// Applies a queued event of a linked voice: kind 0 the damper, else a clear.
void resonator_voice_reset(ResonatorHandle& part, ResonatorVoice& slot, std::uint8_t kind) noexcept;

// Renders n (1..32) frames starting at engine sample `first_index` into the
// slot's block and hands out the first.
void resonator_voice_render_block(ResonatorVoice& slot, std::uint64_t first_index,
                                  std::size_t n) noexcept;
// Takes the block's frame for `clock` when it holds it; false otherwise.
bool resonator_voice_take(ResonatorVoice& slot, std::uint64_t clock, float& left,
                          float& right) noexcept;

EngineResult<ResonatorVoiceFilters> resonator_voice_filter_new(
    double sample_rate, const ResonatorNoteParams& params) noexcept;
std::optional<std::uint8_t> midi_key_round(double x) noexcept;
bool resonator_voice_params_is_valid(const ResonatorNoteParams& params) noexcept;
bool voice_param_triple_check(double frequency, double q, double gain_db) noexcept;
// True at the first entry whose |second| + base exceeds the limit.
bool tonewheel_limit_scan(std::span<const std::pair<double, double>> entries, double limit,
                          float base) noexcept;

}  // namespace vorn
