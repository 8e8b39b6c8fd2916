/*
 * Drives the flat identity functions as an application would and checks their results, their
 * status codes and what they leave in the caller's buffers. Two identities made on first use,
 * alice and bob, play the two parties, and the tests only read them, so test order does not
 * matter. Small helpers turn fingerprints and copy-out texts into values that compare directly.
 * The file-opening test makes handles of its own in a temporary folder.
 */
#include "native/api/nq.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "native/crypto/base64.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct FreeIdentity {
  void operator()(nq_identity* h) const { nq_identity_free(h); }
};
using IdentityHandle = std::unique_ptr<nq_identity, FreeIdentity>;

// Two 2048-bit identities made once for the whole program.
const nq_identity* alice() {
  // The static makes the key once, on the first call, and frees it at program exit. EXPECT is used
  // because ASSERT returns without a value, which a lambda returning a handle cannot do.
  static IdentityHandle h = [] {
    nq_identity* id = nullptr;
    EXPECT_EQ(nq_identity_generate(2048, &id), 0);
    return IdentityHandle(id);
  }();
  return h.get();
}
const nq_identity* bob() {
  static IdentityHandle h = [] {
    nq_identity* id = nullptr;
    EXPECT_EQ(nq_identity_generate(2048, &id), 0);
    return IdentityHandle(id);
  }();
  return h.get();
}

std::string public_key(const nq_identity* id) {
  // The call returns the full length even for a cut text, so reading n characters stays in range
  // only while the key text is shorter than 1024. A 2048-bit modulus alone takes 256 bytes, about
  // 344 characters.
  char buf[1024];
  int32_t n = nq_identity_public_key(id, buf, sizeof buf);
  EXPECT_GT(n, 0);
  return std::string(buf, static_cast<size_t>(n));
}

std::string pq_public(const nq_identity* id) {
  std::vector<char> buf(4096);
  int32_t n = nq_identity_pq_public(id, buf.data(), static_cast<int32_t>(buf.size()));
  // 1184 key bytes make 395 groups of up to three, and 395 * 4 = 1580 characters.
  EXPECT_EQ(n, 1580);
  return std::string(buf.data(), static_cast<size_t>(n));
}

// Any copy-out function, called with a buffer big enough.
template <class F>
std::string read_all(F&& f, int32_t* rc = nullptr) {
  std::vector<char> buf(8192);
  int32_t n = f(buf.data(), static_cast<int32_t>(buf.size()));
  // A failure and an empty text both come back as an empty string; rc keeps the raw result for
  // callers that must tell them apart.
  if (rc) *rc = n;
  return n < 0 ? std::string() : std::string(buf.data(), static_cast<size_t>(n));
}

std::array<uint8_t, 32> fingerprint(const nq_identity* id) {
  std::array<uint8_t, 32> fp{};
  EXPECT_EQ(nq_identity_fingerprint(id, fp.data()), 0);
  return fp;
}

// Never dereferenced: a non-null start value that shows whether a call wrote null to the handle or
// left it alone.
nq_identity* const kPoison = reinterpret_cast<nq_identity*>(0x1);

TEST(IdentityCreators, RefuseBadArgumentsAndNullTheHandle) {
  EXPECT_EQ(nq_identity_generate(2048, nullptr), -1);
  // 1023 is below the minimum of 1024, 2047 is large enough but odd, and -2048 is even but below
  // the minimum.
  for (int32_t bits : {1023, 2047, 0, -2048}) {
    nq_identity* h = kPoison;
    EXPECT_EQ(nq_identity_generate(bits, &h), -1) << bits;
    EXPECT_EQ(h, nullptr);
  }
  uint8_t byte = 0;
  EXPECT_EQ(nq_identity_from_bytes(&byte, 1, nullptr), -1);
  // Just outside 1..4096 on both sides. One byte stands behind the pointer, so the size has to be
  // refused before the bytes are read.
  for (uint64_t size : {uint64_t{0}, uint64_t{4097}}) {
    nq_identity* h = kPoison;
    EXPECT_EQ(nq_identity_from_bytes(&byte, size, &h), -1);
    EXPECT_EQ(h, nullptr);
  }
  nq_identity* h = kPoison;
  EXPECT_EQ(nq_identity_from_bytes(nullptr, 10, &h), -1);
  EXPECT_EQ(h, nullptr);
  // Sixteen bytes with the closing NUL, a permitted size, so the refusal has to come from parsing.
  const char junk[] = "NQID\x01 not a key";
  h = kPoison;
  EXPECT_EQ(nq_identity_from_bytes(reinterpret_cast<const uint8_t*>(junk), sizeof junk, &h), -1);
  EXPECT_EQ(h, nullptr);
  nq_identity_free(nullptr);
}

