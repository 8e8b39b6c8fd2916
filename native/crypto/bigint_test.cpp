#include "native/crypto/bigint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/hex.h"

namespace nq::crypto {
namespace {

BigInt from_hex(const std::string& hex) {
  const std::vector<uint8_t> bytes = nq::testing::unhex_number(hex);
  BigInt v;
  EXPECT_TRUE(v.from_bytes(bytes.data(), bytes.size()));
  return v;
}

std::string hex_of(const BigInt& v) {
  if (v.used == 0) return "0";
  std::vector<uint8_t> bytes(static_cast<size_t>(v.byte_length()));
  EXPECT_TRUE(v.to_bytes(bytes.data(), bytes.size()));
  std::string out;
  char buf[3];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  size_t nz = out.find_first_not_of('0');
  return out.substr(nz);
}

BigInt u32(uint32_t x) {
  BigInt v;
  v.set_u32(x);
  return v;
}

// The value is trimmed: a result with a zero top limb would compare wrongly.
void expect_trimmed(const BigInt& v) {
  if (v.used > 0) {
    EXPECT_NE(v.limbs[v.used - 1], 0u);
  }
}

// Every operation against Python's integers, including the identity's sizes.
TEST(BigIntVectors, AgreeWithPythonIntegers) {
  std::ifstream in(NQ_SOURCE_DIR "/native/crypto/testdata/bigint_vectors.txt");
  ASSERT_TRUE(in.good());
  std::map<std::string, int> seen;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string op;
    std::vector<std::string> f;
    ls >> op;
    for (std::string t; ls >> t;) f.push_back(t);
    SCOPED_TRACE(line.substr(0, 120));
    BigInt a = from_hex(f[0]), b = from_hex(f[1]), r, q;
    ++seen[op];
    if (op == "add" || op == "sub" || op == "mul" || op == "gcd" || op == "modinv") {
      bool ok = op == "add"   ? BigInt::add(a, b, r)
                : op == "sub" ? BigInt::sub(a, b, r)
                : op == "mul" ? BigInt::mul(a, b, r)
                : op == "gcd" ? BigInt::gcd(a, b, r)
                              : BigInt::mod_inverse(a, b, r);
      ASSERT_EQ(ok, f[2] != "-");
      if (!ok) continue;
      EXPECT_EQ(hex_of(r), f[2]);
      expect_trimmed(r);
      // The result may be written over an input.
      BigInt alias = a;
      if (op == "add")
        BigInt::add(alias, b, alias);
      else if (op == "sub")
        BigInt::sub(alias, b, alias);
      else if (op == "mul")
        BigInt::mul(alias, b, alias);
      else if (op == "gcd")
        BigInt::gcd(alias, b, alias);
      else
        BigInt::mod_inverse(alias, b, alias);
      EXPECT_EQ(BigInt::compare(alias, r), 0);
    } else if (op == "divmod") {
      ASSERT_TRUE(BigInt::divmod(a, b, &q, &r));
      EXPECT_EQ(hex_of(q), f[2]);
      EXPECT_EQ(hex_of(r), f[3]);
      expect_trimmed(q);
      expect_trimmed(r);
      BigInt alias = a;
      ASSERT_TRUE(BigInt::mod(alias, b, alias));
      EXPECT_EQ(BigInt::compare(alias, r), 0);
    } else if (op == "modexp") {
      BigInt m = from_hex(f[2]);
      ASSERT_TRUE(BigInt::mod_exp(a, b, m, r));
      EXPECT_EQ(hex_of(r), f[3]);
      expect_trimmed(r);
    } else {
      FAIL() << "unknown operation " << op;
    }
    if (HasFatalFailure() || HasFailure()) return;
  }
  for (const char* op : {"add", "sub", "mul", "divmod", "gcd", "modinv", "modexp"})
    EXPECT_GE(seen[op], 2000) << op;
}

TEST(BigIntBytes, SizesAndPadding) {
  std::vector<uint8_t> buf(521, 0xAB);
  buf[0] = 0;
  BigInt v;
  EXPECT_TRUE(v.from_bytes(buf.data(), buf.size()));
  EXPECT_EQ(v.bit_length(), 4160);
  buf[0] = 1;
  EXPECT_FALSE(v.from_bytes(buf.data(), buf.size()));
  EXPECT_EQ(v.used, 0);

  std::vector<uint8_t> zeros(40, 0);
  v.set_u32(5);
  EXPECT_TRUE(v.from_bytes(zeros.data(), zeros.size()));
  EXPECT_EQ(v.used, 0);
  v.set_u32(5);
  EXPECT_TRUE(v.from_bytes(nullptr, 0));
  EXPECT_EQ(v.used, 0);
  EXPECT_FALSE(v.from_bytes(nullptr, 3));

  BigInt zero;
  EXPECT_TRUE(zero.to_bytes(nullptr, 0));
  BigInt x = u32(0x0100);
  uint8_t one[1] = {0x77};
  EXPECT_FALSE(x.to_bytes(one, 1));
  EXPECT_EQ(one[0], 0x77);
  uint8_t four[4];
  ASSERT_TRUE(x.to_bytes(four, 4));
  EXPECT_EQ(std::vector<uint8_t>(four, four + 4), (std::vector<uint8_t>{0, 0, 1, 0}));

  EXPECT_EQ(x.get_bit(8), 1);
  EXPECT_EQ(x.get_bit(-1), 0);
  EXPECT_EQ(x.get_bit(32), 0);
}

TEST(BigIntArithmetic, CapacityAndSmallCases) {
  BigInt ones;
  for (int i = 0; i < BigInt::kMaxLimbs; ++i) ones.limbs[i] = 0xFFFFFFFF;
  ones.used = BigInt::kMaxLimbs;
  BigInt r;
  EXPECT_FALSE(BigInt::add(ones, ones, r));

  auto top_ones = [](int limbs) {
    BigInt v;
    for (int i = 0; i < limbs; ++i) v.limbs[i] = 0xFFFFFFFF;
    v.used = limbs;
    return v;
  };
  EXPECT_FALSE(BigInt::mul(top_ones(66), top_ones(66), r));
  EXPECT_TRUE(BigInt::mul(top_ones(65), top_ones(65), r));
  EXPECT_EQ(r.used, 130);

  BigInt seven = u32(7);
  EXPECT_TRUE(BigInt::sub(seven, seven, r));
  EXPECT_EQ(r.used, 0);
  EXPECT_FALSE(BigInt::sub(u32(1), u32(2), r));

  BigInt q;
  ASSERT_TRUE(BigInt::divmod(seven, seven, &q, &r));
  EXPECT_EQ(hex_of(q), "1");
  EXPECT_EQ(r.used, 0);
  EXPECT_FALSE(BigInt::divmod(seven, BigInt{}, &q, &r));

  ASSERT_TRUE(BigInt::mod_inverse(u32(3), seven, r));
  EXPECT_EQ(hex_of(r), "5");
  EXPECT_FALSE(BigInt::mod_inverse(u32(2), u32(4), r));
  EXPECT_FALSE(BigInt::mod_inverse(u32(14), seven, r));
  EXPECT_FALSE(BigInt::mod_inverse(u32(3), BigInt{}, r));
  ASSERT_TRUE(BigInt::mod_inverse(u32(12345), u32(1), r));
  EXPECT_EQ(r.used, 0);

  ASSERT_TRUE(BigInt::mod_exp(u32(4), u32(13), u32(497), r));
  EXPECT_EQ(r.limbs[0], 445u);
  ASSERT_TRUE(BigInt::mod_exp(u32(9), BigInt{}, u32(10), r));
  EXPECT_EQ(hex_of(r), "1");
  ASSERT_TRUE(BigInt::mod_exp(u32(9), u32(5), u32(1), r));
  EXPECT_EQ(r.used, 0);
  EXPECT_FALSE(BigInt::mod_exp(u32(9), u32(5), BigInt{}, r));
}

TEST(BigIntRandom, ExactBitLengths) {
  BigInt r;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(BigInt::random(1, r));
    EXPECT_EQ(hex_of(r), "1");
    ASSERT_TRUE(BigInt::random(33, r));
    EXPECT_EQ(r.bit_length(), 33);
  }
  ASSERT_TRUE(BigInt::random(4160, r));
  EXPECT_EQ(r.bit_length(), 4160);
  EXPECT_FALSE(BigInt::random(0, r));
  EXPECT_FALSE(BigInt::random(4161, r));
}

