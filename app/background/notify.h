// Desktop notifications for what a user must not miss while no window shows it: a missed
// call, a ringing call, a message. Title and body only, through the desktop's notification
// server (org.freedesktop.Notifications); every failure is dropped.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/framework/app.h"
#include "app/handle/handle.h"

namespace quindrel_desktop::background {

struct Note {
  std::string title, body;
  // What it is of, for its actions and for which earlier notification it replaces.
  enum class Of { Page, Message, MissedCall, RingingCall } of = Of::Page;
  std::string key;  // the conversation of a message or a missed call
  friend bool operator==(const Note&, const Note&) = default;
};

// What the three operations look at. Thread model: called on the caller's thread; the
// program's hooks (notify_hooks) run the whole operation on the main thread instead.
struct NotifyHooks {
  std::function<bool()> main_exists;          // a window "main" exists
  std::function<bool()> visible_and_focused;  // it is both; a failed query is false
  // The contact's name for a conversation key, only once the engine has started; the
  // engine wiring fills it in (Conversations::name_of).
  std::function<std::optional<std::string>(std::string_view key)> name_of;
  std::function<void()> show_soon;
  std::function<void(const Note&)> show;
};

// The decisions, given the JSON forms of the chat's call line and change.
std::optional<Note> missed_note(const quindrel::settings::Settings& s,
                                const quindrel_desktop::handle::Json& line, bool visible_and_focused,
                                const std::optional<std::string>& name);
std::optional<Note> announce_note(const quindrel::settings::Settings& s,
                                  const quindrel_desktop::handle::Json& change,
                                  const std::function<std::optional<std::string>()>& name);

void missed(quindrel_desktop::handle::Handle& app, const NotifyHooks& h, std::string_view key,
            const quindrel_desktop::handle::Json& line);
void ringing(quindrel_desktop::handle::Handle& app, const NotifyHooks& h);
void announce(quindrel_desktop::handle::Handle& app, const NotifyHooks& h,
              const quindrel_desktop::handle::Json& change);

// How long a notification may wait for the server's answer, off the main loop.
inline constexpr int kNotifyLimit = 5000;
// How long a question to the session bus itself may take.
inline constexpr int kBusLimit = 1000;

// One notification through the session bus's notification server, sent without waiting for
// its answer; false when there is no session bus.
bool show_note(const Note& n);
// Whether the session bus has a notification server or can start one; the bus answers, not
// the server, so a server that hangs does not hold the caller.
bool notifications_available();

// The program's hooks over the window "main" and the application's notifications
// (desktop_note.h), each with the program's icon (`icon`, may be empty); an empty `name_of`
// throws std::invalid_argument.
NotifyHooks notify_hooks(quindrel_desktop::framework::App& app,
                         std::function<std::optional<std::string>(std::string_view)> name_of,
                         std::filesystem::path icon = {});
// "plugin:notification|is_permission_granted", "request_permission" and "notify".
void register_notification_commands(quindrel_desktop::framework::App& app,
                                    std::filesystem::path icon = {});

}  // namespace quindrel_desktop::background
