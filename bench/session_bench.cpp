// Call packet protection (seal + open of one packet) against the raw cost of the same
// work in OpenSSL 3 (AES-256-CTR + HMAC-SHA256 over the packet, both directions), and
// sealed boxes of version 2 with a fixed RSA-2048 identity.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "native/crypto/backend.h"
#include "native/crypto/session.h"
#include "native/id/identity.h"
#include "native/id/sealed_box.h"

namespace {

using nq::crypto::Backend;
using nq::crypto::Role;
using nq::crypto::Session;
using nq::crypto::SessionKeys;
using nq::net::PacketType;

// Both ends of a call held in one process, so a packet sealed by the caller can be opened at once
// by the callee without a network.
struct Ends {
  Session caller, callee;
  // Derives matching keys for the two ends from fixed inputs, so runs are repeatable. Calling it
  // again starts both sessions over together, which the benchmark relies on when the packet
  // counter runs out.
  void init() {
    uint8_t secret[32], first[32], second[32], finished[32];
    for (int i = 0; i < 32; ++i) {
      secret[i] = static_cast<uint8_t>(i);
      first[i] = static_cast<uint8_t>(i + 50);
      second[i] = static_cast<uint8_t>(i + 100);
    }
    SessionKeys a, b;
    // Both derivations get the same secret and the same two values in the same order; the role is
    // the one input that differs. The second call reuses finished, whose contents are not needed
    // here.
    nq::crypto::derive_session_keys(secret, 32, first, second, Role::Caller, a, finished);
    nq::crypto::derive_session_keys(secret, 32, first, second, Role::Callee, b, finished);
    caller.init(a);
    callee.init(b);
  }
};

// Args: payload bytes, back end (0 BoringSSL, 1 hand-written).
void BM_SessionSealOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // Set before the ends are initialised, so key derivation runs with the chosen back end as well
  // as the packet work.
  nq::crypto::set_backend(static_cast<Backend>(state.range(1)));
  Ends ends;
  ends.init();
  // A packet needs 12 bytes beyond its payload, so 45 bytes of payload take a 57-byte buffer.
  std::vector<uint8_t> payload(n, 0x5a), packet(n + 12), out(n);
  for (auto _ : state) {
    // The sender's counter must not pass its limit, so both ends are set up again when it is
    // reached. Renewing just one side would leave the two out of step.
    if (ends.caller.send_counter() >= nq::crypto::kMaxPacketCounter) ends.init();
    size_t len =
        ends.caller.seal(PacketType::Voice, payload.data(), n, packet.data(), packet.size());
    PacketType type;
    size_t got = 0;
    bool ok = ends.callee.open(packet.data(), len, &type, out.data(), out.size(), &got);
    benchmark::DoNotOptimize(ok);
  }
  // The back end is process-wide, so it is put back by hand for the benchmarks that follow. An
  // early return added above would have to do the same.
  nq::crypto::set_backend(Backend::kBoringSsl);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(1) == 0 ? "boringssl" : "hand-written");
}
// Two payload sizes, 45 and 1200 bytes, on both back ends. BM_RawOpenSslCtrHmac uses the same
// sizes, so the rows can be compared.
BENCHMARK(BM_SessionSealOpen)->Args({45, 0})->Args({1200, 0})->Args({45, 1})->Args({1200, 1});

