// The current settings, in memory and in "settings.json" of the application data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "quindrel/credentials/store.h"
#include "util/error.h"
#include "quindrel/settings/settings.h"

namespace quindrel::settings {

enum class Failure {
  CredentialStore,  // the proxy password could not be kept
  Folder,           // the settings folder could not be made
  Write,            // the file could not be replaced
  Unreadable,       // the file exists but could not be read: it is not overwritten
};
using Error = nq::util::Error<Failure>;
template <class T>
using Result = std::expected<T, Error>;

// Thread model: one owner, who serialises every call (the shell's mutex). Blocking (file
// system, credential store): open and set run on the blocking pool.
class SettingsStore {
 public:
  // Never fails and never writes the settings file: a missing or unreadable file gives the
  // defaults, a file whose text is unusable is moved aside to "settings.json.bad".
  static SettingsStore open(const std::filesystem::path& folder,
                            std::shared_ptr<credentials::Store> credentials);

  const Settings& settings() const { return settings_; }
  const std::filesystem::path& path() const { return path_; }
  // Why the existing file could not be read at open, while it still cannot be.
  const std::optional<Error>& unreadable() const { return unreadable_; }

  // Writes `next` whole (the proxy password to the credential store, the rest to the file)
  // and only then takes it as the current settings. On failure memory, file and credential
  // store are as they were.
  Result<void> set(Settings next);

 private:
  SettingsStore(std::filesystem::path path, std::shared_ptr<credentials::Store> credentials)
      : path_(std::move(path)), credentials_(std::move(credentials)) {}

  std::filesystem::path path_;
  std::shared_ptr<credentials::Store> credentials_;
  Settings settings_;
  std::optional<Error> unreadable_;
  // The credential store could not be asked at open: an empty password then means "not
  // known", and set leaves the entry alone rather than delete a password nobody saw.
  bool password_unknown_ = false;
  // The credential store's entry is known to hold the current password (or none for "").
  bool entry_matches_ = false;
};

}  // namespace quindrel::settings
