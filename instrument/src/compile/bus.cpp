/*
 * Compiles the JSON array of bus blocks into one BusHeadSpec. A single pass over the array
 * enforces the block order and fills in gain, low-pass, compressor and trim. The two organ blocks
 * are only remembered during that pass, because they are read together afterwards. The last checks
 * then demand a compressor and a trim, while the other blocks may be left out.
 */
#include "instrument/src/compile/bus.h"

#include <cmath>
#include <cstddef>
#include <utility>

namespace vorn {

namespace {

// Ranks in the order the blocks must appear.
enum : std::size_t {
  // The values are compared as numbers in bus_compile, so a new block must be numbered by its
  // place in the chain.
  rank_scanner_chorus = 0,
  rank_rotary_cabinet = 1,
  rank_gain = 2,
  rank_lowpass = 3,
  rank_compressor = 4,
  rank_trim = 5,
};

// The word list in the order its message lists them, and each word's rank.
constexpr std::string_view type_words[] = {"gain", "lowpass",        "compressor",
                                           "trim", "scanner_chorus", "rotary_cabinet"};
// Runs parallel to type_words: word 0, "gain", has rank 2, and word 4, "scanner_chorus", has rank
// 0. Both arrays must change together, or a block would be handled as another type.
constexpr std::size_t type_rank[] = {rank_gain, rank_lowpass,        rank_compressor,
                                     rank_trim, rank_scanner_chorus, rank_rotary_cabinet};

Read<double> number_at(const JsonObject& block, std::string_view key, double min, double max) {
  auto node = json_field_required(block, key);
  if (!node) return std::move(node).error();
  return json_number_in_range(*node, min, max);
}

}  // namespace

std::optional<std::array<float, 5>> bus_compressor_preset(std::string_view word) {
  if (word == "suite") return std::array<float, 5>{-14.0f, 12.0f, 2.0f, 0.025f, 0.2f};
  if (word == "rhodes") return std::array<float, 5>{-12.0f, 12.0f, 4.0f, 0.001f, 0.15f};
  return std::nullopt;
}

// A balance of 4.7 dB with gain 1 gives exactly unity; 0 dB gives 10^(-0.235), about 0.58. A gain
// of 0 silences the bus.
double bus_trim_factor(double balance_db, double gain) {
  return std::pow(10.0, (balance_db - 4.7) / 20.0) * gain;
}

Read<BusHeadSpec> bus_compile(const JsonNode& bus_node) {
  auto elements = json_array(bus_node);
  if (!elements) return std::move(elements).error();
  BusHeadSpec bus;
  std::size_t next_rank = 0;
  std::optional<JsonNode> scanner;
  std::optional<JsonNode> rotary;
  bool have_compressor = false;
  bool have_trim = false;

  for (const JsonNode& element : *elements) {
    auto object = json_object(element);
    if (!object) return std::move(object).error();
    auto type_node = json_field_required(*object, "type");
    if (!type_node) return std::move(type_node).error();
    auto word = json_word_index(*type_node, std::span<const std::string_view>(type_words));
    if (!word) {
      return diagnostic_unsupported_note(std::move(word).error(),
                                         "no other bus blocks are compiled yet");
    }
    const std::size_t rank = type_rank[*word];
    // One comparison catches both repeats and wrong order, because next_rank is one past the last
    // accepted block. After gain (2) it is 3, so lowpass (3) passes and a second gain (2) fails.
    // Skipping ranks is fine.
    if (rank < next_rank) {
      return Diagnostic{element.path,
                        "bus blocks appear at most once, in the order scanner_chorus, "
                        "rotary_cabinet, gain, lowpass, compressor, trim",
                        DiagnosticKind::Unsupported};
    }
    switch (rank) {
      case rank_scanner_chorus:
        // Only the node is kept here. Its fields are read after the loop, once it is known whether
        // the cabinet is present as well.
        scanner = element;
        break;
      case rank_rotary_cabinet:
        rotary = element;
        break;
      case rank_gain: {
        auto block = json_object_closed(element, {"type", "value"});
        if (!block) return std::move(block).error();
        auto value = number_at(*block, "value", 0, 4);
        if (!value) return std::move(value).error();
        bus.gain = *value;
        break;
      }
      case rank_lowpass: {
        auto block = json_object_closed(element, {"type", "cutoff"});
        if (!block) return std::move(block).error();
        auto cutoff = number_at(*block, "cutoff", 20, 20000);
        if (!cutoff) return std::move(cutoff).error();
        bus.lowpass = *cutoff;
        break;
      }
      case rank_compressor: {
        auto block = json_object_closed(element, {"type", "preset"});
        if (!block) return std::move(block).error();
        auto preset_node = json_field_required(*block, "preset");
        if (!preset_node) return std::move(preset_node).error();
        auto preset = json_word(*preset_node, {"suite", "rhodes"});
        if (!preset) return std::move(preset).error();
        // The dereference relies on json_word having let through only words that
        // bus_compressor_preset knows. A word added to that list needs a preset too, or this would
        // read an empty optional.
        bus.compressor = *bus_compressor_preset(*preset);
        have_compressor = true;
        break;
      }
      case rank_trim: {
        auto block = json_object_closed(element, {"type", "balance_db", "gain"});
        if (!block) return std::move(block).error();
        auto balance = number_at(*block, "balance_db", -24, 24);
        if (!balance) return std::move(balance).error();
        // Used when the block leaves out gain, so the trim then depends on balance_db alone.
        double gain = 1.0;
        if (auto gain_node = json_field_optional(*block, "gain")) {
          auto x = json_number_in_range(*gain_node, 0, 4);
          if (!x) return std::move(x).error();
          gain = *x;
        }
        bus.trim = bus_trim_factor(*balance, gain);
        have_trim = true;
        break;
      }
      default:
        break;
    }
    next_rank = rank + 1;
  }

  // One block without the other is refused, and the message points at the one that was written.
  if (scanner.has_value() != rotary.has_value()) {
    const JsonNode& given = scanner ? *scanner : *rotary;
    return Diagnostic{given.path,
                      "the scanner chorus and rotary cabinet are one composite block in this "
                      "engine: write scanner_chorus, then rotary_cabinet",
                      DiagnosticKind::Unsupported};
  }
  if (scanner) {
    auto cabinet = tonewheel_read_destinations(*scanner, *rotary);
    if (!cabinet) return std::move(cabinet).error();
    // The scanner's path is stored with the cabinet so that a later message can still name the
    // block.
    bus.organ = BusOrganPair{std::move(cabinet).value(), scanner->path};
  }
  // The flags are needed because the compressor and trim fields hold default values that look the
  // same as absent blocks. An empty array passes the loop and fails here, with the bus itself as
  // the path since there is no block to name.
  if (!have_compressor) {
    return Diagnostic{bus_node.path, "the bus needs a compressor block",
                      DiagnosticKind::MissingField};
  }
  if (!have_trim) {
    return Diagnostic{bus_node.path, "the bus needs a trim block", DiagnosticKind::MissingField};
  }
  return bus;
}

}  // namespace vorn
