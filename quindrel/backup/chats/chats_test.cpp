/*
 * Runs backup and restore against real sessions and chat databases in temporary folders. An
 * Installation bundles what one device would have; the tests fill its store directly, restore into
 * it or into a second one, and compare the stored rows afterwards. Data built by hand covers what
 * a real backup would hardly contain, such as keys that are no fingerprints and ids that are
 * paths. Pictures are checked on disk as well as in the lines that point to them.
 */
#include "quindrel/backup/chats/chats.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "quindrel/backup/sealed.h"
#include "quindrel/backup/text.h"
#include "quindrel/credentials/memory_store.h"
#include "quindrel/keystore/keystore.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quindrel::backup::Bytes;
using quindrel::backup::Data;
using quindrel::backup::chats::backup;
using quindrel::backup::chats::restore;
using quindrel::backup::chats::Restored;
using quindrel::chat::disappearing::Timer;
using quindrel::chat::history::History;
using quindrel::chat::history::SharedHistory;
using quindrel::chat::line::ChatLine;
using quindrel::chat::line::Kind;
using quindrel::chat::line::Status;
using quindrel::chat::store::CallRecord;
using quindrel::chat::store::Direction;
using quindrel::chat::store::ThreadLine;

// The result is 32 equal bytes as a fingerprint's hex, so it passes the key check on restore, and
// different seeds give different conversations.
std::string key_of(uint8_t seed) {
  std::array<uint8_t, 32> b{};
  b.fill(seed);
  return nq::identity::Fingerprint(b).hex();
}

// A file that cannot be opened reads as empty, so a missing picture shows up as a failed
// comparison.
Bytes slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// One installation: its data folder with an identity session and the chat database.
struct Installation {
  fs::path folder;
  std::shared_ptr<quindrel::credentials::MemoryStore> keys =
      std::make_shared<quindrel::credentials::MemoryStore>();
  // The sealer is built from `keys`, and members are initialised in the order of their
  // declaration, so it has to stay below it.
  quindrel::keystore::KeystoreSealer sealer{keys, "identity-vault"};
  std::shared_ptr<quindrel::session::Session> session;
  std::optional<SharedHistory> history;

  // `in_memory`: the chat database without a file, for cases of many writes.
  explicit Installation(fs::path at, bool in_memory = false) : folder(std::move(at)) {
    fs::create_directories(folder);
    auto s = quindrel::session::Session::open(folder, sealer);
    if (!s) throw std::runtime_error(s.error());
    session = *s;
    // A fixed clock makes whatever depends on the current time the same in every run.
    const auto wall = [] { return int64_t{1'700'000'100'000}; };
    if (in_memory) {
      auto store = quindrel::chat::store::ChatStore::in_memory();
      if (!store) throw std::runtime_error(store.error().detail);
      history.emplace(History(std::move(*store), wall));
      return;
    }
    auto h = History::open(folder / "quindrel.db", wall);
    if (!h) throw std::runtime_error(h.error().detail);
    history.emplace(std::move(*h));
  }
  quindrel::chat::store::ChatStore& store() { return history->lock()->store(); }
  std::vector<ThreadLine> lines() { return *history->lock()->store().load_all(); }
  fs::path images() const { return folder / "chat-images"; }
  Restored restore_from(const Data& data, const std::map<std::string, Bytes>& pictures = {}) {
    // Pictures go into this installation's own folder, whatever paths the backup mentions.
    auto r = restore(*history, *session, data, pictures, images());
    EXPECT_TRUE(r) << (r ? "" : r.error().detail);
    // After a database error the test is already marked as failed, and zero counts let the caller
    // run on without reading a missing value.
    return r.value_or(Restored{});
  }
};

const std::string kPicture = "\xFF\xD8\xFF picture bytes";

ChatLine line_at(const std::string& id, bool mine, const std::string& text, int64_t at_ms) {
  ChatLine l(id, mine, text, at_ms);
  // The extra microsecond makes the stamp differ from a plain conversion: 1000 ms becomes 1000001.
  // A stamp rebuilt from milliseconds on the way would show as a difference.
  l.at_us = at_ms * 1000 + 1;
  l.ack = true;
  return l;
}

