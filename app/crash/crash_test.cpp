/*
 * Checks the crash log by what lands on disk: texts go in through note(), hook() or a real crash,
 * and the files are read back and compared byte by byte. The tests share one process and one data
 * folder, so their order matters: the check of the state before install() has to come ahead of the
 * fixture that installs. That fixture empties the log folder before each of its tests. Crashes
 * happen in forked children that write into the same folder, and the parent then reads what they
 * left. The table for last() uses a folder of its own, as that function takes its path as an
 * argument.
 */
#include "app/crash/crash.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace quindrel_desktop::crash {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

// One data folder for the process: the log path is set once.
const fs::path& data() {
  static nq::testing::TempDir dir;
  return dir.path();
}
fs::path log_file() { return data() / "logs" / "crash.log"; }
fs::path old_file() { return data() / "logs" / "crash.log.old"; }

// A missing file reads as an empty string, so a log that was not written shows up as a failed
// comparison in the caller.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Replaces what the file held and makes its folder first, because the fixture has removed it.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Runs first, before anything installs.
TEST(CrashLog, BeforeInstallNothingIsWritten) {
  // install() has no counterpart that undoes it, so after any Installed test this would fail; a
  // shuffled test order breaks it.
  ASSERT_FALSE(log_path());
  note("too early");
  EXPECT_FALSE(fs::exists(data() / "logs"));
}

class Installed : public ::testing::Test {
 protected:
  // Repeating install() for each test is harmless, as the first path wins and it is the same one
  // here. The folder goes afterwards, so every test starts without a log and the first note has to
  // make the folder again.
  void SetUp() override {
    install(data(), "0.1.0");
    std::error_code ec;
    fs::remove_all(data() / "logs", ec);
  }
};

// The times sit at calendar edges: 951868799 is the last second of 29 February 2000, a leap year,
// while 4107542400 is 1 March 2100, 59 days into a year that has no 29 February. The time before
// the epoch is held at zero.
TEST(CrashLog, StampsAndEntryBytes) {
  struct Case {
    int64_t secs;
    const char* stamp;
  } stamps[] = {{0, "1970-01-01T00:00:00Z"},
                {-5, "1970-01-01T00:00:00Z"},
                {951868799, "2000-02-29T23:59:59Z"},
                {1797361507, "2026-12-15T19:05:07Z"},
                {4107542400, "2100-03-01T00:00:00Z"}};
  for (const auto& c : stamps)
    EXPECT_EQ(stamp(system_clock::time_point(seconds(c.secs))), c.stamp) << c.secs;

  const auto t = system_clock::time_point(seconds(0));
  // Trimming touches the end of the text alone: leading blanks and inner line feeds stay. An empty
  // text still gives stamp, blank and two line feeds, 23 bytes.
  struct Entry {
    std::string text, bytes;
  } entries[] = {
      {"boom", "1970-01-01T00:00:00Z boom\n\n"},
      {"  lead kept\ninner\n\n  \t\r\n", "1970-01-01T00:00:00Z   lead kept\ninner\n\n"},
      {"", "1970-01-01T00:00:00Z \n\n"},
  };
  for (const auto& e : entries) EXPECT_EQ(entry(t, e.text), e.bytes);
  // A long text is cut, never inside a character.
  const std::string long_text(kNoteMax - 1, 'a');
  // The two-byte character would straddle the limit of 65536, so the cut falls back to 65535
  // bytes. With 21 for stamp and blank and 2 for the closing line feeds, the entry has 65558.
  EXPECT_EQ(entry(t, long_text + "\xC3\xA9" + "tail").size(), 21 + kNoteMax - 1 + 2);
}

// The log may hold what a peer sent: only its owner reads it.
constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

