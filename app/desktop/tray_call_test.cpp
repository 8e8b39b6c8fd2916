// The real program started hidden on a private desktop (Xvfb, openbox, the test
// StatusNotifierWatcher, a notification daemon, an unlocked gnome-keyring), pointed at the
// rendezvous test server by its test servers file: a call from another installation opens
// its window and notifies, and no request ever goes past the test server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/desktop/engine.h"
#include "app/handle/recording_handle.h"
#include "quindrel/credentials/memory_store.h"
#include "quindrel/keystore/keystore.h"
#include "tests/fixtures/desktop_session.h"
#include "tests/fixtures/pulse_server.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/fixtures/sni_watcher.h"
#include "tests/fixtures/turn_servers.h"
#include "tests/support/sanitizer_build.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {
namespace tray_call {

using namespace std::chrono_literals;

bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // No main loop here: the tray item is the program's, and a session bus connection left
    // by an earlier test of this process would end it (exit on close) once its bus is gone.
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string text_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A child process with its output in `log`, stopped with the object.
struct Child {
  pid_t pid = -1;
  Child(std::vector<std::string> args, const std::string& log,
        const std::vector<std::string>& extra_env = {}, const std::string& stdin_text = {}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!stdin_text.empty() && ::pipe(in) == 0) {
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
      posix_spawn_file_actions_addclose(&fa, in[1]);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (in[0] >= 0) {
      ::close(in[0]);
      (void)!::write(in[1], stdin_text.data(), stdin_text.size());
      ::close(in[1]);
    }
  }
  int wait(std::chrono::milliseconds limit) {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(20ms);
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (wait(3s) == -1) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The live processes below `parent` (WebKit's, the sandbox's).
size_t processes_below(pid_t parent) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    char state = 0;
    int up = 0;
    if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %d", &state, &up) != 2)
      continue;
    if (up == parent && state != 'Z') n += 1 + processes_below(std::stoi(name));
  }
  return n;
}

bool window_shown() {
  return std::system("xdotool search --onlyvisible --name '^Quindrel$' >/dev/null 2>&1") == 0;
}

// Another installation in this process: its own data folder and memory key store, the chat
// engine on the same test server, no audio and no LAN link.
struct Caller {
  quindrel::runtime::Runtime rt;
  nq::testing::TempDir dir;
  quindrel_desktop::handle::RecordingHandle app{rt, dir.path()};
  std::shared_ptr<quindrel::credentials::MemoryStore> keys =
      std::make_shared<quindrel::credentials::MemoryStore>();
  std::shared_ptr<quindrel_desktop::chats::Chats> chats;
  explicit Caller(nq::testing::RendezvousServer& server) {
    auto people = std::make_shared<quindrel_desktop::people::People>(dir.path(), rt, [k = keys] {
      return std::make_unique<quindrel::keystore::KeystoreSealer>(k, "identity-vault");
    });
    quindrel::fleet::Endpoint e(server.url());
    e.pin = server.pin();
    quindrel_desktop::chats::Seams seams;
    seams.deployment = quindrel::fleet::Deployment{server.fleet_key(), {e}};
    seams.audio = [] { return std::make_shared<quindrel::calls::service::NoAudio>(); };
    seams.credentials = keys;
    seams.stun_servers = {"stun:127.0.0.1:9"};
    seams.lan = false;
    chats = std::make_shared<quindrel_desktop::chats::Chats>(dir.path(), std::move(seams));
    app.manage(people);
    app.manage(chats);
  }
  ~Caller() {
    if (auto c = chats ? chats->started_calls() : nullptr) c->hangup();
    chats.reset();
    app.registry().clear();
    rt.shutdown();
  }
};

// The fingerprint the program registered, once it did.
std::string registered_fingerprint(const nq::testing::RendezvousServer& server) {
  for (const auto& r : server.requests()) {
    if (r.op != "register") continue;
    auto b = nlohmann::json::parse(r.body, nullptr, false);
    if (b.is_object() && b.contains("fingerprint")) return b["fingerprint"].get<std::string>();
  }
  return {};
}

// The display's picture in `file` (also kept in $NQ_SCREENSHOTS when set); the number of
// colours in it, 0 when none was taken.
// The safety words of a call view's JSON, empty until the call is secured.
std::string words_of(const std::string& view) {
  return nlohmann::json::parse(view).value("words", std::string());
}

int screenshot(const std::filesystem::path& file) {
  // The program's own window (its client area, without openbox's frame).
  // (import with no window would wait for a click: none found is no picture.)
  const std::string grab = "w=$(xdotool search --onlyvisible --name '^Quindrel$' | head -1); [ -n \"$w\" ] && "
                           "timeout 10 import -window \"$w\" '" + file.string() + "' 2>/dev/null";
  if (std::system(grab.c_str()) != 0) return 0;
  if (const char* dir = std::getenv("NQ_SCREENSHOTS"); dir && *dir)
    std::filesystem::copy_file(file, std::filesystem::path(dir) / file.filename(),
                               std::filesystem::copy_options::overwrite_existing);
  const std::string out = (file.string() + ".colours");
  if (std::system(("/usr/bin/convert '" + file.string() + "' -format %k info: > '" + out + "'").c_str()) != 0)
    return 0;
  return std::atoi(text_of(out).c_str());
}

// The colour at (x, y) of a picture, as ImageMagick names it ("srgb(0,146,206)", "white").
std::string pixel(const std::filesystem::path& file, int x, int y) {
  const std::string out = file.string() + ".pixel";
  const std::string cmd = "/usr/bin/convert '" + file.string() + "' -format '%[pixel:p{" +
                          std::to_string(x) + "," + std::to_string(y) + "}]' info: > '" + out + "'";
  return std::system(cmd.c_str()) == 0 ? text_of(out) : std::string();
}

// What a call to the program needs around it: the rendezvous test server naming coturn as
// every call's relay (loopback has no host candidates), a sound server, the desktop with its
// window manager, and an unlocked keyring.
struct CallDesk {
  CallDesk() {
    server.ice_answer(R"({"ice_servers":[{"urls":["turn:127.0.0.1:)" +
                      std::to_string(coturn->port) + R"(?transport=udp"],"username":")" +
                      coturn->user + R"(","credential":")" + coturn->password + R"("}]})");
  }
  nq::testing::RendezvousServer server;
  std::unique_ptr<nq::testing::Coturn> coturn = nq::testing::start_coturn();
  // Before the desktop, which takes HOME and XDG_RUNTIME_DIR over; PULSE_SERVER stays.
  nq::testing::PulseServer pulse;
  nq::testing::DesktopSession session;
  std::filesystem::path home = session.home();
  std::string log = (home / "program.log").string();
  Child wm{{"openbox"}, (home / "openbox.log").string()};
  Child keyring{{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                (home / "keyring.log").string(), {}, "test-only keyring password"};
};

