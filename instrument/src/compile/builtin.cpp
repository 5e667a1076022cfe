#include "instrument/src/compile/builtin.h"

#include <span>

#include "data/embedded.h"

namespace vorn {

namespace {

struct BuiltinEntry {
  std::string_view key;
  std::string_view file;  // below data/files; empty while the document is not written
};

// Table order is the stock-instrument order.
constexpr BuiltinEntry stock_table[] = {
    {"vorn-piano", "instruments/vorn-piano.json"},
    {"vorn-phase-77", ""},
    {"vorn-electric-piano", ""},
    {"vorn-organ", ""},
    {"vorn-clav", ""},
    {"vorn-bells", ""},
    {"vorn-waves", ""},
    {"vorn-bass", ""},
    {"vorn-synth", ""},
    {"vorn-strings", ""},
    {"vorn-star-saw", ""},
};

constexpr BuiltinEntry family_table[] = {
    {"glass", ""}, {"waves", ""}, {"wurlitzer", ""}, {"vibraphone", ""},
    {"piano", ""}, {"lofi", ""},  {"organ", ""},     {"rhodes", "families/rhodes.json"},
    {"ice", "families/ice.json"},
};

std::optional<std::string_view> lookup(std::span<const BuiltinEntry> table, std::string_view key) {
  for (const BuiltinEntry& entry : table) {
    if (entry.key != key) continue;
    if (entry.file.empty()) return std::nullopt;
    return embedded_file(entry.file);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> builtin_instrument_json(std::string_view id) {
  return lookup(stock_table, id);
}

std::optional<std::string_view> builtin_family_json(std::string_view name) {
  return lookup(family_table, name);
}

}  // namespace vorn
