/*
 * Turns JSON text into a tree, then reads typed values out of it one node at a time. Before
 * parsing, numbers beyond the double range are swapped for zeros so the text still parses, and a
 * wrapping tree builder puts infinities in their place. The readers build on one another: the kind
 * of a node is checked first, then its contents, and child nodes carry a path extended from the
 * parent's. A reader that fails returns a Diagnostic with the path at fault, so a caller can stop
 * at the first problem.
 */
#include "instrument/src/compile/json_read.h"

#include <cmath>
#include <cstdlib>
#include <utility>
#include <exception>

#include "dsp/src/numeric.h"

namespace vorn {
namespace {

// Gives, for example, "expected a string, found a number". It names the kind the node really has,
// so it fits only after a kind test has failed.
Diagnostic expected_found(const JsonNode& node, std::string_view expected) {
  std::string message = "expected ";
  message += expected;
  message += ", found ";
  message += json_kind_name(*node.value);
  return Diagnostic{node.path, std::move(message), DiagnosticKind::WrongType};
}


// Takes the numbers as text so the double and integer readers share one wording: 12, 0 and 10 give
// "12 is outside 0..=10", where both bounds are allowed values.
std::string out_of_range(const std::string& value, const std::string& min, const std::string& max) {
  return value + " is outside " + min + "..=" + max;
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }

}  // namespace

namespace {

// The ordinals (in document order among all number tokens) of the numbers
// beyond the double range, with their sign; each is blanked in `text` to a
// "0" and spaces so positions in later messages stay the same.
struct OverflowNumbers {
  std::vector<std::pair<std::size_t, bool>> numbers;  // ordinal, negative
};

// Scans the raw text without judging its grammar, which is left to the parser. The ordinal counts
// number tokens outside strings, in the order the parser will report them, so OverflowSax can find
// the same numbers by counting its callbacks. In [1, -1e999, 2] the middle token is recorded with
// ordinal 1 and as negative.
OverflowNumbers overflow_numbers_blank(std::string& text) {
  OverflowNumbers out;
  std::size_t ordinal = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // Digits inside a string must not be counted. A backslash skips the character after it, so
      // an escaped quote doesn't end the string; with no closing quote, i runs past the end and
      // the outer loop stops.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && (is_digit(text[end]) || text[end] == '-' || text[end] == '+' ||
                                 text[end] == '.' || text[end] == 'e' || text[end] == 'E')) {
      ++end;
    }
    const std::string token = text.substr(i, end - i);
    const double value = std::strtod(token.c_str(), nullptr);
    // A token starts with a digit or a minus and holds no letter but e or E, so an infinity here
    // can only come from overflow.
    if (std::isinf(value)) {
      out.numbers.emplace_back(ordinal, value < 0);
      // One digit and spaces keep the length and stay valid JSON: "1e999" becomes "0" and four
      // spaces.
      text[i] = '0';
      for (std::size_t k = i + 1; k < end; ++k) text[k] = ' ';
    }
    // Goes up for ordinary numbers too, because count_ in OverflowSax also advances for each
    // number.
    ++ordinal;
    i = end;
  }
  return out;
}

// Builds the tree as nlohmann's own builder does, except that the blanked
// numbers become infinities.
class OverflowSax {
 public:
  // The false turns off exceptions in the wrapped builder, so a syntax fault comes back as a false
  // return with its text in error_. The overflow list is held by reference and must outlive this
  // object.
  OverflowSax(Json& root, const OverflowNumbers& overflow)
      : dom_(root, false), overflow_(overflow) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  // The three number callbacks must each call infinite() exactly once, since that call advances
  // the count. A blanked number arrives as a plain 0, thus through number_unsigned; the other two
  // still have to count to stay in step.
  bool number_integer(Json::number_integer_t v) {
    return infinite() ? inf() : dom_.number_integer(v);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return infinite() ? inf() : dom_.number_unsigned(v);
  }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return infinite() ? inf() : dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    // Keeps the text now, because json_parse asks for it only after parsing has ended.
    error_ = e.what();
    return dom_.parse_error(position, token, e);
  }

  const std::string& error() const { return error_; }

 private:
  // More than a test: it moves on to the next ordinal and sets negative_ for the inf() call that
  // follows. A second call for the same number would shift the match for the rest of the text.
  bool infinite() {
    const std::size_t ordinal = count_++;
    negative_ = false;
    for (const auto& [n, negative] : overflow_.numbers) {
      if (n == ordinal) {
        negative_ = negative;
        return true;
      }
    }
    return false;
  }
  // Stores the infinity as a double, so json_uint_in_range refuses it by kind and json_number by
  // its finiteness test.
  bool inf() {
    const double v = negative_ ? -HUGE_VAL : HUGE_VAL;
    return dom_.number_float(v, Json::string_t());
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const OverflowNumbers& overflow_;
  std::size_t count_ = 0;
  bool negative_ = false;
  std::string error_;
};

}  // namespace

