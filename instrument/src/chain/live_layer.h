// One compiled instrument made ready to play: the instrument, its voice's
// prepared noise table and its running effect chain at the document's
// default controls. Built on the host thread while the engine is built.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "dsp/src/chain/mod.h"
#include "dsp/src/engine_error.h"
#include "dsp/src/noise.h"
#include "instrument/src/chain/params.h"
#include "instrument/src/compile/compiled_instrument.h"

namespace vorn {

inline constexpr std::uint64_t live_layer_slots = 12;

struct LiveLayer {
  CompiledInstrument instrument;
  std::optional<NoiseBurst> stage;
  std::uint64_t index = 0;
  std::uint64_t generation = 0;
  double sample_rate = 0;
  std::optional<Chain> chain;  // none when the document has no chains
  std::uint64_t tail = 0;      // samples, at most 60 s
};

enum class LayerErrorTag : std::uint8_t {
  SlotOutOfRange = 0,
  Refused = 1,
  StageFailed = 2,
  ChainFailed = 3,
};

struct LayerError {
  LayerErrorTag tag = LayerErrorTag::SlotOutOfRange;
  std::uint64_t index = 0;                           // SlotOutOfRange
  std::string text;                                  // Refused: the text; ChainFailed: the message
  EngineError code = EngineError::InvalidParameter;  // StageFailed
};

// A chain's total tail capped at 60 s of samples (a 60 s count that does not
// fit is the largest; a negative rate gives 0).
std::uint64_t layer_tail(std::uint64_t total_tail, double sample_rate);

// values: one per compiled chain parameter; none evaluates them at the
// document's defaults.
Result<LiveLayer, LayerError> layer_prepare(std::uint64_t index, std::uint64_t generation,
                                            CompiledInstrument instrument, double sample_rate,
                                            std::span<const double> host_noise,
                                            const std::optional<std::vector<double>>& values,
                                            const ImpulseLoader& loader);
// At the defaults, with the loader that loads nothing.
Result<LiveLayer, LayerError> layer_prepare_default(std::uint64_t index, std::uint64_t generation,
                                                    CompiledInstrument instrument,
                                                    double sample_rate,
                                                    std::span<const double> host_noise);

}  // namespace vorn
