// The struck resonator piano: one fixed-size state per voice with its string
// modes, longitudinal filters, knock and thump banks and damper fields; the
// strike that fills it from one key of a PianoModel, the render, the dampers
// and pedal, and the hand-over of ringing modes between voices.
//
// Threads: resonator_piano_new allocates nothing itself but is meant for the
// engine build (host thread). Every other operation runs on the audio thread,
// allocates nothing and takes no lock; a state is touched by one thread only.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "dsp/src/engine_error.h"
#include "dsp/src/resonator_piano.h"

namespace vorn {

inline constexpr std::size_t kPianoModes = 320;
inline constexpr std::size_t kBankPoles = 64;
inline constexpr std::size_t kBankBands = 32;
inline constexpr std::size_t kLagRing = 1024;
inline constexpr std::size_t kLongFilters = 4;
inline constexpr std::uint32_t kBankArmed = 0xFFFFFFFFu;
inline constexpr float kRadiusCap = 0.99999994f;

// Decaying complex poles driven by one raised-cosine pulse, and noise bands
// (white noise through three cascaded complex resonators under an envelope).
// Arrays past the counts stay zero up to the next multiple of 8.
struct ResonatorBank {
  alignas(32) std::array<float, kLagRing> lag_ring{};
  alignas(32) std::array<float, kBankPoles> pole_re{}, pole_im{}, pole_coef_re{},
      pole_coef_im{}, pole_gain{};
  std::array<std::array<float, kBankPoles>, 4> pole_out{};    // A sin a, A cos a, B sin b, B cos b
  std::array<std::array<float, kBankBands>, 6> band_stage{};  // stage 1..3, re then im
  std::array<float, kBankBands> band_coef_re{}, band_coef_im{}, band_gain{}, band_env{},
      band_decay{}, band_norm{};
  std::array<std::array<float, kBankBands>, 4> band_out{};     // A, B, c, sqrt(1 - c^2)
  std::array<std::array<float, kBankBands>, 6> band_stage2{};  // right-channel copy
  std::size_t pole_count = 0, band_count = 0, ring_pos = 0, lag = 0;
  std::uint32_t pulse_clock = 0, pulse_length = 0;
  std::uint32_t noise_a = 0, noise_b = 0;
  std::uint32_t pre_length = 0;
  float pre_weight = 1.0f;
  std::uint32_t pre_clock = 0;
  std::uint32_t bank_wait = 0;  // kBankArmed: waits for a trigger
  bool lag_right = true;
  bool bank_stereo = false;
};

struct PianoLongFilter {
  float coef_re = 0, coef_im = 0, gain = 0, a_re = 0, a_im = 0, b_re = 0, b_im = 0;
};

// Per-mode fields are parallel arrays; the group arrays (states,
// coefficients, long_weight) are zero from mode_count to the next multiple
// of 8 so the render runs whole groups of eight.
struct ResonatorPiano {
  std::array<std::array<float, 4>, kPianoModes> pending{};
  alignas(32) std::array<float, kPianoModes> a_re{}, a_im{}, coef_re{}, coef_im{}, b_re{}, b_im{},
      long_weight{};
  std::array<std::uint32_t, kPianoModes> start{}, rise{};
  std::array<float, kPianoModes> damp_step{}, damp_rate{}, base_radius{}, angle{}, angle_cos{},
      angle_sin{}, radius{};
  std::array<std::uint16_t, kPianoModes> order{};
  std::array<PianoLongFilter, kLongFilters> longs{};
  std::size_t long_count = 0;
  float prev_drive[2] = {0, 0};
  float long_gain[2] = {1, 1};
  std::size_t mode_count = 0, scheduled = 0, next_start = 0, first_rising = 0;
  ResonatorBank knock, thump;
  float sample_rate = 48000;
  std::uint32_t start_countdown = 0, elapsed = 0;
  float pitch_factor = 1;
  float prune_threshold = 1e-14f;
  std::uint32_t since_maintenance = 0;
  // Dampers.
  std::uint32_t damper_delay = 0, landing_steps = 0, landing_wait = 0, steps_left = 0,
                landing_clock = 0;
  float buzz = 0;
  float keyup_amp[2] = {0, 0}, keyup_inv[2] = {0, 0}, buzz_state[2] = {0, 0};
  float damp_amount = 0, lift = 0, thump_scale = 0, amp_scale = 0;
  std::uint32_t tick = 0;
  bool damper_model = false, key_damped = false, key_up = false, landing = false, tracking = false;
  bool stereo_image = false;
};

// A silent state for a rate in 8000..384000 Hz, else InvalidSampleRate.
EngineResult<std::unique_ptr<ResonatorPiano>> resonator_piano_new(float sample_rate);
void resonator_piano_silence(ResonatorPiano& p) noexcept;
bool resonator_piano_is_sounding(const ResonatorPiano& p) noexcept;
// params: hardness, felt, centre. True when string modes or knock content
// were set up.
bool resonator_piano_strike(ResonatorPiano& p, const PianoModel& model, std::uint8_t note,
                            float velocity, const std::array<float, 3>& params,
                            std::optional<std::uint32_t> seed) noexcept;
void piano_mode_sort(std::uint16_t* order, std::size_t count, const std::uint32_t* start) noexcept;
// A 4 x 4 table (felt rows 0.25..1, velocity columns 0.3125..1) in dB.
double felt_table_lookup(const float* table, std::size_t size, double felt,
                         double velocity) noexcept;
// Scales a coefficient so its length stays within min(radius, the cap).
void piano_coef_cap(float& re, float& im, float radius) noexcept;

// The pulse-excited bank.
struct BankContact {
  bool on = false;
  double te = 0, contact_s = 0, rolloff = 0;
};
void resonator_piano_set_modes(ResonatorBank& bank, const PianoKey& key, const PianoModelRow& row,
                               double pulse_s, double level_offset_db, double sample_rate,
                               std::uint8_t note, const BankContact& contact, bool law_on,
                               double d) noexcept;
void resonator_bank_run(ResonatorBank& bank, float* left, float* right, std::size_t n) noexcept;
void resonator_piano_prune_modes(ResonatorBank& bank) noexcept;
double pulse_band_level(double hz, double pulse_s) noexcept;
bool resonator_bank_has_content(const ResonatorBank& bank) noexcept;

// Rendering: n = the shorter length; both buffers are overwritten.
void resonator_piano_render(ResonatorPiano& p, float* left, std::size_t left_n, float* right,
                            std::size_t right_n) noexcept;
void resonator_piano_render_core(ResonatorPiano& p, float* left, float* right,
                                 std::size_t n) noexcept;
void resonator_piano_track_level(ResonatorPiano& p) noexcept;
void resonator_piano_set_pitch(ResonatorPiano& p, float semitones) noexcept;

// Dampers, pedal and hand-over.
void resonator_piano_set_pedal(ResonatorPiano& p, float damper_t60, float lift) noexcept;
void resonator_piano_lift_damper(ResonatorPiano& p) noexcept;
void resonator_piano_damp(ResonatorPiano& p, float amount) noexcept;
void resonator_piano_merge_modes(ResonatorPiano& into, ResonatorPiano& from, float gain) noexcept;
// Friction of a damper raised by `lift` against a landed one, 0..1.
double piano_contact_ratio(double depth, double lift) noexcept;
// The string amplitude sqrt(2 max(sum |a|^2, sum |b|^2)).
double piano_string_amplitude(const ResonatorPiano& p) noexcept;
// One landing step: the buzz weight K and offset factor u' for this sample.
void piano_landing_step(ResonatorPiano& p, float& weight, float& offset) noexcept;

}  // namespace vorn
