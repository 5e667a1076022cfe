/*
 * Turns the JSON of a tonewheel voice into a TonewheelVoiceSpec that holds expression slots and
 * plain constants. tonewheel_compile drives the readers, sources first, then the chain, the
 * envelope, the ending and the parameter start, and hands the spec back only when every step has
 * succeeded. Each reader returns either its value or a Diagnostic, and the first Diagnostic goes
 * straight up, so a document with several mistakes reports one at a time. Nothing here undoes what
 * earlier reads did to the expression table.
 */
#include "instrument/src/compile/tonewheel/compile.h"

#include <array>
#include <string>
#include <utility>
#include <variant>

#include "instrument/src/compile/blocks/noise_source.h"
#include "instrument/src/compile/voice_readers.h"
#include "instrument/src/expr.h"

namespace vorn {
namespace {

// Position ties each word to the code at the same place in waveform_codes: "sawtooth" at index 2
// gives tonewheel_wave_sawtooth. Change both arrays together, because equal sizes alone do not
// show that the entries still match.
constexpr std::array<std::string_view, 5> waveform_words{"sine", "sine_table", "sawtooth",
                                                         "triangle", "square"};
constexpr std::array<std::uint8_t, 5> waveform_codes{
    tonewheel_wave_sine, tonewheel_wave_sine_table, tonewheel_wave_sawtooth,
    tonewheel_wave_triangle, tonewheel_wave_square};

// Ends the refusal built by tonewheel_check_sources. read_sources enforces the same order in code,
// so this sentence and that loop have to change together.
constexpr std::string_view source_order =
    "a tonewheel voice has one drawbars source, then an optional percussion, then an optional "
    "noise click";

// The range starts above zero, so a ratio held to it is never zero or negative. Drawbars and
// percussion share it.
constexpr ValueRange ratio_range = value_range(0.000001, 64);
constexpr ValueRange level_range = value_range(0, 4);

// A missing key is an error here, while read_optional falls back to a default. The result is a
// slot for the spec, not a value; the value is worked out for each note in tonewheel_realize.
Read<std::uint64_t> read_required(ExprTable& table, const JsonObject& object, std::string_view key,
                                  const ValueRange& range) {
  auto node = json_field_required(object, key);
  if (!node) return std::move(node).error();
  return expr_read(table, *node, expr_mask_voice, range);
}

// Gives a slot even when the key is absent, so realize can evaluate the field without asking
// whether it was written. A bar without "phase" gets a slot for the default 0.
Read<std::uint64_t> read_optional(ExprTable& table, const JsonObject& object, std::string_view key,
                                  const ValueRange& range, double default_value) {
  return expr_read_or_number(table, object, key, expr_mask_voice, range, default_value);
}

// For input that is readable but that this family does not compile, as opposed to the OutOfRange
// kind used for the drawbar count.
Diagnostic unsupported(std::string path, std::string_view message) {
  return Diagnostic{std::move(path), std::string(message), DiagnosticKind::Unsupported};
}

// An absent waveform means the sine table, not the plain sine, and tonewheel_cost prices those two
// differently. An unknown word leaves with the diagnostic of json_word_index, so the lookup only
// sees an index into waveform_words.
Read<std::uint8_t> read_waveform(const JsonObject& object) {
  auto node = json_field_optional(object, "waveform");
  if (!node) return tonewheel_wave_sine_table;
  auto index = json_word_index(*node, waveform_words);
  if (!index) return std::move(index).error();
  return waveform_codes[*index];
}

// A source element's object and its "type" text.
struct SourceType {
  JsonObject object;
  std::string_view type;
};

// Leaves the key set open, because the allowed keys depend on the type found here. The reader
// chosen by that type opens the same node again with its own closed list.
Read<SourceType> read_source_type(const JsonNode& source) {
  auto object = json_object(source);
  if (!object) return std::move(object).error();
  auto type_node = json_field_required(*object, "type");
  if (!type_node) return std::move(type_node).error();
  auto type = json_string(*type_node);
  if (!type) return std::move(type).error();
  return SourceType{*object, *type};
}

// Ratio and level must be present. The first failure wins, so a bar with a bad ratio and a bad
// level reports only the ratio.
Read<BarSpec> read_bar(ExprTable& table, const JsonNode& node) {
  auto object = json_object_closed(node, {"ratio", "level", "phase"});
  if (!object) return std::move(object).error();
  BarSpec bar;
  auto ratio = read_required(table, *object, "ratio", ratio_range);
  if (!ratio) return std::move(ratio).error();
  bar.ratio = *ratio;
  auto level = read_required(table, *object, "level", level_range);
  if (!level) return std::move(level).error();
  bar.level = *level;
  auto phase = read_optional(table, *object, "phase", value_range(0, 1), 0);
  if (!phase) return std::move(phase).error();
  bar.phase = *phase;
  return bar;
}

// Fills the caller's spec in place and returns monostate, since success carries no value of its
// own. After a failure the spec may be half filled, which does not matter because
// tonewheel_compile then drops it.
Read<std::monostate> read_drawbars(ExprTable& table, const JsonNode& source,
                                   TonewheelVoiceSpec& spec) {
  auto object = json_object_closed(
      source, {"type", "waveform", "limit", "bars", "contacts", "leakage"});
  if (!object) return std::move(object).error();
  // Stays unset when the key is missing; later it is the presence of a value, not its size, that
  // turns the crosstalk on. It is a plain number, so it cannot vary from note to note.
  if (auto leakage = json_field_optional(*object, "leakage")) {
    auto x = json_number_in_range(*leakage, 0, 0.1);
    if (!x) return std::move(x).error();
    spec.leakage = static_cast<float>(*x);
  }
  auto waveform = read_waveform(*object);
  if (!waveform) return std::move(waveform).error();
  spec.waveform = *waveform;
  auto limit = tonewheel_read_limit(table, *object);
  if (!limit) return std::move(limit).error();
  spec.limit = *limit;
  // Without this member tonewheel_contact_timing returns nothing and the cost leaves out the
  // contacts price.
  if (auto contacts = json_field_optional(*object, "contacts")) {
    auto c = tonewheel_read_contacts(*contacts);
    if (!c) return std::move(c).error();
    spec.contacts = *c;
  }
  auto bars_node = json_field_required(*object, "bars");
  if (!bars_node) return std::move(bars_node).error();
  auto bars = json_array(*bars_node);
  if (!bars) return std::move(bars).error();
  // Tested before any bar is read. Realize takes no more than tonewheel_max_bars bars, so a longer
  // list let through here would silently lose its tail.
  if (bars->empty() || bars->size() > tonewheel_max_bars) {
    return Diagnostic{bars_node->path,
                      "1 to " + std::to_string(tonewheel_max_bars) + " drawbars are required",
                      DiagnosticKind::OutOfRange};
  }
  // The array order is kept: bar i becomes slot i at realize, and its position also sets its place
  // in the press order of the contacts.
  for (const JsonNode& bar_node : *bars) {
    auto bar = read_bar(table, bar_node);
    if (!bar) return std::move(bar).error();
    spec.bars.push_back(*bar);
  }
  return std::monostate{};
}

Read<OrganPercussionSpec> read_percussion(ExprTable& table, const JsonNode& source) {
  auto object = json_object_closed(source, {"type", "when", "enabled", "waveform", "ratio", "limit",
                                            "level", "decay", "stop"});
  if (!object) return std::move(object).error();
  OrganPercussionSpec out;
  if (auto when = json_field_optional(*object, "when")) {
    // The word's position is stored as the code, so the list has to follow the numbering of
    // percussion_always and percussion_first_key. "shared" is stored as 2 and is handled by the
    // default branch of the switch in tonewheel_realize.
    auto index = json_word_index(*when, {"always", "first_key", "shared"});
    if (!index) return std::move(index).error();
    out.when = static_cast<std::uint8_t>(*index);
  }
  auto enabled = read_optional(table, *object, "enabled", value_range(0, 1), 1);
  if (!enabled) return std::move(enabled).error();
  out.enabled = *enabled;
  auto waveform = read_waveform(*object);
  if (!waveform) return std::move(waveform).error();
  out.waveform = *waveform;
  auto ratio = read_required(table, *object, "ratio", ratio_range);
  if (!ratio) return std::move(ratio).error();
  out.ratio = *ratio;
  auto limit = tonewheel_read_limit(table, *object);
  if (!limit) return std::move(limit).error();
  out.limit = *limit;
  auto level = read_required(table, *object, "level", level_range);
  if (!level) return std::move(level).error();
  out.level = *level;
  // Realize divides the elapsed time by the decay, so its range must stay above zero. The stop
  // time is never a divisor, and its range starts at 0.
  auto decay = read_required(table, *object, "decay", value_range(0.001, 120));
  if (!decay) return std::move(decay).error();
  out.decay = *decay;
  auto stop = read_required(table, *object, "stop", value_range(0, 10));
  if (!stop) return std::move(stop).error();
  out.stop = *stop;
  return out;
}

// Enforces the order by looking at what the spec already holds. For drawbars, noise, percussion
// the click is already set when the percussion arrives, so the percussion is refused; a second
// drawbars, noise or percussion ends in the same branch.
Read<std::monostate> read_sources(ExprTable& table, const JsonObject& voice,
                                  TonewheelVoiceSpec& spec) {
  auto sources_node = json_field_required(voice, "sources");
  if (!sources_node) return std::move(sources_node).error();
  auto sources = json_array(*sources_node);
  if (!sources) return std::move(sources).error();
  if (sources->empty()) return tonewheel_check_sources(*sources_node);  // the caller refuses it first
  auto first = read_source_type(sources->front());
  if (!first) return std::move(first).error();
  // The first element is handled apart from the loop, which has no drawbars case and so refuses
  // any later one.
  if (first->type != "drawbars") return tonewheel_check_sources(sources->front());
  auto drawbars = read_drawbars(table, sources->front(), spec);
  if (!drawbars) return std::move(drawbars).error();
  for (std::size_t i = 1; i < sources->size(); ++i) {
    const JsonNode& source = (*sources)[i];
    auto type = read_source_type(source);
    if (!type) return std::move(type).error();
    // The percussion is not consulted, because a click may follow the drawbars directly. Once the
    // click is set neither branch can match again, which makes it the last source.
    if (type->type == "noise" && !spec.click) {
      auto click = blocks_read_noise(table, source, tonewheel_noise_rules, false);
      if (!click) return std::move(click).error();
      spec.click = std::move(click).value();
    } else if (type->type == "percussion" && !spec.click && !spec.percussion) {
      auto percussion = read_percussion(table, source);
      if (!percussion) return std::move(percussion).error();
      spec.percussion = *percussion;
    } else {
      return tonewheel_check_sources(source);
    }
  }
  return std::monostate{};
}

// Accepts exactly one block. An empty chain passes through the loop and is refused at the end, a
// second lowpass is refused as soon as it appears, and any other type keeps the diagnostic of
// json_word with a note added.
Read<std::monostate> read_chain(ExprTable& table, const JsonObject& voice,
                                TonewheelVoiceSpec& spec) {
  auto chain_node = json_field_required(voice, "chain");
  if (!chain_node) return std::move(chain_node).error();
  auto chain = json_array(*chain_node);
  if (!chain) return std::move(chain).error();
  bool lowpass = false;
  for (const JsonNode& block : *chain) {
    auto object = json_object(block);
    if (!object) return std::move(object).error();
    auto type_node = json_field_required(*object, "type");
    if (!type_node) return std::move(type_node).error();
    auto type = json_word(*type_node, {"lowpass"});
    if (!type) {
      return diagnostic_unsupported_note(std::move(type).error(),
                                         "a tonewheel voice compiles one lowpass");
    }
    if (lowpass) return unsupported(block.path, "the voice has one lowpass");
    // "sweep" is listed as allowed only so that the test below can refuse it with its own message
    // instead of the closed-key check.
    auto closed = json_object_closed(block, {"type", "cutoff", "q", "sweep"});
    if (!closed) return std::move(closed).error();
    if (auto sweep = json_field_optional(*closed, "sweep")) {
      return unsupported(sweep->path, "a tonewheel lowpass does not sweep");
    }
    auto cutoff = read_required(table, *closed, "cutoff", value_range_nyquist);
    if (!cutoff) return std::move(cutoff).error();
    spec.lowpass_cutoff = *cutoff;
    auto q = read_optional(table, *closed, "q", value_range(0.0001, 40), 0.707);
    if (!q) return std::move(q).error();
    spec.lowpass_q = *q;
    lowpass = true;
  }
  if (!lowpass) {
    return unsupported(chain_node->path, "a tonewheel voice requires one lowpass in the chain");
  }
  return std::monostate{};
}

}  // namespace

// Does not test the order itself: it always returns a refusal, so call it only for an element
// known to be out of place. An element that is no object, or has no text "type", returns that
// reading error in place of the order message.
Diagnostic tonewheel_check_sources(const JsonNode& source) {
  auto type = read_source_type(source);
  if (!type) return std::move(type).error();
  std::string message = "'";
  message += type->type;
  message += "' here: ";
  message += source_order;
  return unsupported(json_member_path(source.path, "type"), message);
}

// An absent limit gives a default LimitSpec, but a present one needs both members. They are stored
// only after both have been read, so a rule never goes out without its frequency slot.
Read<LimitSpec> tonewheel_read_limit(ExprTable& table, const JsonObject& object) {
  LimitSpec out;
  auto node = json_field_optional(object, "limit");
  if (!node) return out;
  auto limit = json_object_closed(*node, {"hz", "rule"});
  if (!limit) return std::move(limit).error();
  auto hz = read_required(table, *limit, "hz", value_range_audible);
  if (!hz) return std::move(hz).error();
  auto rule_node = json_field_required(*limit, "rule");
  if (!rule_node) return std::move(rule_node).error();
  auto rule = json_word(*rule_node, {"fold_back", "clamp"});
  if (!rule) return std::move(rule).error();
  out.hz = *hz;
  // json_word has let only two words through, so anything other than "fold_back" is "clamp" here.
  out.rule = *rule == "fold_back" ? limit_fold_back : limit_clamp;
  return out;
}

// The default is returned as it stands, without a range check, so the caller must supply one that
// is acceptable.
Read<double> tonewheel_read_number(const JsonObject& object, std::string_view key, double min,
                                   double max, double default_value) {
  auto node = json_field_optional(object, key);
  if (!node) return default_value;
  return json_number_in_range(*node, min, max);
}

// Each row names a key, its range and the member it fills. That member's initial value is passed
// as the default, so an absent key writes the same number back and the defaults live in
// ContactSpec alone.
Read<ContactSpec> tonewheel_read_contacts(const JsonNode& node) {
  auto object = json_object_closed(
      node, {"spread", "bounce_after", "bounce", "release", "ramp", "vary", "press"});
  if (!object) return std::move(object).error();
  ContactSpec out;
  struct Field {
    std::string_view key;
    double min, max;
    double* target;
  };
  const Field fields[] = {{"spread", 0, 0.05, &out.spread},
                          {"bounce_after", 0, 0.05, &out.bounce_after},
                          {"bounce", 0, 0.01, &out.bounce},
                          {"release", 0, 0.05, &out.release},
                          {"ramp", 0.00002, 0.01, &out.ramp},
                          {"vary", 0, 0.9, &out.vary}};
  for (const Field& f : fields) {
    auto x = tonewheel_read_number(*object, f.key, f.min, f.max, *f.target);
    if (!x) return std::move(x).error();
    *f.target = *x;
  }
  // The press members have no defaults: once "press" is written, all three are required. has_press
  // is set after the last of them, and tonewheel_contact_timing reads the press values only when
  // it is set.
  if (auto press_node = json_field_optional(*object, "press")) {
    auto press = json_object_closed(*press_node, {"below", "spread", "ramp"});
    if (!press) return std::move(press).error();
    // "below" starts at 0.01 because tonewheel_contact_timing divides by it.
    const Field press_fields[] = {{"below", 0.01, 1, &out.press_below},
                                  {"spread", 0, 0.05, &out.press_spread},
                                  {"ramp", 0.00002, 0.01, &out.press_ramp}};
    for (const Field& f : press_fields) {
      auto member = json_field_required(*press, f.key);
      if (!member) return std::move(member).error();
      auto x = json_number_in_range(*member, f.min, f.max);
      if (!x) return std::move(x).error();
      *f.target = *x;
    }
    out.has_press = true;
  }
  return out;
}

Read<TonewheelVoiceSpec> tonewheel_compile(ExprTable& table, const JsonObject& voice) {
  TonewheelVoiceSpec spec;
  auto sources = read_sources(table, voice, spec);
  if (!sources) return std::move(sources).error();
  auto chain = read_chain(table, voice, spec);
  if (!chain) return std::move(chain).error();
  auto envelope = voice_read_linear_envelope(table, voice);
  if (!envelope) return std::move(envelope).error();
  spec.envelope_level = *envelope;
  // Checked but not stored: "release" is the only ending accepted, and leaving the member out
  // gives the same spec.
  if (auto ends = json_field_optional(voice, "ends")) {
    auto word = json_word(*ends, {"release"});
    if (!word) {
      return diagnostic_unsupported_note(
          std::move(word).error(), "a tonewheel voice ends by release; the host delivers its cleanup");
    }
  }
  auto start = voice_read_parameter_start(voice, true);
  if (!start) return std::move(start).error();
  spec.parameter_start = *start ? 1 : 0;
  return spec;
}

// tonewheel_compile does not set the cabinet, so this has to run on its result. Calling it again
// replaces the earlier pair.
void tonewheel_attach_destinations(TonewheelVoiceSpec& spec,
                                   const std::optional<OrganCabinetSpec>& organ) {
  spec.cabinet = organ;
}

}  // namespace vorn
