// The "fleet.json" reader: tolerant, and what it reads writes back and reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quindrel/endpoints/stored.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto stored = quindrel::endpoints::read_stored(text);
  const auto written = quindrel::endpoints::write_stored(stored);
  NQ_FUZZ_CHECK(quindrel::endpoints::read_stored(written) == stored);
  return 0;
}
