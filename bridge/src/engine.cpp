#include "bridge/src/engine.h"

#include <algorithm>

namespace vorn {

std::optional<Engine> engine_build(double sample_rate) {
  if (!(sample_rate >= 22050.0 && sample_rate <= 192000.0)) return std::nullopt;
  // No voice engine or instrument can be built yet, so no rate yields an engine.
  return std::nullopt;
}

void engine_switch_instrument(Engine& engine, std::uint64_t index) { engine.current = index; }

void engine_apply_controls(Engine&, const float (&)[5]) {}

void engine_handle_midi(Engine&, std::uint8_t, std::uint8_t, std::uint8_t) {}

void engine_process(Engine&, float* left, float* right, std::uint32_t n) {
  std::fill(left, left + n, 0.0f);
  std::fill(right, right + n, 0.0f);
}

void engine_stop_all(Engine&) {}

}  // namespace vorn
