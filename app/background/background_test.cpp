// The window and the tray under a private Xvfb with openbox and a private session bus; the
// test watcher reads the item and its menu as a panel would, and clicks them.
#include "app/background/background.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <optional>
#include <thread>

#include "app/background/notify.h"
#include "app/crash/crash.h"
#include "app/words/words.h"
#include "tests/fixtures/desktop_session.h"
#include "tests/fixtures/sni_watcher.h"
#include "tests/support/sanitizer_build.h"

#ifdef NQ_SANITIZE
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
#endif

namespace quindrel_desktop::protocol {
const AssetSet& test_page_assets();
std::span<const uint8_t> test_page_assets_icon();
}  // namespace quindrel_desktop::protocol

namespace quindrel_desktop::background {
namespace {

using namespace std::chrono_literals;

nq::testing::DesktopSession* g_session = nullptr;
pid_t g_wm = -1;
std::unique_ptr<fw::App> g_app;
int g_quits = 0;

struct Env : ::testing::Environment {
  void SetUp() override {
    g_session = new nq::testing::DesktopSession();
    char* argv[] = {const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
    posix_spawnp(&g_wm, "openbox", nullptr, nullptr, argv, environ);
    fw::AppOptions o;
    o.assets = &quindrel_desktop::protocol::test_page_assets();
    o.unique = false;
    o.sandbox = false;
    g_app = std::make_unique<fw::App>(o);
    auto shell = prepare(*g_app, quindrel_desktop::protocol::test_page_assets_icon());
    shell->hang_up = [] { ++g_quits; };
    register_commands(*g_app);
    ASSERT_TRUE(tray(*g_app).has_value());
    g_app->start();
    crash::install(g_app->data_dir(), "0.1.0");
  }
  void TearDown() override {
    g_app.reset();
    if (g_wm > 0) {
      ::kill(g_wm, SIGTERM);
      ::waitpid(g_wm, nullptr, 0);
    }
    delete g_session;
  }
};
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

bool turn(const std::function<bool()>& done) {
  return g_app->iterate_until(done, nq::testing::patient(60s));
}

GdkWindowState state_of(fw::Window& w) {
  return gdk_window_get_state(
      gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(w.web_view()))));
}

void screenshot(const char* name) {
  const char* dir = std::getenv("NQ_SCREENSHOT_DIR");
  if (!dir) return;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                             gdk_window_get_height(root));
  if (pb) {
    gdk_pixbuf_save(pb, (std::string(dir) + "/" + name + ".png").c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
  }
}

TEST(HiddenStart, OnlyTheExactWordAnywhere) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  } cases[] = {
      {{"quindrel"}, false},
      {{"quindrel", "--hidden"}, true},
      {{"quindrel", "nq://add/abc", "--hidden"}, true},
      {{"quindrel", "--Hidden"}, false},
      {{"quindrel", "--hiddenx"}, false},
      {{"quindrel", "-hidden"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hidden_start(std::span<const std::string>(c.args)), c.hidden) << c.args.back();
}

TEST(ArgbOrder, AlphaFirstThenColours) {
  const std::vector<uint8_t> rgba = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(argb_network_order(rgba), (std::vector<uint8_t>{4, 1, 2, 3, 8, 5, 6, 7}));
}

// One ordered story: the watcher arrives after the tray, reads it, opens the window with a
// left click, retitles the menu, and quits.
TEST(Tray, WatcherSeesItemOpensWindowAndQuits) {
  ASSERT_FALSE(window_open(*g_app));
  // From another thread the window comes through the main loop.
  std::thread([] { show_soon(*g_app); }).join();
  EXPECT_FALSE(window_open(*g_app));
  ASSERT_TRUE(turn([] { return window_open(*g_app); }));
  // No tray host: nothing could bring the window back, so closing it quits.
  g_app->window(kMainWindow)->destroy();
  EXPECT_EQ(g_quits, 1);

  nq::testing::SniWatcher watcher(turn);
  auto reg = watcher.next("registered");
  ASSERT_EQ(reg.value("what", ""), "registered") << reg.dump();

  auto d = watcher.ask("dump", "dump");
  ASSERT_EQ(d.value("what", ""), "dump") << d.dump();
  EXPECT_EQ(d["id"], "main");
  EXPECT_EQ(d["status"], "Active");
  EXPECT_EQ(d["menu_first"], false);
  EXPECT_EQ(d["tooltip"], "Quindrel");
  const auto icon = quindrel_desktop::protocol::test_page_assets_icon();
  ASSERT_EQ(icon.size(), 4096u);
  char first[9];
  std::snprintf(first, sizeof first, "%02x%02x%02x%02x", icon[3], icon[0], icon[1], icon[2]);
  EXPECT_EQ(d["pixmaps"], nlohmann::json::parse(std::string("[[32,32,4096,\"") + first + "\"]]"));
  EXPECT_EQ(d["entries"],
            nlohmann::json::parse(
                R"([["Open Quindrel",null],[null,"separator"],["Quit Quindrel",null]])"));

  // A left click opens the window at its default size.
  ASSERT_EQ(watcher.ask("activate", "activated").value("what", ""), "activated");
  ASSERT_TRUE(turn([] { return window_open(*g_app); }));
  fw::Window* w = g_app->window(kMainWindow);
  ASSERT_TRUE(turn([&] {
    return w->is_visible() && gtk_widget_get_allocated_width(GTK_WIDGET(w->web_view())) > 1;
  }));
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(w->web_view())), kWidth);
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(w->web_view())), kHeight);
  g_app->iterate_until([] { return false; }, 1500ms);  // lets the page paint
  screenshot("main_window");

  // Minimized: "Open" restores, shows and focuses it.
  gtk_window_iconify(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(w->web_view()))));
  ASSERT_TRUE(turn([&] { return (state_of(*w) & GDK_WINDOW_STATE_ICONIFIED) != 0; }));
  ASSERT_EQ(watcher.ask("click Open Quindrel", "clicked").value("what", ""), "clicked");
  EXPECT_TRUE(
      turn([&] { return (state_of(*w) & GDK_WINDOW_STATE_ICONIFIED) == 0 && w->is_focused(); }));
  EXPECT_EQ(g_app->window(kMainWindow), w) << "a present window is raised, not made again";

  // Hidden: show brings it back.
  gtk_widget_hide(gtk_widget_get_toplevel(GTK_WIDGET(w->web_view())));
  show(*g_app);
  EXPECT_TRUE(turn([&] { return w->is_visible(); }));

  // "window_language": "xx" changes nothing, "fr" writes and retitles.
  window_language(*g_app, "xx");
  EXPECT_FALSE(std::filesystem::exists(g_app->data_dir() / "window-language"));
  window_language(*g_app, "fr");
  std::ifstream f(g_app->data_dir() / "window-language");
  std::string code;
  f >> code;
  EXPECT_EQ(code, "fr");
  const std::string open_fr = words::t("desktop_tray_open");
  ASSERT_NE(open_fr, "Open Quindrel");
  auto u = watcher.next("updated");
  EXPECT_EQ(u.value("label", ""), open_fr);
  d = watcher.ask("dump", "dump");
  EXPECT_EQ(d["entries"][0][0], open_fr);
  EXPECT_EQ(d["entries"][2][0], words::t("desktop_tray_quit"));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(w->web_view())))),
               "Quindrel");
  window_language(*g_app, "en");

  // With a host present, closing the window leaves the program running; the tray makes a new
  // window, whose page loads over a web context made again.
  w->destroy();
  ASSERT_TRUE(turn([] { return !window_open(*g_app); }));
  EXPECT_EQ(g_quits, 1);
  ASSERT_EQ(watcher.ask("activate", "activated").value("what", ""), "activated");
  ASSERT_TRUE(turn([] { return window_open(*g_app); }));
  w = g_app->window(kMainWindow);
  std::optional<fw::Result<std::string>> ready;
  ASSERT_TRUE(turn([&] {
    if (ready && *ready && **ready == "true") return true;
    ready.reset();
    w->call_js("return document.readyState === 'complete'", [&](auto r) { ready = std::move(r); });
    g_app->iterate_until([&] { return ready.has_value(); }, 5s);
    return ready && *ready && **ready == "true";
  })) << (ready && !*ready ? ready->error().detail : "");
  w->destroy();
  ASSERT_TRUE(turn([] { return !window_open(*g_app); }));

  // Quit from the menu with no window: the call is hung up and the program ends.
  ASSERT_EQ(watcher.ask("click Quit Quindrel", "clicked").value("what", ""), "clicked");
  EXPECT_TRUE(turn([] { return g_quits == 2; }));
}

