// The eleven built-in instruments in their fixed order, with the names and
// defaults of their five controls. Constant data: any thread may call the
// table functions, and none of them needs an engine.
#pragma once
#include <cstdint>
#include <string_view>

namespace vorn {

// A NUL-terminated UTF-8 text; size counts the NUL.
struct TableText {
  const char* text;
  std::uint32_t size;
};

struct StockInstrument {
  std::string_view id;  // key of the built-in document; not NUL-terminated
  TableText name;
  TableText controls[5];  // 0, 1: pad axes X and Y; 2..4: the three knobs
  float defaults[5];      // each in 0..1
};

inline constexpr std::uint32_t kStockInstrumentCount = 11;

// Row i of the table; i must be below kStockInstrumentCount.
const StockInstrument& stock_instrument(std::uint32_t i);

std::uint32_t instrument_count();
// "" when i is out of range.
const char* instrument_name(std::uint32_t i);
// "" when i > 10 or c > 4.
const char* control_name(std::uint32_t i, std::uint32_t c);
// 0.5 when i > 10 or c > 4.
float control_default(std::uint32_t i, std::uint32_t c);

}  // namespace vorn
