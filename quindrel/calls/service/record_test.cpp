/*
 * Runs record() against a real database in a temporary folder and checks what it leaves behind:
 * the stored line, the call-log row, the unread count and the event. Two further tests drop one
 * table each to make one of the two writes fail, which shows that the line decides whether
 * anything else happens and the row does not.
 */
#include "quindrel/calls/service/record.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quindrel::calls::service {
namespace {

using chat::history::History;
using chat::history::SharedHistory;
using chat::store::Direction;
using namespace std::chrono_literals;

const std::string kPeer(64, 'c');
constexpr int64_t kNow = 1'700'000'123'456;

// One database with its captured events. The callback runs inside record(), so both vectors are
// filled by the time it returns.
struct Recording {
  Recording() : history(History::open(dir / "quindrel.db", [] { return kNow; }).value()) {}

  std::optional<chat::line::ChatLine> record(std::string_view text, bool mine,
                                             std::chrono::seconds duration, bool missed) {
    return service::record(
        history,
        [this](CallEvent e) {
          // Handed over with the history's mutex released: another thread can take it.
          auto other = std::async(std::launch::async, [this] { history.lock(); });
          // If record() still held the mutex here, the other thread would stay blocked and the
          // wait would time out as false.
          released.push_back(other.wait_for(5s) == std::future_status::ready);
          events.push_back(std::move(e));
        },
        kPeer, text, mine, duration, missed, [] { return kNow; });
  }
  std::vector<chat::store::CallRecord> rows() {
    return history.with([](History& h) { return h.store().load_calls().value(); });
  }
  uint64_t unread() {
    return history.with([](History& h) { return h.unread(kPeer).value(); });
  }

  // Declared before `history`, so the folder exists when the database is opened and outlives it on
  // destruction.
  nq::testing::TempDir dir;
  SharedHistory history;
  std::vector<CallEvent> events;
  std::vector<bool> released;
};

// The expected direction depends on text and side together: "Call failed" is DIALED when mine and
// MISSED when theirs. `missed` is separate from it, as a declined call is logged as MISSED yet
// adds nothing to the unread count.
TEST(CallRecord, EachTextGetsItsDirectionUnreadCountAndOneIdForLineAndRow) {
  const struct {
    std::string_view text;
    bool mine;
    int64_t duration;
    bool missed;
    Direction direction;
  } cases[] = {
      {why::kCall, true, 65, false, Direction::DIALED},
      {why::kCall, false, 65, false, Direction::RECEIVED},
      {why::kDropped, false, 7, false, Direction::RECEIVED},
      {why::kDropped, true, 7, false, Direction::DIALED},
      {why::kNoAnswer, true, 0, false, Direction::DIALED},
      {why::kFailed, true, 0, false, Direction::DIALED},
      {why::kFailed, false, 0, false, Direction::MISSED},
      {why::kMissed, false, 0, true, Direction::MISSED},
      {why::kDeclinedCall, false, 0, false, Direction::MISSED},
      {why::kMissedSilenced, false, 0, true, Direction::MISSED},
      {why::kMissedWhileBusy, false, 0, true, Direction::MISSED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.mine ? " (mine)" : ""));
    // A new database per case keeps the exact counts below valid: one row, one event, and one
    // unread at most.
    Recording r;
    auto line = r.record(c.text, c.mine, std::chrono::seconds(c.duration), c.missed);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->kind, chat::line::Kind::CALL);
    EXPECT_EQ(line->text, c.text);
    EXPECT_EQ(line->mine, c.mine);
    EXPECT_EQ(line->duration, c.duration);
    EXPECT_EQ(line->at_ms, kNow);
    EXPECT_NE(line->at_us, 0);
    EXPECT_EQ(line->id.size(), 16u);

    const auto rows = r.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0],
              (chat::store::CallRecord{line->id, kPeer, c.direction, line->at_us, c.duration}));
    EXPECT_EQ(r.unread(), c.missed ? 1u : 0u);

    ASSERT_EQ(r.events.size(), 1u);
    const auto* ev = std::get_if<CallEvent::Line>(&r.events[0].event);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->key, kPeer);
    EXPECT_EQ(ev->line, *line);
    EXPECT_EQ(ev->missed, c.missed);
    EXPECT_TRUE(r.released.at(0));
  }
}

TEST(CallRecord, AFailingHistoryLeavesNoRowAndNoEvent) {
  Recording r;
  // Only the conversation's table goes; the call log's stays, so rows() can still be read to show
  // that no row was written.
  ASSERT_TRUE(r.history.with(
      [](History& h) { return h.store().connection().exec("DROP TABLE messages"); }));
  EXPECT_FALSE(r.record(why::kCall, true, 12s, false));
  EXPECT_TRUE(r.rows().empty());
  EXPECT_TRUE(r.events.empty());
}

TEST(CallRecord, AFailingCallLogStillKeepsTheLineAndItsEvent) {
  Recording r;
  // The reverse case: the line can be stored but its row cannot. rows() is not asked here, since
  // its table is gone.
  ASSERT_TRUE(
      r.history.with([](History& h) { return h.store().connection().exec("DROP TABLE calls"); }));
  auto line = r.record(why::kMissed, false, 0s, true);
  ASSERT_TRUE(line);
  EXPECT_EQ(r.events.size(), 1u);
}

}  // namespace
}  // namespace quindrel::calls::service
