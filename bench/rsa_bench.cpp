// RSA-2048 on three implementations in one run: our switched operations on BoringSSL
// ("vetted") and on the hand-written code, BoringSSL called directly through the loader
// table, and OpenSSL 3.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fstream>
#include <string>
#include <vector>

#include "native/crypto/backend.h"
#include "native/crypto/boringssl.h"
#include "native/crypto/rsa.h"

namespace {

using nq::crypto::Backend;
using nq::crypto::BigInt;
using nq::crypto::RsaPrivateKey;
namespace bssl = nq::crypto::boringssl;

// Turns hex digits, most significant first, into a BigInt. Digits are read in pairs, so an odd
// count gets a leading zero: "10001" becomes "010001", which gives the bytes 01 00 01.
BigInt from_hex(const std::string& hex) {
  std::string h = hex.size() % 2 ? "0" + hex : hex;
  std::vector<uint8_t> b(h.size() / 2);
  for (size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<uint8_t>(std::stoul(h.substr(2 * i, 2), nullptr, 16));
  BigInt v;
  v.from_bytes(b.data(), b.size());
  return v;
}

// Returns the fixed test key, read from the text file on the first call and kept for the rest of
// the process. Using the same numbers in each run keeps sign, verify and OAEP timings comparable.
const RsaPrivateKey& key() {
  static const RsaPrivateKey k = [] {
    std::ifstream in(NQ_SOURCE_DIR "/native/crypto/testdata/rsa2048_key.txt");
    RsaPrivateKey out;
    // The list order is the file format: one hex number per line, n first and qinv last.
    // Reordering these pointers would load numbers into the wrong fields without an error here.
    for (BigInt* f : {&out.n, &out.e, &out.d, &out.p, &out.q, &out.dp, &out.dq, &out.qinv}) {
      std::string line;
      std::getline(in, line);
      *f = from_hex(line);
    }
    return out;
  }();
  return k;
}

// Passed to the sign and verify calls as a finished 32-byte digest, so no message hashing is part
// of their timings.
const uint8_t kDigest[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// The initialiser sets the first byte to 0x5a and the other 31 to zero. The OAEP benchmarks
// encrypt all 32 bytes.
const uint8_t kSecret[32] = {0x5a};

// Switches the process-wide back end for one benchmark run. The destructor goes to BoringSSL
// rather than to whatever was set before, so a later benchmark's setup code starts from a known
// state; nesting two of these would not restore the outer choice.
struct Select {
  explicit Select(int64_t b) { nq::crypto::set_backend(static_cast<Backend>(b)); }
  ~Select() { nq::crypto::set_backend(Backend::kBoringSsl); }
};

const char* label(int64_t b) { return b == 0 ? "vetted" : "hand-written"; }

// ---- our switched operations: arg 0 = BoringSSL back end, 1 = hand-written

void BM_RsaKeygen(benchmark::State& state) {
  Select s(state.range(0));
  state.SetLabel(label(state.range(0)));
  for (auto _ : state) {
    RsaPrivateKey k;
    if (!nq::crypto::rsa_generate(2048, k)) state.SkipWithError("keygen failed");
  }
}
// Prime search takes a random number of attempts, so single runs vary widely; at least three
// seconds of running evens that out.
BENCHMARK(BM_RsaKeygen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Signs the same digest repeatedly with the file key. The output vector lives outside the loop so
// that its storage can be reused between calls.
void BM_RsaSign(benchmark::State& state) {
  Select s(state.range(0));
  state.SetLabel(label(state.range(0)));
  std::vector<uint8_t> sig;
  for (auto _ : state)
    if (!nq::crypto::rsa_sign_sha256(key(), kDigest, sig)) state.SkipWithError("sign failed");
}
BENCHMARK(BM_RsaSign)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_RsaVerify(benchmark::State& state) {
  std::vector<uint8_t> sig;
  // Signing happens before Select switches, so the setup does not run on the back end under test.
  // With arg 1, the hand-written code therefore verifies a signature it did not make.
  nq::crypto::rsa_sign_sha256(key(), kDigest, sig);
  const auto pub = key().public_key();
  Select s(state.range(0));
  state.SetLabel(label(state.range(0)));
  for (auto _ : state)
    if (!nq::crypto::rsa_verify_sha256(pub, kDigest, sig.data(), sig.size()))
      state.SkipWithError("verify failed");
}
BENCHMARK(BM_RsaVerify)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Encrypts the 32-byte secret to the public half of the file key, which is extracted once before
// timing starts.
void BM_RsaOaepEncrypt(benchmark::State& state) {
  const auto pub = key().public_key();
  Select s(state.range(0));
  state.SetLabel(label(state.range(0)));
  std::vector<uint8_t> box;
  for (auto _ : state)
    if (!nq::crypto::rsa_oaep_encrypt(pub, kSecret, sizeof kSecret, box))
      state.SkipWithError("encrypt failed");
}
BENCHMARK(BM_RsaOaepEncrypt)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_RsaOaepDecrypt(benchmark::State& state) {
  std::vector<uint8_t> box, out;
  // The ciphertext is made before the switch, as in BM_RsaVerify, so with arg 1 the hand-written
  // decryption has to accept a box produced by the other back end.
  nq::crypto::rsa_oaep_encrypt(key().public_key(), kSecret, sizeof kSecret, box);
  Select s(state.range(0));
  state.SetLabel(label(state.range(0)));
  for (auto _ : state)
    if (!nq::crypto::rsa_oaep_decrypt(key(), box.data(), box.size(), out))
      state.SkipWithError("decrypt failed");
}
BENCHMARK(BM_RsaOaepDecrypt)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---- BoringSSL directly: arg 0 = a fresh RSA object from the numbers on every call (the
// work the vetted path must do), 1 = one object kept across calls

bssl::Bignum* bn(const BigInt& v) {
  uint8_t buf[BigInt::kMaxBytes];
  // Just the bytes in use are written and passed on, because BN_bin2bn takes a big-endian number
  // together with its length. The null third argument makes it allocate a new Bignum, which the
  // caller must hand over or free.
  const size_t len = static_cast<size_t>(v.byte_length());
  v.to_bytes(buf, len);
  return bssl::api().BN_bin2bn(buf, len, nullptr);
}

// Builds a BoringSSL private key from the file key. The set0 calls take ownership of the Bignums,
// so RSA_free on the result releases them too and they must not be freed separately. Supplying the
// factors and CRT values as well as d lets private operations work modulo p and q instead of
// modulo n.
bssl::Rsa* direct_private() {
  const auto& a = bssl::api();
  const RsaPrivateKey& k = key();
  bssl::Rsa* r = a.RSA_new();
  a.RSA_set0_key(r, bn(k.n), bn(k.e), bn(k.d));
  a.RSA_set0_factors(r, bn(k.p), bn(k.q));
  a.RSA_set0_crt_params(r, bn(k.dp), bn(k.dq), bn(k.qinv));
  return r;
}

bssl::Rsa* direct_public() {
  const auto& a = bssl::api();
  bssl::Rsa* r = a.RSA_new();
  // The null stands for the absent private exponent; n and e are enough to verify and encrypt.
  a.RSA_set0_key(r, bn(key().n), bn(key().e), nullptr);
  return r;
}

// Despite the parameter's name, 0 selects the fresh-object label and any other value the
// kept-object one, matching how the benchmarks below read their argument.
const char* direct_label(int64_t fresh) {
  return fresh == 0 ? "BoringSSL direct, fresh key object" : "BoringSSL direct, kept key object";
}

void BM_BoringSslKeygen(benchmark::State& state) {
  const auto& a = bssl::api();
  state.SetLabel("BoringSSL direct");
  for (auto _ : state) {
    bssl::Rsa* r = a.RSA_new();
    bssl::Bignum* e = a.BN_new();
    // RSA_generate_key_ex copies the exponent instead of taking it over, so unlike the numbers
    // given to the set0 calls, e still belongs to this loop and is freed below.
    a.BN_set_word(e, 65537);
    if (a.RSA_generate_key_ex(r, 2048, e, nullptr) != 1) state.SkipWithError("keygen failed");
    a.BN_free(e);
    a.RSA_free(r);
  }
}
BENCHMARK(BM_BoringSslKeygen)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BoringSslSign(benchmark::State& state) {
  const auto& a = bssl::api();
  state.SetLabel(direct_label(state.range(0)));
  // Null means fresh mode. The loop tests this pointer both to choose the object and to decide
  // whether to free it.
  bssl::Rsa* kept = state.range(0) ? direct_private() : nullptr;
  // An RSA-2048 signature is as long as the modulus: 2048 / 8 = 256 bytes.
  uint8_t sig[256];
  unsigned len = 0;
  for (auto _ : state) {
    // In fresh mode the timing covers converting eight numbers, building the object and freeing
    // it, as well as the signature itself. The gap between arg 0 and arg 1 is that per-call cost.
    bssl::Rsa* r = kept ? kept : direct_private();
    if (a.RSA_sign(bssl::kNidSha256, kDigest, 32, sig, &len, r) != 1)
      state.SkipWithError("sign failed");
    if (!kept) a.RSA_free(r);
  }
  if (kept) a.RSA_free(kept);
}
BENCHMARK(BM_BoringSslSign)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BoringSslVerify(benchmark::State& state) {
  const auto& a = bssl::api();
  state.SetLabel(direct_label(state.range(0)));
  std::vector<uint8_t> sig;
  // The signature comes from the switched operation, so this loop also checks that BoringSSL
  // called directly accepts it.
  nq::crypto::rsa_sign_sha256(key(), kDigest, sig);
  bssl::Rsa* kept = state.range(0) ? direct_public() : nullptr;
  for (auto _ : state) {
    bssl::Rsa* r = kept ? kept : direct_public();
    if (a.RSA_verify(bssl::kNidSha256, kDigest, 32, sig.data(), sig.size(), r) != 1)
      state.SkipWithError("verify failed");
    if (!kept) a.RSA_free(r);
  }
  if (kept) a.RSA_free(kept);
}
BENCHMARK(BM_BoringSslVerify)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Prepares an OAEP context with SHA-256 for both the label hash and MGF1. The caller owns the
// returned context and the key put in *pkey. EVP_PKEY_set1_RSA adds a reference of its own, so the
// caller must still free r as well.
bssl::EvpPkeyCtx* direct_oaep(bssl::Rsa* r, bool encrypt, bssl::EvpPkey** pkey) {
  const auto& a = bssl::api();
  *pkey = a.EVP_PKEY_new();
  a.EVP_PKEY_set1_RSA(*pkey, r);
  bssl::EvpPkeyCtx* ctx = a.EVP_PKEY_CTX_new(*pkey, nullptr);
  // The operation has to be initialised before the padding is set, and the padding before the two
  // digests, since those settings apply to an OAEP operation already chosen.
  encrypt ? a.EVP_PKEY_encrypt_init(ctx) : a.EVP_PKEY_decrypt_init(ctx);
  a.EVP_PKEY_CTX_set_rsa_padding(ctx, bssl::kRsaPkcs1OaepPadding);
  a.EVP_PKEY_CTX_set_rsa_oaep_md(ctx, a.EVP_sha256());
  a.EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, a.EVP_sha256());
  return ctx;
}

// Shared body of the two direct OAEP benchmarks. The box is filled in both directions, though just
// decryption reads it; the private key is built for decryption alone.
void direct_oaep_bench(benchmark::State& state, bool encrypt) {
  const auto& a = bssl::api();
  state.SetLabel(direct_label(state.range(0)));
  std::vector<uint8_t> box;
  nq::crypto::rsa_oaep_encrypt(key().public_key(), kSecret, sizeof kSecret, box);
  auto make = [&](bssl::EvpPkey** pk, bssl::Rsa** r) {
    *r = encrypt ? direct_public() : direct_private();
    return direct_oaep(*r, encrypt, pk);
  };
  bssl::EvpPkey* kept_pkey = nullptr;
  bssl::Rsa* kept_rsa = nullptr;
  bssl::EvpPkeyCtx* kept = state.range(0) ? make(&kept_pkey, &kept_rsa) : nullptr;
  uint8_t out[256];
  for (auto _ : state) {
    // In kept mode these copies already point at the shared objects. In fresh mode they start null
    // and make() fills them, which leaves kept_pkey and kept_rsa untouched.
    bssl::EvpPkey* pk = kept_pkey;
    bssl::Rsa* r = kept_rsa;
    bssl::EvpPkeyCtx* ctx = kept ? kept : make(&pk, &r);
    // The length is both input and output: capacity going in, bytes written coming out. Decryption
    // leaves 32 here, so without a reset the next call would be told the buffer holds 32 bytes
    // instead of 256.
    size_t len = sizeof out;
    const int ok = encrypt ? a.EVP_PKEY_encrypt(ctx, out, &len, kSecret, sizeof kSecret)
                           : a.EVP_PKEY_decrypt(ctx, out, &len, box.data(), box.size());
    if (ok != 1) state.SkipWithError("OAEP failed");
    if (!kept) {
      a.EVP_PKEY_CTX_free(ctx);
      a.EVP_PKEY_free(pk);
      a.RSA_free(r);
    }
  }
  if (kept) {
    a.EVP_PKEY_CTX_free(kept);
    a.EVP_PKEY_free(kept_pkey);
    a.RSA_free(kept_rsa);
  }
}

void BM_BoringSslOaepEncrypt(benchmark::State& state) { direct_oaep_bench(state, true); }
void BM_BoringSslOaepDecrypt(benchmark::State& state) { direct_oaep_bench(state, false); }
BENCHMARK(BM_BoringSslOaepEncrypt)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoringSslOaepDecrypt)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---- OpenSSL 3, one key object kept across calls

EVP_PKEY* openssl_key() {
  // Generated on first use and kept until the process ends, so the OpenSSL figures use a random
  // 2048-bit key and not the one from the file.
  static EVP_PKEY* k = EVP_RSA_gen(2048);
  return k;
}

void BM_OpenSslKeygen(benchmark::State& state) {
  state.SetLabel("OpenSSL 3");
  for (auto _ : state) {
    EVP_PKEY* k = EVP_RSA_gen(2048);
    if (!k) state.SkipWithError("keygen failed");
    EVP_PKEY_free(k);
  }
}
BENCHMARK(BM_OpenSslKeygen)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Makes a ready context on the shared key for op 0 sign, 1 verify, 2 encrypt, and anything else
// decrypt. The first two get PKCS#1 v1.5 padding with SHA-256, the others OAEP with SHA-256 for
// both hashes. The caller frees the context.
EVP_PKEY_CTX* openssl_ctx(int op) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(openssl_key(), nullptr);
  if (op == 0) {
    EVP_PKEY_sign_init(ctx);
  } else if (op == 1) {
    EVP_PKEY_verify_init(ctx);
  } else if (op == 2) {
    EVP_PKEY_encrypt_init(ctx);
  } else {
    EVP_PKEY_decrypt_init(ctx);
  }
  if (op <= 1) {
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  } else {
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
  }
  return ctx;
}

void BM_OpenSsl(benchmark::State& state) {
  const int op = static_cast<int>(state.range(0));
  static const char* names[] = {"OpenSSL 3 sign", "OpenSSL 3 verify", "OpenSSL 3 OAEP encrypt",
                                "OpenSSL 3 OAEP decrypt"};
  state.SetLabel(names[op]);
  // A signature and a ciphertext are made for each op, so that verify and decrypt have valid
  // input. They match because openssl_ctx always uses the same key.
  EVP_PKEY_CTX* sign = openssl_ctx(0);
  EVP_PKEY_CTX* enc = openssl_ctx(2);
  uint8_t sig[256], box[256], out[256];
  size_t sig_len = sizeof sig, box_len = sizeof box;
  EVP_PKEY_sign(sign, sig, &sig_len, kDigest, 32);
  EVP_PKEY_encrypt(enc, box, &box_len, kSecret, sizeof kSecret);
  EVP_PKEY_CTX* ctx = openssl_ctx(op);
  for (auto _ : state) {
    // Reset on each pass for the same reason as in direct_oaep_bench: a decryption shrinks it to
    // the plaintext length.
    size_t len = sizeof out;
    int ok = op == 0   ? EVP_PKEY_sign(ctx, out, &len, kDigest, 32)
             : op == 1 ? EVP_PKEY_verify(ctx, sig, sig_len, kDigest, 32)
             : op == 2 ? EVP_PKEY_encrypt(ctx, out, &len, kSecret, sizeof kSecret)
                       : EVP_PKEY_decrypt(ctx, out, &len, box, box_len);
    if (ok != 1) state.SkipWithError("OpenSSL operation failed");
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_CTX_free(sign);
  EVP_PKEY_CTX_free(enc);
}
// The range 0 to 3 must stay in step with names[], the op numbers in openssl_ctx and the
// conditional chain in the loop.
BENCHMARK(BM_OpenSsl)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
