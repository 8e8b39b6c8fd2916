/*
 * Binds the native key functions to C++ values: a Fingerprint holds 32 bytes, while Identity and
 * SealingKey each own a native handle and free it. Text arguments are checked and copied into
 * terminated strings before they cross over, and text results come back through read_c_string. Bad
 * input ends as an error Result, nullopt or false, depending on the method. A failure that a live
 * object should never produce goes to nq::error::stop instead, which throws.
 */
#include "nq/identity.h"

#include <cstdint>

#include "native/api/nq.h"
#include "nq/text.h"
#include "util/secret_bytes.h"

namespace nq::identity {

namespace {

using nq::error::Error;
using nq::error::fail;
using nq::text::c_text;
using nq::text::read_c_string;

constexpr int32_t kIdentityBits = 2048;

// A C function would stop reading at the first NUL and so judge only the front part of the text;
// callers refuse such input beforehand.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::optional<std::string> render(const std::array<uint8_t, 32>& fp,
                                  int32_t (*fn)(const uint8_t*, char*, int32_t)) {
  return read_c_string([&](char* buf, int32_t cap) { return fn(fp.data(), buf, cap); });
}

// For renderers that have no reason to fail on 32 bytes: a missing text throws InvariantBroken, so
// uri(), words() and display() need no Result.
std::string rendered(const std::array<uint8_t, 32>& fp,
                     int32_t (*fn)(const uint8_t*, char*, int32_t)) {
  auto text = render(fp, fn);
  if (!text) nq::error::stop("every fingerprint renders");
  return std::move(*text);
}

// Room for a sealed box of `plain` bytes in base64: the plain text and everything a box adds
// to it (the wrapped keys of RSA up to 4096 bits and ML-KEM-768, nonce, tag, header) stay
// under plain + 4,096 bytes, so sealing runs once instead of once more to learn the length.
int32_t box_room(size_t plain) {
  const size_t bytes = plain + 4096;
  // Base64 turns each started group of 3 bytes into 4 characters, plus 1 for the terminator. For
  // 100 plain bytes, 4196 bytes make 1399 groups, 5596 characters and a room of 5597.
  const size_t room = (bytes + 2) / 3 * 4 + 1;
  // Capacities cross as int32_t, so a larger room is held at INT32_MAX instead of wrapping to a
  // negative number.
  return room > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(room);
}

}  // namespace

// ---- Fingerprint ----

Result<Fingerprint> Fingerprint::of_public_key(std::string_view public_key) {
  auto key = c_text(public_key);
  if (!key) return std::unexpected(key.error());
  std::array<uint8_t, 32> out{};
  if (auto rc = nq_public_key_fingerprint(key->c_str(), out.data()); rc != 0) return fail(rc);
  return Fingerprint(out);
}

Result<Fingerprint> Fingerprint::parse(std::string_view text) {
  auto t = c_text(text);
  if (!t) return std::unexpected(t.error());
  std::array<uint8_t, 32> out{};
  if (auto rc = nq_fingerprint_parse(t->c_str(), out.data()); rc != 0) return fail(rc);
  return Fingerprint(out);
}

Result<Fingerprint> Fingerprint::from_hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The exact length is checked first, so the loop can read text[2 * i + 1] up to index 63 without
  // a bounds check.
  if (text.size() != 64) return fail(NQ_ERR_INVALID_ARGUMENT);
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(NQ_ERR_INVALID_ARGUMENT);
    // The first digit is the high half: "3F" gives 3 and 15, and 3 * 16 + 15 = 63.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return Fingerprint(out);
}

std::string Fingerprint::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // Writes the high half first and in lower case, so from_hex reads the result back to the same
  // bytes.
  for (uint8_t b : bytes_) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string Fingerprint::uri() const { return rendered(bytes_, nq_fingerprint_uri); }
std::string Fingerprint::words() const { return rendered(bytes_, nq_fingerprint_words); }
std::string Fingerprint::display() const { return rendered(bytes_, nq_fingerprint_display); }
std::string Fingerprint::debug() const { return "Fingerprint(" + display() + ")"; }

// ---- Identity ----

