// The notification rules as one table against the recorded notifications.
#include "app/background/notify.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/handle/recording_handle.h"
#include "quindrel/runtime/runtime.h"
#include "tests/support/temp_dir.h"

// POSIX leaves this declaration to the program. spawn_child hands the environment on, and with it
// the address of the session bus the test runs on.
extern char** environ;

namespace quindrel_desktop::background {
namespace {

using Json = quindrel_desktop::handle::Json;

// A chat line with the members that missed_note and announce_note read. The default ttl of 0 makes
// a text that does not disappear.
Json line(bool mine, std::string kind, std::string text, int64_t ttl = 0) {
  return Json{{"mine", mine}, {"kind", kind}, {"text", text}, {"ttlSec", ttl}};
}
// The key is the one that the name_of hook of the table test expects.
Json change(std::vector<Json> lines, bool news = true) {
  return Json{{"key", "ab12"}, {"changed", lines}, {"news", news}};
}

// Each row runs one operation against a recording handle and fake hooks. Those hooks append to one
// list, so `want` fixes which calls come and also their order: for a ringing call, "show_soon"
// before the note.
TEST(Notifications, Table) {
  struct Case {
    const char* what;
    bool exists, seen;  // window "main" exists; visible and focused
    bool contact, app_lock, preview;
    // A function, since the three operations take different arguments.
    std::function<void(quindrel_desktop::handle::Handle&, const NotifyHooks&)> op;
    std::vector<std::string> want;  // "title|body", and "show_soon"
  };
  // The lambda keeps just the pointer, which is enough because the callers pass string literals.
  auto missed_ = [](const char* text) {
    return [text](auto& a, auto& h) { missed(a, h, "ab12", line(false, "CALL", text)); };
  };
  // The change is captured by value: the operation runs in the loop further down, when the
  // parameter is long gone.
  auto announce_ = [](Json c) { return [c](auto& a, auto& h) { announce(a, h, c); }; };
  // The five flags follow the order of the struct: exists, seen, contact, app_lock, preview. Rows
  // with the same window, present but not seen, differ by operation: "busy" still expects its
  // note, while "ringing, window" and "message, window present" expect nothing.
  const Case cases[] = {
      {"missed, contact", false, false, true, false, false, missed_("Missed call"),
       {"Missed call|Missed call from Alice"}},
      {"missed, app lock", false, false, true, true, false, missed_("Missed call"),
       {"Missed call|Missed call"}},
      {"missed, stranger", true, false, false, false, false, missed_("Missed call"),
       {"Missed call|Missed call"}},
      {"missed, window seen", true, true, true, false, false, missed_("Missed call"), {}},
      {"busy", true, false, true, false, false, missed_("Missed call while busy"),
       {"Missed call|Missed call from Alice"}},
      {"silenced", false, false, true, false, false, missed_("Missed call (silenced)"),
       {"Missed call|Missed call from Alice"}},
      {"declined", false, false, true, false, false, missed_("Declined call"), {}},
      {"own missed line", false, false, true, false, false,
       [](auto& a, auto& h) { missed(a, h, "ab12", line(true, "CALL", "Missed call")); }, {}},
      {"ringing, no window", false, false, false, false, false,
       [](auto& a, auto& h) { ringing(a, h); }, {"show_soon", "Incoming call|Tap to answer"}},
      {"ringing, window", true, false, false, false, false,
       [](auto& a, auto& h) { ringing(a, h); }, {}},
      {"previews off", false, false, true, false, false,
       announce_(change({line(false, "TEXT", "hi")})), {"New message|Tap to read"}},
      {"preview, photo from a stranger", false, false, false, false, true,
       announce_(change({line(false, "IMAGE", "")})), {"New message|📷 Photo"}},
      {"preview under app lock", false, false, true, true, true,
       announce_(change({line(false, "TEXT", "hi")})), {"New message|Tap to read"}},
      {"preview, disappearing text", false, false, true, false, true,
       announce_(change({line(false, "TEXT", "secret", 30)})), {"Alice|New message"}},
      {"preview, text then timer", false, false, true, false, true,
       announce_(change({line(false, "TEXT", "hi"), line(false, "TIMER", "")})),
       {"Alice|hi"}},
      {"preview, voice note as a file", false, false, true, false, true,
       announce_(change({line(false, "FILE", "v.ogg")})), {"Alice|📎 File"}},
      {"own lines only", false, false, true, false, true,
       announce_(change({line(true, "TEXT", "hi")})), {}},
      {"news false", false, false, true, false, true,
       announce_(change({line(false, "TEXT", "hi")}, false)), {}},
      {"message, window present", true, false, true, false, true,
       announce_(change({line(false, "TEXT", "hi")})), {}},
  };
  for (const auto& c : cases) {
    // A new runtime and handle for each row, so the settings of one row do not reach the next.
    quindrel::runtime::Runtime rt;
    quindrel_desktop::handle::RecordingHandle app(rt);
    auto s = app.settings().current();
    s.app_lock = c.app_lock;
    s.message_preview = c.preview;
    // An assertion and not an expectation, because a row run with the wrong settings would prove
    // nothing.
    ASSERT_TRUE(app.settings().update(s));
    std::vector<std::string> got;
    NotifyHooks h;
    h.main_exists = [&] { return c.exists; };
    h.visible_and_focused = [&] { return c.seen; };
    // Also checks that the key arrives unchanged from the operation. The return type is written
    // out because the two returns have different types.
    h.name_of = [&](std::string_view key) -> std::optional<std::string> {
      EXPECT_EQ(key, "ab12");
      if (c.contact) return "Alice";
      return std::nullopt;
    };
    h.show_soon = [&] { got.push_back("show_soon"); };
    h.show = [&](const Note& n) { got.push_back(n.title + "|" + n.body); };
    c.op(app, h);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

}  // namespace
}  // namespace quindrel_desktop::background

// Against a recording notification server on the private session bus (the test binary's
// desktop session): nothing answers at first, then every Notify is recorded.
namespace quindrel_desktop::background {
namespace {

// A file that does not exist yet reads as empty, so a test can poll the log before the server has
// written to it.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// argv points into `args`, which is a parameter by value and lives until posix_spawn has returned.
// argv[0] is taken as a path without a search through PATH, so callers give an absolute one. The
// result is -1 on failure; otherwise the caller must end the child with stop_child.
pid_t spawn_child(std::vector<std::string> args) {
  pid_t pid = -1;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// `pid` must be a real child: kill with -1 would signal every process the user may signal, hence
// the ASSERT_GT in the tests before this is reached. The wait reaps the child, so it has ended
// when this returns.
void stop_child(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Polls every 20 ms for up to 20 seconds. The condition is tried before the clock is read, so one
// that comes true during the last sleep still counts.
bool before_long(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(Notifications, ShownOnTheSessionBus) {
  // Holds while the bus has no owner for the name and no service file that could start one, so
  // this must come before the mock server is spawned.
  EXPECT_FALSE(notifications_available());

  // The log lies beside the temporary directory's path, not inside it, so the test removes the
  // file itself.
  const std::string log = nq::testing::TempDir().str() + "-notify.log";
  const pid_t pid = spawn_child({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                           "notification_daemon", "-l", log});
  ASSERT_GT(pid, 0);
  // Notify is sent after the name has an owner; sent earlier, it would be answered with an error
  // by the bus and not appear in the log.
  EXPECT_TRUE(before_long(notifications_available));
  EXPECT_TRUE(show_note({"Missed call", "Missed call from Alice"}));
  // The beginning of the mock's log entry: program name, 0 for replacing no earlier notification,
  // empty icon, title and body. What follows it is not compared.
  const std::string want = "Notify \"Quindrel\" 0 \"\" \"Missed call\" \"Missed call from Alice\"";
  // show_note returns before the server has the message, so the log is polled instead of read
  // once.
  EXPECT_TRUE(before_long([&] { return read_all(log).find(want) != std::string::npos; }))
      << read_all(log);
  stop_child(pid);
  std::remove(log.c_str());
}

// A server that holds the name and never answers: asking it costs the caller nothing, where
// each Notify used to hold the main loop for its whole time limit.
TEST(Notifications, AServerThatNeverAnswersHoldsNobody) {
  // The child creates this file once the bus confirms that it owns the name.
  const std::string ready = nq::testing::TempDir().str() + "-hung.ready";
  // The script runs its main context just until the name is its own, then sleeps. From there on it
  // holds the name, but no call to it is answered.
  const pid_t pid = spawn_child(
      {"/usr/bin/python3", "-c",
       "import sys, time\n"
       "from gi.repository import Gio\n"
       "bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)\n"
       "Gio.bus_own_name_on_connection(bus, 'org.freedesktop.Notifications', 0, None, None)\n"
       "from gi.repository import GLib\n"
       "ctx = GLib.MainContext.default()\n"
       "while not bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus',\n"
       "    'org.freedesktop.DBus', 'NameHasOwner', GLib.Variant('(s)', ('org.freedesktop.Notifications',)),\n"
       "    None, 0, -1, None)[0]:\n"
       "  ctx.iteration(False)\n"
       "open(sys.argv[1], 'w').close()\n"
       "time.sleep(3600)\n",
       ready});
  ASSERT_GT(pid, 0);
  // Without the hung server in place the timing below would show nothing, so the test stops here
  // if it does not come up.
  ASSERT_TRUE(before_long([&] { return std::filesystem::exists(ready); }));
  // Twenty notifications and the permission question, well within one old time limit.
  const auto began = std::chrono::steady_clock::now();
  // If each call waited for its answer, twenty of them would take 20 × 5 = 100 seconds; the limit
  // checked below is the 5 seconds of a single one.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(show_note({"New message", "hello"}));
  // True in spite of the hung server, because the bus daemon answers NameHasOwner itself.
  EXPECT_TRUE(notifications_available());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(kNotifyLimit));
  stop_child(pid);
  std::remove(ready.c_str());
}

}  // namespace
}  // namespace quindrel_desktop::background
