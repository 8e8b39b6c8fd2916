// The framework in a real WebKitGTK under a private Xvfb and session bus: the fixture page
// calls commands, listens to events and reads channels through the page-side client.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/framework/app.h"
#include "app/protocol/channel.h"
#include "tests/fixtures/desktop_session.h"

#ifdef NQ_SANITIZE
// Fontconfig and JavaScriptCore keep caches for the life of the process; ours is clean.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
#endif

namespace quindrel_desktop::protocol {
const AssetSet& test_page_assets();
std::span<const uint8_t> test_page_assets_icon();
}  // namespace quindrel_desktop::protocol

namespace quindrel_desktop::framework {
using namespace protocol;
namespace {

using commands::Json;
using commands::Outcome;
using Req = std::shared_ptr<const commands::Request>;
using namespace std::chrono_literals;

// How long a wait on the window may take: on two loaded cores a web process alone has taken
// more than 20 s to start, and a page's 30 MB body as long again.
constexpr auto kWait = 90s;

// A plain pointer, so that SessionEnv decides when the session ends and not the order of static
// destruction.
nq::testing::DesktopSession* g_session = nullptr;
// Its SetUp runs before the first suite, so the display is there when SetUpTestSuite creates the
// App.
struct SessionEnv : ::testing::Environment {
  void SetUp() override { g_session = new nq::testing::DesktopSession(); }
  void TearDown() override;
};

// One application for the whole program: GTK starts once per process.
struct Shared {
  std::thread::id main_thread = std::this_thread::get_id();
  std::unique_ptr<App> app;
  Window* main = nullptr;
  Window* other = nullptr;
  // Atomic because coroutine entries run off the main thread.
  std::atomic<int> older_runs{0}, restarts{0};
  std::atomic<bool> dial_may_end{false};
  // Needs no lock: the entries that append to it are synchronous and run on the main thread, where
  // the tests read it.
  std::vector<std::string> framework_calls;
  std::shared_ptr<commands::ByteChannel> frames;  // the last channel probe_video got
};
Shared* g = nullptr;

void SessionEnv::TearDown() {
  if (g) {
    // The order matters: the channel and the App go first while g is still valid, because handlers
    // reach the shared state through it, and the session with its display goes last.
    g->frames.reset();
    g->app.reset();
    delete g;
    g = nullptr;
  }
  delete g_session;
}
// Registered during static initialisation, before the tests start; GoogleTest owns the object and
// deletes it.
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SessionEnv);

bool on_main() { return std::this_thread::get_id() == g->main_thread; }

NQ_ARGS(Older, (std::string, key), (int64_t, before));
NQ_ARGS(Focus, (std::optional<int32_t>, value));
NQ_ARGS(Dial, (std::string, key));
NQ_ARGS(Frames, (std::shared_ptr<commands::ByteChannel>, onFrame));

// Fills an App's dispatcher with the commands the fixture page and the tests call. Entries that
// return an Outcome directly run on the main thread, and those that return an awaitable run as
// tasks. Several entries use g, so the shared state has to exist before they are called.
void register_entries(App& app) {
  auto& d = app.dispatcher();
  d.add({.name = "settings_get",
         .while_locked = true,
         .entry = [](const commands::Request&, handle::Handle&) -> Outcome {
           return Json{{"main", on_main()}};
         }});
  d.add({.name = "me", .entry = [](Req, handle::Handle&) -> asio::awaitable<Outcome> {
           co_return Json{{"main", on_main()}};
         }});
  d.add({.name = "chat_older",
         .entry =
             commands::async([](const Older& a, Req, handle::Handle&) -> asio::awaitable<Outcome> {
               // Counts calls that got past the argument check; a call with a malformed before
               // never reaches this line.
               ++g->older_runs;
               co_return Json(a.before);
             })});
  d.add({.name = "video_focus",
         .while_locked = true,
         .entry =
             commands::async([](const Focus& a, Req, handle::Handle&) -> asio::awaitable<Outcome> {
               co_return a.value ? Json(*a.value) : Json("no value");
             })});
  d.add({.name = "backup_kind",
         .body_limit = 1024 * commands::kMiB,
         .entry = [](const commands::Request& r, handle::Handle&) -> Outcome {
           const commands::Bytes* b = r.raw().bytes;
           // An empty pointer means the call carried no raw bytes, as with a JSON body.
           return b ? Json("bytes " + std::to_string(b->size())) : Json("no body");
         }});
  d.add({.name = "chat_send_file",
         .body_limit = 32 * commands::kMiB,
         .entry = [](Req r, handle::Handle&) -> asio::awaitable<Outcome> {
           const commands::Bytes* b = r->raw().bytes;
           if (!b) co_return std::unexpected(commands::failure("Empty"));
           uint64_t sum = 0;
           // The weight depends on the position, so bytes out of order change the sum: 7 then 14
           // gives 7 + 28 = 35, swapped it gives 14 + 14 = 28. The page computes the same sum in
           // doubles, which stay exact here: 30,000,000 bytes of at most 255, with weights up to
           // 251, stay far below 2 to the power of 53.
           for (size_t i = 0; i < b->size(); ++i) sum += (*b)[i] * (i % 251 + 1);
           // The page sends this header as x-name: header names are matched without regard to
           // case, and the value comes percent-encoded.
           const auto name = r->headers.text("X-Name");
           co_return Json{{"size", b->size()},
                          {"sum", sum},
                          {"key", r->headers.text("x-key").value_or("<none>")},
                          {"name", name ? commands::percent_decode(*name) : "<none>"}};
         }});
  d.add(
      {.name = "identity_import",
       .body_limit = 1 * commands::kMiB,
       .entry = [](Req, handle::Handle&) -> asio::awaitable<Outcome> { co_return Json("read"); }});
  // call_dial waits until call_hangup has answered: the answers cross.
  d.add({.name = "call_dial",
         .entry =
             commands::async([](const Dial&, Req, handle::Handle& h) -> asio::awaitable<Outcome> {
               while (!g->dial_may_end) co_await h.runtime().sleep(1ms);
               co_return Json("dial");
             })});
  d.add({.name = "call_hangup",
         .while_locked = true,
         .entry = [](Req, handle::Handle&) -> asio::awaitable<Outcome> {
           g->dial_may_end = true;
           co_return Json("hangup");
         }});
  d.add({.name = "contacts", .entry = [](Req, handle::Handle&) -> asio::awaitable<Outcome> {
           throw std::runtime_error("boom");
           // Never reached, but it makes the lambda a coroutine: without it the throw would come
           // from the call itself and not from the awaited task.
           co_return nullptr;
         }});
  d.add({.name = "probe_video",
         .entry = commands::sync(
             [](const Frames& a, const commands::Request&, handle::Handle&) -> Outcome {
               // Kept past the call, so that the tests can send on the channel after the command
               // was answered.
               g->frames = a.onFrame;
               return nullptr;
             })});
  d.add({.name = "app_restart", .entry = [](const commands::Request&, handle::Handle&) -> Outcome {
           ++g->restarts;
           return nullptr;
         }});
  // All four have a handler, also the two that the permission table refuses, so a refusal in the
  // test cannot come from a missing one.
  for (const char* name : {"plugin:window|set_fullscreen", "plugin:notification|notify",
                           "plugin:window|set_title", "plugin:deep-link|get_current"}) {
    d.add({.name = name,
           .while_locked = true,
           .entry = on_window([name](const commands::Request&, Window& w) -> Outcome {
             g->framework_calls.push_back(std::string(name) + " from " + w.label());
             return Json("done");
           })});
  }
}

// Runs an async function body in the page and waits for its JSON result.
Json js(Window& w, const std::string& body) {
  // The outer optional says that an answer came, the inner Result whether the script succeeded.
  std::optional<Result<std::string>> got;
  w.call_js(body, [&](Result<std::string> r) { got = std::move(r); });
  // The answer arrives through the main loop, so waiting has to run that loop; blocking here would
  // stop it from coming.
  if (!g->app->iterate_until([&] { return got.has_value(); }, kWait)) {
    ADD_FAILURE() << "no answer to: " << body;
    return nullptr;
  }
  if (!*got) {
    ADD_FAILURE() << "script failed: " << got->error().detail << "\n" << body;
    return nullptr;
  }
  return Json::parse(**got);
}

// Waits for the page load after `generation` to have run its script.
bool page_ready(Window& w, uint64_t generation = 0) {
  return g->app->iterate_until(
      [&] {
        // The generation is compared first: right after a reload the old page could still answer
        // that it is ready. A first load is awaited with 0, a reload with the number read before
        // it.
        return w.generation() > generation &&
               js(w, "return window.pageReady === true") == Json(true);
      },
      kWait);
}

class WebView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Runs again for the Channels suite, which inherits it; the App made for the first suite is
    // kept.
    if (g) return;
    g = new Shared();
    AppOptions o;
    o.id = "com.quindrel.test";
    o.assets = &test_page_assets();
    o.unique = false;
    o.data_dir = g_session->home() / "data" / "com.quindrel.test";
    o.bridge_dir = std::filesystem::path(NQ_BINARY_DIR) / "app" / "web-extension";
    g->app = std::make_unique<App>(o);
    register_entries(*g->app);
    WindowSpec spec;
    spec.icon_rgba = test_page_assets_icon();
    g->main = &g->app->open_window(spec);
    spec.label = "other";
    g->other = &g->app->open_window(spec);
    ASSERT_TRUE(page_ready(*g->main));
    ASSERT_TRUE(page_ready(*g->other));
  }
};

