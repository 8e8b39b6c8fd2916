// The settings in force, behind one lock: copies out, and an update that is adopted only
// after the store has written it.
#pragma once

#include <mutex>
#include <optional>

#include "quindrel/settings/store.h"

namespace quindrel::app::handle {

// Thread model: any thread; `mu_` guards the store. Blocking: update writes the file and
// the credential store, so async handlers call it on the blocking pool.
class SettingsState {
 public:
  explicit SettingsState(std::optional<settings::SettingsStore> store = std::nullopt)
      : store_(std::move(store)) {}

  settings::Settings current() const {
    std::lock_guard lock(mu_);
    return store_ ? store_->settings() : fallback_;
  }
  // Writes `next` and only then makes it current. Without a store (tests, or a folder that
  // could not be made) the settings live in memory only.
  settings::Result<void> update(settings::Settings next) {
    std::lock_guard lock(mu_);
    if (!store_) {
      fallback_ = std::move(next);
      return {};
    }
    return store_->set(std::move(next));
  }

 private:
  mutable std::mutex mu_;
  std::optional<settings::SettingsStore> store_;
  settings::Settings fallback_;
};

}  // namespace quindrel::app::handle
