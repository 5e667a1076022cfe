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

}  // namespace vorn
