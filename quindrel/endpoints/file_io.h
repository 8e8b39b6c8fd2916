// Reading a bounded file (files are replaced through quindrel::files::write_atomically).
// Blocking (file system): called under the endpoints' lock, as saves must not interleave.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quindrel/endpoints/error.h"

namespace quindrel::endpoints {

// The file's bytes; none when it does not exist; Unreadable when it cannot be read or
// holds more than `cap` bytes.
Result<std::optional<std::string>> read_bounded(const std::filesystem::path& path, size_t cap);

}  // namespace quindrel::endpoints
