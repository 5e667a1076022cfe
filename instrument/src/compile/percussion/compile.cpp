/*
 * Turns the JSON of a drum-kit voice into a PercussionVoiceSpec, returning the first error it
 * meets. percussion_compile walks the pads in order: each starts from a full set of recipe values,
 * lets its base object overwrite some of them in place, has the merged result checked, and then
 * gets ten per-hit slots from the shared ExprTable. The note table and the pad list grow together,
 * because a note entry stores its pad's index. The chain, envelope level and ends are read once
 * the pads are done.
 */
#include "instrument/src/compile/percussion/compile.h"

#include <string>
#include <utility>

#include "instrument/src/compile/voice_readers.h"
#include "instrument/src/expr.h"

namespace vorn {
namespace {

// Used both when "ends" is missing and when it names another word, so the two failures give the
// same advice under different kinds.
constexpr std::string_view kOneShot =
    "a percussion voice is one-shot; write \"ends\": \"percussion\"";

Diagnostic fail(std::string_view path, std::string message, DiagnosticKind kind) {
  return Diagnostic{std::string(path), std::move(message), kind};
}

// The values every recipe starts from.
PercussionPad common_pad() {
  // Every layer level set below (metal, metal low, body, click, noise) is zero, so a recipe sounds
  // only the layers it turns on. The other values are starting points that a recipe or a base
  // object inherits unless it sets them.
  PercussionPad p;
  const float ratios[6] = {1.0f, 1.4827f, 1.8003f, 2.546f, 2.6303f, 3.8967f};
  for (int i = 0; i < 6; ++i) p.metal_ratios[i] = ratios[i];
  p.metal_ratio_count = 6;
  p.metal_level = 0.0f;
  p.metal_hz = 205.3f;
  p.metal_highpass = 6000.0f;
  p.metal_bandpass = 9000.0f;
  p.metal_q = 1.0f;
  p.metal_decay = 0.1f;
  p.metal_low_bandpass = 3500.0f;
  p.metal_low_level = 0.0f;
  p.metal_low_decay = 0.5f;
  // A partial with level 0 counts as absent, and percussion_cost charges nothing for it.
  // percussion_read_recipe resets to this same value, so change both places together.
  p.body_partials[0] = p.body_partials[1] = PercussionMode{1.0f, 0.0f, 0.1f};
  p.body_level = 0.0f;
  p.body_hz = 100.0f;
  p.body_decay = 0.2f;
  p.body_sweep = 0.0f;
  p.body_sweep_time = 0.01f;
  p.body_strike = 0.0f;
  p.click_level = 0.0f;
  p.click_hz = 3000.0f;
  p.click_decay = 0.004f;
  p.click_noise = 0.3f;
  p.noise_level = 0.0f;
  p.noise_attack = 0.0005f;
  p.noise_decay = 0.2f;
  // Zero stands for no filter here: percussion_cost adds a filter's price only when its frequency
  // is above zero.
  p.noise_highpass = 0.0f;
  p.noise_bandpass = 0.0f;
  p.noise_lowpass = 0.0f;
  p.noise_q = 0.707f;
  p.noise_bursts = 1;
  p.noise_spacing = 0.01f;
  p.noise_burst_decay = 0.02f;
  p.wires = 0.0f;
  p.bias = 0.0f;
  p.drive = 0.0f;
  p.highpass = 0.0f;
  p.level = 1.0f;
  p.pan = 0.0f;
  p.response_curve = 1.5f;
  p.response_tone = 1.0f;
  p.response_decay = 0.25f;
  p.response_sweep = 0.4f;
  p.response_noise_db = 0.0f;
  p.variation_cents = 4.0f;
  p.variation_db = 0.5f;
  p.variation_decay = 0.03f;
  return p;
}

// Reads one per-hit value, either a plain number or an expression over voice variables, and
// returns its slot in the table. When the key is absent the slot comes from default_value, so a
// pad without "decay" gets 0.5.
Read<std::uint64_t> read_hit(ExprTable& table, const JsonObject& pad, std::string_view key, double min,
                             double max, double default_value) {
  return expr_read_or_number(table, pad, key, expr_mask_voice, value_range(min, max), default_value);
}

}  // namespace

// Maps a recipe word to a complete pad: common_pad first, then one branch that overwrites what
// differs. A field that a branch leaves out keeps the common value, so editing common_pad can
// change many recipes at once.
std::optional<PercussionPad> percussion_recipe_defaults(std::string_view word) {
  PercussionPad p = common_pad();
  if (word == "kick") {
    // Only body and click get a level; metal and noise stay at zero.
    p.body_level = 1.0f, p.body_hz = 50.0f, p.body_decay = 0.55f, p.body_sweep = 26.0f, p.body_sweep_time = 0.022f;
    p.click_level = 0.25f, p.click_hz = 2800.0f, p.click_decay = 0.006f, p.click_noise = 0.5f;
    p.response_curve = 1.4f, p.response_sweep = 0.45f;
  } else if (word == "snare") {
    // Partials are ratio, level, decay, in that order.
    p.body_partials[0] = {1.78f, 0.319f, 0.12f};
    p.body_partials[1] = {2.6f, 0.109f, 0.06f};
    p.body_level = 0.501f, p.body_hz = 185.0f, p.body_decay = 0.18f, p.body_sweep = 5.0f,
    p.body_sweep_time = 0.012f, p.body_strike = 0.0006f;
    p.click_level = 0.137f, p.click_hz = 4000.0f, p.click_decay = 0.003f, p.click_noise = 0.7f;
    p.noise_level = 0.592f, p.noise_attack = 0.0004f, p.noise_decay = 0.22f, p.noise_highpass = 900.0f,
    p.noise_lowpass = 9500.0f;
    p.response_tone = 1.2f, p.response_noise_db = -4.0f;
  } else if (word == "clap") {
    // All of the sound is in the noise layer, split into four bursts; body, click and metal keep
    // level zero.
    p.noise_level = 4.5f, p.noise_attack = 0.0003f, p.noise_decay = 0.32f, p.noise_highpass = 600.0f,
    p.noise_bandpass = 1250.0f, p.noise_lowpass = 7000.0f, p.noise_q = 1.6f, p.noise_bursts = 4,
    p.noise_spacing = 0.0105f, p.noise_burst_decay = 0.025f;
    p.response_tone = 0.8f;
  } else if (word == "rim") {
    p.body_partials[0] = {3.6f, 0.5f, 0.035f};
    p.body_partials[1] = {1.47f, 0.3f, 0.03f};
    p.body_level = 0.7f, p.body_hz = 470.0f, p.body_decay = 0.05f, p.body_sweep = 2.0f, p.body_sweep_time = 0.004f,
    p.body_strike = 0.0002f;
    p.click_level = 0.4f, p.click_hz = 5500.0f, p.click_decay = 0.002f, p.click_noise = 0.4f;
  } else if (word == "tom") {
    p.body_partials[0] = {1.5f, 0.3f, 0.25f};
    p.body_partials[1] = {2.25f, 0.12f, 0.15f};
    p.body_level = 0.9f, p.body_hz = 110.0f, p.body_decay = 0.45f, p.body_sweep = 7.0f, p.body_sweep_time = 0.04f,
    p.body_strike = 0.0008f;
    // click_decay is not set here, so the tom uses the common 0.004.
    p.click_level = 0.2f, p.click_hz = 1800.0f, p.click_noise = 0.4f;
    p.noise_level = 0.15f, p.noise_decay = 0.1f, p.noise_highpass = 300.0f, p.noise_lowpass = 4000.0f;
  } else if (word == "closed_hat" || word == "open_hat") {
    // The two hats share one branch and differ only in levels and decays. Noise is a quarter of
    // the metal level in both: 0.925 of 3.7 when open, 1.225 of 4.9 when closed. Keep that ratio
    // in mind when changing one of the levels.
    const bool open = word == "open_hat";
    p.metal_level = open ? 3.7f : 4.9f, p.metal_highpass = 7000.0f, p.metal_bandpass = 10000.0f, p.metal_q = 0.9f,
    p.metal_decay = open ? 0.55f : 0.07f;
    p.noise_level = open ? 0.925f : 1.225f, p.noise_decay = open ? 0.45f : 0.05f, p.noise_highpass = 8000.0f;
    p.response_tone = 0.8f, p.response_decay = 0.3f;
  } else if (word == "crash") {
    p.metal_level = 1.96f, p.metal_highpass = 5000.0f, p.metal_bandpass = 8000.0f, p.metal_q = 0.7f,
    p.metal_decay = 1.6f, p.metal_low_bandpass = 3400.0f, p.metal_low_level = 1.103f, p.metal_low_decay = 0.9f;
    p.noise_level = 0.858f, p.noise_attack = 0.002f, p.noise_decay = 1.4f, p.noise_highpass = 4000.0f,
    p.noise_lowpass = 14000.0f;
  } else if (word == "ride") {
    // The ride is the one recipe that gives metal, body, click and noise a level together.
    p.metal_level = 1.86f, p.metal_hz = 266.9f, p.metal_highpass = 4500.0f, p.metal_bandpass = 6500.0f,
    p.metal_q = 1.2f, p.metal_decay = 2.2f, p.metal_low_bandpass = 2600.0f, p.metal_low_level = 0.93f,
    p.metal_low_decay = 1.2f;
    p.body_partials[0] = {1.37f, 0.248f, 0.7f};
    p.body_partials[1] = {2.03f, 0.155f, 0.5f};
    p.body_level = 0.372f, p.body_hz = 2150.0f, p.body_decay = 0.9f;
    p.click_level = 0.775f, p.click_hz = 5200.0f, p.click_decay = 0.003f;
    p.noise_level = 0.372f, p.noise_decay = 1.5f, p.noise_highpass = 6000.0f;
  } else if (word == "cowbell") {
    // Clears the six common ratios to 1.0 before setting the second, so entries past
    // metal_ratio_count hold a neutral value and not leftovers. The first ratio stays 1.0 and the
    // count drops to 2.
    for (float& r : p.metal_ratios) r = 1.0f;
    p.metal_ratios[1] = 1.4815f;
    p.metal_ratio_count = 2;
    p.metal_level = 0.516f, p.metal_hz = 540.0f, p.metal_highpass = 0.0f, p.metal_bandpass = 1600.0f,
    p.metal_q = 0.9f, p.metal_decay = 0.07f, p.metal_low_bandpass = 900.0f, p.metal_low_level = 0.602f,
    p.metal_low_decay = 0.35f;
  } else if (word == "shaker") {
    p.noise_level = 1.47f, p.noise_attack = 0.012f, p.noise_decay = 0.09f, p.noise_highpass = 4500.0f,
    p.noise_bandpass = 8000.0f, p.noise_q = 0.8f, p.noise_bursts = 2, p.noise_spacing = 0.018f,
    p.noise_burst_decay = 0.03f;
  } else if (word == "clave") {
    p.body_level = 1.032f, p.body_hz = 2500.0f, p.body_decay = 0.06f, p.body_strike = 0.0001f;
    p.click_level = 0.258f, p.click_hz = 6000.0f, p.click_decay = 0.001f, p.click_noise = 0.2f;
  } else if (word == "tambourine") {
    // metal_highpass is left at the common 6000, unlike in the hats, crash, ride and cowbell,
    // which set their own.
    p.metal_level = 1.995f, p.metal_hz = 1370.0f, p.metal_bandpass = 9500.0f, p.metal_q = 1.6f,
    p.metal_decay = 0.18f;
    p.noise_level = 1.14f, p.noise_attack = 0.003f, p.noise_decay = 0.12f, p.noise_highpass = 7000.0f,
    p.noise_bursts = 3, p.noise_spacing = 0.012f, p.noise_burst_decay = 0.04f;
  } else {
    // An unknown word gives an empty optional. percussion_compile dereferences the result without
    // a test, so it depends on each word in kPercussionRecipes having a branch above.
    return std::nullopt;
  }
  return p;
}

// Returns true both when the key is absent and when a value was stored, so callers can test only
// for errors. The range is checked as double before narrowing to float, and a rejected value
// leaves target untouched.
Read<bool> percussion_read_number(const JsonObject& object, std::string_view key, double min,
                                  double max, float& target) {
  auto node = json_field_optional(object, key);
  if (!node) return true;
  auto value = json_number_in_range(*node, min, max);
  if (!value) return std::move(value).error();
  target = static_cast<float>(*value);
  return true;
}

// Overwrites only the fields that the JSON names; the rest keep their recipe values. Writes go
// straight into pad, so after an error it may be half updated and must be dropped, as
// percussion_compile does by returning.
Read<bool> percussion_read_recipe(const JsonNode& base_node, PercussionPad& pad) {
  auto base = json_object_closed(base_node, {"body", "noise", "metal", "click", "bias", "wires", "response",
                                             "variation"});
  if (!base) return std::move(base).error();
  // Ties a key to its limits and to the pad field it fills, so a section can be read from a table.
  // The pointer aims into the caller's pad and is valid only during this call.
  struct Number {
    std::string_view key;
    double min, max;
    float* target;
  };
  // Stops at the first bad number; fields earlier in the list have already been written by then.
  auto numbers = [](const JsonObject& object, std::initializer_list<Number> list) -> Read<bool> {
    for (const Number& n : list) {
      auto r = percussion_read_number(object, n.key, n.min, n.max, *n.target);
      if (!r) return std::move(r).error();
    }
    return true;
  };

  if (auto node = json_field_optional(*base, "body")) {
    auto body = json_object_closed(*node, {"level", "hz", "decay", "sweep", "sweep_time", "strike", "partials"});
    if (!body) return std::move(body).error();
    auto r = numbers(*body, {{"level", 0, 8, &pad.body_level},
                             {"hz", 5, 20000, &pad.body_hz},
                             {"decay", 0.001, 30, &pad.body_decay},
                             {"sweep", -48, 72, &pad.body_sweep},
                             {"sweep_time", 0.0001, 2, &pad.body_sweep_time},
                             {"strike", 0, 0.01, &pad.body_strike}});
    if (!r) return std::move(r).error();
    if (auto partials_node = json_field_optional(*body, "partials")) {
      auto partials = json_array(*partials_node);
      if (!partials) return std::move(partials).error();
      // Checked before the reset and the loop, because body_partials has room for two entries and
      // a third would be written past its end.
      if (partials->size() > 2) {
        return fail(partials_node->path, "a body has at most two partials", DiagnosticKind::OutOfRange);
      }
      // A given list replaces the recipe's partials and does not merge with them. A snare with one
      // listed partial loses its second one (ratio 2.6, level 0.109), which goes back to level 0.
      // An empty list silences both.
      pad.body_partials[0] = pad.body_partials[1] = PercussionMode{1.0f, 0.0f, 0.1f};
      for (std::size_t i = 0; i < partials->size(); ++i) {
        auto partial = json_object_closed((*partials)[i], {"ratio", "level", "decay"});
        if (!partial) return std::move(partial).error();
        PercussionMode& m = pad.body_partials[i];
        // Unlike the other numbers in a recipe, all three fields are required here: after the
        // reset above there is no recipe value left to fall back on.
        for (const Number& n : {Number{"ratio", 0.05, 40, &m.ratio}, Number{"level", 0, 8, &m.level},
                                Number{"decay", 0.001, 30, &m.decay}}) {
          auto field = json_field_required(*partial, n.key);
          if (!field) return std::move(field).error();
          auto value = json_number_in_range(*field, n.min, n.max);
          if (!value) return std::move(value).error();
          *n.target = static_cast<float>(*value);
        }
      }
    }
  }
  if (auto node = json_field_optional(*base, "noise")) {
    auto noise = json_object_closed(*node, {"level", "attack", "decay", "highpass", "bandpass", "lowpass", "q",
                                            "bursts", "spacing", "burst_decay"});
    if (!noise) return std::move(noise).error();
    auto r = numbers(*noise, {{"level", 0, 8, &pad.noise_level},
                              {"attack", 0, 0.1, &pad.noise_attack},
                              {"decay", 0.001, 30, &pad.noise_decay},
                              {"highpass", 0, 40000, &pad.noise_highpass},
                              {"bandpass", 0, 40000, &pad.noise_bandpass},
                              {"lowpass", 0, 40000, &pad.noise_lowpass},
                              {"q", 0.1, 40, &pad.noise_q}});
    if (!r) return std::move(r).error();
    // Read apart from the float table because it is an integer. The range 1 to 8 also makes the
    // cast to eight bits lossless.
    if (auto bursts = json_field_optional(*noise, "bursts")) {
      auto count = json_uint_in_range(*bursts, 1, 8);
      if (!count) return std::move(count).error();
      pad.noise_bursts = static_cast<std::uint8_t>(*count);
    }
    // The remaining noise numbers are read after the burst count, so errors come out in the order
    // of the key list above.
    r = numbers(*noise, {{"spacing", 0.0005, 0.1, &pad.noise_spacing},
                         {"burst_decay", 0.001, 2, &pad.noise_burst_decay}});
    if (!r) return std::move(r).error();
  }
  if (auto node = json_field_optional(*base, "metal")) {
    auto metal = json_object_closed(*node, {"level", "hz", "ratios", "highpass", "bandpass", "q", "decay",
                                            "low_bandpass", "low_level", "low_decay"});
    if (!metal) return std::move(metal).error();
    auto r = numbers(*metal, {{"level", 0, 8, &pad.metal_level}, {"hz", 10, 8000, &pad.metal_hz}});
    if (!r) return std::move(r).error();
    if (auto ratios_node = json_field_optional(*metal, "ratios")) {
      auto ratios = json_array(*ratios_node);
      if (!ratios) return std::move(ratios).error();
      // At least one ratio is needed, since an empty list would leave the metal a count of zero;
      // more than six would overrun metal_ratios.
      if (ratios->empty() || ratios->size() > 6) {
        return fail(ratios_node->path, "the metal has one to six squares", DiagnosticKind::OutOfRange);
      }
      // Replaces the whole set, as with the partials. Two ratios given for a hat leave those two
      // followed by four entries of 1.0, and the count becomes 2, so none of the six common ratios
      // stay behind.
      for (float& x : pad.metal_ratios) x = 1.0f;
      for (std::size_t i = 0; i < ratios->size(); ++i) {
        auto value = json_number_in_range((*ratios)[i], 0.1, 40);
        if (!value) return std::move(value).error();
        pad.metal_ratios[i] = static_cast<float>(*value);
      }
      // Set only after every ratio has passed its range check, and always equal to the number of
      // ratios listed.
      pad.metal_ratio_count = static_cast<std::uint8_t>(ratios->size());
    }
    r = numbers(*metal, {{"highpass", 0, 40000, &pad.metal_highpass},
                         {"bandpass", 0, 40000, &pad.metal_bandpass},
                         {"q", 0.1, 40, &pad.metal_q},
                         {"decay", 0.001, 30, &pad.metal_decay},
                         {"low_bandpass", 0, 40000, &pad.metal_low_bandpass},
                         {"low_level", 0, 8, &pad.metal_low_level},
                         {"low_decay", 0.001, 30, &pad.metal_low_decay}});
    if (!r) return std::move(r).error();
  }
  if (auto node = json_field_optional(*base, "click")) {
    auto click = json_object_closed(*node, {"level", "hz", "decay", "noise"});
    if (!click) return std::move(click).error();
    auto r = numbers(*click, {{"level", 0, 8, &pad.click_level},
                              {"hz", 20, 40000, &pad.click_hz},
                              {"decay", 0.0001, 0.2, &pad.click_decay},
                              {"noise", 0, 1, &pad.click_noise}});
    if (!r) return std::move(r).error();
  }
  {
    // These two sit directly in base, not in a section of their own, so they are read from the
    // outer object.
    auto r = numbers(*base, {{"wires", 0, 1, &pad.wires}, {"bias", -0.5, 0.5, &pad.bias}});
    if (!r) return std::move(r).error();
  }
  if (auto node = json_field_optional(*base, "response")) {
    auto response = json_object_closed(*node, {"curve", "tone", "decay", "sweep", "noise_db"});
    if (!response) return std::move(response).error();
    auto r = numbers(*response, {{"curve", 0.1, 6, &pad.response_curve},
                                 {"tone", 0, 6, &pad.response_tone},
                                 {"decay", 0, 0.95, &pad.response_decay},
                                 {"sweep", 0, 1, &pad.response_sweep},
                                 {"noise_db", -48, 24, &pad.response_noise_db}});
    if (!r) return std::move(r).error();
  }
  if (auto node = json_field_optional(*base, "variation")) {
    auto variation = json_object_closed(*node, {"cents", "db", "decay"});
    if (!variation) return std::move(variation).error();
    auto r = numbers(*variation, {{"cents", 0, 100, &pad.variation_cents},
                                  {"db", 0, 6, &pad.variation_db},
                                  {"decay", 0, 0.5, &pad.variation_decay}});
    if (!r) return std::move(r).error();
  }
  return true;
}

// Takes the pad by value and moves it into the list; a caller that moves its pad in must not read
// it afterwards.
void percussion_push_pad(std::vector<KitPad>& pads, KitPad pad) { pads.push_back(std::move(pad)); }

// Builds the voice spec in JSON order of dependence: pads first, then the voice-wide settings.
// Nothing partial escapes on failure, because spec is local and only the error is returned, though
// slots already added to table are not removed here.
Read<PercussionVoiceSpec> percussion_compile(ExprTable& table, const JsonObject& voice) {
  PercussionVoiceSpec spec;
  auto sources_node = json_field_required(voice, "sources");
  if (!sources_node) return std::move(sources_node).error();
  auto sources = json_array(*sources_node);
  if (!sources) return std::move(sources).error();
  // The error points at the second source, the first one that is too many.
  if (sources->size() > 1) {
    return fail((*sources)[1].path, "a percussion voice plays one drum_kit source", DiagnosticKind::Unsupported);
  }
  auto source = json_object_closed(sources->front(), {"type", "pads"});
  if (!source) return std::move(source).error();
  auto pads_node = json_field_required(*source, "pads");
  if (!pads_node) return std::move(pads_node).error();
  auto pads = json_array(*pads_node);
  if (!pads) return std::move(pads).error();
  // Checked before any pad is read, so an oversized kit fails with one clear message about the
  // array and not about a pad.
  if (pads->empty() || pads->size() > kKitPadsMax) {
    return fail(pads_node->path, "a kit maps 1 to " + std::to_string(kKitPadsMax) + " pads",
                DiagnosticKind::OutOfRange);
  }

  for (const JsonNode& pad_node : *pads) {
    auto pad = json_object_closed(pad_node, {"note", "name", "label", "recipe", "choke", "base", "tune", "decay",
                                             "tone", "drive", "level", "pan", "punch", "snap", "spread",
                                             "highpass"});
    if (!pad) return std::move(pad).error();
    KitPad out;

    auto note_node = json_field_required(*pad, "note");
    if (!note_node) return std::move(note_node).error();
    auto note = json_uint_in_range(*note_node, 0, 127);
    if (!note) return std::move(note).error();
    // The note table doubles as the duplicate check: an entry is marked only once its pad has been
    // read in full. Two pads on note 36 fail at the second one, with the path of its "note" field.
    if (spec.notes[*note].mapped) {
      return fail(note_node->path, "note " + std::to_string(*note) + " is mapped to two pads",
                  DiagnosticKind::Duplicate);
    }
    out.note = static_cast<std::uint8_t>(*note);

    auto name_node = json_field_required(*pad, "name");
    if (!name_node) return std::move(name_node).error();
    auto name = json_name(*name_node, "pad name", 24);
    if (!name) return std::move(name).error();
    // A linear search is enough for a list capped at kKitPadsMax. Names must differ, while labels
    // may repeat.
    for (const KitPad& earlier : spec.pads) {
      if (earlier.name == *name) {
        return fail(name_node->path, "pad '" + *name + "' is declared twice", DiagnosticKind::Duplicate);
      }
    }
    out.name = *name;

    if (auto label_node = json_field_optional(*pad, "label")) {
      auto label = json_text(*label_node, 24);
      if (!label) return std::move(label).error();
      out.label = *label;
    } else {
      // Falls back on the name, so out.name has to be filled in before this point.
      out.label = out.name;
    }

    auto recipe_node = json_field_required(*pad, "recipe");
    if (!recipe_node) return std::move(recipe_node).error();
    auto recipe = json_word(*recipe_node, kPercussionRecipes);
    if (!recipe) return std::move(recipe).error();
    out.recipe = std::string(*recipe);
    // json_word has already limited the word to kPercussionRecipes, and each of those has
    // defaults, so the optional holds a value. A word added to that list needs its branch in
    // percussion_recipe_defaults, or this dereference is undefined.
    out.pad = *percussion_recipe_defaults(*recipe);

    if (auto base_node = json_field_optional(*pad, "base")) {
      auto applied = percussion_read_recipe(*base_node, out.pad);
      if (!applied) return std::move(applied).error();
    }
    // Checks the recipe and the overrides as one merged pad, after the separate range checks on
    // each number. The path is the whole pad's, since no single field can be named.
    if (!percussion_pad_is_valid(out.pad)) {
      return fail(pad_node.path, "the pad's parameters are out of range", DiagnosticKind::OutOfRange);
    }

    if (auto choke_node = json_field_optional(*pad, "choke")) {
      // The limit of 8 matches the cap that percussion_realize puts on a choke override.
      auto choke = json_uint_in_range(*choke_node, 0, 8);
      if (!choke) return std::move(choke).error();
      out.choke = static_cast<std::uint8_t>(*choke);
    }

    struct Hit {
      std::string_view key;
      double min, max, default_value;
    };
    // The order is a contract: hit_slots[i] takes its meaning from row i. percussion_eval_pad
    // reads the ten slots by position, and percussion_cost looks up drive as slot 3 and highpass
    // as slot 9, so moving a row means changing both.
    static constexpr Hit hits[10] = {{"tune", -48, 48, 0},  {"decay", 0, 1, 0.5},   {"tone", 0, 1, 0.5},
                                     {"drive", 0, 1, 0},    {"level", 0, 4, 1},     {"pan", -1, 1, 0},
                                     {"punch", 0, 1, 0.5},  {"snap", 0, 1, 0.5},    {"spread", 0, 1, 0.5},
                                     {"highpass", 0, 2000, 0}};
    for (std::size_t i = 0; i < 10; ++i) {
      auto slot = read_hit(table, *pad, hits[i].key, hits[i].min, hits[i].max, hits[i].default_value);
      if (!slot) return std::move(slot).error();
      out.hit_slots[i] = *slot;
    }

    // Must run before the push: the current size is the index the pad is about to get (0 for the
    // first pad), and out.note is still readable. Notes are unique within 0 to 127, so there are
    // at most 128 pads and the index fits in eight bits.
    spec.notes[out.note] = KitNoteEntry{1, static_cast<std::uint8_t>(spec.pads.size())};
    percussion_push_pad(spec.pads, std::move(out));
  }

  if (auto chain_node = json_field_optional(voice, "chain")) {
    auto chain = json_array(*chain_node);
    if (!chain) return std::move(chain).error();
    // An empty chain is accepted and means the same as none.
    if (!chain->empty()) {
      return fail(chain_node->path, "a percussion voice has no chain blocks (each pad carries its own filters)",
                  DiagnosticKind::Unsupported);
    }
  }

  auto level = voice_read_linear_envelope(table, voice);
  if (!level) return std::move(level).error();
  // Kept as a slot, not a number; percussion_realize evaluates it for each note.
  spec.envelope_level = *level;

  auto ends_node = json_field_optional(voice, "ends");
  if (!ends_node) {
    // The field has no node of its own to point at, so the path is built from the voice's path and
    // the missing key.
    return fail(json_member_path(voice.path, "ends"), std::string(kOneShot), DiagnosticKind::MissingField);
  }
  // The other endings are listed so that a word such as "release" gets past this check and reaches
  // the one-shot message below, which tells the writer what to put instead.
  auto ends = json_word(*ends_node, {"release", "max_length", "samples", "resonator", "percussion"});
  if (!ends) return std::move(ends).error();
  if (*ends != "percussion") return fail(ends_node->path, std::string(kOneShot), DiagnosticKind::Unsupported);

  // Run for its errors only; the value it returns is not stored in the spec.
  auto start = voice_read_parameter_start(voice, false);
  if (!start) return std::move(start).error();
  return spec;
}

}  // namespace vorn
