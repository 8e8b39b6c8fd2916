/*
 * Looks through launch arguments for a link, trimming views into the caller's strings so that only
 * the match is copied.
 */
#include "quindrel/links/links.h"

namespace quindrel::links {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<std::string> link_in(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    while (!a.empty() && is_space(a.front())) a.remove_prefix(1);
    while (!a.empty() && is_space(a.back())) a.remove_suffix(1);
    while (!a.empty() && a.front() == '"') a.remove_prefix(1);
    while (!a.empty() && a.back() == '"') a.remove_suffix(1);
    // Too short for the prefix; a[k] below would run past the end.
    if (a.size() < 5) continue;
    bool match = true;
    for (size_t k = 0; k < 5; ++k) {
      char c = a[k];
      // Folds a copy of the character, so the returned link keeps its letter case.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != "nq://"[k]) match = false;
    }
    if (match) return std::string(a);
  }
  return std::nullopt;
}

}  // namespace quindrel::links
