// Instrument-scope modulators: up to two named sums of one or two sine LFOs
// that {base, mod} voice values move around their base. Reading runs on the
// host thread while a document compiles; blocks_modulator_depth also runs at
// note start and only reads the record.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dsp/src/note_params.h"
#include "instrument/src/compile/blocks/blocks.h"
#include "instrument/src/expr.h"

namespace vorn {

inline constexpr std::size_t max_instrument_modulators = 2;
inline constexpr std::size_t max_modulator_lfos = 2;

struct ModulatorLfos {
  float rate0 = 0.0f;   // Hz
  float depth0 = 0.0f;  // the parameter's own units
  float rate1 = 0.0f;
  float depth1 = 0.0f;
  std::uint64_t count = 0;  // 1 or 2; 0 for an entry without a modulator
};

struct InstrumentModulators {
  std::vector<std::string> names;  // declaration order; index = modulator number
  std::string path = "$.instrument";
  ModulatorLfos lfos[2] = {};
};

// `root` is the document's root object; `scope_names` its macros and values.
Read<InstrumentModulators> blocks_read_modulators(const JsonObject& root,
                                                  std::span<const ScopeName> scope_names);
Diagnostic blocks_no_modulators(const InstrumentModulators& modulators);
// The farthest a modulated parameter moves from its base: the sum of its
// modulator's absolute LFO depths; 0 when not modulated.
double blocks_modulator_depth(const InstrumentModulators& modulators,
                              const BaseModSpec& parameter) noexcept;

// The LFO table the engine runs the modulators from (at most two).
LfoTable blocks_lfo_table(const InstrumentModulators& modulators) noexcept;

}  // namespace vorn
