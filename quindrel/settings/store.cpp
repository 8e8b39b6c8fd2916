#include "quindrel/settings/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "quindrel/credentials/entries.h"
#include "quindrel/files/atomic_write.h"
#include "quindrel/settings/json.h"
#include "util/secret_bytes.h"

namespace quindrel::settings {

namespace fs = std::filesystem;
using credentials::kProxyPasswordAccount;

namespace {

// Larger files are not settings this program wrote; they are set aside like unusable text.
constexpr size_t kMaxFileSize = 16 << 20;

enum class ReadOutcome { Content, Missing, TooLarge, Failed };

struct FileRead {
  ReadOutcome outcome;
  std::string content;
  int error = 0;
};

FileRead read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed, {}, errno};
  FileRead r{ReadOutcome::Content, {}, 0};
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r = {ReadOutcome::Failed, {}, errno};
      break;
    }
    if (n == 0) break;
    if (r.content.size() + static_cast<size_t>(n) > kMaxFileSize) {
      r = {ReadOutcome::TooLarge, {}, 0};
      break;
    }
    r.content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return r;
}

// The file may hold a proxy password written in the clear by an older version.
void wipe_string(std::string& s) {
  nq::util::wipe(s.data(), s.size());
  s.clear();
}

std::unexpected<Error> keystore_failed(const credentials::Error& e) {
  return nq::util::fail(Failure::CredentialStore, "the keystore: " + e.detail);
}

// Puts the proxy password entry back as it was; nothing more can be done if this fails too.
void restore(credentials::Store& store, const std::optional<credentials::SecretBytes>& before) {
  if (before)
    (void)store.write(kProxyPasswordAccount, before->view());
  else
    (void)store.remove(kProxyPasswordAccount);
}

}  // namespace

SettingsStore SettingsStore::open(const fs::path& folder,
                                  std::shared_ptr<credentials::Store> credentials) {
  SettingsStore store(folder / "settings.json", std::move(credentials));
  FileRead file = read_file(store.path_);
  std::optional<Settings> parsed;
  if (file.outcome == ReadOutcome::Content) parsed = parse(file.content);
  if (parsed) {
    store.settings_ = std::move(*parsed);
  } else if (file.outcome == ReadOutcome::Content || file.outcome == ReadOutcome::TooLarge) {
    std::error_code ec;
    fs::path bad = store.path_;
    bad += ".bad";
    fs::rename(store.path_, bad, ec);  // a failed move leaves the file; the defaults hold
  } else if (file.outcome == ReadOutcome::Failed) {
    store.unreadable_ = Error{Failure::Unreadable, "the settings file cannot be read: " +
                                                       nq::util::os_text(file.error)};
  }
  wipe_string(file.content);

  if (store.settings_.proxy.password.empty()) {
    auto secret = store.credentials_->read(kProxyPasswordAccount);
    if (!secret) {
      store.password_unknown_ = true;
    } else {
      store.entry_matches_ = true;
      if (*secret) {
        const auto v = (*secret)->view();
        store.settings_.proxy.password.assign(v.begin(), v.end());
      }
    }
  }
  return store;
}

Result<void> SettingsStore::set(Settings next) {
  if (unreadable_) {
    // A file we could not read is the user's data still: only once it is gone may a new one
    // take its place.
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0 || errno != ENOENT) return std::unexpected(*unreadable_);
  }

  Settings on_disk = next;
  on_disk.proxy.password.clear();
  const std::string text = write_pretty(on_disk);

  const std::string& password = next.proxy.password;
  // The keyring is asked only when the password changes (or was never put there): every
  // other change is kept while the keyring is away.
  const bool unchanged = entry_matches_ && password == settings_.proxy.password;
  const bool touch_entry = !unchanged && !(password.empty() && password_unknown_);
  std::optional<credentials::SecretBytes> before;
  if (touch_entry) {
    auto old = credentials_->read(kProxyPasswordAccount);
    if (!old) return keystore_failed(old.error());
    before = std::move(*old);
    auto changed = password.empty()
                       ? credentials_->remove(kProxyPasswordAccount)
                       : credentials_->write(
                             kProxyPasswordAccount,
                             {reinterpret_cast<const uint8_t*>(password.data()), password.size()});
    if (!changed) {
      restore(*credentials_, before);
      return keystore_failed(changed.error());
    }
  }

  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) {
    if (touch_entry) restore(*credentials_, before);
    return nq::util::fail(Failure::Folder,
                                 path_.parent_path().string() + ": " + ec.message());
  }
  auto written =
      files::write_atomically(path_, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (!written) {
    if (touch_entry) restore(*credentials_, before);
    return nq::util::fail(Failure::Write, written.error().detail);
  }

  settings_ = std::move(next);
  unreadable_.reset();
  if (touch_entry) {
    password_unknown_ = false;
    entry_matches_ = true;
  }
  return {};
}

}  // namespace quindrel::settings
