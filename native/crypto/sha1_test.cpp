/*
 * Checks SHA-1 and MD5 against known digests, hashing each message once in a single call and once
 * in small pieces. The two templates accept a class with kDigestSize, hash, update and finish, so
 * both algorithms share them. A last test switches back ends and compares the hash counter before
 * and after.
 */
#include "native/crypto/sha1.h"

#include <gtest/gtest.h>

#include <string>

#include "native/crypto/md5.h"
#include "native/crypto/primitives_testing.h"

namespace nq::crypto {
namespace {

using testing::to_hex;

template <class H>
std::string hex_digest(const std::string& msg) {
  uint8_t out[H::kDigestSize];
  H::hash(msg.data(), msg.size(), out);
  return to_hex(out, sizeof out);
}

// Same result in pieces straddling the 56-byte padding boundary.
template <class H>
std::string digest_in_pieces(const std::string& msg, size_t chunk) {
  H h;
  // The last piece is whatever remains: 56 bytes in sevens make eight full pieces, while "abc"
  // makes one of three. An empty message skips update, so finish runs on a freshly constructed
  // state.
  for (size_t off = 0; off < msg.size(); off += chunk)
    h.update(msg.data() + off, std::min(chunk, msg.size() - off));
  uint8_t out[H::kDigestSize];
  h.finish(out);
  return to_hex(out, sizeof out);
}

// The 56-byte message leaves no room for the marker byte and 8-byte length, so padding spills into
// a second block. A million bytes are exactly 15625 blocks, so there padding gets a block of its
// own.
TEST(Sha1, PublishedExamples) {
  struct Case {
    std::string msg;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_digest<Sha1>(c.msg), c.digest) << c.msg.size();
    EXPECT_EQ(digest_in_pieces<Sha1>(c.msg, 7), c.digest) << c.msg.size();
  }
}

// The 62-byte message spills its padding into a second block, and the 80-byte one leaves 16 bytes
// after a full block.
TEST(Md5, Rfc1321Suite) {
  struct Case {
    std::string msg;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_digest<Md5>(c.msg), c.digest) << c.msg;
    EXPECT_EQ(digest_in_pieces<Md5>(c.msg, 5), c.digest) << c.msg;
  }
}

// Neither digest looks at the switch nor counts.
TEST(Sha1, IgnoreTheSwitchAndCountNothing) {
  const uint64_t before = vetted_operations(Primitive::kHashes);
  for (Backend b : {Backend::kBoringSsl, Backend::kHandWritten}) {
    set_backend(b);
    EXPECT_EQ(hex_digest<Sha1>("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex_digest<Md5>("abc"), "900150983cd24fb0d6963f7d28e17f72");
  }
  // The selection outlives the loop, so later tests would otherwise start on the hand-written back
  // end.
  set_backend(Backend::kBoringSsl);
  EXPECT_EQ(vetted_operations(Primitive::kHashes), before);
}

}  // namespace
}  // namespace nq::crypto
