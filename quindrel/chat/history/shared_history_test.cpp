/*
 * Checks that a shared history stays usable after an operation throws while holding it: one thread
 * fails inside a change, then a second one takes the lock, writes and reads back.
 */
#include "quindrel/chat/history/shared_history.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.h"

namespace quindrel::chat::history {
namespace {

TEST(SharedHistory, AFailedHolderDoesNotLockOthersOut) {
  nq::testing::TempDir dir;
  auto h = History::open(dir / "quindrel.db");
  ASSERT_TRUE(h) << h.error().detail;
  SharedHistory shared(std::move(*h));
  ASSERT_TRUE(shared.with([](History& h) { return h.record("t", {"a", true, "x", 1}, false); }));

  // An exception in the middle of an operation.
  std::thread failing([&] {
    EXPECT_THROW(shared.with([](History& h) {
      return h.change("t", "a", [](line::ChatLine&) -> void { throw std::runtime_error("boom"); });
    }),
                 std::runtime_error);
  });
  // Joined before the next thread starts, so the second lock comes strictly after the throw and
  // meets no contention.
  failing.join();

  std::thread next([&] {
    auto g = shared.lock();
    auto r = g->record("t", {"b", true, "y", 2}, true);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(g->page("t")->size(), 2u);
    EXPECT_EQ(*g->unread("t"), 1u);
  });
  next.join();
}

}  // namespace
}  // namespace quindrel::chat::history
