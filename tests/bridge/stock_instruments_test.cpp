#include "bridge/src/stock_instruments.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vorn {
namespace {

TEST(StockInstruments, TableFunctionsAnswerInsideAndOutsideTheTable) {
  EXPECT_EQ(instrument_count(), 11u);
  struct NameCase { std::uint32_t i; const char* name; };
  const NameCase names[] = {{0, "Piano"}, {1, "Zerir 77"}, {8, "Analog synth"}, {10, "Star Saw"},
                            {11, ""}, {0xFFFFFFFFu, ""}};
  for (const auto& c : names) EXPECT_STREQ(instrument_name(c.i), c.name) << c.i;

  struct ControlCase { std::uint32_t i, c; const char* name; float value; };
  const ControlCase controls[] = {
      {0, 0, "Muffled to open", 0.5f},   {0, 4, "Tape", 0.4f},
      {8, 3, "Glide (one note at a time)", 0.0f},
      {9, 3, "Section", 0.67f},          {10, 0, "Dark to bright", 0.42f},
      {11, 0, "", 0.5f},                 {0, 5, "", 0.5f},
      {10, 5, "", 0.5f},                 {0xFFFFFFFFu, 0xFFFFFFFFu, "", 0.5f},
  };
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
    EXPECT_EQ(row.name.size, std::strlen(row.name.text) + 1) << i;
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
