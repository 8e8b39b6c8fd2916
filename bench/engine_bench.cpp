// The desktop engine's first start on a warm data folder (the vault in an unlocked
// gnome-keyring, a chat database of 10,000 lines), beside opening the identity session
// alone; one read of the started engine; and the started engine's threads and resident
// memory at rest.
#include <benchmark/benchmark.h>
#include <libsecret/secret.h>

#include <fstream>
#include <string>
#include <thread>

#include "app/chats/chats.h"
#include "app/handle/recording_handle.h"
#include "app/people/people.h"
#include "quindrel/chat/history/history.h"
#include "quindrel/chat/store/chat_store.h"
#include "quindrel/keystore/keystore.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/fixtures/secret_service.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace chats = quindrel_desktop::chats;
namespace people = quindrel_desktop::people;

// One field of /proc/self/status, in its own unit (kB for memory).
long status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == name + ":") {
      in >> value;
      return value;
    }
    std::getline(in, key);
  }
  return -1;
}

struct Warm {
  nq::testing::SecretServiceFixture keyring;
  nq::testing::RendezvousServer server;
  nq::testing::TempDir dir;
  Warm() {
    if (!keyring.reachable()) throw std::runtime_error("a second private bus in this process");
    auto sealer = people::keystore_sealer()();
    if (!quindrel::session::Session::open(dir.path(), *sealer))
      throw std::runtime_error("no session");
    auto h = quindrel::chat::history::History::open(dir.path() / quindrel::chat::store::kFileName);
    if (!h) throw std::runtime_error(h.error().detail);
    for (int c = 0; c < 20; ++c) {
      const std::string key(64, "0123456789abcdef"[c % 16]);
      const std::string thread = key.substr(0, 60) + std::to_string(1000 + c);
      for (int i = 0; i < 500; ++i) {
        quindrel::chat::line::ChatLine l("l" + std::to_string(c) + "-" + std::to_string(i), i % 2,
                                         "a line of an ordinary length, " + std::to_string(i),
                                         1'700'000'000'000 + i * 1000);
        (void)h->record(thread, std::move(l), false);
      }
    }
  }
  chats::Seams seams() const {
    quindrel::fleet::Endpoint e(server.url());
    e.pin = server.pin();
    chats::Seams s;
    s.deployment = quindrel::fleet::Deployment{server.fleet_key(), {e}};
    s.audio = [] { return std::make_shared<quindrel::calls::service::NoAudio>(); };
    s.nearby.bus = "unix:path=" + (dir.path() / "no-bus").string();
    return s;
  }
};

Warm& warm() {
  static Warm w;
  return w;
}

// From a fresh run's first command to the facade.
void BM_EngineFirstCommand(benchmark::State& state) {
  auto& w = warm();
  for (auto _ : state) {
    state.PauseTiming();
    {
      quindrel::runtime::Runtime rt;
      quindrel_desktop::handle::RecordingHandle app(rt, w.dir.path());
      app.manage(std::make_shared<people::People>(w.dir.path(), rt));
      auto c = std::make_shared<chats::Chats>(w.dir.path(), w.seams());
      app.manage(c);
      state.ResumeTiming();
      auto f = rt.block_on(c->conversations(app));
      state.PauseTiming();
      if (!f) state.SkipWithError(f.error().debug().c_str());
      c.reset();
      app.registry().clear();
      rt.shutdown();
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EngineFirstCommand)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The peer: the identity session opened alone from the same vault and keyring.
void BM_EngineSessionOpenAlone(benchmark::State& state) {
  auto& w = warm();
  for (auto _ : state) {
    auto s = people::open_job(w.dir.path(), people::keystore_sealer());
    if (!s) state.SkipWithError(s.error().detail.c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_EngineSessionOpenAlone)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// One read of the started engine, and the started engine at rest.
void BM_EngineStartedRead(benchmark::State& state) {
  auto& w = warm();
  const long threads_before = status_field("Threads");
  const long rss_before = status_field("VmRSS");
  quindrel::runtime::Runtime rt;
  quindrel_desktop::handle::RecordingHandle app(rt, w.dir.path());
  app.manage(std::make_shared<people::People>(w.dir.path(), rt));
  auto c = std::make_shared<chats::Chats>(w.dir.path(), w.seams());
  app.manage(c);
  if (!rt.block_on(c->conversations(app))) state.SkipWithError("no engine");
  std::this_thread::sleep_for(2s);  // at rest: past the first nearby passes
  state.counters["threads_at_rest"] = static_cast<double>(status_field("Threads"));
  state.counters["engine_threads"] = static_cast<double>(status_field("Threads") - threads_before);
  state.counters["engine_rss_kB"] = static_cast<double>(status_field("VmRSS") - rss_before);
  for (auto _ : state) benchmark::DoNotOptimize(c->started());
  c.reset();
  app.registry().clear();
  rt.shutdown();
}
BENCHMARK(BM_EngineStartedRead);

}  // namespace
