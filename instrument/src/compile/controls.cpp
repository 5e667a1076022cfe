/*
 * Reads the controls section into a ControlsSpec and later lays its defaults over a note. The
 * attack and release mappings are stored as slots of the shared expression table, while limits and
 * defaults are plain numbers. Reading stops at the first failure.
 */
#include "instrument/src/compile/controls.h"

#include <utility>

namespace vorn {

Read<ControlsSpec> controls_read(const JsonObject& root, ExprTable& context) {
  auto node = json_field_required(root, "controls");
  if (!node) return std::move(node).error();
  auto object = json_object_closed(*node, {"shown", "attack", "release", "defaults"});
  if (!object) return std::move(object).error();
  ControlsSpec controls;

  if (auto shown_node = json_field_optional(*object, "shown")) {
    auto shown = json_array(*shown_node);
    if (!shown) return std::move(shown).error();
    for (const JsonNode& element : *shown) {
      // The index of the word is stored as the code, so this list must keep the order of the
      // control constants: attack 0, release 1, brightness 2, reverb 3.
      auto code = json_word_index(element, {"attack", "release", "brightness", "reverb"});
      if (!code) return std::move(code).error();
      // Comparing with each earlier entry is cheap, since refusing repeats holds the list to four.
      // The written order is kept.
      for (std::uint8_t earlier : controls.shown) {
        if (earlier == *code) {
          return Diagnostic{element.path, "control listed twice", DiagnosticKind::Duplicate};
        }
      }
      controls.shown.push_back(static_cast<std::uint8_t>(*code));
    }
  }

  auto attack_node = json_field_required(*object, "attack");
  if (!attack_node) return std::move(attack_node).error();
  auto attack = json_object_closed(*attack_node, {"seconds", "min_ms"});
  if (!attack) return std::move(attack).error();
  auto attack_seconds = json_field_required(*attack, "seconds");
  if (!attack_seconds) return std::move(attack_seconds).error();
  // The first of three expression reads whose order fixes the slots: attack seconds, release
  // seconds, release inverse. On a fresh table they get 0, 1 and 2, the defaults in ControlsSpec,
  // so no other expression may be read before or between them.
  auto attack_slot = expr_read(context, *attack_seconds, expr_mask_attack, value_range(0, 10));
  if (!attack_slot) return std::move(attack_slot).error();
  controls.attack_seconds = *attack_slot;
  if (auto min_ms = json_field_optional(*attack, "min_ms")) {
    auto x = json_number_in_range(*min_ms, 0, 10000);
    if (!x) return std::move(x).error();
    controls.attack_min_ms = *x;
  }

  auto release_node = json_field_required(*object, "release");
  if (!release_node) return std::move(release_node).error();
  auto release = json_object_closed(*release_node, {"seconds", "inverse"});
  if (!release) return std::move(release).error();
  auto release_seconds = json_field_required(*release, "seconds");
  if (!release_seconds) return std::move(release_seconds).error();
  auto seconds_slot =
      expr_read(context, *release_seconds, expr_mask_release, value_range(0.001, 60));
  if (!seconds_slot) return std::move(seconds_slot).error();
  controls.release_seconds = *seconds_slot;
  auto inverse = json_field_required(*release, "inverse");
  if (!inverse) return std::move(inverse).error();
  auto inverse_slot = expr_read(context, *inverse, expr_mask_heard, value_range(-1000000, 1000000));
  if (!inverse_slot) return std::move(inverse_slot).error();
  controls.release_inverse = *inverse_slot;

  if (auto defaults_node = json_field_optional(*object, "defaults")) {
    auto defaults =
        json_object_closed(*defaults_node, {"attack_ms", "release_ms", "brightness", "reverb"});
    if (!defaults) return std::move(defaults).error();
    struct Field {
      const char* key;
      double max;
      double ControlDefaults::*member;
    };
    // Member pointers let one loop read all four fields. Each runs from 0 to its own maximum, and
    // each is required once defaults is present, so a partial set is refused.
    static constexpr Field fields[] = {
        {"attack_ms", 10000, &ControlDefaults::attack_ms},
        {"release_ms", 60000, &ControlDefaults::release_ms},
        {"brightness", 24000, &ControlDefaults::brightness},
        {"reverb", 1, &ControlDefaults::reverb},
    };
    ControlDefaults values;
    for (const Field& field : fields) {
      auto member = json_field_required(*defaults, field.key);
      if (!member) return std::move(member).error();
      auto x = json_number_in_range(*member, 0, field.max);
      if (!x) return std::move(x).error();
      values.*field.member = *x;
    }
    controls.defaults = values;
  }
  return controls;
}

// Three layers decide each value: the override wins, then the document's default, then base. The
// reverb default is not applied here.
NoteContext controls_defaults_apply(const ControlsSpec& controls, const NoteContext& base,
                                    std::optional<double> attack, std::optional<double> release,
                                    std::optional<double> b) {
  NoteContext out = base;
  if (controls.defaults) {
    // Defaults are stored in milliseconds and the note holds seconds: 250 becomes 0.25. Brightness
    // is divided by its unity frequency, so 4250 Hz becomes b = 0.5.
    out.attack = controls.defaults->attack_ms / 1000;
    out.release = controls.defaults->release_ms / 1000;
    out.b = controls.defaults->brightness / brightness_unity_hz;
  }
  // Presence is tested, not the value, so an override of 0 still replaces the default.
  if (attack) out.attack = *attack;
  if (release) out.release = *release;
  if (b) out.b = *b;
  return out;
}

}  // namespace vorn