TEST(IdentityCreators, FingerprintMatchesItsOwnPublicKey) {
  std::array<uint8_t, 32> from_key{};
  ASSERT_EQ(nq_public_key_fingerprint(public_key(alice()).c_str(), from_key.data()), 0);
  EXPECT_EQ(from_key, fingerprint(alice()));
  EXPECT_NE(fingerprint(alice()), fingerprint(bob()));
}

TEST(IdentityExport, CopiesOnlyWholeAndImportsBack) {
  std::vector<uint8_t> buf(NQ_IDENTITY_MAX_BYTES, 0xEE);
  int32_t len = nq_identity_export(alice(), buf.data(), static_cast<int32_t>(buf.size()));
  ASSERT_GT(len, 1000);
  ASSERT_LT(len, 1200);
  std::vector<uint8_t> bytes(buf.begin(), buf.begin() + len);

  // One byte short: the filler must survive whole, so even a partial copy would show.
  std::vector<uint8_t> shorter(static_cast<size_t>(len - 1), 0xEE);
  EXPECT_EQ(nq_identity_export(alice(), shorter.data(), len - 1), -1);
  EXPECT_EQ(shorter, std::vector<uint8_t>(static_cast<size_t>(len - 1), 0xEE));
  // One spare byte past cap catches a terminator, which the text functions write but this one must
  // not.
  std::vector<uint8_t> exact(static_cast<size_t>(len) + 1, 0xEE);
  EXPECT_EQ(nq_identity_export(alice(), exact.data(), len), len);
  EXPECT_EQ(exact[static_cast<size_t>(len)], 0xEE) << "no terminator";
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), exact.begin()));
  // Export has no length query: a null buffer or a cap of 0 is an error, while
  // nq_identity_public_key answers null and 0 with the length.
  EXPECT_EQ(nq_identity_export(alice(), nullptr, 4096), -1);
  EXPECT_EQ(nq_identity_export(alice(), buf.data(), 0), -1);
  EXPECT_EQ(nq_identity_export(nullptr, buf.data(), 4096), -1);

  nq_identity* back = nullptr;
  ASSERT_EQ(nq_identity_from_bytes(bytes.data(), bytes.size(), &back), 0);
  IdentityHandle owned(back);
  EXPECT_EQ(fingerprint(back), fingerprint(alice()));
  // One flipped bit keeps the size valid, so the refusal has to come from the content.
  bytes[bytes.size() / 2] ^= 0x40;
  nq_identity* broken = kPoison;
  EXPECT_EQ(nq_identity_from_bytes(bytes.data(), bytes.size(), &broken), -1);
  EXPECT_EQ(broken, nullptr);
}

// The public key text is longer than the reader's first 256 bytes.
TEST(CopyOutRule, HoldsForALongTextResult) {
  const std::string full = public_key(alice());
  const int32_t L = static_cast<int32_t>(full.size());
  ASSERT_GT(L, 256);
  EXPECT_EQ(nq_identity_public_key(alice(), nullptr, 0), L);
  // Cap 256 writes 255 characters and a NUL at index 255, so index 256 must still hold 'x'. At L
  // the last character is lost; L + 1 is the first cap that takes the text whole.
  const struct {
    int32_t cap;
    size_t written;
  } table[] = {{1, 0}, {256, 255}, {L, static_cast<size_t>(L - 1)},
               {L + 1, static_cast<size_t>(L)}};
  for (const auto& row : table) {
    std::vector<char> buf(static_cast<size_t>(L) + 8, 'x');
    EXPECT_EQ(nq_identity_public_key(alice(), buf.data(), row.cap), L) << row.cap;
    EXPECT_EQ(std::string(buf.data()), full.substr(0, row.written)) << row.cap;
    EXPECT_EQ(buf[row.written + 1], 'x') << row.cap;
  }
  char buf[8];
  EXPECT_EQ(nq_identity_public_key(nullptr, buf, sizeof buf), -1);
}

