// Shared by the primitive tests: hex, text as bytes, Wycheproof files, a fixture per back end
// and the names of the vector paths.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "native/crypto/backend.h"
#include "native/crypto/keccak.h"
#include "tests/support/hex.h"

namespace nq::crypto::testing {

inline std::vector<uint8_t> hex(const std::string& s) { return nq::testing::unhex(s); }

inline std::string to_hex(const uint8_t* p, size_t n) { return nq::testing::hex(p, n); }
inline std::string to_hex(const std::vector<uint8_t>& v) { return to_hex(v.data(), v.size()); }

// A text's characters as bytes.
inline std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

inline nlohmann::json wycheproof(const std::string& name) {
  std::ifstream in(std::string(NQ_VECTORS_DIR) + "/wycheproof/" + name);
  EXPECT_TRUE(in.good()) << name;
  return nlohmann::json::parse(in);
}

// Runs a test on one back end and restores the default afterwards.
class OnBackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { set_backend(GetParam()); }
  void TearDown() override { set_backend(Backend::kBoringSsl); }
};

inline std::string backend_label(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kHandWritten ? "HandWritten" : "BoringSsl";
}

inline std::string simd_label(const ::testing::TestParamInfo<Simd>& info) {
  const char* names[] = {"Portable", "Avx2", "Avx512"};
  return names[int(info.param)];
}

#define NQ_ON_BOTH_BACKENDS(suite)                                                               \
  INSTANTIATE_TEST_SUITE_P(                                                                      \
      Backends, suite,                                                                           \
      ::testing::Values(::nq::crypto::Backend::kBoringSsl, ::nq::crypto::Backend::kHandWritten), \
      ::nq::crypto::testing::backend_label)

}  // namespace nq::crypto::testing
