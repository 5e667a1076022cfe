// Compiled voices for tests that play notes through the voice engine: the
// "rhodes" definition with its tine stage settings, and the stock Piano's
// voice section (its racks are not read here).
#pragma once
#include <cmath>
#include <vector>

#include "dsp/src/dsp_engine.h"
#include "instrument/src/compile/blocks/noise_source.h"
#include "instrument/src/compile/builtin.h"
#include "instrument/src/compile/controls.h"
#include "instrument/src/compile/macros.h"
#include "instrument/src/compile/mod.h"
#include "instrument/src/compile/voice_step.h"

namespace vorn::test {

inline CompiledInstrument rhodes_definition() {
  return instrument_compile_json(*builtin_family_json("rhodes")).value();
}

// Prepares the tine stage of a "rhodes" voice with deterministic host noise.
inline uint8_t prepare_tine_stage(DspEngine& e, const CompiledInstrument& rhodes) {
  const NoiseBurstKey key = noise_source_key(rhodes.voice.tine.hammer);
  const double n = key.seconds * e.sample_rate;
  std::vector<double> noise(static_cast<size_t>(key.round_up ? std::ceil(n) : std::floor(n)));
  uint32_t s = 12345;
  for (double& x : noise) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<double>(s) / 4294967296.0;
  }
  return dsp_prepare_tine(e, noise, key);
}

inline CompiledInstrument stock_piano_voice() {
  Json doc = json_parse(*builtin_instrument_json("vorn-piano")).value();
  const JsonNode root_node{&doc, "$"};
  auto root = json_object(root_node);
  ExprTable table;
  CompiledInstrument out;
  auto macros = macros_read(*root, table);
  auto values = values_read(*root, *macros, table);
  auto controls = controls_read(*root, table);
  auto voice = voice_step_compile(table, *root);
  out.macros = *macros;
  out.values = *values;
  out.controls = *controls;
  if (voice.ok()) out.voice = *voice;
  out.expressions = std::move(table.slots);
  return out;
}

}  // namespace vorn::test
