// Arriving lines applied to a real database file; the incoming-transfer store is a recording
// fake that answers what each case needs.
#include "quindrel/chat/incoming/incoming.h"

#include <gtest/gtest.h>

#include <limits>

#include <deque>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "quindrel/chat/store/store_test_util.h"
#include "tests/support/temp_dir.h"

namespace quindrel::chat::incoming {
namespace {

namespace env = envelope;
namespace tin = transfer_in;
using line::ChatLine;
using line::Kind;
using line::Status;

// Arriving lines go to this conversation; the other key serves to hold an id that this peer then
// tries to use.
const std::string kPeer(64, 'a');
const std::string kOther(64, 'b');
constexpr int64_t kNow = 1'700'000'000'000;

// Notes calls as text and hands out queued answers in order, so a case can state both what the
// store must be asked and what it says. `declined` answers from `refused_ids` without being noted,
// so expected call lists do not show it.
class RecordingTransferIn : public tin::TransferIn {
 public:
  tin::Received announce(std::string_view, std::string_view id, const tin::Announced& a,
                         int64_t) override {
    calls.push_back("announce " + std::string(id) + " " + std::to_string(a.size));
    return next();
  }
  tin::Received piece(std::string_view, std::string_view id, const tin::Frame& f,
                      int64_t) override {
    calls.push_back("piece " + std::string(id) + " " + std::to_string(f.q));
    return next();
  }
  std::optional<ranges::Ranges> missing(std::string_view, std::string_view id,
                                        size_t most) override {
    // The limit is part of the noted text, so an expected `missing d0 64` also pins the number of
    // ranges asked for.
    calls.push_back("missing " + std::string(id) + " " + std::to_string(most));
    return lacking;
  }
  bool stop(std::string_view, std::string_view id) override {
    calls.push_back("stop " + std::string(id));
    return true;
  }
  bool declined(std::string_view id) override { return refused_ids.contains(std::string(id)); }
  void decline(std::string_view) override {}
  std::optional<std::filesystem::path> keep_own(std::string_view, std::string_view,
                                                tin::TransferKind,
                                                const std::optional<std::string>&,
                                                std::span<const uint8_t>) override {
    return std::nullopt;
  }
  bool in_progress(std::string_view, std::string_view) override { return false; }
  std::vector<tin::Need> sweep(int64_t) override { return {}; }
  const quindrel::chat::transfer_out::SentKeys* sent_keys() const override { return nullptr; }

  tin::Received next() {
    // With nothing queued a call reports one frame held, which lets a test that does not care
    // about the answer leave the queue alone.
    if (arrivals.empty()) return tin::Progress{1, 0};
    auto a = arrivals.front();
    arrivals.pop_front();
    return a;
  }
  std::vector<std::string> calls;
  std::deque<tin::Received> arrivals;
  // No value stands for a transfer the store holds nothing of, an empty list for one that lacks
  // nothing.
  std::optional<ranges::Ranges> lacking;
  std::set<std::string> refused_ids;
};

// Each test gets its own database file and a clock fixed at `kNow`, so times can be compared
// exactly.
class IncomingTest : public ::testing::Test {
 protected:
  IncomingTest()
      : h(history::History::open(dir.path() / "quindrel.db", [] { return kNow; }).value()) {}

