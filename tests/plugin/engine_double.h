// A recording stand-in for the flat engine interface: the processor tests link
// it in place of the real engine functions and read back what reached them.
#pragma once
#include <cstdint>
#include <vector>

#include "bridge/src/engine_interface.h"

namespace vorn::test {

struct EngineCall {
  enum Kind { New, Free, SetInstrument, SetControls, Midi, Render, AllNotesOff } kind;
  std::uint32_t a = 0, b = 0, c = 0;  // instrument index, MIDI bytes, or render length in a
  const float* left = nullptr;        // render: where the frames went
  const float* right = nullptr;
  float controls[5] = {};
};

struct EngineDouble {
  bool refuse = false;           // engine_new answers null
  std::uint32_t latency = 0;     // what engine_latency reports
  float renderValue = 0.0f;      // written into every rendered frame
  std::vector<EngineCall> calls;
  int live = 0;                  // engines handed out and not yet freed

  std::vector<EngineCall> of(EngineCall::Kind kind) const;
};

// Reset by each test's fixture.
EngineDouble& engine_double();

}  // namespace vorn::test
