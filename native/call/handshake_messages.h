// The three plain messages of the call handshake: hello, key offer and key confirmation.
// Each is one datagram, a 4-byte header (version 2 and type, two zero bytes, a sequence
// number) and a body; neither encrypted nor tagged. Parsers take bytes from the peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "native/crypto/rsa.h"
#include "native/crypto/session.h"

namespace nq::call {

inline constexpr size_t kHelloRandomBytes = 32;
inline constexpr size_t kEphemeralKeyBytes = 32;
inline constexpr size_t kFinishedMacBytes = 32;
inline constexpr size_t kMessageHeaderBytes = 4;

// Header then body.
std::vector<uint8_t> build_message(net::PacketType type, uint8_t sequence,
                                   std::span<const uint8_t> body);

// Appends a 16-bit big-endian length, then the bytes.
void append_u16_blob(std::vector<uint8_t>& out, std::span<const uint8_t> bytes);

struct Hello {
  uint8_t role = 0;
  uint8_t random[kHelloRandomBytes] = {};
  crypto::RsaPublicKey identity;
  uint8_t ephemeral[kEphemeralKeyBytes] = {};
};

std::vector<uint8_t> build_hello_body(crypto::Role role, const uint8_t* random,
                                      std::span<const uint8_t> identity_key,
                                      const uint8_t* ephemeral);
// The format check: role byte 0 or 1, a usable identity key, a 32-byte ephemeral key.
// Bytes after the ephemeral key are allowed. On failure `error` holds the reason.
bool parse_hello(std::span<const uint8_t> body, Hello& out, std::string& error);

std::vector<uint8_t> build_key_offer_body(std::span<const uint8_t> signature);
// The signature's bytes; trailing bytes are allowed.
bool parse_key_offer(std::span<const uint8_t> body, std::span<const uint8_t>& signature,
                     std::string& error);

std::vector<uint8_t> build_key_confirmation_body(std::span<const uint8_t> signature,
                                                 const uint8_t* finished_mac);
// The signature and exactly 32 bytes of finished MAC after it.
bool parse_key_confirmation(std::span<const uint8_t> body, std::span<const uint8_t>& signature,
                            std::span<const uint8_t>& finished_mac, std::string& error);

}  // namespace nq::call
