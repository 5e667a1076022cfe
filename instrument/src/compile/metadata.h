// The document level of an instrument: identity, names and credits. Read on
// the host thread while a document compiles; allocates.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/src/compile/diagnostic.h"
#include "instrument/src/compile/json_read.h"

namespace vorn {

enum class Origin : std::uint8_t {
  Recording = 0,
  Builder = 1,
  Import = 2,
};

struct InstrumentMetadata {
  std::string id;
  std::string name;  // kept as written, not trimmed
  std::vector<std::string> tags;
  std::string license;
  std::string description;
  std::optional<std::string> author;
  std::uint32_t version = 1;
  Origin origin = Origin::Import;
  std::uint8_t gm_program = 0;
};

// Reads id, version, name, author, gm_program, tags, license, description and
// origin of the root object, in that order.
Read<InstrumentMetadata> metadata_read(const JsonObject& root);
Read<std::string> metadata_read_author(const JsonNode& node);
// 0 "recording", 1 "builder", 2 "import"; 255 for any other text.
std::uint8_t origin_word_index(std::string_view text);
// 1-64 bytes of a-z, 0-9, _ and -, the first a letter.
bool instrument_id_is_valid(std::string_view id);

}  // namespace vorn
