// One block of a chain array: its kind and options, home rack, id, closed
// keys and parameters as numbers or expressions.
#include <string>
#include <utility>

#include "dsp/src/numeric.h"
#include "instrument/src/chain/compiled.h"

namespace vorn {
namespace {

// Turns one JSON block into a CompiledBlock plus one CompiledParam per parameter descriptor, all
// appended to the shared ChainContext. chain_block_read drives the work: the type word picks a
// kind, options_read fills a BlockHead, and the kind and options left there decide the home rack,
// the descriptors and the cost. Options therefore have to be read before anything that needs
// descriptors or the list of allowed keys. The first Diagnostic ends the read. An expression that
// does not compile to a single constant leaves here without a range check; chain_check probes it
// later.
constexpr std::string_view type_words[] = {"eq",          "dynamic_eq", "compressor",
                                           "limiter",     "saturation", "tape",
                                           "noise_floor", "reverb",     "delay",
                                           "chorus",      "ensemble",   "width",
                                           "gain",        "trim",       "envelope_filter",
                                           "rotary",      "motion",     "drawbars",
                                           "motor",       "soundboard", "string_resonance",
                                           "tremolo",     "transient",  "scanner",
                                           "plate",       "phaser",     "flanger",
                                           "spring",      "amp",        "crush"};

// Runs parallel to type_words: a word's index picks its kind here, so a new word needs its kind at
// the same position. Indices 9 and 10 ("chorus", "ensemble") share Chorus, and 12 and 13 ("gain",
// "trim") share Gain. Impulse is absent because it is reached through the reverb's "algorithm"
// option.
constexpr BlockKind type_kinds[] = {
    BlockKind::Eq,         BlockKind::DynamicEq,  BlockKind::Compressor,
    BlockKind::Limiter,    BlockKind::Saturation, BlockKind::Tape,
    BlockKind::NoiseFloor, BlockKind::Reverb,     BlockKind::Delay,
    BlockKind::Chorus,     BlockKind::Chorus,     BlockKind::Width,
    BlockKind::Gain,       BlockKind::Gain,       BlockKind::EnvelopeFilter,
    BlockKind::Rotary,     BlockKind::Motion,     BlockKind::Drawbars,
    BlockKind::Motor,      BlockKind::Soundboard, BlockKind::StringResonance,
    BlockKind::Tremolo,    BlockKind::Transient,  BlockKind::Scanner,
    BlockKind::Plate,      BlockKind::Phaser,     BlockKind::Flanger,
    BlockKind::Spring,     BlockKind::Amp,        BlockKind::Crush};

// Catches a missing or extra entry only; two swapped entries would still compile.
static_assert(std::size(type_words) == 30 && std::size(type_kinds) == 30);

// Bit 0: the attitude (and the body); bit 1: the environment.
std::uint8_t kind_home_racks(BlockKind kind) {
  // The caller tests the result against 1 << rack, so 1 means the attitude alone, 2 the
  // environment alone and 3 either. A kind without a case falls to the default and is accepted in
  // the attitude only.
  switch (kind) {
    case BlockKind::Reverb:
    case BlockKind::Impulse:
    case BlockKind::Plate: return 2;
    case BlockKind::Limiter:
    case BlockKind::Delay:
    case BlockKind::Width:
    case BlockKind::Gain:
    case BlockKind::Soundboard:
    case BlockKind::StringResonance:
    case BlockKind::Spring: return 3;
    default: return 1;
  }
}

std::string out_of_range_text(double value, double min, double max) {
  return format_number(value) + " is outside " + format_number(min) + "..=" + format_number(max);
}

// What the option reading leaves behind.
struct BlockHead {
  // options_read may change this from Reverb to Impulse, so later steps use this field and not the
  // type_kinds entry.
  BlockKind kind = BlockKind::Gain;
  BlockOptions options;
  ImpulseSource impulse;
  // Grows in two steps, option keys from options_read and then the names of parameters outside
  // bands, before json_object_closed gets the whole list.
  std::vector<std::string_view> allowed{"type", "id"};
};

// Adapts a Read to the early-return style used here: nullopt means success, and on an error `out`
// keeps its earlier value.
template <class T>
std::optional<Diagnostic> read_into(Read<T> r, T& out) {
  if (!r) return std::move(r).error();
  out = std::move(r).value();
  return std::nullopt;
}

// An absent key is a success that leaves `out` alone, so whatever the caller put there beforehand
// acts as the default.
std::optional<Diagnostic> uint_option(const JsonObject& block, std::string_view key,
                                      std::uint64_t min, std::uint64_t max, std::uint64_t& out) {
  auto node = json_field_optional(block, key);
  if (!node) return std::nullopt;
  return read_into(json_uint_in_range(*node, min, max), out);
}

// Stores the word's position in `words`, which makes the list order the encoding: with {"peak",
// "rms"}, "rms" stores 1. Reordering a list changes the meaning of the stored option.
std::optional<Diagnostic> word_option(const JsonObject& block, std::string_view key,
                                      std::initializer_list<std::string_view> words,
                                      std::uint8_t& out) {
  auto node = json_field_optional(block, key);
  if (!node) return std::nullopt;
  auto index = json_word_index(*node, words);
  if (!index) return std::move(index).error();
  out = static_cast<std::uint8_t>(*index);
  return std::nullopt;
}

// Needs head.kind set beforehand. Option keys join the allowed list whether or not the block has
// them; kinds that reach the default have no options, only parameters.
std::optional<Diagnostic> options_read(const JsonObject& block, std::string_view word,
                                       BlockHead& head) {
  BlockOptions& o = head.options;
  auto& allowed = head.allowed;
  switch (head.kind) {
    case BlockKind::Eq:
      allowed.push_back("bands");
      return read_into(eq_bands_read(block), o.eq_bands);
    case BlockKind::DynamicEq:
      allowed.insert(allowed.end(), {"bands", "key"});
      if (auto failure = read_into(key_read(block), o.key)) return failure;
      return read_into(dynamic_eq_bands_read(block), o.dynamic_bands);
    case BlockKind::Compressor:
      // Tested ahead of the closed-key check, so a preset gets this advice and not a report about
      // an unknown key.
      if (json_field_optional(block, "preset")) {
        return Diagnostic{block.path,
                          "a preset compressor belongs in the instrument's bus head; a chain "
                          "compressor takes threshold_db, ratio, knee_db, attack, release ...",
                          DiagnosticKind::Unsupported};
      }
      allowed.insert(allowed.end(), {"key", "detector"});
      if (auto failure = word_option(block, "detector", {"peak", "rms"}, o.detector)) {
        return failure;
      }
      return read_into(key_read(block), o.key);
    case BlockKind::Saturation: {
      allowed.insert(allowed.end(), {"curve", "oversampling"});
      if (auto failure = word_option(block, "curve", {"tape", "tube", "transformer"}, o.curve)) {
        return failure;
      }
      std::uint64_t factor = 2;
      if (auto failure = uint_option(block, "oversampling", 1, 4, factor)) return failure;
      // The range 1 to 4 lets 3 through, so it is refused separately.
      if (factor == 3) {
        return Diagnostic{json_member_path(block.path, "oversampling"), "oversampling is 1, 2 or 4",
                          DiagnosticKind::OutOfRange};
      }
      o.oversampling = static_cast<std::uint32_t>(factor);
      return std::nullopt;
    }
    case BlockKind::Reverb: {
      allowed.insert(allowed.end(), {"algorithm", "impulse"});
      std::uint8_t algorithm = 0;
      if (auto failure = word_option(block, "algorithm", {"fdn", "impulse"}, algorithm)) {
        return failure;
      }
      // Index 0 is "fdn" and also the value when the key is absent. "impulse" is already on the
      // allowed list, so the closed-key check would accept it; this is the place that refuses it
      // for an fdn reverb.
      if (algorithm == 0) {
        if (auto impulse = json_field_optional(block, "impulse")) {
          return Diagnostic{impulse->path, "an impulse response needs \"algorithm\": \"impulse\"",
                            DiagnosticKind::UnknownField};
        }
        return std::nullopt;
      }
      // From here on the block is an Impulse: home rack, descriptors, cost and the stored record
      // all follow the new kind.
      head.kind = BlockKind::Impulse;
      auto node = json_field_required(block, "impulse");
      if (!node) return std::move(node).error();
      if (auto failure = read_into(impulse_read(*node), head.impulse)) return failure;
      // Inline samples are reachable from the options as well as from the source. For a file, only
      // head.impulse records where the response comes from.
      if (head.impulse.tag == ImpulseSourceTag::Inline) o.impulse = head.impulse.samples;
      return std::nullopt;
    }
    // Both words map to one kind, so this option is what keeps them apart afterwards.
    case BlockKind::Chorus: o.chorus_mode = word == "ensemble" ? 1 : 0; return std::nullopt;
    case BlockKind::EnvelopeFilter:
      allowed.push_back("shape");
      return word_option(block, "shape", {"lowpass", "bandpass"}, o.envelope_shape);
    case BlockKind::StringResonance: {
      allowed.insert(allowed.end(), {"lowest", "highest", "step"});
      // The defaults give 75 - 28 + 1 = 48 strings, exactly the limit tested below.
      std::uint64_t lowest = 28, highest = 75, step = 1;
      if (auto failure = uint_option(block, "lowest", 21, 108, lowest)) return failure;
      if (auto failure = uint_option(block, "highest", 21, 108, highest)) return failure;
      if (auto failure = uint_option(block, "step", 1, 2, step)) return failure;
      // Has to come before the subtraction, which is unsigned and would wrap. It also catches a
      // written limit that crosses the other's default: "lowest" 80 on its own meets highest 75.
      if (highest < lowest) {
        return Diagnostic{block.path,
                          "highest (" + std::to_string(highest) + ") is below lowest (" +
                              std::to_string(lowest) + ")",
                          DiagnosticKind::OutOfRange};
      }
      // Both ends count, and highest need not be hit: 40..=45 with step 2 gives 5 / 2 + 1 = 3
      // strings (40, 42, 44). The full 21..=108 makes 88 strings at step 1, which is refused, but
      // 44 at step 2.
      const std::uint64_t strings = (highest - lowest) / step + 1;
      if (strings > 48) {
        return Diagnostic{block.path,
                          "a string resonance holds at most 48 strings: keys " +
                              std::to_string(lowest) + "..=" + std::to_string(highest) + " every " +
                              std::to_string(step) + " make " + std::to_string(strings),
                          DiagnosticKind::OutOfRange};
      }
      // The limits of 108 and 2 enforced above make these narrowing casts lossless.
      o.lowest = static_cast<std::uint8_t>(lowest);
      o.highest = static_cast<std::uint8_t>(highest);
      o.step = static_cast<std::uint8_t>(step);
      return std::nullopt;
    }
    case BlockKind::Phaser: {
      allowed.push_back("stages");
      std::uint64_t stages = 4;
      if (auto failure = uint_option(block, "stages", 4, 8, stages)) return failure;
      if (stages == 5 || stages == 7) {
        return Diagnostic{json_member_path(block.path, "stages"), "a phaser has 4, 6 or 8 stages",
                          DiagnosticKind::OutOfRange};
      }
      o.stages = static_cast<std::uint8_t>(stages);
      return std::nullopt;
    }
    case BlockKind::Flanger: {
      allowed.push_back("through_zero");
      auto node = json_field_optional(block, "through_zero");
      if (!node) return std::nullopt;
      return read_into(json_bool(*node), o.through_zero);
    }
    case BlockKind::Spring: {
      allowed.push_back("springs");
      std::uint64_t springs = 2;
      if (auto failure = uint_option(block, "springs", 2, 3, springs)) return failure;
      o.springs = static_cast<std::uint8_t>(springs);
      return std::nullopt;
    }
    case BlockKind::Amp:
      allowed.push_back("cabinet");
      return word_option(block, "cabinet", {"combo", "suitcase", "bass", "none"}, o.cabinet);
    case BlockKind::Crush:
      allowed.push_back("filter");
      return word_option(block, "filter", {"none", "sampler"}, o.crush_filter);
    default: return std::nullopt;
  }
}

// Ids are unique within one chain array, not across the context, because the search starts at
// `first`.
Read<std::string> block_id_read(const ChainContext& context, std::uint8_t rack,
                                const JsonObject& block, std::string_view word,
                                std::uint64_t first) {
  auto node = json_field_optional(block, "id");
  if (!node) {
    std::string id(word);
    // The bare word is tried first, then numbered forms: three unnamed "eq" blocks become "eq",
    // "eq_2" and "eq_3".
    for (std::uint64_t n = 2; block_id_in_use(context, first, id); ++n) {
      id = std::string(word) + "_" + std::to_string(n);
    }
    return id;
  }
  auto id = json_name(*node, "block id", 24);
  if (!id) return id;
  // Looks at the blocks read so far, including generated ids: a written "eq" after an unnamed eq
  // block is a duplicate.
  if (block_id_in_use(context, first, *id)) {
    return Diagnostic{node->path,
                      "block id '" + *id + "' is used twice in the " + std::string(rack_name(rack)),
                      DiagnosticKind::Duplicate};
  }
  return id;
}

// A number becomes a constant expression, so later code handles one form of value only.
Read<Expr> param_value_read(const ChainContext& context, const JsonNode& node, double min,
                            double max) {
  const Json& v = *node.value;
  if (v.is_number()) {
    auto x = json_number_in_range(node, min, max);
    if (!x) return std::move(x).error();
    return expr_constant(*x);
  }
  if (!v.is_string()) {
    return Diagnostic{node.path, "expected a number or an expression string",
                      DiagnosticKind::WrongType};
  }
  auto expr =
      expr_compile(v.get_ref<const Json::string_t&>(), context.names, std::uint32_t{1} << var_sr);
  if (!expr) return expr_error_to_diagnostic(node, expr.error());
  // chain_check skips single constants, so an expression that compiles to one must be
  // range-checked here. Other expressions depend on the probe.
  if (expr->ops.size() == 1 && expr->ops[0].code == OpCode::Const) {
    const double c = expr->ops[0].constant;
    // Written as a negated "inside" test so that a NaN, which fails both comparisons, is refused
    // too.
    if (!(min <= c && c <= max)) {
      return Diagnostic{node.path, out_of_range_text(c, min, max), DiagnosticKind::OutOfRange};
    }
  }
  return std::move(expr).value();
}

}  // namespace

// Answers false when `first` equals the block count, as for the first block of an array.
bool block_id_in_use(const ChainContext& context, std::uint64_t first, std::string_view id) {
  for (std::uint64_t i = first; i < context.blocks.size(); ++i) {
    if (context.blocks[i].id == id) return true;
  }
  return false;
}

std::optional<Diagnostic> chain_block_read(ChainContext& context, std::uint8_t rack,
                                           const JsonNode& node, std::uint64_t first) {
  auto block = json_object(node);
  if (!block) return std::move(block).error();
  auto type_node = json_field_required(*block, "type");
  if (!type_node) return std::move(type_node).error();
  auto type = json_word_index(*type_node, std::span<const std::string_view>(type_words));
  if (!type) {
    return diagnostic_unsupported_note(std::move(type).error(),
                                       "chain blocks: " + words_joined(type_words));
  }
  const std::string_view word = type_words[*type];

  BlockHead head;
  head.kind = type_kinds[*type];
  if (auto failure = options_read(*block, word, head)) return failure;

  const std::uint8_t homes = kind_home_racks(head.kind);
  if (!(homes & (1u << rack))) {
    // A mask of 3 accepts both racks and does not get here, so the home is the one rack that the
    // mask names.
    const std::uint8_t home = homes == 2 ? rack_environment : rack_attitude;
    return Diagnostic{type_node->path,
                      std::string(word) + " belongs in the " + std::string(rack_name(home)) + " (" +
                          std::string(rack_phrase(home)) + "), not the " +
                          std::string(rack_name(rack)),
                      DiagnosticKind::Unsupported};
  }

  auto id = block_id_read(context, rack, *block, word, first);
  if (!id) return std::move(id).error();

  // Depends on the final kind and options, hence the call after options_read.
  const std::vector<ParamDescriptor> descriptors = block_params(head.kind, head.options);
  for (const ParamDescriptor& d : descriptors) {
    // Band parameters live inside the "bands" elements, so their names must not be accepted on the
    // block itself.
    if (!d.band) head.allowed.push_back(d.name);
  }
  if (auto closed = json_object_closed(node, head.allowed); !closed) {
    return std::move(closed).error();
  }

  // The band objects were checked by the option readers; their other keys
  // are not looked at.
  std::vector<JsonObject> bands;
  // Element order matters: d.band indexes this vector in the loop below.
  if (auto bands_node = json_field_optional(*block, "bands")) {
    if (bands_node->value->is_array()) {
      for (const JsonNode& element : json_array_nodes(
               *bands_node->value->get_ptr<const Json::array_t*>(), bands_node->path)) {
        if (auto band = json_object(element)) bands.push_back(*band);
      }
    }
  }

  // Parameters of all blocks share one vector; a block finds its own by this start and its count.
  const std::uint64_t first_param = context.params.size();
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    const ParamDescriptor& d = descriptors[i];
    const JsonObject* owner = &*block;
    std::string path;
    if (d.band) {
      path = json_member_path(json_element_path(json_member_path(block->path, "bands"), *d.band),
                              d.name);
      // A band index beyond the written bands gives no owner, and the parameter then takes its
      // default.
      owner = *d.band < bands.size() ? &bands[*d.band] : nullptr;
    } else {
      path = json_member_path(block->path, d.name);
    }
    CompiledParam param;
    if (auto value = owner ? json_field_optional(*owner, d.name) : std::nullopt) {
      auto expr = param_value_read(context, *value, d.min, d.max);
      if (!expr) return std::move(expr).error();
      param.value = std::move(expr).value();
    } else {
      param.value = expr_constant(d.default_value);
    }
    param.path = std::move(path);
    param.name = std::string(d.name);
    param.unit = std::string(d.unit);
    // Equals the position in context.params, since each pass appends exactly one: with 5 present,
    // three descriptors get 5, 6 and 7.
    param.index = first_param + i;
    param.min = d.min;
    param.max = d.max;
    param.rack = rack;
    context.params.push_back(std::move(param));
  }

  // Must run before the moves below empty head.options and head.impulse.
  context.cost += block_cost(head.kind, head.options, head.impulse);
  CompiledBlock compiled;
  compiled.kind = head.kind;
  compiled.options = std::move(head.options);
  compiled.id = std::move(id).value();
  compiled.impulse_source = std::move(head.impulse);
  compiled.first_param = first_param;
  compiled.param_count = descriptors.size();
  // Appended last, so a block that fails to read does not appear in context.blocks.
  context.blocks.push_back(std::move(compiled));
  return std::nullopt;
}

}  // namespace vorn
