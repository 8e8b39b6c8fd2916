// The desktop framework in a real WebKitGTK under a private Xvfb: the round trip of a sync
// and of an async no-op command through the command scheme beside WebKit's own script
// message with reply, channel throughput with 720p I420 frames, and serving the page's
// script with its Brotli decoding on every request.
#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "app/framework/app.h"
#include "app/protocol/channel.h"
#include "app/protocol/page_protocol.h"
#include "tests/fixtures/desktop_session.h"

namespace quindrel_desktop::protocol {
// Measures the framework from inside a live page, with one Desktop built on first use and shared
// through g. js() runs a script and turns the main loop until its answer is back. For round trips
// the page times its own calls. For throughput the page opens a channel and hands it over with
// probe_video, a sender thread fills it, and the page calls probe_report after the last frame,
// which sets frames_done and ends the wait. Serving the script needs no window: it packs generated
// text and decodes it through serve_page.
const AssetSet& test_page_assets();
}  // namespace quindrel_desktop::protocol

namespace {

using namespace quindrel_desktop;
using namespace std::chrono_literals;
using commands::Json;
using commands::Outcome;
// The field names are the JSON keys the page sends: onFrame carries the channel, report the
// closing note.
NQ_ARGS(ProbeFrames, (std::shared_ptr<commands::ByteChannel>, onFrame));
NQ_ARGS(ProbeReport, (commands::AnyJson, report));

// The session is declared first and so destroyed last, after the app and window that run in it.
struct Desktop {
  nq::testing::DesktopSession session;
  std::unique_ptr<framework::App> app;
  framework::Window* win = nullptr;
  std::shared_ptr<commands::ByteChannel> frames;
  std::atomic<bool> frames_done{false};
};
// Null until desktop() first runs. The captureless handlers below reach the shared state through
// it.
Desktop* g = nullptr;

// Runs `body` as a function body in the page, so it must use return to give a value. A timeout
// after 120 seconds and a script error both come back as JSON null, the same as a script that
// returns null.
Json js(const std::string& body) {
  std::optional<framework::Result<std::string>> got;
  g->win->call_js(body, [&](framework::Result<std::string> r) { got = std::move(r); });
  if (!g->app->iterate_until([&] { return got.has_value(); }, 120s) || !*got) return nullptr;
  return Json::parse(**got);
}

Desktop& desktop() {
  if (g) return *g;
  // Set before the rest is built, because js() and the command handlers use g while this function
  // is still running.
  g = new Desktop();
  framework::AppOptions o;
  o.id = "com.quindrel.bench";
  o.assets = &quindrel_desktop::protocol::test_page_assets();
  o.unique = false;
  o.data_dir = g->session.home() / "data" / o.id;
  o.bridge_dir = std::filesystem::path(NQ_BINARY_DIR) / "app" / "web-extension";
  g->app = std::make_unique<framework::App>(o);
  auto& d = g->app->dispatcher();
  d.add({.name = "core_info",
         .while_locked = true,
         .entry = [](const commands::Request&, handle::Handle&) -> Outcome { return nullptr; }});
  // Gives the same empty answer as core_info but from a coroutine, so the difference between the
  // two is the cost of the async route.
  d.add({.name = "call_view",
         .while_locked = true,
         .entry = [](std::shared_ptr<const commands::Request>,
                     handle::Handle&) -> asio::awaitable<Outcome> { co_return nullptr; }});
  d.add({.name = "probe_video",
         .entry = commands::sync(
             [](const ProbeFrames& a, const commands::Request&, handle::Handle&) -> Outcome {
               // Keeps the channel alive after the command returns, for the benchmark to send
               // into.
               g->frames = a.onFrame;
               return nullptr;
             })});
  d.add({.name = "probe_report",
         .entry = commands::sync(
             [](const ProbeReport&, const commands::Request&, handle::Handle&) -> Outcome {
               g->frames_done = true;
               return nullptr;
             })});
  // The commands are in place before the window opens, so the page cannot call one that is not
  // there yet.
  g->win = &g->app->open_window({});
  // WebKit's own script message with reply, answered at once.
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(g->win->web_view());
  // The name makes this window.webkit.messageHandlers.bench in the page, which is what
  // BM_CommandRoundTrip posts to.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bench", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v,
                                  WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                     // The reply value has to belong to the same JavaScript context as the
                     // message. The reference made here is released once the reply has been given.
                     JSCValue* n = jsc_value_new_null(jsc_value_get_context(v));
                     webkit_script_message_reply_return_value(reply, n);
                     g_object_unref(n);
                     return TRUE;
                   }),
                   nullptr);
  // Asks again until the page has set its flag; while it is still loading, the answer is false or
  // null, and neither equals true.
  g->app->iterate_until([] { return js("return window.pageReady === true") == Json(true); }, 60s);
  // The channel goes first, then the app, both while g is still valid and the session is up;
  // deleting g then ends the session.
  std::atexit([] {
    g->frames.reset();
    g->app.reset();
    delete g;
    g = nullptr;
  });
  return *g;
}

