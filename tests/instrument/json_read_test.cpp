/*
 * Exercises the JSON parse wrapper, the typed readers layered over it and the diagnostics they
 * return. Each test parses or builds a Json value, wraps its address and a path in a JsonNode and
 * hands that node to a reader, which gives back either the value or a Diagnostic. Readers that
 * return child nodes extend the path as they go down, so exact path text is tested along with
 * exact message text. A node only points at its Json, so the value stays in a named local for as
 * long as its nodes are in use.
 */
#include "instrument/src/compile/json_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vorn {
namespace {

// A function that returns a value cannot use the ASSERT macros, so a failed parse is recorded as a
// non-fatal failure and a null Json is returned. The calling test then runs on with null, and its
// later checks may fail as a consequence.
Json parse(const std::string& text) {
  auto r = json_parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : Json();
}

// The node stores the address of v. A temporary would bind to this reference and leave the pointer
// dangling once the full expression ends, so callers pass a named value.
JsonNode at(const Json& v, std::string path = "$") { return JsonNode{&v, std::move(path)}; }

// Path, message and kind are compared separately, so one run shows every part that differs. The
// kind goes through int, which lets a mismatch print as two numbers.
void expect_diag(const Diagnostic& d, const std::string& path, const std::string& message,
                 DiagnosticKind kind) {
  EXPECT_EQ(d.path, path);
  EXPECT_EQ(d.message, message);
  EXPECT_EQ(static_cast<int>(d.kind), static_cast<int>(kind));
}

TEST(JsonParse, KeepsTheParsersOwnFaultText) {
  auto bad = json_parse("{\"a\": }");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
  // The text must be exactly one document: a second value after the first is refused, and so is no
  // value at all, while white space on either side is accepted.
  EXPECT_FALSE(json_parse("1 2").ok());
  EXPECT_FALSE(json_parse("").ok());
  EXPECT_TRUE(json_parse(" {\"a\": [1, 2]} \n").ok());
}

TEST(JsonRead, FieldLookupAndMemberPaths) {
  Json root = parse(R"({"voice": {"sources": [{"type": "modal"}]}, "n": null})");
  auto obj = json_object(at(root));
  ASSERT_TRUE(obj.ok());

  // A missing required field is reported at the path it would have had, $.bus, and not at its
  // parent. The optional lookup of the same key returns empty with no diagnostic.
  auto bus = json_field_required(*obj, "bus");
  ASSERT_FALSE(bus.ok());
  expect_diag(bus.error(), "$.bus", "required field 'bus' is missing", DiagnosticKind::MissingField);
  EXPECT_FALSE(json_field_optional(*obj, "bus").has_value());

  // A member holding null is present; reading it as a number names null.
  auto n = json_field_optional(*obj, "n");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->path, "$.n");
  expect_diag(json_number(*n).error(), "$.n", "expected a number, found null",
              DiagnosticKind::WrongType);

  // Each lookup starts from the node that the step before returned, so the path grows from $.voice
  // to $.voice.sources and then, by array index, to $.voice.sources[0].
  auto voice = json_object(*json_field_required(*obj, "voice"));
  ASSERT_TRUE(voice.ok());
  auto sources = json_array(*json_field_required(*voice, "sources"));
  ASSERT_TRUE(sources.ok());
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ((*sources)[0].path, "$.voice.sources[0]");
  auto type = json_field_required(*json_object((*sources)[0]), "type");
  EXPECT_EQ(type->path, "$.voice.sources[0].type");

  Json macros = parse("[1, 2, {\"type\": 3}]");
  // The path given to the root node is just a prefix to which children append. A fragment parsed
  // on its own can therefore still report its place in a larger document.
  auto elems = json_array(at(macros, "$.macros"));
  ASSERT_TRUE(elems.ok());
  EXPECT_EQ((*elems)[2].path, "$.macros[2]");
  EXPECT_EQ(json_field_required(*json_object((*elems)[2]), "type")->path, "$.macros[2].type");
}

