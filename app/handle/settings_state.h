// The settings in force, behind one lock: copies out, and an update that is adopted only
// after the store has written it.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "quindrel/settings/store.h"

namespace quindrel_desktop::handle {

// Thread model: any thread; `mu_` guards the store. Blocking: update writes the file and
// the credential store, so async handlers call it on the blocking pool.
class SettingsState {
 public:
  explicit SettingsState(std::optional<quindrel::settings::SettingsStore> store = std::nullopt)
      : store_(std::move(store)) {}

  quindrel::settings::Settings current() const {
    std::lock_guard lock(mu_);
    return store_ ? store_->settings() : fallback_;
  }
  // Why the settings file that exists could not be read, while it still stands so: what
  // `current` gives then is not what the user saved.
  std::optional<std::string> unreadable() const {
    std::lock_guard lock(mu_);
    if (!store_ || !store_->unreadable()) return std::nullopt;
    return store_->unreadable()->detail;
  }
  // Writes `next` and only then makes it current. Without a store (tests, or a folder that
  // could not be made) the settings live in memory only.
  quindrel::settings::Result<void> update(quindrel::settings::Settings next) {
    std::lock_guard lock(mu_);
    if (!store_) {
      fallback_ = std::move(next);
      return {};
    }
    return store_->set(std::move(next));
  }
  // Reads the settings in force, lets `f` change them, and writes them, all under the one
  // lock: a change another writer made just before is read here, never overwritten by an
  // older copy. The settings stored, or the store's failure with nothing changed.
  template <class F>
  quindrel::settings::Result<quindrel::settings::Settings> change(F&& f) {
    std::lock_guard lock(mu_);
    quindrel::settings::Settings next = store_ ? store_->settings() : fallback_;
    f(next);
    if (!store_) {
      fallback_ = next;
      return next;
    }
    if (auto w = store_->set(next); !w) return std::unexpected(w.error());
    return next;
  }

 private:
  mutable std::mutex mu_;
  std::optional<quindrel::settings::SettingsStore> store_;
  quindrel::settings::Settings fallback_;
};

}  // namespace quindrel_desktop::handle
