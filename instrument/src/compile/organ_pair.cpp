/*
 * Reads the JSON of the scanner chorus and rotary cabinet into one OrganCabinetSpec, and builds
 * the diagnostic for voices that cannot compile them.
 */
#include "instrument/src/compile/organ_pair.h"

#include <utility>

namespace vorn {

Read<OrganCabinetSpec> tonewheel_read_destinations(const JsonNode& scanner_chorus,
                                                   const JsonNode& rotary_cabinet) {
  // Both nodes must be objects before their values go into the spec; the scanner's error wins when
  // both fail.
  auto scanner = json_object(scanner_chorus);
  if (!scanner) return std::move(scanner).error();
  auto rotary = json_object(rotary_cabinet);
  if (!rotary) return std::move(rotary).error();
  return OrganCabinetSpec{*scanner_chorus.value, *rotary_cabinet.value};
}

Diagnostic destinations_need_tonewheel(std::string_view path) {
  return Diagnostic{std::string(path),
                    "the scanner chorus and rotary cabinet run on Organ destinations; only a "
                    "tonewheel voice (drawbars) compiles them",
                    DiagnosticKind::Unsupported};
}

}  // namespace vorn
