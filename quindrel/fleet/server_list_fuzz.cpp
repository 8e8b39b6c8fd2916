// The signed server list's readers: the envelope, the manifest inside it, and strict
// base64. Whatever they accept must hold the readers' own promises.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quindrel/fleet/base64.h"
#include "quindrel/fleet/fleet.h"
#include "tests/support/fuzz_check.h"

namespace {

void check_manifest(const quindrel::fleet::Manifest& m) {
  NQ_FUZZ_CHECK(m.version >= 1);
  NQ_FUZZ_CHECK(!m.endpoints.empty());
  for (const auto& e : m.endpoints) {
    NQ_FUZZ_CHECK(e.url.starts_with("https://") && e.url.size() > 8);
    NQ_FUZZ_CHECK(!e.url.ends_with('/'));
    if (e.pin) {
      NQ_FUZZ_CHECK(e.pin->size() == 64);
      for (char c : *e.pin) NQ_FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = quindrel::fleet::parse(text)) check_manifest(*m);
  if (auto e = quindrel::fleet::read_envelope(text)) {
    NQ_FUZZ_CHECK(e->manifest.find('\0') == std::string::npos);
    if (auto m = quindrel::fleet::parse(e->manifest)) check_manifest(*m);
  }
  // Strict base64 has one spelling per byte string: what decodes encodes back the same.
  if (auto bytes = quindrel::fleet::base64_decode(text))
    NQ_FUZZ_CHECK(quindrel::fleet::base64_encode(*bytes) == text);
  return 0;
}
