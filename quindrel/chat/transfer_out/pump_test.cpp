#include "quindrel/chat/transfer_out/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

namespace quindrel::chat::transfer_out {
namespace {

using namespace std::chrono_literals;
using quindrel::runtime::ManualTimers;

// A session whose answers the test writes: ids are 1, 2, 3, ... in send order.
class Scripted final : public Session {
 public:
  int state() const override { return state_.load(); }
  std::optional<uint64_t> send(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (sent_.size() >= refuse_from_) return std::nullopt;
    sent_.emplace_back(text);
    return sent_.size();
  }
  bool delivered(uint64_t id) const override {
    std::lock_guard lock(mu_);
    return acked_.contains(id);
  }
  std::optional<uint64_t> next_failed() override {
    std::lock_guard lock(mu_);
    if (failed_.empty()) return std::nullopt;
    const uint64_t id = failed_.back();
    failed_.pop_back();
    return id;
  }
  std::optional<std::string> next_text() override { return std::nullopt; }
  void close() override { state_ = 4; }

  size_t sent() const {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  std::string line(size_t i) const {
    std::lock_guard lock(mu_);
    return sent_.at(i);
  }
  void ack(uint64_t id) {
    std::lock_guard lock(mu_);
    acked_.insert(id);
  }
  void ack_all_sent() {
    std::lock_guard lock(mu_);
    for (uint64_t id = 1; id <= sent_.size(); ++id) acked_.insert(id);
  }
  void fail(uint64_t id) {
    std::lock_guard lock(mu_);
    failed_.push_back(id);
  }
  void refuse_from(size_t n) {
    std::lock_guard lock(mu_);
    refuse_from_ = n;
  }
  std::atomic<int> state_{quindrel::roads::kActive};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
  std::set<uint64_t> acked_;
  std::vector<uint64_t> failed_;
  size_t refuse_from_ = SIZE_MAX;
};

}  // namespace

void PrintTo(const PumpResult& r, std::ostream* os) {
  *os << "{acknowledged " << r.acknowledged << (r.finished ? ", finished}" : ", unfinished}");
}

namespace {

Lines some_lines(size_t n) {
  FrameLines::Builder b;
  for (size_t i = 0; i < n; ++i) b.add("frame " + std::to_string(i));
  return b.finish();
}

// One pump run on its own thread over manual time: `pass()` lets the pump finish a pass and
// moves time on by `step` once it sleeps.
class PumpRun {
 public:
  PumpRun(Scripted& s, size_t frames, PumpSettings settings, uint32_t start = 0)
      : lines_(some_lines(frames)), settings_(std::move(settings)) {
    settings_.stopped = [this] { return stop_.load(); };
    settings_.progress = [this](uint32_t n) {
      std::lock_guard lock(mu_);
      progress_.push_back(n);
    };
    result_ = std::async(std::launch::async,
                         [&s, this, start] { return pump(s, *lines_, start, settings_, timers_); });
    settle();
  }
  ~PumpRun() {
    if (result_.valid()) {
      stop_ = true;
      while (result_.wait_for(0s) != std::future_status::ready) advance(1s);
    }
  }
  // Waits until the pump sleeps (true) or has ended (false).
  bool settle() {
    for (;;) {
      if (result_.wait_for(0s) == std::future_status::ready) return false;
      if (timers_.wait_for_sleepers(1, 5ms)) return true;
    }
  }
  bool advance(std::chrono::milliseconds d) {
    timers_.advance(d);
    return settle();
  }
  // A run still going is stopped first, so a failed check never hangs the test.
  PumpResult result() {
    if (result_.wait_for(0s) != std::future_status::ready) {
      ADD_FAILURE() << "the run had not ended";
      stop_ = true;
      while (result_.wait_for(0s) != std::future_status::ready) advance(1s);
    }
    return result_.get();
  }
  std::vector<uint32_t> progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }
  std::atomic<bool> stop_{false};

  static PumpSettings fixed(size_t cap = 64, bool stall = true) {
    return PumpSettings{100ms, cap, stall, nullptr, nullptr, nullptr};
  }

