// Test-only: a caller and a callee session made from fixed keys, as after a handshake.
#pragma once

#include <cstdint>

#include "native/crypto/session.h"

namespace nq::call::testing {

inline void init_pair(crypto::Session& caller, crypto::Session& callee, uint8_t seed = 0) {
  uint8_t secret[32], first[32], second[32], finished[32];
  for (int i = 0; i < 32; ++i) {
    secret[i] = static_cast<uint8_t>(seed + i);
    first[i] = static_cast<uint8_t>(seed + i + 50);
    second[i] = static_cast<uint8_t>(seed + i + 100);
  }
  crypto::SessionKeys a, b;
  crypto::derive_session_keys(secret, 32, first, second, crypto::Role::Caller, a, finished);
  crypto::derive_session_keys(secret, 32, first, second, crypto::Role::Callee, b, finished);
  caller.init(a);
  callee.init(b);
  a.wipe();
  b.wipe();
}

}  // namespace nq::call::testing
