#include "native/id/atomic_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "native/id/atomic_file_seams.h"
#include "native/id/folder_sync.h"
#include "tests/support/temp_dir.h"

namespace nq::id {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class AtomicFile : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  nq::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(AtomicFile, ReplacesTargetPrivatelyAndLeavesNoTemporary) {
  const std::string path = at("id");
  std::string error;
  // A leftover world-readable temporary file must not lend its mode to the new file.
  { std::ofstream(path + ".tmp") << "old pending"; }
  fs::permissions(path + ".tmp", fs::perms::all);
  mode_t old_mask = ::umask(0);
  bool ok = write_file_atomically(path, bytes("first"), error);
  ::umask(old_mask);
  ASSERT_TRUE(ok) << error;
  ASSERT_TRUE(write_file_atomically(path, bytes("second"), error)) << error;
  EXPECT_EQ(slurp(path), "second");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(error.empty()) << "error text is written only on failure";

  ASSERT_TRUE(write_file_atomically(path, {}, error));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(AtomicFile, FailedRenameKeepsTargetAndRemovesTemporary) {
  // A non-empty folder cannot be replaced by a file.
  const std::string path = at("target");
  fs::create_directory(path);
  { std::ofstream(path + "/keep") << "kept"; }
  std::string error;
  EXPECT_FALSE(write_file_atomically(path, bytes("new"), error));
  EXPECT_EQ(error, "could not move " + path + ".tmp into place");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(slurp(path + "/keep"), "kept");
}

TEST_F(AtomicFile, UnopenablePathsGiveTheOpenSentence) {
  const std::string missing_dir = at("no/such/file");
  const std::string bad_utf8 = at("bad\xFF");
  for (const std::string& p : {missing_dir, bad_utf8, std::string()}) {
    std::string error;
    EXPECT_FALSE(write_file_atomically(p, bytes("x"), error));
    EXPECT_EQ(error, "could not open " + p + ".tmp for writing");
  }
  EXPECT_FALSE(fs::exists(bad_utf8 + ".tmp"));
}

TEST_F(AtomicFile, ShortWriteRemovesTemporaryAndKeepsTarget) {
  const std::string path = at("big");
  std::string error;
  ASSERT_TRUE(write_file_atomically(path, bytes("old"), error));
  // A file-size limit makes the kernel refuse the rest of the write.
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool ok = write_file_atomically(path, std::vector<uint8_t>(5000, 'z'), error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "short write to " + path + ".tmp");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(slurp(path), "old");
}

// The temporary file's data may not be on disk: the old file must stay.
TEST_F(AtomicFile, FailedSyncOfTheTemporaryKeepsTargetAndRemovesIt) {
  const std::string path = at("id");
  std::string error;
  ASSERT_TRUE(write_file_atomically(path, bytes("old"), error));
  struct FailFileSyncs {
    FailFileSyncs() {
      seams::sync_fd = [](int fd) {
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
          errno = EIO;
          return -1;
        }
        return ::fsync(fd);
      };
    }
    ~FailFileSyncs() { seams::sync_fd = ::fsync; }
  } fail;
  EXPECT_FALSE(write_file_atomically(path, bytes("new"), error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(slurp(path), "old");
}

TEST_F(AtomicFile, ReadTellsAbsentFromUnreadable) {
  std::vector<uint8_t> out = bytes("untouched");
  EXPECT_EQ(read_whole_file(at("missing"), out), ReadOutcome::kAbsent);
  EXPECT_EQ(read_whole_file("", out), ReadOutcome::kAbsent);

  // Exists but cannot be read: a folder (read fails) and a link loop (open fails).
  fs::create_directory(at("folder"));
  EXPECT_EQ(read_whole_file(at("folder"), out), ReadOutcome::kFailed);
  fs::create_symlink(at("loop"), at("loop"));
  EXPECT_EQ(read_whole_file(at("loop"), out), ReadOutcome::kFailed);
  EXPECT_EQ(out, bytes("untouched"));

  std::string big(10000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  { std::ofstream(at("big"), std::ios::binary) << big; }
  ASSERT_EQ(read_whole_file(at("big"), out), ReadOutcome::kRead);
  EXPECT_EQ(out, bytes(big));
}

}  // namespace
}  // namespace nq::id

// ---- Folder sync failures (the library's sync_folder replaced at link time) ----

namespace nq::id {
namespace {
std::atomic<int> g_folder_syncs{0};
std::atomic<bool> g_fail_folder_sync{false};
}  // namespace

// This test program's stand-in for native/id/folder_sync.cpp: the linker takes it
// before the library's, so every folder sync of these tests passes through here.
int sync_folder(int fd) {
  ++g_folder_syncs;
  if (g_fail_folder_sync) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

namespace {

// Once the rename is done the new file is in place: a folder that cannot be synced
// afterwards does not turn that into a failure.
TEST_F(AtomicFile, FolderSyncFailureAfterTheRenameIsSuccess) {
  const std::string path = at("id");
  std::string error;
  ASSERT_TRUE(write_file_atomically(path, bytes("old"), error)) << error;
  g_folder_syncs = 0;
  g_fail_folder_sync = true;
  const bool written = write_file_atomically(path, bytes("new"), error);
  { std::ofstream(path + ".tmp") << "pending"; }
  const bool completed = complete_pending_write(path, error);
  g_fail_folder_sync = false;
  EXPECT_EQ(g_folder_syncs, 2) << "the stand-in was not called: the seam is not linked";
  EXPECT_TRUE(written) << error;
  EXPECT_TRUE(completed) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(slurp(path), "pending");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

}  // namespace
}  // namespace nq::id
