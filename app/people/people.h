// The user's identity session for the desktop: opened once per run, on the first call that
// needs it, and kept for the rest of the run. The credential store behind the vault may be
// slow or silent, so no caller waits longer than kSessionWait; the opening goes on in the
// background and a later caller collects its result. Also the failure of every people and
// identity command.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quindrel/runtime/runtime.h"
#include "quindrel/session/session.h"
#include "quindrel/vault/vault.h"

namespace quindrel_desktop::people {

using Json = nlohmann::ordered_json;
using SessionPtr = std::shared_ptr<quindrel::session::Session>;

// How long one caller waits for the opening.
inline constexpr std::chrono::seconds kSessionWait{20};

// The failure of the people and identity commands. Only NoIdentity and NotSaved carry a
// detail.
struct Failure {
  enum class Kind {
    NoIdentity,      // the session could not be opened; the detail is the stored text
    KeystoreSilent,  // the opening did not finish within kSessionWait
    // The opening failed and there is no vault yet: the keyring refused or could not be
    // reached when the first identity was to be sealed. Not kept: the next caller retries.
    KeystoreUnreachable,
    NotALink,
    ThatIsYou,
    NotSaved,  // a store, vault or file step failed; the detail is its text
    NoCode,
    NotAPicture,
    NotAnExport,
    WrongCode,
  };
  Kind kind;
  std::string detail;

  static Failure no_identity(std::string detail) { return {Kind::NoIdentity, std::move(detail)}; }

  // {"kind"} or {"kind","detail"}: the command interface's error value.
  Json value() const;
  // The name alone, or the name and the detail as a quoted literal (util/quoted.h) in
  // parentheses: NoIdentity("x"). The chat engine keeps it as its start-failure text.
  std::string debug() const;
  friend bool operator==(const Failure&, const Failure&) = default;
};

std::string_view word(Failure::Kind kind);
bool carries_detail(Failure::Kind kind);

template <class T>
using Result = std::expected<T, Failure>;

// Makes the vault's sealer for one opening. Blocking is allowed: it runs on the job's thread.
using SealerMaker = std::function<std::unique_ptr<quindrel::vault::Sealer>()>;
// The desktop's: the Secret Service entry (credentials::kService, kVaultKeyAccount).
SealerMaker keystore_sealer();

// The blocking job that `session` starts: makes the folder (and its parents), then opens
// the session under the sealer; NoIdentity with the text of what failed. Blocking (files,
// credential store).
Result<SessionPtr> open_job(const std::filesystem::path& data_dir, const SealerMaker& sealer);

// Thread model: any thread; `session` from any number of runtime tasks at once. The cell is
// read without a lock once set. Made with std::make_shared and registered as application
// state; the runtime outlives it.
class People : public std::enable_shared_from_this<People> {
 public:
  People(std::filesystem::path data_dir, quindrel::runtime::Runtime& rt,
         SealerMaker sealer = keystore_sealer());
  ~People();

  // The session, or NoIdentity (with the stored text), KeystoreSilent or KeystoreUnreachable;
  // never another kind.
  asio::awaitable<Result<SessionPtr>> session();
  // The session when the opening has succeeded; never starts or waits.
  SessionPtr opened() const;
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // How many open jobs were started (at most one per run): for tests.
  int jobs_started() const { return jobs_started_.load(); }

  struct Job;
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, int)>;

 private:
  using Outcome = std::variant<SessionPtr, Failure>;
  Result<SessionPtr> answer() const;

  const std::filesystem::path data_dir_;
  quindrel::runtime::Runtime& rt_;
  const SealerMaker sealer_;
  // The outcome cell: set once under `cell_mu_`, then read through the flag alone.
  std::atomic<bool> set_{false};
  Outcome outcome_;
  std::mutex cell_mu_;
  // The initialisation right: one caller at a time, a strand-free queue of waiters.
  struct Right;
  std::shared_ptr<Right> right_;
  // The opening slot: the running or finished job not yet collected. Only the holder of the
  // right touches it.
  std::shared_ptr<Job> slot_;
  // Woken once when the job ends.
  std::unique_ptr<Channel> done_;
  std::atomic<int> jobs_started_{0};
};

}  // namespace quindrel_desktop::people
