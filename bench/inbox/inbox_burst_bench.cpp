// The inbox with its real tasks against the rendezvous test server, in real time: how fast a
// contact's lines arrive, and what a stranger's flood costs, in one run. Arg 0 treats every
// offer as a stranger's (the gate without its contacts' lane, as it was); arg 1 names the
// contact as the desktop engine does. Counters, each beside its goal:
//   burst_s: the worst of five rounds of 100 lines, from the last post to the last delivered
//     (goal 2 s); backlog_s: 1,000 lines posted while away, from the start to the last
//     delivered (goal 15 s); flood_core: the process's CPU per second of real time while
//     4,000 boxes that do not open, 1,000 that open from strangers and 200 that claim the
//     contact but do not open are taken (goal 0.25); flood_burst_s: a burst of 100 from the
//     contact posted behind that flood (goal a few seconds); claim_flood_core: the same for
//     3,000 boxes claiming the contact, once the contacts' burst is spent (goal 0.25), with
//     the opens it allows a second. A wait is cut at 60 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "bench/thread_time.h"
#include "quindrel/inbox/inbox_test_support.h"

namespace {

using namespace quindrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct World {
  const nq::util::Clock& clock = nq::util::steady_clock();
  runtime::Runtime rt;
  inbox::testing::Servers servers{
      clock, std::shared_ptr<const nq::util::Clock>(&clock, [](auto*) {}), 300ms};
  std::shared_ptr<session::SharedIdentity> me = inbox::testing::new_identity(),
                                            pal = inbox::testing::new_identity(),
                                            stranger = inbox::testing::new_identity(),
                                            other = inbox::testing::new_identity();
  World() {
    for (size_t i = 1; i < 3; ++i) servers[i].close();
    if (!servers.clients->get(servers.floor_of(0))->register_identity(me->identity))
      throw std::runtime_error("not registered");
  }
  // Posts n offers to me on the server, as `from` claims.
  void post(const nq::identity::Identity& from, const std::string& payload, int n) {
    auto c = servers.clients->get(servers.floor_of(0));
    for (int i = 0; i < n; ++i)
      if (!c->send(me->identity.fingerprint().uri(), from.fingerprint().uri(), payload, false,
                   "chat"))
        throw std::runtime_error("not posted");
  }
  std::string line() const { return inbox::testing::sealed_signal(pal->identity, me->identity); }
};

// Seconds from `t0` until `n` more items from the contact have arrived (60 for a cut wait).
double until_delivered(inbox::Receiver& items, const std::string& from, int n, Clock::time_point t0) {
  const auto cut = t0 + 60s;
  while (n > 0) {
    auto left = cut - Clock::now();
    if (left <= 0s) return 60;
    auto item = items.receive_for(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    if (!item) return 60;
    if (item->message.from == from) --n;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void InboxBurstBacklogAndFlood(benchmark::State& state) {
  const bool lane = state.range(0) == 1;
  for (auto _ : state) {
    World w;
    const std::string pal_uri = w.pal->identity.fingerprint().uri();
    inbox::Known known = nullptr;
    if (lane) known = [pal_uri](std::string_view from) { return from == pal_uri; };
    const std::string line = w.line();

    w.post(w.pal->identity, line, 1000);
    auto t0 = Clock::now();
    auto [in, items] = inbox::Inbox::start(w.rt, w.me, w.servers.endpoints, w.servers.clients,
                                           nullptr, inbox::kDesktopTimings, known);
    state.counters["backlog_s"] = until_delivered(items, pal_uri, 1000, t0);

    double burst = 0;
    for (int round = 0; round < 5; ++round) {
      w.post(w.pal->identity, line, 100);
      burst = std::max(burst, until_delivered(items, pal_uri, 100, Clock::now()));
    }
    state.counters["burst_s"] = burst;

    // The flood, then the contact's burst behind it.
    const std::string junk = inbox::testing::sealed_signal(w.pal->identity, w.other->identity);
    const std::string theirs = inbox::testing::sealed_signal(w.stranger->identity, w.me->identity);
    w.post(w.other->identity, junk, 4000);
    w.post(w.stranger->identity, theirs, 1000);
    w.post(w.pal->identity, junk, 200);
    const double cpu0 = nq::bench::process_cpu_ms();
    t0 = Clock::now();
    w.post(w.pal->identity, line, 100);
    state.counters["flood_burst_s"] = until_delivered(items, pal_uri, 100, t0);
    // What the flood costs once it is in: ten seconds of taking it.
    std::this_thread::sleep_for(10s);
    state.counters["flood_core"] = (nq::bench::process_cpu_ms() - cpu0) / 1e3 /
                                   std::chrono::duration<double>(Clock::now() - t0).count();
    const auto counts = in->counts();
    state.counters["flood_opened"] = double(counts.unreadable + counts.bad_sender);
    // A flood claiming the contact, once its burst is spent: ten seconds of it.
    w.post(w.pal->identity, junk, 3000);
    const double cpu1 = nq::bench::process_cpu_ms();
    const uint64_t failed1 = in->counts().unreadable;
    t0 = Clock::now();
    std::this_thread::sleep_for(10s);
    const double window = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["claim_flood_core"] = (nq::bench::process_cpu_ms() - cpu1) / 1e3 / window;
    state.counters["claim_flood_opens_per_s"] = double(in->counts().unreadable - failed1) / window;
    in.reset();
    w.rt.shutdown();
  }
}
BENCHMARK(InboxBurstBacklogAndFlood)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
