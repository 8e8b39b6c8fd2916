// SHA-256, HMAC-SHA256, AES-256-CTR and X25519: hand-written, the vetted path (our
// wrappers and counters over BoringSSL), BoringSSL called directly through the loader
// table, and OpenSSL 3's EVP, in one run. Each row's "per_op_vs_bssl" counter is its time
// per operation divided by direct BoringSSL's (1.00 = as fast); a summary table follows
// the run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "native/crypto/aes.h"
#include "native/crypto/backend.h"
#include "native/crypto/boringssl.h"
#include "native/crypto/hmac.h"
#include "native/crypto/sha256.h"
#include "native/crypto/x25519.h"

namespace {

using namespace nq::crypto;
using Clock = std::chrono::steady_clock;

// The values index kVariantNames, so the two must keep the same order. They are also the keys of
// the inner map in Results, which puts direct BoringSSL first in each printed row.
enum Variant { kDirect, kVetted, kHand, kOpenSsl };
const char* const kVariantNames[] = {"BoringSSL direct", "vetted", "hand-written", "OpenSSL 3 EVP"};

// Seconds per operation of each benchmark, for the ratios.
struct Results {
  std::mutex mu;
  std::map<std::string, std::map<int, std::pair<double, double>>> rows;  // {seconds/op, iterations}

  void record(benchmark::State& state, const std::string& what, Variant v, double seconds) {
    // A run that never entered its loop has nothing to divide by and leaves no entry.
    if (state.iterations() == 0) return;
    const double per_op = seconds / static_cast<double>(state.iterations());
    std::lock_guard lock(mu);
    // The longest run wins; among repetitions of that length the fastest, the one least
    // disturbed by other work on the machine.
    auto& slot = rows[what][v];
    const double iters = static_cast<double>(state.iterations());
    // The library calls a benchmark several times with growing iteration counts. After 10
    // iterations at 5 µs, 1,000 at 2 µs and 1,000 at 1.8 µs, the slot holds 1.8 µs; a later run of
    // 100 at 1.5 µs doesn't change it.
    if (iters > slot.second || (iters == slot.second && per_op < slot.first))
      slot = {per_op, iters};
    // The counter sets this run's own time against the best direct time kept so far, so it is
    // absent if the direct variant hasn't run yet, for instance when a filter leaves it out.
    auto direct = rows[what].find(kDirect);
    if (direct != rows[what].end() && direct->second.first > 0)
      state.counters["per_op_vs_bssl"] = per_op / direct->second.first;
  }

  // g_results is a static object, so this prints at program exit, after the library's own report.
  // A group without a direct row has no base for its ratios and is left out.
  ~Results() {
    if (rows.empty()) return;
    std::printf("\nTime per operation relative to BoringSSL called directly (lower is faster):\n");
    for (const auto& [what, variants] : rows) {
      auto direct = variants.find(kDirect);
      if (direct == variants.end()) continue;
      std::printf("  %-22s", what.c_str());
      for (const auto& [v, r] : variants)
        std::printf("  %s %.2fx", kVariantNames[v], r.first / direct->second.first);
      std::printf("\n");
    }
  }
} g_results;

// Measures from its construction to the end of its scope. It has to be created just before the
// loop and destroyed just after, which is what the extra braces in each benchmark are for: setup
// and freeing stay outside, and state.iterations() is final when the destructor reads it.
class Timed {
 public:
  Timed(benchmark::State& s, std::string what, Variant v) : s_(s), what_(std::move(what)), v_(v) {}
  ~Timed() {
    g_results.record(s_, what_, v_, std::chrono::duration<double>(Clock::now() - start_).count());
  }

