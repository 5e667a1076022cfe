// The compiled-in instrument documents: the stock instruments by id and the
// family definitions by name. Pure lookups over constant data, safe on any
// thread; the texts live as long as the program.
#pragma once
#include <optional>
#include <string_view>

namespace vorn {

// The text whose key equals id byte for byte; none otherwise.
std::optional<std::string_view> builtin_instrument_json(std::string_view id);
std::optional<std::string_view> builtin_family_json(std::string_view name);

}  // namespace vorn
