// Fuzzes the ZIP reader: a 4-byte limit and a name chosen by the input, then the archive,
// read one entry at a time and whole under the limit as its budget.
// What the writer makes must read back whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quindrel/zip/zip.h"
#include "tests/support/fuzz_check.h"
#include "util/byte_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nq::util::ByteReader r(data, size);
  uint32_t limit = 0;
  nq::util::ByteReader name;
  if (!r.u32le(limit) || !r.u8_prefixed(name)) return 0;
  const auto archive = r.rest();
  const auto wanted = name.rest();
  const std::string wanted_name(reinterpret_cast<const char*>(wanted.data()), wanted.size());
  const uint64_t bound = limit % (1u << 24);
  if (auto got = quindrel::zip::read(archive, wanted_name, bound))
    NQ_FUZZ_CHECK(got->size() <= bound);
  for (const auto& n : quindrel::zip::names(archive))
    (void)quindrel::zip::read(archive, n, 1u << 20);
  if (auto whole = quindrel::zip::Archive::open(archive, 1024, bound)) {
    uint64_t handed = 0;
    for (const auto& n : whole->names())
      if (auto got = whole->read(n, 1u << 20)) handed += got->size();
    // What was handed out, and what failed after its charge, come out of the budget.
    NQ_FUZZ_CHECK(handed + whole->budget_left() <= bound);
  }

  const quindrel::zip::Entry e{wanted_name, archive};
  const auto ours = quindrel::zip::write({&e, 1});
  NQ_FUZZ_CHECK(quindrel::zip::read(ours, wanted_name, archive.size()) ==
                std::vector<uint8_t>(archive.begin(), archive.end()));
  return 0;
}