// A history with texts, a picture, a call, a timer and a disappearing line goes out sealed
// under a code, the folder goes, and a new installation gets it all back.
TEST(ChatBackup, RoundTripToANewInstallation) {
  nq::testing::TempDir root;
  const std::string ann = key_of(1), bo = key_of(2);
  const std::string code = "7KQM-R2XH-PD9T-WBNC-4FGA";
  std::vector<ThreadLine> before;
  std::map<std::string, uint64_t> unread_before;
  std::map<std::string, Timer> timers_before;
  std::vector<CallRecord> calls_before;
  Bytes sealed;
  {
    // The inner scope closes the session and the database before the folder is deleted, and only
    // the sealed bytes and the expected values outlive it.
    Installation a(root.path() / "a");
    ASSERT_TRUE(a.session->add_contact(ann, "Ann"));
    ASSERT_TRUE(a.session->mark_verified(ann));
    ASSERT_TRUE(a.session->add_contact(bo, "Bo"));
    auto& s = a.store();
    ChatLine hello = line_at("1000000000000001", true, "hello", 1'700'000'000'000);
    hello.status = Status::READ;
    ChatLine reply = line_at("1000000000000002", false, "hi 👋", 1'700'000'001'000);
    ChatLine photo = line_at("1000000000000003", true, "", 1'700'000'002'000);
    photo.kind = Kind::IMAGE;
    photo.status = Status::DELIVERED;
    photo.fwd = true;
    // The picture is stored as ".jpg" here and expected as ".img" later, since the backup names it
    // after its line.
    const fs::path picture = a.images() / "1000000000000003.jpg";
    put(picture, kPicture);
    photo.image = picture.string();
    ChatLine call = line_at("1000000000000004", false, "", 1'700'000'003'000);
    call.kind = Kind::CALL;
    call.duration = 61;
    ChatLine timer = line_at("1000000000000005", true, "", 1'700'000'004'000);
    timer.kind = Kind::TIMER;
    timer.duration = 3600;
    ChatLine gone = line_at("1000000000000006", true, "disappears", 1'700'000'005'000);
    // This is the only line with a lifetime, and so the only one that the backup must leave out.
    gone.ttl = 3600;
    ChatLine other = line_at("2000000000000001", false, "from Bo", 1'700'000'006'000);
    other.status = Status::FAILED;
    for (const auto& l : {hello, reply, photo, call, timer, gone}) ASSERT_TRUE(s.upsert(ann, l));
    ASSERT_TRUE(s.upsert(bo, other));
    // The call record has the id and the stamp of the call's chat line; the two are stored,
    // exported and counted separately.
    ASSERT_TRUE(s.insert_call({call.id, ann, Direction::RECEIVED, call.at_us, 61}));
    ASSERT_TRUE(s.set_timer(ann, 3600, 2));
    ASSERT_TRUE(s.set_unread(bo, 1));

    // The state is read back from the store rather than taken from the objects above, so the later
    // comparison covers what was really stored.
    before = a.lines();
    unread_before = *s.load_unread();
    timers_before = *s.load_timers();
    calls_before = *s.load_calls();

    auto exported = backup(*a.history, *a.session);
    ASSERT_TRUE(exported);
    ASSERT_EQ(exported->images.size(), 1u);
    std::vector<Bytes> kept;
    std::vector<quindrel::backup::Image> pictures;
    // All bytes are read before the images are built, because an Image only views them; `kept` has
    // to stay alive and unchanged until the archive is written.
    for (const auto& [id, path] : exported->images) kept.push_back(slurp(path));
    for (size_t i = 0; i < kept.size(); ++i)
      pictures.push_back({exported->images[i].first, kept[i]});
    // The text is encoded, archived with the pictures and sealed. The new installation undoes
    // these steps in reverse: open, unarchive, decode.
    sealed = quindrel::backup::seal(
        quindrel::backup::archive(quindrel::backup::encode(exported->data), pictures), code);
  }
  // With the old folder gone, nothing can be restored by way of a path that still happens to work.
  fs::remove_all(root.path() / "a");

  Installation b(root.path() / "b");
  ASSERT_EQ(quindrel::backup::sniff(sealed), quindrel::backup::Sniffed::Sealed);
  const auto plain = quindrel::backup::open(sealed, code);
  ASSERT_TRUE(plain);
  const auto archive = quindrel::backup::unarchive(plain->view());
  ASSERT_TRUE(archive);
  const auto data = quindrel::backup::decode(archive->text);
  ASSERT_TRUE(data);
  const Restored counts = b.restore_from(*data, archive->images);
  // Five of Ann's six lines and the one from Bo make 6, with one call record and two contacts.
  EXPECT_EQ(counts, (Restored{6, 1, 2}));
  EXPECT_EQ(counts.json(), R"({"messages":6,"calls":1,"contacts":2})");

  // Everything but the disappearing line, the picture now in the new folder.
  std::vector<ThreadLine> want;
  // The expected lines are the old ones with two changes: the disappearing line is dropped, and a
  // picture path points to the line's id plus ".img" in the new folder.
  for (auto tl : before) {
    if (tl.line.ttl > 0) continue;
    if (tl.line.image) tl.line.image = (b.images() / (tl.line.id + ".img")).string();
    want.push_back(tl);
  }
  EXPECT_EQ(b.lines(), want);
  EXPECT_EQ(slurp(b.images() / "1000000000000003.img"), Bytes(kPicture.begin(), kPicture.end()));
  auto& s = b.store();
  EXPECT_EQ(*s.load_calls(), calls_before);
  EXPECT_EQ(*s.load_timers(), timers_before);
  EXPECT_EQ(*s.load_unread(), unread_before);
  EXPECT_EQ(b.session->name_of(ann), "Ann");
  EXPECT_EQ(b.session->name_of(bo), "Bo");
  // Only Ann was marked as verified, so this also shows that Bo did not gain the mark on the way.
  for (const auto& c : b.session->contacts()) EXPECT_EQ(c.verified, c.key == ann) << c.name;
}