 private:
  ManualTimers timers_;
  Lines lines_;
  PumpSettings settings_;
  std::mutex mu_;
  std::vector<uint32_t> progress_;
  std::future<PumpResult> result_;
};

TEST(Pump, FirstPassSendsOneThenBurstsWithinTheCap) {
  Scripted s;
  PumpRun run(s, 500, PumpRun::fixed(40));
  EXPECT_EQ(s.sent(), 1u);
  ASSERT_TRUE(run.advance(100ms));  // 0.1 s at 100 frames/s
  EXPECT_EQ(s.sent(), 11u);
  ASSERT_TRUE(run.advance(1s));  // a burst is at most a fifth of a second's worth
  EXPECT_EQ(s.sent(), 31u);
  ASSERT_TRUE(run.advance(1s));  // the in-flight cap
  EXPECT_EQ(s.sent(), 40u);
  ASSERT_TRUE(run.advance(1s));
  EXPECT_EQ(s.sent(), 40u);
  s.ack_all_sent();
  ASSERT_TRUE(run.advance(1s));  // acknowledged after this pass's sends: room next pass
  EXPECT_EQ(s.sent(), 40u);
  ASSERT_TRUE(run.advance(1s));
  EXPECT_EQ(s.sent(), 60u);
}

TEST(Pump, NarrowKindSendsOneFramePerPass) {
  Scripted s;
  PumpSettings settings = PumpRun::fixed();
  settings.pace_kind = [] { return int{kNarrow}; };
  PumpRun run(s, 500, settings);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run.advance(1s));
  EXPECT_EQ(s.sent(), 6u);
}

TEST(Pump, RefusedFirstSendEndsTheRun) {
  Scripted s;
  s.refuse_from(0);
  PumpRun run(s, 10, PumpRun::fixed());
  EXPECT_EQ(run.result(), (PumpResult{0, false}));
  EXPECT_EQ(s.sent(), 0u);
}

TEST(Pump, SessionDownEndsTheRun) {
  Scripted s;
  PumpRun run(s, 10, PumpRun::fixed());
  s.ack(1);
  ASSERT_TRUE(run.advance(100ms));
  s.state_ = 4;
  EXPECT_FALSE(run.advance(100ms));
  EXPECT_EQ(run.result(), (PumpResult{1, false}));
}

TEST(Pump, OnlyAFailedFrameInFlightEndsTheRun) {
  Scripted s;
  PumpRun run(s, 100, PumpRun::fixed());
  s.fail(999);  // some other text
  ASSERT_TRUE(run.advance(100ms));
  s.ack(1);
  ASSERT_TRUE(run.advance(100ms));
  s.fail(1);  // acknowledged already: no longer in flight
  ASSERT_TRUE(run.advance(100ms));
  s.fail(5);
  EXPECT_FALSE(run.advance(100ms));
  EXPECT_EQ(run.result(), (PumpResult{1, false}));
}

TEST(Pump, AcknowledgementsCountInSendOrderAndProgressOncePerChange) {
  Scripted s;
  PumpRun run(s, 4, PumpRun::fixed());
  ASSERT_TRUE(run.advance(100ms));  // all four sent
  ASSERT_EQ(s.sent(), 4u);
  s.ack(2);  // younger first: not counted yet
  ASSERT_TRUE(run.advance(100ms));
  ASSERT_TRUE(run.advance(100ms));
  s.ack(1);
  ASSERT_TRUE(run.advance(100ms));
  s.ack(3);
  s.ack(4);
  ASSERT_TRUE(run.advance(100ms));  // counted; the next pass finds nothing left
  EXPECT_FALSE(run.advance(100ms));
  EXPECT_EQ(run.result(), (PumpResult{4, true}));
  EXPECT_EQ(run.progress(), (std::vector<uint32_t>{0, 2, 4}));
}

TEST(Pump, StartsAtTheStartIndex) {
  Scripted s;
  PumpRun run(s, 5, PumpRun::fixed(), 3);
  ASSERT_TRUE(run.advance(100ms));
  ASSERT_EQ(s.sent(), 2u);
  EXPECT_EQ(s.line(0), "frame 3");
  s.ack_all_sent();
  ASSERT_TRUE(run.advance(100ms));
  EXPECT_FALSE(run.advance(100ms));
  EXPECT_EQ(run.result(), (PumpResult{2, true}));
}

TEST(Pump, StallRule) {
  struct Case {
    const char* what;
    bool rule;
    bool first_acked;
    int ends_after_seconds;  // 0: still running after 20 s
  };
  const Case cases[] = {
      {"on, after an acknowledgement", true, true, 7},
      {"off", false, true, 0},
      {"on, nothing ever acknowledged", true, false, 0},
  };
  for (const auto& c : cases) {
    Scripted s;
    PumpRun run(s, 500, PumpRun::fixed(64, c.rule));
    if (c.first_acked) s.ack(1);
    int seconds = 0;
    while (seconds < 20 && run.advance(1s)) ++seconds;
    if (c.ends_after_seconds) {
      // Progress at 1 s, then six whole seconds without any.
      EXPECT_EQ(seconds + 1, c.ends_after_seconds) << c.what;
      EXPECT_EQ(run.result(), (PumpResult{1, false})) << c.what;
    } else {
      EXPECT_EQ(seconds, 20) << c.what;
    }
  }
}

TEST(Pump, StopTestEndsTheRunWithoutFurtherSends) {
  Scripted s;
  PumpRun run(s, 500, PumpRun::fixed());
  ASSERT_TRUE(run.advance(100ms));
  const size_t before = s.sent();
  run.stop_ = true;
  EXPECT_FALSE(run.advance(1s));
  EXPECT_EQ(s.sent(), before);
  EXPECT_FALSE(run.result().finished);
}

TEST(Pump, StopTokenEndsTheSleep) {
  Scripted s;
  ManualTimers timers;
  const auto lines = some_lines(100);
  std::stop_source source;
  auto done = std::async(std::launch::async, [&] {
    return pump(s, *lines, 0, PumpRun::fixed(), timers, source.get_token());
  });
  ASSERT_TRUE(timers.wait_for_sleepers(1));
  source.request_stop();  // no time passes
  EXPECT_EQ(done.get(), (PumpResult{0, false}));
  EXPECT_EQ(s.sent(), 1u);
}

TEST(Pump, AChangeOfKindRestartsThePace) {
  Scripted s;
  PumpSettings settings = PumpRun::fixed(500);
  std::atomic<int> kind{kWide};
  settings.pace_kind = [&] { return kind.load(); };
  PumpRun run(s, 1000, settings);
  const auto sends_in = [&](std::chrono::milliseconds d) {
    const size_t before = s.sent();
    EXPECT_TRUE(run.advance(d));
    return s.sent() - before;
  };
  EXPECT_EQ(sends_in(1s), 1u);  // wide: a burst of 1.6 frames
  kind = kFixed;
  EXPECT_EQ(sends_in(1s), 1u);  // the pace update comes after this pass's sends
  EXPECT_EQ(sends_in(1s), 20u);  // fixed from its own start
  kind = kWide;
  EXPECT_EQ(sends_in(1s), 20u);
  // Back at the wide kind's initial window, not the fixed one's cut to the ceiling.
  EXPECT_EQ(sends_in(1s), 1u);
}

}  // namespace
}  // namespace quindrel::chat::transfer_out
