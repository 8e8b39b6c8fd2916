/*
 * Passes AES, SHA-256 and X25519 work to the function table from boringssl::api(), reordering
 * arguments and turning integer results into bool. The caller's storage carries the state between
 * calls: aes_set_key has to succeed before a block or counter run uses it, and a hash goes through
 * init, update and final on one storage. Counter mode adds logic of its own, splitting the input
 * where the 32-bit counter wraps.
 */
#include "native/crypto/vetted.h"

#include <cstring>

#include "native/crypto/backend.h"
#include "native/crypto/secure.h"

namespace nq::crypto::vetted {

namespace {
const boringssl::Api& B() { return boringssl::api(); }
}  // namespace

bool aes_set_key(const uint8_t* key, int bits, void* storage) {
  if (bits != 128 && bits != 192 && bits != 256) return false;
  // AES_set_encrypt_key reports success as 0, unlike X25519 below, which reports it as 1.
  return B().AES_set_encrypt_key(key, static_cast<unsigned>(bits), storage) == 0;
}

void aes_encrypt(const void* storage, const uint8_t* in, uint8_t* out) {
  B().AES_encrypt(in, out, storage);
}

void aes_ctr32(const void* storage, const uint8_t* counter, const uint8_t* in, uint8_t* out,
               uint64_t length) {
  // BoringSSL carries into byte 11 past 0xffffffff; cut the run at every wrap instead.
  uint8_t ivec[16];
  uint8_t ecount[16];
  std::memcpy(ivec, counter, sizeof ivec);
  while (length != 0) {
    uint64_t low = (uint64_t{ivec[12]} << 24) | (uint64_t{ivec[13]} << 16) |
                   (uint64_t{ivec[14]} << 8) | ivec[15];
    // Bytes that fit before the low 32 bits wrap. With bytes 12..15 at ff ff ff fe, low is
    // 0xfffffffe and room is 2 * 16 = 32, so 40 bytes run as 32 and then 8 with those four bytes
    // at zero.
    uint64_t room = ((uint64_t{1} << 32) - low) * 16;
    uint64_t n = length < room ? length : room;
    // Starting again at 0 loses no key stream: a run that has a successor is room bytes long, a
    // multiple of 16.
    unsigned num = 0;
    B().AES_ctr128_encrypt(in, out, static_cast<size_t>(n), storage, ivec, ecount, &num);
    in += n;
    out += n;
    length -= n;
    if (length != 0) {
      std::memcpy(ivec, counter, 12);  // undo BoringSSL's carry into byte 11
      std::memset(ivec + 12, 0, 4);
    }
  }
  secure_zero(ecount, sizeof ecount);
  secure_zero(ivec, sizeof ivec);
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
  // An empty update stops here, so a null data pointer with length 0 does not reach BoringSSL.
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
