// A second launch's arguments come from another process: split at NUL bytes, whatever they
// hold, the link found is one trimmed argument within the bounds and starts with "nq://".
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/links/links.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t at = 0;;) {
    const size_t end = all.find('\0', at);
    args.push_back(all.substr(at, end == std::string::npos ? end : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  namespace lk = quindrel_desktop::links;
  const auto b = lk::bounded(args);
  NQ_FUZZ_CHECK(b.size() <= lk::kMaxArgs);
  if (auto link = lk::link_in(args)) {
    NQ_FUZZ_CHECK(link->size() >= 5 && link->size() <= lk::kMaxLinkArg);
    NQ_FUZZ_CHECK(all.find(*link) != std::string::npos);
  }
  if (auto url = lk::scheme_url(b)) NQ_FUZZ_CHECK(url->rfind("nq:", 0) == 0);
  return 0;
}
