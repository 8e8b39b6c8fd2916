// The "window-language" file as the start reads it: whatever the bytes, the answer is a
// known code or none.
#include <cstddef>
#include <cstdint>

#include "app/words/words.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto code = quindrel_desktop::words::language_in_file(std::span(data, size));
  if (code) NQ_FUZZ_CHECK(quindrel_desktop::words::known(*code));
  return 0;
}
