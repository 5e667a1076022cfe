// Expression slots: one compiled number or expression of an instrument with
// the range its value must lie in and the JSON path it came from. Table
// building runs on the host thread while a document compiles and allocates;
// slot evaluation runs on the audio thread, reads the table only and
// allocates nothing.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/src/compile/diagnostic.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/expr.h"
#include "instrument/src/expr_eval.h"

namespace vorn {

struct ValueRange {
  std::uint8_t kind;  // 0 [min, max]; 1 10 Hz..sr/2; 2 0 Hz..sr/2
  double min;
  double max;
};

inline constexpr ValueRange value_range(double min, double max) { return {0, min, max}; }
inline constexpr ValueRange value_range_audible{1, 0, 0};   // 10 Hz..=sr/2
inline constexpr ValueRange value_range_nyquist{2, 0, 0};   // 0 Hz..=sr/2

// "0..=1", "10 Hz..=sr/2", "0 Hz..=sr/2".
std::string value_range_text(const ValueRange& range);

struct ExprSlot {
  ValueRange range;
  std::string path;
  Expr expr;
};

// The compile context of one document: the growing slot list and the extra
// names (macros, named values) every expression of the document may use.
struct ExprTable {
  std::vector<ExprSlot> slots;
  std::vector<ScopeName> names;
};

// Builders. Each appends one slot and returns its index (stable for good).
Read<std::uint64_t> expr_read(ExprTable& table, const JsonNode& node, std::uint32_t mask,
                              const ValueRange& range);
Read<std::uint64_t> expr_read_or_number(ExprTable& table, const JsonObject& object,
                                        std::string_view key, std::uint32_t mask,
                                        const ValueRange& range, double default_value);
// Range 10..=24000; when absent the default text (e.g. "cutoff") is compiled.
Read<std::uint64_t> expr_read_hz_or_default_text(ExprTable& table, const JsonObject& object,
                                                 std::string_view key, std::uint32_t mask,
                                                 std::string_view default_text);
// A fixed formula ("0.5 * sr") with mask expr_mask_voice. A text that does
// not compile is a programming error and stops the program.
std::uint64_t expr_push_builtin_text(ExprTable& table, std::string_view path,
                                     std::string_view text, const ValueRange& range);
// The name the voice-family compilers use for the same operation.
inline std::uint64_t expr_read_or_default_text(ExprTable& table, std::string_view path,
                                               std::string_view text, const ValueRange& range) {
  return expr_push_builtin_text(table, path, text, range);
}
std::uint64_t expr_table_push_constant(ExprTable& table, std::string_view path, double value,
                                       const ValueRange& range);

// The slot's value when it is exactly one Const; none otherwise or past the end.
std::optional<double> expr_slot_constant(std::span<const ExprSlot> table, std::uint64_t index);

inline constexpr std::uint8_t slot_eval_ok = 255;
inline constexpr std::uint8_t slot_eval_fault = 1;
inline constexpr std::uint8_t slot_eval_out_of_range = 2;  // strict only

struct SlotEval {
  std::uint8_t status;  // slot_eval_ok, slot_eval_fault or slot_eval_out_of_range
  EvalFault fault;      // status slot_eval_fault
  std::uint64_t slot;   // the slot evaluated
  double value;         // status ok: the value; out of range: the value found
  bool ok() const noexcept { return status == slot_eval_ok; }
};

// The value unclamped, or the fault with the slot. The index must lie inside
// the table (a programming error otherwise).
SlotEval expr_slot_eval(std::span<const ExprSlot> table, std::uint64_t index,
                        const VariableFrame& frame) noexcept;
// The value clamped into the slot's range resolved at sample_rate; in strict
// mode a value outside it is reported instead.
SlotEval expr_slot_eval_clamped(std::span<const ExprSlot> table, std::uint64_t index,
                                const VariableFrame& frame, double sample_rate,
                                bool strict) noexcept;

// The release time in seconds for a release setting: the release-seconds
// slot over a frame of zeros with `release` set; unclamped; none on a fault.
std::optional<double> release_seconds_eval(std::span<const ExprSlot> table,
                                           std::uint64_t release_slot, double release) noexcept;

}  // namespace vorn