Result<Json, std::string> json_parse(std::string_view text) {
  // A number beyond the double range reads as an infinity, refused later as
  // not finite at its own path instead of failing the whole text.
  std::string copy(text);
  const OverflowNumbers overflow = overflow_numbers_blank(copy);
  // The custom builder is needed only when a number was blanked; other text goes straight to
  // nlohmann's own parse below.
  if (!overflow.numbers.empty()) {
    Json root;
    OverflowSax sax(root, overflow);
    if (!Json::sax_parse(copy.begin(), copy.end(), &sax) || root.is_discarded()) {
      return sax.error();
    }
    return root;
  }
  // nlohmann describes a fault only through its exception; keep that text and
  // turn it into a value here.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return std::string(e.what());
  }
}

// The three ways nlohmann stores a number share one name, since a message speaks of JSON kinds and
// not of storage. Kinds without a case of their own fall to "null".
const char* json_kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "null";
  }
}

// The key goes in unescaped, so key "a.b" under "x" gives "x.a.b", just like two nested members.
// Paths are for messages; values are reached through the node's pointer.
std::string json_member_path(std::string_view path, std::string_view key) {
  std::string out;
  out.reserve(path.size() + 1 + key.size());
  out += path;
  out += '.';
  out += key;
  return out;
}

std::string json_element_path(std::string_view path, std::size_t index) {
  std::string out(path);
  out += '[';
  out += std::to_string(index);
  out += ']';
  return out;
}

JsonNode json_member_node(std::string_view parent_path, std::string_view key, const Json& value) {
  return JsonNode{&value, json_member_path(parent_path, key)};
}

// The nodes point at the elements themselves, so growing the array afterwards could leave them
// dangling. The third element of "macros" gets the path "macros[2]".
std::vector<JsonNode> json_array_nodes(const Json::array_t& elements, std::string_view path) {
  std::vector<JsonNode> out;
  out.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    out.push_back(JsonNode{&elements[i], json_element_path(path, i)});
  }
  return out;
}

Diagnostic diagnostic_at_node(const JsonNode& node, std::string message, DiagnosticKind kind) {
  return Diagnostic{node.path, std::move(message), kind};
}

// Only an absent key gives nullopt. A member written as null is returned as a node, and the typed
// reader it is passed to then reports "found null".
std::optional<JsonNode> json_field_optional(const JsonObject& object, std::string_view key) {
  auto it = object.members->find(key);
  if (it == object.members->end()) return std::nullopt;
  return JsonNode{&it->second, json_member_path(object.path, key)};
}

// The path in the error is the one the missing field would have had, not the path of the enclosing
// object.
Read<JsonNode> json_field_required(const JsonObject& object, std::string_view key) {
  if (auto node = json_field_optional(object, key)) return std::move(*node);
  std::string message = "required field '";
  message += key;
  message += "' is missing";
  return Diagnostic{json_member_path(object.path, key), std::move(message),
                    DiagnosticKind::MissingField};
}

Read<JsonObject> json_object(const JsonNode& node) {
  if (!node.value->is_object()) return expected_found(node, "an object");
  // The kind test above guarantees a real pointer here; get_ptr gives null for a value of another
  // kind.
  return JsonObject{node.path, node.value->get_ptr<const Json::object_t*>()};
}

