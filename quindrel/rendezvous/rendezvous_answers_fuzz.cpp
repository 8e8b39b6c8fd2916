// Every answer reader over one body: never crashes, keeps its promises about what it keeps.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quindrel/rendezvous/answers.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quindrel::rendezvous;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto fixed = replace_invalid_utf8(body);
  NQ_FUZZ_CHECK(replace_invalid_utf8(fixed) == fixed);
  auto answer = read_json(body);
  if (!answer) return 0;
  if (auto d = read_directory(*answer)) NQ_FUZZ_CHECK(!d->identity_key.empty());
  for (const auto& e : read_envelopes(*answer, "https://s")) {
    NQ_FUZZ_CHECK(!e.payload.empty());
    NQ_FUZZ_CHECK(e.age_ms >= 0);
  }
  for (const auto& e : read_ice(*answer).entries) {
    NQ_FUZZ_CHECK(!e.urls.empty());
    for (const auto& u : e.urls) NQ_FUZZ_CHECK(!u.empty());
  }
  return 0;
}
