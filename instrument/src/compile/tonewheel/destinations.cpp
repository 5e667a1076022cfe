/*
 * Reads a bus's scanner chorus and rotary cabinet into one OrganCabinetSpec.
 * tonewheel_read_destinations lets read_scanner create the spec, passes it to read_cabinet for the
 * rotor half, and then checks the finished whole, because some rules span several fields. The
 * members are plain numbers rather than expressions, so no expression table is involved and the
 * values are fixed once read. As in the voice compiler, the first Diagnostic ends the reading.
 */
#include <string>
#include <utility>
#include <variant>

#include "instrument/src/compile/tonewheel/compile.h"

namespace vorn {
namespace {

// The base of nearly every field here: a missing key and a number outside min..max both come back
// as a Diagnostic, so callers test only once.
Read<double> required_number(const JsonObject& object, std::string_view key, double min,
                             double max) {
  auto node = json_field_required(object, key);
  if (!node) return std::move(node).error();
  return json_number_in_range(*node, min, max);
}

// Fetches a nested object and rejects keys outside the list in one step.
Read<JsonObject> required_closed(const JsonObject& object, std::string_view key,
                                 std::initializer_list<std::string_view> allowed) {
  auto node = json_field_required(object, key);
  if (!node) return std::move(node).error();
  return json_object_closed(*node, allowed);
}

Read<MixDepth> required_mix_depth(const JsonObject& object, std::string_view key) {
  auto node = json_field_required(object, key);
  if (!node) return std::move(node).error();
  return tonewheel_read_mix_depth(*node);
}

// The "type" key is allowed but not read, so the caller must already know which block it is
// passing. All other keys are required; there are no defaults to fall back on.
Read<OrganCabinetSpec> read_scanner(const JsonNode& node) {
  auto scanner = json_object_closed(node, {"type", "input_gain", "rate", "delay", "max_delay",
                                           "initial", "ramp", "settings", "default"});
  if (!scanner) return std::move(scanner).error();
  OrganCabinetSpec spec;
  auto settings = required_closed(*scanner, "settings", {"off", "warm", "wide"});
  if (!settings) return std::move(settings).error();
  const std::string_view names[] = {"off", "warm", "wide"};
  // Stores the settings as 0 off, 1 warm, 2 wide, the same numbering that scanner_setting_index
  // returns, so "warm" as the default selects settings[1]. names must have at least
  // kCabinetChoices entries.
  for (std::size_t i = 0; i < kCabinetChoices; ++i) {
    auto m = required_mix_depth(*settings, names[i]);
    if (!m) return std::move(m).error();
    spec.settings[i] = *m;
  }
  auto default_node = json_field_required(*scanner, "default");
  if (!default_node) return std::move(default_node).error();
  auto setting = scanner_setting_index(*default_node);
  if (!setting) return std::move(setting).error();
  spec.default_setting = *setting;
  auto rate = required_number(*scanner, "rate", 0, 40);
  if (!rate) return std::move(rate).error();
  spec.rate = static_cast<float>(*rate);
  auto delay = required_number(*scanner, "delay", 0, 0.05);
  if (!delay) return std::move(delay).error();
  spec.delay = static_cast<float>(*delay);
  // Tested here only against its own range. Whether the delay and its depth fit within it is
  // decided by the check at the end of tonewheel_read_destinations.
  auto max_delay = required_number(*scanner, "max_delay", 0.001, 1);
  if (!max_delay) return std::move(max_delay).error();
  spec.max_delay = *max_delay;
  auto initial = required_mix_depth(*scanner, "initial");
  if (!initial) return std::move(initial).error();
  spec.initial = *initial;
  auto ramp = required_number(*scanner, "ramp", 0.001, 10);
  if (!ramp) return std::move(ramp).error();
  spec.ramp = *ramp;
  auto gain = required_number(*scanner, "input_gain", 0, 4);
  if (!gain) return std::move(gain).error();
  spec.input_gain = static_cast<float>(*gain);
  return spec;
}

// Completes the spec begun by read_scanner and leaves the scanner fields alone. On failure the
// rotor half may be partly written, and the caller then returns the error instead of the spec.
Read<std::monostate> read_cabinet(const JsonNode& node, OrganCabinetSpec& spec) {
  auto cabinet =
      json_object_closed(node, {"type", "crossover", "drum", "horn", "speeds", "default"});
  if (!cabinet) return std::move(cabinet).error();
  auto crossover = required_closed(*cabinet, "crossover", {"frequency", "q"});
  if (!crossover) return std::move(crossover).error();
  auto speeds = required_closed(*cabinet, "speeds", {"slow", "fast", "still"});
  if (!speeds) return std::move(speeds).error();
  const std::string_view names[] = {"slow", "fast", "still"};
  // Speeds are stored as 0 slow, 1 fast, 2 still, while default_speed takes its number from the
  // kRotary constants. The two numberings must agree wherever one is used to look up the other.
  for (std::size_t i = 0; i < kCabinetChoices; ++i) {
    auto speed = required_closed(*speeds, names[i], {"drum", "horn"});
    if (!speed) return std::move(speed).error();
    auto drum = required_number(*speed, "drum", 0, 40);
    if (!drum) return std::move(drum).error();
    auto horn = required_number(*speed, "horn", 0, 40);
    if (!horn) return std::move(horn).error();
    spec.speeds[i] = RotorSpeeds{*drum, *horn};
  }
  auto default_node = json_field_required(*cabinet, "default");
  if (!default_node) return std::move(default_node).error();
  auto word = json_word(*default_node, {"slow", "fast", "still"});
  if (!word) return std::move(word).error();
  // Dereferenced without a test because json_word has accepted only the three words that
  // rotor_speed_index knows. A word added to one list must be added to the other.
  spec.default_speed = *rotor_speed_index(*word);
  auto frequency = required_number(*crossover, "frequency", 20, 20000);
  if (!frequency) return std::move(frequency).error();
  spec.crossover_frequency = *frequency;
  auto q = required_number(*crossover, "q", 0.0001, 40);
  if (!q) return std::move(q).error();
  spec.crossover_q = *q;
  // Both rotors have the same shape, so one body reads them, writing through a pointer into the
  // spec. The drum comes first, so its errors are reported before the horn's.
  for (auto [key, rotor] : {std::pair{"drum", &spec.drum}, std::pair{"horn", &spec.horn}}) {
    auto rotor_node = json_field_required(*cabinet, key);
    if (!rotor_node) return std::move(rotor_node).error();
    auto r = tonewheel_read_rotor(*rotor_node);
    if (!r) return std::move(r).error();
    *rotor = *r;
  }
  return std::monostate{};
}

}  // namespace

Read<MixDepth> tonewheel_read_mix_depth(const JsonNode& node) {
  auto object = json_object_closed(node, {"mix", "depth"});
  if (!object) return std::move(object).error();
  auto mix = required_number(*object, "mix", 0, 1);
  if (!mix) return std::move(mix).error();
  auto depth = required_number(*object, "depth", 0, 0.05);
  if (!depth) return std::move(depth).error();
  return MixDepth{*mix, *depth};
}

// Reads all eight numbers into an array before it builds the rotor, so no partly filled RotorSpec
// is ever returned.
Read<RotorSpec> tonewheel_read_rotor(const JsonNode& node) {
  auto object = json_object_closed(node, {"initial_rate", "ramp", "delay", "max_delay", "doppler",
                                          "amplitude", "tremolo", "width"});
  if (!object) return std::move(object).error();
  struct Field {
    std::string_view key;
    double min, max;
  };
  // Row order matters: the assignments below pick values by index, for example x[3] for max_delay.
  // Moving a row without its assignment would swap two settings with no error.
  const Field fields[] = {{"initial_rate", 0, 40}, {"ramp", 0.001, 10},  {"delay", 0, 0.05},
                          {"max_delay", 0.001, 1}, {"doppler", 0, 0.05}, {"amplitude", 0, 4},
                          {"tremolo", 0, 4},       {"width", 0, 1}};
  double x[8] = {};
  for (std::size_t i = 0; i < 8; ++i) {
    auto v = required_number(*object, fields[i].key, fields[i].min, fields[i].max);
    if (!v) return std::move(v).error();
    x[i] = *v;
  }
  RotorSpec r;
  r.initial_rate = x[0];
  r.ramp = x[1];
  r.delay = static_cast<float>(x[2]);
  r.max_delay = x[3];
  r.doppler = static_cast<float>(x[4]);
  r.amplitude = static_cast<float>(x[5]);
  r.tremolo = static_cast<float>(x[6]);
  r.width = static_cast<float>(x[7]);
  return r;
}

// The index follows the word order, off 0, warm 1, wide 2, so this list and the names in
// read_scanner must stay in step.
Read<std::uint32_t> scanner_setting_index(const JsonNode& node) {
  auto index = json_word_index(node, {"off", "warm", "wide"});
  if (!index) return std::move(index).error();
  return static_cast<std::uint32_t>(*index);
}

// Returns nothing for an unknown word instead of a Diagnostic, leaving the caller to decide what
// that means. The match is exact, so "Slow" is not found.
std::optional<std::uint32_t> rotor_speed_index(std::string_view text) {
  if (text == "slow") return kRotarySlow;
  if (text == "fast") return kRotaryFast;
  if (text == "still") return kRotaryStill;
  return std::nullopt;
}

Read<OrganCabinetSpec> tonewheel_read_destinations(const JsonNode& scanner_chorus,
                                                   const JsonNode& rotary_cabinet) {
  auto spec = read_scanner(scanner_chorus);
  if (!spec) return std::move(spec).error();
  auto cabinet = read_cabinet(rotary_cabinet, *spec);
  if (!cabinet) return std::move(cabinet).error();
  // Needs both halves, so it comes last. A delay of 0.04 with a doppler of 0.03 passes each single
  // range, yet the sum of 0.07 does not fit a max_delay of 0.05.
  if (!organ_cabinet_spec_is_valid(*spec)) {
    return Diagnostic{rotary_cabinet.path,
                      "every swept delay (delay plus its depth or doppler) must fit its max_delay",
                      DiagnosticKind::OutOfRange};
  }
  return spec;
}

Diagnostic destinations_need_tonewheel(std::string_view path) {
  return Diagnostic{std::string(path),
                    "the scanner chorus and rotary cabinet run on Organ destinations; only a "
                    "tonewheel voice (drawbars) compiles them",
                    DiagnosticKind::Unsupported};
}

}  // namespace vorn
