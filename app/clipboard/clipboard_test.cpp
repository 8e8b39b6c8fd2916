// The secret clipboard on a private Xvfb: xclip reads the selection and its targets and takes
// it over, as another program would; the two minutes pass on manual timers.
#include "app/clipboard/clipboard.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <future>
#include <thread>

#include "tests/fixtures/desktop_session.h"

namespace quindrel_desktop::protocol {
const AssetSet& test_page_assets();
}  // namespace quindrel_desktop::protocol

namespace quindrel_desktop::clipboard {
namespace {

namespace fw = quindrel_desktop::framework;
using namespace std::chrono_literals;
using quindrel_desktop::commands::Json;
using quindrel_desktop::commands::Outcome;

nq::testing::DesktopSession* g_session = nullptr;
std::unique_ptr<fw::App> g_app;
std::shared_ptr<quindrel::runtime::ManualTimers> g_timers;

struct Env : ::testing::Environment {
  void SetUp() override {
    g_session = new nq::testing::DesktopSession();
    g_timers = std::make_shared<quindrel::runtime::ManualTimers>();
    fw::AppOptions o;
    o.assets = &quindrel_desktop::protocol::test_page_assets();
    o.unique = false;
    o.sandbox = false;
    o.runtime.timers = g_timers;
    g_app = std::make_unique<fw::App>(o);
    register_commands(*g_app);
    g_app->start();
    testing::keep(true);
  }
  void TearDown() override {
    testing::keep(false);
    g_app.reset();
    delete g_session;
  }
};
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

bool turn(const std::function<bool()>& done) { return g_app->iterate_until(done, 10s); }

Outcome copy(const std::string& text) {
  auto got = std::make_shared<std::optional<Outcome>>();
  auto mu = std::make_shared<std::mutex>();
  quindrel_desktop::commands::Incoming c;
  c.name = "copy_secret";
  c.window = "main";
  c.body = Json{{"text", text}};
  g_app->dispatcher().dispatch(std::move(c),
                               quindrel_desktop::commands::Responder("copy_secret", [=](Outcome o) {
                                 std::lock_guard l(*mu);
                                 *got = std::move(o);
                               }));
  EXPECT_TRUE(turn([&] {
    std::lock_guard l(*mu);
    return got->has_value();
  }));
  std::lock_guard l(*mu);
  return got->value_or(std::unexpected(Json("no answer")));
}

// xclip's view of the selection: what it printed, or nothing when it found no owner or target.
std::optional<std::string> xclip_out(const std::string& target = "UTF8_STRING") {
  auto job = std::async(std::launch::async, [target] {
    std::string cmd = "xclip -selection clipboard -o -t '" + target + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int rc = ::pclose(p);
    return rc == 0 ? std::optional<std::string>(out) : std::nullopt;
  });
  // Our selection is served from this loop while xclip asks.
  EXPECT_TRUE(turn([&] { return job.wait_for(0s) == std::future_status::ready; }));
  return job.get();
}

// Another program takes the selection with its own text until it is stopped.
struct XclipOwner {
  pid_t pid = -1;
  explicit XclipOwner(const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("xclip"),     const_cast<char*>("-selection"),
                    const_cast<char*>("clipboard"), const_cast<char*>("-i"),
                    const_cast<char*>("-quiet"),    nullptr};
    ::posix_spawnp(&pid, "xclip", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
  }
  ~XclipOwner() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

std::shared_ptr<const Held> held(size_t i) {
  auto all = testing::kept();
  return i < all.size() ? all[i] : nullptr;
}
// The held buffer's clearing check has run and let it go (only the test's lists hold it).
bool checked(size_t i) {
  return turn([i] {
    auto all = testing::kept();
    return i < all.size() && all[i].use_count() == 2;
  });
}

// Each test starts with no secret of ours waiting and a fresh list of held buffers.
class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::keep(false);
    testing::keep(true);
  }
  // Moves manual time on once the next n clearing checks are asleep.
  void pass(std::chrono::seconds d, size_t sleepers) {
    ASSERT_TRUE(g_timers->wait_for_sleepers(sleepers));
    g_timers->advance(d);
  }
};

TEST_F(Clipboard, ServesTheTextWithTheHintAndClearsItAfterTwoMinutes) {
  const std::string code = "K7Q2-M9XD-4HJR-T6WP-B3NC-8FZV";
  ASSERT_EQ(copy(code), Outcome(Json(nullptr)));
  EXPECT_EQ(xclip_out(), code);
  EXPECT_EQ(xclip_out("STRING"), code);
  EXPECT_EQ(xclip_out(kHintTarget), kHintValue);
  const auto targets = xclip_out("TARGETS").value_or("");
  for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", kHintTarget})
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;

  pass(kClearAfter - 1s, 1);
  EXPECT_EQ(xclip_out(), code);
  EXPECT_FALSE(held(0)->zeroed());
  g_timers->advance(1s);
  ASSERT_TRUE(checked(0));
  EXPECT_EQ(xclip_out(), std::nullopt);
  EXPECT_TRUE(held(0)->zeroed());
}

TEST_F(Clipboard, ATextPutThereMeanwhileIsLeftAloneAndOurCopyWipedAtOnce) {
  ASSERT_EQ(copy("backup secret"), Outcome(Json(nullptr)));
  XclipOwner other("the user's own text");
  ASSERT_TRUE(turn([] { return held(0)->zeroed(); }));  // lost the selection: wiped now
  pass(kClearAfter, 1);
  ASSERT_TRUE(checked(0));
  EXPECT_EQ(xclip_out(), "the user's own text");
}

TEST_F(Clipboard, AnEmptyTextCopiesAndClears) {
  ASSERT_EQ(copy(""), Outcome(Json(nullptr)));
  EXPECT_EQ(xclip_out(), "");
  pass(kClearAfter, 1);
  ASSERT_TRUE(checked(0));
  EXPECT_EQ(xclip_out(), std::nullopt);
}

// A then B within two minutes: A's check leaves B, B's own check clears it.
TEST_F(Clipboard, EachCopyHasItsOwnCheck) {
  ASSERT_EQ(copy("secret A"), Outcome(Json(nullptr)));
  pass(60s, 1);
  ASSERT_EQ(copy("secret B"), Outcome(Json(nullptr)));
  EXPECT_TRUE(held(0)->zeroed());  // replaced by B
  pass(60s, 2);
  ASSERT_TRUE(checked(0));
  EXPECT_EQ(xclip_out(), "secret B");
  EXPECT_FALSE(held(1)->zeroed());
  pass(60s, 1);
  ASSERT_TRUE(checked(1));
  EXPECT_EQ(xclip_out(), std::nullopt);
  EXPECT_TRUE(held(1)->zeroed());
}

TEST_F(Clipboard, TextsOverTheBoundAreRefused) {
  EXPECT_EQ(copy(std::string(kMaxSecret + 1, 'x')),
            Outcome(std::unexpected(Json(std::string(kTooLong)))));
  EXPECT_TRUE(testing::kept().empty());
  ASSERT_EQ(copy(std::string(kMaxSecret, 'y')), Outcome(Json(nullptr)));
  EXPECT_EQ(xclip_out(), std::string(kMaxSecret, 'y'));
  pass(kClearAfter, 1);
  ASSERT_TRUE(checked(0));
}

}  // namespace
}  // namespace quindrel_desktop::clipboard