// Calls a command from the page; {"ok": result} or {"err": failure}.
Json call(Window& w, const std::string& name, const std::string& args = "{}",
          const std::string& options = "{}") {
  // The name is quoted as a JSON string, while args and options are pasted in as JavaScript, so a
  // test can pass an expression such as new Uint8Array(3). A rejected call becomes a value,
  // because a thrown error would fail js itself.
  return js(w, "try { return {ok: await native.invoke(" + Json(name).dump() + ", " + args + ", " +
                   options + ")}; } catch (e) { return {err: e}; }");
}

TEST_F(WebView, ThePolicyBlocksInlineScriptsAndOtherOriginsButNotDataOrBlobImages) {
  Window& w = *g->main;
  // Two signs that the inline script did not run: the variable it would set is missing and the
  // element keeps its text.
  EXPECT_EQ(js(w, "return window.inlineRan === undefined"), Json(true));
  EXPECT_EQ(js(w, "return document.getElementById('inline').textContent"),
            Json("inline script did not run"));
  EXPECT_EQ(js(w, "return getComputedStyle(document.getElementById('title')).color"),
            Json("rgb(1, 2, 3)"));
  EXPECT_EQ(js(w, "return await imageLoads('own')"), Json(true));
  EXPECT_EQ(js(w, "return await imageLoads('data')"), Json(true));
  EXPECT_EQ(js(w, "return await blobImageLoads()"), Json(true));
  EXPECT_EQ(js(w, "return await imageLoads('other')"), Json(false));
  EXPECT_EQ(js(w,
               "try { await fetch('https://example.invalid/'); return 'fetched'; }"
               " catch (e) { return 'refused'; }"),
            Json("refused"));
}

