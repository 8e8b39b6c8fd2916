/*
 * Runs SettingsStore on real files in a temporary folder and, except in the last test, with an
 * in-memory credential store that can be told to fail. After an open or a set, the tests compare
 * the settings in memory, the files in the folder and the keystore's password entry. A second open
 * on the same folder and keys stands for a restart, so it shows what was really kept. The
 * failed-set cases first store a good state, then break one thing, call set and expect that state
 * back.
 */
#include "quindrel/settings/store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "quindrel/credentials/entries.h"
#include "quindrel/credentials/memory_store.h"
#include "quindrel/credentials/secret_service.h"
#include "quindrel/settings/json.h"
#include "tests/fixtures/secret_service.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace quindrel::settings;
using quindrel::credentials::kProxyPasswordAccount;
using quindrel::credentials::MemoryStore;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::string entry(quindrel::credentials::Store& store) {
  auto r = store.read(kProxyPasswordAccount);
  if (!r || !*r) return "<none>";
  return {(*r)->data(), (*r)->data() + (*r)->size()};
}

Settings custom() {
  Settings s;
  s.skin = Skin::Sky;
  s.stored_ring_volume = 150;
  s.microphone = "USB mic";
  s.proxy = {ProxyKind::Socks5, "socks.lan", 1080, "me", "s3cret\x01"};
  return s;
}

// Members are initialised in the order they are declared, so dir must stay before folder, and
// folder before the paths built from it. All stores opened here share keys, which lets a later one
// find the password an earlier one wrote.
struct Folder {
  nq::testing::TempDir dir;
  fs::path folder = dir / "app";
  fs::path file = folder / "settings.json";
  fs::path bad = folder / "settings.json.bad";
  fs::path tmp = folder / "settings.json.tmp";
  std::shared_ptr<MemoryStore> keys = std::make_shared<MemoryStore>();
  Folder() { fs::create_directories(folder); }
  SettingsStore open() { return SettingsStore::open(folder, keys); }
};

}  // namespace

TEST(SettingsStore, OpeningSetsUnusableTextAsideAndNeverWrites) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool set_aside;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"empty object", "{}", false},
      {"empty file", "", true},
      {"array", "[]", true},
      {"null", "null", true},
      {"not JSON", "skin=sky", true},
      {"object and more", "{\"skin\":\"sky\"} {}", true},
      {"byte-order mark", "\xEF\xBB\xBF{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    if (c.content) put(f.file, *c.content);
    SettingsStore store = f.open();
    EXPECT_EQ(store.settings(), Settings{});
    EXPECT_FALSE(store.unreadable());
    // True only for "{}": with no file nothing is created, and unusable text has been moved away.
    EXPECT_EQ(fs::exists(f.file), c.content && !c.set_aside);
    EXPECT_EQ(fs::exists(f.bad), c.set_aside);
    if (c.set_aside) {
      EXPECT_EQ(slurp(f.bad), *c.content);  // moved unchanged
    }
    EXPECT_FALSE(fs::exists(f.tmp));
  }

  Folder f;
  put(f.file, "first");
  f.open();
  put(f.file, "second");
  f.open();
  EXPECT_EQ(slurp(f.bad), "second");  // a later rejection replaces the earlier one
}

TEST(SettingsStore, SetWritesThePrettyFileAndKeepsThePasswordInTheKeystore) {
  Folder f;
  put(f.file, R"({"theme": "dark", "night": "day"})");
  SettingsStore store = f.open();
  EXPECT_EQ(store.settings().night, Night::Day);
  ASSERT_TRUE(store.set(custom()));
  EXPECT_EQ(store.settings(), custom());

  Settings on_disk = custom();
  on_disk.proxy.password.clear();
  EXPECT_EQ(slurp(f.file), write_pretty(on_disk));  // no "theme", no password in the clear
  EXPECT_EQ(entry(*f.keys), "s3cret\x01");
  EXPECT_EQ(f.open().settings(), custom());

  Settings no_password = custom();
  no_password.proxy.password.clear();
  ASSERT_TRUE(store.set(no_password));
  EXPECT_EQ(entry(*f.keys), "<none>");  // an empty password leaves no entry
  EXPECT_EQ(f.open().settings(), no_password);
}

