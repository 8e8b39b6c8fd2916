// Notifications through GNotification: the desktop entry names the program (and so its icon
// and name), the picture is the program's icon, and a click comes back as one of the
// application's actions: a message opens its conversation, a missed call the Calls tab, a
// ringing call answers or declines. One notification per conversation: a newer one takes the
// older's place. Sending never waits for the notification server.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gio/gio.h>

#include "app/background/notify.h"
#include "app/handle/handle.h"

namespace quindrel_desktop::background {

// The application's actions a notification carries ("app." + name).
inline constexpr const char* kOpenChat = "open-chat";  // target: the conversation key
inline constexpr const char* kOpenCalls = "open-calls";
inline constexpr const char* kShowWindow = "show-window";
inline constexpr const char* kAnswerCall = "call-answer";
inline constexpr const char* kDeclineCall = "call-decline";

// The notification's id, by what it is of: one per conversation for messages and for missed
// calls, one for the ringing call, one for the page's own.
std::string note_id(const Note& n);

// The notification as it is sent; `icon` may be empty (no picture).
GNotification* make_notification(const Note& n, const std::filesystem::path& icon);
// Sends it (a missed call also takes back the ringing one). False when the application is
// not registered on a session bus, so no server can be told. Main thread.
bool send_note(GApplication* app, const Note& n, const std::filesystem::path& icon);

// The program's icon file beside an installed program (share/icons) or in its build folder.
std::filesystem::path icon_beside(const std::filesystem::path& exe);

// What the notifications' actions do. Each runs on the main thread.
struct NoteActions {
  std::function<void(const std::string& key)> open_chat;
  std::function<void()> open_calls;
  std::function<void()> show_window;
  std::function<void()> answer;
  std::function<void()> decline;
};
// Adds the five actions to the application. The object lives as long as the application.
void add_note_actions(GApplication* app, std::shared_ptr<NoteActions> actions);

// A view the page is to open, asked for by a notification: {"chat": key} or {"tab": "calls"}.
// Kept until the page takes it ("take_opened_view"), so that a page that is still being made
// finds it; a page already listening is told by the event "open-view". Any thread.
class OpenedView {
 public:
  void keep(quindrel_desktop::handle::Json view);
  quindrel_desktop::handle::Json take();  // null when none waits

 private:
  std::mutex mu_;
  quindrel_desktop::handle::Json view_;
};
inline constexpr const char* kOpenViewEvent = "open-view";

}  // namespace quindrel_desktop::background
