/*
 * Turns the JSON of a resonator piano voice into a ResonatorVoiceSpec of expression-slot indices,
 * and prices that voice. A static table holds the range and default of each numeric source and
 * filter parameter; read_row looks a parameter up there and hands its range to the expression
 * reader, whose returned index goes into the spec. Reading runs from source to chain, envelope,
 * ending and start, and the first failure leaves as a Diagnostic, with the half-filled spec
 * dropped. resonator_realize later evaluates the stored indices for one note.
 */
#include "instrument/src/compile/resonator/compile.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "instrument/src/compile/voice_readers.h"
#include "instrument/src/expr.h"
#include "instrument/src/piano_tables.h"

namespace vorn {
namespace {

// These ranges and defaults are live: read_row passes them to the expression reader, so editing a
// row changes which documents compile. A default of nullopt makes the field required. The scope is
// part of the key because q occurs under both lowpass and low_shelf.
constexpr std::array<ResonatorParam, 12> params{{
    {"source", "hardness", "octaves of velocity", value_range(-2, 2), 0.0,
     "the hammer's voicing: the brightness and contact of a strike 2^h as hard, not its loudness; "
     "-2 soft felt, 0 the fitted hammer, 2 hard"},
    {"source", "damper", "seconds", value_range(0.005, 60), 0.15,
     "the plain damper's T60 at the key up, for keys whose tables carry no felt (the bundled "
     "grand's all do)"},
    {"source", "lift", "", value_range(0, 1), 0.0,
     "how far the dampers lift off the strings at the key up (the sustain pedal's travel): 1 "
     "rings on"},
    {"source", "felt", "", value_range(0, 1), 0.0,
     "a felt strip between hammer and strings: the knock softer, longer and quieter; 0 none"},
    {"source", "centre", "Hz", value_range(0, 500), 0.0,
     "modes under this frequency imaged in the middle, in phase, fading to the fitted stereo "
     "image an octave up; 0 the fitted image"},
    {"source", "sympathy", "", value_range(0, 1), 0.0,
     "the open strings' coupling through the bridge: undamped strings ring with what is played; "
     "0 none"},
    {"source", "gain", "", value_range(0, 4), 1.0, "a level on the voice, with the envelope's"},
    {"lowpass", "cutoff", "Hz", value_range_nyquist, std::nullopt,
     "an optional voice lowpass (no sweep), before any low_shelf"},
    {"lowpass", "q", "", value_range(0.0001, 40), 0.707, "its resonance"},
    {"low_shelf", "frequency", "Hz", value_range_nyquist, std::nullopt,
     "an optional voice low shelf, after the lowpass"},
    {"low_shelf", "q", "", value_range(0.0001, 40), 0.707, "its slope"},
    {"low_shelf", "gain_db", "dB", value_range(-40, 40), std::nullopt, "its gain"},
}};

constexpr std::string_view chain_note = "a resonator piano voice compiles lowpass and low_shelf";
constexpr std::string_view ends_message =
    "a resonator piano voice ends when its modes have died; write \"ends\": \"resonator\"";

Diagnostic unsupported(std::string_view path, std::string_view message) {
  return diagnostic_new(path, message, DiagnosticKind::Unsupported);
}

// The row's default picks the kind of read: with one, a missing field takes that number; without
// one, a missing field is an error. So a lowpass that gives just a cutoff gets q 0.707, while one
// that gives just a q fails on cutoff.
Read<std::uint64_t> read_row(ExprTable& table, std::string_view scope, std::string_view name,
                             const JsonObject& object) {
  const ResonatorParam& row = resonator_param(scope, name);
  if (row.default_value) {
    return expr_read_or_number(table, object, name, expr_mask_voice, row.range, *row.default_value);
  }
  auto node = json_field_required(object, name);
  if (!node) return std::move(node).error();
  return expr_read(table, *node, expr_mask_voice, row.range);
}

}  // namespace

// Scans the table in order and returns a reference into static storage, so it stays valid for the
// whole run. The names passed within this file are literals, so a miss means code and table
// disagree; it aborts instead of producing a Diagnostic.
const ResonatorParam& resonator_param(std::string_view scope, std::string_view name) {
  for (const ResonatorParam& row : params) {
    if (row.scope == scope && row.name == name) return row;
  }
  std::fputs("a resonator parameter\n", stderr);
  std::abort();
}

// Fixed to the source scope, so a filter name such as cutoff aborts here even though the table has
// a row for it.
Read<std::uint64_t> resonator_read_param(ExprTable& table, std::string_view name,
                                         const JsonObject& object) {
  return read_row(table, "source", name, object);
}

Read<ResonatorVoiceSpec> resonator_compile(ExprTable& table, const JsonObject& voice) {
  ResonatorVoiceSpec spec;
  auto sources_node = json_field_required(voice, "sources");
  if (!sources_node) return std::move(sources_node).error();
  auto sources = json_array(*sources_node);
  if (!sources) return std::move(sources).error();
  if (sources->size() > 1) {
    return unsupported((*sources)[1].path,
                       "a resonator piano voice plays one resonator_piano source");
  }
  auto source = json_object_closed(
      sources->front(),
      {"type", "tables", "hardness", "damper", "lift", "felt", "centre", "sympathy", "gain"});
  if (!source) return std::move(source).error();
  auto tables_node = json_field_required(*source, "tables");
  if (!tables_node) return std::move(tables_node).error();
  auto tables = json_string(*tables_node);
  if (!tables) return std::move(tables).error();
  if (*tables != kPianoTablesName) {
    return unsupported(tables_node->path, "unknown piano tables '" + std::string(*tables) +
                                              "' (tables: " + std::string(kPianoTablesName) + ")");
  }
  // A matching name is not enough: the lookup can still come back without a model, and its own
  // error text is then reported at the tables field.
  PianoTablesLookup lookup = piano_tables_get(*tables);
  if (!lookup.model) return unsupported(tables_node->path, lookup.error);
  spec.tables = std::string(*tables);

  // Paired with names by position: index 1 reads damper into spec.damper. A new source parameter
  // needs an entry in both arrays, a larger loop bound, its key in the closed list above and a row
  // in params; without the row, resonator_param aborts.
  std::uint64_t* const slots[] = {&spec.hardness, &spec.damper,   &spec.lift, &spec.felt,
                                  &spec.centre,   &spec.sympathy, &spec.gain};
  constexpr std::string_view names[] = {"hardness", "damper",   "lift", "felt",
                                        "centre",   "sympathy", "gain"};
  for (std::size_t i = 0; i < 7; ++i) {
    auto slot = resonator_read_param(table, names[i], *source);
    if (!slot) return std::move(slot).error();
    *slots[i] = *slot;
  }

  auto chain_node = json_field_required(voice, "chain");
  if (!chain_node) return std::move(chain_node).error();
  auto chain = json_array(*chain_node);
  if (!chain) return std::move(chain).error();
  for (const JsonNode& element : *chain) {
    auto block = json_object(element);
    if (!block) return std::move(block).error();
    auto type_node = json_field_required(*block, "type");
    if (!type_node) return std::move(type_node).error();
    // The list is wider than what compiles. A tremolo is recognised here and refused by the last
    // branch at the element's path, while an unlisted word fails at once, with chain_note added to
    // the reader's own error.
    auto word = json_word(*type_node, {"lowpass", "tremolo", "pan", "low_shelf", "highpass",
                                       "high_shelf", "shaper", "gain", "delay", "amp", "ladder"});
    if (!word) return diagnostic_unsupported_note(std::move(word).error(), chain_note);
    if (*word == "lowpass") {
      // One test covers both duplicates and order: lowpass then low_shelf passes, low_shelf then
      // lowpass is refused, and so is a second lowpass.
      if (spec.lowpass_present || spec.low_shelf_present) {
        return unsupported(element.path, "the voice has one lowpass, before any low_shelf");
      }
      // sweep is among the accepted keys so that the check below can refuse it with its own
      // message.
      auto object = json_object_closed(element, {"type", "cutoff", "q", "sweep"});
      if (!object) return std::move(object).error();
      if (auto sweep = json_field_optional(*object, "sweep")) {
        return unsupported(sweep->path, "a resonator piano's lowpass does not sweep");
      }
      auto cutoff = read_row(table, "lowpass", "cutoff", *object);
      if (!cutoff) return std::move(cutoff).error();
      auto q = read_row(table, "lowpass", "q", *object);
      if (!q) return std::move(q).error();
      // The flag is what tells that the slots below it hold something. They default to 0, and 0 is
      // no mark of absence, so resonator_realize tests the flag before it evaluates them.
      spec.lowpass_present = 1;
      spec.lowpass_cutoff = *cutoff;
      spec.lowpass_q = *q;
    } else if (*word == "low_shelf") {
      if (spec.low_shelf_present) return unsupported(element.path, "the voice has one low_shelf");
      auto object = json_object_closed(element, {"type", "frequency", "q", "gain_db"});
      if (!object) return std::move(object).error();
      auto frequency = read_row(table, "low_shelf", "frequency", *object);
      if (!frequency) return std::move(frequency).error();
      auto q = read_row(table, "low_shelf", "q", *object);
      if (!q) return std::move(q).error();
      auto gain = read_row(table, "low_shelf", "gain_db", *object);
      if (!gain) return std::move(gain).error();
      spec.low_shelf_present = 1;
      spec.low_shelf_frequency = *frequency;
      spec.low_shelf_q = *q;
      spec.low_shelf_gain_db = *gain;
    } else {
      return unsupported(element.path, chain_note);
    }
  }

  auto level = voice_read_linear_envelope(table, voice);
  if (!level) return std::move(level).error();
  spec.envelope_level = *level;

  // Read as optional so that a missing field gets a message naming the one value to write, under
  // the path where the field would stand.
  auto ends = json_field_optional(voice, "ends");
  if (!ends) {
    return diagnostic_new(json_member_path(voice.path, "ends"), ends_message,
                          DiagnosticKind::MissingField);
  }
  auto ends_word =
      json_word(*ends, {"release", "max_length", "samples", "resonator", "percussion"});
  if (!ends_word) return std::move(ends_word).error();
  // The other listed words are known endings that this family refuses as Unsupported; a word
  // outside the list has already failed in json_word.
  if (*ends_word != "resonator") return unsupported(ends->path, ends_message);

  // Read for its failure alone; the value is not kept in the spec.
  auto start = voice_read_parameter_start(voice, false);
  if (!start) return std::move(start).error();
  return spec;
}

// The base 3421 is the piano's 3270 plus the envelope's 151, and each filter present adds 1, so a
// voice with both costs 3423. The text lists unit prices, and names the filter's even when the
// voice has none.
VoiceCost resonator_cost(const ResonatorVoiceSpec& spec) {
  VoiceCost cost;
  cost.total = 3421 + (spec.lowpass_present ? 1 : 0) + (spec.low_shelf_present ? 1 : 0);
  cost.text = "resonator piano " + cost_price_text(3270) + ", stereo filter " + cost_price_text(1) +
              ", envelope " + cost_price_text(151);
  return cost;
}

}  // namespace vorn
