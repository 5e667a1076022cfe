/*
 * Checks the stock instrument table through its lookup functions, row by row, and against the
 * built-in JSON documents. The row id links the two sides: it fetches the document text, which the
 * fixture compiles, and the result's id, name and macros are compared with the row. Row order
 * matters, because callers address instruments and controls by index. The tests only read the
 * table, so they can run in any order.
 */
#include "bridge/src/stock_instruments.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "instrument/src/compile/builtin.h"
#include "tests/instrument/compile/document_fixture.h"

namespace vorn {
namespace {

TEST(StockInstruments, TableFunctionsAnswerInsideAndOutsideTheTable) {
  EXPECT_EQ(instrument_count(), 11u);
  struct NameCase { std::uint32_t i; const char* name; };
  const NameCase names[] = {{0, "Piano"}, {1, "Zerir 77"}, {8, "Analog synth"}, {10, "Star Saw"},
                            {11, ""}, {0xFFFFFFFFu, ""}};
  // An index past the end must give an empty string and not null, which EXPECT_STREQ tells apart.
  for (const auto& c : names) EXPECT_STREQ(instrument_name(c.i), c.name) << c.i;

  struct ControlCase { std::uint32_t i, c; const char* name; float value; };
  const ControlCase controls[] = {
      {0, 0, "Muffled to open", 0.5f},   {0, 4, "Tape", 0.4f},
      {8, 3, "Glide (one note at a time)", 0.0f},
      {9, 3, "Section", 0.67f},          {10, 0, "Dark to bright", 0.42f},
      {11, 0, "", 0.5f},                 {0, 5, "", 0.5f},
      {10, 5, "", 0.5f},                 {0xFFFFFFFFu, 0xFFFFFFFFu, "", 0.5f},
  };
  // Either index out of range yields "" and 0.5. Since 0.5 is also the real default of control
  // 0/0, the name is what tells a miss from a hit.
  for (const auto& c : controls) {
    EXPECT_STREQ(control_name(c.i, c.c), c.name) << c.i << "/" << c.c;
    EXPECT_EQ(control_default(c.i, c.c), c.value) << c.i << "/" << c.c;
  }
}

TEST(StockInstruments, RowsAreConsistent) {
  // Ids are the keys of the built-in documents; the special behaviours key on three of them.
  const char* ids[] = {"vorn-piano", "vorn-phase-77", "vorn-electric-piano", "vorn-organ", "vorn-clav",
                       "vorn-bells", "vorn-waves", "vorn-bass", "vorn-synth", "vorn-strings",
                       "vorn-star-saw"};
  for (std::uint32_t i = 0; i < kStockInstrumentCount; ++i) {
    const auto& row = stock_instrument(i);
    EXPECT_EQ(row.id, ids[i]);
    // The size counts the terminating zero, so "Piano" has size 6.
    EXPECT_EQ(row.name.size, std::strlen(row.name.text) + 1) << i;
    // This compares addresses, not characters: the lookup must hand out the row's own text.
    EXPECT_EQ(row.name.text, instrument_name(i));
    for (std::uint32_t c = 0; c < 5; ++c) {
      EXPECT_EQ(row.controls[c].size, std::strlen(row.controls[c].text) + 1) << i << "/" << c;
      EXPECT_GT(row.controls[c].size, 1u);
      EXPECT_GE(row.defaults[c], 0.0f);
      EXPECT_LE(row.defaults[c], 1.0f);
    }
  }
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Each stock document agrees with its table row: the name the host shows, and
// the five controls as the document's macros (label and default, in order);
// Zerir 77 declares none, its controls move the racks and the release.
TEST(StockInstruments, DocumentsAgreeWithTheirRows) {
  for (std::uint32_t i = 0; i < kStockInstrumentCount; ++i) {
    const StockInstrument& row = stock_instrument(i);
    SCOPED_TRACE(std::string(row.id));
    auto text = builtin_instrument_json(row.id);
    ASSERT_TRUE(text.has_value());
    const CompiledInstrument doc = fixture::document_level_of_text(std::string(*text));
    EXPECT_EQ(doc.metadata.id, row.id);
    EXPECT_EQ(doc.metadata.name, row.name.text);
    // The row still has five labels here, so this case must leave before the macro count is
    // asserted.
    if (std::string(row.id) == "vorn-phase-77") {
      EXPECT_TRUE(doc.macros.empty());
      continue;
    }
    ASSERT_EQ(doc.macros.size(), 5u);
    const char* names[] = {"pad_x", "pad_y", "k1", "k2", "k3"};
    for (std::size_t c = 0; c < 5; ++c) {
      EXPECT_EQ(doc.macros[c].name, names[c]);
      EXPECT_EQ(doc.macros[c].label, row.controls[c].text) << c;
      // Narrowing comes first because 0.67 as a double does not equal 0.67f.
      EXPECT_EQ(static_cast<float>(doc.macros[c].default_value), row.defaults[c]) << c;
    }
  }
}

}  // namespace
}  // namespace vorn
