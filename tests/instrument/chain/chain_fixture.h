// Documents with effect chains for the chain tests: the compiler's test
// document with a body or racks laid over it.
#pragma once
#include <string>

#include "instrument/src/compile/mod.h"
#include "tests/instrument/compile/document_fixture.h"

namespace vorn::fixture {

inline const char* player_macros = R"("macros": [{"name": "pad_x", "default": 0.5},
    {"name": "pad_y", "default": 0.5}, {"name": "k1", "default": 0.5},
    {"name": "k2", "default": 0.5}, {"name": "k3", "default": 0.4}])";

inline std::string attitude(const std::string& blocks) {
  return R"({"attitude": {"chain": [)" + blocks + "]}}";
}
inline std::string environment(const std::string& blocks) {
  return R"({"environment": {"chain": [)" + blocks + "]}}";
}
inline std::string body(const std::string& blocks) {
  return R"({"body": {"chain": [)" + blocks + "]}}";
}
// The patch with the five player macros added.
inline std::string with_macros(const std::string& patch) {
  std::string out = "{";
  out += player_macros;
  out += ", ";
  out.append(patch, 1);
  return out;
}

// The patch over the test document; 777777 in the patch is written as
// 1e400 in the text, a number no double holds.
inline Read<CompiledInstrument> compile_patch(const std::string& patch) {
  std::string text = document(patch);
  for (auto at = text.find("777777"); at != std::string::npos; at = text.find("777777")) {
    text.replace(at, 6, "1e400");
  }
  return instrument_compile_json(text);
}

}  // namespace vorn::fixture
