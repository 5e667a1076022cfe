// The tine family's compiler: an FM tine with tone, bell and optional
// tonebar oscillators, a hammer noise and an optional damper noise, through
// the fixed chain shaper, highpass, gain, low shelf, high shelf, lowpass,
// delay and pan, with an exponential envelope. Host thread only, while a
// document compiles.
#pragma once
#include <cstdint>

#include "instrument/src/compile/blocks/modulators.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/compile/tine/voice_spec.h"
#include "instrument/src/expr_slot.h"

namespace vorn {

Read<TineVoiceSpec> tine_compile(ExprTable& table, const JsonObject& voice,
                                 const InstrumentModulators& modulators);

struct TineOscillatorSpec {
  std::uint64_t ratio = 0;
  LevelSpec level;
};

Read<TineOscillatorSpec> tine_read_oscillator(ExprTable& table, const JsonNode& source);

struct TineShaperSpec {
  std::uint64_t pickup = tine_curve_rhodes;
  std::uint64_t offset = 0;
  std::uint64_t reed = 0;
  std::uint64_t drive = 0;
  std::uint8_t output = tine_output_flux;
};

Read<TineShaperSpec> tine_read_shaper(ExprTable& table, const JsonNode& block);

}  // namespace vorn