// Looks only for fields outside the list. A listed field that is absent passes here and is left to
// json_field_required.
Read<JsonObject> json_object_closed(const JsonNode& node, std::span<const std::string_view> allowed) {
  auto object = json_object(node);
  if (!object) return object;
  // The map walks keys in ascending byte order, so the smallest unknown key
  // is the one reported.
  for (const auto& [key, value] : *object->members) {
    bool known = false;
    for (std::string_view a : allowed) {
      if (a == key) {
        known = true;
        break;
      }
    }
    if (!known) {
      std::string message = "unknown field '" + key + "' (allowed: " + words_joined(allowed) + ")";
      return Diagnostic{json_member_path(node.path, key), std::move(message),
                        DiagnosticKind::UnknownField};
    }
  }
  return object;
}

Read<JsonObject> json_object_closed(const JsonNode& node,
                                    std::initializer_list<std::string_view> allowed) {
  return json_object_closed(node, std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

Read<std::string_view> json_string(const JsonNode& node) {
  if (!node.value->is_string()) return expected_found(node, "a string");
  return std::string_view(*node.value->get_ptr<const Json::string_t*>());
}

Read<std::vector<JsonNode>> json_array(const JsonNode& node) {
  if (!node.value->is_array()) return expected_found(node, "an array");
  return json_array_nodes(*node.value->get_ptr<const Json::array_t*>(), node.path);
}

// Compares byte for byte, so case matters, and a word listed twice gives its first position. Text
// outside the list has the same WrongType kind as a node that isn't a string.
Read<std::size_t> json_word_index(const JsonNode& node, std::span<const std::string_view> words) {
  auto text = json_string(node);
  if (!text) return std::move(text).error();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == *text) return i;
  }
  std::string message = "'";
  message += *text;
  message += "' is not one of: ";
  message += words_joined(words);
  return Diagnostic{node.path, std::move(message), DiagnosticKind::WrongType};
}

Read<std::size_t> json_word_index(const JsonNode& node,
                                  std::initializer_list<std::string_view> words) {
  return json_word_index(node, std::span<const std::string_view>(words.begin(), words.size()));
}

// Returns the node's own text and not words[*index], so the result depends on the tree alone and
// the word list may be a temporary.
Read<std::string_view> json_word(const JsonNode& node, std::span<const std::string_view> words) {
  auto index = json_word_index(node, words);
  if (!index) return std::move(index).error();
  return std::string_view(*node.value->get_ptr<const Json::string_t*>());
}

Read<std::string_view> json_word(const JsonNode& node,
                                 std::initializer_list<std::string_view> words) {
  return json_word(node, std::span<const std::string_view>(words.begin(), words.size()));
}

