/*
 * Compiles a sampled voice from JSON into a SampledVoiceSpec and estimates its cost. The source is
 * either a list of file zones or a named sample set with a grid of roots and velocity layers; one
 * excludes the other. Values that may be expressions go through the slot helpers and are kept as
 * table indices, while layout data such as keys, layers and loop points is kept as plain numbers.
 * Each reader stops at its first Diagnostic. sampled_cost relies on the zone rules enforced here
 * to tell whether a note can need two layers at once.
 */
#include "instrument/src/compile/sampled/compile.h"

#include <algorithm>
#include <string>

#include "instrument/src/compile/voice_readers.h"
#include "instrument/src/expr.h"

namespace vorn {
namespace {

// The one word that sampled_read_set accepts for set.
constexpr std::string_view kSetId = "salamander-grand";
constexpr std::string_view chain_note = "a sampled voice compiles lowpass and low_shelf";
constexpr std::string_view ends_note = "a sampled voice ends when its samples end";
// Wording for the user when relative_wav_path_is_valid refuses a path. The text checks nothing
// itself, so a change to the rule has to be made in both places.
constexpr std::string_view wav_rule =
    "a relative path in the instrument's folder: plain names of a-z, A-Z, 0-9, '.', '_' and '-' "
    "(not starting with '.') joined by '/', at most 4 parts and 200 characters";

Diagnostic unsupported(std::string_view path, std::string_view message) {
  return diagnostic_new(path, message, DiagnosticKind::Unsupported);
}

Diagnostic out_of_range(std::string_view path, std::string message) {
  return diagnostic_with_message(path, std::move(message), DiagnosticKind::OutOfRange);
}

// A required number or expression.
Read<std::uint64_t> required_slot(ExprTable& table, const JsonObject& object, std::string_view key,
                                  const ValueRange& range) {
  auto node = json_field_required(object, key);
  if (!node) return std::move(node).error();
  return expr_read(table, *node, expr_mask_voice, range);
}

// A missing field becomes a slot too, holding the fallback number, so the spec has an index to
// evaluate in either case.
Read<std::uint64_t> optional_slot(ExprTable& table, const JsonObject& object, std::string_view key,
                                  const ValueRange& range, double fallback) {
  return expr_read_or_number(table, object, key, expr_mask_voice, range, fallback);
}

// The cast keeps the value only while max is at most 255; the callers here pass 127.
Read<std::uint8_t> required_u8(const JsonObject& object, std::string_view key, std::uint64_t min,
                               std::uint64_t max) {
  auto node = json_field_required(object, key);
  if (!node) return std::move(node).error();
  auto x = json_uint_in_range(*node, min, max);
  if (!x) return std::move(x).error();
  return static_cast<std::uint8_t>(*x);
}

// For settings that must be plain numbers, since it takes no ExprTable and yields no slot. The
// fallback is returned without a range check, so it has to lie within min and max already.
Read<double> optional_number(const JsonObject& object, std::string_view key, double min,
                             double max, double fallback) {
  auto node = json_field_optional(object, key);
  if (!node) return fallback;
  return json_number_in_range(*node, min, max);
}

// The crossfade word: (on, equal power).
Read<std::pair<bool, bool>> read_crossfade(const JsonObject& object) {
  auto node = json_field_optional(object, "crossfade");
  // A missing word means the same as neighbors: crossfade on, not equal power.
  if (!node) return std::pair{true, false};
  auto word = json_word(*node, {"neighbors", "equal_power", "none"});
  if (!word) return std::move(word).error();
  if (*word == "neighbors") return std::pair{true, false};
  if (*word == "equal_power") return std::pair{true, true};
  return std::pair{false, false};
}

// Reads one file zone, with the optional loop first. Only file, root_key and keys are required:
// velocities default to the full 1 to 127, and cents and gain_db to 0. The file path is checked
// for form here; nothing in this function opens the file.
Read<SampleZone> read_zone(const JsonNode& node) {
  auto object =
      json_object_closed(node, {"file", "root_key", "cents", "keys", "velocities", "gain_db",
                                "loop"});
  if (!object) return std::move(object).error();
  SampleZone zone;
  if (auto loop_node = json_field_optional(*object, "loop")) {
    auto loop = json_object_closed(*loop_node, {"start", "end", "crossfade"});
    if (!loop) return std::move(loop).error();
    auto start_node = json_field_required(*loop, "start");
    if (!start_node) return std::move(start_node).error();
    auto start = json_number_in_range(*start_node, 0, 3600);
    if (!start) return std::move(start).error();
    auto end_node = json_field_required(*loop, "end");
    if (!end_node) return std::move(end_node).error();
    auto end = json_number_in_range(*end_node, 0, 3600);
    if (!end) return std::move(end).error();
    // Also catches an end before the start. A loop from 1.0 s to 1.001 s is refused, and the error
    // is placed on end.
    if (*end < *start + 0.002) {
      return out_of_range(end_node->path, "a loop ends at least 2 ms after it starts");
    }
    // This crossfade is a length, unlike the word read by read_crossfade. It may take up to half
    // the loop and no more than 0.5: a loop of 0.2 s allows 0.1, and one of 3 s allows 0.5. Using
    // the loop's own length is why start and end have to be read and checked first.
    auto crossfade = optional_number(*loop, "crossfade", 0, std::min(0.5, (*end - *start) / 2), 0);
    if (!crossfade) return std::move(crossfade).error();
    zone.loop_present = true;
    zone.loop_start = *start;
    zone.loop_end = *end;
    zone.loop_crossfade = *crossfade;
  }
  auto file_node = json_field_required(*object, "file");
  if (!file_node) return std::move(file_node).error();
  auto file = json_string(*file_node);
  if (!file) return std::move(file).error();
  if (!relative_wav_path_is_valid(*file)) {
    return out_of_range(file_node->path, "'" + std::string(*file) + "' is not a .wav file as " +
                                             std::string(wav_rule));
  }
  zone.file = std::string(*file);
  auto root = required_u8(*object, "root_key", 0, 127);
  if (!root) return std::move(root).error();
  zone.root_key = *root;
  auto cents = optional_number(*object, "cents", -100, 100, 0);
  if (!cents) return std::move(cents).error();
  zone.cents = *cents;
  // nullopt makes keys required, while velocities below falls back to the whole range.
  auto keys = sampled_read_key_range(*object, "keys", 0, std::nullopt);
  if (!keys) return std::move(keys).error();
  zone.keys_lowest = keys->first;
  zone.keys_highest = keys->second;
  // The lowest velocity allowed is 1, so a zone cannot claim velocity 0, though keys may start at
  // 0.
  auto velocities = sampled_read_key_range(*object, "velocities", 1, std::pair{1, 127});
  if (!velocities) return std::move(velocities).error();
  zone.velocities_lowest = velocities->first;
  zone.velocities_highest = velocities->second;
  auto gain = optional_number(*object, "gain_db", -40, 24, 0);
  if (!gain) return std::move(gain).error();
  zone.gain_db = *gain;
  return zone;
}

// Both ends are inclusive, so 21-60 and 60-108 meet at 60 while 21-59 and 60-108 do not. It needs
// low at or below high in both ranges, which sampled_read_key_range ensures.
bool ranges_meet(std::uint8_t a_low, std::uint8_t a_high, std::uint8_t b_low,
                 std::uint8_t b_high) noexcept {
  return a_low <= b_high && b_low <= a_high;
}

}  // namespace

bool sample_root_is_valid(std::uint8_t root, std::uint8_t layer) noexcept {
  if (root == 0) return true;
  // From 21 to 108 the accepted roots lie three apart: 21, 24, 27 and on to 108. Root 60 passes,
  // since 39 divides by 3, and 61 does not.
  if (root < 21 || root > 108 || (root - 21) % 3 != 0) return false;
  return layer == 3 || layer == 7 || layer == 11 || layer == 15;
}

// The result is true when some gap differs from spacing, so the caller refuses the layers on true.
// With spacing 4, layers 3, 7, 11 give false and 3, 7, 12 give true. A list of one layer or none
// has no gap and gives false. Comparing doubles exactly works because the layers are small whole
// numbers.
bool sampled_layers_even(std::span<const std::uint8_t> layers, double spacing) noexcept {
  for (std::size_t i = 1; i < layers.size(); ++i) {
    if (double(layers[i]) - double(layers[i - 1]) != spacing) return true;
  }
  return false;
}

// Reads an inclusive range written as lowest and highest. The fallback decides what a missing
// field means: a pair is returned as it is, and nullopt makes the field required, reported under
// the path where it would stand. lowest_min bounds the low end, which lets one reader serve keys
// from 0 and velocities from 1.
Read<std::pair<std::uint8_t, std::uint8_t>> sampled_read_key_range(
    const JsonObject& object, std::string_view key, std::uint8_t lowest_min,
    std::optional<std::pair<std::uint8_t, std::uint8_t>> fallback) {
  auto node = json_field_optional(object, key);
  if (!node) {
    if (fallback) return *fallback;
    return diagnostic_with_message(json_member_path(object.path, key),
                                   "required field '" + std::string(key) + "' is missing",
                                   DiagnosticKind::MissingField);
  }
  auto range = json_object_closed(*node, {"lowest", "highest"});
  if (!range) return std::move(range).error();
  auto lowest = required_u8(*range, "lowest", lowest_min, 127);
  if (!lowest) return std::move(lowest).error();
  // The low end just read is the minimum for the high end, so lowest 60 allows 60 to 127 and an
  // inverted range cannot come out.
  auto highest = required_u8(*range, "highest", *lowest, 127);
  if (!highest) return std::move(highest).error();
  return std::pair{*lowest, *highest};
}

// Reads the zones in document order and refuses two that would both answer the same key and
// velocity. Every zone is compared with all accepted before it, which covers each pair once; the
// size limit above the loop keeps that quadratic work bounded. The error sits on the later zone
// and names the earlier one by its index.
Read<std::vector<SampleZone>> sampled_read_zones(const JsonNode& zones_node) {
  auto zones = json_array(zones_node);
  if (!zones) return std::move(zones).error();
  if (zones->empty() || zones->size() > kSampleZonesMax) {
    return out_of_range(zones_node.path,
                        "1 to " + std::to_string(kSampleZonesMax) + " zones are required");
  }
  std::vector<SampleZone> out;
  for (const JsonNode& node : *zones) {
    auto zone = read_zone(node);
    if (!zone) return std::move(zone).error();
    for (std::size_t i = 0; i < out.size(); ++i) {
      const SampleZone& e = out[i];
      // Both ranges have to meet for an overlap. Keys 40-60 at velocities 1-64 and keys 50-70 at
      // velocities 65-127 are accepted: they share keys 50 to 60 but no velocity.
      if (ranges_meet(e.keys_lowest, e.keys_highest, zone->keys_lowest, zone->keys_highest) &&
          ranges_meet(e.velocities_lowest, e.velocities_highest, zone->velocities_lowest,
                      zone->velocities_highest)) {
        return out_of_range(node.path, "zone overlaps zone " + std::to_string(i) + " (keys " +
                                           std::to_string(e.keys_lowest) + "-" +
                                           std::to_string(e.keys_highest) + ", velocities " +
                                           std::to_string(e.velocities_lowest) + "-" +
                                           std::to_string(e.velocities_highest) +
                                           "): zones that share a key need separate velocities");
      }
    }
    out.push_back(std::move(zone).value());
  }
  return out;
}

// Reads a named set as a grid: roots from lowest to highest by step, times a list of velocity
// layers. The shape is checked first, and every root and layer pair is then tested against the
// recordings the set has. Nothing is returned unless the whole grid is covered.
Read<SampleSet> sampled_read_set(const JsonObject& source) {
  SampleSet set;
  auto set_node = json_field_required(source, "set");
  if (!set_node) return std::move(set_node).error();
  auto id = json_word(*set_node, {kSetId});
  if (!id) {
    return diagnostic_unsupported_note(std::move(id).error(),
                                       "the asset services provide these sample sets");
  }
  set.id = std::string(*id);

  auto roots_node = json_field_required(source, "roots");
  if (!roots_node) return std::move(roots_node).error();
  auto roots = json_object_closed(*roots_node, {"lowest", "highest", "step"});
  if (!roots) return std::move(roots).error();
  auto lowest = required_u8(*roots, "lowest", 0, 127);
  if (!lowest) return std::move(lowest).error();
  auto highest = required_u8(*roots, "highest", *lowest, 127);
  if (!highest) return std::move(highest).error();
  auto step = required_u8(*roots, "step", 1, 127);
  if (!step) return std::move(step).error();
  // The highest root must be hit exactly: 21 to 108 by 3 passes, since 87 divides by 3, while 21
  // to 107 fails. The minimum step of 1 also keeps this division from being by zero.
  if ((*highest - *lowest) % *step != 0) {
    return out_of_range(roots_node->path, "highest " + std::to_string(*highest) +
                                              " is not lowest " + std::to_string(*lowest) +
                                              " plus a whole number of steps of " +
                                              std::to_string(*step));
  }
  set.lowest = *lowest;
  set.highest = *highest;
  set.step = *step;

  auto layers_node = json_field_required(source, "layers");
  if (!layers_node) return std::move(layers_node).error();
  auto layers = json_object_closed(*layers_node, {"velocities", "out_of", "crossfade"});
  if (!layers) return std::move(layers).error();
  auto velocities_node = json_field_required(*layers, "velocities");
  if (!velocities_node) return std::move(velocities_node).error();
  auto velocities = json_array(*velocities_node);
  if (!velocities) return std::move(velocities).error();
  if (velocities->empty() || velocities->size() > kSampleLayersMax) {
    return out_of_range(velocities_node->path,
                        "1 to " + std::to_string(kSampleLayersMax) +
                            " velocity layers are required");
  }
  for (const JsonNode& element : *velocities) {
    auto x = json_uint_in_range(element, 1, 127);
    if (!x) return std::move(x).error();
    // Strictly increasing, so a repeated velocity is refused as well as a falling one. Comparing
    // with the last layer is enough because those before it are already in order.
    if (!set.layers.empty() && *x <= set.layers.back()) {
      return out_of_range(element.path, "layer velocities must increase");
    }
    set.layers.push_back(static_cast<std::uint8_t>(*x));
  }
  // Taken from the first gap, so 3, 7, 11 gives 4, and the check below compares the other gaps
  // with it. A single layer has no gap and gets 1.0, which keeps spacing above zero in every
  // accepted set.
  set.spacing = set.layers.size() > 1 ? double(set.layers[1]) - double(set.layers[0]) : 1.0;
  if (sampled_layers_even(set.layers, set.spacing)) {
    return unsupported(velocities_node->path,
                       "velocity layers must be evenly spaced (uneven layers are not compiled "
                       "yet)");
  }
  auto out_of_node = json_field_required(*layers, "out_of");
  if (!out_of_node) return std::move(out_of_node).error();
  auto out_of = json_number_in_range(*out_of_node, 1, 127);
  if (!out_of) return std::move(out_of).error();
  set.out_of = *out_of;
  auto crossfade = read_crossfade(*layers);
  if (!crossfade) return std::move(crossfade).error();
  set.crossfade_on = crossfade->first;
  set.equal_power = crossfade->second;

  // root is a plain unsigned because the step past highest can exceed 255: from 127 by 127, then
  // by another step, a byte would wrap and the loop could go on. The earlier bounds keep root
  // within 127 inside the body, so the cast for the check loses nothing.
  for (unsigned root = *lowest; root <= *highest; root += *step) {
    for (std::uint8_t layer : set.layers) {
      if (!sample_root_is_valid(static_cast<std::uint8_t>(root), layer)) {
        return out_of_range(source.path, "sample set '" + set.id + "' has no recording for root " +
                                             std::to_string(root) + ", velocity layer " +
                                             std::to_string(layer));
      }
    }
  }
  return set;
}

// Reads one noise part, shared by hammer and damper_noise in the mechanics. level, hz and decay
// are required, so a part cannot be given halfway; only q has a default, 0.8. All four may be
// expressions and are kept as slots.
Read<MechanicsPart> sampled_read_level_hz_decay(ExprTable& table, const JsonNode& node) {
  auto object = json_object_closed(node, {"level", "hz", "q", "decay"});
  if (!object) return std::move(object).error();
  MechanicsPart part;
  auto level = required_slot(table, *object, "level", value_range(0, 4));
  if (!level) return std::move(level).error();
  auto hz = required_slot(table, *object, "hz", value_range(20, 20000));
  if (!hz) return std::move(hz).error();
  auto q = optional_slot(table, *object, "q", value_range(0.1, 20), 0.8);
  if (!q) return std::move(q).error();
  auto decay = required_slot(table, *object, "decay", value_range(0.0005, 1));
  if (!decay) return std::move(decay).error();
  part.level = *level;
  part.hz = *hz;
  part.q = *q;
  part.decay = *decay;
  return part;
}

// Every member is optional, and the slots and parts left out stay empty instead of taking a
// default, so a reader of the spec can tell an absent damper from one written as 0. align differs:
// it is a plain number, and a missing one is stored as 0.
Read<SampledMechanics> sampled_read_mechanics(ExprTable& table, const JsonNode& node) {
  auto object =
      json_object_closed(node, {"hammer", "damper", "damper_noise", "width", "pan", "align"});
  if (!object) return std::move(object).error();
  SampledMechanics m;
  if (auto hammer = json_field_optional(*object, "hammer")) {
    auto part = sampled_read_level_hz_decay(table, *hammer);
    if (!part) return std::move(part).error();
    m.hammer = *part;
  }
  // The returned optional carries an error and not the value. An absent member and a good read
  // both give nullopt, and only the good read writes to out.
  auto slot_of = [&](std::string_view key, const ValueRange& range,
                     std::optional<std::uint64_t>& out) -> std::optional<Diagnostic> {
    auto member = json_field_optional(*object, key);
    if (!member) return std::nullopt;
    auto slot = expr_read(table, *member, expr_mask_voice, range);
    if (!slot) return std::move(slot).error();
    out = *slot;
    return std::nullopt;
  };
  if (auto e = slot_of("damper", value_range(0, 60), m.damper)) return *e;
  if (auto noise = json_field_optional(*object, "damper_noise")) {
    auto part = sampled_read_level_hz_decay(table, *noise);
    if (!part) return std::move(part).error();
    m.damper_noise = *part;
  }
  if (auto e = slot_of("width", value_range(0, 2), m.width)) return *e;
  if (auto e = slot_of("pan", value_range(-1, 1), m.pan)) return *e;
  auto align = optional_number(*object, "align", 0, 0.05, 0);
  if (!align) return std::move(align).error();
  m.align = *align;
  return m;
}

// Reads the amounts of variation, each starting from 0, so an empty object asks for none. Four of
// them may be expressions and become slots; alternate is a plain number from 0 to 3.
Read<SampledVariation> sampled_read_variation(ExprTable& table, const JsonNode& node) {
  auto object = json_object_closed(node, {"cents", "gain_db", "offset", "tone", "alternate"});
  if (!object) return std::move(object).error();
  SampledVariation v;
  // slots, keys and maxima are matched by position, so index 1 reads gain_db with a limit of 6
  // into v.gain_db. Reordering one array alone would store values under the wrong name or limit.
  std::uint64_t* const slots[] = {&v.cents, &v.gain_db, &v.offset, &v.tone};
  constexpr std::string_view keys[] = {"cents", "gain_db", "offset", "tone"};
  constexpr double maxima[] = {50, 6, 0.05, 0.5};
  for (std::size_t i = 0; i < 4; ++i) {
    auto slot = optional_slot(table, *object, keys[i], value_range(0, maxima[i]), 0);
    if (!slot) return std::move(slot).error();
    *slots[i] = *slot;
  }
  auto alternate = optional_number(*object, "alternate", 0, 3, 0);
  if (!alternate) return std::move(alternate).error();
  v.alternate = *alternate;
  return v;
}

// Compiles the whole voice, and is where the choice between zones and a set is made. Apart from
// that choice, it reads offset, mechanics, variation, the filter chain, the envelope level and the
// ending the same way for both kinds. An accepted spec has a usable slot for each filter
// parameter, even with an empty chain.
Read<SampledVoiceSpec> sampled_compile(ExprTable& table, const JsonObject& voice) {
  SampledVoiceSpec spec;
  auto sources_node = json_field_required(voice, "sources");
  if (!sources_node) return std::move(sources_node).error();
  auto sources = json_array(*sources_node);
  if (!sources) return std::move(sources).error();
  if (sources->size() > 1) {
    return unsupported((*sources)[1].path,
                       "a sampled voice plays one sample set (one samples source)");
  }
  // The closed list holds the keys of both source kinds, so the branches below can explain a mix
  // of the two instead of reporting an unknown key.
  auto source = json_object_closed(sources->front(),
                                   {"type", "set", "roots", "layers", "offset", "zones",
                                    "crossfade", "mechanics", "variation"});
  if (!source) return std::move(source).error();

  // The presence of zones alone picks the kind; a source with neither zones nor set goes to the
  // other branch and fails on the missing set.
  if (auto zones_node = json_field_optional(*source, "zones")) {
    for (std::string_view key : {"set", "roots", "layers"}) {
      if (auto other = json_field_optional(*source, key)) {
        return unsupported(other->path,
                           "a samples source lists file zones or names a set, not both");
      }
    }
    auto crossfade = read_crossfade(*source);
    if (!crossfade) return std::move(crossfade).error();
    auto zones = sampled_read_zones(*zones_node);
    if (!zones) return std::move(zones).error();
    spec.source.kind = kSampleSourceZones;
    spec.source.crossfade_on = crossfade->first;
    spec.source.equal_power = crossfade->second;
    spec.source.zones = std::move(zones).value();
  } else {
    // A set carries its crossfade inside layers, so one at source level would be ignored; it is
    // refused with a pointer to the right place.
    if (auto crossfade = json_field_optional(*source, "crossfade")) {
      return unsupported(crossfade->path,
                         "a set's crossfade is layers.crossfade; source crossfade is for file "
                         "zones");
    }
    auto set = sampled_read_set(*source);
    if (!set) return std::move(set).error();
    spec.source.kind = kSampleSourceSet;
    spec.source.set = std::move(set).value();
  }

  auto offset = optional_slot(table, *source, "offset", value_range(0, 1), 0);
  if (!offset) return std::move(offset).error();
  spec.offset = *offset;
  // Left empty when the field is absent, which is what sampled_cost tests when it adds the price
  // of mechanics.
  if (auto node = json_field_optional(*source, "mechanics")) {
    auto mechanics = sampled_read_mechanics(table, *node);
    if (!mechanics) return std::move(mechanics).error();
    spec.mechanics = std::move(mechanics).value();
  }
  if (auto node = json_field_optional(*source, "variation")) {
    auto variation = sampled_read_variation(table, *node);
    if (!variation) return std::move(variation).error();
    spec.variation = *variation;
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
    // Only the two filters that compile are listed, so other block types fail here, with
    // chain_note attached.
    auto word = json_word(*type_node, {"lowpass", "low_shelf"});
    if (!word) return diagnostic_unsupported_note(std::move(word).error(), chain_note);
    if (*word == "lowpass") {
      // A lowpass has to come first and just once; testing has_low_shelf here is what refuses the
      // reverse order.
      if (spec.has_lowpass || spec.has_low_shelf) {
        return unsupported(element.path, "the voice has one lowpass, before any low_shelf");
      }
      auto object = json_object_closed(element, {"type", "cutoff", "q", "sweep"});
      if (!object) return std::move(object).error();
      // The key is accepted above so that a sweep gets this message.
      if (auto sweep = json_field_optional(*object, "sweep")) {
        return unsupported(sweep->path, "a sampled lowpass does not sweep");
      }
      auto cutoff = required_slot(table, *object, "cutoff", value_range_nyquist);
      if (!cutoff) return std::move(cutoff).error();
      auto q = optional_slot(table, *object, "q", value_range(0.0001, 40), 0.707);
      if (!q) return std::move(q).error();
      spec.has_lowpass = true;
      spec.cutoff = *cutoff;
      spec.q = *q;
    } else {
      if (spec.has_low_shelf) return unsupported(element.path, "the voice has one low_shelf");
      auto object = json_object_closed(element, {"type", "frequency", "q", "gain_db"});
      if (!object) return std::move(object).error();
      auto frequency = required_slot(table, *object, "frequency", value_range_nyquist);
      if (!frequency) return std::move(frequency).error();
      auto q = optional_slot(table, *object, "q", value_range(0.0001, 40), 0.707);
      if (!q) return std::move(q).error();
      auto gain = required_slot(table, *object, "gain_db", value_range(-40, 40));
      if (!gain) return std::move(gain).error();
      spec.has_low_shelf = true;
      spec.shelf_frequency = *frequency;
      spec.shelf_q = *q;
      spec.shelf_gain_db = *gain;
    }
  }
  // With no lowpass in the chain its slots still get real entries, a cutoff at half the sample
  // rate and q 0.707, instead of an index that stands for nothing. has_lowpass stays false, so the
  // cost does not count the filter.
  if (!spec.has_lowpass) {
    spec.cutoff =
        expr_read_or_default_text(table, chain_node->path, "0.5 * sr", value_range_nyquist);
    spec.q = expr_table_push_constant(table, chain_node->path, 0.707, value_range(0.0001, 40));
  }
  // The same for the shelf: a gain of 0 dB leaves the level unchanged, so the other two numbers
  // have no effect on the sound.
  if (!spec.has_low_shelf) {
    spec.shelf_frequency =
        expr_table_push_constant(table, chain_node->path, 0, value_range_nyquist);
    spec.shelf_q =
        expr_table_push_constant(table, chain_node->path, 0.707, value_range(0.0001, 40));
    spec.shelf_gain_db = expr_table_push_constant(table, chain_node->path, 0, value_range(-40, 40));
  }

  auto level = voice_read_linear_envelope(table, voice);
  if (!level) return std::move(level).error();
  spec.level = *level;

  // Handled apart from a wrong word, so that the message can say exactly what to write.
  auto ends = json_field_optional(voice, "ends");
  if (!ends) {
    return diagnostic_new(json_member_path(voice.path, "ends"),
                          "a sampled voice ends when its samples end; write \"ends\": \"samples\"",
                          DiagnosticKind::MissingField);
  }
  auto ends_word = json_word(*ends, {"samples"});
  if (!ends_word) return diagnostic_unsupported_note(std::move(ends_word).error(), ends_note);

  // Checked for errors only; the result is not stored in the spec.
  auto start = voice_read_parameter_start(voice, false);
  if (!start) return std::move(start).error();
  return spec;
}

// Prices a voice by the most layers a note may sound at once, one or two. One layer and the
// envelope make 119 + 151 = 270, and a second layer makes 389. Each filter adds 1 and mechanics
// adds 2, so the dearest voice costs 393.
VoiceCost sampled_cost(const SampledVoiceSpec& spec) {
  bool two = false;
  if (spec.source.kind == kSampleSourceZones) {
    const auto& zones = spec.source.zones;
    for (std::size_t i = 0; i < zones.size() && !two; ++i) {
      for (std::size_t j = i + 1; j < zones.size() && !two; ++j) {
        // Shared keys are enough to look for: sampled_read_zones has refused zones that share both
        // key and velocity, so two that meet here are separate velocity ranges on one key. The
        // search ends at the first such pair.
        two = ranges_meet(zones[i].keys_lowest, zones[i].keys_highest, zones[j].keys_lowest,
                          zones[j].keys_highest);
      }
    }
    // With crossfade none the neighbour is not blended in, so the price stays at one layer.
    two = two && spec.source.crossfade_on;
  } else {
    // A set plays the same layers on each root, so more than one layer with the crossfade on is
    // all it takes.
    two = spec.source.set.crossfade_on && spec.source.set.layers.size() > 1;
  }
  VoiceCost cost;
  cost.total = (two ? 389u : 270u) + (spec.has_lowpass ? 1u : 0u) +
               (spec.has_low_shelf ? 1u : 0u) + (spec.mechanics ? 2u : 0u);
  cost.text = "sample layer " + cost_price_text(119) + ", stereo filter " + cost_price_text(1) +
              ", envelope " + cost_price_text(151);
  return cost;
}

}  // namespace vorn
