/*
 * Reads the JSON blocks of a voice into slot numbers of an expression table, then works those
 * slots out to plain numbers for each note. The readers check keys, words and order, append
 * expressions to the table and return small records of slot numbers; they stop at the first
 * failure and pass its error up. The evaluators later take such a record with a note's variable
 * frame. A slot number has meaning only for the table it was read into, so both halves must be
 * given the same one.
 */
#include "instrument/src/compile/blocks/blocks.h"

#include <utility>

#include "instrument/src/expr.h"

namespace vorn {
namespace {

constexpr ValueRange gain_range = value_range(0, 4);
// Stage levels and times have lower bounds above zero, so a level of 0 or a stage ending at 0 is
// out of range.
constexpr ValueRange stage_level_range = value_range(1e-6, 4);
constexpr ValueRange stage_time_range = value_range(1e-4, 60);
constexpr ValueRange q_range = value_range(1e-4, 40);
constexpr ValueRange gain_db_range = value_range(-40, 40);


// Joins the lookup of a required key with the read of its value, so a missing key and a bad value
// both come back as an error. Each successful call may add to the table, so the order of the calls
// in a reader decides the order of its slots.
Read<std::uint64_t> read_required(ExprTable& table, const JsonObject& object, std::string_view key,
                                  const ValueRange& range) {
  auto node = json_field_required(object, key);
  if (!node) return std::move(node).error();
  return expr_read(table, *node, expr_mask_voice, range);
}

// Matches an array of blocks against the one sequence a family supports, and hands back its
// elements on success. A word outside all_words fails with word_note added; a known word in the
// wrong place fails with the family's order. With the family "lowpass, gain", the array "lowpass,
// pan" fails at its second element, and "lowpass" alone fails at the array.
Read<std::vector<JsonNode>> check_order(const JsonNode& array,
                                        std::span<const std::string_view> family,
                                        std::span<const std::string_view> all_words,
                                        std::string_view word_note, std::string_view order_text) {
  auto elements = json_array(array);
  if (!elements) return elements;
  const std::string message = std::string(order_text) + words_joined(family);
  for (std::size_t i = 0; i < elements->size(); ++i) {
    const JsonNode& element = (*elements)[i];
    auto object = json_object(element);
    if (!object) return std::move(object).error();
    auto type = json_field_required(*object, "type");
    if (!type) return std::move(type).error();
    auto word = json_word(*type, all_words);
    if (!word) return diagnostic_unsupported_note(std::move(word).error(), word_note);
    // The length test must come first: it catches surplus elements and keeps family[i] within
    // bounds.
    if (i >= family.size() || *word != family[i]) {
      return Diagnostic{element.path, message, DiagnosticKind::Unsupported};
    }
  }
  // The loop has matched everything present, so what is left is a missing tail; there is no
  // element to point at, and the error takes the array's path.
  if (elements->size() < family.size()) {
    return Diagnostic{array.path, message, DiagnosticKind::Unsupported};
  }
  return elements;
}

}  // namespace

// Leaving out "ends" means the same as "release". Other words of the list are known but refused as
// Unsupported, while a word outside the list gets the error of json_word.
Read<std::monostate> blocks_read_ends(const JsonObject& voice) {
  auto ends = json_field_optional(voice, "ends");
  if (!ends) return std::monostate{};
  auto word = json_word(*ends, voice_ending_words);
  if (!word) return std::move(word).error();
  if (*word != "release") {
    std::string message = "'";
    message += *word;
    message += "' is not compiled for this voice family (it ends by release)";
    return Diagnostic{ends->path, std::move(message), DiagnosticKind::Unsupported};
  }
  return std::monostate{};
}

// Turns away the object form with the caller's own message before expr_read sees it, for values
// that could be written as an object elsewhere but not here.
Read<std::uint64_t> blocks_read_plain_value(ExprTable& table, const JsonNode& node,
                                            const ValueRange& range, std::string_view message) {
  if (node.value->is_object()) {
    return Diagnostic{node.path, std::string(message), DiagnosticKind::Unsupported};
  }
  return expr_read(table, node, expr_mask_voice, range);
}

Read<std::uint64_t> blocks_read_gain(ExprTable& table, const JsonNode& block) {
  // "type" is listed so that the key check accepts it; its value is not looked at here.
  auto object = json_object_closed(block, {"type", "value"});
  if (!object) return std::move(object).error();
  return read_required(table, *object, "value", gain_range);
}

// The range applies to the plain form only. Stage lists are held to stage_level_range instead,
// whatever the caller passes. The kind tells which of the two members is filled.
Read<LevelSpec> blocks_read_level(ExprTable& table, const JsonNode& node, const ValueRange& range) {
  LevelSpec out;
  if (node.value->is_object()) {
    auto object = json_object_closed(node, {"from", "stages"});
    if (!object) return std::move(object).error();
    auto stages = blocks_read_stages(table, *object);
    if (!stages) return std::move(stages).error();
    out.kind = level_stages;
    out.stages = std::move(stages).value();
    return out;
  }
  auto slot = expr_read(table, node, expr_mask_voice, range);
  if (!slot) return std::move(slot).error();
  out.kind = level_plain;
  out.plain = *slot;
  return out;
}

// Slots are appended in the order from, then to, end and over for each stage. Whether the ends
// increase is not known yet, as they may depend on the note; blocks_eval_stages settles that.
Read<StagesSpec> blocks_read_stages(ExprTable& table, const JsonObject& object) {
  StagesSpec out;
  auto from = read_required(table, object, "from", stage_level_range);
  if (!from) return std::move(from).error();
  out.from = *from;
  auto stages_node = json_field_required(object, "stages");
  if (!stages_node) return std::move(stages_node).error();
  auto stages = json_array(*stages_node);
  if (!stages) return std::move(stages).error();
  // The upper limit keeps every stage within the four-element arrays of StageValues. It is checked
  // before any stage is read.
  if (stages->empty() || stages->size() > max_stages) {
    return Diagnostic{stages_node->path,
                      "1 to " + std::to_string(max_stages) + " stages are required",
                      DiagnosticKind::OutOfRange};
  }
  for (const JsonNode& element : *stages) {
    auto stage = json_object_closed(element, {"to", "end", "over"});
    if (!stage) return std::move(stage).error();
    StageSpec s;
    auto to = read_required(table, *stage, "to", stage_level_range);
    if (!to) return std::move(to).error();
    s.to = *to;
    auto end = read_required(table, *stage, "end", stage_time_range);
    if (!end) return std::move(end).error();
    s.end = *end;
    // A missing "over" stays empty rather than getting a default slot, because its default is the
    // gap between two ends, which is known only once they are evaluated.
    if (auto over_node = json_field_optional(*stage, "over")) {
      auto over = expr_read(table, *over_node, expr_mask_voice, stage_time_range);
      if (!over) return std::move(over).error();
      s.over = *over;
    }
    out.stages.push_back(s);
  }
  return out;
}

// Returns the slot of the drive alone. The curve and the oversampling are checked against what the
// family has fixed and then dropped, so callers have nothing else to store.
Read<std::uint64_t> blocks_read_shaper(ExprTable& table, const JsonNode& block,
                                       std::string_view family_curve) {
  auto object = json_object_closed(block, {"type", "curve", "oversample", "drive"});
  if (!object) return std::move(object).error();
  auto curve_node = json_field_required(*object, "curve");
  if (!curve_node) return std::move(curve_node).error();
  auto curve = json_word(*curve_node, shaper_curve_words);
  if (!curve) return std::move(curve).error();
  if (*curve != family_curve) {
    return Diagnostic{curve_node->path,
                      "this voice family prepares the '" + std::string(family_curve) + "' curve",
                      DiagnosticKind::Unsupported};
  }
  if (auto oversample_node = json_field_optional(*object, "oversample")) {
    // Two steps give two kinds of error: 9 fails the range read, while 4 is a valid factor that is
    // refused as Unsupported. Leaving the key out passes.
    auto oversample = json_uint_in_range(*oversample_node, 1, 8);
    if (!oversample) return std::move(oversample).error();
    if (*oversample != 2) {
      return Diagnostic{oversample_node->path, "only 2x oversampling is compiled",
                        DiagnosticKind::Unsupported};
    }
  }
  return read_required(table, *object, "drive", gain_range);
}

Read<BiquadSlots> blocks_read_biquad(ExprTable& table, const JsonNode& block,
                                     std::string_view type_word,
                                     const ValueRange& frequency_range) {
  // The suffix decides whether gain_db is an allowed and required key. Shelves use "frequency" as
  // their key, which is why the shelf list below can spell it out; only highpass and lowpass say
  // "cutoff".
  const bool shelf = type_word.ends_with("_shelf");
  const std::string_view frequency_key =
      (type_word == "highpass" || type_word == "lowpass") ? "cutoff" : "frequency";
  auto object = shelf ? json_object_closed(block, {"type", "frequency", "q", "gain_db"})
                      : json_object_closed(block, {"type", frequency_key, "q"});
  if (!object) return std::move(object).error();
  BiquadSlots out;
  auto frequency = read_required(table, *object, frequency_key, frequency_range);
  if (!frequency) return std::move(frequency).error();
  out.frequency = *frequency;
  // 0.707 is close to 1/sqrt(2), the q at which a second-order lowpass or highpass has no resonant
  // peak.
  auto q = expr_read_or_number(table, *object, "q", expr_mask_voice, q_range, 0.707);
  if (!q) return std::move(q).error();
  out.q = *q;
  if (shelf) {
    auto gain = read_required(table, *object, "gain_db", gain_db_range);
    if (!gain) return std::move(gain).error();
    out.gain_db = *gain;
  } else {
    // Filters without a gain still get a slot of their own, holding 0 dB, so blocks_eval_biquad
    // can evaluate three slots for every type. Leaving the field at its default would point it at
    // slot 0, which belongs to whatever was read first.
    out.gain_db =
        expr_table_push_constant(table, json_member_path(block.path, "gain_db"), 0, gain_db_range);
  }
  return out;
}

// Accepts a bare value or an object with "base" and an optional "mod". A bare value and an object
// without "mod" give the same result: not modulated, modulator 0.
Read<BaseModSpec> blocks_read_base_mod(ExprTable& table, const JsonNode& node,
                                       std::span<const std::string> modulator_names,
                                       const ValueRange& base_range) {
  BaseModSpec out;
  if (!node.value->is_object()) {
    auto base = expr_read(table, node, expr_mask_voice, base_range);
    if (!base) return std::move(base).error();
    out.base = *base;
    return out;
  }
  auto object = json_object_closed(node, {"base", "mod"});
  if (!object) return std::move(object).error();
  auto base = read_required(table, *object, "base", base_range);
  if (!base) return std::move(base).error();
  out.base = *base;
  if (auto mod_node = json_field_optional(*object, "mod")) {
    auto name = json_string(*mod_node);
    if (!name) return std::move(name).error();
    // The name is replaced by its position, which later indexes InstrumentModulators::lfos. The
    // names passed in must therefore be in declaration order.
    auto index = blocks_name_position(modulator_names, *name);
    if (!index) return blocks_unknown_modulator_error(mod_node->path, modulator_names, *name);
    out.modulated = true;
    out.modulator = *index;
  }
  return out;
}

Read<std::vector<JsonNode>> blocks_check_source_order(const JsonNode& array,
                                                      std::span<const std::string_view> family) {
  return check_order(array, family, source_type_words,
                     "no renderer family compiles this source type yet",
                     "this voice family's sources are, in order: ");
}

Read<std::vector<JsonNode>> blocks_check_chain_order(const JsonNode& array,
                                                     std::span<const std::string_view> family) {
  return check_order(array, family, chain_block_words,
                     "no renderer family compiles this chain block yet",
                     "this voice family's chain is, in order: ");
}

// Lists the types without judging them: an element that is no object, or has no string "type",
// gives an empty entry instead of an error. The result thus has one entry per element, at the same
// index.
std::vector<std::optional<std::string>> block_type_list_read(std::span<const JsonNode> elements) {
  std::vector<std::optional<std::string>> out;
  out.reserve(elements.size());
  for (const JsonNode& element : elements) {
    std::optional<std::string> type;
    if (element.value->is_object()) {
      const auto& members = *element.value->get_ptr<const Json::object_t*>();
      const auto it = members.find("type");
      // The string test has to come before get_ref, which throws on a value of another type.
      if (it != members.end() && it->second.is_string()) {
        type = it->second.get_ref<const Json::string_t&>();
      }
    }
    out.push_back(std::move(type));
  }
  return out;
}

// Compares exactly, case included, and returns the first match. Modulator reading also uses it to
// find repeated names.
std::optional<std::size_t> blocks_name_position(std::span<const std::string> names,
                                                std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// For the names "vib" and "trem" and the unknown "wow", the text ends in "named 'wow' (declared:
// vib, trem)"; with no names it says "declared: none".
Diagnostic blocks_unknown_modulator_error(std::string_view mod_path,
                                          std::span<const std::string> names,
                                          std::string_view name) {
  std::string declared;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) declared += ", ";
    declared += names[i];
  }
  if (names.empty()) declared = "none";
  return Diagnostic{
      std::string(mod_path),
      "no instrument modulator named '" + std::string(name) + "' (declared: " + declared + ")",
      DiagnosticKind::UnknownName};
}

