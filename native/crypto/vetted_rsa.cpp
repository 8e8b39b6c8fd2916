/*
 * Converts RSA keys between the project's BigInt form and BoringSSL objects, and signs, verifies,
 * encrypts and decrypts with them. The stateless entries build the objects for one call and
 * release them through the handle structs. The RsaObject entries keep them across calls, from
 * rsa_object_new or rsa_public_object_new until rsa_object_free. Both kinds end in the same *_with
 * helpers, so they share padding, digest and error handling. Most of the care goes into ownership,
 * since BoringSSL takes over numbers only when a set0 call succeeds.
 */
#include "native/crypto/vetted_rsa.h"

#include <new>

#include "native/crypto/boringssl.h"
#include "native/crypto/secure.h"

namespace nq::crypto::vetted {
namespace {

using boringssl::Bignum;
using boringssl::EvpPkey;
using boringssl::EvpPkeyCtx;
using boringssl::Rsa;

constexpr uint64_t kPublicExponent = 65537;

const boringssl::Api& bssl() { return boringssl::api(); }

// Goes through big-endian bytes, the form BN_bin2bn reads. Null means that either the export or
// the allocation failed; otherwise the caller owns the number until a set0 call takes it.
Bignum* to_bn(const BigInt& v) {
  uint8_t buf[BigInt::kMaxBytes];
  const size_t len = static_cast<size_t>(v.byte_length());
  Bignum* out = nullptr;
  if (v.to_bytes(buf, len)) out = bssl().BN_bin2bn(buf, len, nullptr);
  secure_zero(buf, len);  // only these bytes were written
  return out;
}

bool from_bn(const Bignum* bn, BigInt& out) {
  if (bn == nullptr) return false;
  uint8_t buf[BigInt::kMaxBytes + 8];
  const size_t len = bssl().BN_num_bytes(bn);
  // BN_bn2bin takes no buffer size, so the length has to be checked before it writes.
  bool ok = len <= sizeof(buf);
  if (ok) {
    bssl().BN_bn2bin(bn, buf);
    ok = out.from_bytes(buf, len);
    secure_zero(buf, len);
  }
  return ok;
}

// Accepts null, so cleanup paths can pass numbers that were never made, and wipes the value as it
// frees it.
void clear_free(Bignum* bn) {
  if (bn) bssl().BN_clear_free(bn);
}

// Owns what it holds; releases on scope exit.
struct RsaHandle {
  Rsa* rsa = nullptr;
  ~RsaHandle() {
    if (rsa) bssl().RSA_free(rsa);
  }
};
struct PkeyHandle {
  EvpPkey* pkey = nullptr;
  ~PkeyHandle() {
    if (pkey) bssl().EVP_PKEY_free(pkey);
  }
};
struct CtxHandle {
  EvpPkeyCtx* ctx = nullptr;
  ~CtxHandle() {
    if (ctx) bssl().EVP_PKEY_CTX_free(ctx);
  }
};

Rsa* public_rsa(const RsaPublicKey& key) {
  Bignum* n = to_bn(key.n);
  Bignum* e = to_bn(key.e);
  Rsa* rsa = (n && e) ? bssl().RSA_new() : nullptr;
  // On success rsa owns n and e and they must not be freed here. On any failure they are still
  // ours, including when just one of them could be made.
  if (rsa && bssl().RSA_set0_key(rsa, n, e, nullptr) == 1) return rsa;
  if (rsa) bssl().RSA_free(rsa);
  clear_free(n);
  clear_free(e);
  return nullptr;
}

Rsa* private_rsa(const RsaPrivateKey& key) {
  // The cleanup below relies on this order: 0..2 go to RSA_set0_key, 3..4 to RSA_set0_factors and
  // 5..7 to RSA_set0_crt_params.
  Bignum* v[8] = {to_bn(key.n), to_bn(key.e),  to_bn(key.d),  to_bn(key.p),
                  to_bn(key.q), to_bn(key.dp), to_bn(key.dq), to_bn(key.qinv)};
  bool all = true;
  for (Bignum* b : v) all = all && b != nullptr;
  Rsa* rsa = all ? bssl().RSA_new() : nullptr;
  if (rsa == nullptr) {
    for (Bignum* b : v) clear_free(b);
    return nullptr;
  }
  // Each set0 takes ownership only when it succeeds.
  if (bssl().RSA_set0_key(rsa, v[0], v[1], v[2]) != 1) {
    for (Bignum* b : v) clear_free(b);
    bssl().RSA_free(rsa);
    return nullptr;
  }
  if (bssl().RSA_set0_factors(rsa, v[3], v[4]) != 1) {
    // Entries 0..2 already belong to rsa and go with RSA_free; starting at 0 would free them
    // twice.
    for (int i = 3; i < 8; ++i) clear_free(v[i]);
    bssl().RSA_free(rsa);
    return nullptr;
  }
  if (bssl().RSA_set0_crt_params(rsa, v[5], v[6], v[7]) != 1) {
    // By now rsa owns the factors too, which leaves 5..7 to free.
    for (int i = 5; i < 8; ++i) clear_free(v[i]);
    bssl().RSA_free(rsa);
    return nullptr;
  }
  return rsa;
}

EvpPkeyCtx* oaep_context(EvpPkey* pkey, bool encrypt) {
  const auto& a = bssl();
  EvpPkeyCtx* ctx = a.EVP_PKEY_CTX_new(pkey, nullptr);
  if (ctx == nullptr) return nullptr;
  const int init = encrypt ? a.EVP_PKEY_encrypt_init(ctx) : a.EVP_PKEY_decrypt_init(ctx);
  // The order matters: padding can be set only once the operation is initialised, and the digests
  // only once OAEP is chosen. SHA-256 serves both as the OAEP digest and in MGF1, and both sides
  // of an exchange must agree on that.
  if (init != 1 || a.EVP_PKEY_CTX_set_rsa_padding(ctx, boringssl::kRsaPkcs1OaepPadding) != 1 ||
      a.EVP_PKEY_CTX_set_rsa_oaep_md(ctx, a.EVP_sha256()) != 1 ||
      a.EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, a.EVP_sha256()) != 1) {
    a.EVP_PKEY_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// EVP_PKEY_set1_RSA takes a reference of its own, so the caller still has to release rsa.
EvpPkey* pkey_of(Rsa* rsa) {
  EvpPkey* pkey = bssl().EVP_PKEY_new();
  if (pkey && bssl().EVP_PKEY_set1_RSA(pkey, rsa) == 1) return pkey;
  if (pkey) bssl().EVP_PKEY_free(pkey);
  return nullptr;
}

bool sign_with(Rsa* rsa, const uint8_t* digest, std::vector<uint8_t>& out) {
  const auto& a = bssl();
  if (rsa == nullptr) {
    out.clear();
    return false;
  }
  // RSA_size is the modulus length in bytes, the room RSA_sign needs: 256 for a 2048-bit key. The
  // vector is cut to the written length afterwards.
  out.assign(a.RSA_size(rsa), 0);
  unsigned written = 0;
  if (a.RSA_sign(boringssl::kNidSha256, digest, 32, out.data(), &written, rsa) != 1) {
    a.ERR_clear_error();
    out.clear();
    return false;
  }
  out.resize(written);
  return true;
}

bool verify_with(Rsa* rsa, const uint8_t* digest, const uint8_t* signature, size_t length) {
  const auto& a = bssl();
  if (rsa == nullptr) return false;
  const bool ok = a.RSA_verify(boringssl::kNidSha256, digest, 32, signature, length, rsa) == 1;
  // BoringSSL queues errors per thread; clearing them keeps a bad signature from showing up later
  // as the failure of an unrelated call.
  if (!ok) a.ERR_clear_error();
  return ok;
}

bool decrypt_with(EvpPkey* pkey, const uint8_t* ciphertext, size_t length,
                  std::vector<uint8_t>& out) {
  const auto& a = bssl();
  CtxHandle ctx{pkey ? oaep_context(pkey, false) : nullptr};
  size_t size = 0;
  // With a null output the call only reports an upper bound for the plaintext. The bound must fit
  // the stack buffer below before the second call decrypts.
  bool ok = ctx.ctx && a.EVP_PKEY_decrypt(ctx.ctx, nullptr, &size, ciphertext, length) == 1 &&
            size <= static_cast<size_t>(BigInt::kMaxBytes);
  if (ok) {
    uint8_t buf[BigInt::kMaxBytes];
    ok = a.EVP_PKEY_decrypt(ctx.ctx, buf, &size, ciphertext, length) == 1;
    if (ok) out.assign(buf, buf + size);
    // Wiped whole and on failure too, since a failed call does not say how much it wrote. out has
    // received its exact-length copy by then.
    secure_zero(buf, sizeof(buf));
  }
  if (!ok) {
    out.clear();
    a.ERR_clear_error();
  }
  return ok;
}

}  // namespace

bool rsa_generate(int bits, RsaPrivateKey& out) {
  const auto& a = bssl();
  RsaHandle h{a.RSA_new()};
  Bignum* e = a.BN_new();
  bool ok = h.rsa && e && a.BN_set_word(e, kPublicExponent) == 1 &&
            a.RSA_generate_key_ex(h.rsa, bits, e, nullptr) == 1;
  clear_free(e);
  if (!ok) {
    a.ERR_clear_error();
    return false;
  }
  // The get0 calls lend pointers into h.rsa: they must not be freed and are valid only while h
  // lives.
  const Bignum *n, *pe, *d, *p, *q, *dp, *dq, *qinv;
  a.RSA_get0_key(h.rsa, &n, &pe, &d);
  a.RSA_get0_factors(h.rsa, &p, &q);
  a.RSA_get0_crt_params(h.rsa, &dp, &dq, &qinv);
  // Collected in a local first, so out keeps its old value unless all eight numbers convert and
  // the size is right. A request for 2100 bits, for example, yields 16 * 128 = 2048 and is
  // refused.
  RsaPrivateKey k;
  ok = from_bn(n, k.n) && from_bn(pe, k.e) && from_bn(d, k.d) && from_bn(p, k.p) &&
       from_bn(q, k.q) && from_bn(dp, k.dp) && from_bn(dq, k.dq) && from_bn(qinv, k.qinv) &&
       // BoringSSL rounds the size down to a multiple of 128 bits and still succeeds.
       k.n.bit_length() == bits;
  if (ok) out = k;
  return ok;
}

bool rsa_sign_sha256(const RsaPrivateKey& key, const uint8_t* digest, std::vector<uint8_t>& out) {
  RsaHandle h{private_rsa(key)};
  return sign_with(h.rsa, digest, out);
}

bool rsa_verify_sha256(const RsaPublicKey& key, const uint8_t* digest, const uint8_t* signature,
                       size_t length) {
  RsaHandle h{public_rsa(key)};
  return verify_with(h.rsa, digest, signature, length);
}

static bool encrypt_with(EvpPkey* pkey, const uint8_t* message, size_t length,
                         std::vector<uint8_t>& out) {
  const auto& a = bssl();
  CtxHandle ctx{pkey ? oaep_context(pkey, true) : nullptr};
  size_t size = 0;
  // Gives BoringSSL a real address when message is null. A null message must come with length 0,
  // as there is one byte behind this pointer.
  static const uint8_t kNone = 0;
  const uint8_t* in = message ? message : &kNone;
  bool ok = ctx.ctx && a.EVP_PKEY_encrypt(ctx.ctx, nullptr, &size, in, length) == 1;
  if (ok) {
    out.assign(size, 0);
    ok = a.EVP_PKEY_encrypt(ctx.ctx, out.data(), &size, in, length) == 1;
    if (ok)
      out.resize(size);
    else
      out.clear();
  }
  if (!ok) a.ERR_clear_error();
  return ok;
}

bool rsa_oaep_encrypt(const RsaPublicKey& key, const uint8_t* message, size_t length,
                      std::vector<uint8_t>& out) {
  RsaHandle h{public_rsa(key)};
  if (h.rsa == nullptr) return false;
  PkeyHandle pk{pkey_of(h.rsa)};
  return encrypt_with(pk.pkey, message, length, out);
}

bool rsa_oaep_decrypt(const RsaPrivateKey& key, const uint8_t* ciphertext, size_t length,
                      std::vector<uint8_t>& out) {
  RsaHandle h{private_rsa(key)};
  PkeyHandle pk{h.rsa ? pkey_of(h.rsa) : nullptr};
  return decrypt_with(pk.pkey, ciphertext, length, out);
}

// Has no destructor, so a plain delete would leak both members; it has to be released through
// rsa_object_free.
struct RsaObject {
  Rsa* rsa = nullptr;
  EvpPkey* pkey = nullptr;  // holds its own reference to rsa
};

namespace {

// Takes `rsa` (null when the key did not load) into a new object, or frees it.
RsaObject* object_of(Rsa* rsa) {
  RsaHandle h{rsa};
  PkeyHandle pk{h.rsa ? pkey_of(h.rsa) : nullptr};
  if (pk.pkey == nullptr) return nullptr;
  // Until the object exists the two handles own everything, so a failed allocation frees both on
  // return. Once it exists the handles are emptied, or their destructors would free what the
  // object now holds.
  RsaObject* object = new (std::nothrow) RsaObject{h.rsa, pk.pkey};
  if (object != nullptr) {
    h.rsa = nullptr;
    pk.pkey = nullptr;
  }
  return object;
}

}  // namespace

RsaObject* rsa_object_new(const RsaPrivateKey& key) { return object_of(private_rsa(key)); }

RsaObject* rsa_public_object_new(const RsaPublicKey& key) { return object_of(public_rsa(key)); }

void rsa_object_free(RsaObject* object) {
  if (object == nullptr) return;
  // Each member counts as one reference to the RSA key, which goes away when the second is
  // dropped, so the order of these two calls is free.
  if (object->pkey) bssl().EVP_PKEY_free(object->pkey);
  if (object->rsa) bssl().RSA_free(object->rsa);
  delete object;
}

bool rsa_sign_sha256(RsaObject& key, const uint8_t* digest, std::vector<uint8_t>& out) {
  return sign_with(key.rsa, digest, out);
}

bool rsa_verify_sha256(RsaObject& key, const uint8_t* digest, const uint8_t* signature,
                       size_t length) {
  return verify_with(key.rsa, digest, signature, length);
}

// A context per call: contexts may not be shared between threads (the key object may),
// and a context's buffer holds the decrypted block until the context is freed, here at
// once, wiped. It costs a few per cent of a decryption.
bool rsa_oaep_decrypt(RsaObject& key, const uint8_t* ciphertext, size_t length,
                      std::vector<uint8_t>& out) {
  return decrypt_with(key.pkey, ciphertext, length, out);
}

// A context per call, as for decryption: contexts may not be shared between threads.
bool rsa_oaep_encrypt(RsaObject& key, const uint8_t* message, size_t length,
                      std::vector<uint8_t>& out) {
  return encrypt_with(key.pkey, message, length, out);
}

}  // namespace nq::crypto::vetted