TEST(JsonRead, ClosedObjectReportsSmallestUnknownKey) {
  // Text order b, z, c: the walk is in byte order, so c is met before z.
  Json v = parse(R"({"b": 1, "z": 2, "c": 3})");
  // Here b is allowed while c and z are not. One diagnostic comes back, for the first unknown key
  // met, and its path points at the key itself while the message lists the allowed names in the
  // order given.
  auto r = json_object_closed(at(v, "$.x"), {"a", "b"});
  ASSERT_FALSE(r.ok());
  expect_diag(r.error(), "$.x.c", "unknown field 'c' (allowed: a, b)", DiagnosticKind::UnknownField);

  // Byte order, not locale order: "Z" (0x5A) sorts before "a".
  Json w = parse(R"({"a": 1, "Z": 2, "é": 3})");
  EXPECT_EQ(json_object_closed(at(w), {"a"}).error().message, "unknown field 'Z' (allowed: a)");
  // In UTF-8 é starts with byte 0xC3, above z at 0x7A, so zz is met first although it comes later
  // in the text.
  Json w2 = parse(R"({"a": 1, "é": 3, "zz": 4})");
  EXPECT_EQ(json_object_closed(at(w2), {"a"}).error().path, "$.zz");

  Json one = parse(R"({"k": 1})");
  // With nothing allowed any key is unknown, and the brackets in the message stay with an empty
  // list between them.
  EXPECT_EQ(json_object_closed(at(one), {}).error().message, "unknown field 'k' (allowed: )");
  // The allowed names may also come from an array. The key q is listed but absent from the object,
  // and that is no error: closing an object limits its keys without requiring them.
  static constexpr std::string_view allowed[] = {"k", "q"};
  EXPECT_TRUE(json_object_closed(at(one), allowed).ok());
  Json arr = parse("[]");
  expect_diag(json_object_closed(at(arr), allowed).error(), "$", "expected an object, found an array",
              DiagnosticKind::WrongType);
}

TEST(JsonRead, KindNamesInWrongTypeMessages) {
  struct Case {
    const char* text;
    const char* kind;
  };
  // Integers and fractions share the name "a number", so the message does not depend on how the
  // parser stored the value.
  const Case cases[] = {{"null", "null"},      {"true", "a boolean"}, {"12", "a number"},
                        {"-1.5", "a number"},  {"\"s\"", "a string"}, {"[1]", "an array"},
                        {"{}", "an object"}};
  for (const Case& c : cases) {
    Json v = parse(c.text);
    const std::string found = std::string(", found ") + c.kind;
    // Each guard skips the one reader that would accept the value. Null fits none of them and runs
    // through all five, while the other texts run through four.
    if (!v.is_string()) {
      EXPECT_EQ(json_string(at(v)).error().message, "expected a string" + found);
    }
    if (!v.is_array()) {
      EXPECT_EQ(json_array(at(v)).error().message, "expected an array" + found);
    }
    if (!v.is_object()) {
      EXPECT_EQ(json_object(at(v)).error().message, "expected an object" + found);
    }
    if (!v.is_number()) {
      EXPECT_EQ(json_number(at(v)).error().message, "expected a number" + found);
    }
    if (!v.is_boolean()) {
      EXPECT_EQ(json_bool(at(v)).error().message, "expected true or false" + found);
    }
  }
  Json t = parse("false");
  // The result is dereferenced, so this tests the stored false and not whether the read succeeded.
  EXPECT_FALSE(*json_bool(at(t)));
}

TEST(JsonRead, Words) {
  Json log = parse("\"log\"");
  auto r = json_word(at(log, "$.curve"), {"linear", "exponential"});
  ASSERT_FALSE(r.ok());
  expect_diag(r.error(), "$.curve", "'log' is not one of: linear, exponential",
              DiagnosticKind::WrongType);
  Json expo = parse("\"exponential\"");
  EXPECT_EQ(*json_word(at(expo), {"linear", "exponential"}), "exponential");
  // The index is the position in the list passed in, counted from 0, so "exponential" as the
  // second word gives 1. Reordering such a list changes the result.
  EXPECT_EQ(*json_word_index(at(expo), {"linear", "exponential"}), 1u);
  // Byte comparison: no case folding, no prefix match.
  Json upper = parse("\"Linear\"");
  EXPECT_FALSE(json_word(at(upper), {"linear"}).ok());
  Json num = parse("3");
  EXPECT_EQ(json_word(at(num), {"linear"}).error().message, "expected a string, found a number");
}