std::string crash_log() {
  std::ifstream in(g_app->data_dir() / "logs" / "crash.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Watchdog, ReloadsThenMakesTheWindowAgain) {
  const int quits = g_quits;
  show(*g_app);
  fw::Window* w = g_app->window(kMainWindow);
  ASSERT_TRUE(w);
  auto loaded = [&] { return !webkit_web_view_is_loading(g_app->window(kMainWindow)->web_view()); };
  ASSERT_TRUE(turn(loaded));
  // The user's size is not what comes back.
  GtkWindow* top = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(w->web_view())));
  // Asked again while it waits: a window manager still placing the window may drop the
  // first request.
  ASSERT_TRUE(turn([&] {
    if (gtk_widget_get_allocated_width(GTK_WIDGET(w->web_view())) == 500) return true;
    gtk_window_resize(top, 500, 600);
    return false;
  }));

  const std::string kid =
      "a WebKit process of the window stopped (kind 3); the page is reloaded\n\n";
  webkit_web_view_terminate_web_process(w->web_view());
  ASSERT_TRUE(turn([&] { return crash_log().find(kid) != std::string::npos; })) << crash_log();
  ASSERT_TRUE(turn(loaded));
  EXPECT_EQ(g_app->window(kMainWindow), w) << "the child path keeps the window";
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(w->web_view())), 500);

  // Lost again while that reload runs: the window is made again, at the default size.
  webkit_web_view_terminate_web_process(w->web_view());
  ASSERT_TRUE(turn([&] { return crash_log().rfind(kid) != crash_log().find(kid); }));
  webkit_web_view_terminate_web_process(w->web_view());
  const std::string whole =
      "the window's web view stopped as a whole; the window is made again\n\n";
  ASSERT_TRUE(turn([&] { return crash_log().find(whole) != std::string::npos; }));
  ASSERT_TRUE(turn([&] {
    fw::Window* now = g_app->window(kMainWindow);
    return now && gtk_widget_get_allocated_width(GTK_WIDGET(now->web_view())) == kWidth;
  }));
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(g_app->window(kMainWindow)->web_view())),
            kHeight);
  EXPECT_EQ(g_quits, quits) << "making the window again does not quit";
  ASSERT_TRUE(turn(loaded));
}

