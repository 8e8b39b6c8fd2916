/*
 * Builds and reads the handshake's plain messages, with variable parts stored behind a 16-bit
 * length. The parsers stop at the first read or check that fails and leave a reason in `error`.
 * The signature and MAC come back as views into the caller's buffer, so that buffer must outlive
 * them.
 */
#include "native/call/handshake_messages.h"

#include "util/byte_reader.h"
#include "util/byte_writer.h"

namespace nq::call {

using util::ByteReader;

std::vector<uint8_t> build_message(net::PacketType type, uint8_t sequence,
                                   std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  out.reserve(kMessageHeaderBytes + body.size());
  // Version in the high four bits, type in the low four: version 2 with type 1 gives 0x21.
  out.push_back(
      static_cast<uint8_t>(crypto::kPacketVersion << 4 | (static_cast<uint8_t>(type) & 0x0F)));
  out.push_back(0);
  out.push_back(0);
  out.push_back(sequence);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void append_u16_blob(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  util::ByteWriter w(out);
  // The length is cut to 16 bits, so a blob must be shorter than 65536 bytes for its prefix to
  // match it; 256 bytes give 01 00.
  w.u16be(static_cast<uint16_t>(bytes.size()));
  w.bytes(bytes);
}

std::vector<uint8_t> build_hello_body(crypto::Role role, const uint8_t* random,
                                      std::span<const uint8_t> identity_key,
                                      const uint8_t* ephemeral) {
  std::vector<uint8_t> body;
  // The 4 is the two 16-bit length prefixes.
  body.reserve(1 + kHelloRandomBytes + 4 + identity_key.size() + kEphemeralKeyBytes);
  body.push_back(static_cast<uint8_t>(role));
  body.insert(body.end(), random, random + kHelloRandomBytes);
  append_u16_blob(body, identity_key);
  append_u16_blob(body, {ephemeral, kEphemeralKeyBytes});
  return body;
}

bool parse_hello(std::span<const uint8_t> body, Hello& out, std::string& error) {
  ByteReader r(body);
  uint8_t role = 0;
  // Filled locally and copied out at the end, so a rejected hello leaves `out` as it was.
  Hello h;
  if (body.size() < 1 + kHelloRandomBytes || !r.u8(role) || !r.bytes(h.random, kHelloRandomBytes)) {
    error = "malformed hello";
    return false;
  }
  if (role > 1) {
    error = "malformed hello: no such role";
    return false;
  }
  ByteReader key;
  if (!r.u16_prefixed(key)) {
    error = "malformed hello: truncated public key";
    return false;
  }
  // The key parser sees just the bytes its prefix covers and cannot run into the ephemeral key.
  if (!crypto::RsaPublicKey::deserialize(key.current(), key.remaining(), h.identity)) {
    error = "the peer offered an unusable public key";
    return false;
  }
  uint16_t ephemeral_length = 0;
  if (!r.u16be(ephemeral_length) || ephemeral_length != kEphemeralKeyBytes ||
      !r.bytes(h.ephemeral, kEphemeralKeyBytes)) {
    error = "malformed hello: missing ephemeral key";
    return false;
  }
  h.role = role;
  out = h;
  return true;
}

std::vector<uint8_t> build_key_offer_body(std::span<const uint8_t> signature) {
  std::vector<uint8_t> body;
  append_u16_blob(body, signature);
  return body;
}

bool parse_key_offer(std::span<const uint8_t> body, std::span<const uint8_t>& signature,
                     std::string& error) {
  ByteReader r(body);
  uint16_t length = 0;
  if (!r.u16be(length) || !r.take(length, signature)) {
    error = "malformed key offer";
    return false;
  }
  return true;
}

std::vector<uint8_t> build_key_confirmation_body(std::span<const uint8_t> signature,
                                                 const uint8_t* finished_mac) {
  std::vector<uint8_t> body;
  append_u16_blob(body, signature);
  body.insert(body.end(), finished_mac, finished_mac + kFinishedMacBytes);
  return body;
}

bool parse_key_confirmation(std::span<const uint8_t> body, std::span<const uint8_t>& signature,
                            std::span<const uint8_t>& finished_mac, std::string& error) {
  ByteReader r(body);
  uint16_t length = 0;
  // Exactly 32 bytes must remain once the signature is taken, so 33 are refused. A failure at that
  // point can leave `signature` already set.
  if (!r.u16be(length) || !r.take(length, signature) || r.remaining() != kFinishedMacBytes ||
      !r.take(kFinishedMacBytes, finished_mac)) {
    error = "malformed key confirmation";
    return false;
  }
  return true;
}

}  // namespace nq::call
