// Fuzzes the ZIP reader: a 4-byte limit and a name chosen by the input, then the archive.
#include <cstddef>
#include <cstdint>
#include <string>

#include "quindrel/zip/zip.h"
#include "util/byte_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nq::util::ByteReader r(data, size);
  uint32_t limit = 0;
  nq::util::ByteReader name;
  if (!r.u32le(limit) || !r.u8_prefixed(name)) return 0;
  const auto archive = r.rest();
  const auto wanted = name.rest();
  (void)quindrel::zip::read(archive, {reinterpret_cast<const char*>(wanted.data()), wanted.size()},
                            limit % (1u << 24));
  for (const auto& n : quindrel::zip::names(archive))
    (void)quindrel::zip::read(archive, n, 1u << 20);
  return 0;
}
