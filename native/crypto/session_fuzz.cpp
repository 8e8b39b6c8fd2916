// Call packets: whatever opens was sealed by the peer, so sealing the same payload at the
// same counter under the peer's keys gives back the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "native/crypto/session.h"
#include "tests/support/fuzz_check.h"

using namespace nq::crypto;

namespace {

// The inputs of the committed golden packets, so those packets are seeds that open.
void keys_for(Role role, SessionKeys& keys) {
  uint8_t secret[32], first[32], second[32], finished[32];
  for (int i = 0; i < 32; ++i) {
    secret[i] = static_cast<uint8_t>(0x11 + 7 * i);
    first[i] = static_cast<uint8_t>(0x22 + 3 * i);
    second[i] = static_cast<uint8_t>(0x33 + 5 * i);
  }
  derive_session_keys(secret, sizeof secret, first, second, role, keys, finished);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SessionKeys callee_keys, caller_keys;
  keys_for(Role::Callee, callee_keys);
  keys_for(Role::Caller, caller_keys);
  Session callee;
  NQ_FUZZ_CHECK(callee.init(callee_keys));
  static uint8_t out[2048], again[2048];
  nq::net::PacketType type;
  size_t n = 0;
  if (!callee.open(data, size, &type, out, sizeof out, &n)) return 0;
  NQ_FUZZ_CHECK(n + 12 == size);
  Session caller;
  NQ_FUZZ_CHECK(caller.init(caller_keys));
  uint32_t counter = uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
  caller.set_send_counter_for_test(counter);
  size_t len = caller.seal(type, out, n, again, sizeof again);
  NQ_FUZZ_CHECK(len == size && std::memcmp(again, data, size) == 0);
  // The same packet again is a replay.
  NQ_FUZZ_CHECK(!callee.open(data, size, &type, out, sizeof out, &n));
  return 0;
}
