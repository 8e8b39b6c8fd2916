// Receipt marks, countdowns, the sweep and single-line changes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "quindrel/chat/history/history.h"
#include "quindrel/chat/history/line_changes.h"
#include "tests/support/temp_dir.h"

namespace quindrel::chat::history {
namespace {

using line::ChatLine;
using line::Kind;
using line::Status;

class ReceiptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = History::open(dir_ / "quindrel.db", [] { return int64_t{1'000}; });
    ASSERT_TRUE(h) << h.error().detail;
    history_.emplace(std::move(*h));
  }
  History& h() { return *history_; }
  ChatLine put(const std::string& thread, const std::string& id, bool mine, Kind kind,
               Status status) {
    ChatLine l(id, mine, "x", 1);
    l.kind = kind;
    l.status = status;
    return (*h().record(thread, l, false))->line;
  }
  Status status_of(const std::string& id) { return (*h().line_in("t", id))->status; }
  static std::vector<std::string> ids_of(const std::vector<ChatLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.id);
    return out;
  }

  nq::testing::TempDir dir_;
  std::optional<History> history_;
};

struct MarkCase {
  bool mine;
  Kind kind;
  Status from;
  Status read_gives;       // by mark_theirs_read
  Status delivered_gives;  // by mark_theirs_delivered
  Status receipt_gives;    // by mark_receipt_sent
};

TEST_F(ReceiptsTest, TheFourMarks) {
  const MarkCase cases[] = {
      {true, Kind::TEXT, Status::FAILED, Status::READ, Status::DELIVERED, Status::FAILED},
      {true, Kind::TEXT, Status::SENDING, Status::READ, Status::DELIVERED, Status::SENDING},
      {true, Kind::TEXT, Status::READ, Status::READ, Status::READ, Status::READ},
      {true, Kind::LOCATION, Status::DELIVERED, Status::READ, Status::DELIVERED, Status::DELIVERED},
      {true, Kind::IMAGE, Status::SENT, Status::SENT, Status::SENT, Status::SENT},
      {true, Kind::IMAGE, Status::DELIVERED, Status::READ, Status::DELIVERED, Status::DELIVERED},
      {true, Kind::FILE, Status::FAILED, Status::FAILED, Status::FAILED, Status::FAILED},
      {false, Kind::TEXT, Status::SENT, Status::SENT, Status::SENT, Status::READ},
      {false, Kind::IMAGE, Status::FAILED, Status::FAILED, Status::FAILED, Status::READ},
  };
  using Mark =
      Result<std::vector<ChatLine>> (History::*)(std::string_view, std::span<const std::string>);
  const Mark marks[] = {&History::mark_theirs_read, &History::mark_theirs_delivered,
                        &History::mark_receipt_sent};
  for (int m = 0; m < 3; ++m) {
    int n = 0;
    for (const auto& c : cases) {
      const std::string id = "m" + std::to_string(m) + "c" + std::to_string(n++);
      SCOPED_TRACE(id);
      put("t", id, c.mine, c.kind, c.from);
      const Status want = m == 0 ? c.read_gives : m == 1 ? c.delivered_gives : c.receipt_gives;
      const std::vector<std::string> one = {id};
      auto changed = (h().*marks[m])("t", one);
      ASSERT_TRUE(changed);
      EXPECT_EQ(changed->size(), want != c.from ? 1u : 0u);
      EXPECT_EQ(status_of(id), want);
    }
  }
}

TEST_F(ReceiptsTest, MarksSkipOtherConversationsAndListEachLineOnce) {
  put("t", "a", true, Kind::TEXT, Status::SENT);
  put("t", "b", true, Kind::TEXT, Status::SENT);
  put("u", "c", true, Kind::TEXT, Status::SENT);
  const std::vector<std::string> ids = {"b", "c", "missing", "a", "b"};
  auto changed = h().mark_theirs_delivered("t", ids);
  ASSERT_TRUE(changed);
  EXPECT_EQ(ids_of(*changed), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ((*h().line_in("u", "c"))->status, Status::SENT);
}

TEST_F(ReceiptsTest, DeliveryAcknowledgedSetsAckOnThePeersLinesOnce) {
  put("t", "p", false, Kind::TEXT, Status::SENT);
  put("t", "m", true, Kind::TEXT, Status::SENT);
  const std::vector<std::string> ids = {"p", "m"};
  auto first = h().mark_delivery_acknowledged("t", ids);
  EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"p"}));
  EXPECT_TRUE((*h().line_in("t", "p"))->ack);
  EXPECT_FALSE((*h().line_in("t", "m"))->ack);
  EXPECT_TRUE(h().mark_delivery_acknowledged("t", ids)->empty());
}

