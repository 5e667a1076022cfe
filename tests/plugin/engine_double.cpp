/*
 * Implements the engine functions by appending each call to one shared record, which tests read
 * back through calls or of. No sound is computed: rendering writes a constant, and the handle
 * serves as a token that engine_new gives out and engine_free takes back. The live count between
 * those two shows whether engines are leaked.
 */
#include "tests/plugin/engine_double.h"

#include <algorithm>

namespace vorn {

// Stands for an engine: only its address is ever used.
struct Engine {
  int unused;
};

namespace test {

EngineDouble& engine_double() {
  // One instance serves the whole process, so settings such as refuse last from test to test until
  // they are reset.
  static EngineDouble d;
  return d;
}

std::vector<EngineCall> EngineDouble::of(EngineCall::Kind kind) const {
  std::vector<EngineCall> out;
  for (const auto& call : calls)
    if (call.kind == kind) out.push_back(call);
  return out;
}

}  // namespace test

using test::EngineCall;
using test::engine_double;

Engine* engine_new(double) noexcept {
  auto& d = engine_double();
  d.calls.push_back({EngineCall::New});
  // A refused request is still recorded, but does not count as live.
  if (d.refuse) return nullptr;
  ++d.live;
  return new Engine{};
}

void engine_free(Engine* engine) noexcept {
  // Freeing null is allowed and leaves no record.
  if (!engine) return;
  auto& d = engine_double();
  d.calls.push_back({EngineCall::Free});
  --d.live;
  delete engine;
}

std::uint32_t engine_latency(const Engine* engine) noexcept { return engine ? engine_double().latency : 0; }

void engine_set_instrument(Engine*, std::uint32_t index) noexcept {
  engine_double().calls.push_back({EngineCall::SetInstrument, index});
}

void engine_set_controls(Engine*, float c0, float c1, float c2, float c3, float c4) noexcept {
  EngineCall call{EngineCall::SetControls};
  const float v[5] = {c0, c1, c2, c3, c4};
  std::copy(v, v + 5, call.controls);
  engine_double().calls.push_back(call);
}

void engine_midi(Engine*, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) noexcept {
  engine_double().calls.push_back({EngineCall::Midi, status, data1, data2});
}

void engine_render(Engine*, float* left, float* right, std::uint32_t n) noexcept {
  auto& d = engine_double();
  EngineCall call{EngineCall::Render, n};
  // The pointers are kept for comparing addresses; the audio behind them belongs to the caller.
  call.left = left;
  call.right = right;
  d.calls.push_back(call);
  std::fill(left, left + n, d.renderValue);
  std::fill(right, right + n, d.renderValue);
}

void engine_all_notes_off(Engine*) noexcept { engine_double().calls.push_back({EngineCall::AllNotesOff}); }

}  // namespace vorn
