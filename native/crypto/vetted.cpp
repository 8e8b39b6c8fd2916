#include "native/crypto/vetted.h"

#include <cstring>

#include "native/crypto/backend.h"

namespace nq::crypto::vetted {

namespace {
const boringssl::Api& B() { return boringssl::api(); }
}  // namespace

bool aes_set_key(const uint8_t* key, int bits, void* storage) {
  if (bits != 128 && bits != 192 && bits != 256) return false;
  return B().AES_set_encrypt_key(key, static_cast<unsigned>(bits), storage) == 0;
}

void aes_encrypt(const void* storage, const uint8_t* in, uint8_t* out) {
  B().AES_encrypt(in, out, storage);
}

bool aes_has_key(const void* storage) {
  unsigned rounds;
  std::memcpy(&rounds, static_cast<const unsigned char*>(storage) + boringssl::kAesKeyRoundsOffset,
              sizeof rounds);
  return rounds != 0;
}

const char* aes_implementation() {
  if (backend() == Backend::kHandWritten) return "hand-written, lookup tables (T-tables)";
  return B().EVP_has_aes_hardware() != 0 ? "BoringSSL, in the CPU's AES instructions"
                                         : "BoringSSL, constant-time software (no tables)";
}

void sha256_init(void* storage) { B().SHA256_Init(storage); }

void sha256_update(void* storage, const void* data, uint64_t length) {
  if (length != 0) B().SHA256_Update(storage, data, static_cast<size_t>(length));
}

void sha256_final(void* storage, uint8_t* out) { B().SHA256_Final(out, storage); }

void x25519_public(const uint8_t* secret, uint8_t* out) {
  B().X25519_public_from_private(out, secret);
}

bool x25519_shared(const uint8_t* secret, const uint8_t* peer_public, uint8_t* out) {
  return B().X25519(out, secret, peer_public) == 1;
}

}  // namespace nq::crypto::vetted
