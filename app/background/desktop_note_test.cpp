// The notifications as a desktop's notification server gets them, and their clicks coming
// back: a recording server (python3-dbusmock) on the test binary's private session bus,
// which the test makes invoke the actions as a user's click would.
#include "app/background/desktop_note.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/sanitizer_build.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace quindrel_desktop::background::desktop_note_test {
namespace {

using namespace std::chrono_literals;

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The server's log lines that record a call of `method`.
std::vector<std::string> calls_of(const std::string& log, const std::string& method) {
  std::vector<std::string> out;
  std::istringstream in(read_all(log));
  for (std::string l; std::getline(in, l);)
    if (l.find(" " + method + " ") != std::string::npos || l.ends_with(" " + method))
      out.push_back(l.substr(l.find(method)));
  return out;
}

bool turn(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + nq::testing::patient(10s);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Server {
  pid_t pid = -1;
  std::string log = nq::testing::TempDir().str() + "-notes.log";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  Server() {
    std::vector<std::string> args = {"/usr/bin/python3", "-m", "dbusmock", "--session",
                                     "--template", "notification_daemon", "-l", log};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  bool up() {
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "GetServerInformation", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    return r != nullptr;
  }
  // A user's click on notification `id`: the server's ActionInvoked signal.
  void invoke(uint32_t id, const char* action) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&b, "v", g_variant_new_uint32(id));
    g_variant_builder_add(&b, "v", g_variant_new_string(action));
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.DBus.Mock", "EmitSignal",
        g_variant_new("(sssav)", "org.freedesktop.Notifications", "ActionInvoked", "us", &b),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    EXPECT_TRUE(r) << "the server did not take the click";
    if (r) g_variant_unref(r);
  }
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (bus) g_object_unref(bus);
    std::remove(log.c_str());
  }
};

TEST(DesktopNotes, ActionsReplacementAndTheirClicks) {
  Server server;
  ASSERT_GT(server.pid, 0);
  ASSERT_TRUE(turn([&] { return server.up(); })) << "the notification server never came up";

  // The name the server shows, as the program sets it.
  g_set_application_name("Quindrel");
  GApplication* app = g_application_new("com.quindrel.notetest", G_APPLICATION_DEFAULT_FLAGS);
  ASSERT_TRUE(g_application_register(app, nullptr, nullptr));
  std::vector<std::string> did;
  auto acts = std::make_shared<NoteActions>();
  acts->open_chat = [&](const std::string& key) { did.push_back("chat " + key); };
  acts->open_calls = [&] { did.push_back("calls"); };
  acts->show_window = [&] { did.push_back("window"); };
  acts->answer = [&] { did.push_back("answer"); };
  acts->decline = [&] { did.push_back("decline"); };
  add_note_actions(app, acts);
  const std::filesystem::path icon = "/usr/share/icons/com.quindrel.desktop.png";
  auto sent = [&](size_t n) {
    return turn([&] { return calls_of(server.log, "Notify").size() >= n; });
  };
  // The server's id of the last notification is known once its answer has come back.
  auto settle = [&] { ASSERT_TRUE(server.up()); while (g_main_context_iteration(nullptr, FALSE)) {} };

  // A message: the program's desktop entry and picture, a click opens its conversation.
  ASSERT_TRUE(send_note(app, {"Alice", "hi", Note::Of::Message, "ab12"}, icon));
  ASSERT_TRUE(sent(1));
  settle();
  EXPECT_EQ(calls_of(server.log, "Notify")[0],
            "Notify \"Quindrel\" 0 \"\" \"Alice\" \"hi\" [\"default\", \"\"] {\"desktop-entry\": "
            "\"com.quindrel.notetest\", \"urgency\": 1, \"image-path\": \"" +
                icon.string() + "\"} -1");
  // A newer one of the same conversation takes its place (id 1); another conversation's is
  // a notification of its own (id 2).
  ASSERT_TRUE(send_note(app, {"Alice", "there?", Note::Of::Message, "ab12"}, icon));
  ASSERT_TRUE(send_note(app, {"Bob", "yo", Note::Of::Message, "cd34"}, icon));
  ASSERT_TRUE(sent(3));
  settle();
  EXPECT_EQ(calls_of(server.log, "Notify")[1].rfind("Notify \"Quindrel\" 1 \"\" \"Alice\" \"there?\"", 0), 0u)
      << calls_of(server.log, "Notify")[1];
  EXPECT_EQ(calls_of(server.log, "Notify")[2].rfind("Notify \"Quindrel\" 0 \"\" \"Bob\"", 0), 0u);
  server.invoke(2, "default");
  ASSERT_TRUE(turn([&] { return did.size() == 1; }));
  EXPECT_EQ(did.back(), "chat cd34");

  // A ringing call: urgent, with Answer and Decline; Answer answers (id 3).
  ASSERT_TRUE(send_note(app, {"Incoming call", "Tap to answer", Note::Of::RingingCall, {}}, {}));
  ASSERT_TRUE(sent(4));
  settle();
  const std::string ring = calls_of(server.log, "Notify")[3];
  EXPECT_NE(ring.find("[\"default\", \"\", \"app.call-answer\", \"Answer\", \"app.call-decline\", "
                      "\"Decline\"]"),
            std::string::npos)
      << ring;
  EXPECT_NE(ring.find("\"urgency\": 2"), std::string::npos) << ring;
  server.invoke(3, "app.call-answer");
  ASSERT_TRUE(turn([&] { return did.size() == 2; }));
  EXPECT_EQ(did.back(), "answer");

  // Rung again and missed: the ringing one is taken back, the missed one opens the Calls tab.
  ASSERT_TRUE(send_note(app, {"Incoming call", "Tap to answer", Note::Of::RingingCall, {}}, {}));
  ASSERT_TRUE(sent(5));
  settle();
  ASSERT_TRUE(send_note(app, {"Missed call", "Missed call from Alice", Note::Of::MissedCall, "ab12"},
                        {}));
  ASSERT_TRUE(sent(6));
  EXPECT_TRUE(turn([&] { return !calls_of(server.log, "CloseNotification").empty(); }))
      << read_all(server.log);
  settle();
  server.invoke(5, "default");
  ASSERT_TRUE(turn([&] { return did.size() == 3; }));
  EXPECT_EQ(did.back(), "calls");
  g_object_unref(app);
}

TEST(DesktopNotes, NoBusNoNote) {
  GApplication* app = g_application_new("com.quindrel.unregistered", G_APPLICATION_DEFAULT_FLAGS);
  EXPECT_FALSE(send_note(app, {"t", "b", Note::Of::Message, "ab"}, {}));
  EXPECT_FALSE(send_note(nullptr, {"t", "b"}, {}));
  g_object_unref(app);
  EXPECT_EQ(note_id({"t", "b", Note::Of::Message, "ab"}), "chat-ab");
  EXPECT_EQ(note_id({"t", "b", Note::Of::MissedCall, "ab"}), "missed-ab");
}

}  // namespace
}  // namespace quindrel_desktop::background::desktop_note_test