TEST(TrayCall, ACallToAHiddenProgramOpensItsWindowAndNotifies) {
  CallDesk desk;
  auto& server = desk.server;
  const auto& home = desk.home;
  const std::string& log = desk.log;
  const auto notes = home / "notify.log";
  Child notifier({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                  "notification_daemon", "-l", notes.string()},
                 (home / "dbusmock.log").string());
  nq::testing::SniWatcher watcher([](const std::function<bool()>& d) { return turn_until(d); });
  ASSERT_TRUE(turn_until([&] { return std::filesystem::exists(notes); }));

  const auto servers = home / "test-servers";
  std::ofstream(servers) << "fleet_key " << server.fleet_key() << "\nserver " << server.url()
                         << " " << server.pin() << "\nstun stun:127.0.0.1:9\nlan off\n";
  Child b({NQ_BINARY_DIR "/app/quindrel", "--hidden"}, log,
          {std::string("QUINDREL_TEST_SERVERS=") + servers.string()});
  ASSERT_GT(b.pid, 0);
  std::string fingerprint;
  ASSERT_TRUE(turn_until([&] { return !(fingerprint = registered_fingerprint(server)).empty(); }, 60s))
      << text_of(log);
  EXPECT_FALSE(window_shown()) << "started hidden";

  Caller a(server);
  auto calls = a.rt.block_on(a.chats->calls(a.app));
  ASSERT_TRUE(calls) << calls.error().debug();
  auto b_contact = a.chats->started()->session()->add_contact(fingerprint, "B");
  ASSERT_TRUE(b_contact);
  ASSERT_TRUE((*calls)->dial(b_contact->key));
  EXPECT_TRUE(turn_until(window_shown, 30s)) << "the ring brings the window\n" << text_of(log) << [&] {
    std::string ops;
    for (const auto& r : server.requests()) ops += r.op + " ";
    return ops + "\nA: " + (*calls)->view().json();
  }();
  EXPECT_TRUE(turn_until(
      [&] { return text_of(notes).find("\"Incoming call\" \"Tap to answer\"") != std::string::npos; },
      10s))
      << text_of(notes);
  // The page paints its ringing screen: far more than the blank window's few colours. On
  // two busy cores the shown window's first paint and each grab take seconds.
  EXPECT_TRUE(turn_until([&] { return screenshot(home / "tray-call-ringing.png") > 100; },
                         nq::testing::patient(60s)));
  // B answers on its page; the call connects on both sides.
  EXPECT_EQ(std::system("xdotool mousemove --window \"$(xdotool search --onlyvisible --name "
                        "'^Quindrel$' | head -1)\" 526 510 click 1"),
            0);
  EXPECT_TRUE(turn_until([&] { return (*calls)->view().name() == "active"; }, 30s))
      << (*calls)->view().json() << "\n" << text_of(log);
  std::string words;
  EXPECT_TRUE(turn_until([&] {
    words = words_of((*calls)->view().json());
    return !words.empty();
  }))
      << (*calls)->view().json();
  std::cerr << "the caller's safety words: " << words << "\n";
  turn_until([] { return false; }, 2s);  // the in-call screen settles
  screenshot(home / "tray-call-answered.png");
  (*calls)->hangup();

  // Closed to the tray, the window's web processes go; a second call rings the window back,
  // its page made anew.
  EXPECT_TRUE(turn_until([&] {
    const auto n = (*calls)->view().name();
    return n == "idle" || n == "ended";
  }, 30s)) << (*calls)->view().json();
  EXPECT_EQ(std::system("wmctrl -F -c Quindrel"), 0);
  EXPECT_TRUE(turn_until([] { return !window_shown(); }, 20s));
  EXPECT_TRUE(turn_until([&] { return processes_below(b.pid) == 0; }, nq::testing::patient(30s)))
      << processes_below(b.pid) << " processes left below the program";
  turn_until([&] { return (*calls)->view().name() == "idle"; }, 10s);
  ASSERT_TRUE((*calls)->dial(b_contact->key)) << (*calls)->view().json();
  EXPECT_TRUE(turn_until(window_shown, 30s)) << "the second ring brings the window\n" << text_of(log);
  EXPECT_TRUE(turn_until([&] {
    return nlohmann::json::parse((*calls)->view().json()).value("progress", "") == "ringing";
  }, 30s)) << (*calls)->view().json();
  // The ringing screen's blue covers the window, where the shell's empty pane is white.
  const auto again = home / "tray-call-ringing-again.png";
  EXPECT_TRUE(turn_until([&] {
    const std::string p = screenshot(again) > 100 ? pixel(again, 700, 300) : "";
    return !p.empty() && p != "srgb(255,255,255)" && p != "white";
  }, nq::testing::patient(60s))) << pixel(again, 700, 300) << "; the caller: " << (*calls)->view().json();
  (*calls)->hangup();

  // Only the test server was ever asked: both installations reached it (the program's
  // register came from its file), and the program did not fail over to another.
  EXPECT_GE(server.requests_of("register"), 2u);
  Child quit({NQ_BINARY_DIR "/app/quindrel", "--quit"}, log);
  EXPECT_EQ(quit.wait(10s), 0);
  EXPECT_EQ(b.wait(30s), 0) << text_of(log);
}

