/*
 * Turns one JSON noise source into a NoiseSourceSpec, and a finished spec into the key of its
 * burst table. Reading runs through start, enabled, burst, filter and level, and the first failure
 * returns at once, so a document gets one diagnostic at a time. The family's NoiseRules decide
 * whether enabled may be written, whether the noise is seeded or from the host, and which filter
 * types and frequencies pass. Expressions go into the ExprTable shared with the rest of the
 * document, while the spec keeps the values that refer to them.
 */
#include "instrument/src/compile/blocks/noise_source.h"

#include <limits>
#include <utility>

#include "instrument/src/expr.h"

namespace vorn {
namespace {

Read<NoiseFade> read_fade(const JsonNode& node) {
  auto object = json_object_closed(node, {"power", "decay"});
  if (!object) return std::move(object).error();
  auto power = json_field_optional(*object, "power");
  auto decay = json_field_optional(*object, "decay");
  // Equal presence means both keys or neither, and one message covers both mistakes. Past this
  // test exactly one is set, so the else branch can dereference decay without asking again.
  if (power.has_value() == decay.has_value()) {
    return Diagnostic{node.path, "expected { \"power\": number } or { \"decay\": seconds }",
                      DiagnosticKind::WrongType};
  }
  NoiseFade out;
  if (power) {
    auto x = json_number_in_range(*power, 0, 16);
    if (!x) return std::move(x).error();
    out.kind = noise_fade_power;
    out.value = *x;
  } else {
    // An exponent of 0 is accepted, but a decay of 0 is refused: the shortest is 0.00001 s.
    auto x = json_number_in_range(*decay, 1e-5, 10);
    if (!x) return std::move(x).error();
    out.kind = noise_fade_decay;
    out.value = *x;
  }
  return out;
}

// The seed is a plain JSON integer: first it must fit 64 signed bits, then
// the 32-bit range.
Read<std::int32_t> read_seed(const JsonNode& node) {
  const Json& v = *node.value;
  std::int64_t seed = 0;
  // The unsigned test comes first because the JSON library also counts unsigned values as
  // integers. In the other order a value above 2^63 - 1 would be fetched as signed and change its
  // value.
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    // The range error takes a signed 64-bit seed, so a larger number cannot be passed to it and is
    // reported as a wrong type. 9223372036854775808 ends here, while 3000000000 goes on and gets
    // the 32-bit range message.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Diagnostic{node.path, "expected an integer seed", DiagnosticKind::WrongType};
    }
    seed = static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    seed = v.get<std::int64_t>();
  } else {
    // Strings, booleans and null land here, and so does a number written with a fraction: 7.0 is
    // refused although it is whole.
    return Diagnostic{node.path, "expected an integer seed", DiagnosticKind::WrongType};
  }
  if (seed < std::numeric_limits<std::int32_t>::min() ||
      seed > std::numeric_limits<std::int32_t>::max()) {
    return blocks_seed_range_error(node.path, seed);
  }
  return static_cast<std::int32_t>(seed);
}

}  // namespace

Diagnostic blocks_seed_range_error(std::string_view seed_path, std::int64_t seed) {
  return Diagnostic{std::string(seed_path),
                    std::to_string(seed) + " is outside the 32-bit seed range",
                    DiagnosticKind::OutOfRange};
}

