// The app lock against real PAM calls: pam_wrapper points libpam at a service folder of our
// own with pam_matrix and a passwords file, so no system account or PAM file is touched. The
// dialog runs under a private Xvfb and is answered through GTK.
#include "app/lock/lock.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>

#include "app/lock/platform.h"
#include "tests/fixtures/desktop_session.h"
#include "tests/support/sanitizer_build.h"

#ifdef NQ_SANITIZE
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libpam.so\n";
}
#endif

namespace quindrel_desktop::protocol {
const AssetSet& test_page_assets();
}  // namespace quindrel_desktop::protocol

namespace quindrel_desktop::lock {
namespace {

namespace fw = quindrel_desktop::framework;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quindrel_desktop::commands::Json;
using quindrel_desktop::commands::Outcome;

constexpr const char* kMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
constexpr const char* kRight = "right horse";

// Before main: the program runs itself again with pam_wrapper preloaded (libpam reads its
// service folder when it loads). NQ_PAM_BROKEN names a module that does not exist.
struct Wrap {
  Wrap() {
    if (const char* dir = std::getenv("NQ_PAM_DIR")) {
      folder = dir;
      return;
    }
    char tmpl[] = "/tmp/nq_pam_XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    const fs::path d = tmpl;
    std::ofstream(d / "passdb") << platform::current_user() << ":" << kRight << ":quindrel\n";
    const bool broken = std::getenv("NQ_PAM_BROKEN") != nullptr;
    const std::string module = broken ? (d / "pam_missing.so").string() : std::string(kMatrix);
    // NQ_PAM_UNASKED names a module that answers without asking for a password.
    if (const char* unasked = std::getenv("NQ_PAM_UNASKED"))
      std::ofstream(d / "quindrel") << "auth required " << unasked << "\naccount required "
                                    << unasked << "\n";
    else
      std::ofstream(d / "quindrel") << "auth required " << module
                                    << " passdb=" << (d / "passdb").string() << "\naccount required "
                                    << module << " passdb=" << (d / "passdb").string() << "\n";
    // Names not in the folder fall back to "other": refuse them, as a system does.
    std::ofstream(d / "other") << "auth required pam_deny.so\naccount required pam_deny.so\n";
    ::setenv("NQ_PAM_DIR", tmpl, 1);
    ::setenv("LD_PRELOAD", "libpam_wrapper.so", 1);
    ::setenv("PAM_WRAPPER", "1", 1);
    ::setenv("PAM_WRAPPER_SERVICE_DIR", tmpl, 1);
#ifdef NQ_SANITIZE
    // The preloaded wrapper comes before the sanitizer's runtime and may not bind deeply.
    // pam_wrapper 1.1.4 reads the variable under uid_wrapper's name.
    ::setenv("PAM_WRAPPER_DISABLE_DEEPBIND", "1", 1);
    ::setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS",
             (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
#endif
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> parts;
    for (size_t at = 0; at < all.size();) {
      const size_t end = all.find('\0', at);
      parts.push_back(all.substr(at, end - at));
      at = end == std::string::npos ? all.size() : end + 1;
    }
    std::vector<char*> argv;
    for (auto& p : parts) argv.push_back(p.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
  }
  ~Wrap() {
    if (!folder.empty() && !std::getenv("NQ_PAM_KEEP")) fs::remove_all(folder);
  }
  std::string folder;
};
Wrap g_wrap;

nq::testing::DesktopSession* g_session = nullptr;
std::unique_ptr<fw::App> g_app;
pid_t g_wm = -1;

struct Env : ::testing::Environment {
  void SetUp() override {
    g_session = new nq::testing::DesktopSession();
    char* wm[] = {const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
    ::posix_spawnp(&g_wm, "openbox", nullptr, nullptr, wm, environ);
    fw::AppOptions o;
    o.assets = &quindrel_desktop::protocol::test_page_assets();
    o.unique = false;
    o.sandbox = false;
    g_app = std::make_unique<fw::App>(o);
    // As in the program, whose window is on its way by then: the display is open when the
    // commands are registered, so the start's availability is asked of PAM at once.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    register_commands(*g_app);
    g_app->start();
    fw::WindowSpec spec;
    spec.url = "quindrel://localhost/";
    g_app->open_window(spec);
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
  return g_app->iterate_until(done, nq::testing::patient(10s));
}

// One call through the dispatcher; its outcome once answered.
struct Call {
  std::shared_ptr<std::optional<Outcome>> got = std::make_shared<std::optional<Outcome>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  Call(std::string name, Json body) {
    quindrel_desktop::commands::Incoming c;
    c.name = name;
    c.window = "main";
    c.body = std::move(body);
    auto g = got;
    auto m = mu;
    g_app->dispatcher().dispatch(std::move(c),
                                 quindrel_desktop::commands::Responder(name, [g, m](Outcome o) {
                                   std::lock_guard l(*m);
                                   *g = std::move(o);
                                 }));
  }
  bool done() const {
    std::lock_guard l(*mu);
    return got->has_value();
  }
  Outcome wait() const {
    EXPECT_TRUE(turn([this] { return done(); }));
    std::lock_guard l(*mu);
    return got->value_or(std::unexpected(Json("no answer")));
  }
};

Call unlock(std::string reason = "Unlock to read your chats") {
  return Call("app_unlock", Json{{"reason", reason}});
}

// The close of an answered dialog is posted: a case that starts a fresh dialog waits for
// the last one to go, so that it never answers a dialog on its way out.
bool no_dialog() {
  return turn([] { return platform::testing::open_dialogs().empty(); });
}

// Waits for the n-th open dialog to ask (sensitive again after a try).
GtkWindow* asking(size_t n = 1) {
  GtkWindow* d = nullptr;
  EXPECT_TRUE(turn([&] {
    auto all = platform::testing::open_dialogs();
    if (all.size() < n) return false;
    d = all[n - 1];
    return gtk_widget_get_sensitive(GTK_WIDGET(d)) && gtk_widget_get_visible(GTK_WIDGET(d));
  }));
  return d;
}

GtkWindow* main_window() { return *platform::handle(*g_app->window("main")); }

TEST(AppLock, AvailableWithTheServiceAndADisplay) {
  // The start's answer, asked at registration, then one asked of PAM at the call.
  for (int ask = 0; ask < 2; ++ask)
    EXPECT_EQ(Call("app_lock_available", Json::object()).wait(), Outcome(Json(true))) << ask;
  EXPECT_FALSE(platform::available(false));  // no display: nothing to show the dialog on
}

TEST(AppLock, RightPasswordVerifiesInADialogOwnedByTheWindow) {
  ASSERT_TRUE(no_dialog());
  Call c = unlock();
  GtkWindow* d = asking();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(gtk_window_get_transient_for(d), main_window());
  EXPECT_TRUE(gtk_window_get_modal(d));
  platform::testing::answer(d, kRight, true);
  EXPECT_EQ(c.wait(), Outcome(Json(true)));
  EXPECT_TRUE(no_dialog());
}

TEST(AppLock, CancelAndThreeWrongPasswordsAnswerFalseNotAFailure) {
  ASSERT_TRUE(no_dialog());
  {
    Call c = unlock();
    platform::testing::answer(asking(), "", false);
    EXPECT_EQ(c.wait(), Outcome(Json(false)));
  }
  ASSERT_TRUE(no_dialog());
  Call c = unlock();
  GtkWindow* first = asking();
  platform::testing::answer(first, "wrong 1", true);
  for (const char* pw : {"wrong 2", "wrong 3"}) {
    GtkWindow* d = asking();
    EXPECT_EQ(d, first) << "the tries share one dialog";
    EXPECT_EQ(platform::testing::note(d), "Wrong password. Try again.");
    EXPECT_EQ(platform::testing::typed(d), "") << "the last try is not left in the field";
    platform::testing::answer(d, pw, true);
  }
  EXPECT_EQ(c.wait(), Outcome(Json(false)));
  EXPECT_TRUE(no_dialog());
}

TEST(AppLock, WrongThenRightPasswordVerifies) {
  ASSERT_TRUE(no_dialog());
  Call c = unlock();
  GtkWindow* first = asking();
  // Over the bound: refused in the dialog, which keeps asking.
  platform::testing::answer(first, std::string(platform::kMaxPassword + 1, 'x'), true);
  EXPECT_EQ(platform::testing::note(first), "This password is too long.");
  EXPECT_EQ(platform::testing::typed(first), "");
  platform::testing::answer(asking(), "nope", true);
  GtkWindow* d = asking();
  platform::testing::answer(d, kRight, true);
  EXPECT_EQ(c.wait(), Outcome(Json(true)));
}

// The dialog holds one blocking thread: other commands answer, a second call has its own.
// Types into the dialog with xdotool, then presses a key, while the main loop turns; the exit
// status. (type takes every argument after it as text, so the key is a second run.)
int xdotool(const std::string& text, const std::string& key) {
  auto job = std::async(std::launch::async, [text, key] {
    return std::system(("xdotool search --sync --name '^Unlock Quindrel$' windowactivate --sync "
                        "type --delay 10 '" +
                        text + "' >/dev/null 2>&1 && xdotool key " + key + " >/dev/null 2>&1")
                           .c_str());
  });
  EXPECT_TRUE(turn([&] { return job.wait_for(0s) == std::future_status::ready; }));
  return job.get();
}

void screenshot(const char* name) {
  const char* dir = std::getenv("NQ_SCREENSHOT_DIR");
  if (!dir) return;
  g_app->iterate_until([] { return false; }, 300ms);  // drawn
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                             gdk_window_get_height(root));
  if (!pb) return;
  gdk_pixbuf_save(pb, (std::string(dir) + "/" + name + ".png").c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

// Real key presses: the field has the focus, Return unlocks, Escape cancels.
TEST(AppLock, TypedAtTheKeyboard) {
  struct Case {
    std::string text, key;
    bool verified;
  } cases[] = {{kRight, "Return", true}, {kRight, "Escape", false}, {"wrong", "Escape", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(no_dialog());
    Call call = unlock();
    ASSERT_NE(asking(), nullptr);
    screenshot("lock_dialog");
    ASSERT_EQ(xdotool(c.text, c.key), 0) << c.key;
    EXPECT_EQ(call.wait(), Outcome(Json(c.verified))) << c.key;
  }
}

TEST(AppLock, AnOpenDialogLeavesOtherCommandsAnswering) {
  ASSERT_TRUE(no_dialog());
  Call first = unlock("first");
  GtkWindow* a = asking();
  EXPECT_EQ(Call("app_lock_available", Json::object()).wait(), Outcome(Json(true)));
  Call second = unlock("second");
  GtkWindow* b = asking(2);
  ASSERT_NE(a, b);
  EXPECT_FALSE(first.done());
  platform::testing::answer(b, kRight, true);
  EXPECT_EQ(second.wait(), Outcome(Json(true)));
  platform::testing::answer(a, "", false);
  EXPECT_EQ(first.wait(), Outcome(Json(false)));
}

// The program can end right after an answer, before the dialog's posted close has run: the
// close is dropped and the dialog goes with its parent later, when its handlers must still
// find their state (the sanitizer build sees a use after free otherwise).
TEST(AppLock, ADialogWhoseCloseWasDroppedGoesWithItsParent) {
  ASSERT_TRUE(no_dialog());
  std::mutex mu;
  std::deque<std::function<void()>> posted;
  const Post post = [&](std::function<void()> f) {
    std::lock_guard l(mu);
    posted.push_back(std::move(f));
  };
  auto run_posted = [&] {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard l(mu);
      now.swap(posted);
    }
    for (auto& f : now) f();
  };
  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(parent);
  auto job = std::async(std::launch::async, [&] {
    return platform::verify(post, [parent] { return GTK_WINDOW(parent); }, "Unlock");
  });
  ASSERT_TRUE(turn([&] {
    run_posted();
    return !platform::testing::open_dialogs().empty();
  }));
  platform::testing::answer(platform::testing::open_dialogs().front(), kRight, true);
  ASSERT_TRUE(turn([&] { return job.wait_for(0s) == std::future_status::ready; }));
  const auto verified = job.get();
  ASSERT_TRUE(verified.has_value()) << verified.error().detail;
  EXPECT_TRUE(*verified);
  {
    std::lock_guard l(mu);
    posted.clear();  // as the loop does once it is gone
  }
  ASSERT_EQ(platform::testing::open_dialogs().size(), 1u);
  gtk_widget_destroy(parent);
  EXPECT_TRUE(platform::testing::open_dialogs().empty());
}

TEST(AppLock, ACallFromAWindowThatIsNotOpenFailsWithTheFrameworkText) {
  quindrel_desktop::commands::Incoming c;
  c.name = "app_unlock";
  c.window = "elsewhere";
  c.body = Json{{"reason", "x"}};
  auto got = std::make_shared<std::optional<Outcome>>();
  g_app->dispatcher().dispatch(std::move(c), quindrel_desktop::commands::Responder(
                                                 "app_unlock", [got](Outcome o) { *got = o; }));
  ASSERT_TRUE(turn([&] { return got->has_value(); }));
  EXPECT_EQ(**got, Outcome(std::unexpected(Json("the window \"elsewhere\" is not open"))));
}

TEST(AppLock, ReasonIsCutAtAWholeCharacter) {
  const std::string e = "\xc3\xa9";  // two bytes
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {{"abc", 3, "abc"},
               {"abcd", 3, "abc"},
               {"a" + e, 2, "a"},
               {"a" + e, 3, "a" + e},
               {std::string(2000, 'x'), platform::kMaxReason, std::string(1024, 'x')}};
  for (const auto& c : cases) EXPECT_EQ(platform::cut_utf8(c.in, c.max), c.out) << c.in;
}

// A service that names a missing module: PAM's own failure, in our text form. Runs in a
// child, whose pam_wrapper reads the broken service folder.
TEST(AppLock, AServiceWithAMissingModuleFailsWithThePamText) {
  std::string out = (fs::path(g_wrap.folder) / "child.out").string();
  std::string cmd =
      "env -u NQ_PAM_DIR -u LD_PRELOAD -u PAM_WRAPPER -u PAM_WRAPPER_SERVICE_DIR "
      "NQ_PAM_BROKEN=1 /proc/" +
      std::to_string(::getpid()) +
      "/exe --gtest_also_run_disabled_tests "
      "--gtest_filter=Broken.DISABLED_UnlockFails > " +
      out + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream in(out);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << log;
  EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
}

// A sign-in that never asks for a password cannot be the lock's: one that lets anyone in
// (an empty password) protects nothing, one that always refuses (a locked account) would
// shut the person out. Each runs in a child over its own service folder.
TEST(AppLock, IsNotOfferedWhereTheSignInAsksNoPassword) {
  for (const char* module : {"pam_permit.so", "pam_deny.so"}) {
    std::string out = (fs::path(g_wrap.folder) / "unasked.out").string();
    std::string cmd =
        "env -u NQ_PAM_DIR -u LD_PRELOAD -u PAM_WRAPPER -u PAM_WRAPPER_SERVICE_DIR "
        "NQ_PAM_UNASKED=" + std::string(module) + " /proc/" + std::to_string(::getpid()) +
        "/exe --gtest_also_run_disabled_tests --gtest_filter=Unasked.DISABLED_NotAvailable > " +
        out + " 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream in(out);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << module << "\n" << log;
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << module << "\n" << log;
  }
}

TEST(Unasked, DISABLED_NotAvailable) { EXPECT_FALSE(platform::available(true)); }

TEST(Broken, DISABLED_UnlockFails) {
  Outcome got = unlock().wait();
  ASSERT_FALSE(got.has_value());
  const std::string text = got.error().get<std::string>();
  EXPECT_EQ(text, "Module is unknown (PAM 28)");
  EXPECT_TRUE(platform::testing::open_dialogs().empty());
}

}  // namespace
}  // namespace quindrel_desktop::lock