 private:
  benchmark::State& s_;
  std::string what_;
  Variant v_;
  Clock::time_point start_ = Clock::now();
};

// The backend is a process-wide switch, so each benchmark puts BoringSSL back when it ends. Direct
// and OpenSSL runs also select BoringSSL here, but their timed calls don't go through the
// wrappers.
void select(Variant v) { set_backend(v == kHand ? Backend::kHandWritten : Backend::kBoringSsl); }

const boringssl::Api& bssl() { return boringssl::api(); }

// ---- SHA-256 ----

void BM_Sha256(benchmark::State& state, Variant v) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(n, 0x5a);
  uint8_t out[32];
  select(v);
  alignas(16) unsigned char ctx[boringssl::kSha256CtxSize];
  // Created once and reused by every iteration, so the OpenSSL rows don't pay for an allocation
  // each time.
  EVP_MD_CTX* evp = EVP_MD_CTX_new();
  const auto& b = bssl();
  {
    Timed t(state, "SHA-256 " + std::to_string(n) + " B", v);
    for (auto _ : state) {
      switch (v) {
        case kDirect:
          b.SHA256_Init(ctx);
          b.SHA256_Update(ctx, data.data(), n);
          b.SHA256_Final(out, ctx);
          break;
        case kVetted:
        case kHand:
          // Vetted and hand-written share this call; the backend chosen by select is all that
          // differs between them.
          Sha256::hash(data.data(), n, out);
          break;
        case kOpenSsl: {
          unsigned len = 0;
          EVP_DigestInit_ex(evp, EVP_sha256(), nullptr);
          EVP_DigestUpdate(evp, data.data(), n);
          EVP_DigestFinal_ex(evp, out, &len);
          break;
        }
      }
      benchmark::DoNotOptimize(out);
    }
  }
  EVP_MD_CTX_free(evp);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  set_backend(Backend::kBoringSsl);
}

// ---- HMAC-SHA256 ----

// The same RFC 2104 construction straight over BoringSSL's SHA-256.
void direct_hmac(const uint8_t* key, size_t key_len, const uint8_t* data, size_t n, uint8_t* out) {
  // key_len must be at most 64, as the key is copied into one block and longer keys are not hashed
  // down first. The rest of the block stays zero. With the benchmark's key of 32 bytes of 0x11,
  // the inner pad is 32 bytes of 0x27 followed by 32 of 0x36.
  const auto& b = bssl();
  alignas(16) unsigned char ctx[boringssl::kSha256CtxSize];
  uint8_t block[64] = {}, pad[64], inner[32];
  std::memcpy(block, key, key_len);
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
  b.SHA256_Init(ctx);
  b.SHA256_Update(ctx, pad, 64);
  b.SHA256_Update(ctx, data, n);
  b.SHA256_Final(inner, ctx);
  // The inner digest is finished by now, so pad and ctx can be used again; the outer pad for the
  // same key is 0x4d and then 0x5c.
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
  b.SHA256_Init(ctx);
  b.SHA256_Update(ctx, pad, 64);
  b.SHA256_Update(ctx, inner, 32);
  b.SHA256_Final(out, ctx);
}

void BM_HmacSha256(benchmark::State& state, Variant v) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(n, 0x5a), key(32, 0x11);
  uint8_t out[32];
  select(v);
  {
    Timed t(state, "HMAC-SHA256 " + std::to_string(n) + " B", v);
    for (auto _ : state) {
      switch (v) {
        case kDirect:
          direct_hmac(key.data(), key.size(), data.data(), n, out);
          break;
        case kVetted:
        case kHand:
          hmac_sha256(key.data(), key.size(), data.data(), n, out);
          break;
        case kOpenSsl: {
          unsigned len = 0;
          // The one-shot call sets up the key every time, as the other variants do, so all of them
          // are charged for it.
          HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), n, out, &len);
          break;
        }
      }
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  set_backend(Backend::kBoringSsl);
}

// ---- AES-256-CTR ----

