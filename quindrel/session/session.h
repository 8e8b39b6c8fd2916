// The user's identity session: the own identity opened from the vault, its fingerprint, the
// contact store and the block list; and the page's JSON shapes of them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nq/contacts.h"
#include "nq/identity.h"
#include "quindrel/block_list/block_list.h"
#include "quindrel/vault/vault.h"

namespace quindrel::session {

enum class Standing { Contact = 0, Stranger = 1, Blocked = 2 };

enum class AddFailure { NotALink, ThatIsYou, NotSaved };
using AddError = nq::util::Error<AddFailure>;

struct ContactView {
  std::string key, display, name;
  bool verified = false, blocked = false;
  uint64_t paired_at_ms = 0, last_call_ms = 0;
  std::string json() const;
};

struct QrModules {
  uint32_t size = 0;
  std::vector<bool> dark;  // size x size, row by row from the top left
};

struct MeCard {
  std::string key, display, words, uri, code;
  QrModules qr;
  std::string body() const;  // compact JSON
};

struct Address {
  std::string code, uri;
  std::string body() const;
};

// The identity with the mutex every user holds while using it.
struct SharedIdentity {
  explicit SharedIdentity(nq::identity::Identity id) : identity(std::move(id)) {}
  std::mutex mu;
  nq::identity::Identity identity;
};

// Strips leading "nq://", keeps ASCII letters and digits, upper-cases, groups by four.
std::string grouped_code(std::string_view link);
// The link's QR code at error-correction level M.
QrModules qr_modules(std::string_view text);
std::optional<Address> address_of(std::string_view key);
// The vault of `folder` whose identities are the binding layer's (RSA-2048 when made).
quindrel::vault::Vault vault(const std::filesystem::path& folder, quindrel::vault::Sealer& sealer);

// Thread model: any thread; three mutexes (identity, contacts, block list), nested only as
// block list then contacts. Every operation blocks on files: call on the blocking pool.
class Session {
 public:
  static std::expected<std::shared_ptr<Session>, std::string> open(
      const std::filesystem::path& folder, quindrel::vault::Sealer& sealer);
  // Sets aside a vault this computer cannot open and makes a new identity.
  static quindrel::vault::Result<void> start_over(const std::filesystem::path& folder,
                                                  quindrel::vault::Sealer& sealer);
  static quindrel::vault::Result<void> replace_identity(const std::filesystem::path& folder,
                                                        quindrel::vault::Sealer& sealer,
                                                        std::span<const uint8_t> identity);

  bool is_blocked(std::string_view key);
  Standing standing(std::string_view key);
  std::optional<std::string> name_of(std::string_view key);
  std::vector<ContactView> contacts();
  std::expected<ContactView, AddError> add_contact(std::string_view address, std::string_view name);
  std::expected<void, std::string> rename(std::string_view key, std::string_view name);
  std::expected<void, std::string> mark_verified(std::string_view key);
  bool remove_contact(std::string_view key);
  std::expected<bool, std::string> restore_contact(std::string_view key, std::string_view name,
                                                   bool verified);
  std::expected<void, std::string> called(std::string_view key, uint64_t time_ms);
  bool block(std::string_view key);
  bool unblock(std::string_view key);
  MeCard me();
  nq::identity::SecretBytes export_identity();
  std::optional<std::string> code_of(std::string_view key);

  const std::shared_ptr<SharedIdentity>& identity() const { return identity_; }
  const nq::identity::Fingerprint& fingerprint() const { return fingerprint_; }

  Session(std::shared_ptr<SharedIdentity> identity, nq::identity::Fingerprint fp,
          nq::contacts::Contacts contacts, quindrel::block_list::BlockList blocked)
      : identity_(std::move(identity)),
        fingerprint_(fp),
        contacts_(std::move(contacts)),
        blocked_(std::move(blocked)) {}

 private:
  std::shared_ptr<SharedIdentity> identity_;
  nq::identity::Fingerprint fingerprint_;
  std::mutex contacts_mu_;
  nq::contacts::Contacts contacts_;
  std::mutex blocked_mu_;
  quindrel::block_list::BlockList blocked_;
};

}  // namespace quindrel::session