// Four lines go in and three come out. Only the lifetime excludes a line; a picture that is
// missing or is not a regular file costs the line its image id, not its place.
TEST(ChatBackup, LeavesOutDisappearingLinesAndMissingPictures) {
  nq::testing::TempDir root;
  Installation a(root.path());
  const std::string k = key_of(3);
  auto& s = a.store();
  ChatLine early = line_at("a1", true, "before the timer", 1000);
  ChatLine timed = line_at("a2", true, "with the timer", 2000);
  // The lifetime is what excludes this line, so the one written before it stays in although both
  // are in the same conversation.
  timed.ttl = 30;
  timed.expire_at = 99'000'000'000'000;
  ChatLine lost = line_at("a3", false, "", 3000);
  lost.kind = Kind::IMAGE;
  lost.image = (root.path() / "deleted.jpg").string();
  ChatLine folder_image = line_at("a4", false, "", 4000);
  folder_image.kind = Kind::IMAGE;
  folder_image.image = root.path().string();  // not a regular file
  for (const auto& l : {early, timed, lost, folder_image}) ASSERT_TRUE(s.upsert(k, l));

  const auto out = backup(*a.history, *a.session);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->images.empty());
  std::vector<std::string> ids;
  for (const auto& m : out->data.messages) {
    ids.push_back(m.line.id);
    EXPECT_FALSE(m.img) << m.line.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a3", "a4"}));
  // The timed line is left out, so index 1 is "a3". Its old path does no harm, since a restore
  // clears it before the line is stored.
  EXPECT_EQ(out->data.messages[1].line.image, lost.image) << "the line keeps its own path";
}

