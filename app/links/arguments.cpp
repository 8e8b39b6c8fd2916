// The links in a launch's arguments, which another process wrote.
#include "app/links/links.h"
#include "quindrel/links/links.h"

namespace quindrel_desktop::links {

std::vector<std::string> bounded(std::span<const std::string> args) {
  std::vector<std::string> out;
  size_t total = 0;
  for (const auto& a : args) {
    if (out.size() == kMaxArgs || total + a.size() > kMaxArgBytes) break;
    total += a.size();
    out.push_back(a.size() > kMaxLinkArg && !out.empty() ? std::string() : a);
  }
  return out;
}

std::optional<std::string> link_in(std::span<const std::string> args) {
  return quindrel::links::link_in(bounded(args));
}

std::optional<std::string> scheme_url(std::span<const std::string> args) {
  if (args.size() != 2 || args[1].size() > kMaxLinkArg) return std::nullopt;
  std::string_view u = args[1];
  // A URL reader drops leading and trailing controls and blanks; none may stay inside.
  auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!u.empty() && edge(u.front())) u.remove_prefix(1);
  while (!u.empty() && edge(u.back())) u.remove_suffix(1);
  for (char c : u)
    if (edge(c) || c == 0x7f) return std::nullopt;
  if (u.size() < 3 || (u[0] | 0x20) != 'n' || (u[1] | 0x20) != 'q' || u[2] != ':')
    return std::nullopt;
  return "nq" + std::string(u.substr(2));
}

}  // namespace quindrel_desktop::links
