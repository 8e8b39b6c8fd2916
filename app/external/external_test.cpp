// Opening through GIO with a private data folder: one handler entry, whose program records
// its arguments and standard streams, is the default for https and folders; mailto has none.
#include "app/external/external.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace quindrel_desktop::external {
namespace {

namespace fs = std::filesystem;

// One private set of XDG folders serves the whole suite, because GLib reads those variables once.
// A test that launches something calls recorded before its next launch, as that call also removes
// the output file.
class External : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new nq::testing::TempDir();
    const fs::path d = dir_->path();
    fs::create_directories(d / "data" / "applications");
    fs::create_directories(d / "config");
    fs::create_directories(d / "none");
    // GLib reads these once, at its first look at applications.
    ::setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (d / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (d / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (d / "none").c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "", 1);
    // The handler writes its argument count, each argument on a line, then where its three streams
    // point. It writes out.tmp and renames it, so that recorded never finds a half-written file.
    const fs::path rec = d / "record.sh";
    std::ofstream(rec)
        << "#!/bin/sh\nfds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
           "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; echo \"$fds\"; } > \""
        << (d / "out.tmp").string() << "\"\nmv \"" << (d / "out.tmp").string() << "\" \""
        << (d / "out").string() << "\"\n";
    fs::permissions(rec, fs::perms::owner_all);
    // The MIME line covers https and folders only, which leaves mailto without a handler.
    std::ofstream(d / "data" / "applications" / "recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << rec.string()
        << " %U\nMimeType=x-scheme-handler/https;inode/directory;\n";
    std::ofstream(d / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n"
           "inode/directory=recorder.desktop\n";
  }
  static void TearDownTestSuite() { delete dir_; }

  // What the handler recorded, once it ran.
  std::vector<std::string> recorded() {
    const fs::path out = dir_->path() / "out";
    // Waits up to 200 times 25 ms, five seconds; if the handler never ran, the list is empty and
    // the comparison fails.
    for (int i = 0; i < 200 && !fs::exists(out); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Removed so that the next call waits for a new run instead of reading this one again.
    fs::remove(out);
    return lines;
  }
  static nq::testing::TempDir* dir_;
};
nq::testing::TempDir* External::dir_ = nullptr;

TEST_F(External, OpensInTheRegisteredHandlerAsOneTarget) {
  // The blank in the name shows that the path stays one argument.
  const fs::path folder = dir_->path() / "My Folder";
  fs::create_directories(folder);
  ASSERT_TRUE(open(folder.string()));
  // GLib hands a local folder over as its path.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"1", folder.string(), "/dev/null", "/dev/null",
                                                  "/dev/null"}));

  // A shell would split this at the blank, cut it at & and run $(id); the same text must come out.
  ASSERT_TRUE(open("https://example.org/a b?x=1&y=$(id)"));
  const auto got = recorded();
  // The count, the one argument and the three stream targets.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "1");
  EXPECT_EQ(got[1], "https://example.org/a b?x=1&y=$(id)") << "no shell reads the address";
  // Nothing is left to reap.
  int status = 0;
  // -1 means that this process has no child at all, neither running nor ended.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

TEST_F(External, FalseWhenNothingStarts) {
  // mailto passes the scheme check but has no handler here; the others are refused before a
  // handler is looked up.
  for (const char* t : {"mailto:someone@example.org", "ftp://example.org/", "file:///etc/passwd",
                        "relative/path", "", "javascript:alert(1)"})
    EXPECT_FALSE(open(t)) << t;
  EXPECT_FALSE(open((dir_->path() / "missing").string()));
  EXPECT_FALSE(open_sound_settings()) << "no sound panel installed here";
}

TEST(CoreInfo, AnswersWithoutAnEngine) {
  const auto j = core_info("0.1.0");
  EXPECT_EQ(j["version"], "0.1.0");
  EXPECT_TRUE(j["apiVersion"].is_number_integer());
  EXPECT_FALSE(j["crypto"].get<std::string>().empty());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"apiVersion", "crypto", "version"}));
}

}  // namespace
}  // namespace quindrel_desktop::external