// The merge with a history that is already in use, and a second restore of the same backup.
TEST(ChatBackup, RestoreMergesAndNeverOverwrites) {
  nq::testing::TempDir root;
  Installation b(root.path());
  const std::string k = key_of(4), known = key_of(5), fresh = key_of(6);
  auto& s = b.store();
  ASSERT_TRUE(s.upsert(k, line_at("x1", false, "stored", 1000)));
  ASSERT_TRUE(s.insert_call({"c1", k, Direction::DIALED, 5, 10}));
  ASSERT_TRUE(b.session->add_contact(known, "Known"));

  Data d;
  // One line exists already with another text, one is new, and one belongs to a key that is no
  // fingerprint. Only the second may be written.
  d.messages = {{k, line_at("x1", false, "from the backup", 1000), std::nullopt},
                {k, line_at("x2", true, "new", 2000), std::nullopt},
                {"not-a-key", line_at("x3", true, "lost", 3000), std::nullopt}};
  // "c1" is stored with other details and must keep them. "c2" has a key that is no fingerprint
  // and is still written, as the restore does not test the keys of calls.
  d.calls = {{"c1", k, Direction::MISSED, 5, 99}, {"c2", "not-a-key", Direction::MISSED, 6, 1}};
  // Only the first is a new contact. The known one keeps its name but gains the verified mark, and
  // the installation's own fingerprint and the malformed key are not added.
  d.contacts = {{fresh, "Fresh", false},
                {known, "Renamed", true},
                {b.session->fingerprint().hex(), "Me", false},
                {"xyz", "Bad", false}};

  // (stored, backed up, kept) per conversation.
  const struct {
    std::string key;
    // Without a value no count is stored beforehand, and the restore then compares with 0.
    std::optional<uint64_t> stored;
    uint64_t backed_up, kept;
  } counts[] = {
      {key_of(10), 5, 3, 5},
      {key_of(11), 2, 3, 3},
      {key_of(12), std::nullopt, 4, 4},
      {"not-a-key", std::nullopt, 2, 2},
  };
  // At version 2 a backed-up 300 replaces both 3600 and a timer that is off, while 0 and a longer
  // time lose. Between versions only the number counts, so 86400 at version 3 wins and 60 at
  // version 2 loses against version 3. With nothing stored, even a timer that is off is written,
  // because version 1 is newer.
  const struct {
    std::string key;
    std::optional<Timer> stored;
    Timer backed_up, kept;
  } timers[] = {
      {key_of(20), Timer{3600, 2}, {300, 2}, {300, 2}},
      {key_of(21), Timer{3600, 2}, {0, 2}, {3600, 2}},
      {key_of(22), Timer{3600, 2}, {86400, 3}, {86400, 3}},
      {key_of(23), Timer{0, 2}, {300, 2}, {300, 2}},
      {key_of(24), Timer{300, 2}, {3600, 2}, {300, 2}},
      {key_of(25), Timer{300, 3}, {60, 2}, {300, 3}},
      {key_of(26), std::nullopt, {0, 1}, {0, 1}},
  };
  for (const auto& c : counts) {
    if (c.stored) {
      ASSERT_TRUE(s.set_unread(c.key, *c.stored));
    }
    d.unread[c.key] = c.backed_up;
  }
  for (const auto& t : timers) {
    if (t.stored) {
      ASSERT_TRUE(s.set_timer(t.key, t.stored->seconds, t.stored->version));
    }
    d.timers[t.key] = t.backed_up;
  }
  // Version 9 would win over a conversation without a timer, so its absence after the restore
  // comes from the key check alone.
  d.timers["not-a-key"] = {60, 9};

  // These are the line "x2", the call "c2" and the contact "Fresh"; unread counts and timers are
  // merged without being counted.
  EXPECT_EQ(b.restore_from(d), (Restored{1, 1, 1}));
  const auto after = b.lines();
  EXPECT_EQ(after, (std::vector<ThreadLine>{{k, line_at("x1", false, "stored", 1000)},
                                            {k, line_at("x2", true, "new", 2000)}}));
  auto calls = *s.load_calls();
  // Calls load with the newest first, so "c2" at 6 precedes "c1" at 5, and "c1" still has its own
  // direction and duration.
  EXPECT_EQ(calls, (std::vector<CallRecord>{{"c2", "not-a-key", Direction::MISSED, 6, 1},
                                            {"c1", k, Direction::DIALED, 5, 10}}));
  const auto unread = *s.load_unread();
  for (const auto& c : counts) EXPECT_EQ(unread.at(c.key), c.kept) << c.key;
  const auto stored_timers = *s.load_timers();
  for (const auto& t : timers) EXPECT_EQ(stored_timers.at(t.key), t.kept) << t.key;
  EXPECT_FALSE(stored_timers.contains("not-a-key"));
  EXPECT_EQ(b.session->name_of(fresh), "Fresh");
  EXPECT_EQ(b.session->name_of(known), "Known");
  for (const auto& c : b.session->contacts())
    if (c.key == known) {
      EXPECT_TRUE(c.verified);
    }

  // The second round finds every id stored, and neither an equal count nor an equal timer wins:
  // 300 seconds at version 2 do not replace themselves.
  EXPECT_EQ(b.restore_from(d), (Restored{0, 0, 0}));
  EXPECT_EQ(b.lines(), after);
  EXPECT_EQ(*s.load_calls(), calls);
  EXPECT_EQ(*s.load_timers(), stored_timers);
}

