/*
 * Fills an InstrumentMetadata from the identity and credit fields of the root object.
 * metadata_read takes the fields in a fixed order and returns at the first failure, so a document
 * with several faults reports the earliest in reading order, wherever the keys stand in the text.
 * id, name, gm_program and license must be present; an absent optional field leaves the struct's
 * default, such as version 1 or Origin::Import. The two small helpers judge text that has already
 * been read as a string.
 */
#include "instrument/src/compile/metadata.h"

#include <utility>

namespace vorn {

// The empty test must come first, because id[0] on an empty view reads out of bounds. Plain byte
// ranges keep the result independent of the locale: "a-1" passes, "A1" and "1a" fail on their
// first byte.
bool instrument_id_is_valid(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  if (!(id[0] >= 'a' && id[0] <= 'z')) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The codes equal the Origin enumerators, since metadata_read casts the result; change both
// together.
std::uint8_t origin_word_index(std::string_view text) {
  if (text == "recording") return 0;
  if (text == "builder") return 1;
  if (text == "import") return 2;
  return 255;
}

Read<std::string> metadata_read_author(const JsonNode& node) { return json_text(node, 128); }

Read<InstrumentMetadata> metadata_read(const JsonObject& root) {
  InstrumentMetadata meta;

  auto id_node = json_field_required(root, "id");
  if (!id_node) return std::move(id_node).error();
  auto id = json_string(*id_node);
  if (!id) return std::move(id).error();
  if (!instrument_id_is_valid(*id)) {
    return Diagnostic{id_node->path,
                      "id must be 1-64 characters of a-z, 0-9, _ and -, starting with a letter",
                      DiagnosticKind::WrongType};
  }
  meta.id = std::string(*id);

  if (auto node = json_field_optional(root, "version")) {
    // The upper bound is the largest 32-bit value, so the cast below cannot truncate; version 0 is
    // refused.
    auto version = json_uint_in_range(*node, 1, 4294967295ULL);
    if (!version) return std::move(version).error();
    meta.version = static_cast<std::uint32_t>(*version);
  }

  auto name_node = json_field_required(root, "name");
  if (!name_node) return std::move(name_node).error();
  auto name = json_text(*name_node, 64);
  if (!name) return std::move(name).error();
  if (json_text_is_blank(*name)) {
    return Diagnostic{name_node->path, "name must not be empty", DiagnosticKind::OutOfRange};
  }
  meta.name = std::move(name).value();

  if (auto node = json_field_optional(root, "author")) {
    auto author = metadata_read_author(*node);
    if (!author) return std::move(author).error();
    meta.author = std::move(author).value();
  }

  auto gm_node = json_field_required(root, "gm_program");
  if (!gm_node) return std::move(gm_node).error();
  auto gm = json_uint_in_range(*gm_node, 0, 127);
  if (!gm) return std::move(gm).error();
  meta.gm_program = static_cast<std::uint8_t>(*gm);

  if (auto node = json_field_optional(root, "tags")) {
    auto tags = json_array(*node);
    if (!tags) return std::move(tags).error();
    // The count is checked before the elements, so 17 tags fail at the array's path even if one of
    // them is also malformed. Order and duplicates are kept.
    if (tags->size() > 16) {
      return Diagnostic{node->path, "at most 16 tags", DiagnosticKind::OutOfRange};
    }
    for (const JsonNode& element : *tags) {
      auto tag = json_text(element, 32);
      if (!tag) return std::move(tag).error();
      meta.tags.push_back(std::move(tag).value());
    }
  }

  auto license_node = json_field_required(root, "license");
  if (!license_node) return std::move(license_node).error();
  auto license = json_text(*license_node, 128);
  if (!license) return std::move(license).error();
  meta.license = std::move(license).value();

  if (auto node = json_field_optional(root, "description")) {
    auto description = json_text(*node, 500);
    if (!description) return std::move(description).error();
    meta.description = std::move(description).value();
  }

  if (auto node = json_field_optional(root, "origin")) {
    auto word = json_string(*node);
    if (!word) return std::move(word).error();
    const std::uint8_t code = origin_word_index(*word);
    // 255 has no enumerator and must be caught before the cast.
    if (code == 255) {
      return Diagnostic{node->path, "origin must be recording, builder or import",
                        DiagnosticKind::OutOfRange};
    }
    meta.origin = static_cast<Origin>(code);
  }
  return meta;
}

}  // namespace vorn
