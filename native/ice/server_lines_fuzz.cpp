// Server lines as the rendezvous service hands them over: both line forms, then the
// list's own invariants (sorted, no two entries with one endpoint, URIs that read back).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "native/ice/server_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& config : {nq::ice::IceConfig::parse(text), nq::ice::IceConfig::parse_ex(text)}) {
    for (size_t i = 0; i < config.servers.size(); ++i) {
      const auto& s = config.servers[i];
      nq::ice::IceServer back;
      if (!nq::ice::IceServer::from_uri(s.to_uri(), back) || !back.same_endpoint(s))
        __builtin_trap();
      if (i > 0 && nq::ice::server_before(s, config.servers[i - 1])) __builtin_trap();
      for (size_t j = 0; j < i; ++j)
        if (config.servers[j].same_endpoint(s)) __builtin_trap();
    }
  }
  return 0;
}
