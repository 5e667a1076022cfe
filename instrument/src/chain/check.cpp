// The chain check: every chain expression probed over rates, macro vectors
// and axes, the one-track-key rule, and the cost budget.
#include <optional>
#include <string>
#include <utility>

#include "dsp/src/numeric.h"
#include "instrument/src/chain/compiled.h"
#include "instrument/src/expr_eval.h"

namespace vorn {
namespace {

// Takes the context that the readers filled and either refuses it with a Diagnostic or moves it
// into a CompiledChains. chain_check runs the stages in order: it probes non-constant parameters
// on a grid, compares track keys, then totals the cost, which again uses the grid to find how high
// a saturation's first parameter goes. probe_grid serves both uses and lets its visitor decide
// when to stop. The macro vectors come from chain_probe_values and are built once for all
// parameters.
constexpr double probe_rates[] = {44100, 48000, 96000, 192000};
constexpr double probe_axes[] = {0, 0.25, 0.5, 0.75, 1};

bool is_single_constant(const Expr& expr) {
  return expr.ops.size() == 1 && expr.ops[0].code == OpCode::Const;
}

std::string point_text(double x, double y, double rate) {
  return "x = " + format_number(x) + ", y = " + format_number(y) + ", sr = " + format_number(rate);
}

// Calls visit(value or fault, x, y, rate) over the grid in its fixed order;
// stops when visit answers false.
template <class Visit>
void probe_grid(const Expr& expr, const std::vector<std::array<double, 8>>& vectors,
                Visit&& visit) {
  // Starts zeroed, and each loop overwrites only its own slots. With two macros there are 7
  // vectors, so a full walk is 4 * 7 * 25 = 700 evaluations.
  VariableFrame frame{};
  for (double rate : probe_rates) {
    frame[var_sr] = rate;
    for (const auto& macros : vectors) {
      for (std::size_t i = 0; i < macros.size(); ++i) frame[var_macro0 + i] = macros[i];
      for (double x : probe_axes) {
        frame[var_x] = x;
        for (double y : probe_axes) {
          frame[var_y] = y;
          if (!visit(expr_eval(expr, frame), x, y, rate)) return;
        }
      }
    }
  }
}

// Stops at the first bad point, so the message names the earliest one in grid order. Macro values
// are not part of the message.
std::optional<Diagnostic> param_probe(const CompiledParam& param,
                                      const std::vector<std::array<double, 8>>& vectors) {
  std::optional<Diagnostic> failure;
  probe_grid(param.value, vectors, [&](const EvalResult& r, double x, double y, double rate) {
    if (!r.ok()) {
      failure = Diagnostic{
          param.path, std::string(eval_fault_name(r.error())) + " at " + point_text(x, y, rate),
          DiagnosticKind::NotFinite};
      return false;
    }
    const double v = r.value();
    if (v < param.min || v > param.max) {
      failure = Diagnostic{param.path,
                           "evaluates to " + format_number(v) + " at " + point_text(x, y, rate) +
                               "; " + param.name + " takes " + format_number(param.min) +
                               "..=" + format_number(param.max) + " " + param.unit,
                           DiagnosticKind::OutOfRange};
      return false;
    }
    return true;
  });
  return failure;
}

// The largest value a drive expression reaches on the grid; none when every
// point faults.
std::optional<double> param_maximum(const CompiledParam& param,
                                    const std::vector<std::array<double, 8>>& vectors) {
  // A constant has the same value at every point, so the walk is skipped.
  if (is_single_constant(param.value)) return param.value.ops[0].constant;
  std::optional<double> best;
  probe_grid(param.value, vectors, [&](const EvalResult& r, double, double, double) {
    if (r.ok() && (!best || r.value() > *best)) best = r.value();
    return true;
  });
  return best;
}

// FNV-1a: XOR first, then multiply, wrapping modulo 2^64. chain_check derives the seed from it, so
// a change here changes the seed for existing ids. Reading unsigned chars keeps bytes above 127
// from being sign-extended.
std::uint64_t fnv1a64(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

std::vector<std::array<double, 8>> chain_probe_values(std::span<const MacroSpec> macros) {
  // Frames have eight macro slots; further macros are ignored and unused slots stay 0.
  const std::size_t m = macros.size() < 8 ? macros.size() : 8;
  std::array<double, 8> defaults{}, lows{}, highs{};
  for (std::size_t i = 0; i < m; ++i) {
    defaults[i] = macros[i].default_value;
    lows[i] = macros[i].min;
    highs[i] = macros[i].max;
  }
  std::vector<std::array<double, 8>> out;
  // One vector of defaults, two per macro and two with all at an end: one macro with default 0.3
  // and range 0 to 1 gives 0.3, 0, 1, 0, 1.
  out.reserve(2 * m + 3);
  out.push_back(defaults);
  for (std::size_t i = 0; i < m; ++i) {
    auto low = defaults;
    low[i] = lows[i];
    out.push_back(low);
    auto high = defaults;
    high[i] = highs[i];
    out.push_back(high);
  }
  out.push_back(lows);
  out.push_back(highs);
  return out;
}

Read<std::optional<CompiledChains>> chain_check(ChainContext context, std::string_view id,
                                                std::uint32_t budget, std::string_view path) {
  // A rack without blocks still yields a record, because its axes are kept.
  if (context.racks.empty() && context.blocks.empty()) return std::optional<CompiledChains>{};
  const auto vectors = chain_probe_values(context.macros);

  for (const CompiledParam& param : context.params) {
    // Numbers and constant expressions had their range check in param_value_read.
    if (is_single_constant(param.value)) continue;
    if (auto failure = param_probe(param, vectors)) return std::move(*failure);
  }

  std::optional<std::uint32_t> track;
  for (const CompiledBlock& block : context.blocks) {
    if (block.kind != BlockKind::Compressor && block.kind != BlockKind::DynamicEq) continue;
    if (block.options.key.tag != KeySourceTag::Track) continue;
    // Repeating one track is fine: keys 3 and 3 pass, 3 and 4 are refused.
    if (track && *track != block.options.key.track) {
      return Diagnostic{std::string(path), "a chain listens to at most one track key",
                        DiagnosticKind::Unsupported};
    }
    track = block.options.key.track;
  }

  std::uint64_t cost = context.cost;
  for (const CompiledBlock& block : context.blocks) {
    if (block.kind != BlockKind::Saturation || block.options.oversampling != 2) continue;
    if (block.first_param >= context.params.size()) continue;
    // Tests the block's first parameter, so this surcharge depends on the order in which
    // block_params lists them.
    const auto maximum = param_maximum(context.params[block.first_param], vectors);
    // Exactly 12 adds nothing; a maximum above it adds 42 units.
    if (maximum && *maximum > 12) cost += 4200;
  }
  // Rounds hundredths up to whole units: 4200 gives 42, 4201 gives 43. A total equal to the budget
  // passes.
  const std::uint64_t units = (cost + 99) / 100;
  if (units > budget) {
    return Diagnostic{std::string(path),
                      "bus chain cost " + std::to_string(units) + " exceeds the budget of " +
                          std::to_string(budget) + " (" +
                          format_number(static_cast<double>(units) * 6.25) + " ns per bus-sample)",
                      DiagnosticKind::OverBudget};
  }

  CompiledChains out;
  out.blocks = std::move(context.blocks);
  out.params = std::move(context.params);
  out.racks = std::move(context.racks);
  for (std::size_t i = 0; i < context.macros.size() && i < 8; ++i) {
    out.macro_defaults[i] = context.macros[i].default_value;
  }
  out.seed = fnv1a64(id);
  // Fits, because units is no greater than the 32-bit budget here.
  out.cost_units = static_cast<std::uint32_t>(units);
  return std::optional<CompiledChains>{std::move(out)};
}

}  // namespace vorn
