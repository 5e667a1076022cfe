// The bow most bowed tests start from: one player at the stock position,
// pressure and speed on a moderately bright, lightly lossy string.
#pragma once
#include <cstdint>

#include "dsp/src/bowed.h"

namespace vorn {

inline BowedParams violin(uint64_t players = 1) {
  BowedParams p;
  p.players = players;
  p.position = 0.12f;
  p.pressure = 0.5f;
  p.speed = 0.3f;
  p.attack = 0.05f;
  p.bite = 1.5f;
  p.settle = 0.5f;
  p.release = 0.2f;
  p.brightness = 8.0f;
  p.loss = 0.05f;
  p.body = 1.0f;
  p.level = 1.0f;
  return p;
}

// The violin with everything that moves during a note switched on: bow noise,
// vibrato, the section's detune and stagger.
inline BowedParams lively_violin(uint64_t players, float width) {
  BowedParams p = violin(players);
  p.width = width;
  p.noise = 0.2f;
  p.vibrato_rate = 5.0f;
  p.vibrato_depth = 15.0f;
  p.detune = 5.0f;
  p.stagger = 0.01f;
  return p;
}

}  // namespace vorn
