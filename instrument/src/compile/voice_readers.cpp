/*
 * Shared steps for compiling the voice section, each returning either a value or a Diagnostic that
 * carries a document path. The source word is first turned into a family code; a word without one
 * is refused by the ordering message. The envelope and start-time readers work on an already
 * opened voice object and pass the first failure up unchanged.
 */
#include "instrument/src/compile/voice_readers.h"

#include <string>
#include <utility>

#include "instrument/src/expr.h"

namespace vorn {

// The numbers must stay equal to the VoiceFamily enumerators, since voice_compile casts the
// result. "percussion" belongs to the drawbar family (2), while "drum_kit" has its own code (6).
std::uint8_t source_type_family(std::string_view word) noexcept {
  if (word == "modal" || word == "partials" || word == "bowed") return 0;
  if (word == "samples") return 1;
  if (word == "drawbars" || word == "percussion") return 2;
  if (word == "fm") return 3;
  if (word == "string") return 4;
  if (word == "resonator_piano") return 5;
  if (word == "drum_kit") return 6;
  return 255;
}

Diagnostic voice_source_order_error(std::string_view type_word, std::string_view path) {
  std::string message =
      "a voice starts with a modal, samples, drawbars, fm, string, resonator_piano or drum_kit "
      "source; '";
  message += type_word;
  message += "' follows ";
  message += type_word == "noise" ? "a drawbars, fm or string source" : "an fm or string source";
  return Diagnostic{std::string(path), std::move(message), DiagnosticKind::Unsupported};
}

// An absent curve counts as linear. "exponential" is accepted as a word first, so that it gets the
// Unsupported message below instead of an unknown-word error.
Read<std::uint64_t> voice_read_linear_envelope(ExprTable& table, const JsonObject& voice) {
  auto envelope_node = json_field_required(voice, "envelope");
  if (!envelope_node) return std::move(envelope_node).error();
  auto envelope = json_object_closed(*envelope_node, {"curve", "level"});
  if (!envelope) return std::move(envelope).error();
  if (auto curve = json_field_optional(*envelope, "curve")) {
    auto word = json_word(*curve, {"linear", "exponential"});
    if (!word) return std::move(word).error();
    if (*word == "exponential") {
      return Diagnostic{curve->path,
                        "this voice family's output envelope is linear (exponential envelopes "
                        "are compiled for fm voices)",
                        DiagnosticKind::Unsupported};
    }
  }
  auto level = json_field_required(*envelope, "level");
  if (!level) return std::move(level).error();
  return expr_read(table, *level, expr_mask_voice, value_range(0, 4));
}

Read<bool> voice_read_parameter_start(const JsonObject& voice, bool admission_allowed) {
  auto node = json_field_optional(voice, "parameter_start");
  if (!node) return false;
  auto word = json_word(*node, {"first_pull", "admission"});
  if (!word) return std::move(word).error();
  if (*word == "first_pull") return false;
  // The refusal depends on the caller's family; leaving the field out or writing first_pull passes
  // in both cases.
  if (!admission_allowed) {
    return Diagnostic{node->path,
                      "this voice family starts its parameters at its first rendered quantum only",
                      DiagnosticKind::Unsupported};
  }
  return true;
}

}  // namespace vorn
