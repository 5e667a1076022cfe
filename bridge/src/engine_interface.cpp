/*
 * Screens each host call before handing it to the functions of engine.h, so those are reached with
 * a real engine and usable arguments. The pointer from engine_new belongs to the caller and goes
 * back through engine_free once, after the last other call.
 */
#include "bridge/src/engine_interface.h"

#include <algorithm>
#include <exception>

#include "bridge/src/engine.h"

namespace vorn {

Engine* engine_new(double sample_rate) noexcept {
  // The test is negated because NaN fails both comparisons, so it is refused without a check of
  // its own; both ends of the range pass.
  if (!(sample_rate >= 22050.0 && sample_rate <= 192000.0)) return nullptr;
  std::optional<Engine> built;
  try {
    built = engine_build(sample_rate);
  } catch (...) {
    // A broken invariant while building must not reach the host: no engine.
    return nullptr;
  }
  if (!built) return nullptr;
  // Running out of memory here ends the process rather than reaching the host.
  return new Engine(std::move(*built));
}

void engine_free(Engine* engine) noexcept { delete engine; }

std::uint32_t engine_latency(const Engine* engine) noexcept { return engine ? engine->latency : 0; }

void engine_set_instrument(Engine* engine, std::uint32_t index) noexcept {
  if (!engine || index >= engine->instruments.size() || index == engine->current) return;
  engine_switch_instrument(*engine, index);
}

void engine_set_controls(Engine* engine, float c0, float c1, float c2, float c3, float c4) noexcept {
  if (!engine) return;
  const float values[5] = {c0, c1, c2, c3, c4};
  engine_apply_controls(*engine, values);
}

void engine_midi(Engine* engine, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) noexcept {
  if (engine) engine_handle_midi(*engine, status, data1, data2);
}

void engine_render(Engine* engine, float* left, float* right, std::uint32_t n) noexcept {
  // This comes ahead of the null-engine branch because that branch writes through both pointers.
  if (!left || !right || left == right || n == 0) return;
  if (!engine) {
    std::fill(left, left + n, 0.0f);
    std::fill(right, right + n, 0.0f);
    return;
  }
  engine_process(*engine, left, right, n);
}

void engine_all_notes_off(Engine* engine) noexcept {
  if (engine) engine_stop_all(*engine);
}

}  // namespace vorn
