/*
 * Drives a real store on a temporary folder through its public calls and checks three things after
 * them: the returned result, the record in memory (peek) and the files on disk. A transfer is fed
 * by announce and piece in varying order, and sweep then yields the requests for what is absent.
 * Time is passed in as a number, so waits of seconds or days cost nothing. A restart is played by
 * opening a second store on the same folder. To put a record into a state that is hard to reach, a
 * test edits a peeked copy, saves it and reopens, since the running store goes on using its own
 * copy in memory.
 */
#include "quindrel/chat/transfer_in/store/store.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "quindrel/chat/file_key/file_key.h"
#include "quindrel/chat/transfer_in/limits.h"
#include "quindrel/chat/transfer_in/state_file.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"

namespace quindrel::chat::transfer_in::store {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using quindrel::protect::Protect;

// Peer names and transfer ids must be made of hex digits or the store ignores them, hence ids such
// as "a1" and "5b" throughout. A new test that feeds a transfer needs such names too.
const std::string kPeer = "ab12";
constexpr int64_t kNow = 1'700'000'000'000;

// The same size and seed give the same bytes again, and neighbouring frames differ, so a frame
// written at the wrong offset shows up when the contents are compared.
Bytes content_of(size_t n, uint32_t seed = 1) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}
// SHA-256 writes 32 bytes through the bare pointer, so the result type must hold that many.
Key32 digest_of(std::span<const uint8_t> b) {
  Key32 d{};
  SHA256(b.data(), b.size(), d.data());
  return d;
}
// A file that cannot be opened reads as empty rather than throwing, so a comparison with real
// content then fails in the test itself.
Bytes read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
// The count rounds up: 5000 bytes make seven full frames of 640 (4480 bytes) and an eighth of 520.
uint32_t frames(size_t n) { return static_cast<uint32_t>(frames_of(n)); }

class StoreTest : public ::testing::Test {
 protected:
  // Stands in for a restart. Records and declined ids held in memory are gone afterwards, and what
  // remains is what the state and part files contain, so frames counted since the last save are
  // lost.
  std::shared_ptr<Store> reopen() { return store = Store::open(dir.path(), protect); }

  // Resumable is set because sweep asks for nothing otherwise. Name and file key stay unset, so a
  // plain file is placed as "<id>-file" unless the test fills in a name.
  Announced announcement(TransferKind kind, const Bytes& content, bool digest = true) {
    Announced a;
    a.kind = kind;
    a.size = static_cast<int64_t>(content.size());
    if (digest) a.digest = digest_of(content);
    a.resumable = true;
    return a;
  }
  // Frame q of `content`, enciphered under `key` when one is given.
  Received frame(const std::string& id, const Bytes& content, uint32_t q, int64_t now = kNow,
                 const std::optional<Key32>& key = std::nullopt,
                 TransferKind kind = TransferKind::File, const std::string& peer = kPeer) {
    // q must be below the frame count of the content, or the start would lie past its end. The
    // last frame is cut at the content's end: for 1380 bytes, frame 2 covers 1280 to 1379.
    const size_t at = size_t{q} * kFrameBytes;
    Bytes piece(
        content.begin() + static_cast<ptrdiff_t>(at),
        content.begin() + static_cast<ptrdiff_t>(std::min(at + kFrameBytes, content.size())));
    // The frame number goes into the cipher together with the key and the id, so frames can be
    // enciphered singly and sent in any order.
    if (key) file_key::apply(*key, id, q, piece);
    return store->piece(peer, id, Frame{kind, q, frames(content.size()), piece, key.has_value()},
                        now);
  }

  // The order of these members matters: the store's initializer uses the folder and the key above
  // it, and on destruction the store is released before the folder object.
  nq::testing::TempDir dir;
  std::shared_ptr<const Protect> protect = Protect::with_key(Bytes(32, 0x11));
  std::shared_ptr<Store> store = Store::open(dir.path(), protect);
};