TEST_F(WebView, FrameworkCommandsFollowThePermissionTable) {
  g->framework_calls.clear();
  struct Case {
    Window* from;
    const char* name;
    bool allowed;
  };
  // The same command, set_fullscreen, is allowed from main and refused from other, so the window's
  // label takes part in the decision.
  const Case cases[] = {
      {g->main, "plugin:window|set_fullscreen", true},
      {g->main, "plugin:notification|notify", true},
      {g->main, "plugin:window|set_title", false},
      {g->main, "plugin:deep-link|get_current", false},
      {g->other, "plugin:window|set_fullscreen", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json r = call(*c.from, c.name);
    if (c.allowed) {
      EXPECT_EQ(r, Json({{"ok", "done"}}));
    } else {
      EXPECT_EQ(r, Json({{"err", "command \"" + std::string(c.name) + "\": not allowed"}}));
    }
  }
  EXPECT_EQ(g->framework_calls, (std::vector<std::string>{"plugin:window|set_fullscreen from main",
                                                          "plugin:notification|notify from main"}));
  // The program's own commands answer from any window.
  EXPECT_EQ(call(*g->other, "settings_get"), Json({{"ok", {{"main", true}}}}));
}

TEST_F(WebView, CallsAreDispatchedByNameAndAnsweredOnce) {
  Window& w = *g->main;
  // The counter lives as long as the App, so only the difference belongs to this test.
  const int older_before = g->older_runs;
  struct Case {
    const char* name;
    const char* args;
    const char* options;
    const char* expected;
  };
  // Names match by case: me is registered, Me is not found. The two chat_older rows differ in the
  // type of before, a string that is refused and a number that goes through.
  const Case cases[] = {
      {"Me", "{}", "{}", R"({"err":"command \"Me\" not found"})"},
      {"chat_older", R"({key: "k", before: "12"})", "{}",
       R"({"err":"command \"chat_older\": argument \"before\" is not a signed 64-bit whole number"})"},
      {"chat_older", R"({key: "k", before: 1700000000000})", "{}", R"({"ok":1700000000000})"},
      {"video_focus", "{}", "{}", R"({"ok":"no value"})"},
      {"video_focus", "{value: null}", "{}", R"({"ok":"no value"})"},
      {"video_focus", "{value: -3}", "{}", R"({"ok":-3})"},
      {"backup_kind", "{}", "{}", R"({"ok":"no body"})"},
      {"backup_kind", "new Uint8Array([1,2,3])", "{}", R"({"ok":"bytes 3"})"},
      {"settings_get", "{}", "{}", R"({"ok":{"main":true}})"},
      {"me", "{}", "{}", R"({"ok":{"main":false}})"},
      {"contacts", "{}", "{}", R"({"err":"command \"contacts\": the handler failed: boom"})"},
      {"chat_send_file", "{}", "{}", R"({"ok":null})"},  // replaced below: JSON body
  };
  for (const Case& c : cases) {
    if (std::string_view(c.name) == "chat_send_file") continue;
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    EXPECT_EQ(call(w, c.name, c.args, c.options), Json::parse(c.expected));
  }
  // Two calls were made, and the one with the string argument was refused before the handler.
  EXPECT_EQ(g->older_runs - older_before, 1);
  EXPECT_EQ(call(w, "chat_send_file", "{}"), Json::parse(R"({"err":{"kind":"Empty"}})"));
}

