// Rekey offers and answers from the peer, on both roles.
#include <cstddef>
#include <cstdint>

#include "native/call/pq_upgrade.h"
#include "native/crypto/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nq::call::PqUpgrade;
  uint8_t secret[32] = {1}, a[32] = {2}, b[32] = {3}, finished[32];
  nq::crypto::SessionKeys keys;
  // The keys only need to make a working session, so the secret and nonces are fixed and a failing
  // input reproduces.
  nq::crypto::derive_session_keys(secret, 32, a, b, nq::crypto::Role::Callee, keys, finished);
  nq::crypto::Session session;
  session.init(keys);
  keys.wipe();

  PqUpgrade callee;
  callee.begin(nq::crypto::Role::Callee, true, 0);
  uint8_t out[1088];
  const size_t n = callee.on_offer(data, size, session, nullptr, out, sizeof(out));
  // An answer is complete or absent, never partial.
  if (n != 0 && n != sizeof(out)) __builtin_trap();

  PqUpgrade caller;
  caller.begin(nq::crypto::Role::Caller, true, 0);
  caller.on_answer(data, size, session, nullptr);
  // ML-KEM decapsulation turns a malformed ciphertext of the right length into an unrelated
  // secret, not an error, so any 1088 bytes must switch the caller.
  if (size == 1088 && caller.stage() != PqUpgrade::Stage::Switched) __builtin_trap();
  return 0;
}
