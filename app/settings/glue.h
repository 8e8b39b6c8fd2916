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

#include "app/autostart/autostart.h"
#include "app/commands/command.h"
#include "app/commands/dispatcher.h"
#include "app/handle/handle.h"
#include "quindrel/settings/json.h"

namespace quindrel_desktop::settings {

namespace handle = quindrel_desktop::handle;
namespace command = quindrel_desktop::commands;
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

// What a settings change reaches in the chat engine; the engine wiring implements it, so a
// member left out does not compile. Thread model: called from the main thread (apply).
class EngineSettings {
 public:
  virtual ~EngineSettings() = default;
  // Whether the engine has been started; before that the four setters are skipped and the
  // engine reads them from the current settings when it starts.
  virtual bool started() const = 0;
  virtual void set_read_receipts(bool on) = 0;
  virtual void set_direct_data(bool allowed) = 0;
  virtual void set_call_preferences(bool silence_unknown, bool always_relay) = 0;
  virtual void set_nearby_visible(bool visible) = 0;
};

// What it reaches in media, engine or not: the call quality and the chosen devices, and the
// devices there are. Thread model: the setters from the main thread, the lists from the
// blocking pool.
class MediaSettings {
 public:
  virtual ~MediaSettings() = default;
  virtual void set_data_saver(bool on) = 0;
  virtual void choose_devices(std::optional<std::string> microphone,
                              std::optional<std::string> speaker,
                              std::optional<std::string> camera) = 0;
  virtual std::vector<std::string> microphones() = 0;
  virtual std::vector<std::string> speakers() = 0;
  virtual std::vector<std::string> cameras() = 0;
};

// Start at login; the XDG autostart entry unless a test puts another here.
using Autostart = std::function<autostart::Result<void>(bool on)>;
Autostart autostart_entry();

// The services `apply` reaches, every one given at construction: a null one throws
// std::invalid_argument, so a program never runs with a setting that reaches nothing.
struct Services {
  Services(std::shared_ptr<EngineSettings> engine, std::shared_ptr<MediaSettings> media,
           Autostart set_autostart = autostart_entry());
  std::shared_ptr<EngineSettings> engine;
  std::shared_ptr<MediaSettings> media;
  Autostart set_autostart;
};

// Pushes `s` into what runs; never fails. Main thread (content protection).
void apply(handle::Handle& app, const Services& services, const Settings& s);

// The one writer of settings for the page: a saved proxy password becomes kSavedPassword.
command::Json page_json(const Settings& s);
// The page's "next": the strict reader, with kSavedPassword read as the saved password.
std::optional<Settings> read_next(const command::Json& next, const Settings& current);

// The three commands, as their entries.
command::Outcome settings_get(const command::Request& r, handle::Handle& app);
NQ_ARGS(SettingsChange, (command::Json, next));
command::Outcome settings_set(const SettingsChange& a, handle::Handle& app,
                              const Services& services);
asio::awaitable<command::Outcome> devices_list(std::shared_ptr<const command::Request> r,
                                               handle::Handle& app,
                                               std::shared_ptr<Services> services);

// Registers "settings_get", "settings_set" and "devices_list".
void register_commands(quindrel_desktop::commands::Dispatcher& d, std::shared_ptr<Services> services);

}  // namespace quindrel_desktop::settings
