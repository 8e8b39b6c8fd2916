// Fuzzes the tolerant settings reader: whatever it accepts must write and read back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quindrel/settings/json.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parsed = quindrel::settings::parse({reinterpret_cast<const char*>(data), size});
  if (!parsed) return 0;
  const auto again = quindrel::settings::parse(quindrel::settings::write_pretty(*parsed));
  NQ_FUZZ_CHECK(again && *again == *parsed);
  NQ_FUZZ_CHECK(quindrel::settings::read_strict(quindrel::settings::Json::parse(
                    quindrel::settings::write_compact(*parsed))) == parsed);
  return 0;
}
