/*
 * Seals an identity under a typed code and opens it again. Both directions derive the AES key
 * through derive_key, which normalises the code first, so the code as shown and as typed lead to
 * the same key. seal_with writes the header and body into a ZIP entry, and open reads the fields
 * back in the same order, checking them before it spends time on the key.
 */
#include "quindrel/transfer/transfer.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <cstring>

#include "quindrel/crypto/crypto.h"
#include "quindrel/zip/zip.h"
#include "util/byte_reader.h"

namespace quindrel::transfer {
namespace {

constexpr uint8_t kMagic[4] = {'H', 'B', 'I', 'D'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 4 + 1 + kSaltSize + 4 + kNonceSize;  // 37

}  // namespace

std::string new_code() {
  std::string chars;
  while (chars.size() < kCodeChars) {
    uint8_t b = 0;
    quindrel::crypto::random_fill({&b, 1});
    // Keeping 240 to 255 would give the first 16 characters of the alphabet a ninth byte value
    // each.
    if (b >= 240) continue;  // 240 = 8 x 30: what is left is uniform
    chars += kAlphabet[b % kAlphabet.size()];
  }
  std::string out;
  for (size_t i = 0; i < chars.size(); i += 4) {
    if (i) out += '-';
    out += chars.substr(i, 4);
  }
  return out;
}

std::string normalize(std::string_view typed) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(typed.data(), static_cast<int32_t>(typed.size())));
  // The root locale keeps the result independent of the device's language.
  u.toUpper(icu::Locale::getRoot());
  std::string upper;
  u.toUTF8String(upper);
  std::string out;
  // Going byte by byte is enough: the bytes of a multi-byte UTF-8 character are all 0x80 or above
  // and never match the ASCII alphabet.
  for (char c : upper)
    if (kAlphabet.find(c) != std::string_view::npos) out += c;
  nq::util::wipe(upper.data(), upper.size());
  return out;
}

// Judges the length only; a wrong code of 20 alphabet characters passes, and one stray extra
// letter fails.
bool plausible_code(std::string_view typed) { return normalize(typed).size() == kCodeChars; }

// Does not check the code's length: a short code still yields a key, just not the right one.
SecretBytes derive_key(std::string_view typed, std::span<const uint8_t> salt, uint32_t iterations) {
  std::string code = normalize(typed);
  auto key =
      quindrel::crypto::pbkdf2_sha1({reinterpret_cast<const uint8_t*>(code.data()), code.size()},
                                    salt, iterations, quindrel::crypto::kKeySize);
  nq::util::wipe(code.data(), code.size());
  return key;
}

std::vector<uint8_t> seal(std::span<const uint8_t> identity, std::string_view code) {
  const auto salt = quindrel::crypto::random_array<kSaltSize>();
  const auto nonce = quindrel::crypto::random_array<kNonceSize>();
  return seal_with(identity, code, salt, nonce);
}

// The caller must not repeat a salt and nonce pair under the same code, since AES-GCM breaks down
// when a key and nonce are reused; seal draws both afresh.
std::vector<uint8_t> seal_with(std::span<const uint8_t> identity, std::string_view code,
                               std::span<const uint8_t, kSaltSize> salt,
                               std::span<const uint8_t, kNonceSize> nonce) {
  const auto key = derive_key(code, salt, kIterations);
  auto body = quindrel::crypto::seal(key.view(), nonce, identity);
  if (!body) throw std::runtime_error("AES-GCM failed");
  std::vector<uint8_t> sealed(std::begin(kMagic), std::end(kMagic));
  sealed.push_back(kVersion);
  sealed.insert(sealed.end(), salt.begin(), salt.end());
  // Big-endian: 64000 is 0xFA00 and is written as 00 00 FA 00.
  for (int shift = 24; shift >= 0; shift -= 8)
    sealed.push_back(static_cast<uint8_t>(kIterations >> shift));
  sealed.insert(sealed.end(), nonce.begin(), nonce.end());
  sealed.insert(sealed.end(), body->begin(), body->end());
  const std::array<quindrel::zip::Entry, 2> entries{
      quindrel::zip::Entry{kSealedName, sealed},
      quindrel::zip::Entry{kReadmeName,
                           {reinterpret_cast<const uint8_t*>(kReadme.data()), kReadme.size()}}};
  return quindrel::zip::write(entries);
}

std::expected<SecretBytes, OpenError> open(std::span<const uint8_t> file, std::string_view typed) {
  auto sealed = quindrel::zip::read(file, kSealedName, kMaxSealedSize);
  if (!sealed) return std::unexpected(OpenError::NotAnExport);
  nq::util::ByteReader r(*sealed);
  uint8_t magic[4], version = 0;
  std::array<uint8_t, kSaltSize> salt{};
  std::array<uint8_t, kNonceSize> nonce{};
  uint32_t iterations = 0;
  // The least size is 37 + 16 = 53 bytes, an empty identity. The iteration bounds must hold before
  // derive_key runs, as the file sets that cost and four bytes could ask for over four billion
  // rounds.
  if (sealed->size() < kHeaderSize + quindrel::crypto::kTagSize || !r.bytes(magic, 4) ||
      std::memcmp(magic, kMagic, 4) != 0 || !r.u8(version) || version != kVersion ||
      !r.bytes(salt.data(), salt.size()) || !r.u32be(iterations) || iterations < kMinIterations ||
      iterations > kMaxIterations || !r.bytes(nonce.data(), nonce.size()))
    return std::unexpected(OpenError::NotAnExport);
  const auto key = derive_key(typed, salt, iterations);
  auto plain = quindrel::crypto::open(key.view(), nonce, r.rest());
  // A damaged salt, nonce or body fails the same tag check as a wrong code, so they are reported
  // alike.
  if (!plain) return std::unexpected(OpenError::WrongCode);
  return std::move(*plain);
}

bool looks_like_identity(std::span<const uint8_t> bytes) {
  // The size test must come first: it guarantees the four bytes that memcmp reads.
  return bytes.size() >= 64 && bytes.size() <= 262144 && std::memcmp(bytes.data(), "NQID", 4) == 0;
}

}  // namespace quindrel::transfer
