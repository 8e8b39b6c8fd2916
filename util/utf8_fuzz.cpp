// UTF-8: the lossy decode always gives valid text and keeps valid text as it is; what is
// strictly valid is also valid by shape.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/fuzz_check.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace utf8 = nq::util::utf8;
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const bool strict = utf8::valid(s);
  NQ_FUZZ_CHECK(!strict || utf8::valid(s, utf8::Rule::Shape));
  for (auto replace : {utf8::Replace::Subpart, utf8::Replace::EachByte}) {
    const std::string out = utf8::lossy(s, replace);
    NQ_FUZZ_CHECK(utf8::valid(out));
    NQ_FUZZ_CHECK(strict == (out == s));
  }
  for (size_t i = 0; i < s.size();) {
    const auto q = utf8::next(s, i, utf8::Rule::Shape);
    NQ_FUZZ_CHECK(q.length >= 1 && q.length <= s.size() - i);
    i += q.length;
  }
  return 0;
}
