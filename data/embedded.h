// Compiled-in data files (documents, piano tables, the logo), found by their
// path below data/files. Safe from any thread: the bytes are constant.
#pragma once
#include <optional>
#include <string_view>

namespace vorn {
std::optional<std::string_view> embedded_file(std::string_view path);
}
