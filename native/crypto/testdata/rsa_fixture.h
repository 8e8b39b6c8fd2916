// Test helpers: the committed 2048-bit key, hex conversions, the digest to sign and the
// back-end switch.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "native/crypto/backend.h"
#include "native/crypto/rsa.h"
#include "native/crypto/sha256.h"
#include "tests/support/hex.h"

namespace nq::crypto::testing {

// Numbers in the fixtures may have an odd count of digits.
inline std::vector<uint8_t> unhex(const std::string& hex) { return nq::testing::unhex_number(hex); }

inline BigInt big(const std::string& hex) {
  std::vector<uint8_t> b = unhex(hex);
  BigInt v;
  v.from_bytes(b.data(), b.size());
  return v;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Generated once with the openssl command line (make_rsa_fixtures.sh), so that tests
// need no key generation on the hand-written back end.
inline RsaPrivateKey fixture_key(const char* file = "rsa2048_key.txt") {
  std::ifstream in(std::string(NQ_SOURCE_DIR "/native/crypto/testdata/") + file);
  std::string line[8];
  for (auto& l : line) std::getline(in, l);
  RsaPrivateKey k;
  BigInt* fields[8] = {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv};
  for (int i = 0; i < 8; ++i) *fields[i] = big(line[i]);
  return k;
}

// The SHA-256 digest of a text, as signed and verified.
inline std::vector<uint8_t> sha256_of(const std::string& text) {
  std::vector<uint8_t> d(32);
  Sha256::hash(text.data(), text.size(), d.data());
  return d;
}

constexpr Backend kBoth[] = {Backend::kBoringSsl, Backend::kHandWritten};

// Runs a scope on one back end and puts the default back, even when an assertion returns.
struct OnBackend {
  explicit OnBackend(Backend b) { set_backend(b); }
  ~OnBackend() { set_backend(Backend::kBoringSsl); }
  OnBackend(const OnBackend&) = delete;
  OnBackend& operator=(const OnBackend&) = delete;
};

}  // namespace nq::crypto::testing