// The program's own wiring, started hidden as start at login does, with French saved: the
// tray reads French from the start, and a message from another installation reaches the
// notification server (in French) and the tray's unread tooltip and red dot.
TEST(TrayCall, AHiddenStartSpeaksItsLanguageAndAMessageReachesTheNotifierAndTheTray) {
  CallDesk desk;
  auto& server = desk.server;
  const auto& home = desk.home;
  const std::string& log = desk.log;
  const auto notes = home / "notify.log";
  Child notifier({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                  "notification_daemon", "-l", notes.string()},
                 (home / "dbusmock.log").string());
  nq::testing::SniWatcher watcher([](const std::function<bool()>& d) { return turn_until(d); });
  ASSERT_TRUE(turn_until([&] { return std::filesystem::exists(notes); }));
  const auto data = home / "data" / "com.quindrel.desktop";
  std::filesystem::create_directories(data);
  std::ofstream(data / "settings.json") << R"({"language":"fr"})";

  const auto servers = home / "test-servers";
  std::ofstream(servers) << "fleet_key " << server.fleet_key() << "\nserver " << server.url()
                         << " " << server.pin() << "\nstun stun:127.0.0.1:9\nlan off\n";
  Child b({NQ_BINARY_DIR "/app/quindrel", "--hidden"}, log,
          {std::string("QUINDREL_TEST_SERVERS=") + servers.string()});
  ASSERT_GT(b.pid, 0);
  const auto reg = watcher.next("registered");
  ASSERT_EQ(reg.value("what", ""), "registered") << reg.dump() << text_of(log);
  const auto before = watcher.ask("dump", "dump");
  ASSERT_EQ(before.value("what", ""), "dump") << before.dump();
  EXPECT_EQ(before["entries"],
            nlohmann::json::parse(
                R"([["Ouvrir Quindrel",null],[null,"separator"],["Quitter Quindrel",null]])"));
  EXPECT_EQ(before["tooltip"], "Quindrel");

  std::string fingerprint;
  ASSERT_TRUE(turn_until([&] { return !(fingerprint = registered_fingerprint(server)).empty(); }, 60s))
      << text_of(log);
  Caller a(server);
  auto calls = a.rt.block_on(a.chats->calls(a.app));
  ASSERT_TRUE(calls) << calls.error().debug();
  auto b_contact = a.chats->started()->session()->add_contact(fingerprint, "B");
  ASSERT_TRUE(b_contact);
  auto sent = a.chats->started()->send_text(b_contact->key, "bonjour");
  ASSERT_TRUE(sent) << sent.error().debug();

  EXPECT_TRUE(turn_until(
      [&] {
        return text_of(notes).find("\"Nouveau message\" \"Touchez pour lire\"") != std::string::npos;
      },
      30s))
      << text_of(notes) << text_of(log);
  nlohmann::json after;
  EXPECT_TRUE(turn_until(
      [&] {
        // The tooltip and the icon are two properties, each read as it is then.
        after = watcher.ask("dump", "dump");
        return after.value("tooltip", "") != "Quindrel" &&
               after["pixmap_digest"] != before["pixmap_digest"];
      },
      30s))
      << after.dump();
  EXPECT_EQ(after.value("tooltip", ""), before.value("tooltip", "") + " \u00B7 Unread: 1");
  EXPECT_NE(after["pixmap_digest"], before["pixmap_digest"]) << "the red dot";
  EXPECT_FALSE(window_shown()) << "a message does not open the window";

  Child quit({NQ_BINARY_DIR "/app/quindrel", "--quit"}, log);
  EXPECT_EQ(quit.wait(10s), 0);
  EXPECT_EQ(b.wait(30s), 0) << text_of(log);
}

