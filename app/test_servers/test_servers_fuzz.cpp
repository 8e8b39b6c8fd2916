// The test servers file is read from disk: whatever it holds, what is read stays within the
// bounds, keeps the engine off the built-in servers, and reads back from its own writing.
#include <cstddef>
#include <cstdint>

#include "app/test_servers/test_servers.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ts = quindrel_desktop::test_servers;
  auto s = ts::parse({data, size});
  if (!s) return 0;
  NQ_FUZZ_CHECK(size <= ts::kMaxFileBytes);
  NQ_FUZZ_CHECK(!s->deployment.verification_key.empty());
  NQ_FUZZ_CHECK(!s->deployment.floor.empty() && s->deployment.floor.size() <= ts::kMaxServers);
  NQ_FUZZ_CHECK(!s->stun.empty() && s->stun.size() <= ts::kMaxStun);
  for (const auto& e : s->deployment.floor) NQ_FUZZ_CHECK(e.url.starts_with("https://"));
  const std::string again = ts::write(*s);
  auto back = ts::parse({reinterpret_cast<const uint8_t*>(again.data()), again.size()});
  NQ_FUZZ_CHECK(back && *back == *s);
  return 0;
}