TEST_F(WebView, LargeBodiesArriveWholeAndBodiesOverTheirBoundAreRefused) {
  Window& w = *g->main;
  // The body is below the command's limit of 32 MiB, 33,554,432 bytes. The page sums while it
  // fills the array, with the weights chat_send_file uses, so the sums agree when the bytes arrive
  // whole and in order.
  const Json big = js(w, R"(
    const n = 30 * 1000 * 1000;
    const b = new Uint8Array(n);
    let sum = 0;
    for (let i = 0; i < n; ++i) { b[i] = (i * 7) & 255; sum += b[i] * (i % 251 + 1); }
    const r = await native.invoke('chat_send_file', b,
        {headers: {'x-key': 'peer', 'x-name': encodeURIComponent('report final.pdf')}});
    return {r, sum};)");
  EXPECT_EQ(big["r"]["size"], 30000000);
  EXPECT_EQ(big["r"]["sum"], big["sum"]);
  EXPECT_EQ(big["r"]["key"], "peer");
  EXPECT_EQ(big["r"]["name"], "report final.pdf");
  // The limit is inclusive: 1,048,576 bytes are read and one more is refused.
  EXPECT_EQ(call(w, "identity_import", "new Uint8Array(1024 * 1024)"), Json({{"ok", "read"}}));
  EXPECT_EQ(
      call(w, "identity_import", "new Uint8Array(1024 * 1024 + 1)"),
      Json({{"err", "command \"identity_import\": the body is over its limit of 1048576 bytes"}}));
  // No entry called chat_send is registered, yet the call fails on its body: the body is checked
  // before the name is looked up. The object and the 70 arrays inside it nest 71 deep, past the
  // bound of 64.
  EXPECT_EQ(call(w, "chat_send", "JSON.parse('{\"k\":' + '['.repeat(70) + ']'.repeat(70) + '}')"),
            Json({{"err", "command \"chat_send\": the JSON body nests deeper than 64"}}));
  // The text alone is 1,048,576 characters, so the JSON around it takes the body over the limit.
  EXPECT_EQ(call(w, "chat_send", "{text: 'x'.repeat(1024 * 1024)}"),
            Json({{"err", "command \"chat_send\": the body is over its limit of 1048576 bytes"}}));
  // One byte past the header bound; begin_call refuses it before it reads the body.
  EXPECT_EQ(
      call(w, "chat_send_file", "new Uint8Array(1)", "{headers: {'x-key': 'k'.repeat(4097)}}"),
      Json({{"err", "command \"chat_send_file\": the header \"x-key\" is over 4096 bytes"}}));
}

// A picked file as a command body: the page reads it within the command's limit and sends
// its bytes. WebKit hands a body that still refers to a file to the program in a form that
// crashed it.
TEST_F(WebView, APickedFileArrivesWholeAndOneOverItsLimitIsRefusedInThePage) {
  Window& w = *g->main;
  const std::filesystem::path picked = g_session->home() / "report final.pdf";
  {
    // The block closes the stream, so the bytes are written out before the page opens the file.
    std::ofstream out(picked, std::ios::binary);
    for (int i = 0; i < 3'000'000; ++i) out.put(static_cast<char>((i * 7) & 255));
  }
  uint64_t sum = 0;
  for (uint64_t i = 0; i < 3'000'000; ++i) sum += ((i * 7) & 255) * (i % 251 + 1);
  // The file chooser WebKit opens for the page's file input, answered as a user would.
  gboolean (*choose)(WebKitWebView*, WebKitFileChooserRequest*, gpointer) =
      [](WebKitWebView*, WebKitFileChooserRequest* r, gpointer path) -> gboolean {
    const char* files[] = {static_cast<const char*>(path), nullptr};
    webkit_file_chooser_request_select_files(r, files);
    // TRUE tells WebKit that the request is handled, so no dialog opens.
    return TRUE;
  };
  const gulong chooser = g_signal_connect(w.web_view(), "run-file-chooser", G_CALLBACK(choose),
                                          const_cast<char*>(picked.c_str()));
  // The change listener is added before the click, so the choice cannot be missed. The click makes
  // WebKit emit run-file-chooser, which the handler above answers.
  const Json got = js(w, R"(
    const input = document.createElement('input');
    input.type = 'file';
    document.body.append(input);
    const chosen = new Promise((r) => input.addEventListener('change', r, {once: true}));
    input.click();
    await chosen;
    const file = input.files[0];
    input.remove();
    try {
      return {ok: await native.invoke('chat_send_file', file,
          {headers: {'x-key': 'peer', 'x-name': encodeURIComponent(file.name)}})};
    } catch (e) { return {err: e}; })");
  // The window is shared, so the handler must not stay for later tests with a pointer into this
  // test's path.
  g_signal_handler_disconnect(w.web_view(), chooser);
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  EXPECT_EQ(got["ok"]["size"], 3000000);
  EXPECT_EQ(got["ok"]["sum"], sum);
  EXPECT_EQ(got["ok"]["name"], "report final.pdf");

  // A blob made in the page goes the same way; past the command's limit nothing is read.
  EXPECT_EQ(call(w, "backup_kind", "new Blob([new Uint8Array(5)])"), Json({{"ok", "bytes 5"}}));
  EXPECT_EQ(
      call(w, "identity_import", "new File([new Uint8Array(1024 * 1024 + 1)], 'id.zip')"),
      Json({{"err", "command \"identity_import\": the body is over its limit of 1048576 bytes"}}));
}