  Applied in(std::string_view raw, bool on_screen = false, bool shows_read = true) {
    auto a = apply_with(h, store, kPeer, raw, on_screen, shows_read, kNow);
    EXPECT_TRUE(a) << a.error().detail;
    // A failed call gives an empty result after the failure is noted, so the test goes on without
    // reading a value that is not there.
    return a ? std::move(*a) : Applied{};
  }
  // Limited to envelope kinds: unconstrained, this template would match a `std::string` argument
  // exactly and win over the overload for raw lines.
  template <class T>
  requires std::is_constructible_v<env::ChatEnvelope::Item, T> Applied in(T item,
                                                                          bool on_screen = false,
                                                                          bool shows_read = true) {
    return in(env::ChatEnvelope(std::move(item)).encode(), on_screen, shows_read);
  }
  // An own or their line already stored in the peer's conversation.
  ChatLine keep(const std::string& id, bool mine, Kind kind, Status status, float progress = 1,
                std::optional<std::string> image = std::nullopt, bool ack = false,
                const std::string& thread = kPeer) {
    ChatLine l(id, mine, "stored", kNow - 1000);
    // One second older than anything `in` brings, so a kept line sorts before the arriving ones.
    l.kind = kind;
    l.status = status;
    l.progress = progress;
    l.image = std::move(image);
    l.ack = ack;
    return h.record(thread, l, false).value()->line;
  }
  // Reads from the database, so tests can compare what was stored with what `Applied` reported.
  std::optional<ChatLine> at(const std::string& id) { return h.line_in(kPeer, id).value(); }
  static std::string enc(env::ChatEnvelope e) { return e.encode(); }

