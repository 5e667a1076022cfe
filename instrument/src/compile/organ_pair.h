// The organ cabinet pair of a bus (scanner chorus, then rotary cabinet) as
// the document compiler carries it to a tonewheel voice. Host thread only.
//
// The pair's settings belong to the tonewheel family: until its reader is in
// the tree the two blocks are kept as written, so that the bus rules and the
// refusal in front of other families already hold.
#pragma once
#include <string>
#include <string_view>

#include "instrument/src/compile/diagnostic.h"
#include "instrument/src/compile/json_read.h"

namespace vorn {

struct OrganCabinetSpec {
  Json scanner_chorus;
  Json rotary_cabinet;
};

Read<OrganCabinetSpec> tonewheel_read_destinations(const JsonNode& scanner_chorus,
                                                   const JsonNode& rotary_cabinet);

// The refusal of the pair in front of a voice that is not tonewheel.
Diagnostic destinations_need_tonewheel(std::string_view path);

}  // namespace vorn