// The caps are whole frames of 640 bytes: 2000 for an image (1,280,000 bytes) and 40,000 for a
// file (25,600,000 bytes). One byte more would need another frame and is refused. An accepted
// announcement is saved at once, a refused one leaves no state file.
TEST_F(StoreTest, AnnouncementFrameLimits) {
  struct Case {
    TransferKind kind;
    int64_t size;
    bool accepted;
  } cases[] = {
      {TransferKind::Image, 1'280'000, true},  {TransferKind::Image, 1'280'001, false},
      {TransferKind::File, 1'280'001, true},   {TransferKind::File, 25'600'000, true},
      {TransferKind::File, 25'600'001, false}, {TransferKind::File, -1, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "a" + std::to_string(n++);
    Announced a;
    a.kind = c.kind;
    a.size = c.size;
    const auto got = store->announce(kPeer, id, a, kNow);
    EXPECT_EQ(std::holds_alternative<Progress>(got), c.accepted) << c.size;
    EXPECT_EQ(fs::exists(store->state_path(kPeer, id)), c.accepted) << c.size;
  }
  // Frames beyond the cap of their kind are refused too.
  const Bytes one(640, 1);
  EXPECT_EQ(store->piece(kPeer, "f1", Frame{TransferKind::Image, 0, 2001, one, false}, kNow),
            Received(Ignored{}));
  EXPECT_EQ(store->piece(kPeer, "f2", Frame{TransferKind::File, 0, 40001, one, false}, kNow),
            Received(Ignored{}));
  // The same 2001 frames that are refused for an image are accepted here, because the cap depends
  // on the kind the frame names.
  EXPECT_EQ(store->piece(kPeer, "f3", Frame{TransferKind::File, 0, 2001, one, false}, kNow),
            Received(Progress{1, 2001}));
}

// With 1000 bytes announced, frame 1 must be exactly 360 bytes long. Without a size the last frame
// may have 1 to 640 bytes, as its true length is not known yet, while an earlier frame must be
// full in either case. Frame 2 of 2 is out of range, since numbering starts at 0.
TEST_F(StoreTest, LengthOfTheLastFrame) {
  struct Case {
    std::optional<int64_t> size;  // announced first when set
    uint32_t q;
    size_t len;
    bool accepted;
  } cases[] = {
      {1000, 1, 360, true},          {1000, 1, 359, false},         {1000, 1, 361, false},
      {1000, 0, 640, true},          {1000, 0, 639, false},         {std::nullopt, 0, 639, false},
      {std::nullopt, 0, 640, true},  {std::nullopt, 1, 1, true},    {std::nullopt, 1, 640, true},
      {std::nullopt, 1, 641, false}, {std::nullopt, 2, 640, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "b" + std::to_string(n++);
    if (c.size) {
      Announced a;
      a.kind = TransferKind::File;
      a.size = *c.size;
      ASSERT_EQ(store->announce(kPeer, id, a, kNow), Received(Progress{0, 2}));
    }
    const Bytes bytes(c.len, 7);
    const auto got = store->piece(kPeer, id, Frame{TransferKind::File, c.q, 2, bytes, false}, kNow);
    EXPECT_EQ(std::holds_alternative<Ignored>(got), !c.accepted)
        << "size " << c.size.value_or(-1) << " frame " << c.q << " of " << c.len;
  }
  // Empty payloads and a frame count other than the record's are refused.
  EXPECT_EQ(store->piece(kPeer, "b0", Frame{TransferKind::File, 0, 2, {}, false}, kNow),
            Received(Ignored{}));
  // The payload is a valid full frame, so the count of 3 against the record's 2 is the reason for
  // the refusal.
  const Bytes full(640, 1);
  EXPECT_EQ(store->piece(kPeer, "b0", Frame{TransferKind::File, 0, 3, full, false}, kNow),
            Received(Ignored{}));
}

TEST_F(StoreTest, FramesLandAtTheirPlaceWithGapsOfZeros) {
  const Bytes c = content_of(1380);
  // Frame 2 goes first so that the write lands beyond the end of the file, at offset 1280. Bytes
  // 640 to 1279 belong to frame 1, which is not sent, and must read as zeros.
  frame("c1", c, 2);
  frame("c1", c, 0);
  const Bytes data = read(store->part_path(kPeer, "c1"));
  ASSERT_EQ(data.size(), 1380u);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 640, c.begin()));
  EXPECT_TRUE(std::all_of(data.begin() + 640, data.begin() + 1280, [](uint8_t b) { return !b; }));
  EXPECT_TRUE(std::equal(data.begin() + 1280, data.end(), c.begin() + 1280));
  // What a peer sends is for this user's eyes only while it arrives.
  EXPECT_EQ(fs::status(store->part_path(kPeer, "c1")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StoreTest, ARepeatedFrameIsNotCountedNorWrittenButRefreshes) {
  const Bytes c = content_of(640 * 3);
  ASSERT_EQ(frame("d1", c, 0), Received(Progress{1, 3}));
  // Paused by an earlier run, as its state file says.
  Part p = *store->peek(kPeer, "d1");
  // The pause is set on a copy. It reaches the store by way of the state file, so the save has to
  // come before the reopen.
  p.paused = true;
  ASSERT_TRUE(store->save(kPeer, "d1", p));
  reopen();
  // A repeat with other bytes: they are not written.
  Bytes other(640, 0xEE);
  EXPECT_EQ(store->piece(kPeer, "d1", Frame{TransferKind::File, 0, 3, other, false}, kNow + 50),
            Received(Progress{1, 3}));
  // The repeat counts as a sign of life: it moves the time of last activity and lifts the pause,
  // while the count stays at 1 and the first bytes stay on disk.
  const Part after = *store->peek(kPeer, "d1");
  EXPECT_EQ(after.touched_ms, kNow + 50);
  EXPECT_FALSE(after.paused);
  EXPECT_EQ(after.count, 1u);
  const Bytes data = read(store->part_path(kPeer, "d1"));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), c.begin()));
}

TEST_F(StoreTest, TheStateIsSavedAtEverySixtyFourthFrame) {
  const Bytes c = content_of(640 * 100);
  const fs::path state = store->state_path(kPeer, "e1");
  // No announcement is made here, because that would write the state file by itself. Frames 0 to
  // 62 bring the count to 63, and frame 63 makes it 64 and triggers the save.
  for (uint32_t q = 0; q < 63; ++q) frame("e1", c, q);
  EXPECT_FALSE(fs::exists(state));
  frame("e1", c, 63);
  ASSERT_TRUE(fs::exists(state));
  EXPECT_EQ(store->load(kPeer, "e1").count, 64u);
  // With the file removed, a further save would show as the file coming back. The 65th frame must
  // not cause one.
  fs::remove(state);
  frame("e1", c, 64);
  EXPECT_FALSE(fs::exists(state));
}

