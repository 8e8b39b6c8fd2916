/*
 * Gives C callers opaque handles to RSA identities, and signs, seals, opens and authenticates text
 * with them. The three ways to obtain an identity share make_handle, which has the key loaded,
 * derives the fingerprint from it and hands out the pointer only when both worked; release wipes
 * the key before the memory goes back. Text results leave through copy_out, while exported keys
 * and fingerprints are written as raw bytes. Public keys of others arrive as base64 text and are
 * parsed on each call, except that an nq_recipient keeps one prepared for repeated sealing.
 */
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "native/api/copy_out.h"
#include "native/api/identity_handle.h"
#include "native/api/nq.h"
#include "native/crypto/base64.h"
#include "native/crypto/hmac.h"
#include "native/crypto/prepared_rsa.h"
#include "native/crypto/rsa_der.h"
#include "native/crypto/secure.h"
#include "native/crypto/sha256.h"
#include "native/id/identity.h"
#include "native/id/identity_store.h"
#include "native/id/pair_key.h"
#include "native/id/sealed_box.h"
#include "util/secret_bytes.h"

using nq::api::copy_out;
using nq::api::guarded;

namespace {

// Zero-filled, without throwing.
nq_identity* allocate() { return new (std::nothrow) nq_identity{}; }

// The key is wiped before delete, so that the private key does not linger in freed memory. Both
// nq_identity_free and the failure path of make_handle end here, and null is ignored.
void release(nq_identity* h) {
  if (h == nullptr) return;
  h->key.wipe();
  delete h;
}

// Must run after the key is loaded. The stored result makes nq_identity_fingerprint a plain copy.
void finish(nq_identity* h) { h->fingerprint = nq::id::fingerprint_of(h->key.public_key()); }

// A new handle whose key `load` fills, returning NQ_OK or the error to give back; on any
// failure the handle is wiped and freed and *out stays null.
template <class Load>
int32_t make_handle(nq_identity** out, Load&& load) {
  // The handle stays local until everything has worked. This function does not clear *out itself:
  // each caller sets it to null first, and that is why it is null after a failure.
  nq_identity* h = allocate();
  if (h == nullptr) return NQ_ERR_OUT_OF_MEMORY;
  int32_t rc = guarded(NQ_ERR_KEY, [&] {
    const int32_t r = load(h->key);
    // Runs inside guarded as well, so a failure while deriving the fingerprint is cleaned up just
    // like one while loading.
    if (r == NQ_OK) finish(h);
    return r;
  });
  if (rc != NQ_OK) {
    release(h);
    return rc;
  }
  *out = h;
  return NQ_OK;
}

// 1024 and 2048 pass, while 1023 is too small and 2049 is odd. No upper limit is set here.
bool bits_usable(int32_t bits) { return bits >= 1024 && bits % 2 == 0; }

// Hashes up to, but not including, the terminating zero. Signing and verifying both use it, so
// they cover the same bytes.
void digest_of(const char* text, uint8_t out[32]) {
  nq::crypto::Sha256::hash(text, std::strlen(text), out);
}

}  // namespace

