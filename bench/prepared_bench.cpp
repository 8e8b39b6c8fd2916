// Private-key operations through an identity handle (its kept key forms) beside the
// work they stand for: BoringSSL called directly with a key object kept across calls,
// OpenSSL 3 with a kept key, and for ML-KEM-768 our own decapsulation with an expanded
// key. Each handle row carries its ratio to the reference, both timed on the thread's
// CPU clock right after each other, so a loaded machine moves both alike.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <time.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "native/api/identity_handle.h"
#include "native/api/nq.h"
#include "native/crypto/backend.h"
#include "native/crypto/boringssl.h"
#include "native/crypto/mlkem.h"
#include "native/crypto/prepared_rsa.h"
#include "native/crypto/random.h"
#include "native/crypto/rsa.h"
#include "native/id/identity.h"
#include "thread_time.h"

namespace {

namespace bssl = nq::crypto::boringssl;
using nq::crypto::BigInt;
using Bytes = std::vector<uint8_t>;

const uint8_t kDigest[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kSecret[32] = {0x5a};

// The committed RSA-2048 identity, as a handle.
nq_identity* identity() {
  static nq_identity* id = [] {
    std::ifstream in(NQ_SOURCE_DIR "/native/id/testdata/identity_a.nqid", std::ios::binary);
    const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    nq_identity* h = nullptr;
    nq_identity_from_bytes(bytes.data(), bytes.size(), &h);
    return h;
  }();
  return id;
}

const Bytes& oaep_box() {
  static const Bytes box = [] {
    Bytes b;
    nq::crypto::rsa_oaep_encrypt(identity()->key.public_key(), kSecret, sizeof kSecret, b);
    return b;
  }();
  return box;
}

using nq::bench::thread_seconds;

// CPU microseconds per call over about `seconds` of this thread's time.
double us_per_op(const std::function<void()>& op, double seconds = 0.3) {
  op();
  const double start = thread_seconds();
  int64_t n = 0;
  double elapsed = 0;
  do {
    for (int i = 0; i < 8; ++i) op();
    n += 8;
    elapsed = thread_seconds() - start;
  } while (elapsed < seconds);
  return elapsed * 1e6 / double(n);
}

// Runs `ours` as the row's own loop, then times it and `reference` back to back.
void with_ratio(benchmark::State& state, const std::function<void()>& ours,
                const std::function<void()>& reference, const char* counter) {
  for (auto _ : state) ours();
  const double a = us_per_op(ours), b = us_per_op(reference);
  state.counters["ours_cpu_us"] = a;
  state.counters["ref_cpu_us"] = b;
  state.counters[counter] = a / b;
}

// ---- BoringSSL directly, one key object kept across calls

bssl::Bignum* bn(const BigInt& v) {
  uint8_t buf[BigInt::kMaxBytes];
  const size_t len = static_cast<size_t>(v.byte_length());
  v.to_bytes(buf, len);
  return bssl::api().BN_bin2bn(buf, len, nullptr);
}

struct DirectBoringSsl {
  bssl::Rsa* rsa = nullptr;
  bssl::EvpPkey* pkey = nullptr;
  bssl::EvpPkeyCtx* decrypt = nullptr;
  DirectBoringSsl() {
    const auto& a = bssl::api();
    const auto& k = identity()->key;
    rsa = a.RSA_new();
    a.RSA_set0_key(rsa, bn(k.n), bn(k.e), bn(k.d));
    a.RSA_set0_factors(rsa, bn(k.p), bn(k.q));
    a.RSA_set0_crt_params(rsa, bn(k.dp), bn(k.dq), bn(k.qinv));
    pkey = a.EVP_PKEY_new();
    a.EVP_PKEY_set1_RSA(pkey, rsa);
    decrypt = a.EVP_PKEY_CTX_new(pkey, nullptr);
    a.EVP_PKEY_decrypt_init(decrypt);
    a.EVP_PKEY_CTX_set_rsa_padding(decrypt, bssl::kRsaPkcs1OaepPadding);
    a.EVP_PKEY_CTX_set_rsa_oaep_md(decrypt, a.EVP_sha256());
    a.EVP_PKEY_CTX_set_rsa_mgf1_md(decrypt, a.EVP_sha256());
  }
  void sign() const {
    uint8_t sig[256];
    unsigned len = 0;
    benchmark::DoNotOptimize(bssl::api().RSA_sign(bssl::kNidSha256, kDigest, 32, sig, &len, rsa));
  }
  void open() const {
    uint8_t out[256];
    size_t len = sizeof out;
    benchmark::DoNotOptimize(
        bssl::api().EVP_PKEY_decrypt(decrypt, out, &len, oaep_box().data(), oaep_box().size()));
  }
};

const DirectBoringSsl& direct() {
  static const DirectBoringSsl d;
  return d;
}

// ---- OpenSSL 3 with a kept key (its own 2048-bit key: the cost does not depend on which)

struct OpenSsl {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  EVP_PKEY_CTX* sign_ctx = nullptr;
  EVP_PKEY_CTX* decrypt_ctx = nullptr;
  uint8_t box[256];
  size_t box_len = sizeof box;
  OpenSsl() {
    sign_ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(sign_ctx);
    EVP_PKEY_CTX_set_rsa_padding(sign_ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(sign_ctx, EVP_sha256());
    EVP_PKEY_CTX* enc = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(enc);
    EVP_PKEY_CTX_set_rsa_padding(enc, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(enc, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(enc, EVP_sha256());
    EVP_PKEY_encrypt(enc, box, &box_len, kSecret, sizeof kSecret);
    EVP_PKEY_CTX_free(enc);
    decrypt_ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_decrypt_init(decrypt_ctx);
    EVP_PKEY_CTX_set_rsa_padding(decrypt_ctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(decrypt_ctx, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(decrypt_ctx, EVP_sha256());
  }
  void sign() const {
    uint8_t sig[256];
    size_t len = sizeof sig;
    benchmark::DoNotOptimize(EVP_PKEY_sign(sign_ctx, sig, &len, kDigest, 32));
  }
  void open() const {
    uint8_t out[256];
    size_t len = sizeof out;
    benchmark::DoNotOptimize(EVP_PKEY_decrypt(decrypt_ctx, out, &len, box, box_len));
  }
};

const OpenSsl& openssl() {
  static const OpenSsl o;
  return o;
}

// ---- RSA-2048 signatures

// What the library does for nq_identity_sign past the digest: the kept object, the check
// of the fresh signature, the count.
void handle_sign() {
  Bytes sig;
  benchmark::DoNotOptimize(nq::crypto::rsa_sign_sha256(identity()->rsa, kDigest, sig));
}

void BM_HandleSign(benchmark::State& state) {
  state.SetLabel("handle vs BoringSSL kept object");
  with_ratio(
      state, handle_sign, [] { direct().sign(); }, "x_boringssl_kept");
}
BENCHMARK(BM_HandleSign)->Unit(benchmark::kMicrosecond);

// The whole flat call: digest of the text, signature, base64.
void BM_FlatIdentitySign(benchmark::State& state) {
  state.SetLabel("nq_identity_sign vs BoringSSL kept object");
  char buf[512];
  with_ratio(
      state, [&] { benchmark::DoNotOptimize(nq_identity_sign(identity(), "a request", buf, 512)); },
      [] { direct().sign(); }, "x_boringssl_kept");
}
BENCHMARK(BM_FlatIdentitySign)->Unit(benchmark::kMicrosecond);

// The stateless entry the handle used before: a new BoringSSL object on every call.
void BM_StatelessSign(benchmark::State& state) {
  state.SetLabel("stateless entry vs BoringSSL kept object");
  with_ratio(
      state,
      [] {
        Bytes sig;
        benchmark::DoNotOptimize(nq::crypto::rsa_sign_sha256(identity()->key, kDigest, sig));
      },
      [] { direct().sign(); }, "x_boringssl_kept");
}
BENCHMARK(BM_StatelessSign)->Unit(benchmark::kMicrosecond);

void BM_HandleSignVsOpenSsl(benchmark::State& state) {
  state.SetLabel("handle vs OpenSSL 3");
  with_ratio(
      state, handle_sign, [] { openssl().sign(); }, "x_openssl");
}
BENCHMARK(BM_HandleSignVsOpenSsl)->Unit(benchmark::kMicrosecond);

// ---- RSA-2048 OAEP decryption

void handle_open() {
  Bytes out;
  benchmark::DoNotOptimize(
      nq::crypto::rsa_oaep_decrypt(identity()->rsa, oaep_box().data(), oaep_box().size(), out));
}

void BM_HandleOaepDecrypt(benchmark::State& state) {
  state.SetLabel("handle vs BoringSSL kept object");
  with_ratio(
      state, handle_open, [] { direct().open(); }, "x_boringssl_kept");
}
BENCHMARK(BM_HandleOaepDecrypt)->Unit(benchmark::kMicrosecond);

void BM_StatelessOaepDecrypt(benchmark::State& state) {
  state.SetLabel("stateless entry vs BoringSSL kept object");
  with_ratio(
      state,
      [] {
        Bytes out;
        benchmark::DoNotOptimize(nq::crypto::rsa_oaep_decrypt(identity()->key, oaep_box().data(),
                                                              oaep_box().size(), out));
      },
      [] { direct().open(); }, "x_boringssl_kept");
}
BENCHMARK(BM_StatelessOaepDecrypt)->Unit(benchmark::kMicrosecond);

void BM_HandleOaepDecryptVsOpenSsl(benchmark::State& state) {
  state.SetLabel("handle vs OpenSSL 3");
  with_ratio(
      state, handle_open, [] { openssl().open(); }, "x_openssl");
}
BENCHMARK(BM_HandleOaepDecryptVsOpenSsl)->Unit(benchmark::kMicrosecond);

// ---- ML-KEM-768 decapsulation

struct Mlkem {
  uint8_t seed[64];
  Bytes dk = Bytes(nq::crypto::mlkem::kSecretKeyBytes);
  Bytes ct = Bytes(nq::crypto::mlkem::kCiphertextBytes);
  nq::crypto::mlkem::ExpandedKeyPtr expanded;
  Mlkem() {
    nq::id::pq_seed_of(identity()->key, seed);
    Bytes ek(nq::crypto::mlkem::kPublicKeyBytes);
    nq::crypto::mlkem::keygen_internal(seed, ek.data(), dk.data());
    const uint8_t m[32] = {7};
    uint8_t k[32];
    nq::crypto::mlkem::encaps_internal(ek.data(), ek.size(), m, ct.data(), k);
    expanded = nq::crypto::mlkem::expand_key(seed);
  }
};

const Mlkem& mlkem() {
  static const Mlkem m;
  return m;
}

// The handle's kept key (the seed given as every opening gives it).
void handle_decap() {
  uint8_t k[32];
  benchmark::DoNotOptimize(identity()->pq.decap(mlkem().seed, mlkem().ct.data(), k));
}

// What an opening of a version-2 box does for its ML-KEM part: the seed derived from d
// (as before, so that the hash counter moves as it did), then the kept key.
void handle_opening_decap() {
  uint8_t k[32];
  benchmark::DoNotOptimize(nq::api::PreparedOpening(*identity()).mlkem_decap(mlkem().ct.data(), k));
}

void expanded_decap() {
  uint8_t k[32];
  nq::crypto::mlkem::decaps_expanded(*mlkem().expanded, mlkem().ct.data(), k);
  benchmark::DoNotOptimize(k);
}

// The reference implementation's form: the 2400-byte key, matrix sampled on each call.
void stored_key_decap() {
  uint8_t k[32];
  nq::crypto::mlkem::decaps(mlkem().dk.data(), mlkem().ct.data(), k);
  benchmark::DoNotOptimize(k);
}

void seed_decap() {
  uint8_t k[32];
  nq::crypto::mlkem::decaps_from_seed(mlkem().seed, mlkem().ct.data(), k);
  benchmark::DoNotOptimize(k);
}

void BM_HandleDecap(benchmark::State& state) {
  state.SetLabel("handle vs our expanded key");
  with_ratio(state, handle_decap, expanded_decap, "x_expanded");
}
BENCHMARK(BM_HandleDecap)->Unit(benchmark::kMicrosecond);

void BM_HandleOpeningDecap(benchmark::State& state) {
  state.SetLabel("handle with the seed derivation vs our expanded key");
  with_ratio(state, handle_opening_decap, expanded_decap, "x_expanded");
}
BENCHMARK(BM_HandleOpeningDecap)->Unit(benchmark::kMicrosecond);

void BM_HandleDecapVsStoredKey(benchmark::State& state) {
  state.SetLabel("handle vs our 2400-byte stored key");
  with_ratio(state, handle_decap, stored_key_decap, "x_stored_key");
}
BENCHMARK(BM_HandleDecapVsStoredKey)->Unit(benchmark::kMicrosecond);

void BM_SeedDecapVsExpanded(benchmark::State& state) {
  state.SetLabel("from the seed (the stateless entry) vs our expanded key");
  with_ratio(state, seed_decap, expanded_decap, "x_expanded");
}
BENCHMARK(BM_SeedDecapVsExpanded)->Unit(benchmark::kMicrosecond);

}  // namespace
