/*
 * Checks the single and four-way Keccak sponges against fixed digests and against each other. The
 * one-shot functions are compared with known outputs, and the other tests then use them as the
 * reference for split absorbs, split squeezes, whole-block squeezes and the lanes of the four-way
 * sponge. The lane comparison also steps down through the vector levels by lowering a shared
 * limit, which it has to put back when done. Digests are mostly compared as hex text, so a failure
 * prints something readable.
 */
#include "native/crypto/keccak.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/hex.h"

namespace nq::crypto {
namespace {

using nq::testing::hex;

enum class Fn { kSha3_256, kSha3_512, kShake128, kShake256 };

// out_len sizes the buffer for all four functions, but only the SHAKE cases pass it on. The SHA-3
// cases write 32 or 64 bytes regardless, so out_len must be at least that.
std::vector<uint8_t> run(Fn fn, const std::vector<uint8_t>& m, size_t out_len) {
  std::vector<uint8_t> out(out_len);
  switch (fn) {
    case Fn::kSha3_256: sha3_256(m.data(), m.size(), out.data()); break;
    case Fn::kSha3_512: sha3_512(m.data(), m.size(), out.data()); break;
    case Fn::kShake128: shake128(m.data(), m.size(), out.data(), out_len); break;
    case Fn::kShake256: shake256(m.data(), m.size(), out.data(), out_len); break;
  }
  return out;
}

// The published FIPS 202 examples: the empty message and 200 bytes of 0xa3
// (1600 bits, longer than every rate), plus "abc".
TEST(Keccak, Fips202Examples) {
  const std::vector<uint8_t> empty, abc{'a', 'b', 'c'}, a3(200, 0xa3);
  struct Case {
    Fn fn;
    const std::vector<uint8_t>* m;
    size_t out_len;
    size_t tail;  // compare only the last `tail` bytes (long XOF outputs)
    const char* expected;
  } cases[] = {
      {Fn::kSha3_256, &empty, 32, 32,
       "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {Fn::kSha3_256, &abc, 32, 32,
       "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {Fn::kSha3_256, &a3, 32, 32,
       "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
      {Fn::kSha3_512, &empty, 64, 64,
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
       "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
      {Fn::kSha3_512, &abc, 64, 64,
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
       "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
      {Fn::kSha3_512, &a3, 64, 64,
       "e76dfad22084a8b1467fcf2ffa58361bec7628edf5f3fdc0e4805dc48caeeca8"
       "1b7c13c30adf52a3659584739a2df46be589c51ca1a4a8416df6545a1ce8ba00"},
      {Fn::kShake128, &empty, 32, 32,
       "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {Fn::kShake128, &a3, 32, 32,
       "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037"},
      {Fn::kShake128, &a3, 512, 32,
       "44c9fb359fd56ac0a9a75a743cff6862f17d7259ab075216c0699511643b6439"},
      {Fn::kShake256, &empty, 64, 64,
       "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
       "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"},
      {Fn::kShake256, &a3, 64, 64,
       "cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d"
       "2d700caae7396ece96604440577da4f3aa22aeb8857f961c4cd8e06f0ae6610b"},
      {Fn::kShake256, &a3, 512, 32,
       "6a1a9d7846436e4dca5728b6f760eef0ca92bf0be5615e96959d767197a0beeb"},
  };
  for (const auto& c : cases) {
    auto out = run(c.fn, *c.m, c.out_len);
    // With out_len 512 and tail 32 this keeps bytes 480 to 511, which come out right only if the
    // permutations before them did.
    std::vector<uint8_t> tail(out.end() - c.tail, out.end());
    EXPECT_EQ(hex(tail), c.expected) << "fn " << int(c.fn) << " len " << c.m->size();
  }
}

// Absorbing in pieces and squeezing in pieces must match the one-shot result, for
// splits on and around the block boundary of each rate.
TEST(Keccak, PiecewiseAbsorbAndSqueezeMatchOneShot) {
  // 509 bytes are three SHAKE-128 blocks plus 5 bytes, and also seven SHA3-512 blocks plus 5
  // bytes.
  std::vector<uint8_t> msg(3 * 168 + 5);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 7 + 3);
  // The first and last split make one of the two pieces empty, so a zero-length absorb is covered
  // as well.
  for (size_t split : {size_t(0), size_t(1), size_t(71), size_t(72), size_t(135), size_t(136),
                       size_t(137), size_t(167), size_t(168), size_t(169), msg.size()}) {
    std::vector<uint8_t> whole(400), pieces(400);
    shake128(msg.data(), msg.size(), whole.data(), whole.size());
    Shake128 x;
    x.absorb(msg.data(), split);
    x.absorb(msg.data() + split, msg.size() - split);
    // 1 + 167 bytes end exactly on the first block. The last call, 232 = 168 + 64 bytes, therefore
    // has to begin with a fresh permutation and stop inside a block.
    x.squeeze(pieces.data(), 1);
    x.squeeze(pieces.data() + 1, 167);
    x.squeeze(pieces.data() + 168, 232);
    EXPECT_EQ(hex(pieces), hex(whole)) << "split " << split;

    std::vector<uint8_t> h1(64), h2(64);
    sha3_512(msg.data(), msg.size(), h1.data());
    Sha3_512 h;
    h.absorb(msg.data(), split);
    h.absorb(msg.data() + split, msg.size() - split);
    h.final(h2.data());
    EXPECT_EQ(hex(h2), hex(h1)) << "split " << split;
  }
}

TEST(Keccak, SqueezeBlocksMatchesSqueeze) {
  const uint8_t seed[34] = {1, 2, 3};
  std::vector<uint8_t> a(3 * kShake128Rate), b(3 * kShake128Rate);
  shake128(seed, sizeof seed, a.data(), a.size());
  Shake128 x;
  x.absorb(seed, sizeof seed);
  // Two calls show that the second one carries on with the third block instead of repeating what
  // the state already gave out.
  x.squeeze_blocks(b.data(), 2);
  x.squeeze_blocks(b.data() + 2 * kShake128Rate, 1);
  EXPECT_EQ(hex(b), hex(a));
}

// Each lane of the four-way sponge equals a single sponge over that lane's input, on the
// AVX-512, AVX2 and portable paths (as far as the processor has them), for inputs shorter
// and longer than a block.
TEST(Keccak, FourWayLanesMatchSingleSponges) {
  // The limit is a ceiling, so on a processor without AVX-512 the first pass runs the best level
  // it does have.
  for (Simd simd : {Simd::kAvx512, Simd::kAvx2, Simd::kPortable}) {
    limit_simd_for_testing(simd);
    // 167 leaves one free byte in a SHAKE-128 block, where the suffix and the final bit meet. 168
    // fills the block, so the padding needs another one.
    for (size_t len : {size_t(33), size_t(34), size_t(167), size_t(168), size_t(300)}) {
      std::vector<uint8_t> in[4];
      // Neighbouring lanes differ by 51 in each byte, so lanes that get mixed up give a wrong
      // digest.
      for (int k = 0; k < 4; ++k)
        for (size_t i = 0; i < len; ++i) in[k].push_back(uint8_t(k * 51 + i * 13));
      const uint8_t* ins[4] = {in[0].data(), in[1].data(), in[2].data(), in[3].data()};
      std::vector<uint8_t> out128[4], out256[4];
      for (int k = 0; k < 4; ++k) {
        out128[k].resize(3 * kShake128Rate);
        out256[k].resize(2 * kShake256Rate);
      }
      uint8_t* o128[4] = {out128[0].data(), out128[1].data(), out128[2].data(), out128[3].data()};
      uint8_t* o256[4] = {out256[0].data(), out256[1].data(), out256[2].data(), out256[3].data()};
      Shake128X4 a;
      a.absorb_once(ins, len);
      a.squeeze_blocks(o128, 2);
      // squeeze_blocks cannot move the caller's pointers, so they are advanced here by the 336
      // bytes already written.
      for (int k = 0; k < 4; ++k) o128[k] += 2 * kShake128Rate;
      a.squeeze_blocks(o128, 1);
      Shake256X4 b;
      b.absorb_once(ins, len);
      b.squeeze_blocks(o256, 2);
      for (int k = 0; k < 4; ++k) {
        std::vector<uint8_t> e128(out128[k].size()), e256(out256[k].size());
        shake128(in[k].data(), len, e128.data(), e128.size());
        shake256(in[k].data(), len, e256.data(), e256.size());
        EXPECT_EQ(hex(out128[k]), hex(e128)) << "simd " << int(simd) << " len " << len << " lane " << k;
        EXPECT_EQ(hex(out256[k]), hex(e256)) << "simd " << int(simd) << " len " << len << " lane " << k;
      }
    }
  }
  // The limit outlives this test; raising it again lets later tests in the same process use the
  // best path.
  limit_simd_for_testing(Simd::kAvx512);
}

// SHA3-256 of 1184 bytes beside SHAKE-256 of 1120 bytes: other suffix, other length, the
// same number of blocks.
TEST(Keccak, FourWayMixedSuffixAndLength) {
  // 1184 = 8 * 136 + 96 and 1120 = 8 * 136 + 32: eight whole blocks each, as absorb_once requires
  // of lanes with different lengths.
  std::vector<uint8_t> a(1184), b(1120);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 5);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 11 + 1);
  const uint8_t* in[4] = {a.data(), b.data(), a.data(), b.data()};
  const size_t len[4] = {a.size(), b.size(), a.size(), b.size()};
  std::vector<uint8_t> out[4];
  uint8_t* outs[4];
  for (int k = 0; k < 4; ++k) {
    out[k].resize(kShake256Rate);
    outs[k] = out[k].data();
  }
  Shake256X4 x;
  // Only lane 0 becomes SHA-3. Lane 2 absorbs the same bytes under the SHAKE suffix, and its
  // output is not compared.
  x.set_suffix(0, 0x06);
  x.absorb_once(in, len);
  x.squeeze_blocks(outs, 1);
  std::vector<uint8_t> h(32), j(kShake256Rate);
  sha3_256(a.data(), a.size(), h.data());
  shake256(b.data(), b.size(), j.data(), j.size());
  // The lane yields a full 136-byte block, of which SHA3-256 defines the first 32 bytes.
  EXPECT_EQ(hex(std::vector<uint8_t>(out[0].begin(), out[0].begin() + 32)), hex(h));
  EXPECT_EQ(hex(out[1]), hex(j));
  EXPECT_EQ(hex(out[3]), hex(j));
}

// Driving lanes by hand: SHAKE-128 restarted in lane 2 after one permutation, beside
// SHA3-256 absorbed block by block in lane 0.
TEST(Keccak, FourWayDirectLaneAccess) {
  std::vector<uint8_t> msg(300), seed(34, 0x5a);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i);
  // Lane 2 works at rate 168 although the object is built with 136: direct access goes by the
  // offsets given, and the test adds the padding itself.
  KeccakX4 x(136, 0x06);
  x.xor_bytes(0, 0, msg.data(), 136);
  x.xor_bytes(2, 0, seed.data(), seed.size());
  const uint8_t pad128[2] = {0x1f, 0};
  x.xor_bytes(2, seed.size(), pad128, 1);
  const uint8_t end = 0x80;
  // Byte 167 is the last of a 168-byte block, where the closing padding bit belongs.
  x.xor_bytes(2, 167, &end, 1);
  x.permute_all();
  std::vector<uint8_t> first(168), second(168);
  x.read_bytes(2, 0, first.data(), 168);
  // Without this the second input would be XORed onto the state left by the first one.
  x.clear(2);
  x.xor_bytes(2, 0, seed.data(), 33);  // a different input after clearing
  x.xor_bytes(2, 33, pad128, 1);
  x.xor_bytes(2, 167, &end, 1);
  // Lane 0 is not cleared, since its state chains the message blocks: 136 + 136 + 28 = 300 bytes
  // over three permutations.
  x.xor_bytes(0, 0, msg.data() + 136, 136);
  x.permute_all();
  x.read_bytes(2, 0, second.data(), 168);
  const uint8_t pad256[1] = {0x06};
  x.xor_bytes(0, 0, msg.data() + 272, 28);
  x.xor_bytes(0, 28, pad256, 1);
  x.xor_bytes(0, 135, &end, 1);
  x.permute_all();
  std::vector<uint8_t> h(32), e1(168), e2(168), eh(32);
  x.read_bytes(0, 0, h.data(), 32);
  shake128(seed.data(), 34, e1.data(), 168);
  shake128(seed.data(), 33, e2.data(), 168);
  sha3_256(msg.data(), msg.size(), eh.data());
  EXPECT_EQ(hex(first), hex(e1));
  EXPECT_EQ(hex(second), hex(e2));
  EXPECT_EQ(hex(h), hex(eh));
}

}  // namespace
}  // namespace nq::crypto