extern "C" int32_t nq_identity_generate(int32_t bits, nq_identity** out) {
  if (out == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (!bits_usable(bits)) return NQ_ERR_INVALID_ARGUMENT;
  return make_handle(out, [&](nq::crypto::RsaPrivateKey& key) {
    return nq::crypto::rsa_generate(bits, key) ? NQ_OK : NQ_ERR_KEY;
  });
}

extern "C" int32_t nq_identity_from_bytes(const uint8_t* bytes, uint64_t size, nq_identity** out) {
  if (out == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  // The 64-bit size is held against the limit before it is narrowed to size_t below. An empty
  // input is refused too.
  if (size == 0 || size > NQ_IDENTITY_MAX_BYTES || bytes == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return make_handle(out, [&](nq::crypto::RsaPrivateKey& key) {
    // Receives the reason for a refusal, which goes no further: the caller sees only the code.
    std::string sentence;
    return nq::id::identity_from_bytes(bytes, static_cast<size_t>(size), key, sentence)
               ? NQ_OK
               : NQ_ERR_INVALID_ARGUMENT;
  });
}

// Bad arguments are refused before *out is cleared, so in that case it keeps its old value.
extern "C" int32_t nq_identity_open(const char* path, int32_t bits, nq_identity** out,
                                    int32_t* created) {
  if (path == nullptr || out == nullptr || !bits_usable(bits)) return NQ_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  bool made = false;
  int32_t rc = make_handle(out, [&](nq::crypto::RsaPrivateKey& key) {
    const std::string p(path);
    std::string error;
    // The comparison needs the store's exact wording, so the two must change together. Any other
    // sentence is reported as NQ_ERR_FILE.
    if (!nq::id::load_or_create_identity(p, bits, key, &made, error)) {
      // Decided on the store's own sentence, never on a path that happens to hold the word.
      return error == "could not generate an identity key" ? NQ_ERR_KEY : NQ_ERR_FILE;
    }
    return NQ_OK;
  });
  // created is optional and is written only on success, with 1 for a new key and 0 for one that
  // was loaded.
  if (rc == NQ_OK && created != nullptr) *created = made ? 1 : 0;
  return rc;
}

// Writes raw bytes and returns their number. A buffer that is too small gives an error and stays
// untouched, since a key cut short would be of no use.
extern "C" int32_t nq_identity_export(const nq_identity* id, uint8_t* buf, int32_t cap) {
  if (id == nullptr || buf == nullptr || cap <= 0) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_INVALID_ARGUMENT, [&] {
    std::vector<uint8_t> bytes = nq::id::identity_to_bytes(id->key);
    // The result is kept in a variable so that both outcomes pass through the wipe below. bytes
    // holds the private key, also when it did not fit.
    int32_t rc = NQ_ERR_INVALID_ARGUMENT;
    if (bytes.size() <= static_cast<uint32_t>(cap)) {
      std::memcpy(buf, bytes.data(), bytes.size());
      rc = static_cast<int32_t>(bytes.size());
    }
    nq::crypto::secure_zero(bytes.data(), bytes.size());
    return rc;
  });
}

extern "C" int32_t nq_identity_fingerprint(const nq_identity* id, uint8_t* out32) {
  if (id == nullptr || out32 == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  std::memcpy(out32, id->fingerprint.bytes.data(), 32);
  return NQ_OK;
}

extern "C" int32_t nq_identity_public_key(const nq_identity* id, char* buf, int32_t cap) {
  if (id == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_INVALID_ARGUMENT, [&] {
    std::string text = nq::crypto::rsa_public_key_to_spki_base64(id->key.public_key());
    // An empty string means the encoding failed. Passed on, it would look like a successful result
    // of length 0.
    if (text.empty()) return NQ_ERR_INVALID_ARGUMENT;
    return copy_out(text, buf, cap);
  });
}

// The value is worked out from the RSA key on each call. The other side passes it to its own
// nq_pair_mac as peer_dh32.
extern "C" int32_t nq_identity_dh_public(const nq_identity* id, uint8_t* out32) {
  if (id == nullptr || out32 == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_OUT_OF_MEMORY, [&] {
    nq::id::dh_public_of(id->key, out32);
    return NQ_OK;
  });
}

// The base64 text has the form that nq_seal_hybrid and nq_recipient_new accept as pq_public_key.
extern "C" int32_t nq_identity_pq_public(const nq_identity* id, char* buf, int32_t cap) {
  if (id == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_INVALID_ARGUMENT, [&] {
    std::vector<uint8_t> pk;
    if (!nq::id::pq_public_of(id->key, pk)) return NQ_ERR_INVALID_ARGUMENT;
    return copy_out(nq::crypto::base64_encode(pk.data(), pk.size()), buf, cap);
  });
}

// Signs the SHA-256 digest of the text and returns the signature as base64, the form
// nq_public_key_verify takes.
extern "C" int32_t nq_identity_sign(const nq_identity* id, const char* text, char* buf,
                                    int32_t cap) {
  if (id == nullptr || text == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_INVALID_ARGUMENT, [&] {
    uint8_t digest[32];
    digest_of(text, digest);
    std::vector<uint8_t> sig;
    if (!nq::crypto::rsa_sign_sha256(id->rsa, digest, sig)) return NQ_ERR_INVALID_ARGUMENT;
    return copy_out(nq::crypto::base64_encode(sig.data(), sig.size()), buf, cap);
  });
}

extern "C" void nq_identity_free(nq_identity* id) { release(id); }

// The plaintext is a C string, so it ends at its first zero byte. An empty box is the sign that
// sealing failed.
extern "C" int32_t nq_seal(const char* public_key, const char* plaintext, char* buf, int32_t cap) {
  if (public_key == nullptr || plaintext == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_INVALID_ARGUMENT, [&] {
    nq::crypto::RsaPublicKey key;
    if (!nq::crypto::rsa_public_key_from_spki_base64(public_key, key))
      return NQ_ERR_INVALID_ARGUMENT;
    std::string box = nq::id::seal_to_base64(key, plaintext);
    if (box.empty()) return NQ_ERR_INVALID_ARGUMENT;
    return copy_out(box, buf, cap);
  });
}

extern "C" int32_t nq_seal_hybrid(const char* public_key, const char* pq_public_key,
                                  const char* plaintext, char* buf, int32_t cap) {
  if (public_key == nullptr || pq_public_key == nullptr || plaintext == nullptr)
    return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_INVALID_ARGUMENT, [&] {
    nq::crypto::RsaPublicKey key;
    if (!nq::crypto::rsa_public_key_from_spki_base64(public_key, key))
      return NQ_ERR_INVALID_ARGUMENT;
    std::vector<uint8_t> pq;
    // Only the base64 is judged here. Whether the decoded key can be used shows in the box, which
    // comes back empty on failure.
    if (!nq::crypto::base64_decode(pq_public_key, pq)) return NQ_ERR_INVALID_ARGUMENT;
    std::string box = nq::id::seal_to_hybrid_base64(key, pq, plaintext);
    if (box.empty()) return NQ_ERR_INVALID_ARGUMENT;
    return copy_out(box, buf, cap);
  });
}

// Owns a prepared key, so that many messages to one receiver need the public key parsed only once.
struct nq_recipient {
  std::unique_ptr<nq::id::SealingKey> key;
};

extern "C" int32_t nq_recipient_new(const char* public_key, const char* pq_public_key,
                                    nq_recipient** out) {
  if (out == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (public_key == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_INVALID_ARGUMENT, [&] {
    nq::crypto::RsaPublicKey key;
    if (!nq::crypto::rsa_public_key_from_spki_base64(public_key, key))
      return NQ_ERR_INVALID_ARGUMENT;
    std::vector<uint8_t> pq;
    // A null pq key is allowed and means sealing without it. One that is given but is empty or
    // cannot be decoded is an error, so a caller who asked for the pq part never silently goes
    // without.
    if (pq_public_key != nullptr && (!nq::crypto::base64_decode(pq_public_key, pq) || pq.empty()))
      return NQ_ERR_INVALID_ARGUMENT;
    auto sealing =
        nq::id::SealingKey::make(key, pq_public_key != nullptr ? pq.data() : nullptr, pq.size());
    if (!sealing) return NQ_ERR_INVALID_ARGUMENT;
    *out = new nq_recipient{std::move(sealing)};
    return NQ_OK;
  });
}

extern "C" int32_t nq_recipient_seal(const nq_recipient* recipient, const char* plaintext,
                                     char* buf, int32_t cap) {
  if (recipient == nullptr || plaintext == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_INVALID_ARGUMENT, [&] {
    std::string box = recipient->key->seal_base64(plaintext);
    if (box.empty()) return NQ_ERR_INVALID_ARGUMENT;
    return copy_out(box, buf, cap);
  });
}

// Destroys the prepared key along with the handle. Null is ignored by delete.
extern "C" void nq_recipient_free(nq_recipient* recipient) { delete recipient; }

extern "C" int32_t nq_open_sealed(const nq_identity* id, const char* sealed, char* buf,
                                  int32_t cap) {
  if (id == nullptr || sealed == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_INVALID_ARGUMENT, [&] {
    std::vector<uint8_t> box;
    if (!nq::crypto::base64_decode(sealed, box)) return NQ_ERR_INVALID_ARGUMENT;
    std::vector<uint8_t> opened;
    // The temporary PreparedOpening lives until the whole call has returned, which is as long as
    // it is needed. A box that does not open gives the same code as text that is not base64.
    if (!nq::id::open_sealed(nq::api::PreparedOpening(*id), box.data(), box.size(), opened))
      return NQ_ERR_INVALID_ARGUMENT;
    // Moved, not copied, so that opened does not keep a second copy of the clear text.
    const nq::util::SecretBytes plain(std::move(opened));
    return copy_out(plain.data(), plain.size(), buf, cap);
  });
}

// Derives a key from the own private key and the peer's 32 bytes, then returns the base64 of an
// HMAC-SHA256 over the text without its terminator.
extern "C" int32_t nq_pair_mac(const nq_identity* id, const uint8_t* peer_dh32, const char* text,
                               char* buf, int32_t cap) {
  if (id == nullptr || peer_dh32 == nullptr || text == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_INVALID_ARGUMENT, [&] {
    uint8_t key[nq::id::kPairKeyBytes];
    if (!nq::id::pair_key(id->key, peer_dh32, key)) return NQ_ERR_INVALID_ARGUMENT;
    uint8_t mac[32];
    nq::crypto::hmac_sha256(key, sizeof key, text, std::strlen(text), mac);
    // Wiped as soon as the MAC exists and before the encoding, which allocates: an exception there
    // would skip a later wipe.
    nq::crypto::secure_zero(key, sizeof key);
    return copy_out(nq::crypto::base64_encode(mac, sizeof mac), buf, cap);
  });
}

// Uses the same derivation as finish, so a public key taken from a handle yields the fingerprint
// stored in that handle.
extern "C" int32_t nq_public_key_fingerprint(const char* public_key, uint8_t* out32) {
  if (public_key == nullptr || out32 == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_KEY, [&] {
    nq::crypto::RsaPublicKey key;
    if (!nq::crypto::rsa_public_key_from_spki_base64(public_key, key)) return NQ_ERR_KEY;
    nq::id::Fingerprint fp = nq::id::fingerprint_of(key);
    std::memcpy(out32, fp.bytes.data(), 32);
    return NQ_OK;
  });
}

// NQ_ERR_KEY means that the key or the signature could not be read. NQ_ERR_PEER_IDENTITY means
// that both were readable but the signature does not verify for this key and text.
extern "C" int32_t nq_public_key_verify(const char* public_key, const char* text,
                                        const char* signature) {
  if (public_key == nullptr || text == nullptr || signature == nullptr)
    return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_KEY, [&] {
    nq::crypto::RsaPublicKey key;
    if (!nq::crypto::rsa_public_key_from_spki_base64(public_key, key)) return NQ_ERR_KEY;
    std::vector<uint8_t> sig;
    // A signature that decodes to nothing counts as unreadable, not as a mismatch.
    if (!nq::crypto::base64_decode(signature, sig) || sig.empty()) return NQ_ERR_KEY;
    uint8_t digest[32];
    digest_of(text, digest);
    return nq::crypto::rsa_verify_sha256(key, digest, sig.data(), sig.size())
               ? NQ_OK
               : NQ_ERR_PEER_IDENTITY;
  });
}
