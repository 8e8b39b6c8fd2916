/*
 * Checks the autostart entry by writing real files and reading them back through GLib, the way a
 * desktop would. The fixture points XDG_CONFIG_HOME at a temporary folder, so set and entry_path
 * never touch the user's own configuration. The tests cover replacing and removing an entry, the
 * special treatment of build folders, and the error kind and text when the file system refuses.
 */
#include "app/autostart/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace quindrel_desktop::autostart {
namespace {

namespace fs = std::filesystem;

// What GLib makes of the entry's Exec value: the arguments a launcher would run.
std::vector<std::string> exec_of(const fs::path& entry) {
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    // Reading the string undoes the key file's escapes and g_shell_parse_argv then undoes the
    // quoting, the reverse of the order in which exec_argument applies them.
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
      for (gchar** a = argv; *a; ++a) {
        std::string s = *a, unescaped;  // "%%" is a literal "%" once launched
        for (size_t i = 0; i < s.size(); ++i) {
          unescaped += s[i];
          // Skips the second sign of a pair, so "50%%" reads back as "50%".
          if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
        }
        out.push_back(unescaped);
      }
      g_strfreev(argv);
    }
    g_free(exec);
  }
  g_key_file_free(kf);
  return out;
}

class Autostart : public ::testing::Test {
 protected:
  // Runs before each test body, since entry_path reads the variable anew on every call.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1); }
  nq::testing::TempDir dir_;
};

TEST_F(Autostart, OnTwiceLeavesOneEntryForTheCurrentPath) {
  const fs::path entry = dir_.path() / "autostart" / "com.quindrel.desktop.desktop";
  EXPECT_EQ(entry_path(), entry);
  const fs::path old_exe = "/opt/old/quindrel";
  // A real program: GLib drops an entry whose program is not there.
  const fs::path exe = dir_.path() / "a b" / "it's \"here\" $HOME `x` back\\slash" / "quindrel";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "#!/bin/sh\n";
  fs::permissions(exe, fs::perms::owner_all);
  ASSERT_TRUE(set(true, old_exe));
  // The second call has to replace the first entry: the check below expects only the new path,
  // with its spaces, quotes, dollar sign, backticks and backslash intact.
  ASSERT_TRUE(set(true, exe));
  EXPECT_EQ(exec_of(entry), (std::vector<std::string>{exe.string(), "--hidden"}));
  size_t files = 0;
  // The comma expression adds one for each directory entry and discards the entry itself.
  for (auto& e : fs::directory_iterator(entry.parent_path())) files += (void(e), 1);
  EXPECT_EQ(files, 1u) << "no temporary file left";
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_TRUE(info);
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Quindrel");
  g_object_unref(info);

  EXPECT_TRUE(set(false, exe));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(set(false, exe)) << "a missing entry is success";
}

// A program run from its build folder (make run) registers nothing: the entry would start a
// build that may be rebuilt or gone. An entry an earlier build wrote for it goes.
TEST_F(Autostart, AProgramInItsBuildFolderWritesNoEntry) {
  EXPECT_TRUE(from_build_tree(NQ_BINARY_DIR "/app/quindrel"));
  EXPECT_FALSE(from_build_tree("/usr/bin/quindrel"));
  const fs::path tree = dir_.path() / "checkout" / "build";
  fs::create_directories(tree / "app");
  std::ofstream(tree / "CMakeCache.txt") << "# a build folder\n";
  const fs::path built = tree / "app" / "quindrel";
  std::ofstream(built) << "#!/bin/sh\n";
  // CMakeCache.txt lies in build and the program in build/app, so the match comes from the second
  // folder that from_build_tree looks in.
  EXPECT_TRUE(from_build_tree(built));
  const fs::path entry = entry_path();

  auto r = set(true, built);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::FromBuildTree);
  EXPECT_EQ(r.error().detail, kFromBuildTree);
  EXPECT_FALSE(fs::exists(entry));

  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << entry_text(built);
  // The call still fails with FromBuildTree, yet the entry naming this build is gone afterwards.
  EXPECT_FALSE(set(true, built));
  EXPECT_FALSE(fs::exists(entry)) << "the build's own stale entry is removed";

  ASSERT_TRUE(set(true, "/usr/bin/quindrel"));
  // Switching off from a build succeeds without removing the entry, because its Exec names another
  // program.
  EXPECT_TRUE(set(false, built));
  EXPECT_FALSE(set(true, built));
  EXPECT_EQ(exec_of(entry), (std::vector<std::string>{"/usr/bin/quindrel", "--hidden"}))
      << "the installed program's entry stays";
}

TEST_F(Autostart, Failures) {
  if (::geteuid() == 0) {
    // root passes every permission check: a file where the folder belongs stands in.
    std::ofstream(dir_.path() / "autostart") << "x";
    auto r = set(true, "/usr/bin/quindrel");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::Io);
    EXPECT_FALSE(r.error().detail.empty());
    fs::remove(dir_.path() / "autostart");
    // A folder that isn't empty stands at the entry's own path, so unlink fails with something
    // other than ENOENT.
    fs::create_directories(dir_.path() / "autostart" / "com.quindrel.desktop.desktop" / "x");
    r = set(false, "/usr/bin/quindrel");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail.rfind("the autostart entry refused: ", 0), 0u) << r.error().detail;
    return;
  }
  fs::create_directories(dir_.path() / "autostart");
  ASSERT_TRUE(set(true, "/usr/bin/quindrel"));
  ::chmod((dir_.path() / "autostart").c_str(), 0500);
  // Without write permission on the folder the entry can't be unlinked. The result is kept and the
  // mode restored before the assertions, so a failing one doesn't leave the folder locked for the
  // cleanup.
  auto r = set(false, "/usr/bin/quindrel");
  ::chmod((dir_.path() / "autostart").c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::Io);
  EXPECT_EQ(r.error().detail, "the autostart entry refused: Permission denied");
}

}  // namespace
}  // namespace quindrel_desktop::autostart