// What the notifications ask of the real window under openbox: shown and in front counts,
// minimized or behind another window does not.
TEST(NotifyHooks, VisibleAndFocusedFollowTheRealWindow) {
  const NotifyHooks h = notify_hooks(*g_app, [](std::string_view) { return std::nullopt; });
  if (!window_open(*g_app)) {
    show_soon(*g_app);
    ASSERT_TRUE(turn([] { return window_open(*g_app); }));
  }
  EXPECT_TRUE(h.main_exists());
  fw::Window& w = *g_app->window(kMainWindow);
  w.present();
  ASSERT_TRUE(turn([&] { return h.visible_and_focused(); })) << "shown and in front";

  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(other), 300, 200);
  gtk_widget_show_all(other);
  gtk_window_present(GTK_WINDOW(other));
  EXPECT_TRUE(turn([&] { return gtk_window_is_active(GTK_WINDOW(other)); }));
  EXPECT_TRUE(turn([&] { return !h.visible_and_focused(); })) << "behind another window";
  gtk_widget_destroy(other);

  w.present();
  ASSERT_TRUE(turn([&] { return h.visible_and_focused(); }));
  gtk_window_iconify(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(w.web_view()))));
  EXPECT_TRUE(turn([&] { return (state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0; }));
  EXPECT_TRUE(turn([&] { return !h.visible_and_focused(); })) << "minimized";
  w.unminimize();
  w.present();
  EXPECT_TRUE(turn([&] { return h.visible_and_focused(); }));
}

// The program itself, started hidden: "Quit Quindrel" from the tray ends it with 0.
TEST(Program, QuitFromTheTrayEndsWithZero) {
  const std::string home = g_session->home().string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("XDG_DATA_HOME=", 0) != 0) env.push_back(*e);
  env.push_back("XDG_DATA_HOME=" + home + "/program-data");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string exe = NQ_BINARY_DIR "/app/quindrel", log = home + "/program.log";
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--hidden"), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  int status = -1;
  auto ended = [&] {
    int raw = 0;
    if (status == -1 && ::waitpid(pid, &raw, WNOHANG) == pid) status = raw;
    return status != -1;
  };
  // A sanitizer build's program ends with 77 ("not run") once its hidden start opens the
  // engine: the test is then not run either.
  auto not_run = [&] {
    return ended() && WIFEXITED(status) && nq::testing::not_run(WEXITSTATUS(status));
  };
  auto log_text = [&] {
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };

  // Once the program has ended, no answer about its tray is waited for.
  bool watching = false;
  nq::testing::SniWatcher watcher([&](const std::function<bool()>& done) {
    return turn([&] { return done() || (watching && ended()); });
  });
  watching = true;
  const std::string own =
      g_dbus_connection_get_unique_name(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  std::string program;
  for (int i = 0; i < 3 && program.empty(); ++i) {
    auto r = watcher.next("registered");
    if (r.is_object() && r.value("sender", own) != own) program = r["sender"];
  }
  if (not_run()) GTEST_SKIP() << log_text();
  ASSERT_FALSE(program.empty()) << "the program's tray did not register";
  const auto used = watcher.ask("use " + program, "using");
  const auto menu = watcher.ask("dump", "dump");
  if (not_run()) GTEST_SKIP() << log_text();
  ASSERT_EQ(used.value("what", ""), "using");
  EXPECT_EQ(menu["entries"][2][0], "Quit Quindrel");
  const auto clicked = watcher.ask("click Quit Quindrel", "clicked");
  const auto end = std::chrono::steady_clock::now() + nq::testing::patient(10s);
  while (!ended() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!ended()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (not_run()) GTEST_SKIP() << log_text();
  ASSERT_EQ(clicked.value("what", ""), "clicked");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace quindrel_desktop::background
