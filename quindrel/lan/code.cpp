/*
 * Turns a fingerprint's link text into the bare upper-case peer code and works out the pause
 * before listening again.
 */
#include "quindrel/lan/code.h"

#include <algorithm>
#include <string_view>

namespace quindrel::lan {

std::string code_of(const nq::identity::Fingerprint& fingerprint) {
  const std::string uri = fingerprint.uri();
  std::string_view rest = uri;
  while (rest.starts_with("nq://")) rest.remove_prefix(5);
  std::string code;
  for (char c : rest) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (digit || upper) code.push_back(c);
    if (lower) code.push_back(static_cast<char>(c - 'a' + 'A'));
  }
  return code;
}

uint32_t relisten_delay_ms(uint32_t n) {
  // The shift stops at 5, where 32000 is cut to 30000; n = 0 gives 1000 and n = 4 gives 16000.
  return std::min<uint32_t>(1000u << std::min<uint32_t>(n, 5), 30000);
}

}  // namespace quindrel::lan
