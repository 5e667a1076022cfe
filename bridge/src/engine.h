// The engine behind the flat interface, and its build. Host thread: engine_build.
// Audio thread: every other operation; the audio path allocates nothing.
//
// The engine's construction (voice engine, instrument slots, layers, note
// slots) lands in engine_build; until it does, the build refuses every rate
// and no Engine value exists.
#pragma once
#include <cstdint>
#include <optional>

namespace vorn {

struct Engine {
  std::uint64_t current = 0;     // index of the current instrument
  std::uint32_t latency = 0;     // common latency in samples
  std::uint32_t instruments = 0; // number of instrument slots built
};

// The whole construction; none when the rate is refused or any step fails.
std::optional<Engine> engine_build(double sample_rate);

// Operations the flat interface forwards to; the engine is never null here.
void engine_switch_instrument(Engine& engine, std::uint64_t index);
void engine_apply_controls(Engine& engine, const float (&values)[5]);
void engine_handle_midi(Engine& engine, std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
void engine_process(Engine& engine, float* left, float* right, std::uint32_t n);
void engine_stop_all(Engine& engine);

}  // namespace vorn
