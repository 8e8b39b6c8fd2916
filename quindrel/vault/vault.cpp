/*
 * Loads one identity from a sealed file or its fall-back copy, and makes and seals a new one when
 * neither exists. Bytes go from read through decode to the sealer's open and then to the caller's
 * check, and a failure at any of these steps counts as not opened. load chooses between open_vault
 * and creation, so a file that exists but does not open ends as Unavailable and is not replaced by
 * a fresh identity. A new file is read back along the same path before it is reported as Created.
 */
#include "quindrel/vault/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quindrel/files/atomic_write.h"
#include "util/byte_reader.h"

namespace quindrel::vault {
namespace {

constexpr uint8_t kMagic[4] = {'Q', 'L', 'V', 'K'};
constexpr uint8_t kVersion = 1;
constexpr size_t kTagSize = 16;

// What a path holds: a file, nothing (ENOENT only), or an error that is not "absent".
struct Look {
  std::optional<std::vector<uint8_t>> bytes;
  int error = 0;  // 0, or the errno of a failure other than "not found"
};

Look look(const std::filesystem::path& path) {
  Look l;
  l.bytes = read(path, &l.error);
  return l;
}

// Names only the last path component, so the folder stays out of the reason text.
std::string unreadable(const std::filesystem::path& path, int err) {
  return "the identity vault " + path.filename().string() +
         " cannot be read: " + nq::util::os_text(err);
}

}  // namespace

std::string display(const VaultError& e) {
  switch (e.kind) {
    case Failure::Keystore:
      return "the keystore: " + e.detail;
    case Failure::NotAnIdentity:
      return "that is not an identity";
    case Failure::Core:
      return "the core: " + e.detail;
    case Failure::Io:
      return e.detail;
  }
  return e.detail;
}

std::optional<std::vector<uint8_t>> read(const std::filesystem::path& path, int* error) {
  if (error) *error = 0;
  auto fail = [&](int err) -> std::optional<std::vector<uint8_t>> {
    // ENOENT leaves the 0 set on entry, so a caller can tell absent (no bytes, error 0) from
    // unreadable (no bytes, an errno).
    if (error && err != ENOENT) *error = err;
    return std::nullopt;
  };
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file test
  // below then refuses it with EINVAL.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  // The identity is the user's alone, whatever made the file readable to others.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd, st.st_mode & 0600);
  // Tested before reserve, so a huge file is refused without claiming memory for it. The loop
  // tests again because the file can grow after fstat.
  if (static_cast<uintmax_t>(st.st_size) > kMaxFileSize) return fail(EFBIG);
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (got == 0) break;
    if (out.size() + static_cast<size_t>(got) > kMaxFileSize) return fail(EFBIG);
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

std::optional<Sealed> decode(std::span<const uint8_t> bytes) {
  nq::util::ByteReader r(bytes);
  uint8_t magic[4], version = 0, nonce_len = 0;
  Sealed s;
  // The smallest accepted file is 18 + 16 = 34 bytes: a header and a bare tag with no ciphertext.
  if (bytes.size() < kHeaderSize + kTagSize || !r.bytes(magic, 4) ||
      std::memcmp(magic, kMagic, 4) != 0 || !r.u8(version) || version != kVersion ||
      !r.u8(nonce_len) || nonce_len != kNonceSize || !r.bytes(s.nonce.data(), kNonceSize))
    return std::nullopt;
  const auto body = r.rest();
  s.body.assign(body.begin(), body.end());
  return s;
}

std::vector<uint8_t> encode(const Sealed& sealed) {
  std::vector<uint8_t> out(std::begin(kMagic), std::end(kMagic));
  out.push_back(kVersion);
  out.push_back(static_cast<uint8_t>(kNonceSize));
  out.insert(out.end(), sealed.nonce.begin(), sealed.nonce.end());
  out.insert(out.end(), sealed.body.begin(), sealed.body.end());
  return out;
}

std::string debug(const Outcome& o) {
  if (auto* r = std::get_if<Ready>(&o))
    return "Ready(" + std::to_string(r->bytes.size()) + " bytes)";
  if (auto* c = std::get_if<Created>(&o))
    return "Created(" + std::to_string(c->bytes.size()) + " bytes)";
  return "Unavailable(" + std::get<Unavailable>(o).reason + ")";
}

Outcome Vault::load() {
  // Only "not found" means absent: a vault that cannot be looked at is still a vault, and
  // no new identity is made over it.
  struct stat st {};
  // Each errno is read right after its own stat, before the next call can overwrite it.
  const bool main_absent = ::stat(main_path().c_str(), &st) != 0 && errno == ENOENT;
  const bool prev_absent = ::stat(prev_path().c_str(), &st) != 0 && errno == ENOENT;
  if (!main_absent || !prev_absent) return open_vault();

  auto made = make_();
  if (!made) return Unavailable{std::string(kNotMade) + display(made.error())};
  if (seal_into(main_path(), made->view())) return Created{std::move(*made)};
  std::error_code ignored;
  // Both files were absent when checked, so this clears what a failed seal_into may have left.
  // Left in place, it would send the next load to open_vault instead of a new attempt at creation.
  std::filesystem::remove(main_path(), ignored);
  return Unavailable{kNotKept};
}

Outcome Vault::open_vault() {
  const Look main = look(main_path());
  // A main file that cannot be read stops here. One that is absent, or is read but does not open,
  // goes on to the previous copy.
  if (main.error) return Unavailable{unreadable(main_path(), main.error)};
  if (main.bytes)
    if (auto plain = open_file(*main.bytes)) return Ready{std::move(*plain)};

  const Look prev = look(prev_path());
  if (prev.error) return Unavailable{unreadable(prev_path(), prev.error)};
  if (prev.bytes)
    if (auto plain = open_file(*prev.bytes)) {
      // The sealed copy becomes the main file again; the plain bytes never touch the disk.
      (void)quindrel::files::write_atomically(main_path(), *prev.bytes);
      // Returned even if the rewrite failed: the previous copy is still there for the next call to
      // fall back on.
      return Ready{std::move(*plain)};
    }
  return Unavailable{kLockedOut};
}

std::optional<SecretBytes> Vault::open_file(std::span<const uint8_t> file) {
  auto sealed = decode(file);
  if (!sealed) return std::nullopt;
  auto plain = sealer_.open(*sealed);
  if (!plain) return std::nullopt;
  if (!check_(plain->view())) return std::nullopt;  // wiped as it goes
  return std::move(*plain);
}

bool Vault::seal_into(const std::filesystem::path& target, std::span<const uint8_t> plain) {
  auto sealed = sealer_.seal(plain);
  if (!sealed) return false;
  if (!quindrel::files::write_atomically(target, encode(*sealed))) return false;
  auto back = read(target);
  if (!back) return false;
  // open_file also runs check_, so content that the check refuses counts as not kept even when it
  // decrypts to the same bytes.
  auto opened = open_file(*back);
  return opened && opened->size() == plain.size() &&
         std::equal(plain.begin(), plain.end(), opened->data());
}

}  // namespace quindrel::vault
