// Any bytes: the reader never reads out of bounds, and whatever it accepts encodes back to
// the same bytes (nothing in a datagram is ignored or invented).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "native/discovery/beacon_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = nq::discovery::read_beacon({data, size});
  if (d) {
    auto again = nq::discovery::encode_beacon(*d);
    if (size != again.size() || std::memcmp(again.data(), data, size) != 0) std::abort();
  }
  return 0;
}
