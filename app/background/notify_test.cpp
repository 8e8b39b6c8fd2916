// The notification rules as one table against the recorded notifications.
#include "app/background/notify.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/handle/recording_handle.h"
#include "quindrel/runtime/runtime.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace quindrel_desktop::background {
namespace {

using Json = quindrel::app::handle::Json;

Json line(bool mine, std::string kind, std::string text, int64_t ttl = 0) {
  return Json{{"mine", mine}, {"kind", kind}, {"text", text}, {"ttlSec", ttl}};
}
Json change(std::vector<Json> lines, bool news = true) {
  return Json{{"key", "ab12"}, {"changed", lines}, {"news", news}};
}

TEST(Notifications, Table) {
  struct Case {
    const char* what;
    bool exists, seen;  // window "main" exists; visible and focused
    bool contact, app_lock, preview;
    std::function<void(quindrel::app::handle::Handle&, const NotifyHooks&)> op;
    std::vector<std::string> want;  // "title|body", and "show_soon"
  };
  auto missed_ = [](const char* text) {
    return [text](auto& a, auto& h) { missed(a, h, "ab12", line(false, "CALL", text)); };
  };
  auto announce_ = [](Json c) { return [c](auto& a, auto& h) { announce(a, h, c); }; };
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
    quindrel::runtime::Runtime rt;
    quindrel::app::handle::RecordingHandle app(rt);
    auto s = app.settings().current();
    s.app_lock = c.app_lock;
    s.message_preview = c.preview;
    ASSERT_TRUE(app.settings().update(s));
    std::vector<std::string> got;
    NotifyHooks h;
    h.main_exists = [&] { return c.exists; };
    h.visible_and_focused = [&] { return c.seen; };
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

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Notifications, ShownOnTheSessionBus) {
  EXPECT_FALSE(notifications_available());
  EXPECT_FALSE(show_note({"Missed call", "Missed call"}));

  const std::string log = nq::testing::TempDir().str() + "-notify.log";
  pid_t pid = -1;
  std::vector<std::string> args = {"/usr/bin/python3", "-m", "dbusmock", "--session",
                                   "--template", "notification_daemon", "-l", log};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = notifications_available();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(up);
  EXPECT_TRUE(show_note({"Missed call", "Missed call from Alice"}));
  const std::string got = read_all(log);
  EXPECT_NE(got.find("Notify \"Quindrel\" 0 \"\" \"Missed call\" \"Missed call from Alice\""),
            std::string::npos)
      << got;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::remove(log.c_str());
}

}  // namespace
}  // namespace quindrel_desktop::background
