// The chat commands through their JSON entries, as the page waits for them when it switches
// chats: "chat_open" on a conversation of 100,000 lines and "chat_heads" over 1,000
// conversations; and "chat_send" to a peer over the rendezvous test server on loopback
// beside Messenger::send_text_as called directly in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "app/chats/commands.h"
#include "app/commands/dispatcher.h"
#include "app/handle/recording_handle.h"
#include "quindrel/conversations/test_installation.h"

namespace {

namespace command = quindrel_desktop::commands;
using quindrel::chat::line::ChatLine;
using quindrel::conversations::testing::Installation;

std::string key_of(int i) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", i + 1);
  return buf;
}

struct World {
  nq::testing::RendezvousServer server;
  Installation ann{"identity_a.nqid", server};
  Installation bob{"identity_b.nqid", server};
  quindrel::runtime::Runtime rt;
  quindrel_desktop::handle::RecordingHandle app{rt, ann.dir.path()};
  std::map<std::string, command::Row> entries;

  // The contact of the long conversation. Bob's stays short: recording into a conversation
  // beyond the history's cap would first trim it.
  std::string cleo = nq::identity::Identity::generate().value().fingerprint().hex();

  World() {
    ann.befriend(bob, "Bob");
    (void)ann.session->add_contact(
        nq::identity::Fingerprint::from_hex(cleo)->uri(), "Cleo");
    for (auto& row : quindrel_desktop::chats::chat_rows(
             [this](quindrel_desktop::handle::Handle&)
                 -> asio::awaitable<
                     std::expected<std::shared_ptr<quindrel_desktop::chats::Conversations>,
                                   quindrel_desktop::chats::ChatFailure>> {
               co_return ann.conversations;
             }))
      entries.emplace(row.name, std::move(row));
    // 1,000 conversations of 10 lines, and one of 100,000 lines with Cleo, in one transaction.
    auto h = ann.history();
    auto& c = h->store().connection();
    (void)c.exec("BEGIN");
    int64_t n = 0;
    const auto put = [&](const std::string& thread) {
      // Older than the installation's wall time, so the lines sent later are the newest.
      ChatLine l(key_of(static_cast<int>(1'000'000 + n)).substr(48), true, "a line of text",
                 1'600'000'000'000 + n);
      l.at_us = l.at_ms * 1000;
      ++n;
      (void)h->store().upsert(thread, l);
    };
    for (int t = 0; t < 1000; ++t)
      for (int i = 0; i < 10; ++i) put(key_of(t));
    for (int i = 0; i < 100'000; ++i) put(cleo);
    (void)c.exec("COMMIT");
  }

  std::string call(const std::string& name, command::Json args) {
    const command::Row& row = entries.at(name);
    command::Incoming in;
    in.name = name;
    in.body = command::Body(std::move(args));
    auto r = command::prepare(row, std::move(in)).value();
    auto& e = std::get<command::AsyncEntry>(row.entry.run);
    auto out = rt.block_on(e(r, app));
    return out ? command::answer_text(*out) : "failure " + out.error().dump();
  }
  // Until the detached read-receipt tasks of earlier opens are done.
  void settle() {
    while (rt.running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

World& world() {
  static World w;
  return w;
}

void BM_ChatOpenOf100000Lines(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    const std::string out = w.call("chat_open", {{"key", w.cleo}});
    if (out.starts_with("failure")) return state.SkipWithError(out.c_str());
    benchmark::DoNotOptimize(out);
    // A user switches chats far apart: the previous open's receipt pass is over by then.
    state.PauseTiming();
    w.settle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ChatOpenOf100000Lines)->Unit(benchmark::kMillisecond);

// The facade's two calls alone, for the share of the command frame.
void BM_ChatOpenFacadeDirect(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    if (!w.ann.conversations->open(w.cleo)) return state.SkipWithError("not opened");
    auto page = w.ann.conversations->page(w.cleo, std::nullopt);
    if (!page || page->size() != 100) return state.SkipWithError("wrong page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ChatOpenFacadeDirect)->Unit(benchmark::kMillisecond);

void BM_ChatHeadsOf1000Conversations(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    const std::string out = w.call("chat_heads", command::Json::object());
    if (out.starts_with("failure")) return state.SkipWithError(out.c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ChatHeadsOf1000Conversations)->Unit(benchmark::kMillisecond);

// The same text to the same peer, the command and the messenger's own call taking turns in
// each iteration so that both meet the same server and load; the time is the command's and
// "ratio" is its total over the direct calls' total.
void BM_ChatSendBesideSendTextAs(benchmark::State& state) {
  auto& w = world();
  w.settle();
  double command_s = 0, direct_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string out = w.call("chat_send", {{"key", w.bob.key()}, {"text", "hello there"}});
    const auto t1 = std::chrono::steady_clock::now();
    auto sent = w.ann.messenger->send_text_as(w.bob.self, "hello there", false);
    const auto t2 = std::chrono::steady_clock::now();
    if (out.find("\"SENT\"") == std::string::npos) return state.SkipWithError(out.c_str());
    if (!sent || !*sent || (*sent)->problem) return state.SkipWithError("not sent");
    const double c = std::chrono::duration<double>(t1 - t0).count();
    command_s += c;
    direct_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(c);
  }
  if (direct_s > 0) state.counters["ratio"] = command_s / direct_s;
}
BENCHMARK(BM_ChatSendBesideSendTextAs)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
