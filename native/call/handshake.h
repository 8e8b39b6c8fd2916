// The call's authenticated key exchange. Each end sends a hello (fresh random, identity
// key, fresh X25519 key); both derive the packet keys from the X25519 secret and both
// hellos; the caller signs the transcript in its key offer, the callee signs it and adds
// a finished MAC in its key confirmation. Both ends get a 32-byte short authentication
// string from which the safety words are made.
//
// Thread model: runs on the call thread; only the abort flag is written by others.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "native/crypto/prepared_rsa.h"
#include "native/crypto/rsa.h"
#include "native/crypto/session.h"
#include "native/net/transport.h"
#include "util/clock.h"

namespace nq::call {

struct HandshakeOptions {
  // The call's hangup flag; may be null.
  const std::atomic<bool>* abort = nullptr;
  // 32 bytes the peer's fingerprint must equal, or null for anyone.
  const uint8_t* expected_peer = nullptr;
  // How long the callee waits for the caller's hello; 0 or less means 60000.
  int32_t hello_wait_ms = 0;

  // Injected by tests and benchmarks; empty means the steady clock, a real sleep and the
  // system's random source.
  const util::Clock* clock = nullptr;
  std::function<void(util::Duration)> sleep;
  std::function<bool(uint8_t*, size_t)> random;
};

struct HandshakeResult {
  // Filled as soon as the peer's hello is accepted, also when the handshake fails later.
  uint8_t peer_fingerprint[32] = {};
  uint8_t sas[32] = {};
  uint32_t peer_key_bits = 0;
  uint32_t duration_ms = 0;
  // A sealed packet (header included) the callee received while finishing.
  uint8_t early_packet[net::kMaxPacket] = {};
  uint64_t early_packet_length = 0;
  // The handshake ended because the peer is not the expected one.
  bool peer_mismatch = false;
  // Messages on an unreliable transport that failed their checks and were passed over.
  uint32_t ignored_messages = 0;
};

// Runs the whole exchange for `role` and installs the keys into `session`. On false,
// `error` holds one sentence. On an unreliable transport anyone can send to our port, so
// a message that fails its checks (including a hello from someone other than the expected
// peer) is ignored and only named in the time-out text; on a reliable transport it ends
// the handshake with its reason.
bool perform_handshake(net::Transport& transport, crypto::Role role,
                       const crypto::RsaPrivateKey& identity, crypto::Session& session,
                       HandshakeResult& result, std::string& error,
                       const HandshakeOptions& options);
// The same signing with a key kept prepared (the identity copy a call holds).
bool perform_handshake(net::Transport& transport, crypto::Role role,
                       const crypto::PreparedRsa& identity, crypto::Session& session,
                       HandshakeResult& result, std::string& error,
                       const HandshakeOptions& options);
// The same with only an abort flag: anyone may answer, the hello wait is the default.
bool perform_handshake(net::Transport& transport, crypto::Role role,
                       const crypto::RsaPrivateKey& identity, crypto::Session& session,
                       HandshakeResult& result, std::string& error,
                       const std::atomic<bool>* abort = nullptr);

// A well-formed hello from a caller: the first-datagram filter of an answering transport.
bool is_caller_hello(const uint8_t* data, size_t length) noexcept;

// The first 16 bytes as upper-case hex in 8 groups of 4 digits.
std::string format_fingerprint(const uint8_t* fingerprint);

}  // namespace nq::call
