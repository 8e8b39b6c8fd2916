// Fuzzes the QR picture reader: any bytes give a text or one of the two failures. Inputs
// are capped, and so are pixels, so one input stays quick.
#include <cstddef>
#include <cstdint>

#include "quindrel/qr/qr.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return -1;
  const auto got = quindrel::qr::read_qr({data, size}, {.max_pixels = 1 << 20});
  if (!got)
    NQ_FUZZ_CHECK(got.error().kind == quindrel::qr::Failure::NotAPicture ||
                  got.error().kind == quindrel::qr::Failure::NoCode);
  return 0;
}