TEST(IdentityKeys, DhAndPqPublicKeys) {
  std::array<uint8_t, 32> dh{}, none{};
  ASSERT_EQ(nq_identity_dh_public(alice(), dh.data()), 0);
  EXPECT_NE(dh, none);
  EXPECT_EQ(nq_identity_dh_public(nullptr, dh.data()), -1);
  EXPECT_EQ(nq_identity_dh_public(alice(), nullptr), -1);
  std::vector<uint8_t> pq;
  ASSERT_TRUE(nq::crypto::base64_decode(pq_public(alice()), pq));
  EXPECT_EQ(pq.size(), 1184u);
  EXPECT_EQ(nq_identity_pq_public(nullptr, nullptr, 0), -1);
}

TEST(Signatures, SignVerifyAndTheirFailureCodes) {
  const std::string key = public_key(alice());
  int32_t rc = 0;
  const std::string sig = read_all(
      [](char* b, int32_t c) { return nq_identity_sign(alice(), "hello world", b, c); }, &rc);
  // A signature is as long as the 2048-bit modulus: 256 bytes make 86 groups of four characters,
  // 344.
  EXPECT_EQ(rc, 344);
  EXPECT_EQ(nq_public_key_verify(key.c_str(), "hello world", sig.c_str()), 0);
  // -6 means well-formed input that does not verify, here one changed letter and then another
  // signer's key; -4 below means a key or signature text that cannot be used at all.
  EXPECT_EQ(nq_public_key_verify(key.c_str(), "hello worle", sig.c_str()), -6);
  EXPECT_EQ(nq_public_key_verify(public_key(bob()).c_str(), "hello world", sig.c_str()), -6);
  EXPECT_EQ(nq_public_key_verify(key.c_str(), "hello world", "not base64!"), -4);
  EXPECT_EQ(nq_public_key_verify(key.c_str(), "hello world", ""), -4);
  EXPECT_EQ(nq_public_key_verify("AAAA", "hello world", sig.c_str()), -4);
  EXPECT_EQ(nq_public_key_verify(nullptr, "x", sig.c_str()), -1);
  EXPECT_EQ(nq_public_key_verify(key.c_str(), nullptr, sig.c_str()), -1);
  EXPECT_EQ(nq_public_key_verify(key.c_str(), "x", nullptr), -1);
  EXPECT_EQ(nq_identity_sign(alice(), nullptr, nullptr, 0), -1);
  std::array<uint8_t, 32> out{};
  EXPECT_EQ(nq_public_key_fingerprint("AAAA", out.data()), -4);
  EXPECT_EQ(nq_public_key_fingerprint(key.c_str(), nullptr), -1);
}

TEST(SealedBoxes, OpenOnlyForTheRecipient) {
  const std::string key = public_key(bob()), pq = pq_public(bob());
  const char* text = "meet at noon \xC3\xA9";
  const std::string v1 =
      read_all([&](char* b, int32_t c) { return nq_seal(key.c_str(), text, b, c); });
  const std::string v2 = read_all(
      [&](char* b, int32_t c) { return nq_seal_hybrid(key.c_str(), pq.c_str(), text, b, c); });
  ASSERT_FALSE(v1.empty());
  ASSERT_FALSE(v2.empty());
  EXPECT_GT(v2.size(), v1.size());
  for (const std::string& box : {v1, v2}) {
    EXPECT_EQ(read_all([&](char* b, int32_t c) { return nq_open_sealed(bob(), box.c_str(), b, c); }),
              text);
    int32_t rc = 0;
    read_all([&](char* b, int32_t c) { return nq_open_sealed(alice(), box.c_str(), b, c); }, &rc);
    EXPECT_EQ(rc, -1);
  }
  char buf[16];
  EXPECT_EQ(nq_open_sealed(bob(), "not a box", buf, sizeof buf), -1);
  EXPECT_EQ(nq_open_sealed(nullptr, v1.c_str(), buf, sizeof buf), -1);
  EXPECT_EQ(nq_seal("AAAA", text, buf, sizeof buf), -1);
  EXPECT_EQ(nq_seal(key.c_str(), nullptr, buf, sizeof buf), -1);
  // The first text is not base64; the second decodes, but to 3 bytes instead of the 1184 of an
  // ML-KEM-768 key.
  EXPECT_EQ(nq_seal_hybrid(key.c_str(), "%%%", text, buf, sizeof buf), -1);
  EXPECT_EQ(nq_seal_hybrid(key.c_str(), "AAAA", text, buf, sizeof buf), -1);
}

