// The flat interface between the host-facing processor and the engine: plain
// types and an opaque Engine pointer, and no failure ever crosses it (a call
// answers with no engine, does nothing, or writes silence). Every function
// accepts a null engine. The functions are noexcept: a broken invariant or a
// failed allocation inside them ends the process instead of unwinding into
// the host; only a failure while building is caught, inside engine_new.
//
// Threads: engine_new and engine_free on the host's preparation thread, every
// other engine function on the audio thread, never two at once on one engine.
// The stock-instrument table functions (stock_instruments.h) belong to the same
// interface and are safe from any thread.
#pragma once
#include <cstdint>

#include "bridge/src/stock_instruments.h"

namespace vorn {

struct Engine;

// Null when the rate is outside 22050..192000 Hz (NaN included) or the build fails.
Engine* engine_new(double sample_rate) noexcept;
void engine_free(Engine* engine) noexcept;
// Common latency in samples; 0 for a null engine.
std::uint32_t engine_latency(const Engine* engine) noexcept;
// Ignored when index is not below the instrument count or is the current one.
void engine_set_instrument(Engine* engine, std::uint32_t index) noexcept;
void engine_set_controls(Engine* engine, float c0, float c1, float c2, float c3, float c4) noexcept;
void engine_midi(Engine* engine, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) noexcept;
// Overwrites n frames of both buffers. Aliased or null buffers or n == 0: no-op,
// even for a null engine; otherwise a null engine writes zeros.
void engine_render(Engine* engine, float* left, float* right, std::uint32_t n) noexcept;
void engine_all_notes_off(Engine* engine) noexcept;

}  // namespace vorn
