/*
 * Joins the stored settings to the page and to the running parts of the program. The page's
 * commands read and write the state through page_json and read_next, which swap the proxy password
 * for kSavedPassword on the way out and back on the way in. A change is read, stored, applied and
 * then announced, in that order, so a change that could not be stored has no effect. The
 * registered entries share one Services object and keep it alive.
 */
#include "app/settings/glue.h"

#include "app/autostart/autostart.h"
#include "quindrel/credentials/secret_service.h"

#include <stdexcept>

namespace quindrel_desktop::settings {

std::shared_ptr<handle::SettingsState> open_state(const std::filesystem::path& app_data) {
  // A keyring that never answers holds the window for the short limit only; the store takes
  // a password it could not ask for as unknown and leaves the entry alone.
  auto creds = std::make_shared<quindrel::credentials::SecretServiceStore>(
      std::string(quindrel::credentials::kService), kKeyringLimit);
  return std::make_shared<handle::SettingsState>(
      quindrel::settings::SettingsStore::open(app_data, std::move(creds)));
}

Autostart autostart_entry() {
  return [](bool on) { return autostart::set(on); };
}

Services::Services(std::shared_ptr<EngineSettings> e, std::shared_ptr<MediaSettings> m,
                   Autostart a)
    : engine(std::move(e)), media(std::move(m)), set_autostart(std::move(a)) {
  // Tests the members, because the parameters have been moved from by now. A std::function without
  // a target tests false and counts as missing.
  if (!engine || !media || !set_autostart)
    throw std::invalid_argument("a settings service is missing");
}

void apply(handle::Handle& app, const Services& sv, const Settings& s) {
  // One guard per call: a setter that throws loses its own setting, and the calls after it still
  // run.
  auto guarded = [](auto&& f) {
    try {
      f();
    } catch (...) {  // apply never fails
    }
  };
  // Stays false when the question itself throws, so the engine setters are then skipped as well.
  bool started = false;
  guarded([&] { started = sv.engine->started(); });
  if (started) {
    EngineSettings& e = *sv.engine;
    guarded([&] { e.set_read_receipts(s.read_receipts); });
    // always_relay goes to two setters, turned round here and as it is in the next: true gives
    // set_direct_data(false) and a true second argument there.
    guarded([&] { e.set_direct_data(!s.always_relay); });
    guarded([&] { e.set_call_preferences(s.silence_unknown, s.always_relay); });
    guarded([&] { e.set_nearby_visible(s.visible_on_wifi); });
  }
  MediaSettings& m = *sv.media;
  guarded([&] { m.set_data_saver(s.call_quality == quindrel::settings::CallQuality::DataSaver); });
  guarded([&] { m.choose_devices(s.microphone, s.speaker, s.camera); });
  // The result is dropped, so a refused autostart entry does not turn a stored change into an
  // error for the page.
  guarded([&] { (void)sv.set_autostart(s.start_at_login); });
  // The one window there is; a desktop that cannot protect it says so, and that is dropped.
  guarded([&] { (void)app.set_content_protected("main", s.screen_security); });
}

command::Json page_json(const Settings& s) {
  command::Json j = quindrel::settings::to_json(s);
  // Indexing without this check would add a "proxy" member or throw on one that is not an object.
  // An empty password stays "", which lets the page tell "none saved" from "one saved".
  if (j.contains("proxy") && j["proxy"].is_object())
    j["proxy"]["password"] = s.proxy.password.empty() ? "" : std::string(kSavedPassword);
  return j;
}

// The page sends its whole copy back, so an untouched password arrives as kSavedPassword; without
// the swap those separators would be stored as the password. Typed text is taken as it is, and ""
// clears the password. `current` must be the settings from before the change.
std::optional<Settings> read_next(const command::Json& next, const Settings& current) {
  auto s = quindrel::settings::read_strict(next);
  if (s && s->proxy.password == kSavedPassword) s->proxy.password = current.proxy.password;
  return s;
}

command::Outcome settings_get(const command::Request&, handle::Handle& app) {
  // A file that is there but cannot be read is said so, never passed off as the defaults.
  if (auto why = app.settings().unreadable()) return std::unexpected(command::Json(*why));
  return page_json(app.settings().current());
}

command::Outcome settings_set(const SettingsChange& a, handle::Handle& app,
                              const Services& services) {
  auto next = read_next(a.next, app.settings().current());
  if (!next) return std::unexpected(command::Json("the settings were not understood"));
  // apply and the answer use this copy, so they do not depend on what update leaves in `next`.
  const Settings stored = *next;
  if (auto w = app.settings().update(*next); !w) {
    // An error may carry no detail; the page then gets a general sentence instead of an empty
    // text.
    const std::string& text = w.error().detail;
    return std::unexpected(command::Json(text.empty() ? "the settings could not be saved" : text));
  }
  apply(app, services, stored);
  // The event and the answer share this JSON, so the password is replaced in both.
  command::Json shown = page_json(stored);
  (void)app.emit("settings-change", shown);
  return shown;
}

asio::awaitable<command::Outcome> devices_list(std::shared_ptr<const command::Request>,
                                               handle::Handle& app,
                                               std::shared_ptr<Services> services) {
  struct Lists {
    std::vector<std::string> microphones, speakers, cameras;
  };
  // A plain pointer is enough for the pool's work: `services` is a by-value parameter, so the
  // coroutine's frame holds the object until the work has ended.
  MediaSettings* media = services->media.get();
  Lists lists;
  try {
    lists = co_await app.runtime().blocking([media] {
      // Takes the query as a member pointer so that each of the three has its own catch: without a
      // sound server the speakers come back empty while the cameras are still listed.
      auto one = [media](std::vector<std::string> (MediaSettings::*f)()) {
        try {
          return (media->*f)();
        } catch (...) {
          return std::vector<std::string>{};
        }
      };
      // Braces evaluate left to right, so the three queries run one after another within a single
      // blocking job.
      return Lists{one(&MediaSettings::microphones), one(&MediaSettings::speakers),
                   one(&MediaSettings::cameras)};
    });
  } catch (...) {
    lists = {};  // an abnormal end gives three empty lists
  }
  co_return command::Json{
      {"microphones", lists.microphones}, {"speakers", lists.speakers}, {"cameras", lists.cameras}};
}

void register_commands(quindrel_desktop::commands::Dispatcher& d, std::shared_ptr<Services> services) {
  d.add({.name = "settings_get", .while_locked = true, .entry = command::SyncEntry(&settings_get)});
  d.add({.name = "settings_set",
         .entry = command::sync(
             [services](const SettingsChange& a, const command::Request&, handle::Handle& app) {
               // The captured pointer keeps the services alive for as long as the entry exists;
               // settings_set itself borrows them for the call.
               return settings_set(a, app, *services);
             })});
  d.add({.name = "devices_list",
         .entry = command::AsyncEntry(
             [services](std::shared_ptr<const command::Request> r, handle::Handle& app) {
               // The request belongs to this call and is moved; `services` is copied, because the
               // entry can be called again.
               return devices_list(std::move(r), app, services);
             })});
}

}  // namespace quindrel_desktop::settings
