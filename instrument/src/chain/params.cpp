/*
 * Evaluates compiled parameter expressions against the macros, rack axes and sample rate, first to
 * build a chain and then to keep it current. Building goes from inputs to values, to a ChainSpec
 * with its impulses resolved, to the chain itself. Afterwards a setter stores new inputs and
 * recalculates the values, and a sync sends the chain those that differ from what it was last
 * sent. Values, sent and chains.params share one index order, so a ChainParams must stay with the
 * CompiledChains it was made from.
 */
#include "instrument/src/chain/params.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "instrument/src/expr_eval.h"

namespace vorn {

ChainInputs chain_inputs_default(const CompiledChains& chains) {
  ChainInputs inputs;
  // The mask keeps the index inside the two-entry array. A rack that is not listed stays at 0.5,
  // 0.5.
  for (const Rack& rack : chains.racks) inputs.axes[rack.rack & 1] = ChainAxes{rack.x, rack.y};
  inputs.macros = chains.macro_defaults;
  return inputs;
}

double chain_params_eval(const CompiledParam& param, double sample_rate,
                         const ChainInputs& inputs) noexcept {
  VariableFrame frame{};
  frame[var_sr] = sample_rate;
  for (std::size_t i = 0; i < inputs.macros.size(); ++i) frame[var_macro0 + i] = inputs.macros[i];
  const ChainAxes& axes = inputs.axes[param.rack & 1];
  frame[var_x] = axes.x;
  frame[var_y] = axes.y;
  const EvalResult r = expr_eval(param.value, frame);
  // With a range of 20 to 200, a result of 250 becomes 200 and a fault becomes 20. The clamp needs
  // min to be no greater than max.
  const double v = r.ok() ? r.value() : param.min;
  return std::clamp(v, param.min, param.max);
}

// Joins each compiled block with its own slice of the flat value list. The first impulse that
// fails to load ends the build, and the error carries its path.
Result<ChainSpec, ImpulseLoadError> chain_spec_build(const CompiledChains& chains,
                                                     std::span<const double> values,
                                                     const ImpulseLoader& loader) {
  ChainSpec spec;
  spec.blocks.reserve(chains.blocks.size());
  for (const CompiledBlock& block : chains.blocks) {
    BlockSpec b;
    b.kind = block.kind;
    b.options = block.options;
    if (block.kind == BlockKind::Impulse) {
      if (block.impulse_source.tag == ImpulseSourceTag::File) {
        auto loaded = loader(block.impulse_source.path);
        if (!loaded) return ImpulseLoadError{block.impulse_source.path, std::move(loaded).error()};
        b.options.impulse = std::move(loaded).value();
      } else if (block.impulse_source.tag == ImpulseSourceTag::Inline) {
        b.options.impulse = block.impulse_source.samples;
      }
    }
    // A short list is a caller's mistake, not a document error, so the process stops rather than
    // read past the end. A block with first_param 5 and param_count 3 needs at least 8 values.
    if (block.first_param + block.param_count > values.size()) std::abort();
    const auto slice = values.subspan(block.first_param, block.param_count);
    b.values.assign(slice.begin(), slice.end());
    spec.blocks.push_back(std::move(b));
  }
  spec.seed = chains.seed;
  return spec;
}

// Impulses are loaded before the chain is built, so a load failure is reported ahead of a build
// failure. The tag tells which error member was filled.
Result<Chain, ChainInstantiateError> chain_instantiate(const CompiledChains& chains,
                                                       double sample_rate,
                                                       std::span<const double> values,
                                                       const ImpulseLoader& loader) {
  auto spec = chain_spec_build(chains, values, loader);
  if (!spec) {
    ChainInstantiateError e;
    e.tag = ChainInstantiateErrorTag::ImpulseLoad;
    e.impulse = std::move(spec).error();
    return e;
  }
  auto built = chain_build(*spec, sample_rate);
  if (auto* error = std::get_if<ChainBuildError>(&built)) {
    ChainInstantiateError e;
    e.tag = ChainInstantiateErrorTag::Build;
    e.build = std::move(*error);
    return e;
  }
  return std::move(*std::get_if<Chain>(&built));
}

Result<Chain, ChainInstantiateError> chain_instantiate_evaluated(const CompiledChains& chains,
                                                                 double sample_rate,
                                                                 const ChainInputs& inputs,
                                                                 const ImpulseLoader& loader) {
  std::vector<double> values;
  // One value per parameter in chains.params order, the order that each block's first_param counts
  // in.
  values.reserve(chains.params.size());
  for (const CompiledParam& p : chains.params) {
    values.push_back(chain_params_eval(p, sample_rate, inputs));
  }
  return chain_instantiate(chains, sample_rate, values, loader);
}

ChainParams chain_params_new(const CompiledChains& chains, double sample_rate) {
  ChainParams params;
  params.sample_rate = sample_rate;
  params.inputs = chain_inputs_default(chains);
  params.values.reserve(chains.params.size());
  for (const CompiledParam& p : chains.params) {
    params.values.push_back(chain_params_eval(p, sample_rate, params.inputs));
  }
  // The first sync therefore sends nothing until an input changes. This holds only if the running
  // chain was built from the same defaults at the same sample rate.
  params.sent = params.values;
  return params;
}

namespace {

// Recalculates the whole list without resizing it, so nothing is allocated. The chain hears
// nothing until chain_params_sync runs.
void chain_params_reeval(ChainParams& params, const CompiledChains& chains) noexcept {
  const std::size_t n = std::min(params.values.size(), chains.params.size());
  for (std::size_t i = 0; i < n; ++i) {
    params.values[i] = chain_params_eval(chains.params[i], params.sample_rate, params.inputs);
  }
}

}  // namespace

void chain_params_set_macros(ChainParams& params, const CompiledChains& chains,
                             const std::array<double, 8>& macros) noexcept {
  params.inputs.macros = macros;
  chain_params_reeval(params, chains);
}

void chain_params_set_axes(ChainParams& params, const CompiledChains& chains, std::uint8_t rack,
                           double x, double y) noexcept {
  // std::clamp keeps a NaN; an axis is a position, so NaN is taken as 0.
  auto unit = [](double v) { return v >= 1 ? 1.0 : v > 0 ? v : 0.0; };
  params.inputs.axes[rack & 1] = ChainAxes{unit(x), unit(y)};
  chain_params_reeval(params, chains);
}

std::uint64_t chain_params_sync(ChainParams& params, Chain& chain) noexcept {
  if (params.values.empty()) return 0;
  ChainParamBatch batch;
  std::uint64_t changed = 0;
  const std::size_t n = std::min(params.values.size(), params.sent.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double v = params.values[i];
    const double s = params.sent[i];
    if (v == s) continue;  // a NaN on either side differs
    // Recorded as the full double, before narrowing to float, so the next comparison is exact.
    params.sent[i] = v;
    ++changed;
    if (i <= 65535) {
      batch.entries[batch.count++] =
          ChainParamChange{static_cast<std::uint16_t>(i), static_cast<float>(v)};
    }
    // A full batch is sent and its storage reused: 30 changes go out as 12, 12 and 6, the last by
    // the call after the loop.
    if (batch.count == kChainBatchSize) {
      chain_apply_changes(chain, batch);
      batch.count = 0;
    }
  }
  if (batch.count > 0) chain_apply_changes(chain, batch);
  return changed;
}

std::uint64_t chain_params_follow_controls(ChainParams& params, const CompiledChains& chains,
                                           std::string_view document_id,
                                           const std::array<double, 5>& controls,
                                           const std::array<double, 8>& macros,
                                           Chain& chain) noexcept {
  // That document declares no macros: its pad and first two controls are
  // the two racks' positions.
  if (document_id == "vorn-phase-77") {
    // For this document the macros argument is ignored. Both racks move before the single sync
    // below, so a parameter is sent at most once, with its final value.
    chain_params_set_axes(params, chains, rack_attitude, controls[0], controls[1]);
    chain_params_set_axes(params, chains, rack_environment, controls[2], controls[3]);
  } else {
    chain_params_set_macros(params, chains, macros);
  }
  return chain_params_sync(params, chain);
}

}  // namespace vorn
