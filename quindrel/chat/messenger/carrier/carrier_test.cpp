// The carrier between two installations over the rendezvous test server, each with the real
// incoming-transfer store: relayed photos and files, legs over a scripted session, the
// receiver's answers, and what the line and the page show.
#include "quindrel/chat/messenger/carrier/carrier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <thread>

#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/transfer_in/store/store.h"
#include "quindrel/conversations/test_installation.h"
#include "quindrel/runtime/timers.h"

namespace quindrel::chat::messenger::carrier {
namespace {

namespace fs = std::filesystem;
namespace env = envelope;
using Bytes = std::vector<uint8_t>;
using conversations::testing::Installation;
using line::ChatLine;
using line::Kind;
using line::Status;
using resume::Shown;
using std::chrono::milliseconds;

Bytes content_of(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}
Bytes read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// A live session that takes `accepts` texts (then refuses) and acknowledges what it took.
class Scripted : public roads::RoadCall {
 public:
  explicit Scripted(size_t accepts) : accepts_(accepts) {}
  int state() const override { return roads::kActive; }
  std::optional<uint64_t> send(std::string_view t) override {
    std::lock_guard l(mu_);
    if (texts_.size() >= accepts_) return std::nullopt;
    texts_.emplace_back(t);
    return texts_.size();
  }
  bool delivered(uint64_t) const override { return true; }
  std::optional<uint64_t> next_failed() override { return std::nullopt; }
  std::optional<std::string> next_text() override { return std::nullopt; }
  void close() override {}
  std::vector<std::string> texts() const {
    std::lock_guard l(mu_);
    return texts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  size_t accepts_;
};

// Acknowledges nothing until released: what a leg has in flight meanwhile is all it sent.
class Holding : public Scripted {
 public:
  Holding() : Scripted(100'000) {}
  bool delivered(uint64_t) const override { return released_.load(); }
  void release() { released_ = true; }

 private:
  std::atomic<bool> released_{false};
};

class CarrierTest : public ::testing::Test {
 protected:
  CarrierTest() {
    a.befriend(b);
    b.befriend(a);
    a.messenger->set_transfer_in(store_a);
    b.messenger->set_transfer_in(store_b);
    a.messenger->set_on_line([this](const std::string&, const ChatLine& l) {
      std::lock_guard lock(mu);
      told.push_back(l);
    });
  }

