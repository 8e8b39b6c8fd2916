/*
 * Runs the replacing write on real files in temporary folders and checks the target's content and
 * permissions, the step reported on failure and what is left in the folder. Failures come from
 * real conditions, such as a missing folder or a file size limit, and not from mocks. The closing
 * test forks a writer and kills it to show that the target is whole wherever the write stops.
 */
#include "quindrel/files/atomic_write.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using quindrel::files::Failure;
using quindrel::files::write_atomically;

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

}  // namespace

TEST(AtomicWrite, ReplacesTheWholeFileAndLeavesNoTemporary) {
  nq::testing::TempDir dir;
  const auto target = dir / "settings.json";
  // Longer than the new content, so bytes left over from writing in place would show up.
  put(target, "old content that is longer than the new one");
  // The temporary is created with O_EXCL, so this leftover would make the write fail if it were
  // not unlinked first.
  put(dir / "settings.json.tmp", "left behind by a crash");

  ASSERT_TRUE(write_atomically(target, bytes("new")));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  EXPECT_EQ(quindrel::files::temporary_path(dir / "a.vault.prev"), dir / "a.vault.prev.tmp");

  // With no bytes the write loop does not run, yet the empty temporary still replaces the target.
  ASSERT_TRUE(write_atomically(target, {}));
  EXPECT_EQ(slurp(target), "");
}

// Whatever sits at the temporary's path is removed, never written through: a link there
// must not truncate or fill the file it points at.
TEST(AtomicWrite, AStaleTemporaryIsReplacedNotFollowed) {
  nq::testing::TempDir dir;
  const auto target = dir / "settings.json";
  const auto victim = dir / "victim";
  put(victim, "someone else's file");
  fs::create_symlink(victim, target.string() + ".tmp");
  ASSERT_TRUE(write_atomically(target, bytes("new")));
  EXPECT_EQ(slurp(victim), "someone else's file");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// What it writes holds secrets (vault, settings): only the owner may read it, whatever
// the process's umask and whatever the file it replaces allowed.
TEST(AtomicWrite, TheFileIsTheOwnersAlone) {
  nq::testing::TempDir dir;
  const auto target = dir / "identity.vault";
  put(target, "old");
  // The old file is open to everyone, which shows that the new one does not inherit its mode: the
  // rename puts a newly created file in its place.
  fs::permissions(target, fs::perms::all);
  // A umask of 0 masks nothing, so the mode comes from the open call alone. It applies to the
  // whole process and is therefore restored before the first assertion can leave the test.
  const mode_t before = ::umask(0);
  const auto written = write_atomically(target, bytes("new"));
  ::umask(before);
  ASSERT_TRUE(written);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AtomicWrite, AFailedStepKeepsTheOldTargetAndRemovesTheTemporary) {
  struct Case {
    const char* name;
    // Runs after the target was written with "old" and sets up the condition that makes the step
    // fail.
    std::function<void(const fs::path& target)> arrange;
    Failure kind;
    bool temporary_is_ours;  // the fault itself is a file at the temporary's path
  };
  const Case cases[] = {
      {"missing folder", [](const fs::path& t) { fs::remove_all(t.parent_path()); }, Failure::Open,
       false},
      {"temporary name taken by a folder",
       [](const fs::path& t) { fs::create_directories(fs::path(t.string() + ".tmp") / "x"); },
       Failure::Open, true},
      {"file size limit",
       [](const fs::path&) {
         // The new content is 11 bytes: at most 4 can be written before the limit stops the next
         // write, so a partly filled temporary has to be removed.
         const rlimit small{4, RLIM_INFINITY};
         setrlimit(RLIMIT_FSIZE, &small);
       },
       Failure::Write, false},
      {"target is a folder",
       [](const fs::path& t) {
         // Every step before the rename succeeds, but a file cannot be renamed over a folder. The
         // entry inside lets the test see that the folder was left alone.
         fs::remove(t);
         fs::create_directories(t / "inside");
       },
       Failure::Rename, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nq::testing::TempDir dir;
    const auto folder = dir / "data";
    const auto target = folder / "settings.json";
    fs::create_directories(folder);
    put(target, "old");
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_IGN);  // over the limit, write fails with EFBIG instead
    c.arrange(target);
    // Asked after arrange, because two of the cases remove the old file and then have no content
    // to compare.
    const bool had_target = fs::is_regular_file(target);
    auto r = write_atomically(target, bytes("new content"));
    // The limit holds for the whole process, so it is lifted before an assertion can return and
    // before the next case writes its files.
    setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_FALSE(r.error().detail.empty());
    if (had_target) {
      EXPECT_EQ(slurp(target), "old");
    }
    if (fs::is_directory(target)) {
      EXPECT_TRUE(fs::exists(target / "inside"));
    }
    if (!c.temporary_is_ours) {
      // symlink_status does not follow links, so even a dangling link at this path would count as
      // left behind.
      EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".tmp")));
    }
  }
}

// A child rewrites the file without pause and is killed at a random moment, again and again
// (after zero, one or two whole writes, then somewhere inside the next): the target must
// always hold one whole version.
TEST(AtomicWrite, KillNineMidWriteLeavesTheOldOrTheNewContent) {
  nq::testing::TempDir dir;
  const auto target = dir / "vault";
  // The versions share no byte value and differ in length, 300,000 against 200,003, and the second
  // has its own ending, so a mixed or cut file equals neither.
  const std::string a(300'000, 'a');
  const std::string b = std::string(200'000, 'b') + "end";
  ASSERT_TRUE(write_atomically(target, bytes(a)));
  // The fixed seed repeats the chosen counts and delays, though the exact point of the kill still
  // depends on scheduling.
  std::mt19937 rng(1234);
  for (int round = 0; round < 60; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves only through _exit or the kill, so it does not run the parent's cleanup,
    // which would delete the shared folder.
    if (pid == 0) {
      ::close(progress[0]);
      const auto va = bytes(a), vb = bytes(b);
      for (unsigned i = 0;; ++i) {
        if (!write_atomically(target, (i & 1) ? va : vb)) ::_exit(3);
        const char done = 1;
        if (::write(progress[1], &done, 1) != 1) ::_exit(4);
      }
    }
    ::close(progress[1]);
    // Waits for zero to two finished writes, one byte each. The parent has closed its own write
    // end, so a child that died early gives end of file here instead of a hang.
    for (unsigned whole = rng() % 3; whole > 0; --whole) {
      char c;
      ASSERT_EQ(::read(progress[0], &c, 1), 1) << "the writer failed on its own";
    }
    ::usleep(rng() % 3000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(progress[0]);
    // An exit with code 3 or 4 is no signal, so a failed write in the child is not mistaken for
    // the kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
    // Only the target is examined: a temporary left by the killed child is unlinked by the next
    // round's first write.
    const std::string now = slurp(target);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
}
