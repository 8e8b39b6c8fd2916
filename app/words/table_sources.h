// The eleven tables' JSON texts, compiled in from ui/strings by the build.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "app/words/words.h"

namespace quindrel_desktop::words::detail {

// (code, JSON text) for every table file the build found.
std::span<const std::pair<std::string_view, std::string_view>> table_sources();

// One JSON object of texts (escapes allowed); anything else gives an empty table.
Table parse_table(std::string_view json_text);

}  // namespace quindrel_desktop::words::detail
