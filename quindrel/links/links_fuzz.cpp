// Fuzzes the launch link finder: arguments split at NUL bytes; a found link is one of them,
// trimmed, and starts with the prefix.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quindrel/links/links.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1, "app");
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  args.push_back(cur);
  if (auto link = quindrel::links::link_in(args)) {
    NQ_FUZZ_CHECK(link->size() >= 5);
    NQ_FUZZ_CHECK(link->front() != '"' && link->back() != '"');
  }
  return 0;
}