// A received voice note is AAC in MP4, which the window plays through GStreamer: its
// decoder is one of the program's packages.
TEST_F(WebView, TheWindowDecodesAnAacVoiceNote) {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/media/tones/testdata/tone.m4a", std::ios::binary);
  const std::string note((std::istreambuf_iterator<char>(in)), {});
  // A file that cannot be opened reads as empty and stops the test here.
  ASSERT_FALSE(note.empty());
  // Base64 has neither quotes nor backslashes, so the text can stand inside the script's string
  // literal.
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(note.data()), note.size());
  // Either event settles the promise: a file that cannot be decoded gives ready as false and does
  // not use up the whole wait.
  const Json got = js(*g->main, std::string("const b64 = '") + b64 + R"(';
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const audio = new Audio(URL.createObjectURL(new Blob([bytes], {type: 'audio/mp4'})));
    audio.muted = true;
    const ready = await new Promise((r) => {
      audio.addEventListener('canplay', () => r(true), {once: true});
      audio.addEventListener('error', () => r(false), {once: true});
    });
    return {ready, error: audio.error ? audio.error.code : 0, duration: audio.duration};)");
  g_free(b64);
  EXPECT_EQ(got["ready"], true) << got.dump();
  EXPECT_GT(got["duration"].get<double>(), 0.1) << got.dump();
}

TEST_F(WebView, AsyncCallsMayAnswerInTheOtherOrder) {
  g->dial_may_end = false;
  // The 50 ms pause gives the first call time to arrive before the second is made, and the array
  // records the order in which the answers come back.
  const Json order = js(*g->main, R"(
    const order = [];
    const dial = native.invoke('call_dial', {key: 'k'}).then((v) => order.push(v));
    await new Promise((r) => setTimeout(r, 50));
    const hangup = native.invoke('call_hangup').then((v) => order.push(v));
    await Promise.all([dial, hangup]);
    return order;)");
  EXPECT_EQ(order, Json({"hangup", "dial"}));
}

TEST_F(WebView, AppRestartIsNeverAnswered) {
  // Both outcomes set the flag, a rejection too. The call is not awaited, since its promise is
  // expected never to settle; 200 ms is how long an answer is looked for.
  const Json r = js(*g->main, R"(
    let answered = false;
    native.invoke('app_restart').then(() => answered = true, () => answered = true);
    await new Promise((r) => setTimeout(r, 200));
    return answered;)");
  EXPECT_EQ(r, Json(false));
  // The handler ran, so the silence is not a lost call.
  EXPECT_EQ(g->restarts, 1);
}

TEST_F(WebView, EventsReachEveryPageInEmitOrder) {
  js(*g->main, "window.events = []; return null");
  js(*g->other, "window.events = []; return null");
  // Emitted from a second thread: emit queues the script, and the main loop runs the queue in
  // order.
  std::thread t([] {
    for (int i = 0; i < 200; ++i) g->app->emit("chat-change", Json{{"n", i}});
    // An event of another name, which must not show in the count of 200.
    g->app->emit("call-state", Json{{"ignored", true}});
  });
  t.join();
  ASSERT_TRUE(g->app->iterate_until(
      [] { return js(*g->main, "return window.events.length") == Json(200); }, kWait));
  for (Window* w : {g->main, g->other}) {
    ASSERT_TRUE(g->app->iterate_until(
        [&] { return js(*w, "return window.events.length") == Json(200); }, kWait));
    const Json got = js(*w, "return window.events.map((e) => e.n)");
    for (int i = 0; i < 200; ++i) ASSERT_EQ(got[i], i);
  }
}

