#include "app/people/placing/placing.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quindrel_desktop::people {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PlacingFreeName, SearchesFromTheBottomAndCountsEveryEntry) {
  struct Case {
    const char* what;
    std::vector<std::string> files, dirs, dangling;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty folder", {}, {}, {}, "x-1.zip"},
      {"plain taken", {"x-1.zip"}, {}, {}, "x-1-2.zip"},
      {"plain and -2 taken", {"x-1.zip", "x-1-2.zip"}, {}, {}, "x-1-3.zip"},
      {"gap at -2", {"x-1.zip", "x-1-3.zip"}, {}, {}, "x-1-2.zip"},
      {"only -2 taken", {"x-1-2.zip"}, {}, {}, "x-1.zip"},
      {"a directory of that name", {}, {"x-1.zip"}, {}, "x-1-2.zip"},
      {"a dangling link of that name", {}, {}, {"x-1.zip"}, "x-1-2.zip"},
      {"other extensions do not count", {"x-1.backup", "x-1"}, {}, {}, "x-1.zip"},
  };
  for (const Case& c : cases) {
    nq::testing::TempDir dir;
    for (const auto& f : c.files) std::ofstream(dir / f) << "x";
    for (const auto& d : c.dirs) fs::create_directory(dir / d);
    for (const auto& l : c.dangling) fs::create_symlink(dir / "nowhere", dir / l);
    EXPECT_EQ(free_name(dir.path(), "x-1", "zip"), dir / c.want) << c.what;
  }
}

TEST(PlacingToday, IsTheUtcCivilDate) {
  struct Case {
    int64_t wall_ms;
    const char* want;
  };
  const Case cases[] = {
      {0, "1970-01-01"},
      {-1, "1970-01-01"},                    // a clock before 1970
      {-86'400'000LL * 400, "1970-01-01"},   // far before
      {1'797'249'600'000, "2026-12-14"},     // 14 December 2026, 12:00 UTC
      {1'798'759'800'000, "2026-12-31"},     // 31 December 2026, 23:30 UTC
      {1'798'761'600'000, "2027-01-01"},     // the next midnight
      {1'709'208'000'000, "2024-02-29"},     // a leap day
      {951'782'400'000, "2000-02-29"},       // the 400-year leap day
      {253'402'300'799'000, "9999-12-31"},
      {253'402'300'800'000, "10000-01-01"},  // at least four digits, more when needed
  };
  for (const Case& c : cases) EXPECT_EQ(today(c.wall_ms), c.want) << c.wall_ms;
}

TEST(PlacingWriteNew, SecondExportTakesTheNextNameAndNothingIsReplaced) {
  nq::testing::TempDir dir;
  const auto a = write_new(dir.path(), "quindrel-identity-2026-12-14", "zip", bytes_of("first"));
  const auto b = write_new(dir.path(), "quindrel-identity-2026-12-14", "zip", bytes_of("second"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, dir / "quindrel-identity-2026-12-14.zip");
  EXPECT_EQ(*b, dir / "quindrel-identity-2026-12-14-2.zip");
  EXPECT_EQ(read_all(*a), "first");
  EXPECT_EQ(read_all(*b), "second");
}

TEST(PlacingWriteNew, WritersAtOnceEachGetAFileOfTheirOwn) {
  nq::testing::TempDir dir;
  constexpr int kWriters = 12;
  std::vector<fs::path> paths(kWriters);
  std::vector<std::string> bodies(kWriters);
  for (int i = 0; i < kWriters; ++i) bodies[i] = std::to_string(i) + std::string(100'000, 'x');
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      auto p = write_new(dir.path(), "same", "zip", bytes_of(bodies[i]));
      if (p) paths[i] = *p;
    });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), size_t{kWriters});
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_FALSE(paths[i].empty()) << i;
    EXPECT_TRUE(read_all(paths[i]) == bodies[i]) << i;
  }
}

TEST(PlacingWriteNew, AFolderThatIsNotThereGivesTheSystemsText) {
  nq::testing::TempDir dir;
  const auto r = write_new(dir / "missing", "a", "zip", bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PlaceFailure::Io);
  EXPECT_EQ(r.error().detail, std::error_code(ENOENT, std::system_category()).message());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A kill at random moments of a writer exporting again and again: every file under an
// export's name is whole; the temporaries it left go at the next start, and nothing else.
TEST(PlacingWriteNew, AKillLeavesTheWholeFileOrNoneAndItsTemporaryGoesAtTheNextStart) {
  nq::testing::TempDir dir;
  std::string body(2'000'000, 'b');
  for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i % 26);
  const auto bytes = bytes_of(body);
  std::srand(static_cast<unsigned>(::getpid()));
  for (int trial = 0; trial < 8; ++trial) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) (void)write_new(dir.path(), "quindrel-backup", "backup", bytes);
    }
    // Until something is being written, then a random moment more.
    while (fs::is_empty(dir.path())) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 20'000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }

  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kPartPrefix)) continue;
    EXPECT_TRUE(read_all(e.path()) == body) << name << " is not whole";

  }
  std::ofstream(dir / "notes.txt") << "mine";
  remove_leftovers(dir.path());
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(kPartPrefix)) << e.path();
  EXPECT_EQ(read_all(dir / "notes.txt"), "mine");
}

// GLib reads HOME and XDG_CONFIG_HOME once per process, and a reload of its folder cache
// keeps a folder that the file no longer names: the cases run in one test, in the order in
// which folders only appear, and in a home of their own.
TEST(PlacingFolder, DownloadsElseDocumentsElseUnknownPath) {
  nq::testing::TempDir home;
  ::setenv("HOME", home.str().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  fs::create_directories(home / ".config");
  const fs::path file = home / ".config" / "user-dirs.dirs";
  auto dirs = [&](const std::string& text) {
    std::ofstream(file) << text;
    g_reload_user_special_dirs_cache();
  };

  // No user-dirs.dirs at all, then one without either folder.
  EXPECT_EQ(export_folder().error().kind, PlaceFailure::NoFolder);
  EXPECT_EQ(export_folder().error().detail, kUnknownPath);
  dirs("XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  EXPECT_EQ(export_folder().error().detail, kUnknownPath);
  dirs("XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  EXPECT_EQ(export_folder().value(), home / "Docs");
  dirs("XDG_DOWNLOAD_DIR=\"$HOME/Hämtningar\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  EXPECT_EQ(export_folder().value(), home / "Hämtningar");
  // Not created and not tested: a folder that is not there is still the answer.
  EXPECT_FALSE(fs::exists(home / "Hämtningar"));
}

}  // namespace
}  // namespace quindrel_desktop::people
