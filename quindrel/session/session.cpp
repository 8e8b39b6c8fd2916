/*
 * Opens the user's identity from a sealed vault and keeps beside it the contacts and the block
 * list that decide how a key is treated. Session::open() loads all three from one folder, while
 * start_over() and replace_identity() work on the vault files alone and touch no open session.
 * Keys arrive as text and are parsed into fingerprints before contacts are searched or changed.
 * Contacts, block list and identity each have their own mutex; contacts() holds two at once,
 * blocked_mu_ before contacts_mu_, and other code that needs both must keep that order.
 */
#include "quindrel/session/session.h"

#include <fcntl.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "quindrel/files/atomic_write.h"

namespace quindrel::session {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using nq::util::fail;
using quindrel::vault::Failure;

constexpr const char* kNothingToStartOver = "the identity opens; nothing to start over";
constexpr std::string_view kLinkPrefix = "nq://";

// Drops the parse error, for callers to whom a malformed key is just a key that matches nothing.
std::optional<nq::identity::Fingerprint> hex_key(std::string_view key) {
  auto fp = nq::identity::Fingerprint::from_hex(key);
  if (!fp) return std::nullopt;
  return *fp;
}

// The same parse as hex_key(), but it keeps the error as display text for callers that report why
// they failed.
std::expected<nq::identity::Fingerprint, std::string> hex_or_text(std::string_view key) {
  auto fp = nq::identity::Fingerprint::from_hex(key);
  if (!fp) return std::unexpected(fp.error().display());
  return *fp;
}

// lstat() does not follow links, so a dangling symlink counts as present. So does a path that
// fails with an error other than ENOENT, because a name that cannot be examined must not pass for
// a free one.
bool is_present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// The first of "<base>", "<base>.2", "<base>.3", ... that nothing holds.
fs::path free_name(const fs::path& base) {
  if (!is_present(base)) return base;
  for (unsigned n = 2;; ++n) {
    fs::path p = base;
    p += "." + std::to_string(n);
    if (!is_present(p)) return p;
  }
}

// Renames `from` to a free name after `base`; never replaces an earlier set-aside file.
quindrel::vault::Result<void> set_aside(const fs::path& from, const fs::path& base) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path to = free_name(base);
    // Another process may take the name between free_name() and this call. RENAME_NOREPLACE then
    // fails with EEXIST instead of overwriting, and the loop picks a new name; other errors end
    // the attempt at once.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EEXIST) return fail(Failure::Io, nq::util::os_detail(from.string()));
  }
  return fail(Failure::Io, from.string() + ": no free name to set it aside");
}

quindrel::vault::Result<void> write_file(const fs::path& path, std::span<const uint8_t> bytes) {
  if (auto w = quindrel::files::write_atomically(path, bytes); !w)
    return fail(Failure::Io, w.error().detail);
  return {};
}

// The modules go out as one flat array of size * size booleans, so a reader needs size to cut it
// into rows.
Json qr_json(const QrModules& q) {
  Json dark = Json::array();
  for (bool b : q.dark) dark.push_back(b);
  Json j;
  j["size"] = q.size;
  j["dark"] = std::move(dark);
  return j;
}

std::string link_of(const nq::identity::Fingerprint& fp) { return fp.uri(); }

}  // namespace

// The ordered JSON type keeps the keys in the order they are assigned here.
std::string ContactView::json() const {
  Json j;
  j["key"] = key;
  j["display"] = display;
  j["name"] = name;
  j["verified"] = verified;
  j["blocked"] = blocked;
  j["pairedAtMs"] = paired_at_ms;
  j["lastCallMs"] = last_call_ms;
  return j.dump();
}

std::string MeCard::body() const {
  Json j;
  j["key"] = key;
  j["display"] = display;
  j["words"] = words;
  j["uri"] = uri;
  j["code"] = code;
  j["qr"] = qr_json(qr);
  return j.dump();
}

std::string Address::body() const {
  Json j;
  j["code"] = code;
  j["uri"] = uri;
  return j.dump();
}

