// The settings of the program: one state over the core's store, the page's settings commands,
// and `apply`, which makes a change act at once on what runs.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command/command.h"
#include "app/dispatch/dispatcher.h"
#include "app/handle/handle.h"
#include "quindrel/settings/json.h"

namespace quindrel_desktop::settings {

namespace handle = quindrel::app::handle;
namespace command = quindrel::app::command;
using quindrel::settings::Settings;

// Stands in the page's copy of the settings for a saved proxy password, which never leaves
// the native side: eight invisible separators (U+2063), which nobody types.
inline constexpr std::string_view kSavedPassword =
    "\u2063\u2063\u2063\u2063\u2063\u2063\u2063\u2063";
// How long opening the settings waits for the keyring: start-up does it on the main thread.
inline constexpr std::chrono::milliseconds kKeyringLimit = std::chrono::seconds(2);

// Opens the store in the application data folder, with the proxy password from the Secret
// Service; never fails (a missing or unreadable file gives the defaults). Blocking.
std::shared_ptr<handle::SettingsState> open_state(const std::filesystem::path& app_data);

// The services `apply` reaches, each filled in by its owner's wiring (engine, call service,
// media); an empty hook is skipped. Thread model: filled before the main loop runs, then
// called from the main thread (apply) and the blocking pool (the device lists).
struct Services {
  // Whether the chat engine has been started; before that its four steps are skipped and
  // the engine reads them from the current settings when it starts.
  std::function<bool()> engine_started;
  std::function<void(bool on)> set_read_receipts;
  std::function<void(bool allowed)> set_direct_data;
  std::function<void(bool silence_unknown, bool always_relay)> set_call_preferences;
  std::function<void(bool visible)> set_nearby_visible;
  // Always, engine or not.
  std::function<void(bool on)> set_data_saver;
  std::function<void(std::optional<std::string> microphone, std::optional<std::string> speaker,
                     std::optional<std::string> camera)>
      choose_devices;
  std::function<std::vector<std::string>()> microphones, speakers, cameras;
  // Start at login; the XDG autostart entry unless a test puts another here.
  std::function<std::expected<void, std::string>(bool on)> set_autostart;
};

// Services with start at login through the autostart entry and nothing else yet.
std::shared_ptr<Services> default_services();

// Pushes `s` into what runs; never fails. Main thread (content protection).
void apply(handle::Handle& app, const Services& services, const Settings& s);

// The one writer of settings for the page: a saved proxy password becomes kSavedPassword.
command::Json page_json(const Settings& s);
// The page's "next": the strict reader, with kSavedPassword read as the saved password.
std::optional<Settings> read_next(const command::Json& next, const Settings& current);

// The three commands, as their entries.
command::Outcome settings_get(const command::Request& r, handle::Handle& app);
command::Outcome settings_set(const command::Request& r, handle::Handle& app,
                              const Services& services);
asio::awaitable<command::Outcome> devices_list(std::shared_ptr<const command::Request> r,
                                               handle::Handle& app,
                                               std::shared_ptr<Services> services);

// Registers "settings_get", "settings_set" and "devices_list".
void register_commands(quindrel::app::dispatch::Dispatcher& d, std::shared_ptr<Services> services);

}  // namespace quindrel_desktop::settings
