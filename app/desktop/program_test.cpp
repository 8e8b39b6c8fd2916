// The program itself under a private desktop: one instance per session, a second launch
// hands over and ends with 0, the window comes up for it, and "--quit" ends the first.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/desktop/config.h"
#include "tests/fixtures/desktop_session.h"
#include "tests/fixtures/sni_watcher.h"
#include "tests/support/sanitizer_build.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Generous: a window's first paint, or two programs ending, takes a while on two busy cores;
// a condition that holds ends the wait at once.
bool turn(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + nq::testing::patient(30s);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Program {
  pid_t pid = -1;
  explicit Program(std::vector<std::string> args, const std::string& log,
                   const std::vector<std::string>& env_over = {}) {
    const std::string exe = NQ_BINARY_DIR "/app/quindrel";
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      bool over = false;
      for (const auto& o : env_over) over |= v.substr(0, v.find('=')) == o.substr(0, o.find('='));
      if (!over) env.emplace_back(v);
    }
    env.insert(env.end(), env_over.begin(), env_over.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // The exit status, or -1 when it did not end in time (it is then killed).
  int wait(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + nq::testing::patient(limit);
    while (!ended()) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return status;
  }
  bool running() { return pid > 0 && !ended(); }
  // Whether it ended on its own (its status is then kept).
  bool ended() {
    if (pid <= 0) return status >= 0;
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    pid = -1;
    return true;
  }
  // Whether it ended with the sanitizer build's "not run".
  bool not_run() { return ended() && nq::testing::not_run(status); }
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

 private:
  int status = -1;
};

std::string read_log(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A sanitizer build's program ends with 77 ("not run") once it first needs BoringSSL, as a
// hidden start does when it opens the engine: the test is then not run either. Checked
// after each step that such an end can spoil.
#define SKIP_IF_NOT_RUN(program, log) \
  if ((program).not_run()) GTEST_SKIP() << read_log(log)

// Whether a window titled "Quindrel" is mapped on the display.
bool window_shown() {
  return std::system("xdotool search --onlyvisible --name '^Quindrel$' >/dev/null 2>&1") == 0;
}

// The bus name of the program's tray item, once it registered.
std::string program_item(nq::testing::SniWatcher& watcher) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return {};
  // The shared connection outlives this test's bus: its closing must not end the test program.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  const std::string own = g_dbus_connection_get_unique_name(bus);
  g_object_unref(bus);
  for (int i = 0; i < 3; ++i) {
    auto r = watcher.next("registered");
    if (r.is_object() && r.value("sender", own) != own) return r["sender"];
  }
  return {};
}

TEST(Program, SecondLaunchHandsOverAndEndsWithZero) {
  nq::testing::DesktopSession session;
  const std::string log = (session.home() / "program.log").string();
  Program* watched = nullptr;
  // Once the program has ended, no answer about its tray is waited for.
  nq::testing::SniWatcher watcher([&](const std::function<bool()>& done) {
    return turn([&] { return done() || (watched && watched->ended()); });
  });
  Program first({"--hidden"}, log);
  ASSERT_GT(first.pid, 0);
  watched = &first;
  const std::string item = program_item(watcher);
  SKIP_IF_NOT_RUN(first, log);
  ASSERT_FALSE(item.empty()) << "the program's tray did not register";
  EXPECT_FALSE(window_shown()) << "started hidden";

  // The version is answered by the launch itself: the running one is not reached.
  const std::string said = (session.home() / "version.log").string();
  Program version({"--version"}, said);
  EXPECT_EQ(version.wait(), 0);
  EXPECT_EQ(read_log(said), "Quindrel 0.1.0\n");
  EXPECT_FALSE(window_shown()) << "--version brought the running one's window";

  Program second({}, log);
  const int handed = second.wait();
  SKIP_IF_NOT_RUN(first, log);
  SKIP_IF_NOT_RUN(second, log);
  EXPECT_EQ(handed, 0);
  bool alive = first.running();
  SKIP_IF_NOT_RUN(first, log);
  EXPECT_TRUE(alive);
  const bool shown = turn(window_shown);
  SKIP_IF_NOT_RUN(first, log);
  EXPECT_TRUE(shown) << "the second launch brings the window";

  Program with_link({"nq://ABCDEFGHJKMNPQRSTVWXYZ0123456789ABCDEFGHJKMNPQRSTVWX"}, log);
  const int linked = with_link.wait();
  SKIP_IF_NOT_RUN(first, log);
  SKIP_IF_NOT_RUN(with_link, log);
  EXPECT_EQ(linked, 0);
  alive = first.running();
  SKIP_IF_NOT_RUN(first, log);
  EXPECT_TRUE(alive);

  Program quit({"--quit"}, log);
  const int quitted = quit.wait();
  SKIP_IF_NOT_RUN(first, log);
  SKIP_IF_NOT_RUN(quit, log);
  EXPECT_EQ(quitted, 0);
  const int ended = first.wait();
  SKIP_IF_NOT_RUN(first, log);
  EXPECT_EQ(ended, 0) << read_log(log);
}

// gnome-keyring on the session's bus, unlocked; stopped with the object.
struct Keyring {
  pid_t pid = -1;
  Keyring() {
    int in[2];
    if (::pipe(in) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args{"gnome-keyring-daemon", "--foreground", "--unlock",
                                   "--components=secrets"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    const std::string password = "test-only keyring password";
    (void)!::write(in[1], password.data(), password.size());
    ::close(in[1]);
  }
  ~Keyring() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// openbox on the session's display, for what only a window manager does (the close request).
struct WindowManager {
  pid_t pid = -1;
  WindowManager() {
    char* argv[] = {const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
    if (posix_spawnp(&pid, "openbox", nullptr, nullptr, argv, environ) != 0) pid = -1;
    // It has taken the display once it lists the windows it manages.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::system("wmctrl -m >/dev/null 2>&1") != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
  }
  ~WindowManager() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};


// Closing the window as a user does (the window manager's close request, not a destroy)
// leaves the program running in the tray, whose click brings the window back.
TEST(Program, ClosingTheWindowLeavesItInTheTray) {
  nq::testing::DesktopSession session;
  WindowManager wm;
  ASSERT_GT(wm.pid, 0);
  nq::testing::SniWatcher watcher(turn);
  const std::string log = (session.home() / "program.log").string();
  Program p({}, log);
  ASSERT_GT(p.pid, 0);
  const std::string item = program_item(watcher);
  SKIP_IF_NOT_RUN(p, log);
  ASSERT_FALSE(item.empty()) << "the program's tray did not register";
  const bool shown = turn(window_shown);
  SKIP_IF_NOT_RUN(p, log);
  ASSERT_TRUE(shown) << read_log(log);

  // The window manager lists the window a moment after it is mapped.
  // Docks group the window with its launcher by the desktop entry's StartupWMClass.
  std::ifstream entry(NQ_SOURCE_DIR "/app/desktop/com.quindrel.desktop.desktop");
  std::string line, wm_class;
  while (std::getline(entry, line))
    if (line.rfind("StartupWMClass=", 0) == 0) wm_class = line.substr(15);
  ASSERT_FALSE(wm_class.empty());
  const std::string classes = (session.home() / "classes").string();
  ASSERT_EQ(std::system(("xprop WM_CLASS -id \"$(xdotool search --onlyvisible --name '^Quindrel$' "
                         "| head -n 1)\" > " + classes).c_str()),
            0);
  EXPECT_NE(read_log(classes).find(", \"" + wm_class + "\""), std::string::npos)
      << read_log(classes);

  const bool asked = turn([] { return std::system("wmctrl -F -c Quindrel 2>/dev/null") == 0; });
  SKIP_IF_NOT_RUN(p, log);
  ASSERT_TRUE(asked) << "the window manager never listed the window";
  EXPECT_TRUE(turn([] { return !window_shown(); })) << "the close request was not taken";
  std::this_thread::sleep_for(300ms);
  SKIP_IF_NOT_RUN(p, log);
  ASSERT_TRUE(p.running()) << read_log(log);

  ASSERT_EQ(watcher.ask("use " + item, "using").value("what", ""), "using");
  ASSERT_EQ(watcher.ask("activate", "activated").value("what", ""), "activated");
  const bool back = turn(window_shown);
  SKIP_IF_NOT_RUN(p, log);
  EXPECT_TRUE(back) << "the tray's click brings the window back";
  ASSERT_EQ(watcher.ask("click Quit Quindrel", "clicked").value("what", ""), "clicked");
  const int ended = p.wait();
  if (nq::testing::not_run(ended)) GTEST_SKIP() << read_log(log);
  EXPECT_EQ(ended, 0) << read_log(log);
}

// The events the page ran, from the program's event log: each line "<event> <listeners>".
std::vector<std::pair<std::string, int>> page_events(const std::string& path) {
  std::vector<std::pair<std::string, int>> out;
  std::ifstream in(path);
  std::string name;
  int took = 0;
  while (in >> name >> took) out.emplace_back(name, took);
  return out;
}

// A second launch with only a link hands it over twice (as a link, then as a second launch's
// argument); with a further argument it is handed over once. Each reaches the page's listener.
TEST(Program, ALinkLaunchReachesThePage) {
  nq::testing::DesktopSession session;
  Keyring keyring;
  ASSERT_GT(keyring.pid, 0);
  nq::testing::SniWatcher watcher(turn);
  const std::string log = (session.home() / "program.log").string();
  const std::string events = (session.home() / "events.log").string();
  Program first({}, log, {std::string(quindrel_desktop::config::kEventLogVariable) + "=" + events});
  ASSERT_GT(first.pid, 0);
  const bool registered = !program_item(watcher).empty();
  SKIP_IF_NOT_RUN(first, log);
  ASSERT_TRUE(registered);
  const bool shown = turn(window_shown);
  SKIP_IF_NOT_RUN(first, log);
  ASSERT_TRUE(shown) << read_log(log);
  const std::string link = "nq://ABCDEFGHJKMNPQRSTVWXYZ0123456789ABCDEFGHJKMNPQRSTVWX";
  auto open_links = [&] {
    std::vector<int> took;
    for (const auto& [name, n] : page_events(events))
      if (name == "open-link") took.push_back(n);
    return took;
  };
  // The page may not listen yet: launch again until a launch finds it listening.
  size_t before = 0;
  for (int attempt = 0; attempt < 60; ++attempt) {
    before = open_links().size();
    Program again({link}, log);
    const int handed = again.wait();
    SKIP_IF_NOT_RUN(first, log);
    if (nq::testing::not_run(handed)) GTEST_SKIP() << read_log(log);
    ASSERT_EQ(handed, 0);
    const bool reached = turn([&] { return open_links().size() >= before + 2; });
    SKIP_IF_NOT_RUN(first, log);
    ASSERT_TRUE(reached) << read_log(log);
    if (open_links().back() > 0) break;
    std::this_thread::sleep_for(250ms);
  }
  std::this_thread::sleep_for(300ms);
  const auto took = open_links();
  EXPECT_EQ(std::vector<int>(took.begin() + static_cast<long>(before), took.end()),
            (std::vector<int>{1, 1}));

  before = open_links().size();
  Program with_more({link, "--hidden"}, log);
  const int handed = with_more.wait();
  SKIP_IF_NOT_RUN(first, log);
  if (nq::testing::not_run(handed)) GTEST_SKIP() << read_log(log);
  ASSERT_EQ(handed, 0);
  const bool reached = turn([&] { return open_links().size() > before; });
  SKIP_IF_NOT_RUN(first, log);
  ASSERT_TRUE(reached);
  std::this_thread::sleep_for(300ms);
  SKIP_IF_NOT_RUN(first, log);
  EXPECT_EQ(open_links().size(), before + 1);
  EXPECT_EQ(open_links().back(), 1);
  EXPECT_TRUE(first.running());
}

// A hidden start opens the identity and the chat engine with no window, so calls ring; the
// desktop entry's quit still ends it at once.
TEST(Program, AHiddenStartStartsTheEngine) {
  nq::testing::DesktopSession session;
  Keyring keyring;
  ASSERT_GT(keyring.pid, 0);
  const auto data = session.home() / "data" / "com.quindrel.desktop";
  const std::string log = (session.home() / "program.log").string();
  Program first({"--hidden"}, log);
  ASSERT_GT(first.pid, 0);
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(data / "quindrel.db") && first.running() &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  SKIP_IF_NOT_RUN(first, log);
  EXPECT_TRUE(std::filesystem::exists(data / "quindrel.db")) << read_log(log);
  EXPECT_FALSE(window_shown());
  Program quit({"--quit"}, log);
  const int quitted = quit.wait();
  const int ended = first.wait();
  SKIP_IF_NOT_RUN(first, log);
  SKIP_IF_NOT_RUN(quit, log);
  EXPECT_EQ(quitted, 0);
  EXPECT_EQ(ended, 0) << read_log(log);
}

// A log-out (SIGTERM) or Ctrl+C (SIGINT) ends a running program as its Quit does: status 0.
TEST(Program, ASignalToEndEndsItAsQuitDoes) {
  nq::testing::DesktopSession session;
  Keyring keyring;
  ASSERT_GT(keyring.pid, 0);
  for (int sig : {SIGTERM, SIGINT}) {
    const std::string run = "signal-" + std::to_string(sig);
    const auto data = session.home() / run / "com.quindrel.desktop";
    const std::string log = (session.home() / (run + ".log")).string();
    Program p({"--hidden"}, log, {"XDG_DATA_HOME=" + (session.home() / run).string()});
    ASSERT_GT(p.pid, 0);
    // Once the engine's database is there the program is well into its run.
    const auto end = std::chrono::steady_clock::now() + nq::testing::patient(30s);
    while (!std::filesystem::exists(data / "quindrel.db") && p.running() &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    SKIP_IF_NOT_RUN(p, log);
    ASSERT_TRUE(p.running()) << read_log(log);
    ::kill(p.pid, sig);
    const int ended = p.wait();
    if (nq::testing::not_run(ended)) GTEST_SKIP() << read_log(log);
    EXPECT_EQ(ended, 0) << "signal " << sig << "\n" << read_log(log);
  }
}

// With no display and no bus, --help and --version answer; an unknown option is refused.
TEST(Program, TheCommandLineAnswersWithoutADisplay) {
  nq::testing::DesktopSession session;
  const auto home = session.home();
  const std::vector<std::string> env{"DISPLAY=", "WAYLAND_DISPLAY=",
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string()};
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  for (const Case& c : std::vector<Case>{{{"--help"}, 0, "--hidden"},
                                         {{"--version"}, 0, "Quindrel 0.1.0"},
                                         {{"--frobnicate"}, 2, "--frobnicate"}}) {
    const std::string log = (home / ("cli" + c.args[0] + ".log")).string();
    Program p(c.args, log, env);
    EXPECT_EQ(p.wait(), c.status) << c.args[0] << "\n" << read_log(log);
    EXPECT_NE(read_log(log).find(c.says), std::string::npos) << read_log(log);
  }
  EXPECT_FALSE(std::filesystem::exists(home / "data" / "com.quindrel.desktop"))
      << "nothing was started";
}

// Without a session bus there is no instance to hand over to and no tray: each launch runs
// as an instance of its own, with its window (a hidden start too, as nothing else could
// reach it), and closing that window ends it.
TEST(Program, WithoutASessionBusEachLaunchIsAnInstanceOfItsOwn) {
  nq::testing::DesktopSession session;
  WindowManager wm;
  ASSERT_GT(wm.pid, 0);
  const auto home = session.home();
  const std::string log = (home / "program.log").string();
  const std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
                                     "XDG_DATA_HOME=" + (home / "nobus-data").string()};
  Program first({}, log, env);
  ASSERT_GT(first.pid, 0);
  const bool shown = turn(window_shown);
  SKIP_IF_NOT_RUN(first, log);
  ASSERT_TRUE(shown) << read_log(log);
  const std::string log2 = (home / "second.log").string();
  Program second({"--hidden"}, log2, env);
  ASSERT_GT(second.pid, 0);
  const auto windows = [] {
    return std::system("test \"$(xdotool search --onlyvisible --name '^Quindrel$' | wc -l)\" -ge 2") == 0;
  };
  const bool both = turn(windows);
  SKIP_IF_NOT_RUN(first, log);
  SKIP_IF_NOT_RUN(second, log2);
  EXPECT_TRUE(both) << "the second launch has a window of its own\n" << read_log(log);
  EXPECT_TRUE(first.running() && second.running()) << read_log(log);
  EXPECT_NE(read_log(log).find("no session bus, so no tray icon"), std::string::npos) << read_log(log);

  // No tray could bring a closed window back: closing both windows ends both programs. The
  // window manager may list one of them a moment late, so the close is asked until both end.
  const bool closed = turn([&] {
    (void)std::system("wmctrl -F -c Quindrel 2>/dev/null");
    std::this_thread::sleep_for(100ms);
    return !first.running() && !second.running();
  });
  EXPECT_TRUE(closed) << "closing the windows did not end both programs\n" << read_log(log)
                      << read_log(log2);
  const int a = first.wait(), b = second.wait();
  if (nq::testing::not_run(a) || nq::testing::not_run(b)) GTEST_SKIP() << read_log(log);
  EXPECT_EQ(a, 0) << read_log(log);
  EXPECT_EQ(b, 0) << read_log(log2);
}

// A data folder that cannot be made (its parent is a file) stops the start-up before the
// crash log is installed: the failure is told, and no crash log exists anywhere.
TEST(Program, NoDataFolderStopsBeforeAnyCrashLog) {
  nq::testing::DesktopSession session;
  const auto home = session.home();
  const std::string log = (home / "program.log").string();
  std::ofstream(home / "a-file") << "x";
  Program p({"--hidden"}, log, {"XDG_DATA_HOME=" + (home / "a-file" / "data").string()});
  EXPECT_EQ(p.wait(30s), 1);
  EXPECT_NE(read_log(log).find("the app could not start: no application data folder"),
            std::string::npos)
      << read_log(log);
  for (const auto& e : std::filesystem::recursive_directory_iterator(home))
    EXPECT_NE(e.path().filename(), "crash.log") << e.path();
}

// A probe run: the page streams a second of frames, writes its report and the program ends
// with 0 on its own.
TEST(Program, ProbeRunWritesItsReportAndEndsWithZero) {
  nq::testing::DesktopSession session;
  const auto home = session.home();
  const std::string log = (home / "program.log").string();
  const std::string out = (home / "probe.json").string();
  Program p({}, log, {"QUINDREL_PROBE=video:320x240@30:1", "QUINDREL_PROBE_OUT=" + out});
  const int ended = p.wait(60s);
  SKIP_IF_NOT_RUN(p, log);
  ASSERT_EQ(ended, 0) << read_log(log);
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  const auto report = nlohmann::json::parse(text);
  EXPECT_EQ(report["probe"],
            nlohmann::json::parse(R"({"width":320,"height":240,"fps":30,"seconds":1})"));
  EXPECT_EQ(report["sent"], 30);
  // A page that falls behind loses the oldest waiting frames, counted as missing.
  EXPECT_EQ(report["received"].get<int>() + report["missing"].get<int>(), 30) << text;
  EXPECT_EQ(report["arrivalLatency"]["count"], report["received"]);
  EXPECT_GE(report["drawn"].get<int>(), 1) << text;
  const std::string renderer = report["renderer"];
  EXPECT_TRUE(renderer == "webgl2" || renderer == "cpu") << renderer;
}

}  // namespace
