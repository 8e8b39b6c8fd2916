// The badge's geometry and pixels, and the unread watcher's passes on a manual clock: what
// it reads, and when it repaints.
#include "app/background/unread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "app/handle/recording_handle.h"
#include "quindrel/chat/history/history.h"
#include "quindrel/runtime/runtime.h"
#include "quindrel/runtime/timers.h"
#include "tests/support/temp_dir.h"

namespace quindrel_desktop::background {
namespace {

TEST(UnreadBadge, Pixels) {
  struct Case {
    uint32_t w, h;
    int red, white;
    float cx, cy;
  } cases[] = {
      {32, 32, 156, 82, 23.96f, 8.04f},
      {16, 16, 37, 32, 11.48f, 4.52f},
      {32, 16, -1, -1, 27.48f, 4.52f},
  };
  for (const auto& c : cases) {
    const auto g = badge_geometry(c.w, c.h);
    EXPECT_FLOAT_EQ(g.cx, c.cx);
    EXPECT_FLOAT_EQ(g.cy, c.cy);
    // An icon of one colour, so that every changed pixel shows.
    Image icon{c.w, c.h, std::vector<uint8_t>(size_t{c.w} * c.h * 4, 0x10)};
    const Image out = with_badge(icon);
    std::map<uint32_t, int> seen;
    for (size_t i = 0; i < out.rgba.size(); i += 4)
      ++seen[uint32_t{out.rgba[i]} << 24 | out.rgba[i + 1] << 16 | out.rgba[i + 2] << 8 |
             out.rgba[i + 3]];
    if (c.red >= 0) {
      EXPECT_EQ(seen[0xE5484DFF], c.red) << c.w << "x" << c.h;
      EXPECT_EQ(seen[0xFFFFFFFF], c.white) << c.w << "x" << c.h;
    }
    // The top-right corner pixel lies outside the ring; the centre's pixel is red.
    const size_t corner = (c.w - 1) * 4;
    EXPECT_EQ(out.rgba[corner], 0x10);
    const size_t centre = (size_t(c.cy) * c.w + size_t(c.cx)) * 4;
    EXPECT_EQ(out.rgba[centre], 0xE5);
    EXPECT_EQ(icon.rgba[centre], 0x10);  // drawn on a copy
  }
  const Image empty = with_badge(Image{0, 0, {}});
  EXPECT_EQ(empty.width, 0u);
  EXPECT_TRUE(empty.rgba.empty());
  EXPECT_EQ(unread_tooltip(0), "Quindrel");
  EXPECT_EQ(unread_tooltip(3), "Quindrel \u00B7 Unread: 3");
}

// Each pass is run by advancing the manual clock, then the posted comparison on "main".
struct Watcher : ::testing::Test {
  std::shared_ptr<quindrel::runtime::ManualTimers> timers =
      std::make_shared<quindrel::runtime::ManualTimers>();
  quindrel::runtime::Runtime rt{{.workers = 1, .blocking = 1, .timers = timers}};
  quindrel_desktop::handle::RecordingHandle app{rt};
  std::atomic<uint64_t> count{0};
  std::atomic<int> reads{0};
  bool window = true;
  std::vector<uint64_t> painted;

  void start() {
    UnreadHooks h;
    h.waiting = [this] {
      ++reads;
      return std::optional<uint64_t>(count.load());
    };
    h.window_exists = [this] { return window; };
    h.refresh = [this](uint64_t n) { painted.push_back(n); };
    watch_unread(app, std::move(h));
    settle();
  }
  // Waits for the pass to reach its sleep, then runs what it posted.
  void settle() {
    ASSERT_TRUE(timers->wait_for_sleepers(1));
    app.run_posted();
  }
  void pass() {
    timers->advance(kUnreadPass);
    settle();
  }
};

TEST_F(Watcher, RepaintsOnlyOnChange) {
  start();  // 0 at start still paints
  EXPECT_EQ(painted, std::vector<uint64_t>{0});
  pass();
  EXPECT_EQ(painted, std::vector<uint64_t>{0});
  count = 3;
  pass();
  EXPECT_EQ(painted, (std::vector<uint64_t>{0, 3}));
  // The window closed and made again at the same count: painted again within one pass each.
  count = 2;
  pass();
  window = false;
  pass();
  window = true;
  pass();
  EXPECT_EQ(painted, (std::vector<uint64_t>{0, 3, 2, 2, 2}));
}

// The count read from a real chat database: conversations waiting, not lines.
TEST_F(Watcher, CountsConversationsOfARealHistory) {
  nq::testing::TempDir dir;
  const int64_t wall = 1'700'000'000'000;
  auto history = quindrel::chat::history::History::open(dir / "quindrel.db", [&] { return wall; });
  ASSERT_TRUE(history) << history.error().detail;
  auto& h = *history;
  UnreadHooks hooks;
  hooks.waiting = [&h]() -> std::optional<uint64_t> {
    auto n = h.waiting();
    if (!n) return std::nullopt;
    return *n;
  };
  hooks.window_exists = [] { return true; };
  hooks.refresh = [this](uint64_t n) { painted.push_back(n); };
  auto line = [&](int i) {
    return quindrel::chat::line::ChatLine("l" + std::to_string(i), false, "text", wall + i);
  };
  watch_unread(app, std::move(hooks));
  settle();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(h.record("t1", line(i), true));
  pass();
  ASSERT_TRUE(h.record("t2", line(40), true));
  ASSERT_TRUE(h.record("t3", line(41), true));
  pass();
  ASSERT_TRUE(h.mark_read("t1"));
  pass();
  EXPECT_EQ(painted, (std::vector<uint64_t>{0, 1, 3, 2}));
}

TEST_F(Watcher, BadgeOffReadsNothing) {
  count = 5;
  auto s = app.settings().current();
  s.unread_badge = false;
  ASSERT_TRUE(app.settings().update(s));
  start();
  pass();
  EXPECT_EQ(painted, std::vector<uint64_t>{0});
  EXPECT_EQ(reads.load(), 0);
  s.unread_badge = true;
  ASSERT_TRUE(app.settings().update(s));
  pass();
  EXPECT_EQ(painted, (std::vector<uint64_t>{0, 5}));
}

}  // namespace
}  // namespace quindrel_desktop::background