// Evaluates in the order a, b, c and stops at the first failure, so the error belongs to the
// earliest failing slot and no partial result gets out.
Realized<std::array<double, 3>> blocks_eval_three(std::span<const ExprSlot> table, std::uint64_t a,
                                                  std::uint64_t b, std::uint64_t c,
                                                  const VariableFrame& frame, double sample_rate,
                                                  bool strict) noexcept {
  std::array<double, 3> out{};
  const std::uint64_t slots[3] = {a, b, c};
  for (int i = 0; i < 3; ++i) {
    auto r = blocks_eval_slot(table, slots[i], frame, sample_rate, strict);
    if (!r) return r.error();
    out[i] = *r;
  }
  return out;
}

// The result is ordered frequency, q, gain_db; callers pick the values by index.
Realized<std::array<double, 3>> blocks_eval_biquad(std::span<const ExprSlot> table,
                                                   const BiquadSlots& slots,
                                                   const VariableFrame& frame, double sample_rate,
                                                   bool strict) noexcept {
  return blocks_eval_three(table, slots.frequency, slots.q, slots.gain_db, frame, sample_rate,
                           strict);
}

// Brings both kinds of level to one form, so callers handle a single curve type. In strict mode an
// end that is not after the previous one is an error; otherwise it is moved just past it and the
// note goes on.
Realized<StageValues> blocks_eval_stages(std::span<const ExprSlot> table, const LevelSpec& level,
                                         const VariableFrame& frame, double sample_rate,
                                         bool strict) noexcept {
  StageValues out;
  if (level.kind == level_plain) {
    auto v = blocks_eval_slot(table, level.plain, frame, sample_rate, strict);
    if (!v) return v.error();
    // A plain level becomes one stage that starts and ends at the same value, so the curve is flat
    // and the 1.0 times do not affect it.
    out.count = 1;
    out.from = static_cast<float>(*v);
    out.tos[0] = out.from;
    out.ends[0] = 1.0;
    out.overs[0] = 1.0;
    return out;
  }
  const StagesSpec& spec = level.stages;
  auto from = blocks_eval_slot(table, spec.from, frame, sample_rate, strict);
  if (!from) return from.error();
  out.from = static_cast<float>(*from);
  static constexpr const char* ends_rule = "stage ends must increase (each after the one before)";
  for (std::size_t k = 0; k < spec.stages.size() && k < max_stages; ++k) {
    const StageSpec& stage = spec.stages[k];
    auto end = blocks_eval_slot(table, stage.end, frame, sample_rate, strict);
    if (!end) return end.error();
    double e = *end;
    // The floor is the previous end after any correction, so corrections carry forward. Ends of
    // 0.5, 0.2 and 0.3 become 0.5, 0.5001 and 0.5002 when not strict. Comparing with the
    // uncorrected 0.2 would let 0.3 through and leave the ends out of order.
    const double floor = k == 0 ? 0.0 : out.ends[k - 1];
    if (e <= floor) {
      if (strict) return realize_rule_failure(stage.end, ends_rule);
      e = floor + 1e-4;
    }
    out.ends[k] = e;
    auto to = blocks_eval_slot(table, stage.to, frame, sample_rate, strict);
    if (!to) return to.error();
    out.tos[k] = static_cast<float>(*to);
    if (stage.over) {
      auto over = blocks_eval_slot(table, *stage.over, frame, sample_rate, strict);
      if (!over) return over.error();
      out.overs[k] = *over;
    } else {
      // Without "over" the stage fills the whole gap since the previous end: ends of 0.1 and 0.4
      // give 0.1 and 0.3. It uses the corrected end, so the gap is always above zero.
      out.overs[k] = k == 0 ? e : e - out.ends[k - 1];
    }
    out.count = k + 1;
  }
  return out;
}

}  // namespace vorn