TEST(SettingsStore, APasswordWrittenInTheClearIsReadAndMovedToTheKeystore) {
  Folder f;
  Settings old = custom();
  old.proxy.password = "hunter2";
  put(f.file, write_pretty(old));
  // The keystore gets a different password so that the two sources disagree. As the file's
  // password is not empty, open does not read the entry and leaves entry_matches_ false.
  ASSERT_TRUE(f.keys->write(kProxyPasswordAccount, std::vector<uint8_t>{'x'}));
  SettingsStore store = f.open();
  EXPECT_EQ(store.settings().proxy.password, "hunter2");  // the file's own value wins

  // The settings are the same, yet set still writes the entry: with entry_matches_ false, an equal
  // password does not count as unchanged.
  ASSERT_TRUE(store.set(store.settings()));
  EXPECT_EQ(entry(*f.keys), "hunter2");
  EXPECT_EQ(slurp(f.file).find("hunter2"), std::string::npos);
  EXPECT_EQ(f.open().settings().proxy.password, "hunter2");
}

// Writes of more than a few bytes fail (EFBIG, the signal ignored) until the limit is put back.
void small_files() {
  signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops to 4 bytes; with the hard limit unlimited, the test can raise the
  // soft one again without privileges.
  const rlimit small{4, RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &small);
}

TEST(SettingsStore, AFailedSetLeavesMemoryFileAndKeystoreAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(Folder&)> fault;
    Failure kind;
    // For the file write faults this picks how set must undo its keystore change: true means
    // writing "old-pass" back, false means removing the entry it has just added.
    bool entry_before;
  };
  const Case cases[] = {
      {"file write fails after the keystore changed", [](Folder&) { small_files(); },
       Failure::Write, true},
      {"file write fails, the keystore had no entry", [](Folder&) { small_files(); },
       Failure::Write, false},
      {"rename fails",
       [](Folder& f) {
         // A file cannot be renamed over a directory. The parent folder still exists, so the
         // failure is Write and not Folder.
         fs::remove(f.file);
         fs::create_directories(f.file / "x");
       },
       Failure::Write, true},
      {"keystore refuses the new password", [](Folder& f) { f.keys->fail_writes(true); },
       Failure::CredentialStore, true},
      {"keystore cannot be read", [](Folder& f) { f.keys->fail_reads(true); },
       Failure::CredentialStore, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    Settings before;
    before.skin = Skin::Leaf;
    before.proxy = {ProxyKind::Http, "h", 1, "", c.entry_before ? "old-pass" : ""};
    SettingsStore store = f.open();
    ASSERT_TRUE(store.set(before));
    const std::string file_before = fs::is_regular_file(f.file) ? slurp(f.file) : "";
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    c.fault(f);
    auto r = store.set(custom());
    // The limit goes back before the first check: a failing ASSERT_FALSE leaves the test at once,
    // and a limit still in force would break file writes in later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_FALSE(r.error().detail.empty());
    EXPECT_EQ(store.settings(), before);
    if (fs::is_regular_file(f.file)) {
      EXPECT_EQ(slurp(f.file), file_before);
    }
    EXPECT_FALSE(fs::is_symlink(f.tmp) || fs::is_regular_file(f.tmp));
    f.keys->fail_reads(false);
    f.keys->fail_writes(false);
    EXPECT_EQ(entry(*f.keys), c.entry_before ? "old-pass" : "<none>");
  }
}