// Opens a channel on the page, hands it to probe_video, and collects what arrives. Pulled:
// the page opens it as if the web process had no bridge.
void open_probe(Window& w, bool pulled = false) {
  g->frames.reset();
  // For a pulled channel the bridge is hidden just while Channel.open runs and then put back. The
  // callback keeps the first four bytes of each message, which is where numbered writes its
  // number.
  EXPECT_EQ(js(w, std::string(pulled ? "const bridge = window.__nqBridge; window.__nqBridge = undefined;"
                                     : "") +
                      R"(
    window.got = [];
    window.probe = await native.Channel.open((m) => window.got.push(Array.from(m.subarray(0, 4))));
    )" + (pulled ? "window.__nqBridge = bridge;" : "") + R"(
    await native.invoke('probe_video', {onFrame: window.probe});
    return true;)"),
            Json(true));
  ASSERT_NE(g->frames, nullptr);
}

// Writes i into the first four bytes, lowest byte first, and fills the rest with 0xAB: 258 becomes
// 2, 1, 0, 0. size must be at least 4.
commands::Bytes numbered(uint32_t i, size_t size = 16) {
  commands::Bytes b(size, 0xAB);
  for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(i >> (8 * k));
  return b;
}

// Pushed through the web process's bridge, and pulled over the command scheme.
class Channels : public WebView, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(WebView, Channels, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Pulled" : "Pushed"; });

TEST_P(Channels, MessagesArriveInOrderAndTheOldestGoesPastTheBound) {
  Window& w = *g->other;
  // The bridge is there for the program's own page, and says how the program paints.
  ASSERT_EQ(js(w, "return typeof window.__nqBridge"), Json("object"));
  EXPECT_EQ(js(w, "return window.__nqBridge.softwareGl"), Json(software_gl_only()));
  open_probe(w, GetParam());
  auto frames = g->frames;
  // The command got the ByteChannel interface; waiting and dropped_total are read from the Channel
  // behind it.
  auto* ch = dynamic_cast<Channel*>(frames.get());
  ASSERT_NE(ch, nullptr);
  std::atomic<bool> sent{false};
  // Waits while the channel is full, so that none of the 1000 messages is dropped; the main thread
  // meanwhile runs the loop that delivers them.
  std::thread sender([&] {
    for (uint32_t i = 0; i < 1000; ++i) {
      while (ch->waiting() >= Channel::kMaxMessages) std::this_thread::sleep_for(50us);
      ASSERT_TRUE(ch->send(numbered(i)));
    }
    sent = true;
  });
  // The result is kept and checked after the join, since leaving the test with the thread still
  // joinable would end the program.
  const bool all = g->app->iterate_until(
      [&] { return sent && js(w, "return window.got.length") == Json(1000); }, kWait);
  sender.join();
  ASSERT_TRUE(all);
  const Json got =
      js(w, "return window.got.map((b) => b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24)");
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);
  EXPECT_EQ(js(w, "return window.probe.dropped"), Json(0));

  // Twenty sends before the loop runs again: the newest eight wait, twelve are dropped.
  js(w, "window.got = []; return null");
  for (uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(ch->send(numbered(i)));
  EXPECT_EQ(ch->dropped_total(), 12u);
  ASSERT_TRUE(
      g->app->iterate_until([&] { return js(w, "return window.got.length") == Json(8); }, kWait));
  EXPECT_EQ(js(w, "return window.got.map((b) => b[0])"), Json({12, 13, 14, 15, 16, 17, 18, 19}));
  EXPECT_EQ(js(w, "return window.probe.dropped"), Json(12));
}

TEST_F(WebView, ASendFailsOnceThePageThatMadeTheChannelIsGone) {
  open_probe(*g->other);
  auto before_reload = g->frames;
  EXPECT_TRUE(before_reload->send(numbered(1)));
  // Read before the reload, so that page_ready waits for the new page and not the old one.
  const uint64_t loaded = g->other->generation();
  g->other->reload();
  ASSERT_TRUE(page_ready(*g->other, loaded));
  // The test still holds the channel object, so the send is valid and answers false.
  EXPECT_FALSE(before_reload->send(numbered(2)));

  WindowSpec spec;
  spec.label = "temporary";
  Window& temp = g->app->open_window(spec);
  ASSERT_TRUE(page_ready(temp));
  open_probe(temp);
  auto of_temp = g->frames;
  EXPECT_TRUE(of_temp->send(numbered(3)));
  temp.destroy();
  EXPECT_FALSE(of_temp->send(numbered(4)));
  EXPECT_EQ(g->app->window("temporary"), nullptr);
  // The page's channels are bounded in number; closing one makes room.
  EXPECT_EQ(js(*g->main, R"(
    const open = [];
    let refused = null;
    for (let i = 0; i < 70 && refused === null; ++i) {
      try { open.push(await native.Channel.open()); } catch (e) { refused = e; }
    }
    const count = open.length;
    await open[0].close();
    const again = await native.Channel.open();
    await again.close();
    for (const c of open.slice(1)) await c.close();
    return [count, refused];)"),
            Json({64, "a page may keep at most 64 channels open"}));
  // A channel id from another page is not this page's.
  EXPECT_EQ(
      call(*g->main, "probe_video", "{onFrame: {__channel: 1}}"),
      Json({{"err",
             "command \"probe_video\": argument \"onFrame\" is not a channel of this page"}}));
}

// How many sampled pixels of the window's middle show the page's ground colour (#f2f8fc).
int ground_pixels(GdkPixbuf* shot) {
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  // Rows can be padded, so a row starts at a multiple of the row stride; n is 3 or 4, depending on
  // alpha.
  const int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
  int ground = 0;
  // Samples 40 rows by 80 columns, 3,200 pixels. The shot has to be at least 891 by 591 pixels for
  // these positions to lie inside it.
  for (int y = 200; y < 600; y += 10)
    for (int x = 100; x < 900; x += 10) {
      const guchar* p = px + y * stride + x * n;
      if (p[0] == 0xf2 && p[1] == 0xf8 && p[2] == 0xfc) ++ground;
    }
  return ground;
}

TEST_F(WebView, TheWindowPaintsThePage) {
  Window& w = *g->main;
  w.present();
  // The whole screen is captured, so the test sees what reached the display and not what the page
  // believes it drew.
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = nullptr;
  // The first frame may take a while on a loaded machine: look again until it is there.
  g->app->iterate_until(
      [&] {
        // Each look replaces the last picture; the final one stays for the checks below.
        if (shot) g_object_unref(shot);
        shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                          gdk_window_get_height(root));
        return shot && ground_pixels(shot) > 100;
      },
      kWait);
  ASSERT_NE(shot, nullptr);
  const std::string path = std::string(NQ_BINARY_DIR) + "/app_framework_window.png";
  // Saved before the count is checked, so a failing run leaves its picture too.
  EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr));
  EXPECT_GT(ground_pixels(shot), 100);
  g_object_unref(shot);
}

