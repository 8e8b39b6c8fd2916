// File names come from peers and line ids from the page: whatever the bytes, a name tried in
// Downloads is one plain component that is never "." or "..", and the runnable test and the
// map address stay within their rules.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/attachments/attachments.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace at = quindrel_desktop::attachments;
  const std::string name(reinterpret_cast<const char*>(data), size);
  for (int n : {1, 2, at::kMaxNumberedName}) {
    const std::string c = at::candidate_name(name, n);
    NQ_FUZZ_CHECK(!c.empty() && c != "." && c != "..");
    NQ_FUZZ_CHECK(c.find('/') == std::string::npos && c.find('\0') == std::string::npos);
    NQ_FUZZ_CHECK(c.size() <= 255);
  }
  if (at::runs(name)) NQ_FUZZ_CHECK(name.find('.') != std::string::npos);
  if (size >= 16) {
    double lat, lon;
    std::memcpy(&lat, data, 8);
    std::memcpy(&lon, data + 8, 8);
    if (auto a = at::map_address(lat, lon)) {
      const std::string tail = a->substr(a->find("/?mlat="));
      NQ_FUZZ_CHECK(tail.find('e') == std::string::npos && tail.find("inf") == std::string::npos &&
                    tail.find("nan") == std::string::npos);
    }
  }
  return 0;
}
