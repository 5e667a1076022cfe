// The soundboard ("soundboard"): 16 band-pass body resonances excited by the
// mono input and spread across the field, and six early reflections from a
// short stereo ring, both added to the input. Built on the engine-building
// thread; the step, setter and reset run on the audio thread and allocate
// nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/src/chain/smoother.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

struct SoundboardBand {
  double left_gain = 0.0, right_gain = 0.0;
  double b0 = 0.0, a1 = 0.0, a2 = 0.0;
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
};

struct SoundboardTap {
  uint64_t delay = 1;
  double fraction = 0.0;
};

struct SoundboardBlock {
  std::vector<float> ring;  // interleaved frames, left at even indices
  uint64_t frames = 0;      // H
  uint64_t write = 0;
  double sample_rate = 48000.0;
  // body, size, decay, tone, early, room, width
  std::array<Smoother, 7> params{};
  std::array<SoundboardBand, 16> bands{};
  std::array<SoundboardTap, 6> taps{};
  double lowpass_left = 0.0, lowpass_right = 0.0;
  double c6k = 0.0;
  uint64_t early_key = ~uint64_t{0};
  double early_gain = 0.0;
  uint32_t countdown = 0;
};

SoundboardBlock soundboard_new(std::span<const double> values, double sample_rate);
void soundboard_update(SoundboardBlock& block);
SamplePair soundboard_process(SoundboardBlock& block, SamplePair in);
void soundboard_reset(SoundboardBlock& block);
uint64_t soundboard_tail_length(const SoundboardBlock& block);
// 0..6: smoother targets.
void soundboard_set_param(SoundboardBlock& block, uint32_t index, double value);

}  // namespace vorn