// p50 and p95 in microseconds over 1,000 calls of `call` (a JS expression awaited in turn).
// The page's clock ticks in whole milliseconds, so each sample is the mean of a run of ten
// calls: 100 samples of 10 calls.
std::pair<double, double> round_trips(const std::string& call) {
  // Fifty calls warm the path up untimed. Of the 100 sorted samples, t[49] is the 50th and t[94]
  // the 95th, turned from milliseconds into microseconds. A run of ten calls that takes 3 ms gives
  // a sample of 0.3 ms, reported as 300.
  const Json r = js(R"(
    const t = [];
    for (let i = 0; i < 50; ++i) await )" +
                    call + R"(;
    for (let i = 0; i < 100; ++i) {
      const a = performance.now();
      for (let k = 0; k < 10; ++k) await )" +
                    call + R"(;
      t.push((performance.now() - a) / 10);
    }
    t.sort((x, y) => x - y);
    return [t[49] * 1000, t[94] * 1000];)");
  // A failed script gives null, not an array, and is marked by -1.
  if (!r.is_array()) return {-1, -1};
  return {r[0].get<double>(), r[1].get<double>()};
}

void BM_CommandRoundTrip(benchmark::State& state) {
  desktop();
  std::pair<double, double> sync, async, message;
  for (auto _ : state) {
    message = round_trips("window.webkit.messageHandlers.bench.postMessage(null)");
    sync = round_trips("native.invoke('core_info')");
    async = round_trips("native.invoke('call_view')");
  }
  state.counters["sync_p50_us"] = sync.first;
  state.counters["sync_p95_us"] = sync.second;
  state.counters["async_p50_us"] = async.first;
  state.counters["async_p95_us"] = async.second;
  state.counters["message_p50_us"] = message.first;
  state.counters["message_p95_us"] = message.second;
  // Leaves the ratios out when the message run failed (-1) or was too quick for the page's clock
  // (0).
  if (message.first > 0) {
    state.counters["sync_vs_message_p50"] = sync.first / message.first;
    state.counters["async_vs_message_p50"] = async.first / message.first;
  }
}
BENCHMARK(BM_CommandRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1280 x 720 I420 frames to a page that counts them; the sender never outruns the bound.
// Pushed through the web process's bridge (0) and pulled over the command scheme (1).
void BM_ChannelThroughput720p(benchmark::State& state) {
  desktop();
  // 921,600 bytes of luma and two chroma planes of 230,400 each, 1,382,400 in all.
  constexpr size_t kFrame = 1280 * 720 * 3 / 2;
  constexpr int kFrames = 300;
  const bool pulled = state.range(0) == 1;
  // Pulling is forced by hiding the bridge from the page, with the object kept aside. Pushing puts
  // a hidden bridge back and leaves one that is present alone, so the two arguments can run in
  // either order.
  js(std::string(pulled ? "window.__nqBridgeSaved = window.__nqBridge; window.__nqBridge = undefined;"
                        : "if (!window.__nqBridge) window.__nqBridge = window.__nqBridgeSaved;") +
     R"(
    window.frameBytes = 0; window.frameCount = 0;
    window.frames720 = await native.Channel.open((m) => {
      window.frameBytes += m.byteLength;
      if (++window.frameCount === )" +
     std::to_string(kFrames) + R"() native.invoke('probe_report', {report: null});
    });
    await native.invoke('probe_video', {onFrame: window.frames720});
    return true;)");
  // The script awaits probe_video, so the channel has been stored by the time js() returns. The
  // cast gives null both for no channel and for one of another type.
  auto* ch = dynamic_cast<protocol::Channel*>(g->frames.get());
  if (!ch) {
    state.SkipWithError("no channel");
    return;
  }
  // Noise from a fixed seed: the same bytes in every run, and nothing that could be squeezed
  // smaller on the way.
  std::vector<uint8_t> frame(kFrame);
  std::mt19937 rng(7);
  std::generate(frame.begin(), frame.end(), [&] { return static_cast<uint8_t>(rng()); });
  double seconds = 0;
  for (auto _ : state) {
    g->frames_done = false;
    const auto start = std::chrono::steady_clock::now();
    // Sends from a second thread because this one has to turn the main loop for the page to get
    // its frames.
    std::thread sender([&] {
      for (int i = 0; i < kFrames; ++i) {
        // Holds back while the queue is within two messages of its bound, so this lone sender does
        // not fill it.
        while (ch->waiting() >= protocol::Channel::kMaxMessages - 2)
          std::this_thread::sleep_for(20us);
        ch->send(frame);
      }
    });
    // The clock stops when the page has counted all 300 frames, not when the last one was sent.
    g->app->iterate_until([] { return g->frames_done.load(); }, 300s);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sender.join();
  }
  // 300 frames are 414.72 MB, so a run of 2 seconds gives 207.36 MB/s and 150 frames per second.
  state.counters["MB_per_s"] = kFrames * double(kFrame) / 1e6 / seconds;
  state.counters["frames_per_s"] = kFrames / seconds;
  state.counters["dropped"] = static_cast<double>(ch->dropped_total());
}
BENCHMARK(BM_ChannelThroughput720p)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A script of the page's size (about 850 KB of minified code), decoded on every request.
void BM_ServeScriptAsset(benchmark::State& state) {
  std::mt19937 rng(11);
  const char* words[] = {"function", "return", "const", "let",  "if",    "else",  "this",  "props",
                         "state",    "=>",     "null",  "true", "false", "await", "async", "new"};
  std::string js;
  // The last word may overshoot the size; the resize below cuts the text to it exactly.
  while (js.size() < 852253) {
    js += words[rng() % 16];
    js += ' ';
    js += static_cast<char>('a' + rng() % 26);
    js += std::to_string(rng() % 1000);
    js += (rng() % 5 == 0) ? ";\n" : "(";
  }
  js.resize(852253);
  // Room for the worst case. The encoder takes n as the capacity and leaves the packed length in
  // it, to which the buffer is then cut.
  std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(js.size()));
  size_t n = packed.size();
  BrotliEncoderCompress(10, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, js.size(),
                        reinterpret_cast<const uint8_t*>(js.data()), &n, packed.data());
  packed.resize(n);
  // Each entry holds its path, its packed bytes and its size once decoded; the index page is an
  // empty placeholder here.
  const protocol::Asset entries[] = {{"/index.html", {packed.data(), 0}, 0},
                                      {"/assets/index.js", packed, js.size()}};
  const protocol::AssetSet set{entries, {}, {}};
  for (auto _ : state) {
    auto r = protocol::serve_page(set, "/assets/index.js");
    if (!r || r->body.size() != js.size()) state.SkipWithError("not served");
    benchmark::DoNotOptimize(r);
  }
  // Counts decoded bytes, so the rate is that of the script the page receives, not of the packed
  // data.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * js.size()));
  state.counters["packed_bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_ServeScriptAsset)->Unit(benchmark::kMillisecond);

}  // namespace
