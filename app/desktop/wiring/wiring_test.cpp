// The program's own wiring (run::wire, as the program starts it) over a private desktop (Xvfb
// and a session bus), a private PulseAudio with its null sinks and sources, the test
// StatusNotifierWatcher, a recording notification server and the rendezvous test server:
// every hook reaches the object it should. The start-up apply reaches the device layer, the
// settings commands reach the device layer and the engine, and a message from another
// installation reaches the notifier and the tray's unread tooltip and red dot.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/desktop/run.h"
#include "app/handle/recording_handle.h"
#include "app/settings/glue.h"
#include "media/devices/devices.h"
#include "quindrel/credentials/memory_store.h"
#include "quindrel/keystore/keystore.h"
#include "tests/fixtures/desktop_session.h"
#include "tests/fixtures/pulse_server.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/fixtures/sni_watcher.h"
#include "tests/support/sanitizer_build.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace quindrel_desktop::protocol {
const AssetSet& page_assets();
std::span<const uint8_t> page_assets_icon();
}  // namespace quindrel_desktop::protocol

namespace quindrel_desktop {
namespace {

namespace fw = quindrel_desktop::framework;
using namespace std::chrono_literals;
using Json = quindrel_desktop::commands::Json;

std::string output_of(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The names of the sources that clients' recording streams read now ("pipe_mic", "echo_mic").
std::vector<std::string> recorded_sources() {
  std::map<std::string, std::string> names;  // index -> name
  std::istringstream sources(output_of("pactl list short sources"));
  for (std::string line; std::getline(sources, line);) {
    std::istringstream f(line);
    std::string index, name;
    if (f >> index >> name) names[index] = name;
  }
  std::vector<std::string> out;
  std::istringstream outputs(output_of("pactl list short source-outputs"));
  for (std::string line; std::getline(outputs, line);) {
    std::istringstream f(line);
    std::string index, source, client;
    // A module's own stream (the echo source reads the speaker's monitor) has no client.
    if (f >> index >> source >> client && client != "-" && names.count(source))
      out.push_back(names[source]);
  }
  return out;
}

std::string text_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A process of the test's, ended with the object.
struct Child {
  pid_t pid = -1;
  Child(std::vector<std::string> args, const std::string& log) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// Another installation in this process, on the same test server, with no audio.
struct Peer {
  quindrel::runtime::Runtime rt;
  nq::testing::TempDir dir;
  quindrel_desktop::handle::RecordingHandle app{rt, dir.path()};
  std::shared_ptr<quindrel::credentials::MemoryStore> keys =
      std::make_shared<quindrel::credentials::MemoryStore>();
  std::shared_ptr<chats::Chats> chats;
  explicit Peer(chats::Seams seams) {
    auto people = std::make_shared<people::People>(dir.path(), rt, [k = keys] {
      return std::make_unique<quindrel::keystore::KeystoreSealer>(k, "identity-vault");
    });
    seams.audio = [] { return std::make_shared<quindrel::calls::service::NoAudio>(); };
    seams.credentials = keys;
    chats = std::make_shared<chats::Chats>(dir.path(), std::move(seams));
    app.manage(people);
    app.manage(chats);
  }
  ~Peer() {
    chats.reset();
    app.registry().clear();
    rt.shutdown();
  }
};

chats::Seams test_servers(const nq::testing::RendezvousServer& server) {
  chats::Seams seams;
  quindrel::fleet::Endpoint e(server.url());
  e.pin = server.pin();
  seams.deployment = quindrel::fleet::Deployment{server.fleet_key(), {e}};
  seams.stun_servers = {"stun:127.0.0.1:9"};
  seams.lan = false;
  return seams;
}

class ProgramWiring : public ::testing::Test {
 protected:
  // One command through the program's dispatcher, answered with the main loop running.
  Json call(const std::string& name, Json args) {
    quindrel_desktop::commands::Incoming in;
    in.name = name;
    in.window = "main";
    in.body = std::move(args);
    auto got = std::make_shared<std::optional<quindrel_desktop::commands::Outcome>>();
    auto mu = std::make_shared<std::mutex>();
    EXPECT_TRUE(app->dispatcher().dispatch(
        std::move(in), quindrel_desktop::commands::Responder(name, [got, mu](auto o) {
          std::lock_guard l(*mu);
          *got = std::move(o);
        })))
        << name;
    const bool answered = turn([&] {
      std::lock_guard l(*mu);
      return got->has_value();
    });
    EXPECT_TRUE(answered) << name;
    std::lock_guard l(*mu);
    if (!answered) return nullptr;
    EXPECT_TRUE(got->value().has_value()) << name << ": " << got->value().error().dump();
    return got->value().has_value() ? *got->value() : got->value().error();
  }
  bool turn(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    return app->iterate_until(done, nq::testing::patient(limit));
  }

  nq::testing::RendezvousServer server;
  // Before the desktop, which takes HOME and XDG_RUNTIME_DIR over; PULSE_SERVER stays.
  nq::testing::PulseServer pulse;
  nq::testing::DesktopSession session;
  std::filesystem::path home = session.home();
  std::filesystem::path data = home / "data" / "com.quindrel.desktop";
  std::unique_ptr<fw::App> app;
};

TEST_F(ProgramWiring, EveryHookReachesItsObject) {
  const auto notes = home / "notify.log";
  Child notifier({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                  "notification_daemon", "-l", notes.string()},
                 (home / "dbusmock.log").string());
  // The identity's keyring, unlocked.
  Child keyring({"/bin/sh", "-c",
                 "echo test-only keyring password | exec gnome-keyring-daemon --foreground "
                 "--unlock --components=secrets"},
                (home / "keyring.log").string());
  std::filesystem::create_directories(data);
  std::ofstream(data / "settings.json") << R"({"microphone":"Pipe-Mic","speaker":"Null-44k"})";
  media::devices::choose(std::nullopt, std::nullopt, std::nullopt);

  fw::AppOptions o;
  o.assets = &quindrel_desktop::protocol::page_assets();
  o.unique = false;
  o.sandbox = false;
  o.data_dir = data;
  app = std::make_unique<fw::App>(o);
  // As the program's start does before its wiring: the application is on the session bus.
  ASSERT_TRUE(g_application_register(G_APPLICATION(app->gtk_application()), nullptr, nullptr));
  nq::testing::SniWatcher watcher([this](const std::function<bool()>& d) { return turn(d, 10s); });
  ASSERT_TRUE(turn([&] { return std::filesystem::exists(notes); }));
  run::Wiring w;
  w.seams = test_servers(server);
  w.seams.credentials = std::make_shared<quindrel::credentials::MemoryStore>();
  int restarts = 0;
  w.restart = [&restarts] { ++restarts; };
  run::Engine engine = run::wire(*app, quindrel_desktop::protocol::page_assets_icon(), std::move(w));
  app->start();

  // The start-up apply: the saved devices reach the device layer.
  EXPECT_EQ(media::devices::microphone(), "Pipe-Mic");
  EXPECT_EQ(media::devices::speaker(), "Null-44k");

  // The device lists are the sound server's.
  const Json lists = call("devices_list", Json::object());
  auto has = [&](const char* list, const char* name) {
    const auto& l = lists[list];
    return l.is_array() && std::find(l.begin(), l.end(), Json(name)) != l.end();
  };
  for (const char* mic : {"Pipe-Mic", "Echo-Mic"}) EXPECT_TRUE(has("microphones", mic)) << lists;
  for (const char* spk : {"Speaker-Null", "Null-44k", "Null-Six"})
    EXPECT_TRUE(has("speakers", spk)) << lists;

  // A choice in the settings reaches the device layer at once.
  Json next = call("settings_get", Json::object());
  next["microphone"] = "Echo-Mic";
  next["speaker"] = nullptr;
  next["readReceipts"] = false;
  call("settings_set", Json{{"next", next}});
  EXPECT_EQ(media::devices::microphone(), "Echo-Mic");
  EXPECT_EQ(media::devices::speaker(), std::nullopt);

  // A voice note records from the chosen source, and from the other once that is chosen.
  for (const char* mic : {"Pipe-Mic", "Echo-Mic"}) {
    SCOPED_TRACE(mic);
    next["microphone"] = mic;
    call("settings_set", Json{{"next", next}});
    call("voice_start", Json::object());
    const std::string want = std::string(mic) == "Pipe-Mic" ? "pipe_mic" : "echo_mic";
    std::vector<std::string> reading;
    EXPECT_TRUE(turn([&] {
      reading = recorded_sources();
      return std::find(reading.begin(), reading.end(), want) != reading.end();
    }));
    const std::string other = want == "pipe_mic" ? "echo_mic" : "pipe_mic";
    EXPECT_EQ(std::count(reading.begin(), reading.end(), other), 0);
    call("voice_stop", Json{{"key", std::string(64, 'a')}, {"name", "voice-20250131-142305.m4a"},
                            {"cancel", true}});
  }

  // The engine starts with the settings in force, and a change reaches it.
  run::start_engine(*app, engine.chats);
  ASSERT_TRUE(turn([&] { return engine.chats->started() != nullptr; }, 60s));
  EXPECT_FALSE(engine.chats->started()->shows_read());
  next["readReceipts"] = true;
  call("settings_set", Json{{"next", next}});
  EXPECT_TRUE(engine.chats->started()->shows_read());

  // A message from another installation: the notifier and the unread badge.
  const auto before = watcher.ask("dump", "dump");
  ASSERT_EQ(before.value("what", ""), "dump") << before.dump();
  EXPECT_EQ(before["tooltip"], "Quindrel");
  Peer a(test_servers(server));
  ASSERT_TRUE(a.rt.block_on(a.chats->calls(a.app)));
  const std::string me = engine.chats->started()->session()->fingerprint().hex();
  auto contact = a.chats->started()->session()->add_contact(me, "B");
  ASSERT_TRUE(contact);
  ASSERT_TRUE(a.chats->started()->send_text(contact->key, "hello"));
  EXPECT_TRUE(turn([&] {
    return text_of(notes).find("\"New message\" \"Tap to read\"") != std::string::npos;
  }))
      << text_of(notes);
  nlohmann::json after;
  EXPECT_TRUE(turn([&] {
    // The tooltip and the icon are two properties, each read as it is then.
    after = watcher.ask("dump", "dump");
    return after.value("tooltip", "") != "Quindrel" &&
           after["pixmap_digest"] != before["pixmap_digest"];
  }))
      << after.dump();
  EXPECT_EQ(after.value("tooltip", ""), "Quindrel \u00B7 Unread: 1");
  EXPECT_NE(after["pixmap_digest"], before["pixmap_digest"]) << "the red dot";

  // The restart is the shell's.
  quindrel_desktop::commands::Incoming again;
  again.name = "app_restart";
  again.window = "main";
  again.body = Json(nullptr);
  EXPECT_TRUE(app->dispatcher().dispatch(std::move(again),
                                         quindrel_desktop::commands::Responder("app_restart", [](auto) {})));
  EXPECT_EQ(restarts, 1);
  media::devices::choose(std::nullopt, std::nullopt, std::nullopt);
  engine = {};
  app.reset();
}

}  // namespace
}  // namespace quindrel_desktop
