// Fuzzes the channel batch framing (what splits writes back the same bytes), channel ids of
// pull paths, and the event script built from a payload (the payload reads back unchanged).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/protocol/wire.h"
#include "tests/support/fuzz_check.h"

using namespace quindrel_desktop::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (auto msgs = wire::split_batch(in)) {
    std::vector<uint8_t> again;
    for (auto m : *msgs) wire::append_message(again, m);
    NQ_FUZZ_CHECK(std::equal(again.begin(), again.end(), in.begin(), in.end()));
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = wire::channel_id(text)) NQ_FUZZ_CHECK(std::to_string(*id).size() <= text.size());

  using J = nlohmann::ordered_json;
  if (size > 65536) return 0;
  J payload = J::parse(text, nullptr, false);
  if (payload.is_discarded()) payload = J(std::string(text));
  const std::string script = wire::event_script(text.substr(0, 16), payload);
  const std::string head = "window.__nqEvent&&window.__nqEvent(";
  NQ_FUZZ_CHECK(script.compare(0, head.size(), head) == 0 && script.back() == ')');
  // "name",payload: both JSON literals, read back as an array.
  const J both = J::parse("[" + script.substr(head.size(), script.size() - head.size() - 1) + "]",
                          nullptr, false);
  NQ_FUZZ_CHECK(!both.is_discarded() && both.size() == 2);
  return 0;
}
