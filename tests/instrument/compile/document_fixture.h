// Small instrument documents for the document compiler's tests: one modal
// document without racks, changed per case with a JSON merge patch (a null
// member removes the key).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "instrument/src/compile/compiled_instrument.h"
#include "instrument/src/compile/controls.h"
#include "instrument/src/compile/diagnostic.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/compile/macros.h"
#include "instrument/src/compile/mod.h"

namespace vorn::fixture {

inline const char* base_document = R"({
  "format": "vorn.instrument/1",
  "id": "test-glass",
  "name": "Glass",
  "gm_program": 8,
  "license": "test",
  "voice": {
    "sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 0.5, "decay": 1.5}]}],
    "chain": [{"type": "lowpass", "cutoff": 8000}],
    "envelope": {"level": 1},
    "ends": "release"
  },
  "controls": {
    "attack": {"seconds": 0.002},
    "release": {"seconds": "release", "inverse": "heard"}
  },
  "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}]
})";

inline Json parse(const std::string& text) {
  auto r = json_parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : Json();
}

// The base document with the patch laid over it, as text.
inline std::string document(const std::string& patch) {
  Json doc = parse(base_document);
  doc.merge_patch(parse(patch));
  return doc.dump();
}

inline void expect_diagnostic(const Diagnostic& d, const std::string& path, DiagnosticKind kind,
                              const std::string& message, const std::string& label) {
  EXPECT_EQ(d.path, path) << label;
  EXPECT_EQ(static_cast<int>(d.kind), static_cast<int>(kind)) << label << ": " << d.message;
  EXPECT_EQ(d.message, message) << label;
}

// The document level, macros, values, variations and controls of a document
// read into a record the way the compiler reads them; the voice and the bus
// stay at their defaults.
inline CompiledInstrument document_level_of_text(const std::string& text) {
  Json doc = parse(text);
  const JsonNode root_node{&doc, "$"};
  CompiledInstrument out;
  ExprTable table;
  auto root = json_object(root_node);
  EXPECT_TRUE(root.ok());
  if (!root.ok()) return out;
  auto meta = metadata_read(*root);
  EXPECT_TRUE(meta.ok()) << meta.error().message;
  if (!meta.ok()) return out;
  auto macros = macros_read(*root, table);
  EXPECT_TRUE(macros.ok()) << macros.error().message;
  if (!macros.ok()) return out;
  auto values = values_read(*root, *macros, table);
  EXPECT_TRUE(values.ok()) << values.error().message;
  if (!values.ok()) return out;
  auto variations = variations_read(*root, *macros, *values);
  EXPECT_TRUE(variations.ok()) << variations.error().message;
  if (!variations.ok()) return out;
  auto controls = controls_read(*root, table);
  EXPECT_TRUE(controls.ok()) << controls.error().message;
  if (!controls.ok()) return out;
  out.metadata = *meta;
  out.macros = *macros;
  out.values = *values;
  out.variations = *variations;
  out.controls = *controls;
  out.expressions = std::move(table.slots);
  return out;
}

inline CompiledInstrument document_level(const std::string& patch) {
  return document_level_of_text(document(patch));
}

}  // namespace vorn::fixture
