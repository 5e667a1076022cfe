/*
 * Finds embedded JSON documents by key, using one constant table for stock instruments and one for
 * families. Both public functions share a single lookup that maps the key to a file path and asks
 * the embedded data for its text.
 */
#include "instrument/src/compile/builtin.h"

#include <span>

#include "data/embedded.h"

namespace vorn {

namespace {

struct BuiltinEntry {
  std::string_view key;
  std::string_view file;  // below data/files
};

// Table order is the stock-instrument order.
constexpr BuiltinEntry stock_table[] = {
    {"vorn-piano", "instruments/vorn-piano.json"},
    {"vorn-phase-77", "instruments/vorn-phase-77.json"},
    {"vorn-electric-piano", "instruments/vorn-electric-piano.json"},
    {"vorn-organ", "instruments/vorn-organ.json"},
    {"vorn-clav", "instruments/vorn-clav.json"},
    {"vorn-bells", "instruments/vorn-bells.json"},
    {"vorn-waves", "instruments/vorn-waves.json"},
    {"vorn-bass", "instruments/vorn-bass.json"},
    {"vorn-synth", "instruments/vorn-synth.json"},
    {"vorn-strings", "instruments/vorn-strings.json"},
    {"vorn-star-saw", "instruments/vorn-star-saw.json"},
};

// Kept apart from the stock table, so "piano" is found only as a family and "vorn-piano" only as
// an instrument.
constexpr BuiltinEntry family_table[] = {
    {"glass", "families/glass.json"},
    {"waves", "families/waves.json"},
    {"wurlitzer", "families/wurlitzer.json"},
    {"vibraphone", "families/vibraphone.json"},
    {"piano", "families/piano.json"},
    {"lofi", "families/lofi.json"},
    {"organ", "families/organ.json"},
    {"rhodes", "families/rhodes.json"},
    {"ice", "families/ice.json"},
};

std::optional<std::string_view> lookup(std::span<const BuiltinEntry> table, std::string_view key) {
  for (const BuiltinEntry& entry : table) {
    // A plain scan is enough for tables this short. The first equal key decides the result, so a
    // second entry with the same key would be unreachable.
    if (entry.key != key) continue;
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
