// Typed readers over a parsed JSON tree. Each reader takes a node (a value and
// its JSON path) and answers with the typed value or the first Diagnostic.
// Host thread only (engine preparation); they allocate and never run on the
// audio path. The tree must outlive every node and every borrowed result.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "instrument/src/compile/diagnostic.h"

namespace vorn {

// nlohmann's default object walks keys in ascending byte order and keeps
// whether a number was written unsigned, negative or as a double.
using Json = nlohmann::json;

struct JsonNode {
  const Json* value;
  std::string path;
};

struct JsonObject {
  std::string path;
  const Json::object_t* members;
};

// Parses one JSON value (only white space may follow it). On failure the
// error is the parser's own description of the fault.
Result<Json, std::string> json_parse(std::string_view text);

// "null", "a boolean", "a number", "a string", "an array", "an object".
const char* json_kind_name(const Json& value);

std::string json_member_path(std::string_view path, std::string_view key);
std::string json_element_path(std::string_view path, std::size_t index);
JsonNode json_member_node(std::string_view parent_path, std::string_view key, const Json& value);
std::vector<JsonNode> json_array_nodes(const Json::array_t& elements, std::string_view path);

Diagnostic diagnostic_at_node(const JsonNode& node, std::string message, DiagnosticKind kind);

std::optional<JsonNode> json_field_optional(const JsonObject& object, std::string_view key);
Read<JsonNode> json_field_required(const JsonObject& object, std::string_view key);
Read<JsonObject> json_object(const JsonNode& node);
Read<JsonObject> json_object_closed(const JsonNode& node, std::span<const std::string_view> allowed);
Read<JsonObject> json_object_closed(const JsonNode& node,
                                    std::initializer_list<std::string_view> allowed);
Read<std::string_view> json_string(const JsonNode& node);
Read<std::vector<JsonNode>> json_array(const JsonNode& node);
// The text read (a view into the tree), equal to one of the words.
Read<std::string_view> json_word(const JsonNode& node, std::span<const std::string_view> words);
Read<std::string_view> json_word(const JsonNode& node, std::initializer_list<std::string_view> words);
// The same reader answering with the matching word's position in the list.
Read<std::size_t> json_word_index(const JsonNode& node, std::span<const std::string_view> words);
Read<std::size_t> json_word_index(const JsonNode& node,
                                  std::initializer_list<std::string_view> words);
Read<double> json_number(const JsonNode& node);
Read<double> json_number_in_range(const JsonNode& node, double min, double max);
Read<bool> json_bool(const JsonNode& node);
Read<std::uint64_t> json_uint_in_range(const JsonNode& node, std::uint64_t min, std::uint64_t max);
// max counts Unicode scalar values, not bytes.
Read<std::string> json_text(const JsonNode& node, std::size_t max);
Read<std::string> json_name(const JsonNode& node, std::string_view label, std::size_t max);
// True when nothing is left of the text once white space (every character
// with the Unicode White_Space property) is trimmed from both ends.
bool json_text_is_blank(std::string_view text);

bool relative_path_shape_is_valid(std::string_view text);
bool relative_wav_path_is_valid(std::string_view text);

// Words as the messages list them: "a, b, c".
std::string words_joined(std::span<const std::string_view> words);

}  // namespace vorn