TEST_F(Installed, FirstNoteMakesTheFolderAndAppends) {
  note("first  \n");
  note("second");
  const std::string s = read(log_file());
  EXPECT_TRUE(std::regex_match(
      s,
      std::regex(
          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ first\n\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ second\n\n)")))
      << s;
  EXPECT_EQ(fs::status(log_file()).permissions() & fs::perms::all, kOwnerOnly);
}

TEST_F(Installed, RotatesOnlyAboveTheLimit) {
  // At 524288 bytes the log stays and grows to 524315; at 524289 it is moved over the old file and
  // a new log starts. An entry for "next" is 20 + 1 + 4 + 2 = 27 bytes, and the 16 is the length
  // of "older generation".
  for (size_t size : {kRotateAbove, kRotateAbove + 1}) {
    SCOPED_TRACE(size);
    write(log_file(), std::string(size, 'x'));
    write(old_file(), "older generation");
    note("next");
    const bool rotated = size > kRotateAbove;
    EXPECT_EQ(fs::file_size(old_file()), rotated ? size : 16u);
    EXPECT_EQ(fs::file_size(log_file()), (rotated ? 0 : size) + 27);
    if (rotated) {
      // Checked after a rotation alone, since otherwise the log is still the file that write()
      // made with default permissions.
      EXPECT_EQ(fs::status(log_file()).permissions() & fs::perms::all, kOwnerOnly);
    }
  }
}

TEST_F(Installed, TwoThreadsRotatingNeverLoseTheOldGeneration) {
  // The size check and the move must act as one step. If both threads saw the large file and both
  // moved it, the second move would put a 24-byte log over the old generation. Repeated rounds
  // give the race a chance to show.
  for (int round = 0; round < 100; ++round) {
    write(log_file(), std::string(kRotateAbove + 1, 'x'));
    std::thread a([] { note("a"); }), b([] { note("b"); });
    a.join();
    b.join();
    ASSERT_EQ(fs::file_size(old_file()), kRotateAbove + 1) << "round " << round;
    ASSERT_EQ(fs::file_size(log_file()), 2 * 24u);
  }
}

TEST_F(Installed, FatalTexts) {
  EXPECT_EQ(fatal_text("0.1.0", "unnamed", std::make_exception_ptr(42)),
            "quindrel 0.1.0 panicked in thread 'unnamed' at unknown:0: (no message)");
  EXPECT_EQ(fatal_text("0.1.0", "main", std::make_exception_ptr(std::runtime_error("bad"))),
            "quindrel 0.1.0 panicked in thread 'main' at unknown:0: bad");
  std::exception_ptr located;
  // The default argument of fatal() takes the location of the call, which stands two lines below
  // this one.
  const unsigned line = __LINE__ + 2;
  try {
    fatal("the store is gone");
  } catch (...) {
    located = std::current_exception();
  }
  EXPECT_EQ(fatal_text("0.1.0", "inbox", located),
            "quindrel 0.1.0 panicked in thread 'inbox' at " __FILE__ ":" + std::to_string(line) +
                ": the store is gone");

  // The hook names our threads and puts the stack trace on the next line.
  std::thread([] {
    name_thread("inbox");
    hook(std::make_exception_ptr(std::runtime_error("x")));
  }).join();
  std::thread([] { hook(nullptr); }).join();
  const std::string s = read(log_file());
  EXPECT_NE(s.find(" quindrel 0.1.0 panicked in thread 'inbox' at unknown:0: x\n"),
            std::string::npos);
  const auto second = s.find(" panicked in thread 'unnamed' at unknown:0: (no message)\n");
  ASSERT_NE(second, std::string::npos);
  const auto trace = s.substr(s.find('\n', second) + 1);
  EXPECT_GT(trace.find("\n\n"), 0u) << "a stack trace follows";
  // The search starts at size - 3 to pass over the line feeds that close the last entry, so it
  // finds those that close the one before; the 20 characters after them are the last entry's
  // stamp.
  EXPECT_EQ(last(data()),
            s.substr(s.rfind("\n\n", s.size() - 3) + 2, 20) +
                " quindrel 0.1.0 panicked in thread 'unnamed' at unknown:0: (no message)");
}

TEST(CrashLast, Table) {
  nq::testing::TempDir dir;
  const auto file = dir.path() / "logs" / "crash.log";
  const std::string a = "2026-01-02T03:04:05Z ";
  // No bytes at all means that no file is made, which differs from an empty file; both must give
  // no line.
  struct Case {
    std::optional<std::string> bytes;
    std::optional<std::string> last;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \n\n\t \n", std::nullopt},
      {a + "one\n\n", a + "one"},
      {a + "one\n\n" + a + "two lines\r\nsecond\n\n", a + "two lines"},
      // The last entry holds a blank line: its stamp line is still found.
      {a + "one\n\n" + a + "head\n\ninner after a blank\n\n", a + "head"},
      {std::string("\xFF\xFE") + "\n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(dir.path() / "logs", ec);
    if (c.bytes) write(file, *c.bytes);
    EXPECT_EQ(last(dir.path()), c.last) << (c.bytes ? *c.bytes : "<no file>");
  }
  // Only the tail is read.
  write(file, a + "early\n\n" + std::string(kLastMax, 'y') + "\n\n" + a + "late\n\n");
  // The closing part is 2 + 21 + 4 + 2 = 29 bytes, so a tail of 1048576 bytes begins inside the
  // run of 'y', past the early entry.
  EXPECT_EQ(last(dir.path()), a + "late");
}

// Recurses until the stack runs out; the volatile limit keeps the compiler from seeing it.
volatile int g_depth_limit = 1 << 30;
// Reading pad after the inner call keeps this from becoming a loop: each level holds its kilobyte,
// so a stack of 8 MiB ends before 8192 levels.
[[gnu::noinline]] int deep(int n) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(n);
  if (n > g_depth_limit) return 0;
  return deep(n + 1) + pad[0];
}

// Each fatal signal, and a throw that reaches a thread's edge, leave exactly one entry.
TEST_F(Installed, FatalErrorsLeaveOneEntry) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps this process's data folder
  struct Case {
    int sig;
    const char* text;
  } cases[] = {{SIGSEGV, "SIGSEGV"},
               {SIGBUS, "SIGBUS"},
               {SIGFPE, "SIGFPE"},
               {SIGILL, "SIGILL"},
               {SIGABRT, "SIGABRT"}};
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(data() / "logs", ec);
    fs::create_directories(data() / "logs");
    EXPECT_EXIT(
        {
          install(data(), "0.1.0");
          ::raise(c.sig);
        },
        ::testing::KilledBySignal(c.sig), "");
    const std::string s = read(log_file());
    EXPECT_NE(s.find(std::string(" panicked in thread 'main' at unknown:0: ") + c.text + "\n"),
              std::string::npos)
        << s;
    // The first blank line being the last two bytes proves a single entry, and also that its stack
    // trace holds no blank line.
    EXPECT_EQ(s.find("\n\n"), s.size() - 2) << "one entry: " << s;
  }
  // A stack overflow is noted from the handler's own stack.
  std::error_code ec;
  fs::remove_all(data() / "logs", ec);
  // No install() in this child: the fork inherits the handlers that SetUp() put in place.
  EXPECT_EXIT(deep(0), ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_NE(read(log_file()).find("' at unknown:0: SIGSEGV\n"), std::string::npos);

  fs::remove_all(data() / "logs", ec);
  EXPECT_EXIT(
      {
        install(data(), "0.1.0");
        std::thread([] {
          name_thread("worker");
          throw std::runtime_error("lost at the edge");
        }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const std::string s = read(log_file());
  EXPECT_NE(s.find(" panicked in thread 'worker' at unknown:0: lost at the edge\n"),
            std::string::npos)
      << s;
  // The uncaught throw goes through std::terminate, which notes it and then aborts; the SIGABRT
  // handler must see that an entry exists already.
  EXPECT_EQ(s.find("\n\n"), s.size() - 2) << "the abort adds no entry: " << s;
}

}  // namespace
}  // namespace quindrel_desktop::crash
