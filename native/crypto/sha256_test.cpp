/*
 * Checks SHA-256 against known digests, in pieces against one call, and one back end against the
 * other. The test parameter names the back end under test, and a hash object takes up the current
 * selection only when constructed or reset. The tests therefore place set_backend calls around
 * those moments to decide which implementation does the work.
 */
#include "native/crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/crypto/primitives_testing.h"
#include "native/crypto/random.h"

namespace nq::crypto {
namespace {

using testing::hex;
using testing::to_hex;

std::string sha256_hex(const std::string& msg) {
  uint8_t out[32];
  Sha256::hash(msg.data(), msg.size(), out);
  return to_hex(out, 32);
}

class Sha256Test : public testing::OnBackendTest {};
NQ_ON_BOTH_BACKENDS(Sha256Test);

TEST_P(Sha256Test, PublishedExamples) {
  struct Case {
    std::string msg;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.msg), c.digest) << c.msg.size();
}

// Every split of the input around the block and padding boundaries gives the one-shot
// digest, and both back ends agree on every length.
TEST_P(Sha256Test, PiecewiseUpdatesMatchOneShotAcrossBackends) {
  std::vector<uint8_t> data(300);
  ASSERT_TRUE(random_bytes(data.data(), data.size()));
  // With 55 bytes the marker and 8-byte length just fit in one block; 56 needs a second. 119 and
  // 120 repeat that edge after a full block.
  for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 300}) {
    uint8_t whole[32];
    Sha256::hash(data.data(), len, whole);

    set_backend(GetParam() == Backend::kBoringSsl ? Backend::kHandWritten : Backend::kBoringSsl);
    uint8_t other[32];
    Sha256::hash(data.data(), len, other);
    // Puts the parameter's back end back, so the piecewise hashes below run on it and not on the
    // other one.
    set_backend(GetParam());
    EXPECT_EQ(to_hex(whole, 32), to_hex(other, 32)) << len;

    // Pieces of 63 and 65 bytes drift against the 64-byte block, so its edge falls at changing
    // places inside a piece.
    for (size_t chunk : {1, 7, 63, 64, 65}) {
      Sha256 h;
      for (size_t off = 0; off < len; off += chunk)
        h.update(data.data() + off, std::min(chunk, len - off));
      uint8_t out[32];
      h.finish(out);
      EXPECT_EQ(to_hex(out, 32), to_hex(whole, 32)) << len << "/" << chunk;
    }
  }
}

TEST_P(Sha256Test, KeepsTheBackendOfItsLastResetAndCanBeReused) {
  const std::string a = "first message", b = "abc";
  Sha256 h;
  h.update(a.data(), 5);
  // Five bytes are already absorbed here, so the object must carry on with the back end it started
  // on.
  set_backend(GetParam() == Backend::kBoringSsl ? Backend::kHandWritten : Backend::kBoringSsl);
  h.update(a.data() + 5, a.size() - 5);
  uint8_t out[32];
  h.finish(out);
  // The expected value comes from a new hash on the back end selected now, so this also compares
  // the two implementations.
  EXPECT_EQ(to_hex(out, 32), sha256_hex(a));

  // The finished state cannot take a new message until reset, which also makes it read the
  // selection again.
  h.reset();  // now on the other back end
  h.update(b.data(), b.size());
  h.finish(out);
  EXPECT_EQ(to_hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace nq::crypto
