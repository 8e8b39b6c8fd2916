// Finds an "nq://" link among the program's arguments (a launch from a link).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quindrel::links {

// `args` starts with the program path, which is never taken. Each further argument is
// trimmed of white space, then of double quotes; the first that starts with "nq://" in any
// letter case is returned as it stands.
std::optional<std::string> link_in(const std::vector<std::string>& args);

}  // namespace quindrel::links