// A named file that cannot be used stops the start: never the built-in servers instead.
TEST(TrayCall, AnUnusableTestServersFileStopsTheStart) {
  nq::testing::DesktopSession session;
  const auto home = session.home();
  const std::string log = (home / "program.log").string();
  std::ofstream(home / "test-servers") << "fleet_key QUJD\nserver https://127.0.0.1:1\n";
  Child b({NQ_BINARY_DIR "/app/quindrel", "--hidden"}, log,
          {"QUINDREL_TEST_SERVERS=" + (home / "test-servers").string()});
  EXPECT_EQ(b.wait(30s), 1);
  EXPECT_NE(text_of(log).find("no stun server"), std::string::npos) << text_of(log);
}

// With the app lock on, the program's page starts locked: a call from another installation
// rings above the lock screen and is answered there, and the computer's sign-in (PAM through
// pam_wrapper and pam_matrix, the password typed by xdotool) opens the lock.
TEST(TrayCall, ALockedProgramRingsAboveItsLockAndUnlocksThroughPam) {
  CallDesk desk;
  auto& server = desk.server;
  const auto& home = desk.home;
  const std::string& log = desk.log;
  // A PAM service folder of our own: "quindrel" checks a passwords file.
  const auto pam = home / "pam";
  std::filesystem::create_directories(pam);
  const char* user = std::getenv("USER");
  const std::string matrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
  std::ofstream(pam / "passdb") << (user && *user ? user : "root") << ":right horse:quindrel\n";
  std::ofstream(pam / "quindrel") << "auth required " << matrix << " passdb=" << (pam / "passdb").string()
                                  << "\naccount required " << matrix
                                  << " passdb=" << (pam / "passdb").string() << "\n";
  std::ofstream(pam / "other") << "auth required pam_deny.so\naccount required pam_deny.so\n";
  const auto data = home / "data" / "com.quindrel.desktop";
  std::filesystem::create_directories(data);
  std::ofstream(data / "settings.json") << R"({"appLock":true})";
  const auto servers = home / "test-servers";
  std::ofstream(servers) << "fleet_key " << server.fleet_key() << "\nserver " << server.url()
                         << " " << server.pin() << "\nstun stun:127.0.0.1:9\nlan off\n";
  Child b({NQ_BINARY_DIR "/app/quindrel"}, log,
          {"QUINDREL_TEST_SERVERS=" + servers.string(), "LD_PRELOAD=libpam_wrapper.so",
           "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + pam.string(),
           // The preloaded wrapper cannot set itself up inside WebKit's sandbox, which it
           // reaches through the environment.
           "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"});
  ASSERT_GT(b.pid, 0);
  std::string fingerprint;
  ASSERT_TRUE(turn_until([&] { return !(fingerprint = registered_fingerprint(server)).empty(); }, 60s))
      << text_of(log);
  ASSERT_TRUE(turn_until(window_shown, 20s));
  EXPECT_TRUE(turn_until([&] { return screenshot(home / "lock-locked.png") > 100; }, 20s));

  Caller a(server);
  auto calls = a.rt.block_on(a.chats->calls(a.app));
  ASSERT_TRUE(calls) << calls.error().debug();
  auto b_contact = a.chats->started()->session()->add_contact(fingerprint, "B");
  ASSERT_TRUE(b_contact);
  ASSERT_TRUE((*calls)->dial(b_contact->key));
  ASSERT_TRUE(turn_until([&] { return (*calls)->view().name() == "calling" &&
                                      nlohmann::json::parse((*calls)->view().json()).value("progress", "") == "ringing"; },
                         30s))
      << (*calls)->view().json();
  turn_until([] { return false; }, 2s);  // the ringing screen is drawn over the lock
  screenshot(home / "lock-ringing.png");
  EXPECT_EQ(std::system("xdotool mousemove --window \"$(xdotool search --onlyvisible --name "
                        "'^Quindrel$' | head -1)\" 526 510 click 1"),
            0);
  EXPECT_TRUE(turn_until([&] { return (*calls)->view().name() == "active"; }, 30s))
      << (*calls)->view().json() << "\n" << text_of(log);
  // Hung up once the call is secured (its safety words are there), as a user would.
  EXPECT_TRUE(turn_until([&] {
    return !words_of((*calls)->view().json()).empty();
  }, 30s))
      << (*calls)->view().json();
  (*calls)->hangup();
  // The ended call gives the screen back to the lock: its white Unlock button is drawn where
  // the call screen has its translucent safety card. A busy machine takes a while to draw it.
  const auto after = home / "lock-after-call.png";
  const auto is_white = [](const std::string& p) { return p == "srgb(255,255,255)" || p == "white"; };
  // The call screen's red End call button (which the lock has not) is gone too: the call
  // screen's white quality toggle lies near the Unlock button.
  const auto red = [](const std::string& p) {
    int r = 0, g = 0, b = 0;
    return std::sscanf(p.c_str(), "srgb(%d,%d,%d)", &r, &g, &b) == 3 && r > 200 && g < 150;
  };
  EXPECT_TRUE(turn_until([&] {
    return screenshot(after) > 0 && is_white(pixel(after, 436, 438)) && !red(pixel(after, 480, 476));
  }, 30s))
      << pixel(after, 436, 438) << " " << pixel(after, 480, 476) << "; the caller: "
      << (*calls)->view().json();
  // The lock's blue covers the whole window; the open shell's empty pane is white.
  EXPECT_FALSE(is_white(pixel(after, 700, 300)));

  // The lock screen's button asks the sign-in; the right password opens it. A busy machine
  // may still be drawing the lock when the first click comes: click again until it asks.
  bool asked = false;
  for (int i = 0; i < 4 && !asked; ++i) {
    EXPECT_EQ(std::system("xdotool mousemove --window \"$(xdotool search --onlyvisible --name "
                          "'^Quindrel$' | head -1)\" 480 438 click 1"),
              0);
    asked = std::system("timeout 15 xdotool search --sync --name '^Unlock Quindrel$' "
                        ">/dev/null 2>&1") == 0;
  }
  ASSERT_TRUE(asked) << "the lock's sign-in never opened; the caller: " << (*calls)->view().json()
                     << "\n" << text_of(log);
  EXPECT_EQ(std::system("timeout 20 xdotool search --sync --name '^Unlock Quindrel$' windowactivate --sync "
                        "type --delay 10 'right horse' >/dev/null 2>&1 && xdotool key Return"),
            0);
  EXPECT_TRUE(turn_until([] {
    return std::system("xdotool search --onlyvisible --name '^Unlock Quindrel$' >/dev/null 2>&1") != 0;
  }, 10s));
  turn_until([] { return false; }, 1s);
  screenshot(home / "lock-unlocked.png");
  const std::string open = pixel(home / "lock-unlocked.png", 700, 300);
  EXPECT_TRUE(open == "srgb(255,255,255)" || open == "white") << open;
  Child quit({NQ_BINARY_DIR "/app/quindrel", "--quit"}, log);
  EXPECT_EQ(quit.wait(10s), 0);
  EXPECT_EQ(b.wait(30s), 0) << text_of(log);
}

}  // namespace tray_call
}  // namespace
