// Fuzzes photo preparation: any bytes give a JPEG or nothing. The decoding limit is small
// here so that one input stays quick; the EXIF reader and every decoder run on the way.
#include <cstddef>
#include <cstdint>

#include "quindrel/chat/photo/photo.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return -1;
  const auto got = quindrel::chat::photo::prepare({data, size}, {.max_pixels = 1 << 18});
  if (got) NQ_FUZZ_CHECK(got->size() > 2 && (*got)[0] == 0xFF && (*got)[1] == 0xD8);
  return 0;
}
