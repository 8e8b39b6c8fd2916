// Fuzzes the reading of an upload as the page sends it: header lines "name: value", an empty
// line, then the body's bytes (a first byte 'J' makes the body JSON instead).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/chats/commands.h"
#include "tests/support/fuzz_check.h"

namespace command = quindrel_desktop::commands;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool json = !in.empty() && in.front() == 'J';
  if (json) in.remove_prefix(1);
  command::Headers headers;
  while (true) {
    const size_t nl = in.find('\n');
    if (nl == std::string_view::npos) break;
    const std::string_view l = in.substr(0, nl);
    in.remove_prefix(nl + 1);
    if (l.empty()) break;
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    headers.add(std::string(l.substr(0, colon)), std::string(l.substr(colon + 1)));
  }
  const command::Bytes body(in.begin(), in.end());
  const auto u = quindrel_desktop::chats::upload({json ? nullptr : &body, &headers});
  if (!u) {
    NQ_FUZZ_CHECK(u.error().kind == quindrel_desktop::chats::ChatFailure::Kind::NoSuchPerson ||
                  u.error().kind == quindrel_desktop::chats::ChatFailure::Kind::Empty);
    return 0;
  }
  NQ_FUZZ_CHECK(command::is_header_text(u->key));
  NQ_FUZZ_CHECK(u->bytes.size() == body.size());
  // The decoded name is well-formed UTF-8 whatever the header held.
  if (u->name) NQ_FUZZ_CHECK(command::utf8_lossy(*u->name) == *u->name);
  return 0;
}
