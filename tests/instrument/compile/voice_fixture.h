// Small helpers for voice-section tests: JSON written with single quotes,
// nodes at their document paths, and one comparison of a diagnostic.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "instrument/src/compile/diagnostic.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/expr_slot.h"

namespace vorn::test {

// Single quotes stand for double quotes, so fixtures read as JSON.
inline Json json_of(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\'') c = '"';
  }
  auto r = json_parse(s);
  EXPECT_TRUE(r.ok()) << s;
  return r.ok() ? std::move(r).value() : Json();
}

inline JsonNode node_at(const Json& value, std::string path) {
  return JsonNode{&value, std::move(path)};
}

inline JsonObject object_at(const Json& value, std::string path) {
  return JsonObject{std::move(path), value.get_ptr<const Json::object_t*>()};
}

// A compile context with one macro "k1" (variable 14) and one value "click" (22).
inline ExprTable table_with_names() {
  ExprTable table;
  table.names.push_back(ScopeName{"k1", 14});
  table.names.push_back(ScopeName{"click", 22});
  return table;
}

struct DiagCase {
  const char* name;
  const char* json;
  const char* path;
  DiagnosticKind kind;
  const char* message;
};

inline void expect_diag(const Diagnostic& d, const DiagCase& c) {
  EXPECT_EQ(d.path, c.path) << c.name;
  EXPECT_EQ(static_cast<int>(d.kind), static_cast<int>(c.kind)) << c.name << ": " << d.message;
  EXPECT_EQ(d.message, c.message) << c.name;
}

}  // namespace vorn::test
