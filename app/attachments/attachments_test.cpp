// The attachment files over a real chat database in a temporary application data folder
// with the three served folders, a link planted out of them, and a Downloads folder of the
// test's own; the mark of the web read back from the file system.
#include "app/attachments/attachments.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "app/commands/dispatcher.h"
#include "app/handle/recording_handle.h"
#include "tests/support/temp_dir.h"

namespace quindrel_desktop::attachments {
namespace {

namespace line = quindrel::chat::line;
namespace history = quindrel::chat::history;
using Kind = ChatFailure::Kind;
using quindrel_desktop::commands::Json;
using Answer = quindrel_desktop::commands::Outcome;

// Both pass the key check, being 64 lower-case hexadecimal digits; the second stands for another
// conversation.
const std::string kKey(64, 'a');
const std::string kOther(64, 'b');

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
// The names in a folder, hidden ones too.
std::vector<std::string> names_in(const fs::path& d) {
  // Sorted, because directory iteration has no fixed order. Hidden names are included so that a
  // leftover partial copy would show up.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// None when the attribute is missing, but also when the file system does not support it, so the
// mark tests need a temporary folder that keeps user attributes. getxattr adds no terminator; the
// length comes from its result.
std::optional<std::string> mark_of(const fs::path& p) {
  char buf[128];
  const ssize_t n = ::getxattr(p.c_str(), kMarkAttribute, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Wires a real history into the engine function the code under test expects. Tests add lines with
// add(), then drive the coroutines to their end on the fixture's runtime with run().
class Attachments : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir.path() / "data";
    downloads = dir.path() / "Downloads";
    fs::create_directories(data);
    shared = std::make_unique<history::SharedHistory>(
        history::History::open(data / "quindrel.db").value());
    chat.history = [this] { return shared->lock(); };
    chat.data_dir = data;
    // Captures the fixture, so the start failure is read at each call and a test can switch it on
    // halfway.
    engine = [this]() -> asio::awaitable<Result<Chat>> {
      if (start_failure) co_return std::unexpected(ChatFailure{Kind::Unavailable, *start_failure});
      co_return chat;
    };
  }

  // A line of `key` whose stored file is `path` (written with `bytes` when given).
  void add(const std::string& key, const std::string& id, line::Kind kind, std::string text,
           std::optional<fs::path> path, bool mine = false, std::optional<std::string> bytes = "x") {
    // Passing no bytes records the path without writing a file, for paths that are missing, are
    // folders or lead elsewhere.
    if (path && bytes) write(*path, *bytes);
    line::ChatLine l(id, mine, std::move(text), 1'700'000'000'000);
    l.kind = kind;
    if (path) l.image = path->string();
    auto r = shared->lock()->record(key, l, false);
    // Two checks in one: the record call did not fail, and it answered true. An ASSERT returns
    // from this helper only, not from the test that called it.
    ASSERT_TRUE(r && *r) << id;
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return rt.block_on(std::move(a));
  }
  Result<Stored> stored_of(const std::string& key, const std::string& id) {
    // Goes through stored(), not stored_in(), so failures of the engine start are covered as well.
    return run(stored(engine, key, id));
  }

  // Members are destroyed in reverse order: the runtime goes first, while the chat and history its
  // tasks may use still exist, and the folder holding the database goes last.
  nq::testing::TempDir dir;
  fs::path data, downloads;
  std::unique_ptr<history::SharedHistory> shared;
  Chat chat;
  ChatEngine engine;
  std::optional<std::string> start_failure;
  quindrel::runtime::Runtime rt{{.workers = 2, .blocking = 1}};
};

TEST(Runnable, ByTheLastExtensionTrimmedAndLowerCased) {
  // The less obvious rows: "x.sh" ends in a no-break space, which is trimmed; "x.exe.txt" is
  // judged by "txt" alone; the "E" in the third from last is full-width, so it is not lower-cased
  // to "exe"; "x. " has nothing left after trimming.
  const std::pair<std::string_view, bool> cases[] = {
      {"report.PDF", false},   {"Setup.EXE", true},   {"script.Js ", true},
      {"tool.appref-ms", true}, {"archive.tar.gz", false}, {"Makefile", false},
      {"run", false},          {".bashrc", false},    {"x.sh\u00a0", true},
      {"x.", false},           {"x. ", false},        {"x.DESKTOP", true},
      {"x.exe.txt", false},    {"x.Ｅxe", false},      {"x.psm1", true},
  };
  for (auto [name, yes] : cases) EXPECT_EQ(runs(name), yes) << name;
}

// The user's folders as GLib reads them from a private user-dirs.dirs.
TEST(DownloadsFolder, TheXdgUserFolderOrNone) {
  nq::testing::TempDir home;
  const fs::path config = home.path() / "config";
  fs::create_directories(config);
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // GLib caches these folders, so a changed environment or file is seen only after a reload. The
  // variables are set for the whole process and stay set after the test.
  g_reload_user_special_dirs_cache();
  EXPECT_FALSE(downloads_folder()) << "no user-dirs.dirs: no Downloads known";
  // A folder not called "Downloads" shows that the path is read from the file and not assumed.
  write(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n");
  g_reload_user_special_dirs_cache();
  EXPECT_EQ(downloads_folder(), home.path() / "Herunterladen");
}

TEST(MapAddress, FiveDecimalsAndTheRange) {
  // Both numbers are padded to five decimals, and the same text serves the marker and the map
  // centre.
  EXPECT_EQ(map_address(48.8584, 2.2945).value(),
            "https://www.openstreetmap.org/?mlat=48.85840&mlon=2.29450#map=16/48.85840/2.29450");
  EXPECT_EQ(map_address(90, -180).value(),
            "https://www.openstreetmap.org/?mlat=90.00000&mlon=-180.00000#map=16/90.00000/-180.00000");
  // Just past the limit, by less than the five decimals can show: the range is judged before
  // rounding.
  EXPECT_FALSE(map_address(90.000001, 0));
  EXPECT_FALSE(map_address(0, -180.000001));
  EXPECT_FALSE(map_address(std::nan(""), 0));
  std::vector<std::string> opened;
  // Records the target, then answers true through the comma operator.
  auto open = [&](std::string_view t) { return opened.emplace_back(t), true; };
  EXPECT_TRUE(chat_location_open(90, -180, open));
  EXPECT_FALSE(chat_location_open(90.000001, 0, open));
  // The refused place did not reach the opener.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find("mlat=90.00000&mlon=-180.00000"), std::string::npos);
}

TEST_F(Attachments, FreeNamesNeverReplaceAFile) {
  const fs::path src = dir.path() / "src";
  write(src, "new");
  write(downloads / "photo.jpg", "old");
  write(downloads / "photo (2).jpg", "old");
  write(downloads / ".profile", "old");
  write(downloads / "notes.", "old");
  write(downloads / "archive.tar.gz", "old");
  // The order of the rows matters. The empty name is saved as "file", so "...", which cleans to
  // the same name, finds it taken and becomes "file (2)". "photo.jpg" skips to 3 because 1 and 2
  // exist already.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"photo.jpg", "photo (3).jpg"},   {".profile", ".profile (2)"},
      {"notes.", "notes (2)."},         {"archive.tar.gz", "archive.tar (2).gz"},
      {"", "file"},                     {"...", "file (2)"},
      {"../../etc/passwd", "passwd"},
  };
  for (auto [proposed, expected] : cases) {
    auto got = save_to_downloads(downloads, src, proposed);
    ASSERT_TRUE(got) << proposed << ": " << got.error().detail;
    EXPECT_EQ(got->filename().string(), expected);
    EXPECT_EQ(read(*got), "new");
    EXPECT_EQ(mark_of(*got), std::string(kMark)) << "the copy carries the mark of the web";
  }
  // Each planted file still has its old bytes, so a taken name led to a new file and not to a
  // replacement.
  EXPECT_EQ(read(downloads / "photo.jpg"), "old");
  EXPECT_EQ(read(downloads / "photo (2).jpg"), "old");
}

TEST_F(Attachments, SavesFailAsStoreWithoutLeavingAClaim) {
  const fs::path src = dir.path() / "src";
  write(src, "x");
  EXPECT_EQ(save_to_downloads(std::nullopt, src, "a").error(), (ChatFailure{Kind::Store, "unknown path"}));
  // A source that cannot be read leaves no file behind.
  auto missing = save_to_downloads(downloads, dir.path() / "gone", "a.txt");
  ASSERT_FALSE(missing);
  // The hidden copy is created before the source is opened, so this failure comes with a partial
  // file already there to remove.
  EXPECT_EQ(missing.error().kind, Kind::Store);
  EXPECT_FALSE(fs::exists(downloads / "a.txt"));
  // Every numbered name taken: no replacing, a failure.
  write(downloads / "full", "old");
  // With "full" itself this takes all 9999 names: one plain and 9998 numbered.
  for (int n = 2; n <= kMaxNumberedName; ++n) write(downloads / ("full (" + std::to_string(n) + ")"), "");
  EXPECT_EQ(save_to_downloads(downloads, src, "full").error(),
            (ChatFailure{Kind::Store, "no free name in Downloads"}));
  // The exact count also covers the failed save above: a hidden leftover from either would make it
  // 10000.
  EXPECT_EQ(names_in(downloads).size(), size_t{kMaxNumberedName}) << "the unnamed copy is gone too";
  EXPECT_EQ(read(downloads / "full"), "old");
}

TEST_F(Attachments, ACopyShowsUnderItsNameOnlyWhole) {
  fs::create_directories(downloads);
  // Half written from a pipe: the copy's bytes are there, its name is not.
  const fs::path pipe = dir.path() / "pipe";
  // A pipe lets the test decide how far the copy gets, because the reader waits for more until the
  // writer closes.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Needs a thread of its own: opening a pipe for reading blocks until somebody opens it for
  // writing.
  auto saving = std::async(std::launch::async, [&] { return save_to_downloads(downloads, pipe, "big.bin"); });
  // 256 KiB, four times the copy's buffer, so several rounds of its loop have run when the check
  // is made.
  const std::string half(256 * 1024, 'h');
  {
    std::ofstream feed(pipe, std::ios::binary);
    feed << half << std::flush;
    // The hidden name is random, so the partial copy is recognised by its size.
    auto written = [&] {
      for (const auto& e : fs::directory_iterator(downloads))
        if (fs::file_size(e.path()) == half.size()) return true;
      return false;
    };
    // Waits at most 3000 times 10 ms, about 30 seconds. If the assertion below fails, leaving the
    // block closes the pipe, which ends the copy and lets the thread finish.
    for (int i = 0; i < 3000 && !written(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(written());
    EXPECT_FALSE(fs::exists(downloads / "big.bin"));
    feed << half;
  }
  // Must come after the block above: closing the stream gives the copy its end of file, without
  // which this would wait for ever.
  auto got = saving.get();
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(*got, downloads / "big.bin");
  EXPECT_EQ(read(*got), half + half);
  EXPECT_EQ(mark_of(*got), std::string(kMark));
  // One name in the folder: the hidden one became the final one instead of staying beside it.
  EXPECT_EQ(names_in(downloads), std::vector<std::string>{"big.bin"});

  // A write refused midway (a file size limit, as a full disk would): a failure, and nothing
  // left in the folder. In a child of its own, as the limit is the whole process's.
  const fs::path src = dir.path() / "src";
  write(src, std::string(1 << 20, 's'));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The first 64 KiB buffer just fits and the next write goes over the limit. With the signal
    // ignored that write fails with an error; otherwise the signal would kill the child.
    const rlimit small{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = save_to_downloads(downloads, src, "cut.bin");
    ::_exit(!r && r.error().kind == Kind::Store ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child exits with 0 only for a Store failure, so a save that succeeded, another kind of
  // failure or a crash all fail here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(names_in(downloads), std::vector<std::string>{"big.bin"});
}

TEST_F(Attachments, TwoSavesOfOneNameAtOnceGiveTwoFiles) {
  const fs::path src = dir.path() / "src";
  write(src, std::string(1 << 20, 'z'));
  // A race may not show in one run, so it is repeated, with a new name each round so that both
  // saves want the unnumbered one.
  for (int round = 0; round < 20; ++round) {
    const std::string name = "same" + std::to_string(round) + ".bin";
    std::promise<void> go;
    // A shared future, as both threads wait on it; setting the promise releases them together.
    auto ready = go.get_future().share();
    auto save = [&] {
      ready.wait();
      return save_to_downloads(downloads, src, name);
    };
    auto a = std::async(std::launch::async, save);
    auto b = std::async(std::launch::async, save);
    go.set_value();
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra && rb);
    EXPECT_NE(*ra, *rb);
    // Both copies have the full 1 MiB, so neither save cut the other short.
    EXPECT_EQ(fs::file_size(*ra), size_t{1} << 20);
    EXPECT_EQ(fs::file_size(*rb), size_t{1} << 20);
  }
}

TEST_F(Attachments, StoredFilesOnlyInsideTheServedFolders) {
  const fs::path outside = dir.path() / "secret";
  write(outside, "secret");
  fs::create_directories(data / "chat-files");
  // By name this is inside the served folder; only resolving the link shows that it leads outside.
  fs::create_symlink(outside, data / "chat-files" / "link");
  fs::create_directories(data / "chat-images" / "peer");
  add(kKey, "01", line::Kind::IMAGE, "", data / "chat-images" / "peer" / "01.jpg");
  add(kKey, "02", line::Kind::FILE, "a.txt", data / "chat-files" / "02-a.txt");
  add(kKey, "03", line::Kind::IMAGE, "", data / "images" / "03.img");  // restored from a backup
  add(kKey, "04", line::Kind::FILE, "x", data / "chat-files" / ".." / ".." / "secret", false, std::nullopt);
  add(kKey, "05", line::Kind::FILE, "x", data / "chat-files" / "link", false, std::nullopt);
  // The folder's name is a text prefix of this one, which a comparison of plain strings would
  // accept.
  add(kKey, "06", line::Kind::FILE, "x", data / "chat-files-other" / "f");
  add(kKey, "07", line::Kind::FILE, "x", std::nullopt);
  add(kKey, "08", line::Kind::FILE, "x", data / "chat-files", false, std::nullopt);  // a folder
  add(kKey, "09", line::Kind::TEXT, "hello", std::nullopt);
  add(kKey, "0a", line::Kind::FILE, "x", data / "chat-files" / "gone", false, std::nullopt);
  add(kOther, "0b", line::Kind::FILE, "b.txt", data / "chat-files" / "0b-b.txt");

  for (auto id : {"01", "02", "03"}) EXPECT_TRUE(stored_of(kKey, id)) << id;
  // In order: dot components, a link leading out, a folder with a similar name, no stored path,
  // the folder itself, and a missing file.
  for (auto id : {"04", "05", "06", "07", "08", "0a"})
    EXPECT_EQ(stored_of(kKey, id).error(), ChatFailure{Kind::Empty}) << id;
  // In order: a text line, a line of the other conversation, an unknown id, a key in upper case, a
  // key one digit short, an id with a path in it, an empty id, and an id one digit too long.
  const std::pair<std::string, std::string> strangers[] = {
      {kKey, "09"}, {kKey, "0b"}, {kKey, "ff"}, {std::string(64, 'A'), "01"},
      {kKey.substr(1), "01"}, {kKey, "../01"}, {kKey, ""}, {kKey, std::string(33, '0')},
  };
  for (const auto& [key, id] : strangers)
    EXPECT_EQ(stored_of(key, id).error(), ChatFailure{Kind::NoSuchPerson}) << key << " " << id;

  // Line "01" was served above, so the answer now comes from the engine start alone, with its
  // detail unchanged.
  start_failure = "the key store did not answer";
  EXPECT_EQ(stored_of(kKey, "01").error(), (ChatFailure{Kind::Unavailable, "the key store did not answer"}));
}

TEST_F(Attachments, OpeningMarksReceivedFilesAndSavesRunnableOnes) {
  add(kKey, "01", line::Kind::FILE, "report.PDF", data / "chat-files" / "01-report.PDF");
  add(kKey, "02", line::Kind::FILE, "mine.pdf", data / "chat-files" / "02-mine.pdf", true);
  add(kKey, "03", line::Kind::FILE, "Setup.EXE", data / "chat-files" / "03-Setup.EXE");
  add(kKey, "04", line::Kind::IMAGE, "", data / "chat-images" / "04.jpg");
  std::vector<std::string> opened;
  bool handler = true;
  // Records the target even when it then refuses, so the list shows what was tried and not what
  // succeeded.
  Opener open = [&](std::string_view t) { return opened.emplace_back(t), handler; };
  Downloads dl = [this] { return std::optional(downloads); };
  auto file_open = [&](const char* id) { return run(chat_file_open(engine, dl, open, kKey, id)); };

  EXPECT_EQ(file_open("01").value(), Outcome::Opened);
  EXPECT_EQ(mark_of(data / "chat-files" / "01-report.PDF"), std::string(kMark));
  EXPECT_EQ(file_open("02").value(), Outcome::Opened);
  EXPECT_FALSE(mark_of(data / "chat-files" / "02-mine.pdf")) << "own files are not marked";
  EXPECT_EQ(file_open("03").value(), Outcome::SavedInstead);
  EXPECT_TRUE(fs::exists(downloads / "Setup.EXE"));
  EXPECT_EQ(mark_of(downloads / "Setup.EXE"), std::string(kMark));
  EXPECT_EQ(file_open("04").value(), Outcome::Opened) << "a photo is opened by what it holds";
  // From here the opener refuses, which must come back as a normal outcome and not as an error.
  handler = false;
  EXPECT_EQ(file_open("01").value(), Outcome::NoApp);
  // "Setup.EXE" is missing from the list because it was only copied, and the first file is there
  // twice, the second time from the refused attempt.
  const std::vector<std::string> expected = {
      (data / "chat-files" / "01-report.PDF").string(), (data / "chat-files" / "02-mine.pdf").string(),
      (data / "chat-images" / "04.jpg").string(), (data / "chat-files" / "01-report.PDF").string()};
  EXPECT_EQ(opened, expected);
}

// A name without a runnable extension does not make the file safe to open: what it holds
// decides as well.
TEST_F(Attachments, FilesThatRunByTheirContentsAreSavedNotOpened) {
  // Each file is called "notes", so its name gives nothing away. The ELF row passes its length
  // because the text goes on with zero bytes. In the last row another group comes first, so the
  // file is no desktop entry.
  const std::pair<std::string, bool> cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=sh -c 'touch /tmp/x'\n", true},
      {"# a comment\n\n[Desktop Entry]\nExec=true\n", true},
      {"#!/bin/sh\necho hi\n", true},
      {"#!/usr/bin/env python3\nprint(1)\n", true},
      {std::string("\x7F" "ELF\x02\x01\x01", 7) + std::string(64, '\0'), true},
      {"MZ\x90\x00", true},
      {"Dear Bea,\nthe notes from Tuesday.\n", false},
      {"%PDF-1.4\n%\xE2\xE3\xCF\xD3\n", false},
      {"[Section]\n[Desktop Entry]\n", false},
  };
  std::vector<std::string> opened;
  Opener open = [&](std::string_view t) { return opened.emplace_back(t), true; };
  Downloads dl = [this] { return std::optional(downloads); };
  int n = 0;
  for (const auto& [bytes, runnable] : cases) {
    const std::string id = "1" + std::to_string(n++);
    add(kKey, id, line::Kind::FILE, "notes", data / "chat-files" / (id + "-notes"), false, bytes);
    const auto o = run(chat_file_open(engine, dl, open, kKey, id));
    ASSERT_TRUE(o) << bytes;
    EXPECT_EQ(*o, runnable ? Outcome::SavedInstead : Outcome::Opened) << bytes;
    EXPECT_EQ(runs_by_content(data / "chat-files" / (id + "-notes")), runnable) << bytes;
  }
  // The three rows marked false; the six runnable ones did not reach the opener.
  EXPECT_EQ(opened.size(), 3u);
  EXPECT_TRUE(fs::exists(downloads / "notes"));
  // A photo is judged by what it holds too.
  add(kKey, "20", line::Kind::IMAGE, "", data / "chat-images" / "20.jpg", false, "#!/bin/sh\n");
  EXPECT_EQ(run(chat_file_open(engine, dl, open, kKey, "20")).value(), Outcome::SavedInstead);
  EXPECT_EQ(opened.size(), 3u);
}

TEST_F(Attachments, CommandsThroughTheDispatcher) {
  // The length is given because the bytes contain a zero, which would end a plain string; the
  // binary answer must keep it.
  add(kKey, "00ff00ff00ff00ff", line::Kind::IMAGE, "", data / "chat-images" / "p.jpg", false,
      std::string("\xff\xd8\x00jpeg", 7));
  add(kKey, "02", line::Kind::FILE, "notes.txt", data / "chat-files" / "02-notes.txt");
  quindrel_desktop::handle::RecordingHandle app(rt, data);
  quindrel_desktop::commands::Dispatcher d(app);
  // The lookup passed below captures this by reference, so changing it later shows that the
  // commands ask for the folder at each call.
  std::optional<fs::path> folder = downloads;
  register_commands(d, engine, [&] { return folder; });

  // Guards `got`, as asynchronous answers may arrive on the runtime's threads while the test is
  // polling.
  std::mutex mu;
  std::map<std::string, Answer> got;
  auto call = [&](const std::string& tag, const std::string& name, Json body) {
    quindrel_desktop::commands::Incoming c;
    c.name = name;
    c.window = "main";
    c.body = std::move(body);
    // The tag is captured by copy because the responder can run after this call has returned.
    EXPECT_TRUE(d.dispatch(std::move(c), quindrel_desktop::commands::Responder(name, [&, tag](Answer o) {
      std::lock_guard lock(mu);
      got.emplace(tag, std::move(o));
    })));
  };
  auto answer = [&](const std::string& tag) {
    // Polls for up to 4000 pauses of 1 ms, about four seconds, before the test is marked as
    // failed.
    for (int i = 0; i < 4000; ++i) {
      {
        std::lock_guard lock(mu);
        if (auto it = got.find(tag); it != got.end()) return it->second;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no answer for " << tag;
    return Answer(std::unexpected(Json()));
  };

  call("media", "chat_media", {{"key", kKey}, {"id", "00ff00ff00ff00ff"}});
  const Answer media = answer("media");
  ASSERT_TRUE(media && media->is_binary());
  EXPECT_EQ(media->get_binary(), (std::vector<uint8_t>{0xff, 0xd8, 0, 'j', 'p', 'e', 'g'}));

  call("save photo", "chat_file_save", {{"key", kKey}, {"id", "00ff00ff00ff00ff"}});
  EXPECT_EQ(answer("save photo").value(), Json("quindrel-00ff00ff00ff00ff.jpg"));
  call("save file", "chat_file_save", {{"key", kKey}, {"id", "02"}});
  call("save again", "chat_file_save", {{"key", kKey}, {"id", "02"}});
  // The two saves run at once and either may get the plain name, so the answers are compared as a
  // set.
  std::set<Json> names = {answer("save file").value(), answer("save again").value()};
  EXPECT_EQ(names, (std::set<Json>{Json("notes.txt"), Json("notes (2).txt")}));

  call("open", "chat_file_open", {{"key", kKey}, {"id", "02"}});
  EXPECT_EQ(answer("open").value(), Json("Opened"));
  // Line "02" exists, but in the first conversation: an id counts only together with its own key.
  call("other", "chat_file_open", {{"key", kOther}, {"id", "02"}});
  EXPECT_EQ(answer("other").error(), Json({{"kind", "NoSuchPerson"}}));

  // Changed only once the earlier commands have answered, so no task reads the folder during the
  // change.
  folder.reset();
  call("nowhere", "chat_file_save", {{"key", kKey}, {"id", "02"}});
  EXPECT_EQ(answer("nowhere").error(), Json({{"kind", "Store"}, {"detail", "unknown path"}}));
  call("no folder", "chat_show_downloads", Json::object());
  EXPECT_EQ(answer("no folder").value(), Json(false));
  folder = downloads;
  call("folder", "chat_show_downloads", Json::object());
  EXPECT_EQ(answer("folder").value(), Json(true));
  call("map", "chat_location_open", {{"lat", 90}, {"lon", -180}});
  EXPECT_EQ(answer("map").value(), Json(true));
  call("off the map", "chat_location_open", {{"lat", 90.000001}, {"lon", 0}});
  EXPECT_EQ(answer("off the map").value(), Json(false));

  const auto calls = app.calls();
  const std::vector<std::string> opened(calls.begin(), calls.end());
  // Three calls in all: the missing folder and the place off the map were answered with false
  // without reaching the handle.
  const std::vector<std::string> expected = {
      "open_external " + (data / "chat-files" / "02-notes.txt").string(),
      "open_external " + downloads.string(),
      "open_external https://www.openstreetmap.org/?mlat=90.00000&mlon=-180.00000#map=16/90.00000/-180.00000"};
  EXPECT_EQ(opened, expected);
}

}  // namespace
}  // namespace quindrel_desktop::attachments
