// The built-in "rhodes" document, changed per case, with its voice section
// compiled by the tine compiler alone: attack 0.002 s and release 0.7 s sit
// in slots 0 and 1 the way the document compiler puts its control slots
// first.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "instrument/src/compile/blocks/modulators.h"
#include "instrument/src/compile/builtin.h"
#include "instrument/src/compile/tine/compile.h"
#include "instrument/src/compile/tine/realize.h"

namespace vorn::test {

inline Json rhodes_document() {
  auto r = json_parse(*builtin_family_json("rhodes"));
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : Json();
}

inline Json json_text(const std::string& text) {
  std::string s = text;
  for (char& c : s) {
    if (c == '\'') c = '"';
  }
  auto r = json_parse(s);
  EXPECT_TRUE(r.ok()) << s;
  return r.ok() ? std::move(r).value() : Json();
}

struct TineDoc {
  Json root;
  ExprTable table;
  Read<TineVoiceSpec> spec = Diagnostic{};

  explicit TineDoc(const std::function<void(Json&)>& change = {}, double release = 0.7)
      : root(rhodes_document()) {
    if (change) change(root);
    expr_table_push_constant(table, "$.controls.attack.seconds", 0.002, value_range(0, 10));
    expr_table_push_constant(table, "$.controls.release.seconds", release, value_range(0, 30));
    const JsonObject object{"$", root.get_ptr<const Json::object_t*>()};
    auto modulators = blocks_read_modulators(object, table.names);
    if (!modulators) {
      spec = modulators.error();
      return;
    }
    const JsonObject voice{"$.voice", root["voice"].get_ptr<const Json::object_t*>()};
    spec = tine_compile(table, voice, *modulators);
  }

  Realized<TineNoteParams> realize(double velocity = 0.7, double key = 60,
                                   bool strict = false) const {
    RealizeInstrument instrument;
    instrument.table = table.slots;
    NoteContext note;
    note.key = key;
    note.velocity = velocity;
    return tine_realize(*spec, instrument, 48000.0, note, PlayerValues{}, strict);
  }
};

}  // namespace vorn::test
