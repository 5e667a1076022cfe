/*
 * Turns the voice object into a CompiledVoice by letting the first source's type pick one family
 * compiler. Velocity limits are read first, then the sources array is checked and its first type
 * word mapped to a family, and only then does that family's compiler get the whole voice object.
 * Every step returns at its first failure, so no partly filled record leaves here. Pricing later
 * switches on the stored family to find the one spec that was filled.
 */
#include "instrument/src/compile/voice_section.h"

#include <string>
#include <utility>

#include "instrument/src/compile/blocks/blocks.h"
#include "instrument/src/compile/modal/compile.h"
#include "instrument/src/compile/modal/cost.h"
#include "instrument/src/compile/tine/compile.h"
#include "instrument/src/compile/tine/realize.h"
#include "instrument/src/compile/resonator/compile.h"
#include "instrument/src/compile/percussion/compile.h"
#include "instrument/src/compile/sampled/compile.h"
#include "instrument/src/compile/strings/compile.h"
#include "instrument/src/compile/strings/realize.h"
#include "instrument/src/compile/tonewheel/compile.h"
#include "instrument/src/compile/tonewheel/realize.h"

namespace vorn {
namespace {

// Added to two refusals in voice_compile: a type word outside the accepted list, and a family that
// has no case in the switch.
constexpr std::string_view source_note = "no renderer family compiles this source type yet";

struct Velocity {
  double min = 0;
  double max = 1;
  bool ignored = false;
};

// Fields left out keep the defaults 0, 1 and not ignored, so {"min": 0.4} gives the range 0.4 to
// 1.
Read<Velocity> read_velocity(const JsonObject& voice) {
  Velocity out;
  auto node = json_field_optional(voice, "velocity");
  if (!node) return out;
  auto object = json_object_closed(*node, {"min", "max", "response"});
  if (!object) return std::move(object).error();
  if (auto response = json_field_optional(*object, "response")) {
    auto word = json_word(*response, {"on", "ignored"});
    if (!word) return std::move(word).error();
    out.ignored = *word == "ignored";
  }
  if (auto min = json_field_optional(*object, "min")) {
    auto x = json_number_in_range(*min, 0, 1);
    if (!x) return std::move(x).error();
    out.min = *x;
  }
  if (auto max = json_field_optional(*object, "max")) {
    auto x = json_number_in_range(*max, 0, 1);
    if (!x) return std::move(x).error();
    out.max = *x;
  }
  // Tested only after both fields are read, because either may be absent. Equal bounds pass; min
  // 0.6 with max 0.5 is refused, and the diagnostic points at the velocity object because the two
  // fields conflict only together.
  if (out.min > out.max) {
    return Diagnostic{node->path, "velocity min is above max", DiagnosticKind::OutOfRange};
  }
  return out;
}

}  // namespace

Read<CompiledVoice> voice_compile(ExprTable& table, const JsonNode& voice_node,
                                  const InstrumentModulators& modulators) {
  // The object is closed here for all families at once, so a field that a new family needs at
  // voice level has to be added to this list too.
  auto voice = json_object_closed(
      voice_node, {"velocity", "sources", "chain", "envelope", "ends", "parameter_start"});
  if (!voice) return std::move(voice).error();
  auto velocity = read_velocity(*voice);
  if (!velocity) return std::move(velocity).error();

  auto sources_node = json_field_required(*voice, "sources");
  if (!sources_node) return std::move(sources_node).error();
  auto sources = json_array(*sources_node);
  if (!sources) return std::move(sources).error();
  if (sources->empty()) {
    return Diagnostic{sources_node->path, "at least one source is required",
                      DiagnosticKind::OutOfRange};
  }
  // Only the front source is looked at here. The family compiler receives the voice object itself
  // and so has the complete sources array to read.
  auto first = json_object(sources->front());
  if (!first) return std::move(first).error();
  auto type_node = json_field_required(*first, "type");
  if (!type_node) return std::move(type_node).error();
  auto word = json_word(*type_node, source_type_words);
  if (!word) return diagnostic_unsupported_note(std::move(word).error(), source_note);
  const std::uint8_t code = source_type_family(*word);
  // The word was an accepted source type but cannot open a voice. This return must precede the
  // cast, as 255 is no VoiceFamily value.
  if (code == 255) return voice_source_order_error(*word, type_node->path);
  const auto family = static_cast<VoiceFamily>(code);

  // The tine and string compilers are the ones that take modulators. For the other families a
  // document that declares some is refused before compiling, so they are not silently dropped.
  if (!modulators.names.empty() && family != VoiceFamily::Tine && family != VoiceFamily::Strings) {
    return blocks_no_modulators(modulators);
  }

  CompiledVoice out;
  out.velocity_min = velocity->min;
  out.velocity_max = velocity->max;
  out.velocity_ignored = velocity->ignored;
  out.family = family;
  // Each case fills the one member that matches the family set above; the other specs stay
  // default-constructed and carry no meaning.
  switch (family) {
    case VoiceFamily::Modal: {
      auto spec = modal_compile(table, *voice);
      if (!spec) return std::move(spec).error();
      out.modal = std::move(spec).value();
      return out;
    }
    case VoiceFamily::Tine: {
      auto spec = tine_compile(table, *voice, modulators);
      if (!spec) return std::move(spec).error();
      out.tine = std::move(spec).value();
      return out;
    }
    case VoiceFamily::Strings: {
      auto spec = strings_compile(table, *voice, modulators);
      if (!spec) return std::move(spec).error();
      out.strings = std::move(spec).value();
      return out;
    }
    case VoiceFamily::Resonator: {
      auto spec = resonator_compile(table, *voice);
      if (!spec) return std::move(spec).error();
      out.resonator = std::move(spec).value();
      return out;
    }
    case VoiceFamily::Sampled: {
      auto spec = sampled_compile(table, *voice);
      if (!spec) return std::move(spec).error();
      out.sampled = std::move(spec).value();
      return out;
    }
    case VoiceFamily::Tonewheel: {
      auto spec = tonewheel_compile(table, *voice);
      if (!spec) return std::move(spec).error();
      out.tonewheel = std::move(spec).value();
      return out;
    }
    case VoiceFamily::Percussion: {
      auto spec = percussion_compile(table, *voice);
      if (!spec) return std::move(spec).error();
      out.percussion = std::move(spec).value();
      return out;
    }
    // source_type_family gives 0 to 6 or 255, and each of 0 to 6 has a case above. This branch
    // answers for a code added there before its compiler is added here.
    default:
      // Families whose compilers are not in this build yet.
      return diagnostic_unsupported_note(
          Diagnostic{type_node->path, "'" + std::string(*word) + "' has no family compiler",
                     DiagnosticKind::Unsupported},
          source_note);
  }
}

// A Percussion voice takes the default branch and yields an empty cost, because its price needs
// the slot table; voice_step_cost handles that family before calling this.
VoiceCost voice_cost(const CompiledVoice& voice) {
  switch (voice.family) {
    case VoiceFamily::Modal:
      return modal_cost(voice.modal);
    case VoiceFamily::Tine:
      return tine_cost(voice.tine);
    case VoiceFamily::Strings:
      return strings_cost(voice.strings);
    case VoiceFamily::Resonator:
      return resonator_cost(voice.resonator);
    case VoiceFamily::Sampled:
      return sampled_cost(voice.sampled);
    case VoiceFamily::Tonewheel:
      return tonewheel_cost(voice.tonewheel);
    default:
      return VoiceCost{};
  }
}

}  // namespace vorn