TEST(ChatBackup, PicturesAreWrittenOnlyUnderSafeNames) {
  nq::testing::TempDir root;
  Installation b(root.path() / "b");
  const std::string k = key_of(7);
  const auto image_line = [&](const std::string& id) {
    ChatLine l = line_at(id, false, "", 1000);
    l.kind = Kind::IMAGE;
    l.image = "/somewhere/else.jpg";  // a path of the old installation is never kept
    return l;
  };
  Data d;
  // The first line has its bytes and the second names a picture that the archive lacks. The third
  // has bytes under a harmless image id, but its own id would become the file name and contains
  // "..".
  d.messages = {{k, image_line("i1"), "i1.img"},
                {k, image_line("i2"), "i2.img"},
                {k, image_line("../../evil"), "i3.img"}};
  const std::map<std::string, Bytes> pictures = {{"i1.img", {1, 2, 3}}, {"i3.img", {6, 6, 6}}};
  // All three lines are stored; the checks take away only the pictures.
  EXPECT_EQ(b.restore_from(d, pictures).messages, 3u);
  std::map<std::string, std::optional<std::string>> images;
  for (const auto& tl : b.lines()) images[tl.line.id] = tl.line.image;
  EXPECT_EQ(images.at("i1"), (b.images() / "i1.img").string());
  EXPECT_EQ(slurp(b.images() / "i1.img"), (Bytes{1, 2, 3}));
  EXPECT_EQ(images.at("i2"), std::nullopt) << "no bytes for it";
  EXPECT_EQ(images.at("../../evil"), std::nullopt);
  std::vector<std::string> written;
  // Files directly in the installation's folder are its own and are skipped. A file written as
  // "../../evil.img" from the picture folder would land in the root, which this walk covers, so it
  // would be listed.
  for (const auto& e : fs::recursive_directory_iterator(root.path()))
    if (e.is_regular_file() && e.path().parent_path() != b.folder)
      written.push_back(e.path().filename());
  EXPECT_EQ(written, (std::vector<std::string>{"i1.img"}));

  // A folder that cannot be made leaves the line without its picture, and is no failure.
  Installation c(root.path() / "c");
  // A regular file stands where a parent folder is needed, so creating the folder fails for each
  // picture.
  put(root.path() / "c" / "blocked", "a file where the folder should be");
  auto r = restore(*c.history, *c.session, d, pictures, root.path() / "c" / "blocked" / "images");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->messages, 3u);
  for (const auto& tl : c.lines()) EXPECT_FALSE(tl.line.image) << tl.line.id;
}

TEST(ChatBackup, CallLogKeepsTheNewest500) {
  nq::testing::TempDir root;
  Installation b(root.path(), true);
  Data d;
  // The index is also the call's stamp, so "call599" is the newest and the order of age is known.
  for (int i = 0; i < 600; ++i)
    d.calls.push_back({"call" + std::to_string(i), key_of(8), Direction::MISSED, i, 1});
  // The count says how many records were written, not how many the log still holds afterwards.
  EXPECT_EQ(b.restore_from(d).calls, 600u);
  const auto calls = *b.store().load_calls();
  ASSERT_EQ(calls.size(), 500u);
  EXPECT_EQ(calls.front().id, "call599");
  // Of stamps 0 to 599 the newest 500 remain, so the first hundred are gone and 100 is the oldest
  // left.
  EXPECT_EQ(calls.back().id, "call100");
}

}  // namespace
