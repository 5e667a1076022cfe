// The flat interface between the host-facing processor and the engine: plain
// types and an opaque Engine pointer, and no failure ever crosses it (a call
// answers with no engine, does nothing, or writes silence). Every function
// accepts a null engine.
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
Engine* engine_new(double sample_rate);
void engine_free(Engine* engine);
// Common latency in samples; 0 for a null engine.
std::uint32_t engine_latency(const Engine* engine);
// Ignored when index is not below the instrument count or is the current one.
void engine_set_instrument(Engine* engine, std::uint32_t index);
void engine_set_controls(Engine* engine, float c0, float c1, float c2, float c3, float c4);
void engine_midi(Engine* engine, std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
// Overwrites n frames of both buffers. Aliased or null buffers or n == 0: no-op,
// even for a null engine; otherwise a null engine writes zeros.
void engine_render(Engine* engine, float* left, float* right, std::uint32_t n);
void engine_all_notes_off(Engine* engine);

}  // namespace vorn
