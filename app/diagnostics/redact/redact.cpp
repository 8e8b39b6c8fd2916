#include "app/diagnostics/redact/redact.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace quindrel_desktop::diagnostics {

namespace {

bool is_edge(char c) {
  return c == '"' || c == '(' || c == ')' || c == ',' || c == ';' || c == '[' || c == ']';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The identity codes' base-32 alphabet: digits and capitals without I, L, O and U.
bool is_code(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U');
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

bool ipv4(std::string_view host) {
  int parts = 0;
  for (;;) {
    const size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 || !all_digits(part)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// An IPv6 address with at least three colons, in brackets with an optional port, with an
// optional zone. `opened` says the word's opening bracket was cut off with the core's edge.
bool ipv6_written(std::string_view core, bool opened) {
  std::string_view a = core;
  if (!a.empty() && a.front() == '[') {
    a.remove_prefix(1);
    opened = true;
  }
  if (const size_t close = a.find(']'); close != std::string_view::npos) {
    if (!opened) return false;
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || rest.size() < 2 || !all_digits(rest.substr(1))))
      return false;
    a = a.substr(0, close);
  }
  if (const size_t pct = a.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == a.size()) return false;
    a = a.substr(0, pct);
  }
  if (std::count(a.begin(), a.end(), ':') < 3 || a.size() > 45) return false;
  const std::string z(a);
  in6_addr out;
  return inet_pton(AF_INET6, z.c_str(), &out) == 1;
}

}  // namespace

std::string redact_word(std::string_view word) {
  size_t b = 0, e = word.size();
  while (b < e && is_edge(word[b])) ++b;
  while (e > b && is_edge(word[e - 1])) --e;
  const std::string_view core = word.substr(b, e - b);
  auto replaced = [&](size_t from, std::string_view with) {
    std::string out(word.substr(0, from));
    out += with;
    out += word.substr(e);
    return out;
  };

  std::string_view body = core;
  if (body.size() >= 5 && body.substr(0, 5) == "nq://") body.remove_prefix(5);
  std::string compact;
  for (char c : body)
    if (c != '-') compact += c;
  if (compact.size() > 15 && std::all_of(compact.begin(), compact.end(), is_code))
    return replaced(b, "[address]");
  // A key's fingerprint written in hexadecimal identifies its owner as well as a code does.
  if (core.size() == 64 && std::all_of(core.begin(), core.end(), is_hex))
    return replaced(b, "[address]");

  std::string_view host = core;
  if (const size_t colon = core.rfind(':'); colon != std::string_view::npos) {
    const std::string_view before = core.substr(0, colon);
    if (before.find('.') != std::string_view::npos && all_digits(core.substr(colon + 1)))
      host = before;
  }
  if (ipv4(host)) return replaced(b, "[ip]");
  if (std::count(core.begin(), core.end(), ':') >= 3 &&
      std::all_of(core.begin(), core.end(), [](char c) { return is_hex(c) || c == ':'; }))
    return replaced(b, "[ip]");
  // Bracketed with a port, mapped or zoned forms: the opening bracket goes with the address.
  const bool opened = b > 0 && word[b - 1] == '[';
  if (ipv6_written(core, opened)) {
    const bool bracketed = opened && core.find(']') != std::string_view::npos;
    return replaced(bracketed ? b - 1 : b, "[ip]");
  }
  return std::string(word);
}

std::string redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const bool final_lf = !text.empty() && text.back() == '\n';
  if (final_lf) text.remove_suffix(1);
  if (text.empty() && !final_lf) return out;
  for (bool first_line = true;; first_line = false) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A line written with CR LF, perhaps more than once, loses every carriage return at its end.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first_line) out += '\n';
    for (bool first_word = true;; first_word = false) {
      const size_t sp = line.find(' ');
      if (!first_word) out += ' ';
      out += redact_word(line.substr(0, sp));
      if (sp == std::string_view::npos) break;
      line.remove_prefix(sp + 1);
    }
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  if (final_lf) out += '\n';
  return out;
}

}  // namespace quindrel_desktop::diagnostics