TEST(JsonRead, Numbers) {
  struct Case {
    const char* text;
    double min, max;
    bool ok;
    const char* message;
  };
  // Both ends belong to the range, so 0 and 1 pass for 0..=1. Messages print plain decimals
  // without an exponent, as -0.000001 shows. The last two rows are the largest unsigned and the
  // smallest signed 64-bit integer, which must convert to double and not be refused for being
  // stored as integers.
  const Case cases[] = {
      {"1.5", 0, 1, false, "1.5 is outside 0..=1"},
      {"1", 0, 1, true, ""},
      {"0", 0, 1, true, ""},
      {"-0.000001", 0, 1, false, "-0.000001 is outside 0..=1"},
      {"30000", 10, 24000, false, "30000 is outside 10..=24000"},
      {"18446744073709551615", 0, 1e30, true, ""},
      {"-9223372036854775808", -1e30, 0, true, ""},
  };
  for (const Case& c : cases) {
    Json v = parse(c.text);
    auto r = json_number_in_range(at(v, "$.n"), c.min, c.max);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // A wrong outcome is already reported above. Testing r as well keeps error() from being called
    // on a result that holds a value.
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().path, "$.n");
    }
  }
  // A number beyond the double range reads as an infinity and fails here, at
  // its own path; strings that look like one stay strings.
  for (const char* text : {R"({"s": "1e999", "n": 1e999})", R"({"s": "\"1e999", "n": -1E+400})",
                           R"({"s": "", "n": 1)" "000000000000000000000000000000000000000000000000"
                           "0000000000000000000000000000000000000000000000000000000000000000000000"
                           "0000000000000000000000000000000000000000000000000000000000000000000000"
                           "0000000000000000000000000000000000000000000000000000000000000000000000"
                           "000000000000000000000000000000000000000000000000000000000000}"}) {
    // The third text joins adjacent literals into a 1 followed by more than 308 zeros, an overflow
    // without any exponent. In all three the parse itself must succeed, and the quoted look-alikes
    // in "s", one with an escaped quote in front, must not be taken for the number.
    auto parsed = json_parse(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
    EXPECT_TRUE(parsed->at("s").is_string()) << text;
    expect_diag(json_number(JsonNode{&parsed->at("n"), "$.n"}).error(), "$.n",
                "number is not finite", DiagnosticKind::NotFinite);
  }
  // A number out of range early in the text must not hide a syntax fault after it: the parse still
  // fails, with the parser's own message.
  auto broken = json_parse("[1e400, ]");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
  // Built straight from doubles, with no text involved. The finite test comes before the range
  // test: HUGE_VAL is above 1, yet the kind is NotFinite and not OutOfRange.
  for (double bad : {HUGE_VAL, -HUGE_VAL, std::nan("")}) {
    Json v = bad;
    expect_diag(json_number_in_range(at(v, "$.n"), 0, 1).error(), "$.n", "number is not finite",
                DiagnosticKind::NotFinite);
  }
  Json neg = parse("-3");
  EXPECT_EQ(*json_number(at(neg)), -3.0);
}

TEST(JsonRead, UnsignedIntegers) {
  struct Case {
    const char* text;
    bool ok;
    const char* message;
    DiagnosticKind kind;
  };
  // The written form decides, not the value: 1.0 and 1e2 are whole numbers but parse as floating
  // point and are refused. The kind in the passing row is a filler that the loop does not read.
  const Case cases[] = {
      {"128", false, "128 is outside 0..=127", DiagnosticKind::OutOfRange},
      {"127", true, "", DiagnosticKind::OutOfRange},
      {"1.0", false, "expected a non-negative integer, found a number", DiagnosticKind::WrongType},
      {"3.0", false, "expected a non-negative integer, found a number", DiagnosticKind::WrongType},
      {"1e2", false, "expected a non-negative integer, found a number", DiagnosticKind::WrongType},
      {"-1", false, "expected a non-negative integer, found a number", DiagnosticKind::WrongType},
      {"true", false, "expected a non-negative integer, found a boolean", DiagnosticKind::WrongType},
  };
  for (const Case& c : cases) {
    Json v = parse(c.text);
    auto r = json_uint_in_range(at(v), 0, 127);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) expect_diag(r.error(), "$", c.message, c.kind);
  }
  // This is 2^64 - 1, beyond the signed range. It must come back exactly, which a detour through
  // double would prevent by rounding it to 2^64.
  Json max = parse("18446744073709551615");
  EXPECT_EQ(*json_uint_in_range(at(max), 1, UINT64_MAX), UINT64_MAX);
  Json zero = parse("0");
  EXPECT_EQ(json_uint_in_range(at(zero), 1, 4294967295u).error().message,
            "0 is outside 1..=4294967295");
}