TEST(BigIntPrimes, SmallAndLargePrimes) {
  BigInt r;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(BigInt::random_prime(16, r));
    ASSERT_EQ(r.used, 1);
    EXPECT_GE(r.limbs[0], 49152u);
    EXPECT_LE(r.limbs[0], 65535u);
    uint32_t v = r.limbs[0];
    for (uint32_t d = 2; d * d <= v; ++d) ASSERT_NE(v % d, 0u) << v;
  }
  EXPECT_FALSE(BigInt::random_prime(15, r));
  EXPECT_FALSE(BigInt::random_prime(4161, r));

  for (uint32_t p : {2u, 3u, 1999u, 2003u, 3999971u}) {
    EXPECT_TRUE(BigInt::is_probable_prime(u32(p), 0)) << p;
  }
  for (uint32_t c : {0u, 1u, 4u, 561u, 3999999u}) {
    EXPECT_FALSE(BigInt::is_probable_prime(u32(c), 0)) << c;
  }
  // A Carmichael number with no factor below 2000 fools Fermat, not Miller-Rabin.
  EXPECT_FALSE(BigInt::is_probable_prime(from_hex("f4c0e47b9") /* 2221 * 4441 * 6661 */, 20));
  EXPECT_TRUE(BigInt::is_probable_prime(from_hex("f4c0e47b9"), 0));

  BigInt p, q, n;
  ASSERT_TRUE(BigInt::random_prime(1024, p));
  EXPECT_EQ(p.bit_length(), 1024);
  EXPECT_EQ(p.get_bit(1022), 1);
  EXPECT_TRUE(p.is_odd());
  EXPECT_TRUE(BigInt::is_probable_prime(p, 8));
  ASSERT_TRUE(BigInt::random_prime(1024, q));
  ASSERT_TRUE(BigInt::mul(p, q, n));
  EXPECT_FALSE(BigInt::is_probable_prime(n, 40));
}

}  // namespace
}  // namespace nq::crypto
