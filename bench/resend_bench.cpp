// The resend pass. Its selection (read the unsent lines under the history lock, gate,
// group) over 10,000 lines of 100 peers, with the lock's share as a counter; a full text
// step against the test server beside deliver_lines called directly on the same batches in
// the same run; and how long a call signal takes from leaving the inbox to the call router
// while a chat item's pass waits on a relay that answers after 3 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/chats/task_bodies.h"
#include "app/handle/recording_handle.h"
#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/history/history.h"
#include "quindrel/chat/messenger/messenger.h"
#include "quindrel/chat/resume/resume.h"
#include "quindrel/conversations/test_installation.h"
#include "tests/support/temp_dir.h"

namespace {

namespace resume = quindrel::chat::resume;
namespace line = quindrel::chat::line;
namespace env = quindrel::chat::envelope;
using Clock = std::chrono::steady_clock;
using quindrel::conversations::testing::Installation;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string hex_id(uint64_t n) {
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(n));
  return id;
}

void BM_ResendSelection10000Lines100Peers(benchmark::State& state) {
  nq::testing::TempDir dir;
  auto h = quindrel::chat::history::History::open(dir.path() / "quindrel.db").value();
  for (int p = 0; p < 100; ++p) {
    const std::string key(64, "0123456789abcdef"[p % 16]);
    const std::string k = key.substr(0, 62) + hex_id(p).substr(14);
    for (int i = 0; i < 100; ++i) {
      line::ChatLine l(hex_id(static_cast<uint64_t>(p) * 1000 + i), true, "an unsent line",
                       1'700'000'000'000 + i);
      l.status = line::Status::FAILED;
      (void)h.record(k, l, false);
    }
  }
  std::mutex history_mu;
  double most_locked = 0;
  size_t picked = 0;
  for (auto _ : state) {
    // Page by page under the lock, as the messenger reads them.
    std::vector<quindrel::chat::store::ThreadLine> unsent;
    std::optional<std::pair<int64_t, std::string>> after;
    for (;;) {
      const auto t = Clock::now();
      std::lock_guard l(history_mu);
      auto page = h.store().unsent_mine_after(after, quindrel::chat::messenger::kUnsentPage).value();
      if (!page.empty()) after.emplace(page.back().line.at_us, page.back().line.id);
      const bool last = page.size() < static_cast<size_t>(quindrel::chat::messenger::kUnsentPage);
      unsent.insert(unsent.end(), std::make_move_iterator(page.begin()),
                    std::make_move_iterator(page.end()));
      most_locked = std::max(most_locked, ms_since(t));
      if (last) break;
    }
    resume::ResumeClock clock;
    auto groups = resume::pick(std::move(unsent), {}, clock, std::nullopt,
                               resume::ResendCause::Startup, 1'800'000'000'000);
    picked = 0;
    for (const auto& g : groups) picked += g.second.size();
    benchmark::DoNotOptimize(groups);
  }
  state.counters["lines"] = static_cast<double>(picked);
  state.counters["history_lock_ms"] = most_locked;
}
BENCHMARK(BM_ResendSelection10000Lines100Peers)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two installations; Ann owes Bob `lines` FAILED lines, reset before each iteration.
struct Pass {
  nq::testing::RendezvousServer server;
  Installation ann{"identity_a.nqid", server};
  Installation bob{"identity_b.nqid", server};
  std::vector<line::ChatLine> owed;
  explicit Pass(int lines) {
    ann.befriend(bob, "Bob");
    for (int i = 0; i < lines; ++i) {
      line::ChatLine l(hex_id(0xb000 + static_cast<uint64_t>(i)), true, "owed " + std::to_string(i),
                       1'700'000'000'000 + i);
      l.status = line::Status::FAILED;
      if (auto r = ann.history()->record(bob.key(), l, false); r && *r) owed.push_back((*r)->line);
    }
  }
  void reset() {
    auto h = ann.history();
    for (const auto& l : owed) (void)h->store().upsert(bob.key(), l);
    ann.wall->fetch_add(20'000);  // past the event gap
    (void)bob.collect();
  }
};

void BM_ResendTextStep16Lines(benchmark::State& state) {
  Pass p(16);
  for (auto _ : state) {
    state.PauseTiming();
    p.reset();
    state.ResumeTiming();
    auto r = p.ann.messenger->resend_unsent(p.bob.self, resume::ResendCause::UserRetry);
    if (!r || r->size() != 1 || r->at(0).second.lines.size() != 16) {
      state.SkipWithError("the pass did not send the 16 lines");
      break;
    }
  }
  state.SetLabel("read+gate+2 batches through the relay");
}
BENCHMARK(BM_ResendTextStep16Lines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeliverLinesDirect16Lines(benchmark::State& state) {
  Pass p(16);
  for (auto _ : state) {
    state.PauseTiming();
    p.reset();
    state.ResumeTiming();
    for (const auto& batch : resume::batches(p.owed)) {
      std::vector<std::string> encoded;
      for (const auto& l : batch) encoded.push_back(resume::envelope_for(l)->encode());
      if (!p.ann.messenger->deliver_lines(p.bob.self, batch, encoded)) {
        state.SkipWithError("a batch was not delivered");
        break;
      }
    }
  }
  state.SetLabel("the same 2 batches, deliver_lines alone");
}
BENCHMARK(BM_DeliverLinesDirect16Lines)->Unit(benchmark::kMillisecond)->UseRealTime();

// A chat from Bob starts a HeardFrom pass that waits 3 s on the relay; a call signal sent
// into the inbox just after it is timed until the router holds it.
void BM_CallSignalPastAWaitingPass(benchmark::State& state) {
  nq::testing::RendezvousServer server;
  Installation ann{"identity_a.nqid", server};
  Installation bob{"identity_b.nqid", server};
  ann.befriend(bob, "Bob");
  bob.befriend(ann, "Ann");
  quindrel::runtime::Runtime rt{{.workers = 2, .blocking = 4}};
  quindrel_desktop::handle::RecordingHandle app{rt};
  auto [tx, rx] = quindrel::inbox::channel(rt.executor());
  auto router = quindrel::calls::router::CallRouter::make();
  auto loop = rt.spawn(quindrel_desktop::chats::tasks::inbox_loop(
      app, std::move(rx), router, nullptr, ann.conversations,
      quindrel_desktop::chats::tasks::real_pass(app, ann.conversations)));
  int n = 0;
  for (auto _ : state) {
    // Something owed to Bob, so that the pass posts and waits on the slow relay.
    line::ChatLine l(hex_id(0xc000 + static_cast<uint64_t>(n)), true, "owed", 1'700'000'000'000);
    l.status = line::Status::FAILED;
    (void)ann.history()->record(bob.key(), l, false);
    (void)bob.conversations->send_text(ann.key(), "ping " + std::to_string(n));
    auto items = ann.collect();
    server.fault("offer", {0, std::chrono::milliseconds(3'000), {}});
    for (auto& m : items) (void)tx.send({std::move(m), server.url(), "", 0});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pass is waiting now
    quindrel::signal::SignalMessage c(quindrel::signal::SignalType::Candidate, bob.key());
    c.call = "call-" + std::to_string(n++);
    const size_t held = router->held_from(bob.key());
    const auto t0 = Clock::now();
    (void)tx.send({std::move(c), server.url(), "", 0});
    while (router->held_from(bob.key()) == held && ms_since(t0) < 10'000)
      std::this_thread::yield();
    state.SetIterationTime(ms_since(t0) / 1000.0);
    server.clear_faults();
    std::this_thread::sleep_for(std::chrono::milliseconds(3'500));  // let the pass end
  }
  { auto closed = std::move(tx); }
  loop.wait();
  rt.shutdown();
}
BENCHMARK(BM_CallSignalPastAWaitingPass)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