// The same packet work done directly with OpenSSL: keys set once, per packet a fresh
// counter block and a re-initialised HMAC, then the reverse on the receiving side.
void BM_RawOpenSslCtrHmac(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  uint8_t key[32], mac_key[32], iv[16] = {};
  for (int i = 0; i < 32; ++i) key[i] = mac_key[i] = static_cast<uint8_t>(i * 7);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // Cipher and key are given once here. The calls in the loop pass null for both and change just
  // the IV, which keeps the AES key schedule out of the per-packet cost.
  EVP_EncryptInit_ex(enc, EVP_aes_256_ctr(), nullptr, key, iv);
  EVP_DecryptInit_ex(dec, EVP_aes_256_ctr(), nullptr, key, iv);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end()};
  EVP_MAC_CTX* seal_mac = EVP_MAC_CTX_new(mac);
  EVP_MAC_CTX* open_mac = EVP_MAC_CTX_new(mac);
  // Likewise for the MAC: later EVP_MAC_init calls with a null key restart the computation under
  // the key set here.
  EVP_MAC_init(seal_mac, mac_key, sizeof mac_key, params);
  EVP_MAC_init(open_mac, mac_key, sizeof mac_key, params);
  std::vector<uint8_t> payload(n, 0x5a), packet(n + 12), out(n);
  uint32_t counter = 0;
  for (auto _ : state) {
    ++counter;
    // The low 24 bits of the counter go big-endian into IV bytes 5 to 7, so 0x010203 is stored as
    // 01 02 03. Bytes 8 to 15 start at zero for each packet and leave room for CTR's own block
    // count: 1200 bytes use 75 blocks of 16.
    iv[5] = static_cast<uint8_t>(counter >> 16);
    iv[6] = static_cast<uint8_t>(counter >> 8);
    iv[7] = static_cast<uint8_t>(counter);
    // The packet is one leading byte, the 3 counter bytes, n bytes of ciphertext and 8 bytes of
    // tag, which makes n + 12. The leading byte keeps its initial zero.
    std::memcpy(packet.data() + 1, iv + 5, 3);
    int len = 0;
    size_t tag_len = 0;
    uint8_t tag[32], check[32];
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc, packet.data() + 4, &len, payload.data(), static_cast<int>(n));
    EVP_MAC_init(seal_mac, nullptr, 0, nullptr);
    // The MAC is taken after encryption and covers the 4 header bytes plus the ciphertext: 49
    // bytes for a payload of 45.
    EVP_MAC_update(seal_mac, packet.data(), n + 4);
    EVP_MAC_final(seal_mac, tag, &tag_len, sizeof tag);
    // Just the first 8 of the 32 HMAC bytes travel in the packet, and the receiving half compares
    // the same 8.
    std::memcpy(packet.data() + 4 + n, tag, 8);

    EVP_MAC_init(open_mac, nullptr, 0, nullptr);
    EVP_MAC_update(open_mac, packet.data(), n + 4);
    EVP_MAC_final(open_mac, check, &tag_len, sizeof check);
    bool ok = CRYPTO_memcmp(check, packet.data() + 4 + n, 8) == 0;
    // CTR decryption generates the same keystream as encryption, so the receiving context needs
    // the IV used for this packet.
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(dec, out.data(), &len, packet.data() + 4, static_cast<int>(n));
    benchmark::DoNotOptimize(ok);
  }
  EVP_MAC_CTX_free(seal_mac);
  EVP_MAC_CTX_free(open_mac);
  EVP_MAC_free(mac);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("openssl");
}
BENCHMARK(BM_RawOpenSslCtrHmac)->Arg(45)->Arg(1200);

// The identity shared by both box benchmarks. The private key has to be read first, because pq is
// derived from it.
struct Identity {
  nq::crypto::RsaPrivateKey key;
  std::vector<uint8_t> pq;
  Identity() {
    std::ifstream in(std::string(NQ_SOURCE_DIR) + "/native/id/testdata/identity_a.nqid",
                     std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::string error;
    nq::id::identity_from_bytes(bytes.data(), bytes.size(), key, error);
    nq::id::pq_public_of(key, pq);
  }
  // Loads the file on the first call and returns the same object afterwards. Both benchmarks call
  // it ahead of their loops, so the load is not timed.
  static const Identity& get() {
    static const Identity id;
    return id;
  }
};

void BM_BoxV2Seal(benchmark::State& state) {
  const Identity& id = Identity::get();
  const auto pub = id.key.public_key();
  std::vector<uint8_t> pt(static_cast<size_t>(state.range(0)), 0x41), box;
  for (auto _ : state) {
    // The box vector is declared outside the loop, so its storage can be reused from one seal to
    // the next.
    bool ok = nq::id::seal_to_hybrid(pub, id.pq.data(), id.pq.size(), pt.data(), pt.size(), box);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoxV2Seal)->Arg(512);

void BM_BoxV2Open(benchmark::State& state) {
  const Identity& id = Identity::get();
  std::vector<uint8_t> pt(static_cast<size_t>(state.range(0)), 0x41), box, out;
  // Sealed once during setup; the loop then opens the same box repeatedly, which leaves the cost
  // of sealing out of the result.
  nq::id::seal_to_hybrid(id.key.public_key(), id.pq.data(), id.pq.size(), pt.data(), pt.size(),
                         box);
  for (auto _ : state) {
    bool ok = nq::id::open_sealed(id.key, box.data(), box.size(), out);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoxV2Open)->Arg(512);

}  // namespace
