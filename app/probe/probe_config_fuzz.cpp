// The probe description comes from the environment: whatever it holds, a probe read from
// it is within the bounds and reads back from its own numbers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/probe/probe.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pr = quindrel_desktop::probe;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto p = pr::parse_probe(text)) {
    NQ_FUZZ_CHECK(size <= pr::kMaxDescription);
    NQ_FUZZ_CHECK(p->width >= 2 && p->width <= 65534 && p->width % 2 == 0);
    NQ_FUZZ_CHECK(p->height >= 2 && p->height <= 65534 && p->height % 2 == 0);
    NQ_FUZZ_CHECK(p->fps >= 1 && p->fps <= 120 && p->seconds >= 1 && p->seconds <= 600);
    const std::string again = "video:" + std::to_string(p->width) + "x" +
                              std::to_string(p->height) + "@" + std::to_string(p->fps) + ":" +
                              std::to_string(p->seconds);
    NQ_FUZZ_CHECK(pr::parse_probe(again) == p);
  }
  return 0;
}
