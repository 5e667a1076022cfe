// Small piano-table fixtures for the resonator piano tests: keys built in
// code, so each test shows the one field it is about.
#pragma once
#include <cstdint>
#include <vector>

#include "dsp/src/resonator_piano.h"

namespace vorn::test {

// One partial row of `modes` modes: gains 1, no detune.
inline PianoPartial piano_row(float hz, float t60, std::uint8_t modes = 1, float level_db = 0) {
  PianoPartial p;
  p.hz = hz;
  p.level_db = level_db;
  p.mode_count = modes;
  for (std::size_t i = 0; i < modes; ++i) p.modes[i] = {0.0f, t60, 1.0f, 0.0f};
  return p;
}

// A mono key with one plain mode: no knock, no image, no dampers.
inline PianoKey piano_plain_key(std::uint8_t midi, float hz, float t60) {
  PianoKey k;
  k.midi = midi;
  k.partials = {piano_row(hz, t60)};
  return k;
}

inline PianoModel piano_fixture_model(std::vector<PianoKey> keys, float reference = 0.5625f) {
  auto model = piano_model_new(std::move(keys), reference);
  return model.ok() ? std::move(model.value) : PianoModel{};
}

// A key with a felt damper, a thump and a knock pole.
inline PianoKey piano_damped_key(std::uint8_t midi, float hz) {
  PianoKey k = piano_plain_key(midi, hz, 10.0f);
  k.damper.damped = true;
  k.damper.partials = {40.0f};
  k.damper.delay_s = 0.01f;
  k.damper.landing_s = 0.004f;
  k.damper.thump_db = -30;
  k.damper.thump_pulse_s = 0.005f;
  k.knock.modes = {{300, -30, 0.2f, 1}};
  k.knock.pulse_s = 0.002f;
  return k;
}

}  // namespace vorn::test