std::string grouped_code(std::string_view link) {
  while (link.starts_with(kLinkPrefix)) link.remove_prefix(kLinkPrefix.size());
  std::string chars;
  for (char c : link) {
    if (c >= 'a' && c <= 'z')
      chars += static_cast<char>(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      chars += c;
  }
  std::string out;
  for (size_t i = 0; i < chars.size(); i += 4) {
    if (i) out += '-';
    out += chars.substr(i, 4);
  }
  return out;
}

QrModules qr_modules(std::string_view text) {
  // The C library needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  // Version 0 lets the library choose the smallest symbol that fits at error correction level M,
  // and the final 1 keeps the case of letters.
  QRcode* code = QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) throw std::logic_error("a nq:// link always fits a QR code");
  QrModules q;
  q.size = static_cast<uint32_t>(code->width);
  q.dark.resize(size_t{q.size} * q.size);
  // Only the lowest bit of a data byte tells dark from light; the higher bits describe what kind
  // of module it is.
  for (size_t i = 0; i < q.dark.size(); ++i) q.dark[i] = code->data[i] & 1;
  QRcode_free(code);
  return q;
}

std::optional<Address> address_of(std::string_view key) {
  auto fp = hex_key(key);
  if (!fp) return std::nullopt;
  const auto uri = link_of(*fp);
  return Address{grouped_code(uri), uri};
}

// Ties the general vault to identities: the first callback judges whether bytes are an identity,
// the second generates a fresh one and hands over its exported bytes. Going through this one
// function gives open(), start_over() and replace_identity() the same rules.
quindrel::vault::Vault vault(const fs::path& folder, quindrel::vault::Sealer& sealer) {
  return quindrel::vault::Vault(
      folder, sealer, [](std::span<const uint8_t> b) { return nq::identity::Identity::proves(b); },
      []() -> quindrel::vault::Result<quindrel::vault::SecretBytes> {
        auto id = nq::identity::Identity::generate();
        if (!id) return fail(Failure::Core, id.error().display());
        const auto exported = id->export_bytes();
        return quindrel::vault::SecretBytes(
            std::span<const uint8_t>(exported.data(), exported.size()));
      });
}

// An unavailable vault, bytes that are no identity or contacts that fail to open each end the call
// with a reason to display. A vault that has just created its identity is as good as one that was
// opened.
std::expected<std::shared_ptr<Session>, std::string> Session::open(
    const fs::path& folder, quindrel::vault::Sealer& sealer) {
  auto v = vault(folder, sealer);
  auto outcome = v.load();
  if (auto* u = std::get_if<quindrel::vault::Unavailable>(&outcome))
    return std::unexpected(u->reason);
  // This refers into outcome without copying the secret, so outcome must stay alive and unchanged
  // until the identity has been built from it.
  const auto& bytes = std::holds_alternative<quindrel::vault::Ready>(outcome)
                          ? std::get<quindrel::vault::Ready>(outcome).bytes
                          : std::get<quindrel::vault::Created>(outcome).bytes;
  auto id = nq::identity::Identity::from_bytes(bytes.view());
  if (!id) return std::unexpected(id.error().display());
  auto contacts = nq::contacts::Contacts::open((folder / "contacts.nq").string());
  if (!contacts) return std::unexpected(contacts.error().display());
  auto blocked = quindrel::block_list::BlockList::open(folder / "blocked.nq");
  // Taken before the identity is moved away below; arguments are evaluated in no fixed order, so
  // reading it inside the call could meet a moved-from object.
  const auto fp = id->fingerprint();
  return std::make_shared<Session>(std::make_shared<SharedIdentity>(std::move(*id)), fp,
                                   std::move(*contacts), std::move(blocked));
}