Read<NoiseSourceSpec> blocks_read_noise(ExprTable& table, const JsonNode& source,
                                        const NoiseRules& rules, bool release_start_allowed) {
  auto object =
      json_object_closed(source, {"type", "enabled", "burst", "filter", "level", "start"});
  if (!object) return std::move(object).error();
  NoiseSourceSpec out;

  if (auto start = json_field_optional(*object, "start")) {
    // Where a release start is not allowed the key itself is refused, even with the word "onset".
    // Leaving it out keeps at_release false.
    if (!release_start_allowed) {
      return Diagnostic{
          start->path, "only a tine voice's damper (its second noise source) starts at the release",
          DiagnosticKind::Unsupported};
    }
    auto word = json_word(*start, {"onset", "release"});
    if (!word) return std::move(word).error();
    out.at_release = *word == "release";
  }

  // In a family that forbids the key, out.enabled stays empty, so an empty value means the source
  // has no switch, not that it is off.
  if (rules.enabled_allowed) {
    auto enabled =
        expr_read_or_number(table, *object, "enabled", expr_mask_voice, value_range(0, 1), 1);
    if (!enabled) return std::move(enabled).error();
    out.enabled = *enabled;
  } else if (auto enabled = json_field_optional(*object, "enabled")) {
    return Diagnostic{enabled->path,
                      "this voice family always plays its noise source (set its level instead)",
                      DiagnosticKind::Unsupported};
  }

  auto burst_node = json_field_required(*object, "burst");
  if (!burst_node) return std::move(burst_node).error();
  auto burst = json_object_closed(*burst_node, {"seconds", "round", "fade", "random"});
  if (!burst) return std::move(burst).error();
  auto seconds_node = json_field_required(*burst, "seconds");
  if (!seconds_node) return std::move(seconds_node).error();
  auto seconds = json_number_in_range(*seconds_node, 1e-4, 1);
  if (!seconds) return std::move(seconds).error();
  out.burst_seconds = *seconds;
  if (auto round = json_field_optional(*burst, "round")) {
    auto word = json_word(*round, {"floor", "ceil"});
    if (!word) return std::move(word).error();
    // Without the round key round_up stays false, the same as writing "floor".
    out.round_up = *word == "ceil";
  }
  auto fade_node = json_field_required(*burst, "fade");
  if (!fade_node) return std::move(fade_node).error();
  auto fade = read_fade(*fade_node);
  if (!fade) return std::move(fade).error();
  out.fade = *fade;

  auto random = json_field_required(*burst, "random");
  if (!random) return std::move(random).error();
  // The shape of the value picks the branch and its content is read before the family rule is
  // applied. A malformed seed in a host family therefore reports the seed first, not the mismatch.
  if (random->value->is_string()) {
    auto word = json_word(*random, {"host"});
    if (!word) return std::move(word).error();
    // The rule is compared with "host" only; any other word in rules.random means seeded. On
    // success out.seed stays empty, which is how the spec marks host noise.
    if (rules.random != "host") {
      return Diagnostic{random->path, "this family's noise is seeded: write { \"seed\": integer }",
                        DiagnosticKind::Unsupported};
    }
  } else if (random->value->is_object()) {
    auto seed_object = json_object_closed(*random, {"seed"});
    if (!seed_object) return std::move(seed_object).error();
    auto seed_node = json_field_required(*seed_object, "seed");
    if (!seed_node) return std::move(seed_node).error();
    auto seed = read_seed(*seed_node);
    if (!seed) return std::move(seed).error();
    if (rules.random == "host") {
      return Diagnostic{random->path, "this family's noise comes from the host: write \"host\"",
                        DiagnosticKind::Unsupported};
    }
    out.seed = *seed;
  } else {
    return Diagnostic{random->path, "expected \"host\" or { \"seed\": integer }",
                      DiagnosticKind::WrongType};
  }

  auto filter_node = json_field_required(*object, "filter");
  if (!filter_node) return std::move(filter_node).error();
  // Opened without a closed key list, since only type is read here. The whole node then goes to
  // blocks_read_biquad together with the accepted type.
  auto filter = json_object(*filter_node);
  if (!filter) return std::move(filter).error();
  auto type_node = json_field_required(*filter, "type");
  if (!type_node) return std::move(type_node).error();
  // The accepted words come from the family's rules, so the same document text can pass for one
  // family and fail for another. The note added on failure tells the user that the family fixes
  // the kind.
  auto type = json_word(*type_node, rules.filter_types);
  if (!type) {
    return diagnostic_unsupported_note(std::move(type).error(),
                                       "this family's noise filter has a fixed kind");
  }
  auto biquad = blocks_read_biquad(table, *filter_node, *type, rules.frequency_range);
  if (!biquad) return std::move(biquad).error();
  out.filter = *biquad;

  auto level_node = json_field_required(*object, "level");
  if (!level_node) return std::move(level_node).error();
  auto level = expr_read(table, *level_node, expr_mask_voice, value_range(0, 4));
  if (!level) return std::move(level).error();
  out.level = *level;
  return out;
}

NoiseBurstKey noise_source_key(const NoiseSourceSpec& spec) noexcept {
  NoiseBurstKey key;
  // Any kind other than decay maps to the power form, so a new fade kind needs its own case here.
  key.kind = spec.fade.kind == noise_fade_decay ? kNoiseFadeExponential : kNoiseFadePower;
  key.fade = spec.fade.value;
  // The conversion is modulo 2^32, so seed -1 becomes 4294967295 and two different seeds keep
  // different patterns. A host source leaves the key's seed at its default.
  if (spec.seed) key.seed = static_cast<std::uint32_t>(*spec.seed);
  key.seconds = spec.burst_seconds;
  key.round_up = spec.round_up ? 1 : 0;
  return key;
}

}  // namespace vorn
