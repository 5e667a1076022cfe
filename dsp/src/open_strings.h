// Sympathetic open strings: up to 528 lightly damped modes tuned to the low
// partials of a piano model's keys, ringing with what the resonator voices
// play into them. Dampers decide which strings may ring.
//
// Threads: open_strings_new allocates (engine build, host thread). Tuning,
// damping, reset and ringing run on the engine's audio thread, allocate
// nothing and take no lock.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/src/resonator_piano.h"

namespace vorn {

inline constexpr std::size_t kOpenStringModes = 528;

struct OpenStrings {
  std::uint64_t owner_assigned = 0;
  std::uint64_t owner_group = 0, owner_slot = 0;
  std::array<std::uint8_t, 128> damped{};
  std::array<std::uint8_t, 128> held{};
  std::vector<float> re, im, c, s, base_c, base_s, decay, damper_rate, g, pan_left, pan_right;
  std::vector<std::uint8_t> key;
  std::uint64_t mode_count = 0;
  const PianoModel* tuned_for = nullptr;  // compared only
  float sample_rate = 0;
  float sympathy = 0;
  float pedal = 0;
  float base_pedal = 0;
  float input = 0;
  std::uint32_t idle_count = 0;
  std::uint8_t ringing = 0;
};

OpenStrings open_strings_new(float sample_rate);
void open_strings_tune(OpenStrings& bank, const PianoModel& model) noexcept;
void open_strings_reset(OpenStrings& bank) noexcept;
// Recomputes every mode's damped rotation; true when every mode is silent.
bool open_strings_set_pedal(OpenStrings& bank) noexcept;
// The damper factor of a pedal value: 1 down on the strings, 0 lifted.
float open_strings_damper_factor(float pedal) noexcept;
// One frame of ringing with the scaled input x; adds the bank's output.
void open_strings_ring(OpenStrings& bank, float x, float& left, float& right) noexcept;

}  // namespace vorn
