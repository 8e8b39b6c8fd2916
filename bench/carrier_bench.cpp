// The carrier against the rendezvous test server on loopback: a 1,000,000-byte file relayed
// whole (its lookup, one sealed batch and 1,565 "offer" posts in waves of 6, with the
// sender's own copy and the line written), beside the same number of posts of the same
// bodies by libcurl alone in the same run; and how soon `send_transfer` gives its line.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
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
  void wait_carried() {
    while (!out->carrying().empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Keeps the recipient's queue short between iterations.
  void drain() {
    for (int i = 0; i < 1000 && server.queued(b.self.uri()) > 0; ++i)
      (void)b.client->collect(*b.identity);
  }
};

// CPU time of the whole process (the test server's threads included), in milliseconds: on a
// loaded machine the CPU a run costs tells more than its wall time.
using nq::bench::process_cpu_ms;

CarrierWorld& carrier_world() {
  static CarrierWorld w;
  return w;
}

void BM_CarrierRelayFile1MB(benchmark::State& state) {
  CarrierWorld& w = carrier_world();
  if (!w.ready) {
    state.SkipWithError("the test server is not ready");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_start = process_cpu_ms();
    auto line = w.a.messenger->send_transfer(w.b.self, w.file, "bench.bin", true, false);
    if (!line) {
      state.SkipWithError("not sent");
      break;
    }
    w.wait_carried();
    const auto stored = w.a.history()->line_in(w.b.key(), line->id).value();
    if (!stored || stored->status != quindrel::chat::line::Status::SENT) {
      state.SkipWithError("not relayed whole");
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
BENCHMARK(BM_CarrierRelayFile1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The same posts alone, in waves of 6 on one multi handle that keeps its connections.
void BM_CurlOffersOfFile1MB(benchmark::State& state) {
  CarrierWorld& w = carrier_world();
  if (!w.ready) {
    state.SkipWithError("the test server is not ready");
    return;
  }
  quindrel::tls::install_provider();
  const quindrel::tls::Pinned pinned(w.server.pin());
  const std::string url = w.a.client->url("offer");
  const std::string agent(quindrel::rendezvous::kUserAgent);
  curl_slist* headers = nullptr;
  for (const char* h : {"Accept: application/json", "Content-Type: application/json", "Expect:"})
    headers = curl_slist_append(headers, h);
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> easy(kWave);
  for (CURL*& c : easy) {
    c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 15'000L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &quindrel::tls::curl_pin_context);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &pinned);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  bool ok = true;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_start = process_cpu_ms();
    for (size_t s = 0; s < w.bodies.size() && ok; s += kWave) {
      const size_t count = std::min(kWave, w.bodies.size() - s);
      for (size_t i = 0; i < count; ++i) {
        const std::string& body = w.bodies[s + i];
        curl_easy_setopt(easy[i], CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy[i], CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body.size()));
        curl_multi_add_handle(multi, easy[i]);
      }
      for (int running = 1; running > 0;) {
        curl_multi_perform(multi, &running);
        if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
      for (size_t i = 0; i < count; ++i) {
        long status = 0;
        curl_easy_getinfo(easy[i], CURLINFO_RESPONSE_CODE, &status);
        curl_multi_remove_handle(multi, easy[i]);
        ok = ok && status == 200;
      }
    }
    if (!ok) {
      state.SkipWithError("a post was not accepted");
      break;
    }
    cpu += process_cpu_ms() - cpu_start;
    state.PauseTiming();
    w.drain();
    state.ResumeTiming();
  }
  for (CURL* c : easy) curl_easy_cleanup(c);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  state.counters["process_cpu_ms"] =
      cpu / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileBytes));
  state.SetLabel(std::to_string(w.bodies.size()) + " posts");
}
BENCHMARK(BM_CurlOffersOfFile1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
    auto line = w.a.messenger->send_transfer(w.b.self, photo, std::nullopt, false, false);
    state.PauseTiming();
    if (!line) {
      state.SkipWithError("not sent");
      break;
    }
    w.wait_carried();
    w.drain();
    state.ResumeTiming();
  }
  state.SetLabel("lookup+stage+own copy+record");
}
BENCHMARK(BM_SendTransferGivesTheLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