  // Has to stay above `h`: members are initialised in declaration order, and the history opens a
  // file inside this directory.
  nq::testing::TempDir dir;
  history::History h;
  std::shared_ptr<RecordingTransferIn> store = std::make_shared<RecordingTransferIn>();
};

// The border between text and envelope: the bare prefix, or the prefix without a semicolon after
// it, is ordinary text, while a broken envelope behind the semicolon vanishes.
TEST_F(IncomingTest, LinesThatAreNotEnvelopes) {
  const std::string prefix(env::kPrefix);
  struct Case {
    std::string raw;
    bool stored;
  } cases[] = {
      {"hello there", true},
      {prefix, true},
      {prefix + "x;id=1", true},
      {prefix + ";k=nosuchkind", false},
      {prefix + ";k=txt", false},          // an envelope that lacks its fields
      {"caf\xE9 \xF0\x9F\x93\xB7", true},  // not UTF-8: kept, the stray byte replaced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // The cases share one conversation, so each one compares with the size it found.
    const auto before = h.page(kPeer).value().size();
    const Applied a = in(c.raw);
    EXPECT_EQ(a.news, c.stored);
    EXPECT_EQ(h.page(kPeer).value().size(), before + (c.stored ? 1 : 0));
    if (!c.stored) continue;
    ASSERT_EQ(a.lines.size(), 1u);
    const ChatLine& l = a.lines[0];
    // Only the stray byte is replaced by U+FFFD; the well-formed photo sign after it comes through
    // unchanged.
    EXPECT_EQ(l.text,
              c.raw == "caf\xE9 \xF0\x9F\x93\xB7" ? "caf\xEF\xBF\xBD \xF0\x9F\x93\xB7" : c.raw);
    EXPECT_FALSE(l.mine);
    EXPECT_EQ(l.kind, Kind::TEXT);
    EXPECT_EQ(l.status, Status::SENT);
    EXPECT_FALSE(l.ack);
    // The raw line brought no id, so this one was made on arrival.
    EXPECT_EQ(l.id.size(), 16u);
  }
  // Four of the six cases were stored off screen, and the two broken envelopes add nothing to the
  // count.
  EXPECT_EQ(h.unread(kPeer).value(), 4u);
  // On screen: stored, not counted as unread.
  EXPECT_TRUE(in("seen", true).news);
  EXPECT_EQ(h.unread(kPeer).value(), 4u);
}

TEST_F(IncomingTest, ATextIsStoredOnceAndAcknowledgedAgainWhenItComesBack) {
  const Applied first = in(env::Text{"a1", env::Stamp{30, std::nullopt}, true, "hi"});
  ASSERT_EQ(first.lines.size(), 1u);
  EXPECT_EQ(first.lines[0].ttl, 30);
  // The lifetime is stored on arrival, but no end time is set yet.
  EXPECT_EQ(first.lines[0].expire_at, 0);
  EXPECT_TRUE(first.lines[0].fwd);
  EXPECT_FALSE(first.timer);  // a stamp without version is no timer
  // Our receipt has not gone out yet: the copy is answered all the same, so a sender
  // repeating an unanswered line is not left waiting for our next new line.
  const Applied waiting = in(env::Text{"a1", {}, false, "hi"});
  EXPECT_TRUE(waiting.lines.empty());
  EXPECT_EQ(waiting.reacknowledge, "a1");
  EXPECT_FALSE(waiting.news);
  // Now our receipt counts as having gone out. The repeated text must be answered in this state as
  // well.
  ASSERT_TRUE(h.mark_delivery_acknowledged(kPeer, std::vector<std::string>{"a1"}));
  const Applied again = in(env::Text{"a1", {}, false, "hi"});
  EXPECT_EQ(again.reacknowledge, "a1");
  EXPECT_FALSE(again.news);
  // An id of another conversation, or of an own line, is never touched.
  keep("a9", false, Kind::TEXT, Status::SENT, 1, std::nullopt, true, kOther);
  // This id is found, but the line is ours: the text is not stored and nothing is acknowledged.
  keep("aa", true, Kind::TEXT, Status::SENT);
  for (const char* id : {"a9", "aa"}) {
    const Applied a = in(env::Text{id, {}, false, "d0"});
    EXPECT_TRUE(a.lines.empty());
    EXPECT_FALSE(a.reacknowledge);
  }
  EXPECT_EQ(at("aa")->text, "stored");
  // A location is a line of theirs like a text.
  const Applied loc = in(env::Location{"ab", 52.5, -0.25, {}, false});
  ASSERT_EQ(loc.lines.size(), 1u);
  EXPECT_EQ(loc.lines[0].kind, Kind::LOCATION);
  // Coordinates become text with five decimals each, latitude first.
  EXPECT_EQ(loc.lines[0].text, "52.50000,-0.25000");
}

TEST_F(IncomingTest, ALineThatAlreadyDisappearedHereIsIgnored) {
  struct Case {
    std::string id;
    env::ChatEnvelope::Item again;
  } cases[] = {{"a8", env::Text{"a8", {}, false, "d0"}},
               {"a9", env::Location{"a9", 52.5, -0.25, {}, false}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ChatLine l(c.id, false, "d0", kNow - 5000);
    l.ttl = 1;
    // One millisecond in the past, so the sweep below removes exactly this line.
    l.expire_at = kNow - 1;
    ASSERT_TRUE(h.record(kPeer, l, false));
    ASSERT_EQ(h.sweep_expired(kNow).value().size(), 1u);
    // The same id comes again after the sweep. The handler must not run, or the line would
    // reappear as new.
    const Applied a = in(env::ChatEnvelope(c.again).encode());
    EXPECT_FALSE(a.news);
    EXPECT_FALSE(at(c.id));
  }
}

TEST_F(IncomingTest, TimersWinByVersionThenByTheShorterTime) {
  // Timers are written as seconds, then version.
  struct Case {
    disappearing::Timer stored, incoming;
    bool adopted;
  } cases[] = {
      {{600, 2}, {300, 2}, true},   // same version, shorter
      {{300, 2}, {600, 2}, false},  // same version, longer
      {{0, 2}, {600, 2}, true},     // a time over "off"
      {{600, 2}, {0, 2}, false},    // "off" never wins at the same version
      {{600, 2}, {0, 3}, true},     // a newer version always
      {{60, 3}, {30, 2}, false},    // an older version never
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.incoming.seconds << "/" << c.incoming.version);
    // Sets the starting state directly, so no case leans on the outcome of the one before.
    ASSERT_TRUE(h.set_timer(kPeer, c.stored));
    // A new id for each case, so the lookup below finds this case's notice or none.
    const std::string id = env::new_id();
    const Applied a = in(env::TimerSet{id, c.incoming.seconds, c.incoming.version});
    EXPECT_EQ(h.timer_of(kPeer).value(), c.adopted ? c.incoming : c.stored);
    EXPECT_EQ(a.timer.has_value(), c.adopted);
    // A timer that loses changes nothing and leaves no notice in the conversation.
    EXPECT_EQ(at(id).has_value(), c.adopted);
    if (!c.adopted) continue;
    // A "ttl" envelope's notice waits for our receipt like a text.
    EXPECT_EQ(at(id)->kind, Kind::TIMER);
    EXPECT_EQ(at(id)->duration, c.incoming.seconds);
    EXPECT_EQ(at(id)->status, Status::SENT);
    EXPECT_FALSE(at(id)->ack);
  }
}

TEST_F(IncomingTest, AStampedTextBringsItsTimerFirst) {
  ASSERT_TRUE(h.set_timer(kPeer, {600, 2}));
  // Same version as the stored 600 seconds but shorter, so the stamp's 300 wins.
  const Applied a = in(env::Text{"a1", env::Stamp{300, 2}, false, "hi"});
  EXPECT_EQ(a.timer, (disappearing::Timer{300, 2}));
  ASSERT_EQ(a.lines.size(), 2u);
  EXPECT_EQ(a.lines[0].kind, Kind::TIMER);
  EXPECT_EQ(a.lines[0].duration, 300);
  // The notice was not sent by the peer as a line of its own, so it owes no receipt and starts as
  // read.
  EXPECT_EQ(a.lines[0].status, Status::READ);
  EXPECT_TRUE(a.lines[0].ack);
  EXPECT_EQ(a.lines[1].id, "a1");
  EXPECT_EQ(a.lines[1].ttl, 300);
  // Both lines arrive at the same clock time, so only the microsecond order keeps the notice ahead
  // of its text.
  EXPECT_LT(a.lines[0].at_us, a.lines[1].at_us);
}

TEST_F(IncomingTest, ReceiptsMoveOurOwnLines) {
  // A receipt moves even a failed text forward, since it proves that the text arrived.
  keep("a2", true, Kind::TEXT, Status::FAILED);
  keep("a3", true, Kind::IMAGE, Status::SENT);
  keep("a4", true, Kind::IMAGE, Status::DELIVERED);
  keep("a5", false, Kind::TEXT, Status::SENT);
  // Only `a2` moves: `a3` is a photo whose frames are not all confirmed, `a5` is the peer's own
  // line and `a7` does not exist.
  Applied d = in(env::Delivered{{"a2", "a3", "a5", "a7"}});
  ASSERT_EQ(d.lines.size(), 1u);
  EXPECT_EQ(at("a2")->status, Status::DELIVERED);
  EXPECT_EQ(at("a3")->status, Status::SENT);
  // The read-receipt setting off: their read receipts are not shown.
  EXPECT_TRUE(in(env::Read{{"a2", "a4"}}, false, false).lines.empty());
  EXPECT_EQ(at("a2")->status, Status::DELIVERED);
  // The photo `a4` can be read because it is delivered; `a3` is still SENT and stays there.
  const Applied r = in(env::Read{{"a2", "a3", "a4"}});
  EXPECT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(at("a2")->status, Status::READ);
  EXPECT_EQ(at("a3")->status, Status::SENT);
  EXPECT_EQ(at("a4")->status, Status::READ);
}

TEST_F(IncomingTest, FrameAcknowledgementsRaiseProgressAndDeliver) {
  keep("b0", true, Kind::IMAGE, Status::SENT, 0);
  keep("c0", true, Kind::TEXT, Status::SENT);
  // A total of zero is ignored before any division.
  EXPECT_TRUE(in(env::FrameAck{"b0", 5, 0, true}).lines.empty());
  EXPECT_EQ(in(env::FrameAck{"b0", 5, 10, true}).lines.at(0).progress, 0.5f);
  // A late acknowledgement with a lower count changes nothing, so no line is reported and progress
  // stays at 0.5.
  EXPECT_TRUE(in(env::FrameAck{"b0", 3, 10, true}).lines.empty());
  EXPECT_EQ(at("b0")->progress, 0.5f);
  // The last frame changes the line twice, first its progress and then its status.
  const Applied done = in(env::FrameAck{"b0", 10, 10, true});
  ASSERT_EQ(done.lines.size(), 1u);  // one entry per id
  EXPECT_EQ(done.lines[0].progress, 1.0f);
  EXPECT_EQ(done.lines[0].status, Status::DELIVERED);
  // A full count for a text has no effect, because only photos and files are delivered this way.
  EXPECT_TRUE(in(env::FrameAck{"c0", 10, 10, true}).lines.empty());
  EXPECT_EQ(at("c0")->status, Status::SENT);
}

TEST_F(IncomingTest, APeerDeletesOnlyItsOwnLines) {
  keep("a6", true, Kind::TEXT, Status::SENT);
  keep("a5", false, Kind::TEXT, Status::SENT);
  // The peer names a line of ours: nothing is removed or reported.
  EXPECT_TRUE(in(env::Delete{"a6"}).removed.empty());
  EXPECT_TRUE(at("a6"));
  EXPECT_EQ(in(env::Delete{"a5"}).removed, std::vector<std::string>{"a5"});
  EXPECT_FALSE(at("a5"));
}

TEST_F(IncomingTest, RequestsAboutOurTransfers) {
  keep("b0", true, Kind::IMAGE, Status::SENT, 0.5f);
  keep("b1", true, Kind::FILE, Status::SENDING, 0.2f);
  keep("c0", true, Kind::TEXT, Status::SENT);
  // A request for frames goes on to the caller with its ranges and total as sent, and the line
  // itself does not change.
  const Applied need = in(env::FrameNeed{"b0", 20, {{3, 9}, {15, 15}}});
  EXPECT_EQ(need.wants, std::vector<Want>{(Want::Need{"b0", {{3, 9}, {15, 15}}, 20})});
  EXPECT_TRUE(need.lines.empty());
  const Applied restart = in(env::Restart{"b0"});
  EXPECT_EQ(restart.wants, std::vector<Want>{Want::Restart{"b0"}});
  // A restart sets the line back to the beginning, since the frames that were confirmed no longer
  // count.
  EXPECT_EQ(at("b0")->progress, 0.0f);
  EXPECT_EQ(at("b0")->status, Status::SENDING);
  const Applied stop = in(env::Stop{"b1"});
  EXPECT_EQ(stop.wants, std::vector<Want>{Want::Stop{"b1"}});
  EXPECT_EQ(at("b1")->status, Status::FAILED);
  // Not a transfer of ours, or asked to retry: nothing.
  for (const auto& raw : {enc(env::Restart{"c0"}), enc(env::FrameNeed{"c0", 1, {{0, 0}}}),
                          enc(env::Stop{"a7"}), enc(env::Retry{"b0", {1}})}) {
    const Applied a = in(raw);
    EXPECT_TRUE(a.wants.empty());
    EXPECT_TRUE(a.lines.empty());
  }
  // The stop for the unknown `a7` ends at the ownership test, so the transfer store is not reached
  // even once in this test.
  EXPECT_TRUE(store->calls.empty());
}

TEST_F(IncomingTest, DataPathSignalsAreHandedOnUnchanged) {
  const env::ChatEnvelope offer(env::DataOffer{"b0", "uf", "pw", {"c1", "c2"}});
  const Applied a = in(offer.encode());
  ASSERT_EQ(a.signals.size(), 1u);
  // Equality with the envelope built above shows that decoding and handing on lose no field.
  EXPECT_EQ(a.signals[0], offer);
  EXPECT_TRUE(a.lines.empty());
  EXPECT_EQ(in(env::DataDecline{"b0"}).signals.size(), 1u);
}

// What the store answers and the conversation holds, and what must follow.
TEST_F(IncomingTest, AnnouncementsAndFramesGoThroughTheTransferStore) {
  const env::Key32 digest{};
  auto imeta = [&](int64_t size, bool rp, bool rs = false) {
    return enc(env::ImageMeta{"d0", size, digest, std::nullopt, rs, rp, false, std::nullopt});
  };
  auto frame = [](uint32_t q, uint32_t n) {
    return enc(env::ImageFrame{"d0", q, n, false, {1, 2, 3}});
  };
  // A case gives the arriving line, the store's answers and the line held before, then the calls,
  // replies and final line expected. Members left out at the end keep their defaults, so `news` is
  // false unless stated.
  struct Case {
    const char* name;
    std::string raw;
    std::vector<tin::Received> arrivals;
    std::optional<ranges::Ranges> lacking;
    bool declined = false;
    std::optional<ChatLine> before;  // the conversation's line "d0" beforehand
    std::vector<std::string> calls;
    std::vector<std::string> replies;
    // The line "d0" afterwards: none, or its progress, status and path.
    std::optional<std::tuple<float, Status, bool>> after;
    bool news = false;
  };
  // A photo a quarter of the way in, with the values a placeholder has after some frames.
  ChatLine receiving("d0", false, "\xF0\x9F\x93\xB7 Photo", kNow);
  receiving.kind = Kind::IMAGE;
  receiving.progress = 0.25f;
  receiving.ack = true;
  // Full progress and a path together make a line count as complete; the cases with this line
  // expect no call to the store.
  ChatLine complete = receiving;
  complete.progress = 1;
  complete.image = (dir.path() / "x.jpg").string();
  // 641 bytes are two frames, so asking for all of them means the range 0 to 1, both ends
  // included.
  const std::string fneed_all = enc(env::FrameNeed{"d0", 2, {{0, 1}}});
  // The size limits apply before the store is asked: 640 * 40,001 bytes is one frame too many, so
  // no call is expected. For the lost line, 10 of 40 frames give progress 0.25 because the
  // placeholder is new, but no reply, since 10 is not a multiple of the step of 16.
  const Case cases[] = {
      {"empty photo", imeta(0, true), {}, {}, false, {}, {}, {}, {}},
      {"too many frames", imeta(640 * 40'001, false), {}, {}, false, {}, {}, {}, {}},
      {"641 bytes: two frames",
       imeta(641, false),
       {tin::Progress{0, 0}},
       {},
       false,
       {},
       {"announce d0 641"},
       {},
       {{0.0f, Status::SENT, false}},
       true},
      {"probe, nothing held",
       imeta(641, true),
       {tin::Ignored{}},
       std::nullopt,
       false,
       {},
       {"announce d0 641", "missing d0 64"},
       {fneed_all},
       {{0.0f, Status::SENT, false}},
       true},
      {"probe, frames lacking",
       imeta(640 * 20, true),
       {tin::Progress{10, 0}},
       ranges::Ranges{{3, 9}, {15, 15}},
       false,
       receiving,
       {"announce d0 12800", "missing d0 64"},
       {enc(env::FrameNeed{"d0", 20, {{3, 9}, {15, 15}}})},
       {{0.25f, Status::SENT, false}}},
      {"probe, all held",
       imeta(641, true),
       {tin::Progress{2, 0}},
       ranges::Ranges{},
       false,
       receiving,
       {"announce d0 641", "missing d0 64"},
       {count_frame("d0", 2, 2)},
       {{0.25f, Status::SENT, false}}},
      {"probe of a complete photo",
       imeta(641, true),
       {},
       {},
       false,
       complete,
       {},
       {count_frame("d0", 2, 2)},
       {{1.0f, Status::SENT, true}}},
      {"declined, resumable",
       imeta(641, false, true),
       {},
       {},
       true,
       {},
       {},
       {enc(env::Stop{"d0"})},
       {}},
      {"declined", imeta(641, false), {}, {}, true, {}, {}, {}, {}},
      {"announced, all frames already held",
       imeta(641, false),
       {tin::Done{dir.path() / "x.jpg", 0}},
       {},
       false,
       receiving,
       {"announce d0 641"},
       {count_frame("d0", 2, 2)},
       {{1.0f, Status::SENT, true}},
       true},
      {"digest failed, one more try",
       imeta(641, false),
       {tin::Corrupt{true}},
       {},
       false,
       receiving,
       {"announce d0 641"},
       {enc(env::Restart{"d0"})},
       {{0.0f, Status::SENT, false}}},
      {"digest failed for good",
       frame(1, 2),
       {tin::Corrupt{false}},
       {},
       false,
       receiving,
       {"piece d0 1"},
       {enc(env::Stop{"d0"})},
       {{1.0f, Status::FAILED, false}}},
      {"frame of a transfer the store never took",
       frame(0, 2),
       {tin::Ignored{}},
       {},
       false,
       {},
       {"piece d0 0"},
       {},
       {}},
      {"frame while the line is gone: a new placeholder",
       frame(0, 40),
       {tin::Progress{10, 0}},
       {},
       false,
       {},
       {"piece d0 0"},
       {},
       {{0.25f, Status::SENT, false}},
       true},
      {"last frame",
       frame(1, 2),
       {tin::Done{dir.path() / "x.jpg", 0}},
       {},
       false,
       receiving,
       {"piece d0 1"},
       {count_frame("d0", 2, 2)},
       {{1.0f, Status::SENT, true}},
       true},
      {"late frame of a complete photo",
       frame(1, 2),
       {},
       {},
       false,
       complete,
       {},
       {},
       {{1.0f, Status::SENT, true}}},
      {"their transfer stopped",
       enc(env::Stop{"d0"}),
       {},
       {},
       false,
       receiving,
       {"stop d0"},
       {},
       {{1.0f, Status::FAILED, false}}},
      {"a complete one is not stopped",
       enc(env::Stop{"d0"}),
       {},
       {},
       false,
       complete,
       {},
       {},
       {{1.0f, Status::SENT, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(h.delete_line(kPeer, "d0", false));
    // Each case starts as if "d0" had never been here.
    ASSERT_TRUE(h.store().prune_gone(std::numeric_limits<int64_t>::max(), 0));
    if (c.before) {
      ASSERT_TRUE(h.record(kPeer, *c.before, false).value());
    }
    store->calls.clear();
    // Replaces the queue, so an answer that an earlier case left unused cannot leak into this one.
    store->arrivals.assign(c.arrivals.begin(), c.arrivals.end());
    store->lacking = c.lacking;
    store->refused_ids.clear();
    if (c.declined) store->refused_ids.insert("d0");
    const Applied a = in(c.raw);
    EXPECT_EQ(store->calls, c.calls);
    // Replies are compared as encoded text, so their order and each field have to match.
    EXPECT_EQ(a.replies, c.replies);
    EXPECT_EQ(a.news, c.news);
    const auto l = at("d0");
    ASSERT_EQ(l.has_value(), c.after.has_value());
    if (!l) continue;
    EXPECT_EQ(l->kind, Kind::IMAGE);
    // Holds after each outcome, failure included: a transfer line does not wait for a delivery
    // receipt.
    EXPECT_TRUE(l->ack);
    EXPECT_EQ(l->progress, std::get<0>(*c.after));
    EXPECT_EQ(l->status, std::get<1>(*c.after));
    EXPECT_EQ(l->image.has_value(), std::get<2>(*c.after));
  }
}

TEST_F(IncomingTest, ACompletedTransferOffScreenCountsOnceAsUnread) {
  store->arrivals = {tin::Progress{0, 0}};
  // 1,300 bytes are two full frames of 640 and 20 bytes more, three in all, so index 2 below is
  // the last frame.
  const auto fmeta =
      enc(env::FileMeta{"e0", 1300, "../../report.pdf", "application/pdf", std::nullopt,
                        std::nullopt, false, false, false, std::nullopt});
  EXPECT_TRUE(in(fmeta).news);
  EXPECT_EQ(at("e0")->kind, Kind::FILE);
  // The directories in the announced name are gone before it is shown.
  EXPECT_EQ(at("e0")->text, "report.pdf");
  EXPECT_EQ(h.unread(kPeer).value(), 0u);  // the placeholder is not counted
  store->arrivals = {tin::Done{dir.path() / "f-report.pdf", 0}};
  const Applied done = in(enc(env::FileFrame{"e0", 2, 3, false, {1}}));
  // One transfer brings news twice, for the placeholder and for its completion, while the unread
  // count rises only on completion.
  EXPECT_TRUE(done.news);
  EXPECT_EQ(h.unread(kPeer).value(), 1u);
  EXPECT_EQ(at("e0")->image, (dir.path() / "f-report.pdf").string());
  // Without a transfer store announcements and frames are left for the sender to repeat.
  store = nullptr;
  EXPECT_FALSE(
      in(enc(env::ImageMeta{"e1", 10, {}, std::nullopt, false, true, false, std::nullopt})).news);
  EXPECT_FALSE(at("e1"));
}

TEST_F(IncomingTest, FramesOfALargeFileAreAcknowledgedInSteps) {
  std::vector<uint32_t> acked;
  for (uint32_t q = 0; q < 1000; ++q) {
    // Indexes start at 0, so after frame `q` the store holds `q + 1` frames, and index 999
    // completes the thousand.
    store->arrivals = {q == 999 ? tin::Received(tin::Done{dir.path() / "e2", 0})
                                : tin::Received(tin::Progress{q + 1, 0})};
    for (const auto& r : in(enc(env::FileFrame{"e2", q, 1000, false, {1}})).replies)
      acked.push_back(std::get<env::FrameAck>(env::ChatEnvelope::decode(r)->item).q);
  }
  // 62 steps of 16 reach 992, and the end at 1,000 adds one more.
  ASSERT_EQ(acked.size(), 63u);
  EXPECT_EQ(acked[0], 16u);
  EXPECT_EQ(acked[61], 992u);
  EXPECT_EQ(acked[62], 1000u);
  // From 40,000 frames on the hundredth part decides: the step is 400, so 16 frames are not worth
  // a reply.
  EXPECT_TRUE(acknowledges(400, 40'000));
  EXPECT_FALSE(acknowledges(16, 40'000));
}

TEST_F(IncomingTest, AConversationKeepsItsNewestLines) {
  ChatLine first("old0", false, "x", kNow);
  // The earliest possible place in the order; the copies below follow at 2, 3 and so on.
  first.at_us = 1;
  ASSERT_TRUE(h.record(kPeer, first, false));
  // 499 copies in one statement: a record each would cost a write each.
  testing::raw_exec(dir.path() / "quindrel.db",
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
                    "INSERT INTO messages (id, thread, mine, text, at_ms, at_us, kind, status) "
                    "SELECT 'old' || i, thread, mine, text, at_ms, at_us + i, kind, status "
                    "FROM messages, n WHERE id = 'old0'");
  // The conversation holds 500 lines at this point. The 501st pushes out one line, the oldest, and
  // `old1` has to survive.
  const Applied a = in("one more");
  EXPECT_EQ(a.removed, std::vector<std::string>{"old0"});
  EXPECT_FALSE(at("old0"));
  EXPECT_TRUE(at("old1"));
}

}  // namespace
}  // namespace quindrel::chat::incoming