TEST_F(WebView, AnAppClosingWithACallPendingCancelsItsTaskAndEndsCleanly) {
  // Static, so the captureless handler can reach them and they outlive the second App; set again
  // below for a repeated run.
  static std::atomic<bool> started{false}, ended{false};
  started = ended = false;
  AppOptions o;
  o.id = "com.quindrel.test.second";
  o.assets = &test_page_assets();
  o.unique = false;
  o.data_dir = g_session->home() / "data" / o.id;
  auto second = std::make_unique<App>(o);
  second->dispatcher().add(
      {.name = "call_wait", .entry = [](Req, handle::Handle& h) -> asio::awaitable<Outcome> {
         // Its destructor runs when the coroutine ends or its frame is destroyed. As the sleep
         // lasts an hour, ended can become true in this test through cancelling alone.
         struct End {
           ~End() { ended = true; }
         } end;
         started = true;
         co_await h.runtime().sleep(std::chrono::hours(1));
         co_return nullptr;
       }});
  Window& w = second->open_window({});
  // page_ready runs the shared App's loop, so the wait is written out here for the second one.
  ASSERT_TRUE(second->iterate_until(
      [&] {
        std::optional<Result<std::string>> r;
        w.call_js("return window.pageReady === true", [&](auto v) { r = std::move(v); });
        second->iterate_until([&] { return r.has_value(); }, kWait);
        return r && *r && **r == "true";
      },
      kWait));
  // The promise is not returned or awaited, so the script ends at once while the call stays
  // pending.
  w.call_js("native.invoke('call_wait'); return null", [](auto) {});
  ASSERT_TRUE(second->iterate_until([] { return started.load(); }, kWait));
  // ended is read right after this, so the task must have ended before the destructor returns.
  second.reset();
  EXPECT_TRUE(ended);
  // The shared application still answers.
  EXPECT_EQ(call(*g->main, "settings_get"), Json({{"ok", {{"main", true}}}}));
}

