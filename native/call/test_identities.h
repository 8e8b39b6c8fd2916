// Test-only: the committed identities of testdata/ and a reproducible random source.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "native/crypto/rsa.h"

namespace nq::call::testing {

// "caller", "callee" or "stranger": 2048-bit keys made by testdata/make_keys.sh.
inline crypto::RsaPrivateKey test_identity(const std::string& who) {
  std::ifstream in(std::string(NQ_SOURCE_DIR "/native/call/testdata/") + who + "_key.txt");
  crypto::RsaPrivateKey k;
  crypto::BigInt* fields[8] = {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv};
  for (auto* f : fields) {
    std::string line;
    std::getline(in, line);
    if (line.size() % 2) line = "0" + line;
    std::string bytes;
    for (size_t i = 0; i + 1 < line.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoul(line.substr(i, 2), nullptr, 16)));
    f->from_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  return k;
}

inline void fingerprint_of(const crypto::RsaPrivateKey& k, uint8_t out[32]) {
  k.public_key().fingerprint(out);
}

// The same bytes on every run: a counter stream that differs per seed.
inline std::function<bool(uint8_t*, size_t)> fixed_random(uint8_t seed) {
  auto next = std::make_shared<uint32_t>(0);
  return [seed, next](uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const uint32_t k = (*next)++;
      out[i] = static_cast<uint8_t>(seed * 31u + k * 13u + (k >> 8) * 7u + 1u);
    }
    return true;
  };
}

}  // namespace nq::call::testing