TEST_F(StoreTest, MissingFrames) {
  const Bytes c = content_of(640 * 8);
  for (uint32_t q : {0u, 1u, 5u}) frame("f1", c, q);
  // Ranges include both ends, and the last argument bounds the number of ranges, not of frames:
  // with a limit of 1 the answer is still the three frames 2 to 4.
  EXPECT_EQ(store->missing(kPeer, "f1", 64), (ranges::Ranges{{2, 4}, {6, 7}}));
  EXPECT_EQ(store->missing(kPeer, "f1", 1), (ranges::Ranges{{2, 4}}));
  EXPECT_EQ(store->missing(kPeer, "unknown", 64), std::nullopt);
  for (uint32_t q : {2u, 3u, 4u, 6u, 7u}) frame("f1", c, q);
  // An empty list means that no frame is absent, whereas no value at all means the transfer is not
  // known. The record is still there with all eight frames because no size was announced, so the
  // file could not be finished.
  EXPECT_EQ(store->missing(kPeer, "f1", 64), ranges::Ranges{});
  EXPECT_TRUE(store->in_progress(kPeer, "e9") == false);
}

// Valid names are hex digits in either case, and an id has at most 64 of them. Names become path
// components, so a bad one must be turned away by each operation before a path is built from it.
TEST_F(StoreTest, NamesAreCheckedBeforeAnyPath) {
  const Bytes full(640, 1);
  struct Case {
    std::string peer, id;
    bool valid;
  } cases[] = {
      {kPeer, "", false},
      {kPeer, std::string(65, 'a'), false},
      {kPeer, "0g", false},
      {kPeer, "../x", false},
      {"", "0a", false},
      {"AB/../x", "0a", false},
      {kPeer, std::string(64, 'f'), true},
      {"AB12", "0A1B", true},
  };
  for (const auto& c : cases) {
    const auto got = store->piece(c.peer, c.id, Frame{TransferKind::File, 0, 2, full, false}, kNow);
    EXPECT_EQ(!std::holds_alternative<Ignored>(got), c.valid) << c.peer << "/" << c.id;
    EXPECT_EQ(store->in_progress(c.peer, c.id), c.valid) << c.peer << "/" << c.id;
    EXPECT_EQ(store->missing(c.peer, c.id, 64).has_value(), c.valid);
    EXPECT_EQ(store->keep_own(c.peer, c.id, TransferKind::File, "x", full).has_value(), c.valid);
    // Stopping comes last in the round because it forgets the record that the checks before it
    // rely on, and declines the id.
    EXPECT_EQ(store->stop(c.peer, c.id), c.valid);
  }
  // Nothing was written outside the store's folders.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_TRUE(e.path().filename() == kIncomingFolder || e.path().filename() == kFilesFolder)
        << e.path();
}

TEST_F(StoreTest, PlacedNames) {
  const Bytes b = {1, 2, 3};
  // Both slash and backslash count as separators, and what follows the last one is kept. So
  // "a/b\c.txt" becomes "c.txt", and a peer's name cannot lead out of the folder.
  EXPECT_EQ(store->keep_own(kPeer, "0a1b", TransferKind::File, "a/b\\c.txt", b),
            dir.path() / "chat-files" / "0a1b-c.txt");
  EXPECT_EQ(store->keep_own(kPeer, "0a1b", TransferKind::File, std::nullopt, b),
            dir.path() / "chat-files" / "0a1b-file");
  // A photo's path is built from peer and id alone; the given name has no part in it.
  EXPECT_EQ(store->keep_own(kPeer, "0a1b", TransferKind::Image, "ignored.png", b),
            dir.path() / "chat-images" / "ab12" / "0a1b.jpg");
  EXPECT_EQ(read(dir.path() / "chat-images" / "ab12" / "0a1b.jpg"), b);
  // A 64-digit id still leaves one name component, cut between characters.
  std::string name;
  // The name comes to 240 bytes plus 4 for ".txt". With 64 id digits and the dash that would be
  // 309 bytes, over the limit of 255, so at most 190 bytes are left for the name, or 95 of these
  // characters.
  for (int i = 0; i < 120; ++i) name += "\xC3\xA9";  // é, two bytes
  const std::string id(64, 'c');
  const auto placed = store->keep_own(kPeer, id, TransferKind::File, name + ".txt", b);
  ASSERT_TRUE(placed);
  const std::string stored = placed->filename().string();
  EXPECT_LE(stored.size(), 255u);
  EXPECT_EQ(stored.substr(0, 65), id + "-");
  EXPECT_EQ((stored.size() - 65) % 2, 0u);
  EXPECT_EQ(read(*placed), b);
}