// The start-up's prewarmed window: its page loads before the window is shown, and what it
// asks meanwhile is answered once the window is taken, not refused.
TEST_F(WebView, APrewarmedPageIsAnsweredOnceItsWindowIsTaken) {
  AppOptions o;
  o.id = "com.quindrel.test.warm";
  o.assets = &test_page_assets();
  o.unique = false;
  o.data_dir = g_session->home() / "data" / o.id;
  // With this query the fixture page calls a command as it loads and keeps the answer in
  // window.hello.
  const std::string url = "quindrel://localhost/?hello";
  {
    App warm(o);
    register_entries(warm);
    warm.prewarm(url);
    EXPECT_EQ(warm.window_count(), 0u);
    // The page asked, and serve_command holds the request because its window is not yet open.
    ASSERT_TRUE(warm.iterate_until([&] { return warm.held_commands() == 1; }, kWait));
    WindowSpec spec;
    spec.url = url;
    spec.title = "taken";
    Window& w = warm.open_window(spec);
    EXPECT_EQ(warm.held_commands(), 0u);
    EXPECT_EQ(warm.window_count(), 1u);
    EXPECT_TRUE(w.is_visible());
    EXPECT_TRUE(warm.iterate_until(
        [&] { return js(w, "return window.hello ?? null") == Json({{"main", true}}); }, kWait));
    // Taken once: a second window is a fresh one.
    spec.label = "second";
    Window& again = warm.open_window(spec);
    EXPECT_NE(&again, &w);
    EXPECT_TRUE(page_ready(again));
  }
  {
    // Never taken: the App ends with the command still held, which is refused, not leaked.
    App warm(o);
    register_entries(warm);
    warm.prewarm(url);
    ASSERT_TRUE(warm.iterate_until([&] { return warm.held_commands() == 1; }, kWait));
  }
  {
    // Another page asked for: the prewarmed one is dropped and the asked one loads.
    App warm(o);
    register_entries(warm);
    warm.prewarm(url);
    ASSERT_TRUE(warm.iterate_until([&] { return warm.held_commands() == 1; }, kWait));
    // The default URL differs from the prewarmed one, so that page cannot be used.
    Window& w = warm.open_window({});
    EXPECT_EQ(warm.held_commands(), 0u);
    EXPECT_EQ(warm.window_count(), 1u);
    EXPECT_TRUE(page_ready(w));
    EXPECT_EQ(js(w, "return location.search"), Json(""));
  }
  // The shared application still answers.
  EXPECT_EQ(call(*g->main, "settings_get"), Json({{"ok", {{"main", true}}}}));
}

// Closed to the tray: the last window takes the web context with it, and the next window
// makes it again over the same data folder (the page's saved language is there).
TEST_F(WebView, TheWindowAfterTheLastOneKeepsThePagesStorage) {
  AppOptions o;
  o.id = "com.quindrel.test.again";
  o.assets = &test_page_assets();
  o.unique = false;
  o.data_dir = g_session->home() / "data" / o.id;
  App app(o);
  register_entries(app);
  Window* w = &app.open_window({});
  ASSERT_TRUE(page_ready(*w));
  EXPECT_EQ(js(*w, "localStorage.setItem('language', 'fr'); return null"), Json(nullptr));
  // destroy ends the window, so w is not used again until it points to the next one.
  w->destroy();
  EXPECT_EQ(app.window_count(), 0u);
  w = &app.open_window({});
  ASSERT_TRUE(page_ready(*w));
  EXPECT_EQ(js(*w, "return localStorage.getItem('language')"), Json("fr"));
  EXPECT_EQ(call(*w, "settings_get"), Json({{"ok", {{"main", true}}}}));
}

TEST_F(WebView, WindowsAnswerTheirQueries) {
  Window& w = *g->main;
  // GTK's GL was off only while the display opened: the programs we start do not inherit it.
  EXPECT_EQ(std::getenv("GDK_GL"), nullptr);
  EXPECT_EQ(w.label(), "main");
  EXPECT_TRUE(w.is_visible());
  EXPECT_EQ(w.set_content_protected(true).error().detail, handle::kCannotProtect);
  EXPECT_TRUE(w.set_content_protected(false).has_value());
  EXPECT_EQ(g->app->set_content_protected("main", true).error().detail, handle::kCannotProtect);
  EXPECT_EQ(g->app->data_dir(), g_session->home() / "data" / "com.quindrel.test");
  // The page's local storage lives in the application data folder.
  EXPECT_EQ(
      js(w, "localStorage.setItem('language', 'en'); return localStorage.getItem('language')"),
      Json("en"));
  const auto storage = g->app->data_dir() / "webkit";
  // WebKit writes its storage in its own time, so the folder is waited for.
  EXPECT_TRUE(g->app->iterate_until([&] { return std::filesystem::exists(storage); }, kWait));
}

// Only a GPU render node means hardware GL; a card node alone (display only) or no folder does not.
TEST(SoftwareGl, OnlyWithoutARenderNode) {
  nq::testing::TempDir dir;
  EXPECT_TRUE(software_gl_only(dir.path() / "missing"));
  EXPECT_TRUE(software_gl_only(dir.path()));
  // Empty files are enough to stand for device nodes here, so the check goes by name.
  std::ofstream(dir.path() / "card0");
  EXPECT_TRUE(software_gl_only(dir.path()));
  std::ofstream(dir.path() / "renderD128");
  EXPECT_FALSE(software_gl_only(dir.path()));
}

}  // namespace
}  // namespace quindrel_desktop::framework
