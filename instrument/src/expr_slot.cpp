/*
 * Turns JSON fields and built-in texts into compiled expressions stored in a growing table, and
 * later evaluates them by index. On the build side, a value is read or defaulted, compiled against
 * the table's names and a variable mask, then appended with its range and path; the returned index
 * is the only handle the evaluation side needs. Constants with fixed limits are checked while
 * building, whereas results that depend on variables or on the sample rate are held to their range
 * by the clamped evaluation.
 */
#include "instrument/src/expr_slot.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "dsp/src/numeric.h"

namespace vorn {
namespace {

constexpr ValueRange hz_range = value_range(10, 24000);

[[noreturn]] void built_in_text_broken() {
  std::fputs("built-in default expression\n", stderr);
  std::abort();
}

// The index is the slot's position, so the first push into an empty table returns 0. Removing or
// reordering slots would make indices already handed out point at other expressions.
std::uint64_t push(ExprTable& table, ValueRange range, std::string path, Expr expr) {
  table.slots.push_back(ExprSlot{range, std::move(path), std::move(expr)});
  return table.slots.size() - 1;
}

bool is_single_constant(const Expr& expr) {
  return expr.ops.size() == 1 && expr.ops[0].code == OpCode::Const;
}

}  // namespace

std::string value_range_text(const ValueRange& range) {
  switch (range.kind) {
    case 1: return "10 Hz..=sr/2";
    case 2: return "0 Hz..=sr/2";
    default: return format_number(range.min) + "..=" + format_number(range.max);
  }
}

// Every error returns before the push, so a rejected field leaves the table as it was.
Read<std::uint64_t> expr_read(ExprTable& table, const JsonNode& node, std::uint32_t mask,
                              const ValueRange& range) {
  Expr expr;
  if (node.value->is_number()) {
    auto x = json_number(node);
    if (!x) return std::move(x).error();
    expr = expr_constant(*x);
  } else if (node.value->is_string()) {
    auto compiled = expr_compile(*node.value->get_ptr<const Json::string_t*>(), table.names, mask);
    if (!compiled) return expr_error_to_diagnostic(node, compiled.error());
    expr = std::move(compiled).value();
  } else {
    return Diagnostic{node.path, "expected a number or an expression string",
                      DiagnosticKind::WrongType};
  }
  // Other kinds have limits that depend on the sample rate, which is not known here, so their
  // constants wait for expr_slot_eval_clamped.
  if (is_single_constant(expr) && range.kind == 0) {
    const double x = expr.ops[0].constant;
    if (!(range.min <= x && x <= range.max)) {
      return Diagnostic{node.path, format_number(x) + " is outside " + value_range_text(range),
                        DiagnosticKind::OutOfRange};
    }
  }
  return push(table, range, node.path, std::move(expr));
}

Read<std::uint64_t> expr_read_or_number(ExprTable& table, const JsonObject& object,
                                        std::string_view key, std::uint32_t mask,
                                        const ValueRange& range, double default_value) {
  // Only a member that is present gets the range check; the default is stored as given, under the
  // path the member would have had.
  if (auto member = json_field_optional(object, key)) return expr_read(table, *member, mask, range);
  return push(table, range, json_member_path(object.path, key), expr_constant(default_value));
}

Read<std::uint64_t> expr_read_hz_or_default_text(ExprTable& table, const JsonObject& object,
                                                 std::string_view key, std::uint32_t mask,
                                                 std::string_view default_text) {
  if (auto member = json_field_optional(object, key)) {
    return expr_read(table, *member, mask, hz_range);
  }
  auto compiled = expr_compile(default_text, table.names, mask);
  if (!compiled) built_in_text_broken();
  return push(table, hz_range, json_member_path(object.path, key), std::move(compiled).value());
}

std::uint64_t expr_push_builtin_text(ExprTable& table, std::string_view path,
                                     std::string_view text, const ValueRange& range) {
  auto compiled = expr_compile(text, table.names, expr_mask_voice);
  if (!compiled) built_in_text_broken();
  return push(table, range, std::string(path), std::move(compiled).value());
}

std::uint64_t expr_table_push_constant(ExprTable& table, std::string_view path, double value,
                                       const ValueRange& range) {
  return push(table, range, std::string(path), expr_constant(value));
}

// An index past the end gives nullopt here, while expr_slot_eval stops the program on it.
std::optional<double> expr_slot_constant(std::span<const ExprSlot> table, std::uint64_t index) {
  if (index >= table.size() || !is_single_constant(table[index].expr)) return std::nullopt;
  return table[index].expr.ops[0].constant;
}

SlotEval expr_slot_eval(std::span<const ExprSlot> table, std::uint64_t index,
                        const VariableFrame& frame) noexcept {
  if (index >= table.size()) std::abort();  // a slot index the compiler never handed out
  EvalResult r = expr_eval(table[index].expr, frame);
  if (!r) return SlotEval{slot_eval_fault, r.error(), index, 0.0};
  // The fault field is just a filler on success; callers must test ok() before reading it.
  return SlotEval{slot_eval_ok, EvalFault::NonFinite, index, *r};
}

SlotEval expr_slot_eval_clamped(std::span<const ExprSlot> table, std::uint64_t index,
                                const VariableFrame& frame, double sample_rate,
                                bool strict) noexcept {
  SlotEval r = expr_slot_eval(table, index, frame);
  if (!r.ok()) return r;
  const ValueRange& range = table[index].range;
  double lo = range.min, hi = range.max;
  // At a sample rate of 44100, kind 1 gives 10..22050 and kind 2 gives 0..22050; the stored min
  // and max are ignored for both.
  if (range.kind == 1) {
    lo = 10.0;
    hi = sample_rate * 0.5;
  } else if (range.kind == 2) {
    lo = 0.0;
    hi = sample_rate * 0.5;
  }
  if (hi < lo) std::abort();  // the engine's sample rates keep sr/2 at or above 10
  const double x = r.value;
  if (x < lo || x > hi) {
    // Strict callers get the unclamped value back along with the out-of-range status.
    if (strict) return SlotEval{slot_eval_out_of_range, EvalFault::NonFinite, index, x};
  }
  // With limits 0..1, x = 1.5 passes the lower bound as 1.5 and is then cut to 1.
  const double t = lo > x ? lo : x;
  r.value = hi < t ? hi : t;
  return r;
}

// Every variable but release reads as 0 here, and the result is not clamped to the slot's range.
std::optional<double> release_seconds_eval(std::span<const ExprSlot> table,
                                           std::uint64_t release_slot, double release) noexcept {
  VariableFrame frame{};
  frame[var_release] = release;
  SlotEval r = expr_slot_eval(table, release_slot, frame);
  if (!r.ok()) return std::nullopt;
  return r.value;
}

}  // namespace vorn
