// The running application as desktop modules see it. The framework's App is the real one;
// RecordingHandle (recording_handle.h) keeps every call for tests.
#pragma once

#include <any>
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>

#include "app/handle/settings_state.h"
#include "quindrel/runtime/runtime.h"
#include "util/error.h"

namespace quindrel_desktop::handle {

using Json = nlohmann::ordered_json;

// No X11 or Wayland desktop can keep a window out of screen captures.
inline constexpr std::string_view kCannotProtect =
    "this desktop cannot keep windows out of screen captures";

// Why a request about a window failed.
enum class Failure { CannotProtect };
using Error = nq::util::Error<Failure>;
template <class T>
using Result = std::expected<T, Error>;

// Managed state by type. Thread model: register before the main loop runs (seal), then read
// from any thread without a lock; a registration after the seal is a bug and throws.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> state) {
    if (sealed_.load(std::memory_order_acquire))
      throw std::logic_error("state registered after the loop started");
    std::lock_guard lock(mu_);
    if (!states_.emplace(std::type_index(typeid(T)), std::move(state)).second)
      throw std::logic_error("state registered twice");
  }
  template <class T>
  std::shared_ptr<T> state() const {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // Drops every state; the owner calls it before the runtime the states' tasks run on ends.
  void clear() {
    std::lock_guard lock(mu_);
    states_.clear();
  }
  void seal() {
    std::lock_guard lock(mu_);
    sealed_.store(true, std::memory_order_release);
  }

 private:
  std::mutex mu_;  // registrations only; reads follow the seal
  std::atomic<bool> sealed_{false};
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

// Thread model: any thread, unless a member says otherwise.
class Handle {
 public:
  virtual ~Handle() = default;

  // The application data folder.
  virtual std::filesystem::path data_dir() const = 0;
  // Sends a named event with a JSON payload to every page, in emit order; false when it
  // could not be queued (the loop has ended).
  virtual bool emit(std::string_view event, Json payload) = 0;
  // Runs f on the main loop later; never waits. When the loop is gone f is dropped unrun.
  virtual void post(std::function<void()> f) = 0;
  // Ends the main loop; the program exits with `code`.
  virtual void exit(int code) = 0;
  // Restarts the program; does not return on success.
  virtual void restart() = 0;
  virtual quindrel::runtime::Runtime& runtime() = 0;
  virtual SettingsState& settings() = 0;

  // One time-stamped line in the crash log; errors ignored.
  virtual void crash_note(std::string_view line) = 0;
  // Starts the desktop's opener for a link, file or folder; true when it started.
  virtual bool open_external(std::string_view target) = 0;
  // The shell's notification hooks, given the JSON forms of the chat core's values.
  virtual void announce(const Json& change) = 0;
  virtual void missed(std::string_view peer, const Json& call_line) = 0;
  virtual void ringing() = 0;
  virtual void watch_unread() = 0;
  // Keeps a window's content out of captures, or lets it in.
  virtual Result<void> set_content_protected(std::string_view window, bool on) = 0;

  template <class T>
  std::shared_ptr<T> state() const {
    return registry_.state<T>();
  }
  template <class T>
  void manage(std::shared_ptr<T> s) {
    registry_.manage(std::move(s));
  }
  StateRegistry& registry() { return registry_; }

 private:
  StateRegistry registry_;
};

}  // namespace quindrel_desktop::handle
