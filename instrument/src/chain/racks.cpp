// The body and the two racks: their texts, axes and chain arrays.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>
#include <utility>

#include "instrument/src/chain/compiled.h"

namespace vorn {
namespace {

// Both key lists are closed: json_object_closed is given them as the full set of fields that a
// rack or a body may have.
constexpr std::string_view rack_keys[] = {"name",      "description", "words",
                                          "character", "axes",        "chain"};
constexpr std::string_view body_keys[] = {"description", "chain"};

// Characters, not bytes: the parser has checked the UTF-8.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // Bytes of the form 10xxxxxx continue a character and are skipped, so a two-byte letter such
    // as 0xC3 0xA9 counts once.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Checks the text without storing it. As in the other readers here that return an optional
// Diagnostic, an empty result means success.
std::optional<Diagnostic> rack_text_field_read(const JsonNode& node, std::size_t max) {
  auto text = json_string(node);
  if (!text) return std::move(text).error();
  if (character_count(*text) > max) {
    return Diagnostic{node.path, "longer than " + std::to_string(max) + " characters",
                      DiagnosticKind::OutOfRange};
  }
  return std::nullopt;
}

// 1 to 24 characters, each lowercase (a-z or Unicode Lowercase), a digit, a
// space or '-'.
bool rack_word_is_valid(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::size_t count = 0;
  while (i < length) {
    UChar32 c;
    // Decodes one character and moves i past it; ill-formed bytes give a negative c.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
    const bool good = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
                      u_hasBinaryProperty(c, UCHAR_LOWERCASE);
    // The count rises only for a good character, and the 25th fails. An empty word passes the loop
    // and is refused by the return below.
    if (!good || ++count > 24) return false;
  }
  return count >= 1;
}

std::optional<Diagnostic> rack_words_read(const JsonNode& node) {
  auto elements = json_array(node);
  if (!elements) return std::move(elements).error();
  if (elements->size() > 8) {
    return Diagnostic{node.path, "at most 8 words", DiagnosticKind::OutOfRange};
  }
  // Holds views of the words accepted so far. With at most 8 of them a plain search is enough, and
  // the comparison is exact, byte for byte.
  std::vector<std::string_view> seen;
  for (const JsonNode& element : *elements) {
    auto word = json_string(element);
    if (!word) return std::move(word).error();
    if (!rack_word_is_valid(*word)) {
      return Diagnostic{element.path, "a word is 1-24 lowercase characters",
                        DiagnosticKind::WrongType};
    }
    for (std::string_view earlier : seen) {
      if (earlier == *word) {
        std::string message = "'";
        message += *word;
        message += "' is listed twice";
        return Diagnostic{element.path, std::move(message), DiagnosticKind::Duplicate};
      }
    }
    seen.push_back(*word);
  }
  return std::nullopt;
}

// All three fields are optional, and the first failure is the one reported. The text is only
// checked; nothing is kept from it.
std::optional<Diagnostic> rack_text_read(const JsonObject& rack) {
  if (auto name = json_field_optional(rack, "name")) {
    if (auto failure = rack_text_field_read(*name, 48)) return failure;
  }
  if (auto description = json_field_optional(rack, "description")) {
    if (auto failure = rack_text_field_read(*description, 280)) return failure;
  }
  if (auto words = json_field_optional(rack, "words")) return rack_words_read(*words);
  return std::nullopt;
}

std::optional<Diagnostic> rack_character_read(const JsonNode& node) {
  auto text = json_string(node);
  if (!text) return std::move(text).error();
  const std::string_view t = *text;
  // The empty test comes first because t[0] is read after it. Size in bytes equals the character
  // count here, since only ASCII passes. "warm_2" is accepted; "2warm" fails on its first
  // character.
  bool good = !t.empty() && t.size() <= 64 && t[0] >= 'a' && t[0] <= 'z';
  for (std::size_t i = 1; good && i < t.size(); ++i) {
    const char c = t[i];
    good = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  if (good) return std::nullopt;
  return Diagnostic{node.path,
                    "id must be 1-64 characters of a-z, 0-9, _ and -, starting with a letter",
                    DiagnosticKind::WrongType};
}

// Each axis falls back to the middle on its own: {"x": 0.2} gives 0.2, 0.5, and no axes field
// gives 0.5, 0.5.
Read<Rack> axes_read(std::uint8_t index, const JsonObject& rack) {
  Rack out{index, 0.5, 0.5};
  auto node = json_field_optional(rack, "axes");
  if (!node) return out;
  auto axes = json_object_closed(*node, {"x", "y"});
  if (!axes) return std::move(axes).error();
  if (auto x = json_field_optional(*axes, "x")) {
    auto v = json_number_in_range(*x, 0, 1);
    if (!v) return std::move(v).error();
    out.x = *v;
  }
  if (auto y = json_field_optional(*axes, "y")) {
    auto v = json_number_in_range(*y, 0, 1);
    if (!v) return std::move(v).error();
    out.y = *v;
  }
  return out;
}

// The elements of one chain array, after the block limit is checked.
std::optional<Diagnostic> chain_blocks_read(ChainContext& context, std::uint8_t rack,
                                            const JsonNode& node) {
  auto elements = json_array(node);
  if (!elements) return std::move(elements).error();
  // The limit covers the body and both racks together, because they all add to one context. With
  // 20 blocks already held, an array of 5 makes 25 and is refused before any of its elements is
  // read.
  if (elements->size() + context.blocks.size() > max_chain_blocks) {
    return Diagnostic{node.path, "a bus chain holds at most 24 blocks", DiagnosticKind::OutOfRange};
  }
  // Taken once before the loop, so each element is given the same starting index: the place where
  // this array's blocks begin in the shared list.
  const std::uint64_t first = context.blocks.size();
  for (const JsonNode& element : *elements) {
    if (auto failure = chain_block_read(context, rack, element, first)) return failure;
  }
  return std::nullopt;
}

// The rack is recorded only after all its blocks have been read, so a failed chain leaves no entry
// in context.racks.
std::optional<Diagnostic> chain_list_read(ChainContext& context, const Rack& rack,
                                          const JsonNode& node) {
  if (auto failure = chain_blocks_read(context, rack.rack, node)) return failure;
  context.racks.push_back(rack);
  return std::nullopt;
}

}  // namespace

// Any number other than rack_environment is named as the attitude; there is no error case.
std::string_view rack_name(std::uint8_t rack) {
  return rack == rack_environment ? "environment" : "attitude";
}

std::string_view rack_phrase(std::uint8_t rack) {
  return rack == rack_environment ? "where it lives" : "how it is treated";
}

// Starts a context in which expressions can name x and y and the document's macros.
ChainContext chain_context_new(std::span<const ScopeName> names,
                               std::span<const MacroSpec> macros) {
  ChainContext context;
  context.names.push_back(ScopeName{"x", var_x});
  context.names.push_back(ScopeName{"y", var_y});
  // Only macros: named values are not chain inputs.
  for (const ScopeName& n : names) {
    // Eight variables from var_macro0 on, the same eight that chain_params_eval fills from the
    // macro inputs.
    if (n.variable >= var_macro0 && n.variable < var_macro0 + 8) context.names.push_back(n);
  }
  context.macros = macros;
  return context;
}

std::optional<Diagnostic> body_read(ChainContext& context, const JsonNode& node) {
  auto body = json_object_closed(node, std::span<const std::string_view>(body_keys));
  if (!body) return std::move(body).error();
  if (auto description = json_field_optional(*body, "description")) {
    auto text = json_text(*description, 280);
    if (!text) return std::move(text).error();
  }
  auto chain = json_field_required(*body, "chain");
  if (!chain) return std::move(chain).error();
  // Body blocks are filed under the attitude rack, but no Rack is recorded, since a body has no
  // axes. It goes straight to chain_blocks_read for that reason.
  return chain_blocks_read(context, rack_attitude, *chain);
}

// The chain comes last because it is the only step that changes the context: a bad name, character
// or axis is reported with the context untouched. The axes must be read before it, as they form
// the Rack that chain_list_read records.
std::optional<Diagnostic> rack_read(ChainContext& context, std::uint8_t rack,
                                    const JsonNode& node) {
  auto object = json_object_closed(node, std::span<const std::string_view>(rack_keys));
  if (!object) return std::move(object).error();
  if (auto failure = rack_text_read(*object)) return failure;
  if (auto character = json_field_optional(*object, "character")) {
    if (auto failure = rack_character_read(*character)) return failure;
  }
  auto axes = axes_read(rack, *object);
  if (!axes) return std::move(axes).error();
  // The field must be present, but the array may be empty; the rack and its axes are then still
  // recorded.
  auto chain = json_field_required(*object, "chain");
  if (!chain) return std::move(chain).error();
  return chain_list_read(context, *axes, *chain);
}

}  // namespace vorn