  // Until no carry runs, moving the injected clock for the legs' passes.
  void settle() {
    for (int i = 0; i < 200'000 && !carrier->carrying().empty(); ++i) {
      timers->advance(milliseconds(20));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(carrier->carrying().empty());
  }
  // B takes every waiting item, in the bounded answers the server gives.
  void b_takes_all() {
    for (int i = 0; i < 200 && server.queued(b.self.uri()) > 0; ++i) b.take();
  }
  ChatLine at_a(const std::string& id) { return a.history()->line_in(b.key(), id).value().value(); }
  std::vector<float> told_progress() {
    std::lock_guard lock(mu);
    std::vector<float> out;
    for (const auto& l : told) out.push_back(l.progress);
    return out;
  }
  // Quiet marks of the posts, in order.
  std::vector<bool> quiet_marks() {
    std::vector<bool> out;
    for (const auto& r : server.requests())
      if (r.op == "offer") out.push_back(r.body.find("\"quiet\":true") != std::string::npos);
    return out;
  }
  // An own line recorded straight into the history, with its own copy of `size` bytes.
  ChatLine own_line(Kind kind, size_t size, float progress, bool copy = true) {
    ChatLine l(env::new_id(), true, kind == Kind::FILE ? "a.bin" : "x", 1);
    l.kind = kind;
    l.progress = progress;
    l.status = Status::SENDING;
    const fs::path p = a.dir.path() / ("copy-" + l.id);
    if (copy) {
      std::ofstream(p, std::ios::binary) << std::string(size, 'c');
    }
    l.image = p.string();
    EXPECT_TRUE(a.history()->record(b.key(), l, false).value());
    return l;
  }

  nq::testing::RendezvousServer server;
  Installation a{"identity_a.nqid", server};
  Installation b{"identity_b.nqid", server};
  std::shared_ptr<const protect::Protect> protect = protect::Protect::with_key(Bytes(32, 0x11));
  std::shared_ptr<transfer_in::store::Store> store_a =
      transfer_in::store::Store::open(a.dir.path(), protect);
  std::shared_ptr<transfer_in::store::Store> store_b =
      transfer_in::store::Store::open(b.dir.path(), protect);
  std::mutex mu;
  std::vector<ChatLine> told;
  std::shared_ptr<runtime::ManualTimers> timers = std::make_shared<runtime::ManualTimers>();
  runtime::Runtime rt{{2, 4, timers}};
  std::shared_ptr<Carrier> carrier = Carrier::install(a.messenger, rt);
};

TEST_F(CarrierTest, APhotoWithNoRoadIsRelayedPlacedAndDelivered) {
  const Bytes photo = content_of(500'000, 1);
  const auto line = a.messenger->send_transfer(b.self, photo, std::nullopt, false, false).value();
  EXPECT_EQ(line.text, "\xF0\x9F\x93\xB7 Photo");
  EXPECT_EQ(line.kind, Kind::IMAGE);
  EXPECT_EQ(line.status, Status::SENDING);
  EXPECT_EQ(line.progress, 0.0f);
  ASSERT_TRUE(line.image);
  EXPECT_EQ(read(*line.image), photo);
  settle();

  const size_t frames = (photo.size() + 639) / 640;
  const auto quiet = quiet_marks();
  ASSERT_EQ(quiet.size(), frames + 1);
  // The announcement wakes the peer, the frames do not (a wave's posts arrive in any order).
  EXPECT_EQ(std::count(quiet.begin(), quiet.end(), false), 1);
  // Progress rises with the accepted lines, about once a percent, and ends at 1.0.
  const auto p = told_progress();
  ASSERT_GT(p.size(), 90u);
  EXPECT_LE(p.size(), 103u);
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
  EXPECT_EQ(p.back(), 1.0f);
  EXPECT_EQ(at_a(line.id).status, Status::SENT);
  EXPECT_EQ(at_a(line.id).progress, 1.0f);

  b_takes_all();
  const auto placed = b.history()->line_in(a.key(), line.id).value();
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->progress, 1.0f);
  EXPECT_EQ(read(*placed->image), photo);
  ASSERT_TRUE(b.messenger->send_delivery_acks(a.self));
  a.take();
  EXPECT_EQ(at_a(line.id).status, Status::DELIVERED);
}

TEST_F(CarrierTest, SendingChecksTheStoreTheNameTheTimerAndTheKey) {
  // No store: nothing is recorded.
  a.messenger->set_transfer_in(nullptr);
  const auto none = a.messenger->send_transfer(b.self, {1, 2}, "x.txt", true, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().detail, "no transfers");
  EXPECT_TRUE(a.history()->page(b.key()).value().empty());
  a.messenger->set_transfer_in(store_a);

  // A file without a name, under a 300 s timer; the peer's entry has a post-quantum card.
  ASSERT_TRUE(a.history()->set_timer(b.key(), {300, 2}));
  const int64_t now = a.wall->load();
  const auto file = a.messenger->send_transfer(b.self, {1, 2, 3}, std::nullopt, true, true).value();
  EXPECT_EQ(file.text, "file");
  EXPECT_EQ(file.kind, Kind::FILE);
  EXPECT_EQ(file.ttl, 300);
  EXPECT_EQ(file.expire_at, now + 300'000);
  EXPECT_TRUE(file.fwd);
  EXPECT_TRUE(store_a->sent_keys()->get(file.id));
  settle();

  // A name too long for the announcement is cut, its extension kept.
  const std::string longest = std::string(300, 'n') + ".pdf";
  const auto cut = a.messenger->send_transfer(b.self, {1}, longest, true, false).value();
  EXPECT_EQ(cut.text, std::string(196, 'n') + ".pdf");
  settle();
  EXPECT_EQ(at_a(cut.id).status, Status::SENT);

  // A directory entry without a card: no key, no key file.
  server.fault("lookup", {0, {}, "{\"identity_key\":\"" + b.identity->public_key() + "\"}"});
  const auto bare = a.messenger->send_transfer(b.self, {1}, "y.txt", true, false).value();
  EXPECT_FALSE(store_a->sent_keys()->get(bare.id));
  settle();
  server.clear_faults();
  b_takes_all();
  // Both came: the keyed one and the bare one.
  EXPECT_TRUE(b.history()->line_in(a.key(), bare.id).value());
  EXPECT_TRUE(b.history()->line_in(a.key(), file.id).value());
}

TEST_F(CarrierTest, ProgressAndOutcomeFollowTheRiseAndStatusRules) {
  const auto own = own_line(Kind::FILE, 10, 0.0f);
  struct Step {
    float value;
    std::optional<float> written;
  };
  for (const Step s : {Step{0.25f, 0.25f}, Step{0.255f, std::nullopt}, Step{0.27f, 0.27f},
                       Step{0.2f, std::nullopt}, Step{1.2f, 1.0f}}) {
    SCOPED_TRACE(s.value);
    const size_t before = told_progress().size();
    carrier->progress(b.key(), own.id, s.value);
    const auto p = told_progress();
    ASSERT_EQ(p.size(), before + (s.written ? 1 : 0));
    if (s.written) {
      EXPECT_EQ(p.back(), *s.written);
    }
  }
  // The same values taken together, as the carry's writer takes what queued during a
  // write: each change told in order, the last one stored.
  const auto batched = own_line(Kind::FILE, 10, 0.0f);
  const size_t told_before = told_progress().size();
  const float values[] = {0.25f, 0.255f, 0.27f, 0.2f, 1.2f};
  carrier->progress_all(b.key(), batched.id, values);
  const auto p = told_progress();
  EXPECT_EQ(std::vector<float>(p.begin() + static_cast<std::ptrdiff_t>(told_before), p.end()),
            (std::vector<float>{0.25f, 0.27f, 1.0f}));
  EXPECT_EQ(at_a(batched.id).progress, 1.0f);

  // A peer's line never takes progress.
  ChatLine theirs(env::new_id(), false, "t", 1);
  theirs.kind = Kind::FILE;
  theirs.progress = 0.0f;
  ASSERT_TRUE(a.history()->record(b.key(), theirs, false).value());
  carrier->progress(b.key(), theirs.id, 0.5f);
  carrier->progress_all(b.key(), theirs.id, values);
  EXPECT_EQ(a.history()->line_in(b.key(), theirs.id).value()->progress, 0.0f);

  // Outcome: SENT with 1.0 from SENDING; a DELIVERED line keeps its status either way.
  const auto sending = own_line(Kind::IMAGE, 10, 0.3f);
  carrier->carried(b.key(), sending.id, true);
  EXPECT_EQ(at_a(sending.id).status, Status::FAILED);
  carrier->carried(b.key(), sending.id, false);
  EXPECT_EQ(at_a(sending.id).status, Status::SENT);
  EXPECT_EQ(at_a(sending.id).progress, 1.0f);
  const auto delivered = own_line(Kind::FILE, 10, 0.5f);
  ASSERT_TRUE(a.history()->set_status(b.key(), delivered.id, Status::DELIVERED));
  const size_t before = told_progress().size();
  carrier->carried(b.key(), delivered.id, true);
  EXPECT_EQ(told_progress().size(), before);
  carrier->carried(b.key(), delivered.id, false);
  EXPECT_EQ(at_a(delivered.id).status, Status::DELIVERED);
  EXPECT_EQ(at_a(delivered.id).progress, 1.0f);
}

TEST_F(CarrierTest, ThePhaseOfAnOwnTransfer) {
  const auto big = own_line(Kind::FILE, 2'000'000, 0.0f);
  const auto small = own_line(Kind::IMAGE, 500'000, 0.0f);
  const auto gone = own_line(Kind::FILE, 0, 0.0f, false);
  const auto done = own_line(Kind::IMAGE, 10, 1.0f);
  const auto stopped = own_line(Kind::FILE, 10, 0.2f);
  carrier->answer(b.self, {incoming::Want::Stop{stopped.id}});
  struct Case {
    std::string id;
    bool direct;
    std::optional<Shown> shown;
  } cases[] = {
      {big.id, true, Shown::WaitingDirect}, {big.id, false, Shown::DirectOff},
      {small.id, true, Shown::Paused},      {small.id, false, Shown::Paused},
      {gone.id, true, Shown::Failed},       {done.id, true, std::nullopt},
      {stopped.id, true, Shown::Stopped},   {"0123456789abcdef", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + (c.direct ? " direct" : " relay only"));
    EXPECT_EQ(carrier->shown_mine(b.key(), c.id, c.direct), c.shown);
  }
  EXPECT_EQ(a.messenger->stopped_transfers(), std::set<std::string>{stopped.id});
}

TEST_F(CarrierTest, AnswersRestartNeedAndStop) {
  const Bytes file = content_of(20 * 640, 2);
  const auto line = a.messenger->send_transfer(b.self, file, "twenty.bin", true, false).value();
  settle();
  ASSERT_EQ(at_a(line.id).status, Status::SENT);
  const size_t first = quiet_marks().size();
  ASSERT_EQ(first, 21u);

  // A need for (0, 3) and (10, 10): five frames with base 15, every line quiet.
  {
    std::lock_guard lock(mu);
    told.clear();
  }
  ASSERT_TRUE(a.history()->set_status(b.key(), line.id, Status::FAILED));
  ASSERT_TRUE(a.history()->change(b.key(), line.id, [](ChatLine& l) { l.progress = 0.0f; }));
  carrier->answer(b.self, {incoming::Want::Need{line.id, {{0, 3}, {10, 10}}, 20}});
  settle();
  const auto q = quiet_marks();
  ASSERT_EQ(q.size(), first + 6);
  EXPECT_TRUE(std::all_of(q.begin() + first, q.end(), [](bool b) { return b; }));
  // SENDING again, then 0.75 after the announcement, 0.8 after the first frame, and so on;
  // last SENT.
  EXPECT_EQ(told_progress(),
            (std::vector<float>{0.0f, 0.75f, 0.8f, 0.85f, 0.9f, 0.95f, 1.0f, 1.0f}));

  // A need counting another frame total starts nothing; two restarts at once start one carry.
  carrier->answer(b.self, {incoming::Want::Need{line.id, {{0, 3}}, 21}});
  carrier->answer(b.self, {incoming::Want::Restart{line.id}, incoming::Want::Restart{line.id}});
  settle();
  EXPECT_EQ(quiet_marks().size(), first + 6 + 21);

  // After a stop a restart ends at once, FAILED, with nothing posted.
  carrier->answer(b.self, {incoming::Want::Stop{line.id}, incoming::Want::Restart{line.id}});
  settle();
  EXPECT_EQ(quiet_marks().size(), first + 6 + 21);
  EXPECT_EQ(at_a(line.id).status, Status::FAILED);
  EXPECT_EQ(a.messenger->stopped_transfers(), std::set<std::string>{line.id});

  // A deleted own copy: one "fstop" to the peer and no carry.
  const Bytes small = content_of(700, 3);
  const auto photo = a.messenger->send_transfer(b.self, small, std::nullopt, false, false).value();
  settle();
  fs::remove(*photo.image);
  const size_t posts = quiet_marks().size();
  carrier->answer(b.self, {incoming::Want::Restart{photo.id}});
  for (int i = 0; i < 500 && quiet_marks().size() == posts; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(quiet_marks().size(), posts + 1);
  EXPECT_TRUE(carrier->carrying().empty());
  const auto kinds = b.collect_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "fstop"), 1);

  // A restart naming a file they sent us: nothing staged, nothing posted.
  const fs::path theirs = a.dir.path() / "theirs.bin";
  std::ofstream(theirs, std::ios::binary) << std::string(700, 'x');
  ChatLine got("e0e0e0e0e0e0e0e0", false, "theirs.bin", 1);
  got.kind = Kind::FILE;
  got.image = theirs.string();
  ASSERT_TRUE(a.history()->record(b.key(), got, false));
  const size_t before = quiet_marks().size();
  carrier->answer(b.self, {incoming::Want::Restart{got.id}});
  EXPECT_TRUE(carrier->carrying().empty());
  settle();
  EXPECT_EQ(quiet_marks().size(), before);
}

TEST_F(CarrierTest, LegsOverASessionAndTheRelayAfterTwoIdleLegs) {
  // A session that acknowledges everything carries the whole file: no relay post.
  auto session = std::make_shared<Scripted>(1'000);
  a.messenger->roads().set_link(b.key(), session);
  const Bytes file = content_of(30 * 640, 4);
  const auto line = a.messenger->send_transfer(b.self, file, "legs.bin", true, false).value();
  settle();
  EXPECT_EQ(at_a(line.id).status, Status::SENT);
  EXPECT_EQ(at_a(line.id).progress, 1.0f);
  const auto texts = session->texts();
  ASSERT_EQ(texts.size(), 31u);
  EXPECT_EQ(env::ChatEnvelope::decode(texts[0])->kind(), "fmeta");
  EXPECT_TRUE(quiet_marks().empty());

  // A session that refuses the announcement: two idle legs, then the relay.
  auto refusing = std::make_shared<Scripted>(0);
  a.messenger->roads().set_link(b.key(), refusing);
  const auto relayed =
      a.messenger->send_transfer(b.self, {1, 2, 3}, "small.bin", true, false).value();
  settle();
  EXPECT_EQ(at_a(relayed.id).status, Status::SENT);
  EXPECT_EQ(quiet_marks().size(), 2u);
}

// Over the current call a leg keeps at most 16 frames unacknowledged, however long it waits.
TEST_F(CarrierTest, ALegOverTheCallKeepsItsFramesInFlightNarrow) {
  auto call = std::make_shared<Holding>();
  a.messenger->roads().set_call(b.key(), call);
  const auto line =
      a.messenger->send_transfer(b.self, content_of(40 * 640, 5), "held.bin", true, false).value();
  auto pass = [&] {
    timers->advance(milliseconds(20));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  // The announcement and the first 16 frames.
  for (int i = 0; i < 200'000 && call->texts().size() < 17; ++i) pass();
  ASSERT_EQ(call->texts().size(), 17u);
  for (int i = 0; i < 1'500; ++i) pass();  // thirty seconds more of passes
  EXPECT_EQ(call->texts().size(), 17u);
  call->release();
  settle();
  EXPECT_EQ(at_a(line.id).status, Status::SENT);
  EXPECT_EQ(call->texts().size(), 41u);
}

// Over a link the frames wait for their announcement's acknowledgement: the receiver
// refuses frames of a transfer it was not told of, though the link acknowledges them.
TEST_F(CarrierTest, ALegOverALinkSendsNoFrameBeforeItsAnnouncementIsAcknowledged) {
  auto link = std::make_shared<Holding>();
  a.messenger->roads().set_link(b.key(), link);
  const auto line =
      a.messenger->send_transfer(b.self, content_of(40 * 640, 5), "told.bin", true, false).value();
  auto pass = [&] {
    timers->advance(milliseconds(20));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  for (int i = 0; i < 200'000 && link->texts().empty(); ++i) pass();
  ASSERT_EQ(link->texts().size(), 1u);
  for (int i = 0; i < 150; ++i) pass();  // three seconds more of passes
  EXPECT_EQ(link->texts().size(), 1u);
  link->release();
  settle();
  EXPECT_EQ(at_a(line.id).status, Status::SENT);
  EXPECT_EQ(link->texts().size(), 41u);
}

TEST_F(CarrierTest, ARefusedPostInTheSecondWaveFailsTheLineAndNoThirdWaveGoes) {
  // 19 frames and the announcement: waves of 6. The first wave is taken, every post of the
  // second fails its three attempts.
  server.script("offer", {0, 0, 0, 0, 0, 0});
  server.fault("offer", {500, {}, {}});
  const Bytes file = content_of(19 * 640, 5);
  const auto line = a.messenger->send_transfer(b.self, file, "waves.bin", true, false).value();
  settle();
  EXPECT_EQ(server.requests_of("offer"), 6u + 6u * 3u);
  EXPECT_EQ(at_a(line.id).status, Status::FAILED);
  // Progress for the accepted run only: the announcement and five frames of nineteen.
  const auto p = told_progress();
  ASSERT_FALSE(p.empty());
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
  EXPECT_EQ(*std::max_element(p.begin(), p.end()), 5.0f / 19.0f);
  EXPECT_TRUE(carrier->carrying().empty());
}

TEST_F(CarrierTest, WhileTheClockStandsProgressIsStoredOnceAndWhatWentAfterAtTheEnd) {
  // Each moving step as told, beside what the store held then: the writer tells a write's
  // steps before it makes the next one.
  std::vector<std::pair<float, float>> steps;
  a.messenger->set_on_line([&](const std::string&, const ChatLine& l) {
    if (l.status != Status::SENDING || l.progress <= 0.0f) return;
    const float stored = at_a(l.id).progress;
    std::lock_guard lock(mu);
    steps.emplace_back(l.progress, stored);
  });
  // No time passes while a carry runs: after the first write none is due before its end.
  const auto carry = [&](const char* name, int seed) {
    {
      std::lock_guard lock(mu);
      steps.clear();
    }
    const Bytes file = content_of(19 * 640, seed);
    const auto line = a.messenger->send_transfer(b.self, file, name, true, false).value();
    for (int i = 0; i < 30'000 && !carrier->carrying().empty(); ++i)
      std::this_thread::sleep_for(milliseconds(1));
    EXPECT_TRUE(carrier->carrying().empty());
    return at_a(line.id);
  };
  const auto stored_values = [&] {
    std::lock_guard lock(mu);
    std::set<float> writes;
    for (const auto& [told_value, stored] : steps) {
      EXPECT_LE(told_value, stored);  // told once written, never ahead of the store
      writes.insert(stored);
    }
    return std::pair{steps.size(), writes};
  };

  // Waves slower than a write: four waves, at most two writes. The first takes what is
  // queued when the writer wakes (the first wave's values, or more where the writer waited
  // for a core), the end what came after; a write per wave would make four.
  server.fault("offer", {0, milliseconds(40), {}});
  EXPECT_EQ(carry("slow.bin", 6).status, Status::SENT);
  const auto [told, writes] = stored_values();
  EXPECT_EQ(told, 19u);
  EXPECT_LE(writes.size(), 2u);
  EXPECT_TRUE(writes.contains(1.0f));

  // Three waves taken, both posts of the last refused: what went is stored as the carry ends.
  server.clear_faults();
  server.script("offer", std::vector<int>(18, 0));
  server.fault("offer", {500, {}, {}});
  const ChatLine failed = carry("cut.bin", 7);
  EXPECT_EQ(failed.status, Status::FAILED);
  EXPECT_EQ(failed.progress, 17.0f / 19.0f);
  EXPECT_EQ(stored_values().first, 17u);  // every frame that went is told
}

TEST(CarrierNames, FittingNames) {
  EXPECT_EQ(fitting_name("short.txt"), "short.txt");
  EXPECT_EQ(fitting_name(std::string(250, 'a')), std::string(200, 'a'));
  EXPECT_EQ(fitting_name(std::string(250, 'a') + "." + std::string(40, 'e')).size(), 200u);
  EXPECT_EQ(env::utf16_len(
                fitting_name(std::string(150, 'a') + "\xF0\x9F\x93\xB7" + std::string(100, 'b'))),
            200u);
}

}  // namespace
}  // namespace quindrel::chat::messenger::carrier