TEST_F(StoreTest, FramesBeforeTheAnnouncementFinishAtIt) {
  const Bytes c = content_of(300'000, 3);
  // 300,000 bytes make 469 frames, the last one holding 480 bytes.
  const uint32_t n = frames(c.size());
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  for (uint32_t q : order) {
    const auto got = frame("a1", c, q, kNow, std::nullopt, TransferKind::Image);
    ASSERT_TRUE(std::holds_alternative<Progress>(got));
  }
  // A transfer with every frame present no longer counts as in progress, yet its record and part
  // file stay, waiting for the announcement to give size and digest.
  EXPECT_TRUE(store->in_progress(kPeer, "a1") == false);  // all frames, no size yet
  // Here the announcement, not a frame, is what completes the transfer, so the caller must be
  // ready to get Done from either call. Once the photo is placed, the record and both working
  // files are gone.
  const auto done = store->announce(kPeer, "a1", announcement(TransferKind::Image, c), kNow);
  const fs::path jpg = dir.path() / "chat-images" / kPeer / "a1.jpg";
  EXPECT_EQ(done, Received(Done{jpg, n}));
  EXPECT_EQ(read(jpg), c);
  EXPECT_FALSE(fs::exists(store->state_path(kPeer, "a1")));
  EXPECT_FALSE(fs::exists(store->part_path(kPeer, "a1")));
  EXPECT_FALSE(store->peek(kPeer, "a1"));
}

TEST_F(StoreTest, AnEncipheredTransferWaitsForItsKey) {
  const Bytes c = content_of(5000, 4);
  const Key32 key = file_key::new_key();
  Announced a = announcement(TransferKind::File, c);
  a.name = "report.pdf";
  ASSERT_EQ(store->announce(kPeer, "b1", a, kNow), Received(Progress{0, 8}));
  Received last;
  for (uint32_t q = 0; q < 8; ++q) last = frame("b1", c, q, kNow, key);
  // All eight frames are present, but they were marked as enciphered and no key is known, so the
  // store reports progress instead of checking the digest against unreadable bytes.
  EXPECT_EQ(last, Received(Progress{8, 8}));
  // The key comes with the next announcement; a restart in between keeps the state.
  reopen();
  a.file_key = key;
  const fs::path placed = dir.path() / "chat-files" / "b1-report.pdf";
  // Done with 8 frames after the reopen means the full count had reached the state file, although
  // 8 is not a multiple of 64. Saving at each 64th frame alone would have lost these flags.
  EXPECT_EQ(store->announce(kPeer, "b1", a, kNow), Received(Done{placed, 8}));
  EXPECT_EQ(read(placed), c);
}

TEST_F(StoreTest, ADigestMismatchRestartsTwiceThenGivesUp) {
  const Bytes c = content_of(1500, 6);
  Announced a = announcement(TransferKind::File, c);
  // One flipped bit makes the announced digest differ from that of the content, so each full round
  // ends in a mismatch.
  a.digest->at(0) ^= 1;
  const Received expected[] = {Corrupt{true}, Corrupt{true}, Corrupt{false}};
  for (const auto& want : expected) {
    // Each round begins again at zero frames held, and the 1500 bytes need three. The state file
    // is deleted after every mismatch, so the tally that turns the third answer into a final
    // refusal is kept in memory.
    ASSERT_EQ(store->announce(kPeer, "c1", a, kNow), Received(Progress{0, 3}));
    for (uint32_t q = 0; q < 2; ++q) frame("c1", c, q);
    EXPECT_EQ(frame("c1", c, 2), want);
    EXPECT_FALSE(fs::exists(store->part_path(kPeer, "c1")));
    EXPECT_FALSE(fs::exists(store->state_path(kPeer, "c1")));
  }
  EXPECT_TRUE(store->declined("c1"));
  EXPECT_EQ(store->announce(kPeer, "c1", a, kNow), Received(Ignored{}));
  EXPECT_EQ(frame("c1", c, 0), Received(Ignored{}));
  EXPECT_TRUE(fs::is_empty(dir.path() / kIncomingFolder / kPeer));
}

TEST_F(StoreTest, AFailedFrameWriteIsIgnoredAndMissingAgain) {
  const Bytes c = content_of(1280);
  // A folder at that path cannot be opened for writing, so the frame's write fails while the rest
  // of the store's folder works as usual.
  fs::create_directories(store->part_path(kPeer, "d2"));  // a folder where the data goes
  EXPECT_EQ(frame("d2", c, 0), Received(Ignored{}));
  EXPECT_EQ(store->peek(kPeer, "d2")->count, 0u) << "asked for again, not left as a hole";
}

// A full disk stops a transfer; once there is room the next sweep asks for the rest at once
// and the file completes whole, without a restart.
TEST(StoreFullDisk, AnIncomingFileGoesOnOnceThereIsRoom) {
  nq::testing::SmallDisk disk(1024);
  if (!disk.mounted()) GTEST_SKIP() << "needs a mount namespace (scripts/isolated)";
  auto store = Store::open(disk.path(), Protect::with_key(Bytes(32, 0x11)));
  // 400 frames make 256,000 bytes.
  const Bytes c = content_of(640 * 400, 7);
  Announced a;
  a.kind = TransferKind::File;
  a.size = static_cast<int64_t>(c.size());
  a.digest = digest_of(c);
  a.resumable = true;
  a.name = "big.bin";
  ASSERT_TRUE(std::holds_alternative<Progress>(store->announce(kPeer, "f1", a, kNow)));
  // Sends frames from `from` up to but not including `to`, and returns the last answer. An empty
  // range gives Ignored.
  auto feed = [&](uint32_t from, uint32_t to, int64_t now) {
    Received last = Ignored{};
    for (uint32_t q = from; q < to; ++q) {
      const size_t at = size_t{q} * kFrameBytes;
      Bytes piece(c.begin() + static_cast<ptrdiff_t>(at),
                  c.begin() + static_cast<ptrdiff_t>(std::min(at + kFrameBytes, c.size())));
      last = store->piece(kPeer, "f1", Frame{TransferKind::File, q, 400, piece, false}, now);
    }
    return last;
  };
  feed(0, 100, kNow);
  disk.fill();
  feed(100, 200, kNow);
  // The exact number is not fixed in advance, because frames after 99 may still fit into space the
  // part file already occupies.
  const uint32_t kept = store->peek(kPeer, "f1")->count;
  EXPECT_LT(kept, 200u) << "some frames found no room";
  // While there is none, asking would only bring frames that cannot be kept.
  for (int64_t t = kNow + 12'000; t < kNow + 200'000; t += 12'000)
    EXPECT_TRUE(store->sweep(t).empty()) << t;
  // The loop above swept 16 times, far more than the three unanswered requests that lead to a
  // pause. Waiting for room must not use up those tries, or the transfer would stay silent after
  // space returns.
  EXPECT_FALSE(store->peek(kPeer, "f1")->paused);

  disk.free();
  const auto needs = store->sweep(kNow + 200'001);
  ASSERT_EQ(needs.size(), 1u) << "asked at once once there is room";
  // This also checks that the kept frames run from 0 without holes: the first one asked for is the
  // one whose number equals the count.
  EXPECT_EQ(needs[0].ranges.front().first, kept);
  const Received done = feed(kept, 400, kNow + 201'000);
  ASSERT_TRUE(std::holds_alternative<Done>(done));
  EXPECT_EQ(read(std::get<Done>(done).path), c);
}

// The last frame lands but the finished file finds no room: nothing is lost, nothing is
// asked while the disk is full, and once there is room the last frame is asked for at once
// and the file placed whole, without a restart.
TEST(StoreFullDisk, AFinishedFileWithNoRoomIsPlacedOnceThereIsRoom) {
  nq::testing::SmallDisk disk(1024);
  if (!disk.mounted()) GTEST_SKIP() << "needs a mount namespace (scripts/isolated)";
  auto store = Store::open(disk.path(), Protect::with_key(Bytes(32, 0x11)));
  // The size suits the test: with 4096-byte pages, frame 399 covers bytes 255,360 to 255,999,
  // inside the page that starts at 253,952 and that frame 398 has already brought into use.
  const Bytes c = content_of(640 * 400, 9);
  Announced a;
  a.kind = TransferKind::File;
  a.size = static_cast<int64_t>(c.size());
  a.digest = digest_of(c);
  a.resumable = true;
  a.name = "whole.bin";
  ASSERT_TRUE(std::holds_alternative<Progress>(store->announce(kPeer, "f2", a, kNow)));
  auto feed = [&](uint32_t q, int64_t now) {
    const size_t at = size_t{q} * kFrameBytes;
    Bytes piece(c.begin() + static_cast<ptrdiff_t>(at),
                c.begin() + static_cast<ptrdiff_t>(std::min(at + kFrameBytes, c.size())));
    return store->piece(kPeer, "f2", Frame{TransferKind::File, q, 400, piece, false}, now);
  };
  for (uint32_t q = 0; q < 399; ++q) ASSERT_TRUE(std::holds_alternative<Progress>(feed(q, kNow)));
  disk.fill();
  // The last frame shares a page of the part file with the one before, so it is written;
  // the finished file is not.
  EXPECT_EQ(feed(399, kNow), Received(Ignored{}));
  ASSERT_EQ(fs::file_size(store->part_path(kPeer, "f2")), c.size()) << "the last frame was kept";
  EXPECT_TRUE(!fs::exists(store->files()) || fs::is_empty(store->files())) << "no half file";
  // Taking back the last frame's flag gives the sweep something to ask for. When that frame is
  // sent again, its arrival sets off the next attempt to place the file.
  EXPECT_EQ(store->peek(kPeer, "f2")->count, 399u) << "the last frame counts missing again";
  for (int64_t t = kNow + 12'000; t < kNow + 200'000; t += 12'000)
    EXPECT_TRUE(store->sweep(t).empty()) << t;

  disk.free();
  const auto needs = store->sweep(kNow + 200'001);
  ASSERT_EQ(needs.size(), 1u) << "asked at once once there is room";
  EXPECT_EQ(needs[0].ranges, (ranges::Ranges{{399, 399}}));
  const Received done = feed(399, kNow + 201'000);
  ASSERT_TRUE(std::holds_alternative<Done>(done));
  EXPECT_EQ(read(std::get<Done>(done).path), c);
  EXPECT_FALSE(fs::exists(store->part_path(kPeer, "f2")));
  EXPECT_FALSE(fs::exists(store->state_path(kPeer, "f2")));
}

// A run that ended with every frame kept and the file not placed: the next run asks for the
// last frame again and places the file.
TEST_F(StoreTest, AKeptTransferThatWasNeverPlacedIsAskedOnAfterARestart) {
  // 2020 bytes make four frames, the last of 100 bytes.
  const Bytes c = content_of(640 * 3 + 100, 4);
  store->announce(kPeer, "b1", announcement(TransferKind::File, c), kNow);
  for (uint32_t q = 0; q < 3; ++q) frame("b1", c, q);
  Part whole = *store->peek(kPeer, "b1");
  // The count must agree with the flags, so both are set by hand. Sending frame 3 instead would
  // have placed the file and removed the record this test needs.
  whole.have.assign(4, 1);
  whole.count = 4;
  ASSERT_TRUE(store->save(kPeer, "b1", whole));
  {
    std::ofstream part(store->part_path(kPeer, "b1"), std::ios::binary);
    part.write(reinterpret_cast<const char*>(c.data()), static_cast<std::streamsize>(c.size()));
  }
  reopen();
  const auto needs = store->sweep(kNow + kSlowAskMs);
  ASSERT_EQ(needs.size(), 1u);
  // The saved record had no gaps, so nothing would be left to request. The last frame is therefore
  // treated as absent after loading, and its arrival leads to the placing.
  EXPECT_EQ(needs[0].ranges, (ranges::Ranges{{3, 3}}));
  const Received done = frame("b1", c, 3, kNow + kSlowAskMs + 1);
  ASSERT_TRUE(std::holds_alternative<Done>(done));
  EXPECT_EQ(read(std::get<Done>(done).path), c);
}

TEST_F(StoreTest, StopDeclinesAndForgets) {
  const Bytes c = content_of(1280);
  store->announce(kPeer, "e2", announcement(TransferKind::File, c), kNow);
  frame("e2", c, 0);
  reopen();
  EXPECT_TRUE(store->stop(kPeer, "e2"));  // loaded from disk to know it
  EXPECT_FALSE(fs::exists(store->part_path(kPeer, "e2")));
  EXPECT_TRUE(store->declined("e2"));
  EXPECT_EQ(frame("e2", c, 1), Received(Ignored{}));
  // The result tells whether a transfer was held. The id is declined either way, which also covers
  // one that has not begun yet.
  EXPECT_FALSE(store->stop(kPeer, "e3"));
  EXPECT_TRUE(store->declined("e3"));
  // The 513th declined id drops the oldest.
  for (int i = 0; i < 510; ++i) store->decline("x" + std::to_string(i));
  // "e2", "e3" and the 510 others make 512, so nothing has been dropped so far.
  EXPECT_TRUE(store->declined("e2"));
  store->decline("last");
  EXPECT_FALSE(store->declined("e2"));
  EXPECT_TRUE(store->declined("e3"));
  // Declined ids are compared as exact text, so case matters.
  EXPECT_FALSE(store->declined("E3"));
}

TEST_F(StoreTest, BoundsOnWhatPeersMayMakeItKeep) {
  const Bytes full(640, 1);
  auto start = [&](const std::string& peer, const std::string& id, uint32_t n) {
    return store->piece(peer, id, Frame{TransferKind::File, 0, n, full, false}, kNow);
  };
  // Each transfer reserves just two frames, so the limit reached here is the number of transfers
  // per peer, 16, and not the room in bytes.
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(std::holds_alternative<Progress>(start(kPeer, "a" + std::to_string(i), 2)));
  EXPECT_EQ(start(kPeer, "a16", 2), Received(Ignored{}));
  EXPECT_FALSE(store->peek(kPeer, "a16"));
  // Held transfers still take frames; another peer may start its own.
  EXPECT_EQ(start(kPeer, "a3", 2), Received(Progress{1, 2}));
  EXPECT_TRUE(std::holds_alternative<Progress>(start("cd34", "b0", 2)));
  // 128 over all peers: 17 are held already.
  int more = 0;
  for (int peer = 0; peer < 8; ++peer)
    for (int i = 0; i < 16; ++i)
      more += std::holds_alternative<Progress>(
          start("c" + std::to_string(peer), "c" + std::to_string(i), 2));
  // Of 128 tries, 111 succeed. Peer "c9" holds nothing, so its refusal next shows the bound over
  // all peers at work.
  EXPECT_EQ(more, 128 - 17);
  EXPECT_EQ(start("c9", "c0", 2), Received(Ignored{}));
  EXPECT_TRUE(std::holds_alternative<Progress>(start("c0", "c1", 2)));  // one already held

  // 1 GiB over all peers: files of 25.6 MB announced from several peers.
  reopen();
  // Each transfer above had one frame and no announcement, so none reached a state file and the
  // reopened store begins with no room reserved.
  Announced big;
  big.kind = TransferKind::File;
  big.size = 25'600'000;
  int accepted = 0;
  for (int i = 0; i < 42; ++i) {
    // Dividing by 16 spreads the 42 files over three peers, which keeps the limit per peer from
    // being the one that refuses.
    const std::string peer = "e" + std::to_string(i / 16);
    if (std::holds_alternative<Progress>(store->announce(peer, "f" + std::to_string(i), big, kNow)))
      ++accepted;
  }
  EXPECT_EQ(accepted, 41);  // 41 x 25.6 MB fit below 1 GiB, a 42nd does not
  // Room is reserved by announced size before any frame comes. 41 files take 1,049,600,000 of
  // 1,073,741,824 bytes, which leaves 24,141,824: too little for another 25.6 MB, enough for 20
  // MB.
  Announced small = big;
  small.size = 20'000'000;
  EXPECT_TRUE(std::holds_alternative<Progress>(store->announce("e9", "5a", small, kNow)));
}

// The sweep's cycle for one announced, incomplete, resumable transfer of 200 frames.
TEST_F(StoreTest, SweepCycle) {
  const Bytes c = content_of(640 * 200);
  ASSERT_TRUE(std::holds_alternative<Progress>(
      store->announce(kPeer, "a1", announcement(TransferKind::File, c), kNow)));
  for (uint32_t q = 0; q < 100; ++q) frame("a1", c, q);
  EXPECT_TRUE(store->sweep(kNow + 11'999).empty());
  const Need first{kPeer, "a1", {{100, 199}}, 200};
  EXPECT_EQ(store->sweep(kNow + 12'000), std::vector<Need>{first});
  // The three values are the last frame asked for, the number of frames held at that moment, and
  // how many requests in a row went unanswered. A higher count later on tells the sweep that
  // frames have come since.
  EXPECT_EQ(store->peek(kPeer, "a1")->asked, (Asked{199, 100, 1}));

  // Unanswered: again after 12 s each, 2 then 3, then paused.
  int64_t t = kNow + 12'000;
  EXPECT_TRUE(store->sweep(t + 11'999).empty());
  t += 12'000;
  EXPECT_EQ(store->sweep(t).size(), 1u);
  EXPECT_EQ(store->peek(kPeer, "a1")->asked->unanswered, 2u);
  t += 12'000;
  EXPECT_EQ(store->sweep(t).size(), 1u);
  EXPECT_EQ(store->peek(kPeer, "a1")->asked->unanswered, 3u);
  t += 12'000;
  // Requests went out at 12, 24 and 36 seconds. The sweep at 48 seconds finds the third unanswered
  // too, so it pauses the transfer and asks nothing.
  EXPECT_TRUE(store->sweep(t).empty());
  EXPECT_TRUE(store->peek(kPeer, "a1")->paused);
  EXPECT_TRUE(store->sweep(t + 60'000).empty());

  // Frames come (clearing the pause) and cover the request up to 150: with the first gap
  // inside the request, the quick re-ask waits; a request through 99 asks after 2 s.
  t += 100'000;
  for (uint32_t q = 100; q <= 150; ++q) frame("a1", c, q, t);
  EXPECT_FALSE(store->peek(kPeer, "a1")->paused);
  EXPECT_TRUE(store->sweep(t + 2'000).empty());
  Part p = *store->peek(kPeer, "a1");
  // Pretends that the last request ended at frame 99. The first gap, 151, now lies beyond it, so
  // everything asked for has come and the short wait of 2 seconds applies instead of 12.
  p.asked = Asked{99, 100, 3};
  ASSERT_TRUE(store->save(kPeer, "a1", p));
  reopen();
  EXPECT_TRUE(store->sweep(t + 1'999).empty());
  const Need next{kPeer, "a1", {{151, 199}}, 200};
  EXPECT_EQ(store->sweep(t + 2'000), std::vector<Need>{next});
  // The unanswered number falls from 3 to 1, because 151 frames are held against 100 at the
  // previous request.
  EXPECT_EQ(store->peek(kPeer, "a1")->asked, (Asked{199, 151, 1}));
}

// The sweep drops transfers whose announcement never came. A frame for one of them that
// arrives while the sweep is at work starts a fresh record, and its bytes stay with it:
// nothing the sweep deletes afterwards takes them.
TEST_F(StoreTest, AFrameArrivingDuringTheSweepIsKept) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // 8 peers with 16 transfers each make 128, just what the store accepts, which gives the sweep as
  // much to delete as possible. The pairs are generated in the sorted order of the store's map.
  for (int p = 0; p < 8; ++p)
    for (int i = 0; i < 16; ++i)
      pairs.emplace_back("e" + std::to_string(p), "f" + std::to_string(10 + i));
  const Bytes first(kFrameBytes, 1), last(100, 2);
  for (const auto& [peer, id] : pairs)
    ASSERT_TRUE(std::holds_alternative<Progress>(
        store->piece(peer, id, Frame{TransferKind::File, 0, 2, first, false}, kNow)));
  const int64_t later = kNow + kUnannouncedIdleMs + 1;
  std::thread sweeping([&] { EXPECT_TRUE(store->sweep(later).empty()); });
  // Once the last record is gone, the last frames come, the last pair first.
  while (store->peek(pairs.back().first, pairs.back().second)) std::this_thread::yield();
  // Going backwards aims first at the pairs whose files a sweep in map order would reach last,
  // where a late deletion is most likely to hit a new frame.
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
    store->piece(it->first, it->second, Frame{TransferKind::File, 1, 2, last, false}, later);
  sweeping.join();
  for (const auto& [peer, id] : pairs) {
    const auto p = store->peek(peer, id);
    ASSERT_TRUE(p) << peer << "/" << id;
    // A count of 1 shows that the record is new: the old one would have reached 2 with this frame.
    ASSERT_EQ(p->count, 1u);
    EXPECT_EQ(read(store->part_path(peer, id)).size(), kFrameBytes + last.size())
        << peer << "/" << id << ": the frame's bytes were deleted under its record";
  }
}

TEST_F(StoreTest, SweepAsksAtMostSixtyFourPairs) {
  const Bytes c = content_of(640 * 200);
  store->announce(kPeer, "a2", announcement(TransferKind::File, c), kNow);
  for (uint32_t q = 0; q < 200; q += 2) frame("a2", c, q);  // 100 gaps
  const auto needs = store->sweep(kNow + 12'000);
  ASSERT_EQ(needs.size(), 1u);
  // The 100 gaps are the single odd frames 1 to 199. The 64th of them is 127, where the request
  // ends.
  ASSERT_EQ(needs[0].ranges.size(), 64u);
  EXPECT_EQ(needs[0].ranges.front(), (ranges::Range{1, 1}));
  EXPECT_EQ(needs[0].ranges.back(), (ranges::Range{127, 127}));
  // Everything asked for comes: 2 s later the gaps beyond it are asked for.
  const int64_t t = kNow + 20'000;
  for (uint32_t q = 1; q <= 127; q += 2) frame("a2", c, q, t);
  EXPECT_TRUE(store->sweep(t + 1'999).empty());
  const auto next = store->sweep(t + 2'000);
  ASSERT_EQ(next.size(), 1u);
  // 36 gaps remain, the odd frames 129 to 199. The held count recorded below is the 100 even
  // frames plus the 64 that were sent again, 164.
  EXPECT_EQ(next[0].ranges.size(), 36u);
  EXPECT_EQ(next[0].ranges.front(), (ranges::Range{129, 129}));
  EXPECT_EQ(store->peek(kPeer, "a2")->asked, (Asked{199, 164, 1}));
}

TEST_F(StoreTest, SweepNeverAsksAboutTheseTransfers) {
  const Bytes c = content_of(640 * 4);
  frame("c7", c, 0);  // no announcement
  Announced done = announcement(TransferKind::File, c);
  store->announce(kPeer, "d1", done, kNow);  // finished below
  for (uint32_t q = 0; q < 4; ++q) frame("d1", c, q);
  Announced once = done;
  once.resumable = false;
  store->announce(kPeer, "c8", once, kNow);
  store->announce(kPeer, "c9", done, kNow);
  Part p = *store->peek(kPeer, "c9");
  p.paused = true;
  store->save(kPeer, "c9", p);
  reopen();
  store->missing(kPeer, "unknown", 4);
  // 600,000,000 ms is 4,800,000 short of seven days, so the unresumable and the paused transfer
  // are passed over for what they are and not stopped as stale.
  EXPECT_TRUE(store->sweep(kNow + 600'000'000).empty());
}

TEST_F(StoreTest, SweepStopsStaleTransfersAndForgetsUnannouncedOnes) {
  const Bytes c = content_of(640 * 4);
  store->announce(kPeer, "5a", announcement(TransferKind::File, c), kNow);
  store->announce(kPeer, "5b", announcement(TransferKind::File, c), kNow + 1);
  frame("0a", c, 0, kNow);
  frame("0b", c, 0, kNow + 10);
  const int64_t day = kUnannouncedIdleMs;
  EXPECT_TRUE(store->sweep(kNow + day).empty() == false);  // s1, s2 are asked about
  EXPECT_TRUE(store->peek(kPeer, "0a"));
  store->sweep(kNow + day + 1);
  EXPECT_FALSE(store->peek(kPeer, "0a"));
  EXPECT_FALSE(fs::exists(store->part_path(kPeer, "0a")));
  // An unannounced transfer is dropped without declining its id, so the peer may still send it
  // later. A stale announced one is declined, as checked below.
  EXPECT_FALSE(store->declined("0a"));
  EXPECT_TRUE(store->peek(kPeer, "0b"));

  // Idle exactly seven days: kept (and asked about, touched_ms moves); one more ms: stopped.
  reopen();
  // The reopen was needed because the earlier sweeps moved the time of last activity in memory.
  // The state file still holds the time of the announcement, so the idle time is counted from
  // there again.
  const auto kept = store->sweep(kNow + kStaleMs);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(store->peek(kPeer, "5a"));
  reopen();
  store->sweep(kNow + kStaleMs + 1);
  EXPECT_FALSE(store->peek(kPeer, "5a"));
  EXPECT_FALSE(fs::exists(store->state_path(kPeer, "5a")));
  EXPECT_TRUE(store->declined("5a"));
  // Announced 1 ms later, this one has been idle for exactly the limit, which is still allowed.
  EXPECT_TRUE(store->peek(kPeer, "5b"));
  EXPECT_FALSE(store->declined("5b"));
}

TEST_F(StoreTest, AfterARestartTheFirstSweepFindsTheStateFiles) {
  const Bytes c = content_of(640 * 4);
  store->announce(kPeer, "a1", announcement(TransferKind::File, c), kNow);
  frame("a1", c, 0);
  // Valid states under names that may not be read.
  fs::create_directories(dir.path() / kIncomingFolder / "not-a-peer");
  fs::copy_file(store->state_path(kPeer, "a1"),
                dir.path() / kIncomingFolder / "not-a-peer" / "a2.state");
  // "zz" is no hex name, so a valid record under it must be passed over, just like the one in the
  // oddly named folder.
  fs::copy_file(store->state_path(kPeer, "a1"), store->state_path(kPeer, "zz"));
  reopen();
  const auto needs = store->sweep(kNow + 12'000);
  // As of the last save: the announcement, before frame 0 came.
  EXPECT_EQ(needs, (std::vector<Need>{{kPeer, "a1", {{0, 3}}, 4}}));
  // A store whose first sweep found nothing does not look again.
  nq::testing::TempDir empty;
  auto other = Store::open(empty.path(), protect);
  EXPECT_TRUE(other->sweep(kNow).empty());
  fs::create_directories(empty.path() / kIncomingFolder / kPeer);
  fs::copy_file(store->state_path(kPeer, "a1"),
                empty.path() / kIncomingFolder / kPeer / "a1.state");
  // The folder is scanned at the first sweep alone, even if that found nothing. A state file that
  // appears later is loaded when its pair is named.
  EXPECT_TRUE(other->sweep(kNow + 12'000).empty());
}

TEST_F(StoreTest, FeedingAndSweepingAtOnce) {
  const Bytes c = content_of(640 * 600, 9);
  Announced a = announcement(TransferKind::File, c);
  for (const char* id : {"aa", "bb"}) store->announce(kPeer, id, a, kNow);
  std::atomic<bool> fed{false};
  // Each feeding thread writes its own element, and both are read after the joins, so no lock is
  // needed.
  std::vector<Received> last(2);
  auto feed = [&](int which) {
    const std::string id = which ? "bb" : "aa";
    for (uint32_t q = 0; q < 600; ++q) last[which] = frame(id, c, q, kNow + q);
  };
  std::thread sweeper([&] {
    // Quiet enough to ask, never stale.
    for (int64_t i = 0; !fed; ++i) store->sweep(kNow + 12'000 + (i % 8) * 1'000);
  });
  std::thread one(feed, 0), two(feed, 1);
  one.join();
  two.join();
  // The flag must be set before joining the sweeper, whose loop ends on nothing else.
  fed = true;
  sweeper.join();
  EXPECT_EQ(last[0], Received(Done{dir.path() / "chat-files" / "aa-file", 600}));
  EXPECT_EQ(last[1], Received(Done{dir.path() / "chat-files" / "bb-file", 600}));
  EXPECT_EQ(read(dir.path() / "chat-files" / "bb-file"), c);
}

}  // namespace
}  // namespace quindrel::chat::transfer_in::store
