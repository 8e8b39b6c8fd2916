// The carrier against the rendezvous test server on loopback: a 1,000,000-byte file relayed
// whole (its lookup, one sealed batch and 1,565 "offer" posts in waves of 6, with the
// sender's own copy and the line written), beside the same number of posts of the same
// bodies by libcurl alone in the same run, each alone and the two in turn with their ratio
// (--benchmark_filter=File1MBOverCurl); and how soon `send_transfer` gives its line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quindrel/chat/messenger/carrier/carrier.h"
#include "quindrel/chat/transfer_in/store/store.h"
#include "quindrel/chat/transfer_out/staging.h"
#include "quindrel/conversations/test_installation.h"
#include "quindrel/rendezvous/rendezvous.h"
#include "quindrel/tls/tls.h"
#include "curl_offers.h"
#include "thread_time.h"

namespace {

namespace carrier = quindrel::chat::messenger::carrier;
namespace send = quindrel::chat::send;
using quindrel::conversations::testing::Installation;
using Bytes = std::vector<uint8_t>;

constexpr size_t kFileBytes = 1'000'000;
constexpr size_t kWave = 6;

Bytes content_of(size_t n) {
  Bytes b(n);
  std::mt19937 rng(7);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

struct CarrierWorld {
  nq::testing::RendezvousServer server;
  Installation a{"identity_a.nqid", server};
  Installation b{"identity_b.nqid", server};
  quindrel::runtime::Runtime rt{{2, 4, nullptr}};
  std::shared_ptr<carrier::Carrier> out;
  Bytes file = content_of(kFileBytes);
  std::vector<std::string> bodies;  // the posts of one relayed file, sealed as the carrier does
  bool ready = false;

  CarrierWorld() {
    a.befriend(b);
    auto protect = quindrel::protect::Protect::with_key(Bytes(32, 0x11));
    a.messenger->set_transfer_in(
        quindrel::chat::transfer_in::store::Store::open(a.dir.path(), protect));
    out = carrier::Carrier::install(a.messenger, rt);
    count_ends();
    auto staged = quindrel::chat::transfer_out::stage("0123456789abcdef", true, file, {});
    if (!staged) return;
    std::vector<std::string> lines{staged->announcement.encode()};
    for (size_t i = 0; i < staged->frames->size(); ++i) lines.emplace_back((*staged->frames)[i]);
    const std::string to = b.self.uri();
    auto entry = a.client->lookup(to);
    if (!entry) return;
    send::Recipient r{entry->identity_key, std::nullopt, std::nullopt};
    if (entry->dh) r.card = quindrel::chat::auth::Card{entry->dh->key, entry->dh->signature};
    if (entry->pq) r.pq_card = quindrel::chat::auth::Card{entry->pq->key, entry->pq->signature};
    auto sealed = send::seal_batch(*a.identity, to, r, lines);
    if (!sealed) return;
    for (size_t i = 0; i < sealed->payloads.size(); ++i)
      bodies.push_back(quindrel::rendezvous::compact({{"from", sealed->from},
                                                      {"kind", "chat"},
                                                      {"payload", sealed->payloads[i]},
                                                      {"quiet", i != 0},
                                                      {"to", to}}));
    ready = true;
  }
  // The carries ended so far, counted from the lines they tell: waiting on them instead of
  // polling keeps the waiter's CPU out of the carrier's figure.
  std::mutex told_mu;
  std::condition_variable told;
  size_t ended = 0;
  size_t ended_now() {
    std::lock_guard l(told_mu);
    return ended;
  }
  void count_ends() {
    a.messenger->set_on_line([this](const std::string&, const quindrel::chat::line::ChatLine& l) {
      if (l.status == quindrel::chat::line::Status::SENDING) return;
      {
        std::lock_guard g(told_mu);
        ++ended;
      }
      told.notify_all();
    });
  }
  // Until a carry after `before` ends, then until its id is released, a moment later.
  void wait_carried(size_t before) {
    {
      std::unique_lock l(told_mu);
      told.wait(l, [&] { return ended > before; });
    }
    while (!out->carrying().empty()) std::this_thread::yield();
  }
  // Keeps the recipient's queue short between iterations.
  void drain() {
    for (int i = 0; i < 1000 && server.queued(b.self.uri()) > 0; ++i)
      (void)b.client->collect(*b.identity);
  }
};

// CPU time of the whole process (the test server's threads included), in milliseconds: on a
// loaded machine the CPU a run costs tells more than its wall time.
using nq::bench::CurlOffers;
using nq::bench::process_cpu_ms;

CarrierWorld& carrier_world() {
  static CarrierWorld w;
  return w;
}

// One file relayed whole by the carrier; false when it was not.
bool relay_once(CarrierWorld& w) {
  const size_t before = w.ended_now();
  auto line = w.a.messenger->send_transfer(w.b.self, w.file, "bench.bin", true, false);
  if (!line) return false;
  w.wait_carried(before);
  const auto stored = w.a.history()->line_in(w.b.key(), line->id).value();
  return stored && stored->status == quindrel::chat::line::Status::SENT;
}

// Times `once` (false: `failure`) per iteration, with the process's CPU time; the relay's
// queue is drained between iterations, untimed.
template <class Once>
void time_file(benchmark::State& state, CarrierWorld& w, Once once, const char* failure) {
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_start = process_cpu_ms();
    if (!once()) {
      state.SkipWithError(failure);
      break;
    }
    cpu += process_cpu_ms() - cpu_start;
    state.PauseTiming();
    w.drain();
    state.ResumeTiming();
  }
  state.counters["process_cpu_ms"] =
      cpu / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileBytes));
  state.SetLabel(std::to_string(w.bodies.size()) + " posts");
}