// The order protects the user's data: refuse while the identity still opens, rename the old files
// out of the way, drop a useless key, and only then let load() create a new vault.
quindrel::vault::Result<void> Session::start_over(const fs::path& folder,
                                                  quindrel::vault::Sealer& sealer) {
  auto v = vault(folder, sealer);
  if (std::holds_alternative<quindrel::vault::Ready>(v.open_vault()))
    return fail(Failure::Keystore, kNothingToStartOver);
  for (const char* name : {quindrel::vault::kMainName, quindrel::vault::kPrevName}) {
    const fs::path from = folder / name;
    // A missing file is skipped, so a call that failed after moving the first file can be
    // repeated.
    if (!is_present(from)) continue;
    // The sealed bytes survive under the new name: a file "x" becomes "x.unopened", or
    // "x.unopened.2" if that is taken.
    fs::path base = from;
    base += ".unopened";
    if (auto r = set_aside(from, base); !r) return r;
  }
  // A key that can never open anything would make the new vault fail as well.
  if (auto r = sealer.drop_unusable_key(); !r) return r;
  auto outcome = v.load();
  if (auto* u = std::get_if<quindrel::vault::Unavailable>(&outcome))
    return fail(Failure::Keystore, u->reason);
  return {};
}

quindrel::vault::Result<void> Session::replace_identity(const fs::path& folder,
                                                        quindrel::vault::Sealer& sealer,
                                                        std::span<const uint8_t> identity) {
  // Checked before any file is touched, so bytes that are no identity leave the folder as it was.
  if (!nq::identity::Identity::proves(identity)) return fail(Failure::NotAnIdentity);
  auto v = vault(folder, sealer);
  if (auto current = quindrel::vault::read(v.main_path())) {
    // A current file that opens becomes the previous copy. One that does not open goes to a free
    // name instead, so it cannot overwrite a previous copy that may still be good.
    if (v.open_file(*current)) {
      if (auto r = write_file(v.prev_path(), *current); !r) return r;
    } else {
      fs::path base = v.main_path();
      base += ".unopened";
      if (auto r = write_file(free_name(base), *current); !r) return r;
    }
  }
  // The main file is replaced last. Until here it has only been copied, so an earlier failure
  // leaves it in place.
  if (!v.seal_into(v.main_path(), identity))
    return fail(Failure::Keystore, quindrel::vault::kNotKept);
  return {};
}

bool Session::is_blocked(std::string_view key) {
  std::lock_guard lock(blocked_mu_);
  return blocked_.contains(key);
}

// A block outweighs being a contact. The two locks are taken one after the other, so the answer is
// not a single snapshot of both lists. A malformed key that is not blocked counts as a stranger.
Standing Session::standing(std::string_view key) {
  if (is_blocked(key)) return Standing::Blocked;
  return name_of(key) ? Standing::Contact : Standing::Stranger;
}

// Gives no name for a malformed key and for an unknown one alike.
std::optional<std::string> Session::name_of(std::string_view key) {
  auto fp = hex_key(key);
  if (!fp) return std::nullopt;
  std::lock_guard lock(contacts_mu_);
  for (const auto& c : contacts_.list())
    if (c.fingerprint == *fp) return c.name;
  return std::nullopt;
}

std::vector<ContactView> Session::contacts() {
  // Held to the end so that the blocked flags all come from one state of the list, while
  // contacts_mu_ is released as soon as the contacts are copied.
  std::lock_guard block_lock(blocked_mu_);
  std::vector<nq::contacts::Contact> all;
  {
    std::lock_guard lock(contacts_mu_);
    all = contacts_.list();
  }
  std::vector<ContactView> out;
  out.reserve(all.size());
  for (const auto& c : all) {
    const auto key = c.fingerprint.hex();
    out.push_back({key, c.fingerprint.display(), c.name, c.verified, blocked_.contains(key),
                   c.added, c.last_seen});
  }
  // Latest call first, then latest pairing; full ties keep the list's order. Calls at 50, 50 and
  // 90 with pairings at 7, 9 and 1 come out as 90, then 50 paired at 9, then 50 paired at 7.
  std::stable_sort(out.begin(), out.end(), [](const ContactView& a, const ContactView& b) {
    if (a.last_call_ms != b.last_call_ms) return a.last_call_ms > b.last_call_ms;
    return a.paired_at_ms > b.paired_at_ms;
  });
  return out;
}