Read<double> json_number(const JsonNode& node) {
  const Json& v = *node.value;
  double x;
  // Integers are read in their own 64-bit type and then converted, so beyond 2^53 they may round:
  // 9007199254740993 becomes 9007199254740992.
  switch (v.type()) {
    case Json::value_t::number_unsigned:
      x = static_cast<double>(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_integer:
      x = static_cast<double>(v.get<std::int64_t>());
      break;
    case Json::value_t::number_float:
      x = v.get<double>();
      break;
    default:
      return expected_found(node, "a number");
  }
  if (!std::isfinite(x)) {
    return Diagnostic{node.path, "number is not finite", DiagnosticKind::NotFinite};
  }
  return x;
}

Read<double> json_number_in_range(const JsonNode& node, double min, double max) {
  auto x = json_number(node);
  if (!x) return x;
  // Both bounds are accepted. The negated form also refuses when a bound is NaN, where testing x <
  // min || x > max would let the number through.
  if (!(min <= *x && *x <= max)) {
    return Diagnostic{node.path,
                      out_of_range(format_number(*x), format_number(min), format_number(max)),
                      DiagnosticKind::OutOfRange};
  }
  return x;
}

Read<bool> json_bool(const JsonNode& node) {
  if (!node.value->is_boolean()) return expected_found(node, "true or false");
  return node.value->get<bool>();
}

Read<std::uint64_t> json_uint_in_range(const JsonNode& node, std::uint64_t min,
                                       std::uint64_t max) {
  // Goes by how the number was written: 3 passes, while -3 and 3.0 are refused as WrongType. So is
  // an integer too large for 64 bits, which nlohmann stores as a double.
  if (!node.value->is_number_unsigned()) return expected_found(node, "a non-negative integer");
  const std::uint64_t x = node.value->get<std::uint64_t>();
  if (x < min || x > max) {
    return Diagnostic{node.path,
                      out_of_range(std::to_string(x), std::to_string(min), std::to_string(max)),
                      DiagnosticKind::OutOfRange};
  }
  return x;
}

Read<std::string> json_text(const JsonNode& node, std::size_t max) {
  auto text = json_string(node);
  if (!text) return std::move(text).error();
  // The parser has checked the UTF-8; every byte that is not a continuation
  // byte starts one scalar value.
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx. In "é", stored as C3 A9, C3 is counted and A9 is
  // not, so the text has length 1.
  for (unsigned char c : *text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  if (count > max) {
    return Diagnostic{node.path, "text is longer than " + std::to_string(max) + " characters",
                      DiagnosticKind::OutOfRange};
  }
  return std::string(*text);
}

// Decodes one character at a time and stops at the first that isn't white space. Empty text counts
// as blank, which macro_read_pole relies on to refuse an empty word.
bool json_text_is_blank(std::string_view text) {
  // The parser has checked the UTF-8, so each lead byte tells the length.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (i + length > text.size()) return false;
    // The mask keeps the payload bits of the lead byte: 7, 5, 4 or 3 bits for lengths 1 to 4. For
    // C2 A0 the lead gives 2, and (2 << 6) | 0x20 is 0xA0, the no-break space.
    char32_t c = lead & (0x7F >> (length == 1 ? 0 : length));
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    const bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
                       c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
                       c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    if (!space) return false;
    i += length;
  }
  return true;
}

Read<std::string> json_name(const JsonNode& node, std::string_view label, std::size_t max) {
  auto text = json_string(node);
  if (!text) return std::move(text).error();
  std::string_view t = *text;
  // The empty test must come before t[0]. Size is in bytes, which equals characters for a name
  // that passes, as only ASCII is accepted: "pad_2" is good, "2pad" and "Pad" are not.
  bool good = !t.empty() && t.size() <= max && is_lower(t[0]);
  for (std::size_t i = 1; good && i < t.size(); ++i) {
    good = is_lower(t[i]) || is_digit(t[i]) || t[i] == '_';
  }
  if (!good) {
    std::string message(label);
    message += " '";
    message += t;
    message += "' must be 1-" + std::to_string(max) +
               " characters of a-z, 0-9 and _, starting with a letter";
    return Diagnostic{node.path, std::move(message), DiagnosticKind::WrongType};
  }
  return std::string(t);
}

// Accepts one to four parts joined by '/', each made of ASCII letters, digits, '.', '_' and '-',
// and at most 200 bytes in all. Only the text is examined; the file system is not consulted.
bool relative_path_shape_is_valid(std::string_view text) {
  if (text.size() > 200) return false;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('/', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? end : end - start);
    // An empty part means empty text or a leading, trailing or doubled slash. Refusing a leading
    // dot rules out "." and ".." as well as names such as ".cache".
    if (part.empty() || part[0] == '.') return false;
    for (char c : part) {
      if (!(is_alpha(c) || is_digit(c) || c == '.' || c == '_' || c == '-')) return false;
    }
    if (++parts > 4) return false;
    if (end == std::string_view::npos) break;
    // After a trailing slash, start equals the text size; substr allows that and gives an empty
    // part, which the next turn refuses.
    start = end + 1;
  }
  return true;
}

bool relative_wav_path_is_valid(std::string_view text) {
  // The size test keeps size() - 4 from wrapping around. "kit/Kick.WAV" passes, while "kit/.wav"
  // already fails the shape rule because its last part starts with a dot.
  if (!relative_path_shape_is_valid(text) || text.size() < 4) return false;
  std::string_view tail = text.substr(text.size() - 4);
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return tail[0] == '.' && lower(tail[1]) == 'w' && lower(tail[2]) == 'a' && lower(tail[3]) == 'v';
}

// An empty list gives an empty string, and a single word stands without a comma.
std::string words_joined(std::span<const std::string_view> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += words[i];
  }
  return out;
}

}  // namespace vorn
