// Fuzzes the block list reader: every key found survives a write and a second read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quindrel/block_list/block_list.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto keys = quindrel::block_list::decode(text);
  for (const auto& k : keys) NQ_FUZZ_CHECK(quindrel::block_list::is_key(k));
  NQ_FUZZ_CHECK(quindrel::block_list::decode(quindrel::block_list::encode(keys)) == keys);
  return 0;
}