std::expected<ContactView, AddError> Session::add_contact(std::string_view address,
                                                          std::string_view name) {
  const auto text = nq::contacts::trim_white_space(address);
  auto fp = nq::identity::Fingerprint::parse(text);
  // A bare hex key is tried only after the text has failed to parse as an address.
  if (!fp) fp = nq::identity::Fingerprint::from_hex(text);
  if (!fp) return fail(AddFailure::NotALink, "that is not a link, a code or a key");
  if (*fp == fingerprint_) return fail(AddFailure::ThatIsYou, "that is your own address");
  {
    // The lock must end with this block, because contacts() below takes contacts_mu_ itself.
    std::lock_guard lock(contacts_mu_);
    if (auto r = contacts_.add(*fp, name, false); !r)
      return fail(AddFailure::NotSaved, r.error().display());
  }
  const auto key = fp->hex();
  for (auto& v : contacts())
    if (v.key == key) return v;
  throw std::logic_error("a contact just added is listed");
}

std::expected<void, std::string> Session::rename(std::string_view key, std::string_view name) {
  auto fp = hex_or_text(key);
  if (!fp) return std::unexpected(fp.error());
  std::lock_guard lock(contacts_mu_);
  // add() takes the verified flag along with the name, so the present flag is read first, under
  // the same lock, to keep a rename from passing false for a verified contact. A key not yet
  // listed goes to add() as unverified.
  bool verified = false;
  for (const auto& c : contacts_.list())
    if (c.fingerprint == *fp && c.verified) verified = true;
  if (auto r = contacts_.add(*fp, name, verified); !r) return std::unexpected(r.error().display());
  return {};
}

std::expected<void, std::string> Session::mark_verified(std::string_view key) {
  auto fp = hex_or_text(key);
  if (!fp) return std::unexpected(fp.error());
  std::lock_guard lock(contacts_mu_);
  if (auto r = contacts_.mark_verified(*fp); !r) return std::unexpected(r.error().display());
  return {};
}

// False covers both a malformed key and a removal that failed.
bool Session::remove_contact(std::string_view key) {
  auto fp = hex_key(key);
  if (!fp) return false;
  std::lock_guard lock(contacts_mu_);
  return contacts_.remove(*fp).has_value();
}

// True means a contact was added; false means the key is the user's own or already listed. A
// listed contact keeps its name, and its verified mark can be raised but not lowered: restoring an
// unverified one with verified set marks it and still returns false.
std::expected<bool, std::string> Session::restore_contact(std::string_view key,
                                                          std::string_view name, bool verified) {
  auto fp = hex_or_text(key);
  if (!fp) return std::unexpected(fp.error());
  if (*fp == fingerprint_) return false;
  std::lock_guard lock(contacts_mu_);
  for (const auto& c : contacts_.list()) {
    if (c.fingerprint != *fp) continue;
    if (verified && !c.verified)
      if (auto r = contacts_.mark_verified(*fp); !r) return std::unexpected(r.error().display());
    return false;
  }
  if (auto r = contacts_.add(*fp, name, verified); !r) return std::unexpected(r.error().display());
  return true;
}

std::expected<void, std::string> Session::called(std::string_view key, uint64_t time_ms) {
  auto fp = hex_or_text(key);
  if (!fp) return std::unexpected(fp.error());
  std::lock_guard lock(contacts_mu_);
  if (auto r = contacts_.touch(*fp, time_ms); !r) return std::unexpected(r.error().display());
  return {};
}

bool Session::block(std::string_view key) {
  std::lock_guard lock(blocked_mu_);
  return blocked_.block(key);
}

bool Session::unblock(std::string_view key) {
  std::lock_guard lock(blocked_mu_);
  return blocked_.unblock(key);
}

MeCard Session::me() {
  MeCard m;
  // Set first, because the code and the QR modules below are both derived from it and so name the
  // same address.
  m.uri = link_of(fingerprint_);
  m.key = fingerprint_.hex();
  m.display = fingerprint_.display();
  m.words = fingerprint_.words();
  m.code = grouped_code(m.uri);
  m.qr = qr_modules(m.uri);
  return m;
}

nq::identity::SecretBytes Session::export_identity() {
  // The mutex sits inside the shared identity object, so whoever else holds that object can take
  // the same lock.
  std::lock_guard lock(identity_->mu);
  return identity_->identity.export_bytes();
}

std::optional<std::string> Session::code_of(std::string_view key) {
  auto a = address_of(key);
  if (!a) return std::nullopt;
  return a->code;
}

}  // namespace quindrel::session