TEST_F(ReceiptsTest, CountdownsStartOnceAndWaitForWholeAttachments) {
  auto add = [&](const std::string& id, bool mine, Kind kind, float progress, int64_t ttl) {
    ChatLine l(id, mine, "x", 1);
    l.kind = kind;
    l.progress = progress;
    l.ttl = ttl;
    ASSERT_TRUE(h().record("t", l, false));
  };
  add("text", false, Kind::TEXT, 1.0f, 30);
  add("photo", false, Kind::IMAGE, 0.5f, 60);
  add("own", true, Kind::TEXT, 1.0f, 30);
  add("plain", false, Kind::TEXT, 1.0f, 0);
  auto first = h().start_countdowns("t", 1'000'000);
  ASSERT_TRUE(first);
  ASSERT_EQ(ids_of(*first), (std::vector<std::string>{"text"}));
  EXPECT_EQ(first->front().expire_at, 1'030'000);
  EXPECT_TRUE(h().start_countdowns("t", 2'000'000)->empty());  // never moved
  EXPECT_EQ((*h().line_in("t", "text"))->expire_at, 1'030'000);

  ASSERT_TRUE(*h().change("t", "photo", [](ChatLine& l) { progressed(l, 1.0f); }));
  auto second = h().start_countdowns("t", 2'000'000);
  ASSERT_EQ(ids_of(*second), (std::vector<std::string>{"photo"}));
  EXPECT_EQ(second->front().expire_at, 2'060'000);
  EXPECT_EQ((*h().line_in("t", "own"))->expire_at, 0);
}

TEST_F(ReceiptsTest, SweepDeletesDueLinesAndRemembersThem) {
  const auto file = dir_ / "gone.jpg";
  std::ofstream(file) << "x";
  auto add = [&](const std::string& thread, const std::string& id, int64_t expire_at) {
    ChatLine l(id, false, "x", 1);
    l.ttl = 30;
    l.expire_at = expire_at;
    if (id == "b") l.image = file.string();
    if (id == "e") l.kind = Kind::LOCATION;
    ASSERT_TRUE(h().record(thread, l, false));
  };
  add("t", "a", 5000);
  add("u", "b", 4000);
  add("t", "c", 0);
  add("t", "d", 5001);
  add("u", "e", 4500);  // a disappearing location goes as a text does
  auto swept = h().sweep_expired(5000);
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, (std::vector<Swept>{{"u", "b"}, {"u", "e"}, {"t", "a"}}));
  EXPECT_TRUE(h().expired_here("e"));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(h().expired_here("a"));
  EXPECT_TRUE(h().expired_here("b"));
  EXPECT_FALSE(h().expired_here("c"));
  EXPECT_FALSE(h().expired_here("d"));
  EXPECT_TRUE(*h().line_in("t", "c"));
  EXPECT_TRUE(*h().line_in("t", "d"));
  EXPECT_TRUE(h().sweep_expired(5000)->empty());
  EXPECT_TRUE(h().sweep_expired(std::numeric_limits<int64_t>::max())->size() == 1u);
  EXPECT_TRUE(*h().line_in("t", "c"));  // no countdown: never swept
}

