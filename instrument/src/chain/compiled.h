// A document's effect chains as read and checked: the body's and the two
// racks' blocks with their options, one compiled number or expression per
// block parameter, the racks' starting axes and the chain seed. Reading and
// checking run on the host thread while a document compiles and allocate;
// the records are read-only afterwards.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/src/chain/mod_kinds.h"
#include "instrument/src/compile/diagnostic.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/compile/macros.h"
#include "instrument/src/expr.h"

namespace vorn {

inline constexpr std::uint8_t rack_attitude = 0;
inline constexpr std::uint8_t rack_environment = 1;
inline constexpr std::size_t max_chain_blocks = 24;

// "attitude", "environment".
std::string_view rack_name(std::uint8_t rack);
// "how it is treated", "where it lives".
std::string_view rack_phrase(std::uint8_t rack);

// Where an impulse reverb's response comes from.
enum class ImpulseSourceTag : std::uint8_t { None = 0, Inline = 1, File = 2 };

struct ImpulseSource {
  ImpulseSourceTag tag = ImpulseSourceTag::None;
  std::shared_ptr<const ImpulseSamples> samples;  // Inline
  std::string path;                               // File: relative .wav path as written
};

// Turns an impulse file path into samples, or answers with a message.
using ImpulseLoader =
    std::function<Result<std::shared_ptr<const ImpulseSamples>, std::string>(std::string_view)>;

// The loader of every stock instrument: it loads nothing.
Result<std::shared_ptr<const ImpulseSamples>, std::string> impulse_file_unavailable(
    std::string_view path);

struct CompiledBlock {
  BlockKind kind = BlockKind::Gain;
  BlockOptions options;
  std::string id;
  ImpulseSource impulse_source;
  std::uint64_t first_param = 0;
  std::uint64_t param_count = 0;
};

struct CompiledParam {
  std::string path;  // where the value stands, or would stand when absent
  std::string name;
  std::string unit;
  Expr value;  // a number or an absent key is one Const
  std::uint64_t index = 0;
  double min = 0;
  double max = 0;
  std::uint8_t rack = rack_attitude;  // whose axes x and y read
};

struct Rack {
  std::uint8_t rack = rack_attitude;
  double x = 0.5;
  double y = 0.5;
};

struct ChainContext {
  std::vector<ScopeName> names;  // x, y, then the document's macros
  std::span<const MacroSpec> macros;
  std::vector<CompiledBlock> blocks;
  std::vector<CompiledParam> params;
  std::vector<Rack> racks;
  std::uint32_t cost = 0;  // hundredths of a cost unit
};

struct CompiledChains {
  std::vector<CompiledBlock> blocks;
  std::vector<CompiledParam> params;
  std::vector<Rack> racks;
  std::array<double, 8> macro_defaults{};
  std::uint64_t seed = 0;
  std::uint32_t cost_units = 0;
};

// Readers of the body and the racks.
ChainContext chain_context_new(std::span<const ScopeName> names, std::span<const MacroSpec> macros);
std::optional<Diagnostic> body_read(ChainContext& context, const JsonNode& node);
std::optional<Diagnostic> rack_read(ChainContext& context, std::uint8_t rack, const JsonNode& node);
// One block of a chain array; `first` is the index of that array's first
// block in the context.
std::optional<Diagnostic> chain_block_read(ChainContext& context, std::uint8_t rack,
                                           const JsonNode& node, std::uint64_t first);
bool block_id_in_use(const ChainContext& context, std::uint64_t first, std::string_view id);

// Options that are objects of their own.
Read<std::vector<EqBandOption>> eq_bands_read(const JsonObject& block);
Read<std::vector<DynamicBandOption>> dynamic_eq_bands_read(const JsonObject& block);
Read<KeySource> key_read(const JsonObject& block);
Read<ImpulseSource> impulse_read(const JsonNode& node);

// Price of one block in hundredths of a cost unit.
std::uint32_t block_cost(BlockKind kind, const BlockOptions& options, const ImpulseSource& impulse);

// The probe's macro vectors: defaults, each macro at its min then its max,
// all at min, all at max.
std::vector<std::array<double, 8>> chain_probe_values(std::span<const MacroSpec> macros);

// Proves every expression finite and in range over the probe grid, at most
// one track key and the cost within the budget (units). None when the
// document has neither body nor rack.
Read<std::optional<CompiledChains>> chain_check(ChainContext context, std::string_view id,
                                                std::uint32_t budget, std::string_view path);

}  // namespace vorn