Result<Identity> Identity::generate() {
  nq_identity* h = nullptr;
  if (auto rc = nq_identity_generate(kIdentityBits, &h); rc != 0) return fail(rc);
  return Identity(h);
}

Result<Identity> Identity::from_bytes(std::span<const uint8_t> bytes) {
  nq_identity* h = nullptr;
  if (auto rc = nq_identity_from_bytes(bytes.data(), bytes.size(), &h); rc != 0) return fail(rc);
  return Identity(h);
}

// Builds a full identity from the bytes and drops it at once; only whether that worked is kept,
// and the reason for a failure is lost.
bool Identity::proves(std::span<const uint8_t> bytes) { return from_bytes(bytes).has_value(); }

Identity& Identity::operator=(Identity&& other) noexcept {
  if (this != &other) {
    // Frees the key held so far before taking over the other one; the source is left with a null
    // handle, so the two never free the same one.
    nq_identity_free(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

Identity::~Identity() { nq_identity_free(handle_); }

SecretBytes Identity::export_bytes() const {
  std::vector<uint8_t> buf(NQ_IDENTITY_MAX_BYTES, 0);
  int32_t n = nq_identity_export(handle_, buf.data(), static_cast<int32_t>(buf.size()));
  // The buffer is moved into its SecretBytes owner before n is checked, so the key bytes are
  // already in its hands if stop throws.
  SecretBytes owned(std::move(buf));
  if (n < 0) nq::error::stop("an identity larger than NQ_IDENTITY_MAX_BYTES");
  owned.resize(static_cast<size_t>(n));  // in place: the cut-off tail is wiped
  return owned;
}

std::string Identity::public_key() const {
  auto text = read_c_string(
      [this](char* buf, int32_t cap) { return nq_identity_public_key(handle_, buf, cap); });
  // Failure here throws, as the key belongs to a live handle; pq_public below gives an empty
  // string instead.
  if (!text) nq::error::stop("a live identity always has a public key");
  return std::move(*text);
}

Fingerprint Identity::fingerprint() const {
  std::array<uint8_t, 32> out{};
  // The status is put into the message, so the exception still tells which native error occurred.
  if (auto rc = nq_identity_fingerprint(handle_, out.data()); rc != 0)
    nq::error::stop("a live identity always has a fingerprint: " + Error(rc).debug());
  return Fingerprint(out);
}

std::array<uint8_t, 32> Identity::dh_public() const {
  std::array<uint8_t, 32> out{};
  if (auto rc = nq_identity_dh_public(handle_, out.data()); rc != 0)
    nq::error::stop("every identity has a DH key: " + Error(rc).debug());
  return out;
}

std::string Identity::pq_public() const {
  auto text = read_c_string(
      [this](char* buf, int32_t cap) { return nq_identity_pq_public(handle_, buf, cap); });
  // An empty string stands for any failed read, so callers must test for it before using the key.
  return text.value_or(std::string());
}

Result<std::string> Identity::sign(std::string_view message) const {
  auto m = c_text(message);
  if (!m) return std::unexpected(m.error());
  auto sig = read_c_string(
      [&](char* buf, int32_t cap) { return nq_identity_sign(handle_, m->c_str(), buf, cap); });
  // An empty signature counts as a failure too. Whatever went wrong in the native call, the caller
  // sees NQ_ERR_KEY; only a bad message text keeps its own error.
  if (!sig || sig->empty()) return fail(NQ_ERR_KEY);
  return std::move(*sig);
}

std::optional<std::string> Identity::open_sealed(std::string_view sealed) const {
  if (has_nul(sealed)) return std::nullopt;
  // A string_view need not end in a NUL, so the box is copied to get a terminated string that
  // outlives the read.
  const std::string box(sealed);
  // Wrong key, damaged box and failed read all end as nullopt, whereas an empty text that was
  // opened is a value.
  return read_c_string(
      [&](char* buf, int32_t cap) { return nq_open_sealed(handle_, box.c_str(), buf, cap); });
}

// Returns nullopt for a message with a NUL, for a native failure and for an empty result, so a
// returned MAC is never empty.
std::optional<std::string> Identity::pair_mac(const std::array<uint8_t, 32>& peer_dh_public,
                                              std::string_view message) const {
  if (has_nul(message)) return std::nullopt;
  const std::string m(message);
  auto mac = read_c_string([&](char* buf, int32_t cap) {
    return nq_pair_mac(handle_, peer_dh_public.data(), m.c_str(), buf, cap);
  });
  if (!mac || mac->empty()) return std::nullopt;
  return mac;
}

std::string Identity::debug() const { return "Identity(" + fingerprint().display() + ")"; }

// ---- free functions ----

Result<std::string> seal(std::string_view public_key, std::string_view plaintext) {
  // Both texts are converted first, and an error in either is reported as NQ_ERR_INVALID_ARGUMENT,
  // whatever code c_text gave.
  auto key = c_text(public_key);
  auto text = c_text(plaintext);
  if (!key || !text) return fail(NQ_ERR_INVALID_ARGUMENT);
  auto box = read_c_string(
      [&](char* buf, int32_t cap) { return nq_seal(key->c_str(), text->c_str(), buf, cap); },
      box_room(text->size()));
  if (!box) return fail(NQ_ERR_INVALID_ARGUMENT);
  return std::move(*box);
}

Result<SealingKey> SealingKey::make(std::string_view public_key,
                                    std::optional<std::string_view> pq_public_key) {
  auto key = c_text(public_key);
  if (!key) return fail(NQ_ERR_INVALID_ARGUMENT);
  // Declared outside the block so that the string behind pq->c_str() is still alive when
  // nq_recipient_new reads it.
  std::optional<std::string> pq;
  if (pq_public_key) {
    auto text = c_text(*pq_public_key);
    if (!text) return fail(NQ_ERR_INVALID_ARGUMENT);
    pq = std::move(*text);
  }
  nq_recipient* handle = nullptr;
  // A missing second key crosses as nullptr, while one that is present but empty crosses as an
  // empty string; the two are not merged here.
  if (auto rc = nq_recipient_new(key->c_str(), pq ? pq->c_str() : nullptr, &handle); rc != 0)
    return fail(rc);
  return SealingKey(handle);
}

SealingKey& SealingKey::operator=(SealingKey&& other) noexcept {
  if (this != &other) {
    nq_recipient_free(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

SealingKey::~SealingKey() { nq_recipient_free(handle_); }

Result<std::string> SealingKey::seal(std::string_view plaintext) const {
  auto text = c_text(plaintext);
  // The handle is null after this key has been moved from, and sealing then gives an error instead
  // of passing null on.
  if (!text || handle_ == nullptr) return fail(NQ_ERR_INVALID_ARGUMENT);
  auto box = read_c_string(
      [&](char* buf, int32_t cap) { return nq_recipient_seal(handle_, text->c_str(), buf, cap); },
      box_room(text->size()));
  if (!box) return fail(NQ_ERR_INVALID_ARGUMENT);
  return std::move(*box);
}

// Does in one call what SealingKey does with both keys, but takes the keys as text each time; for
// many texts to one recipient, SealingKey::make reads them once.
Result<std::string> seal_hybrid(std::string_view public_key, std::string_view pq_public_key,
                                std::string_view plaintext) {
  auto key = c_text(public_key);
  auto pq = c_text(pq_public_key);
  auto text = c_text(plaintext);
  if (!key || !pq || !text) return fail(NQ_ERR_INVALID_ARGUMENT);
  auto box = read_c_string(
      [&](char* buf, int32_t cap) {
        return nq_seal_hybrid(key->c_str(), pq->c_str(), text->c_str(), buf, cap);
      },
      box_room(text->size()));
  if (!box) return fail(NQ_ERR_INVALID_ARGUMENT);
  return std::move(*box);
}

bool verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (has_nul(public_key) || has_nul(message) || has_nul(signature)) return false;
  const std::string k(public_key), m(message), s(signature);
  // Status 0 is the only success, so a malformed key and a wrong signature both give false.
  return nq_public_key_verify(k.c_str(), m.c_str(), s.c_str()) == 0;
}

}  // namespace nq::identity