TEST_F(ReceiptsTest, AChangeThatLeavesTheLineEqualWritesNothing) {
  put("t", "a", true, Kind::FILE, Status::SENDING);
  EXPECT_FALSE(*h().change("t", "a", [](ChatLine&) {}));
  EXPECT_FALSE(*h().change("t", "missing", [](ChatLine& l) { l.text = "y"; }));
  EXPECT_FALSE(*h().change("other", "a", [](ChatLine& l) { l.text = "y"; }));
  auto changed = h().change("t", "a", [](ChatLine& l) { carried(l, Status::SENT, true); });
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ((*changed)->status, Status::SENT);
  EXPECT_EQ(**h().line_in("t", "a"), **changed);
}

TEST(ProgressRule, RisesAboutOncePerWholePercent) {
  struct Case {
    float old_value, p;
    bool written;
  };
  const Case cases[] = {
      {0.0f, 0.004f, true}, {0.25f, 0.255f, false}, {0.25f, 0.26f, true},
      {0.99f, 1.0f, true},  {0.7f, 0.6f, false},    {0.5f, 0.5f, false},
      {-1.0f, -0.5f, true}, {0.999f, 1.5f, true},   {0.5f, std::nanf(""), false},
  };
  for (const auto& c : cases) {
    ChatLine l("a", true, "x", 1);
    l.progress = c.old_value;
    rise_progress(l, c.p);
    EXPECT_EQ(l.progress != c.old_value, c.written) << c.old_value << " -> " << c.p;
  }
  EXPECT_EQ(whole_percent(0.255f), 25);
  EXPECT_EQ(whole_percent(std::nanf("")), 0);
  EXPECT_EQ(whole_percent(1e30f), 2147483647);
  EXPECT_EQ(whole_percent(-0.019f), -1);
}

TEST(LineChanges, TheAdjustmentsOfCarrierAndIncomingCode) {
  ChatLine l("a", false, "old.txt", 1);
  l.kind = Kind::FILE;
  l.ttl = 30;
  announced(l, 300, false, std::nullopt);
  EXPECT_EQ(l.ttl, 30);
  l.ttl = 300;
  announced(l, 30, true, std::string("new.txt"));
  EXPECT_EQ(l.ttl, 30);
  EXPECT_TRUE(l.fwd);
  EXPECT_EQ(l.text, "new.txt");
  announced(l, 0, false, std::nullopt);
  EXPECT_EQ(l.ttl, 30);
  EXPECT_TRUE(l.fwd);  // never cleared

  l.status = Status::SENT;
  l.image = "/x";
  l.progress = 0.5f;
  finished(l, std::nullopt);
  EXPECT_FALSE(l.image);
  EXPECT_EQ(l.status, Status::FAILED);
  EXPECT_EQ(l.progress, 1.0f);
  l.status = Status::DELIVERED;
  finished(l, std::string("/stored"));
  EXPECT_EQ(l.image, "/stored");
  EXPECT_EQ(l.status, Status::DELIVERED);

  corrupted(l);
  EXPECT_EQ(l.progress, 0.0f);
  EXPECT_EQ(l.status, Status::DELIVERED);
  restarted(l);
  EXPECT_EQ(l.status, Status::SENDING);

  // Own-only progress leaves the peer's line alone.
  progressed_mine(l, 0.5f);
  progressed_own_transfer(l, 0.5f);
  EXPECT_EQ(l.progress, 0.0f);
  l.mine = true;
  progressed_own_transfer(l, 0.5f);
  EXPECT_EQ(l.progress, 0.5f);
  l.kind = Kind::TEXT;
  progressed_own_transfer(l, 0.7f);
  EXPECT_EQ(l.progress, 0.5f);

  // The carrier applies the status rule without asking whose line it is.
  l.mine = false;
  l.status = Status::DELIVERED;
  carried(l, Status::FAILED, false);
  EXPECT_EQ(l.status, Status::DELIVERED);
  carried(l, Status::READ, true);
  EXPECT_EQ(l.status, Status::READ);
  EXPECT_EQ(l.progress, 1.0f);
}

}  // namespace
}  // namespace quindrel::chat::history
