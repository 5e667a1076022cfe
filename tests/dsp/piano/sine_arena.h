// Synthetic recordings for the sampled voice's tests: one sine per zone or
// per set root and layer, at the pitch of its root key, stored in a fresh
// piano resource arena with its sample index filled.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "dsp/src/piano/resources/resources.h"

namespace vorn::test {

inline double key_hz(double key) { return 440.0 * std::pow(2.0, (key - 69.0) / 12.0); }

inline std::vector<float> sine(double hz, double rate, std::size_t frames, float amplitude) {
  std::vector<float> x(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double phase = 2.0 * 3.141592653589793 * hz * double(i) / rate;
    x[i] = amplitude * static_cast<float>(std::sin(phase));
  }
  return x;
}

// The set recording of (root, layer): a sine of the root's pitch whose
// amplitude is layer / 16, stereo when asked.
inline PianoResourceHandle add_set_sample(PianoResources& arena, std::uint8_t root,
                                          std::uint8_t layer, std::size_t frames,
                                          bool stereo = false, double rate = 48000.0) {
  std::vector<float> left = sine(key_hz(root), rate, frames, float(layer) / 16.0f);
  std::optional<std::vector<float>> right;
  if (stereo) right = left;
  auto h = piano_resources_insert(arena, std::move(left), std::move(right), rate, 0.0, root, layer);
  EXPECT_TRUE(h.has_value());
  arena.sample_index[*piano_sample_index_of_set(root, layer)] = *h;
  return *h;
}

// A zone recording at `index`: a sine of the key's pitch.
inline PianoResourceHandle add_zone_sample(PianoResources& arena, std::uint8_t index, double key,
                                           std::size_t frames, double attack_time = 0.0) {
  auto h = piano_resources_insert(arena, sine(key_hz(key), 48000.0, frames, 0.5), std::nullopt,
                                  48000.0, attack_time, 0, index);
  EXPECT_TRUE(h.has_value());
  arena.sample_index[kPianoZoneIndex0 + index] = *h;
  return *h;
}

}  // namespace vorn::test
