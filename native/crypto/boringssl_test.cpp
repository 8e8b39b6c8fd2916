// The loader's table. Loading after OpenSSL 3 is in the process is tested in loader/, a
// program of its own: this one loads BoringSSL before main.
#include "native/crypto/boringssl.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "native/crypto/primitives_testing.h"
#include "native/crypto/sha256.h"

namespace nq::crypto {
namespace {

TEST(BoringSslLoader, FillsEveryEntryOnce) {
  const auto& a = boringssl::api();
  EXPECT_EQ(&a, &boringssl::api());
  // Every slot of the table is a function pointer; none may be left empty.
  const auto* slots = reinterpret_cast<const unsigned char*>(&a);
  for (size_t off = 0; off < sizeof a; off += sizeof(void*)) {
    void* p;
    std::memcpy(&p, slots + off, sizeof p);
    EXPECT_NE(p, nullptr) << "slot " << off / sizeof(void*);
  }
  EXPECT_NE(std::strstr(boringssl::library_path(), "libcrypto.so.0"), nullptr);
}

}  // namespace
}  // namespace nq::crypto
