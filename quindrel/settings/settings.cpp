#include "quindrel/settings/settings.h"

#include "util/utf8.h"

namespace quindrel::settings {

namespace {

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at i and its length; a broken sequence counts as one non-space byte.
std::pair<char32_t, size_t> decode_at(const std::string& s, size_t i) {
  const auto q = nq::util::utf8::next(s, i, nq::util::utf8::Rule::Shape);
  return {q.code, q.length};
}

}  // namespace

std::string trim_white_space(const std::string& s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [c, len] = decode_at(s, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  // Scan forward so multi-byte characters are seen whole; remember the end of the last
  // character that is not white space.
  size_t end = begin, i = begin;
  while (i < s.size()) {
    auto [c, len] = decode_at(s, i);
    i += len;
    if (!is_white_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

bool Proxy::is_set() const {
  return kind != ProxyKind::None && port != 0 && !trim_white_space(host).empty();
}

std::optional<rendezvous::ProxySettings> Proxy::settings() const {
  if (!is_set()) return std::nullopt;
  return rendezvous::ProxySettings{.host = trim_white_space(host),
                                   .username = username,
                                   .password = password,
                                   .port = port,
                                   .socks5 = kind == ProxyKind::Socks5};
}

}  // namespace quindrel::settings