void BM_CarrierRelayFile1MB(benchmark::State& state) {
  CarrierWorld& w = carrier_world();
  if (!w.ready) {
    state.SkipWithError("the test server is not ready");
    return;
  }
  time_file(state, w, [&] { return relay_once(w); }, "not relayed whole");
}
BENCHMARK(BM_CarrierRelayFile1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlOffersOfFile1MB(benchmark::State& state) {
  CarrierWorld& w = carrier_world();
  if (!w.ready) {
    state.SkipWithError("the test server is not ready");
    return;
  }
  CurlOffers curl(w.server.pin(), w.a.client->url("offer"), kWave);
  time_file(state, w, [&] { return curl.post(w.bodies); }, "a post was not accepted");
}
BENCHMARK(BM_CurlOffersOfFile1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The two in turn, a relayed file then libcurl's posts of it, so that the machine's load
// falls on both alike: the ratios of the medians, wall time and the process's CPU time.
void BM_CarrierFile1MBOverCurl(benchmark::State& state) {
  CarrierWorld& w = carrier_world();
  if (!w.ready) {
    state.SkipWithError("the test server is not ready");
    return;
  }
  CurlOffers curl(w.server.pin(), w.a.client->url("offer"), kWave);
  std::vector<double> ours_ms, curl_ms, ours_cpu, curl_cpu;
  const auto wall_ms = [] {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  for (auto _ : state) {
    double t0 = wall_ms(), c0 = process_cpu_ms();
    if (!relay_once(w)) {
      state.SkipWithError("not relayed whole");
      break;
    }
    ours_ms.push_back(wall_ms() - t0);
    ours_cpu.push_back(process_cpu_ms() - c0);
    state.PauseTiming();
    w.drain();
    state.ResumeTiming();
    t0 = wall_ms();
    c0 = process_cpu_ms();
    if (!curl.post(w.bodies)) {
      state.SkipWithError("a post was not accepted");
      break;
    }
    curl_ms.push_back(wall_ms() - t0);
    curl_cpu.push_back(process_cpu_ms() - c0);
    state.PauseTiming();
    w.drain();
    state.ResumeTiming();
  }
  if (ours_ms.empty() || curl_ms.size() != ours_ms.size()) return;
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  state.counters["ours_ms"] = median(ours_ms);
  state.counters["curl_ms"] = median(curl_ms);
  state.counters["wall_ratio"] = median(ours_ms) / median(curl_ms);
  state.counters["cpu_ratio"] = median(ours_cpu) / median(curl_cpu);
  state.SetLabel("goal: wall_ratio at most 1.3");
}
BENCHMARK(BM_CarrierFile1MBOverCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

// From the call to the recorded line of a 500,000-byte photo: the directory lookup for the
// key, staging, the own copy, the key file and the record; the carry runs after.
void BM_SendTransferGivesTheLine(benchmark::State& state) {
  CarrierWorld& w = carrier_world();
  if (!w.ready) {
    state.SkipWithError("the test server is not ready");
    return;
  }
  const Bytes photo(w.file.begin(), w.file.begin() + 500'000);
  for (auto _ : state) {
    const size_t before = w.ended_now();
    auto line = w.a.messenger->send_transfer(w.b.self, photo, std::nullopt, false, false);
    state.PauseTiming();
    if (!line) {
      state.SkipWithError("not sent");
      break;
    }
    w.wait_carried(before);
    w.drain();
    state.ResumeTiming();
  }
  state.SetLabel("lookup+stage+own copy+record");
}
BENCHMARK(BM_SendTransferGivesTheLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