TEST(SettingsStore, AnExistingFileThatCannotBeReadIsNeverOverwritten) {
  struct Case {
    const char* name;
    std::function<void(Folder&)> arrange;
  };
  // A directory can be opened, but reading it fails with EISDIR; a link to itself fails in open
  // with ELOOP. Neither is ENOENT, so read_file reports Failed and open moves nothing to ".bad".
  const Case cases[] = {
      {"a folder in its place", [](Folder& f) { fs::create_directories(f.file / "keep"); }},
      {"a link to itself", [](Folder& f) { fs::create_symlink("settings.json", f.file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    c.arrange(f);
    SettingsStore store = f.open();
    EXPECT_EQ(store.settings(), Settings{});
    ASSERT_TRUE(store.unreadable());
    EXPECT_FALSE(fs::exists(f.bad));

    auto r = store.set(custom());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::Unreadable);
    EXPECT_TRUE(fs::is_symlink(f.file) || fs::is_directory(f.file / "keep"));
    EXPECT_EQ(entry(*f.keys), "<none>");

    // Once the user has moved it away, settings can be kept again.
    fs::remove_all(f.file);
    // The same store recovers without a new open: its lstat now gets ENOENT, so set goes on and
    // clears unreadable_.
    ASSERT_TRUE(store.set(custom()));
    EXPECT_EQ(f.open().settings(), custom());
  }
}

TEST(SettingsStore, AnUnansweredKeystoreAtOpenDoesNotCostThePassword) {
  Folder f;
  ASSERT_TRUE(f.open().set(custom()));
  f.keys->fail_reads(true);
  SettingsStore store = f.open();
  EXPECT_EQ(store.settings().proxy.password, "");
  f.keys->fail_reads(false);

  Settings next = store.settings();
  next.skin = Skin::Leaf;
  // The password is empty and password_unknown_ is still set, so set skips the keystore although
  // it would answer now.
  ASSERT_TRUE(store.set(next));
  EXPECT_EQ(entry(*f.keys), "s3cret\x01");  // not deleted for a password nobody saw
  EXPECT_EQ(f.open().settings().proxy.password, "s3cret\x01");
}

// A change that leaves the password as it is never asks the keyring: it is kept while the
// keyring is away. A new password still needs it, and a password found in the clear is
// still moved there.
TEST(SettingsStore, AChangeThatLeavesThePasswordAloneIsKeptWithTheKeyringAway) {
  Folder f;
  ASSERT_TRUE(f.open().set(custom()));
  // Opened before the faults are switched on: reading the entry sets entry_matches_, without which
  // even an unchanged password would send set to the keystore.
  SettingsStore store = f.open();
  f.keys->fail_reads(true);
  f.keys->fail_writes(true);
  f.keys->fail_removes(true);
  Settings next = store.settings();
  next.skin = Skin::Leaf;
  ASSERT_TRUE(store.set(next));
  EXPECT_EQ(store.settings().skin, Skin::Leaf);
  next.proxy.password = "another";
  // set reads the old entry first, to be able to restore it, and already fails there, so the file
  // keeps the skin saved by the set before.
  auto refused = store.set(next);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Failure::CredentialStore);
  f.keys->fail_reads(false);
  f.keys->fail_writes(false);
  f.keys->fail_removes(false);
  EXPECT_EQ(entry(*f.keys), "s3cret\x01");
  EXPECT_EQ(f.open().settings().skin, Skin::Leaf);
  EXPECT_EQ(f.open().settings().proxy.password, "s3cret\x01");
}

TEST(SettingsStore, ThePasswordLivesInTheRealKeyring) {
  nq::testing::SecretServiceFixture keyring;
  if (!keyring.reachable()) GTEST_SKIP() << "one private bus per process: run through ctest";
  nq::testing::TempDir dir;
  auto keys = std::make_shared<quindrel::credentials::SecretServiceStore>();
  {
    SettingsStore store = SettingsStore::open(dir / "app", keys);
    ASSERT_TRUE(store.set(custom()));
  }
  EXPECT_EQ(slurp(dir / "app" / "settings.json").find("s3cret"), std::string::npos);
  // A new store object shows that the password comes from the keyring service and not from
  // something the first object held.
  auto fresh = std::make_shared<quindrel::credentials::SecretServiceStore>();
  EXPECT_EQ(SettingsStore::open(dir / "app", fresh).settings(), custom());
  EXPECT_EQ(entry(*fresh), "s3cret\x01");
  // libsecret keeps one default service connection for the process. It is dropped while the
  // fixture is still alive, since the locals are destroyed only after this line.
  secret_service_disconnect();
}
