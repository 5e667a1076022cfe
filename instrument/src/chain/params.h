// Compiled chains made into a running chain, and the live parameter state
// that keeps it following an instrument's macros and rack axes. Building
// runs on the host thread; chain_params_set_macros, chain_params_set_axes
// and chain_params_sync run on the audio thread, take no lock and allocate
// nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dsp/src/chain/mod.h"
#include "instrument/src/chain/compiled.h"

namespace vorn {

struct ChainAxes {
  double x = 0.5;
  double y = 0.5;
};

struct ChainInputs {
  std::array<double, 8> macros{};
  std::array<ChainAxes, 2> axes{};  // by rack index
};

struct ChainParams {
  std::vector<double> values;
  std::vector<double> sent;  // what the running chain was last told
  double sample_rate = 0;
  ChainInputs inputs;
};

struct ImpulseLoadError {
  std::string path;
  std::string message;
};

// What building a running chain can fail with.
enum class ChainInstantiateErrorTag : std::uint8_t { Build = 0, ImpulseLoad = 1 };

struct ChainInstantiateError {
  ChainInstantiateErrorTag tag = ChainInstantiateErrorTag::Build;
  ChainBuildError build;
  ImpulseLoadError impulse;
};

// The inputs at the document's defaults: each rack at its own axes, the
// macros at their defaults.
ChainInputs chain_inputs_default(const CompiledChains& chains);

// One parameter's value: a fault gives its min; then clamped into range.
double chain_params_eval(const CompiledParam& param, double sample_rate,
                         const ChainInputs& inputs) noexcept;

Result<ChainSpec, ImpulseLoadError> chain_spec_build(const CompiledChains& chains,
                                                     std::span<const double> values,
                                                     const ImpulseLoader& loader);
Result<Chain, ChainInstantiateError> chain_instantiate(const CompiledChains& chains,
                                                       double sample_rate,
                                                       std::span<const double> values,
                                                       const ImpulseLoader& loader);
Result<Chain, ChainInstantiateError> chain_instantiate_evaluated(const CompiledChains& chains,
                                                                 double sample_rate,
                                                                 const ChainInputs& inputs,
                                                                 const ImpulseLoader& loader);

ChainParams chain_params_new(const CompiledChains& chains, double sample_rate);
void chain_params_set_macros(ChainParams& params, const CompiledChains& chains,
                             const std::array<double, 8>& macros) noexcept;
// rack is 0 or 1; x and y are clamped into 0..1.
void chain_params_set_axes(ChainParams& params, const CompiledChains& chains, std::uint8_t rack,
                           double x, double y) noexcept;
// Sends what changed since the last sync in batches of at most 12; returns
// how many parameters changed.
std::uint64_t chain_params_sync(ChainParams& params, Chain& chain) noexcept;

// One change of the five control values (pad X, pad Y, controls 0..2): the
// document "vorn-phase-77" moves its racks' axes with them (the pad the
// attitude, controls 0 and 1 the environment); every other document takes
// the macros its controls give. Then the changes go to the chain. Audio
// thread; returns what chain_params_sync returns.
std::uint64_t chain_params_follow_controls(ChainParams& params, const CompiledChains& chains,
                                           std::string_view document_id,
                                           const std::array<double, 5>& controls,
                                           const std::array<double, 8>& macros,
                                           Chain& chain) noexcept;

}  // namespace vorn
