// The partials and bowed sources and the ladder block of a modal voice.
#include <array>
#include <string>
#include <utility>

#include "instrument/src/compile/modal/compile.h"
#include "instrument/src/expr.h"

namespace vorn {
namespace {

// Upper bound for fields that have no narrower limit of their own, so that they still pass through
// the same range handling as the rest.
constexpr double big = 1000000;

// One row of a reader's field list. The range goes to the expression reader along with the value.
// A required row can still need its fallback, because read_group uses it when the whole enclosing
// object is absent.
struct Field {
  std::string_view key;
  ValueRange range;
  bool required;
  double fallback;  // optional fields, and every field of an absent group
};

// Yields the index of a slot in the expression table rather than a number, since the value may
// depend on the note and is evaluated later by the realize functions. A missing required field
// returns the lookup's error, while an optional one hands its fallback to expr_read_or_number.
Read<std::uint64_t> read_field(ExprTable& table, const JsonObject& object, const Field& field) {
  if (field.required) {
    auto node = json_field_required(object, field.key);
    if (!node) return std::move(node).error();
    return expr_read(table, *node, expr_mask_voice, field.range);
  }
  return expr_read_or_number(table, object, field.key, expr_mask_voice, field.range,
                             field.fallback);
}

Read<std::uint64_t> read_field(ExprTable& table, const JsonObject& object, std::string_view key,
                               ValueRange range, bool required, double fallback = 0) {
  return read_field(table, object, Field{key, range, required, fallback});
}

// An optional object of a few values; absent, each value becomes a constant
// slot holding its fallback at the path the value would have.
template <std::size_t N>
Read<std::array<std::uint64_t, N>> read_group(ExprTable& table, const JsonObject& parent,
                                              std::string_view key,
                                              const std::array<Field, N>& fields) {
  std::array<std::uint64_t, N> out{};
  // The required flag binds only once the object exists. Without a "fret" object, for example, its
  // level becomes a constant 0 and its hz a constant 3000, although both rows are marked required.
  // The caller therefore gets N usable slots either way and needs no presence flag.
  auto node = json_field_optional(parent, key);
  if (!node) {
    const std::string path = json_member_path(parent.path, key);
    for (std::size_t i = 0; i < N; ++i) {
      out[i] = expr_table_push_constant(table, json_member_path(path, fields[i].key),
                                        fields[i].fallback, fields[i].range);
    }
    return out;
  }
  // The accepted keys are taken from the same rows that drive the reads below, so a row added to a
  // group is both allowed and read without a second list to update.
  std::array<std::string_view, N> keys{};
  for (std::size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
  auto object = json_object_closed(*node, std::span<const std::string_view>(keys));
  if (!object) return std::move(object).error();
  for (std::size_t i = 0; i < N; ++i) {
    auto slot = read_field(table, *object, fields[i]);
    if (!slot) return std::move(slot).error();
    out[i] = *slot;
  }
  return out;
}

// The slots are handed over by position, so the row order must match the member order of
// VibratoSpec. A vibrato object has to give rate and depth and may leave out delay; with no object
// at all, the three slots are constant 0.
Read<VibratoSpec> read_vibrato(ExprTable& table, const JsonObject& source) {
  auto group = read_group<3>(
      table, source, "vibrato",
      {Field{"rate", value_range(0, big), true, 0}, Field{"depth", value_range(0, big), true, 0},
       Field{"delay", value_range(0, big), false, 0}});
  if (!group) return std::move(group).error();
  return VibratoSpec{(*group)[0], (*group)[1], (*group)[2]};
}

}  // namespace

// Once the object is present both terms must be given, and an absent object yields two constant 0
// slots. The caller passes the key because the partials source uses the same shape for "loss" and
// "release".
Read<DampingTerms> modal_read_damping(ExprTable& table, const JsonObject& object,
                                      std::string_view key) {
  auto group = read_group<2>(
      table, object, key,
      {Field{"b1", value_range(0, big), true, 0}, Field{"b3", value_range(0, big), true, 0}});
  if (!group) return std::move(group).error();
  return DampingTerms{(*group)[0], (*group)[1]};
}

// Unlike the optional groups above, the envelope object itself is mandatory, and so are its four
// fields. Sustain is a level limited to 0 to 1, while the other three may go up to big.
Read<AdsrSpec> modal_read_adsr(ExprTable& table, const JsonObject& object, std::string_view key) {
  auto node = json_field_required(object, key);
  if (!node) return std::move(node).error();
  auto env = json_object_closed(*node, {"attack", "decay", "sustain", "release"});
  if (!env) return std::move(env).error();
  AdsrSpec out;
  auto attack = read_field(table, *env, "attack", value_range(0, big), true);
  if (!attack) return std::move(attack).error();
  auto decay = read_field(table, *env, "decay", value_range(0, big), true);
  if (!decay) return std::move(decay).error();
  auto sustain = read_field(table, *env, "sustain", value_range(0, 1), true);
  if (!sustain) return std::move(sustain).error();
  auto release = read_field(table, *env, "release", value_range(0, big), true);
  if (!release) return std::move(release).error();
  out.attack = *attack;
  out.decay = *decay;
  out.sustain = *sustain;
  out.release = *release;
  return out;
}

// Builds a bit set in which bit i stands for allowed[i], so the caller's word order must agree
// with the live constants in voice_spec.h. A repeated word sets the same bit again and changes
// nothing, and an absent field gives 0. For a bowed source, "speed" with "position" gives 1 | 4 =
// 5.
Read<std::uint8_t> modal_read_live(const JsonObject& object,
                                   std::span<const std::string_view> allowed) {
  auto node = json_field_optional(object, "live");
  if (!node) return std::uint8_t{0};
  auto list = json_array(*node);
  if (!list) return std::move(list).error();
  std::uint8_t bits = 0;
  for (const JsonNode& element : *list) {
    auto index = json_word_index(element, allowed);
    if (!index) return std::move(index).error();
    // The result is cut to eight bits, so an allowed list can hold at most eight words before the
    // later ones are lost.
    bits = static_cast<std::uint8_t>(bits | (1u << *index));
  }
  return bits;
}

// Excitation is read before the plain fields because it decides which key fills width_or_attack.
// The first error ends the read and is returned, so a caller never receives a partly filled spec.
Read<PartialsSpec> modal_read_partials(ExprTable& table, const JsonNode& source) {
  auto object = json_object_closed(
      source, {"type",      "excitation", "position", "width",  "attack", "partials", "level",
               "stiffness", "loss",       "release",  "pickup", "body",   "players",  "detune",
               "stagger",   "vibrato",    "noise",    "glide",  "onset",  "fret"});
  if (!object) return std::move(object).error();
  PartialsSpec out;
  auto excitation_node = json_field_required(*object, "excitation");
  if (!excitation_node) return std::move(excitation_node).error();
  auto excitation = json_word(*excitation_node, {"pluck", "bow"});
  if (!excitation) return std::move(excitation).error();
  // json_word was given just these two words, so whatever is not "bow" at this point is "pluck".
  out.excitation = *excitation == "bow" ? partials_bow : partials_pluck;

  auto loss = modal_read_damping(table, *object, "loss");
  if (!loss) return std::move(loss).error();
  out.loss = *loss;
  auto release = modal_read_damping(table, *object, "release");
  if (!release) return std::move(release).error();
  out.release = *release;

  // An absent list leaves the body vector empty, which modal_eval_partials reports as a body_count
  // of 0.
  if (auto body_node = json_field_optional(*object, "body")) {
    auto body = json_array(*body_node);
    if (!body) return std::move(body).error();
    // Eight is also the number of resonances modal_eval_partials copies into the note record.
    // Refusing a ninth here gives an error at the body's path, instead of a resonance that is
    // dropped at note start. The two limits have to change together.
    if (body->size() > 8) {
      return Diagnostic{body_node->path, "at most 8 body resonances", DiagnosticKind::OutOfRange};
    }
    for (const JsonNode& element : *body) {
      auto resonance = json_object_closed(element, {"hz", "q", "gain"});
      if (!resonance) return std::move(resonance).error();
      auto hz = read_field(table, *resonance, "hz", value_range(10, 20000), true);
      if (!hz) return std::move(hz).error();
      auto q = read_field(table, *resonance, "q", value_range(0.1, 200), true);
      if (!q) return std::move(q).error();
      auto gain = read_field(table, *resonance, "gain", value_range(0, 4), true);
      if (!gain) return std::move(gain).error();
      out.body.push_back(BodyResonanceSpec{*hz, *q, *gain});
    }
  }
  auto vibrato = read_vibrato(table, *object);
  if (!vibrato) return std::move(vibrato).error();
  out.vibrato = *vibrato;
  // With no noise object the level is a constant 0. The hz fallback is 1000 because it needs a
  // value inside its own range, which starts at 10; the fret group below follows the same pattern
  // with 3000.
  auto noise = read_group<2>(table, *object, "noise",
                             {Field{"level", value_range(0, 4), true, 0},
                              Field{"hz", value_range(10, 20000), true, 1000}});
  if (!noise) return std::move(noise).error();
  out.noise = SlotPair{(*noise)[0], (*noise)[1]};
  auto glide = read_group<2>(
      table, *object, "glide",
      {Field{"cents", value_range(0, big), true, 0}, Field{"time", value_range(0, big), true, 0}});
  if (!glide) return std::move(glide).error();
  out.glide = SlotPair{(*glide)[0], (*glide)[1]};
  auto fret = read_group<2>(table, *object, "fret",
                            {Field{"level", value_range(0, 100), true, 0},
                             Field{"hz", value_range(10, 20000), true, 3000}});
  if (!fret) return std::move(fret).error();
  out.fret = SlotPair{(*fret)[0], (*fret)[1]};

  // Each row is paired by index with the entry in targets, so rows and targets must be reordered
  // together. The second row depends on the excitation: a bowed source takes "attack" up to 10, a
  // plucked one "width" up to 0.5, and both end in the same slot with fallback 0.
  const Field plain[] = {
      {"position", value_range(0, 0.5), true, 0},
      out.excitation == partials_pluck ? Field{"width", value_range(0, 0.5), false, 0}
                                       : Field{"attack", value_range(0, 10), false, 0},
      {"partials", value_range(1, 128), true, 0},
      {"level", value_range(0, 4), true, 0},
      {"stiffness", value_range(0, big), false, 0},
  };
  std::uint64_t* targets[] = {&out.position, &out.width_or_attack, &out.partials, &out.level,
                              &out.stiffness};
  // The count is written out, so a new row needs it raised as well as an entry in both arrays.
  for (std::size_t i = 0; i < 5; ++i) {
    auto slot = read_field(table, *object, plain[i]);
    if (!slot) return std::move(slot).error();
    *targets[i] = *slot;
  }
  // There is no fallback here on purpose of the type: the optional stays empty, which later gives
  // pickup_tag 0, so a missing pickup remains distinct from one placed at position 0.
  if (auto pickup = json_field_optional(*object, "pickup")) {
    auto slot = expr_read(table, *pickup, expr_mask_voice, value_range(0, 0.5));
    if (!slot) return std::move(slot).error();
    out.pickup = *slot;
  }
  // Left out, these describe a single player with no detune, stagger or onset. Players falls back
  // to 1 since its range does not include 0.
  const Field ensemble[] = {
      {"players", value_range(1, 4), false, 1},
      {"detune", value_range(0, big), false, 0},
      {"stagger", value_range(0, big), false, 0},
      {"onset", value_range(0, 10), false, 0},
  };
  std::uint64_t* ensemble_targets[] = {&out.players, &out.detune, &out.stagger, &out.onset};
  for (std::size_t i = 0; i < 4; ++i) {
    auto slot = read_field(table, *object, ensemble[i]);
    if (!slot) return std::move(slot).error();
    *ensemble_targets[i] = *slot;
  }
  return out;
}

// The fields a source must give are position, pressure, speed and level; the others read here have
// fallbacks. Vibrato is read as a group, the scalar values through a paired table, and the live
// words and level at the end.
Read<BowedSpec> modal_read_bowed(ExprTable& table, const JsonNode& source) {
  auto object = json_object_closed(
      source, {"type",   "players", "position",   "pressure", "speed",   "attack", "bite",
               "settle", "release", "vibrato",    "detune",   "stagger", "noise",  "brightness",
               "loss",   "body",    "bow_change", "level",    "width",   "live"});
  if (!object) return std::move(object).error();
  BowedSpec out;
  auto vibrato = read_vibrato(table, *object);
  if (!vibrato) return std::move(vibrato).error();
  out.vibrato = *vibrato;
  // Rows and targets are matched by index, as in the partials reader. "body" is a single number
  // from 0.05 to 4 here, not the list of resonances that a partials source takes under the same
  // key.
  const Field fields[] = {
      {"players", value_range(1, 4), false, 1},
      {"position", value_range(0.01, 0.45), true, 0},
      {"pressure", value_range(0, 1), true, 0},
      {"speed", value_range(0.001, 5), true, 0},
      {"attack", value_range(0, 10), false, 0.05},
      {"bite", value_range(1, 10), false, 1},
      {"settle", value_range(0, big), false, 0},
      {"release", value_range(0, 10), false, 0.1},
      {"detune", value_range(0, big), false, 0},
      {"stagger", value_range(0, big), false, 0},
      {"noise", value_range(0, 1), false, 0},
      {"brightness", value_range(0.5, 1000), false, 16},
      {"loss", value_range(0, 0.49), false, 0.02},
      {"body", value_range(0.05, 4), false, 1},
      {"bow_change", value_range(0, big), false, 0},
      {"width", value_range(0, 0.2), false, 0},
  };
  std::uint64_t* targets[] = {&out.players, &out.position, &out.pressure,   &out.speed,
                              &out.attack,  &out.bite,     &out.settle,     &out.release,
                              &out.detune,  &out.stagger,  &out.noise,      &out.brightness,
                              &out.loss,    &out.body,     &out.bow_change, &out.width};
  // The bound comes from fields alone, so targets must have an entry for each row; with fewer, the
  // loop would read past its end.
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    auto slot = read_field(table, *object, fields[i]);
    if (!slot) return std::move(slot).error();
    *targets[i] = *slot;
  }
  // The order fixes the bits: speed is 1, pressure 2 and position 4, as in the bowed_live
  // constants.
  static constexpr std::array<std::string_view, 3> live_words{"speed", "pressure", "position"};
  auto live = modal_read_live(*object, live_words);
  if (!live) return std::move(live).error();
  out.live = *live;
  auto level = read_field(table, *object, "level", value_range(0, 4), true);
  if (!level) return std::move(level).error();
  out.level = *level;
  return out;
}

// Both envelopes are required, and of the scalar fields only cutoff is. A block that gives just
// those gets resonance, env_octaves, glide and mono of 0, and drive and output of 1.
Read<LadderSpec> modal_read_ladder(ExprTable& table, const JsonNode& block) {
  auto object =
      json_object_closed(block, {"type", "cutoff", "env_octaves", "resonance", "drive", "output",
                                 "filter_env", "amp_env", "glide", "mono", "live"});
  if (!object) return std::move(object).error();
  LadderSpec out;
  auto filter_env = modal_read_adsr(table, *object, "filter_env");
  if (!filter_env) return std::move(filter_env).error();
  out.filter_env = *filter_env;
  auto amp_env = modal_read_adsr(table, *object, "amp_env");
  if (!amp_env) return std::move(amp_env).error();
  out.amp_env = *amp_env;
  // Mono is a number from 0 to 1 that may be an expression, not a JSON flag; modal_eval_ladder
  // compares it with 0.5 for each note. Env_octaves is the one value here that may be negative.
  const Field fields[] = {
      {"cutoff", value_range(5, 40000), true, 0},   {"env_octaves", value_range(-10, 10), false, 0},
      {"resonance", value_range(0, 4.5), false, 0}, {"drive", value_range(0.05, 20), false, 1},
      {"output", value_range(0, 16), false, 1},     {"glide", value_range(0, big), false, 0},
      {"mono", value_range(0, 1), false, 0},
  };
  std::uint64_t* targets[] = {&out.cutoff, &out.env_octaves, &out.resonance, &out.drive,
                              &out.output, &out.glide,       &out.mono};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    auto slot = read_field(table, *object, fields[i]);
    if (!slot) return std::move(slot).error();
    *targets[i] = *slot;
  }
  // These words follow the order of the ladder_live constants, so "cutoff" with "drive" gives 1 |
  // 8 = 9.
  static constexpr std::array<std::string_view, 5> live_words{"cutoff", "env_octaves", "resonance",
                                                              "drive", "output"};
  auto live = modal_read_live(*object, live_words);
  if (!live) return std::move(live).error();
  out.live = *live;
  return out;
}

}  // namespace vorn
