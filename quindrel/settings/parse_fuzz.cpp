// Fuzzes the tolerant settings reader: whatever it accepts must write and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quindrel/settings/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parsed = quindrel::settings::parse({reinterpret_cast<const char*>(data), size});
  if (!parsed) return 0;
  const auto again = quindrel::settings::parse(quindrel::settings::write_pretty(*parsed));
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