void BM_Aes256Ctr(benchmark::State& state, Variant v) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(n, 0x5a), out(n);
  uint8_t key[32] = {1, 2, 3}, iv[16] = {};
  select(v);
  AesCtr ctr;
  // Comes after select, so the key is set up under the backend being measured. The key schedules
  // of all variants are made here, ahead of the timer, and only the encryption is timed.
  ctr.init(key, 256);
  const auto& b = bssl();
  alignas(16) unsigned char bkey[boringssl::kAesKeySize];
  b.AES_set_encrypt_key(key, 256, bkey);
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(evp, EVP_aes_256_ctr(), nullptr, key, iv);
  {
    Timed t(state, "AES-256-CTR " + std::to_string(n) + " B", v);
    for (auto _ : state) {
      switch (v) {
        case kDirect: {
          // BoringSSL's own counter mode (no 32-bit wrap within these lengths).
          uint8_t ivec[16], ecount[16];
          // The call advances the counter block in place, so each iteration starts from a fresh
          // copy of iv. With num at 0 no leftover keystream is taken from ecount, which therefore
          // needs no initial value.
          std::memcpy(ivec, iv, 16);
          unsigned num = 0;
          b.AES_ctr128_encrypt(data.data(), out.data(), n, bkey, ivec, ecount, &num);
          break;
        }
        case kVetted:
        case kHand:
          ctr.process(iv, data.data(), out.data(), n);
          break;
        case kOpenSsl: {
          int len = 0;
          // Null cipher and key keep those already set; only the counter goes back to iv. Each
          // iteration thus encrypts the same stream from its beginning without expanding the key
          // again.
          EVP_EncryptInit_ex(evp, nullptr, nullptr, nullptr, iv);
          EVP_EncryptUpdate(evp, out.data(), &len, data.data(), static_cast<int>(n));
          break;
        }
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  EVP_CIPHER_CTX_free(evp);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  set_backend(Backend::kBoringSsl);
}

// ---- X25519 ----

void BM_X25519Shared(benchmark::State& state, Variant v) {
  uint8_t secret[32], peer_secret[32], peer[32], out[32];
  x25519_generate_secret(secret);
  x25519_generate_secret(peer_secret);
  x25519_public_from_secret(peer_secret, peer);
  select(v);
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, 32);
  EVP_PKEY* other = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32);
  // Context, keys and peer are prepared once, so the OpenSSL rows time the derivation alone.
  EVP_PKEY_CTX* dc = EVP_PKEY_CTX_new(mine, nullptr);
  EVP_PKEY_derive_init(dc);
  EVP_PKEY_derive_set_peer(dc, other);
  const auto& b = bssl();
  {
    Timed t(state, "X25519 shared", v);
    for (auto _ : state) {
      switch (v) {
        case kDirect:
          b.X25519(out, secret, peer);
          break;
        case kVetted:
        case kHand:
          x25519_shared(secret, peer, out);
          break;
        case kOpenSsl: {
          // Goes in as the room in out and comes back as the length written, so it is set anew for
          // each call.
          size_t len = 32;
          EVP_PKEY_derive(dc, out, &len);
          break;
        }
      }
      benchmark::DoNotOptimize(out);
    }
  }
  EVP_PKEY_CTX_free(dc);
  EVP_PKEY_free(mine);
  EVP_PKEY_free(other);
  set_backend(Backend::kBoringSsl);
}

// BoringSSL derives public keys with a fixed-base Edwards method; ours runs the ladder.
void BM_X25519Public(benchmark::State& state, Variant v) {
  uint8_t secret[32], out[32];
  x25519_generate_secret(secret);
  select(v);
  const auto& b = bssl();
  {
    Timed t(state, "X25519 public", v);
    for (auto _ : state) {
      // Everything but the direct variant takes the wrapper, so this function has no OpenSSL path
      // of its own.
      if (v == kDirect)
        b.X25519_public_from_private(out, secret);
      else
        x25519_public_from_secret(secret, out);
      benchmark::DoNotOptimize(out);
    }
  }
  set_backend(Backend::kBoringSsl);
}

// Direct BoringSSL first in each group, so the later rows can show their ratio.
#define NQ_VARIANTS(fn, ...)                               \
  BENCHMARK_CAPTURE(fn, bssl_direct, kDirect) __VA_ARGS__; \
  BENCHMARK_CAPTURE(fn, vetted, kVetted) __VA_ARGS__;      \
  BENCHMARK_CAPTURE(fn, hand_written, kHand) __VA_ARGS__;  \
  BENCHMARK_CAPTURE(fn, openssl3, kOpenSsl) __VA_ARGS__

// The arguments after the name are pasted behind each of the four registrations. The size is part
// of the label given to Timed, so 64-byte runs are compared only with 64-byte runs.
NQ_VARIANTS(BM_Sha256, ->Arg(64)->Arg(16384));
NQ_VARIANTS(BM_HmacSha256, ->Arg(64)->Arg(1024));
// 1,400 bytes are 87 whole blocks and 8 bytes of another, so this size includes a partial last
// block; 16,384 are exactly 1,024 blocks.
NQ_VARIANTS(BM_Aes256Ctr, ->Arg(1400)->Arg(16384));
NQ_VARIANTS(BM_X25519Shared);
// Registered by hand because NQ_VARIANTS would add an OpenSSL row, which the function would time
// through the wrapper. Direct still comes first for the ratios.
BENCHMARK_CAPTURE(BM_X25519Public, bssl_direct, kDirect);
BENCHMARK_CAPTURE(BM_X25519Public, vetted, kVetted);
BENCHMARK_CAPTURE(BM_X25519Public, hand_written, kHand);

}  // namespace