TEST(JsonRead, TextCountsCharactersNotBytes) {
  std::string s24;
  for (int i = 0; i < 24; ++i) s24 += "\xC3\xA9";  // é, two bytes each
  Json v = std::string(s24);
  auto r = json_text(at(v), 24);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, s24);
  // One more character makes 25, which is 49 bytes. The 48 bytes above passed a limit of 24, so
  // the two checks together fix both the unit and the inclusive limit.
  Json v25 = s24 + "a";
  expect_diag(json_text(at(v25, "$.name"), 24).error(), "$.name", "text is longer than 24 characters",
              DiagnosticKind::OutOfRange);
  // The two escapes form a surrogate pair for U+1F3B9. With a limit of 1, counting escapes (2) or
  // bytes (4) would refuse it.
  Json emoji = parse("\"\\ud83c\\udfb9\"");  // one scalar value, four bytes
  EXPECT_TRUE(json_text(at(emoji), 1).ok());
  Json num = parse("1");
  EXPECT_EQ(json_text(at(num), 5).error().message, "expected a string, found a number");
}

TEST(JsonRead, Names) {
  // The last entry has 25 letters, one over the limit, and its 24-letter prefix appears among the
  // good names below.
  const char* bad[] = {"", "9a", "_a", "Ab", "a-b", "a b", "aé", "abcdefghijklmnopqrstuvwxy"};
  for (const char* text : bad) {
    Json v = std::string(text);
    // The second argument is the noun that opens the message and the third the longest length,
    // which the message prints as 1-24.
    auto r = json_name(at(v, "$.macros[0].name"), "macro name", 24);
    ASSERT_FALSE(r.ok()) << text;
    expect_diag(r.error(), "$.macros[0].name",
                std::string("macro name '") + text +
                    "' must be 1-24 characters of a-z, 0-9 and _, starting with a letter",
                DiagnosticKind::WrongType);
  }
  const char* good[] = {"a", "k1", "pad_x", "abcdefghijklmnopqrstuvwx"};
  for (const char* text : good) {
    Json v = std::string(text);
    auto r = json_name(at(v), "pad name", 24);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, text);
  }
  Json bright = "Bright";
  EXPECT_EQ(json_name(at(bright), "macro name", 24).error().message,
            "macro name 'Bright' must be 1-24 characters of a-z, 0-9 and _, starting with a letter");
}

TEST(JsonRead, RelativePaths) {
  struct Case {
    std::string text;
    bool shape;
    bool wav;
  };
  // A path has at most four segments, none of them empty or starting with a dot, so "a/b/c/d/e"
  // and "a//b" fail. The length limit is 200: 196 letters plus ".wav" pass, 197 do not. The wav
  // test adds an ending compared without regard to case, and it looks only at the very end, so
  // "x.wav.bak" has a valid shape but is no wav path.
  const std::vector<Case> cases = {
      {"kit/Snare_01.wav", true, true},
      {"A.WAV", true, true},
      {"a/b/c/d.Wav", true, true},
      {"a/b/c/d/e", false, false},
      {"", false, false},
      {"/a", false, false},
      {"a/", false, false},
      {"a//b", false, false},
      {"../a", false, false},
      {".hidden", false, false},
      {"a/.b.wav", false, false},
      {"a b.wav", false, false},
      {"kit/snare.aif", true, false},
      {".wav", false, false},
      {"x.wav.bak", true, false},
      {std::string(196, 'a') + ".wav", true, true},
      {std::string(197, 'a') + ".wav", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relative_path_shape_is_valid(c.text), c.shape) << c.text;
    EXPECT_EQ(relative_wav_path_is_valid(c.text), c.wav) << c.text;
  }
}

TEST(Diagnostic, Constructors) {
  Json v = 1;
  const JsonNode node = at(v, "$.voice");
  expect_diag(diagnostic_new("$.a", "m", DiagnosticKind::Duplicate), "$.a", "m",
              DiagnosticKind::Duplicate);
  expect_diag(diagnostic_at_node(node, "m2", DiagnosticKind::TooMany), "$.voice", "m2",
              DiagnosticKind::TooMany);
  // The note is appended to the message in brackets, the path is kept, and the kind changes from
  // WrongType to Unsupported.
  auto noted = diagnostic_unsupported_note(
      diagnostic_new("$.voice.sources[0].type", "'x' is not one of: modal", DiagnosticKind::WrongType),
      "a modal voice compiles modal, partials and bowed sources");
  expect_diag(noted, "$.voice.sources[0].type",
              "'x' is not one of: modal (a modal voice compiles modal, partials and bowed sources)",
              DiagnosticKind::Unsupported);
  // Only the path is replaced. Message and kind come from the diagnostic passed in, so the note
  // added above is still there.
  expect_diag(diagnostic_with_new_path("$.b", noted), "$.b", noted.message,
              DiagnosticKind::Unsupported);
}

}  // namespace
}  // namespace vorn
