// The two committed test identities of the chat tests and benchmarks.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nq/identity.h"

namespace quindrel::chat::testing {

// Reads an identity file below NQ_SOURCE_DIR and hands out two identities, each loaded on first
// use and then shared by reference until the process ends. If from_bytes refuses the bytes,
// value() throws and the calling test fails.
inline nq::identity::Identity load_identity(const char* name) {
  std::ifstream f(std::string(NQ_SOURCE_DIR) + "/quindrel/chat/auth/testdata/" + name,
                  std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
  return nq::identity::Identity::from_bytes(bytes).value();
}
inline const nq::identity::Identity& alice() {
  static nq::identity::Identity id = load_identity("identity_a.nqid");
  return id;
}
inline const nq::identity::Identity& bob() {
  static nq::identity::Identity id = load_identity("identity_b.nqid");
  return id;
}

}  // namespace quindrel::chat::testing
