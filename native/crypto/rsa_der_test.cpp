/*
 * Checks the public key DER code against a file and a command from OpenSSL, against itself in
 * round trips, and against a table of malformed encodings. The malformed inputs come from tlv, cat
 * and spki, a small encoder separate from the one under test, so that one piece can be bent while
 * the lengths around it stay right. RefusesEveryDeviation first shows that this encoder and the
 * real one agree on a good key; without that, a refusal could come from a mistake in the helpers.
 */
#include "native/crypto/rsa_der.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "native/crypto/testdata/rsa_fixture.h"
#include "tests/support/temp_dir.h"

namespace nq::crypto {
namespace {

using testing::big;
using testing::fixture_key;
using testing::read_file;
using testing::unhex;

using Bytes = std::vector<uint8_t>;

// Compares the numbers and not their storage, so it does not depend on the writer being right.
bool same(const RsaPublicKey& a, const RsaPublicKey& b) {
  return BigInt::compare(a.n, b.n) == 0 && BigInt::compare(a.e, b.e) == 0;
}

// EXPECT is used since ASSERT cannot return from a function with a result; on failure the caller
// gets whatever der holds.
Bytes der_of(const RsaPublicKey& k) {
  Bytes der;
  EXPECT_TRUE(rsa_public_key_to_spki(k, der));
  return der;
}

// Takes any content, including content that is wrong inside, and gives it a correct minimal
// length.
Bytes tlv(uint8_t tag, const Bytes& c) {
  Bytes v{tag};
  if (c.size() < 128) {
    v.push_back(static_cast<uint8_t>(c.size()));
  } else if (c.size() < 256) {
    v.insert(v.end(), {0x81, static_cast<uint8_t>(c.size())});
  } else {
    v.insert(v.end(), {0x82, static_cast<uint8_t>(c.size() >> 8), static_cast<uint8_t>(c.size())});
  }
  v.insert(v.end(), c.begin(), c.end());
  return v;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kAlg = unhex("300d06092a864886f70d0101010500");

// A SubjectPublicKeyInfo assembled from its pieces, to build every deviation.
Bytes spki(const Bytes& alg, const Bytes& rsa_key_content, uint8_t unused_bits = 0) {
  return tlv(0x30, cat({alg, tlv(0x03, cat({Bytes{unused_bits}, tlv(0x30, rsa_key_content)}))}));
}

RsaPublicKey small_key() {
  // 1024-bit odd n whose top bit is set (so it needs its leading 0x00), e = 3.
  RsaPublicKey k;
  // 256 hex digits are 128 bytes: 127 of cc and a final 01 that makes n odd.
  k.n = big(std::string(256, 'c').replace(254, 2, "01"));
  k.e.set_u32(3);
  return k;
}

TEST(RsaDer, MatchesOpenSslBothWays) {
  const RsaPublicKey key = fixture_key().public_key();
  // The committed DER from `openssl rsa -pubout -outform DER` reads back to the key...
  const Bytes openssl_der =
      read_file(NQ_SOURCE_DIR "/native/crypto/testdata/rsa2048_pub_openssl.der");
  // 4 outer header + 15 algorithm + 4 bit string header + 1 unused-bits byte + 4 sequence header +
  // 261 for n + 5 for e = 294.
  ASSERT_EQ(openssl_der.size(), 294u);
  RsaPublicKey read;
  ASSERT_TRUE(rsa_public_key_from_spki(openssl_der.data(), openssl_der.size(), read));
  EXPECT_TRUE(same(read, key));
  // ...and our writer gives the same canonical bytes.
  EXPECT_EQ(der_of(key), openssl_der);
}

// The real openssl command line accepts what we write, and reads the same modulus.
TEST(RsaDer, OpenSslCommandLineAcceptsOurDer) {
  const RsaPublicKey key = small_key();
  const Bytes der = der_of(key);
  const nq::testing::TempDir tmp;
  const std::filesystem::path& dir = tmp.path();
  {
    // The inner block closes the stream, so the file is flushed before the command reads it.
    std::ofstream out(dir / "key.der", std::ios::binary);
    out.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  }
  // Needs an openssl program on the path. It parses the key and encodes it anew, so equal bytes in
  // back.der show that it understood the same key.
  const std::string cmd = "openssl pkey -pubin -inform DER -in '" + (dir / "key.der").string() +
                          "' -outform DER -out '" + (dir / "back.der").string() + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_file((dir / "back.der").string()), der);
}

TEST(RsaDer, RoundTripsAndCanonicalForm) {
  for (const RsaPublicKey& key : {fixture_key().public_key(), small_key()}) {
    const Bytes der = der_of(key);
    RsaPublicKey back;
    ASSERT_TRUE(rsa_public_key_from_spki(der.data(), der.size(), back));
    EXPECT_TRUE(same(back, key));
    EXPECT_EQ(der_of(back), der);
  }
  // A 1023-bit modulus fills exactly 128 bytes: the shortest long-form length, 81 80.
  const Bytes n1023 = unhex("7f" + std::string(252, 'c') + "01");
  // The top byte 7f has a clear sign bit, so no zero is put in front and the content stays at 128
  // bytes instead of 129.
  const Bytes der1023 = spki(kAlg, cat({tlv(0x02, n1023), tlv(0x02, unhex("03"))}));
  const Bytes int_header{0x02, 0x81, 0x80};
  ASSERT_NE(std::search(der1023.begin(), der1023.end(), int_header.begin(), int_header.end()),
            der1023.end());
  RsaPublicKey key1023;
  ASSERT_TRUE(rsa_public_key_from_spki(der1023.data(), der1023.size(), key1023));
  EXPECT_EQ(der_of(key1023), der1023);

  // Base64: 294 bytes give 392 characters without padding.
  const std::string text = rsa_public_key_to_spki_base64(fixture_key().public_key());
  // 294 / 3 * 4 = 392; the size divides by three, which is why no padding appears.
  EXPECT_EQ(text.size(), 392u);
  EXPECT_NE(text.back(), '=');
  RsaPublicKey back;
  EXPECT_TRUE(rsa_public_key_from_spki_base64(text, back));
  EXPECT_FALSE(rsa_public_key_from_spki_base64("", back));
  // Text wrapped at 64 characters, as in PEM files, is refused: the base64 has to be one unbroken
  // run.
  EXPECT_FALSE(rsa_public_key_from_spki_base64(text.substr(0, 64) + "\n" + text.substr(64), back));

  // n keeps its default value of zero, the case the writer refuses before it clears its output.
  RsaPublicKey zero;
  zero.e.set_u32(3);
  Bytes untouched{1, 2, 3};
  EXPECT_FALSE(rsa_public_key_to_spki(zero, untouched));
  EXPECT_EQ(untouched, (Bytes{1, 2, 3}));
  EXPECT_EQ(rsa_public_key_to_spki_base64(zero), "");
}

TEST(RsaDer, RefusesEveryDeviation) {
  const RsaPublicKey key = small_key();
  const Bytes n = unhex("00" + std::string(254, 'c') + "01");  // 129 bytes, leading zero needed
  const Bytes e = unhex("03");
  const Bytes good_ints = cat({tlv(0x02, n), tlv(0x02, e)});
  const Bytes good = spki(kAlg, good_ints);
  // Ties the helpers to the real writer, so each case below differs from an accepted encoding by
  // its intended change.
  ASSERT_EQ(good, der_of(key));
  RsaPublicKey out;
  ASSERT_TRUE(rsa_public_key_from_spki(good.data(), good.size(), out));

  // good is 160 bytes and starts 30 81 9D; the two length bytes are replaced by 82 00 9D, the same
  // 157 in a longer form.
  Bytes outer_long_form = good;  // the outer 0x81 length rewritten in a non-minimal 0x82 form
  outer_long_form.erase(outer_long_form.begin() + 1, outer_long_form.begin() + 3);
  outer_long_form.insert(outer_long_form.begin() + 1,
                         {0x82, 0x00, static_cast<uint8_t>(good.size() - 3)});

  // Values are picked so that an earlier check does not hide the one meant: 007f is odd, so its
  // extra zero is what fails, and the even numbers are properly encoded.
  const struct {
    const char* name;
    Bytes der;
  } cases[] = {
      {"algorithm without NULL", spki(unhex("300b06092a864886f70d010101"), good_ints)},
      {"other algorithm OID", spki(unhex("300d06092a864886f70d01010b0500"), good_ints)},
      {"algorithm with long-form length",
       spki(unhex("30810d06092a864886f70d0101010500"), good_ints)},
      {"outer length 82 00 xx", outer_long_form},
      {"outer length 81 7f", cat({unhex("30817f"), Bytes(127, 0)})},
      {"indefinite length",
       cat({unhex("3080"), Bytes(good.begin() + 3, good.end()), unhex("0000")})},
      {"bit string with unused bits", spki(kAlg, good_ints, 0x01)},
      {"trailing byte", cat({good, Bytes{0x00}})},
      {"superfluous leading zero", spki(kAlg, cat({tlv(0x02, n), tlv(0x02, unhex("007f"))}))},
      {"negative integer",
       spki(kAlg, cat({tlv(0x02, Bytes(n.begin() + 1, n.end())), tlv(0x02, e)}))},
      {"third integer", spki(kAlg, cat({good_ints, tlv(0x02, e)}))},
      {"even n",
       spki(kAlg, cat({tlv(0x02, unhex("00" + std::string(254, 'c') + "02")), tlv(0x02, e)}))},
      {"even e", spki(kAlg, cat({tlv(0x02, n), tlv(0x02, unhex("04"))}))},
      {"e zero", spki(kAlg, cat({tlv(0x02, n), tlv(0x02, unhex("00"))}))},
      {"empty integer", spki(kAlg, cat({tlv(0x02, n), tlv(0x02, Bytes{})}))},
      {"integer over 520 bytes",
       spki(kAlg, cat({tlv(0x02, cat({Bytes{0x01}, Bytes(520, 0x11)})), tlv(0x02, e)}))},
      {"bit string too short", tlv(0x30, cat({kAlg, tlv(0x03, Bytes{0x00, 0x30})}))},
      {"one byte only", Bytes{0x30}},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"wrong outer tag", cat({Bytes{0x31}, Bytes(good.begin() + 1, good.end())})},
  };
  for (const auto& c : cases) {
    // Starts from a real key, so that a partial write by a refused parse would show up in the
    // comparison.
    RsaPublicKey target = fixture_key().public_key();
    EXPECT_FALSE(rsa_public_key_from_spki(c.der.data(), c.der.size(), target)) << c.name;
    EXPECT_TRUE(same(target, fixture_key().public_key())) << c.name << ": out was written";
  }
  EXPECT_FALSE(rsa_public_key_from_spki(nullptr, 0, out));
  // A valid pointer with length zero must be refused before the first byte is read.
  EXPECT_FALSE(rsa_public_key_from_spki(good.data(), 0, out));
}

}  // namespace
}  // namespace nq::crypto