TEST(PairMac, SameBothWaysAndRefusesSmallOrderKeys) {
  std::array<uint8_t, 32> a_dh{}, b_dh{}, zero{};
  ASSERT_EQ(nq_identity_dh_public(alice(), a_dh.data()), 0);
  ASSERT_EQ(nq_identity_dh_public(bob(), b_dh.data()), 0);
  int32_t rc = 0;
  const std::string ab = read_all(
      [&](char* b, int32_t c) { return nq_pair_mac(alice(), b_dh.data(), "line 1", b, c); }, &rc);
  EXPECT_EQ(rc, 44);
  const std::string ba = read_all(
      [&](char* b, int32_t c) { return nq_pair_mac(bob(), a_dh.data(), "line 1", b, c); });
  // X25519 gives both sides one shared secret, from alice's private and bob's public key or the
  // reverse, so the MAC matches whichever side computes it.
  EXPECT_EQ(ab, ba);
  EXPECT_NE(ab, read_all([&](char* b, int32_t c) {
              return nq_pair_mac(bob(), a_dh.data(), "line 2", b, c);
            }));
  char buf[64];
  EXPECT_EQ(nq_pair_mac(alice(), zero.data(), "x", buf, sizeof buf), -1);
  EXPECT_EQ(nq_pair_mac(alice(), nullptr, "x", buf, sizeof buf), -1);
  EXPECT_EQ(nq_pair_mac(alice(), b_dh.data(), nullptr, buf, sizeof buf), -1);
}

class IdentityOpen : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "id").string(); }
  nq::testing::TempDir tmp_;
  // Built from tmp_, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path dir_ = tmp_.path();
  std::string path_;
};

TEST_F(IdentityOpen, CreatesThenLoadsAndMapsFailures) {
  nq_identity* h = kPoison;
  // An odd size is refused before *out is touched, whereas nq_identity_generate nulls the handle
  // even for bad bits.
  EXPECT_EQ(nq_identity_open(path_.c_str(), 1025, &h, nullptr), -1);
  EXPECT_EQ(h, kPoison) << "left as it was";
  EXPECT_EQ(nq_identity_open(nullptr, 1024, &h, nullptr), -1);
  EXPECT_EQ(nq_identity_open(path_.c_str(), 1024, nullptr, nullptr), -1);

  int32_t created = -1;
  ASSERT_EQ(nq_identity_open(path_.c_str(), 1024, &h, &created), 0);
  // Takes the handle before h is overwritten by the second open, which loads the file the first
  // one made.
  IdentityHandle first(h);
  EXPECT_EQ(created, 1);
  ASSERT_EQ(nq_identity_open(path_.c_str(), 1024, &h, &created), 0);
  IdentityHandle second(h);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(fingerprint(first.get()), fingerprint(second.get()));

  // A file that cannot be read is -3 and leaves no handle.
  const std::string folder = (dir_ / "folder").string();
  fs::create_directory(folder);
  h = kPoison;
  EXPECT_EQ(nq_identity_open(folder.c_str(), 1024, &h, nullptr), -3);
  EXPECT_EQ(h, nullptr);
  // A path holding the word "generate" is still a file failure, not a key failure.
  const std::string odd = (dir_ / "generated").string();
  fs::create_directory(odd);
  EXPECT_EQ(nq_identity_open(odd.c_str(), 1024, &h, nullptr), -3);
  // No key can be made at this size: -4.
  const std::string fresh = (dir_ / "fresh").string();
  // 8000 is even and above 1024, so it passes the argument check and fails in key generation; the
  // failed open must leave no file behind.
  EXPECT_EQ(nq_identity_open(fresh.c_str(), 8000, &h, nullptr), -4);
  EXPECT_FALSE(fs::exists(fresh));
}

}  // namespace
