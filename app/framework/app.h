// The application over GtkApplication: the real application handle, the windows, one
// WebKit context with the page scheme and the command scheme, events and byte channels.
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/commands/dispatcher.h"
#include "app/handle/handle.h"
#include "app/protocol/assets.h"
#include "app/protocol/channel.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace quindrel_desktop::framework {

class App;

// Why a call into the page gave no result.
enum class Failure { Script };  // the function threw, or WebKit gave nothing back
using Error = nq::util::Error<Failure>;
template <class T>
using Result = std::expected<T, Error>;

struct WindowSpec {
  std::string label = "main";
  std::string title = "Quindrel";
  int width = 1000, height = 700;
  int min_width = 0, min_height = 0;
  std::string url = "quindrel://localhost/";
  bool visible = true;
  std::span<const uint8_t> icon_rgba;  // 32 x 32 RGBA, or empty
  std::function<void()> on_destroyed;  // main thread, once the window is gone
};

// One top-level window with its web view. Thread model: main thread only.
class Window {
 public:
  const std::string& label() const { return label_; }
  void set_title(const std::string& title);
  void present();
  void unminimize();
  void focus();
  void destroy();
  bool is_visible() const;
  bool is_focused() const;
  void set_fullscreen(bool on);
  handle::Result<void> set_content_protected(bool on);
  void load(const std::string& url);
  void reload();
  // Runs an async function body in the page ("return await x()"); the callback gets its
  // JSON result or Script with WebKit's text.
  void call_js(const std::string& body, std::function<void(Result<std::string>)> done);
  WebKitWebView* web_view() const { return view_; }
  // Counts page loads; channels belong to the load that made them.
  uint64_t generation() const { return generation_; }

 private:
  friend class App;
  Window() = default;
  App* app_ = nullptr;
  std::string label_;
  std::string url_;  // the first page it loaded
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  uint64_t generation_ = 0;
  std::function<void()> on_destroyed_;
};

struct AppOptions {
  std::string id = "com.quindrel.desktop";
  std::filesystem::path data_dir;   // empty: $XDG_DATA_HOME/<id>
  std::filesystem::path cache_dir;  // empty: $XDG_CACHE_HOME/<id>
  const protocol::AssetSet* assets = nullptr;
  quindrel::runtime::Options runtime;
  // The windows' WM_CLASS class (docks match it to a desktop entry's StartupWMClass); empty:
  // GTK's own, the program name capitalised.
  std::string program_class;
  bool developer = false;  // developer tools in the page
  bool sandbox = true;     // the web process runs in bubblewrap
  bool unique = true;      // one instance per session (tests run several)
  // With unique: a later launch's arguments (program path first) and working folder, given
  // to the running instance on its main thread; the later launch then ends with 0. Unset:
  // a later launch only activates the running one.
  std::function<void(std::vector<std::string> args, std::string cwd)> on_command_line;
  // Also given every emitted event, on the emitting thread (a host serving pages elsewhere).
  std::function<void(std::string_view event, const handle::Json& payload)> on_event;
  // A test hook: when named, every event a page ran is appended to this file as a line
  // "<event> <listeners that took it>".
  std::filesystem::path event_log;
  // The folder of the web process's bridge (channels pushed to the page); empty: beside the
  // program, else where it is installed. Without it pages pull their channels.
  std::filesystem::path bridge_dir;
  // WebKit's automation (WebKitWebDriver) may drive the windows: only a test's run of a
  // developer build sets it. Views are then made controlled by automation, and a session's
  // new browsing context is the main window's view.
  bool automation = false;
  // For the start-up stamps: told, on the main thread, of each page file asked for ("asked
  // <path>") and each command called and answered ("called <name>", "answered <name>"). An
  // answer's copy may be called after the App is gone.
  std::function<void(const std::string& step)> stamp;
};

// The shell's side of the handle's notification and restart members, every one given at
// construction: an empty one throws std::invalid_argument. Set before the loop runs; until
// then the notifications are dropped and a restart throws.
struct ShellHooks {
  using Announce = std::function<void(const handle::Json& change)>;
  using Missed = std::function<void(std::string_view peer, const handle::Json& call_line)>;
  ShellHooks(Announce announce, Missed missed, std::function<void()> ringing,
             std::function<void()> watch_unread, std::function<void()> restart);
  Announce announce;
  Missed missed;
  std::function<void()> ringing;
  std::function<void()> watch_unread;
  std::function<void()> restart;
};

// Whether this computer can only render GL in software: no GPU render node in `dri`. WebKit's
// compositing through such GL is slower than its own CPU painting and costs several hundred
// milliseconds before a window's first frame, so windows then paint without it.
bool software_gl_only(const std::filesystem::path& dri = "/dev/dri");

// A framework command's handler ("plugin:…"), given the calling window.
using FrameworkHandler = std::function<commands::Outcome(const commands::Request&, Window&)>;
// The entry of a framework command's row: run on the main thread with the calling window.
// Whether the page may call it at all is the permission table's choice (app/protocol).
commands::SyncEntry on_window(FrameworkHandler h);

// Thread model: made, run and destroyed on the main thread; the Handle members post, emit,
// exit and the registry may be used from any thread.
class App final : public handle::Handle {
 public:
  explicit App(AppOptions options);
  ~App() override;

  commands::Dispatcher& dispatcher() { return dispatcher_; }

  // Seals the state registry and builds the web context; run() calls it.
  void start();
  // Builds the web context and a hidden window already loading `url`, so that the web
  // process starts while the rest of the start-up runs; the next open_window of that URL
  // takes it. Nothing is sealed: states may still be registered. The page's commands wait
  // until the window is taken.
  void prewarm(const std::string& url = WindowSpec{}.url);
  // Runs the GtkApplication; on_activate opens the windows. Returns the exit code.
  int run(int argc, char** argv, std::function<void(App&)> on_activate);
  // For tests and benchmarks without run(): iterates the main loop until done() or the time
  // runs out; whether done() came true.
  bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  Window& open_window(const WindowSpec& spec);
  Window* window(std::string_view label);
  size_t window_count() const { return windows_.size(); }

  // handle::Handle
  std::filesystem::path data_dir() const override { return data_dir_; }
  bool emit(std::string_view event, handle::Json payload) override;
  void post(std::function<void()> f) override;
  void exit(int code) override;
  void restart() override;
  quindrel::runtime::Runtime& runtime() override { return *runtime_; }
  handle::SettingsState& settings() override { return *settings_; }
  void crash_note(std::string_view text) override;
  bool open_external(std::string_view target) override;
  void announce(const handle::Json& change) override {
    if (hooks_) hooks_->announce(change);
  }
  void missed(std::string_view peer, const handle::Json& line) override {
    if (hooks_) hooks_->missed(peer, line);
  }
  void ringing() override {
    if (hooks_) hooks_->ringing();
  }
  void watch_unread() override {
    if (hooks_) hooks_->watch_unread();
  }
  void set_shell_hooks(ShellHooks h) { hooks_ = std::move(h); }
  GtkApplication* gtk_application() const { return gtk_app_; }
  handle::Result<void> set_content_protected(std::string_view window, bool on) override;
  // The settings state the start-up made; until then one in memory.
  void set_settings(std::shared_ptr<handle::SettingsState> s) { settings_ = std::move(s); }

  // Commands a prewarmed page asked before its window was taken; for tests.
  size_t held_commands() const { return waiting_.size(); }

  // Internal: the scheme handlers and window signals.
  void serve_page(WebKitURISchemeRequest* req);
  void serve_command(WebKitURISchemeRequest* req);
  void window_destroyed(Window* w);
  void page_committed(Window* w);

 private:
  struct ChannelSlot {
    std::shared_ptr<protocol::Channel> channel;
    Window* owner;
    uint64_t generation;
    WebKitURISchemeRequest* pending = nullptr;  // a pull waiting for messages
    bool pushed = false;     // batches go to the page as messages, one at a time
    bool in_flight = false;  // a pushed batch the page has not answered yet
    uint64_t lost = 0;       // pushed messages no page took, told with the next batch
  };
  struct Body;
  void deliver(uint64_t channel_id);
  void close_channels_of(Window* w);
  void answer_pull(ChannelSlot& slot);
  void push_batch(uint64_t id, ChannelSlot& slot);
  void pushed(uint64_t id, bool taken, uint64_t messages);
  void handle_channel(WebKitURISchemeRequest* req, Window& w, std::string_view path);
  void begin_call(WebKitURISchemeRequest* req, Window* w, std::string name);
  void finish_call(std::shared_ptr<Body> body);
  Window* window_of(WebKitWebView* view);
  WebKitWebView* automation_view();
  void init_web();
  // With no window left, the web context goes and with it WebKit's network process; the
  // next window makes both again.
  void release_web_when_unused();
  static bool switch_gtk_gl_off();
  void gtk_gl_back();
  void drop_warm();
  std::unique_ptr<Window> make_window(const std::string& url);
  bool own_origin(const Window& w) const;

  AppOptions options_;
  // GTK's GL is off while GTK opens the display (gtk_gl_off); set before any thread starts.
  bool gtk_gl_off_ = switch_gtk_gl_off();
  std::optional<ShellHooks> hooks_;
  std::filesystem::path data_dir_;
  std::unique_ptr<quindrel::runtime::Runtime> runtime_;
  std::shared_ptr<handle::SettingsState> settings_;
  commands::Dispatcher dispatcher_;
  GtkApplication* gtk_app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  std::unique_ptr<Window> warm_;                  // prewarm's window, not yet taken
  std::vector<WebKitURISchemeRequest*> waiting_;  // its page's commands, held (owned refs)
  std::map<uint64_t, ChannelSlot> channels_;  // main thread
  uint64_t next_channel_ = 1;
  bool started_ = false;
  bool web_ready_ = false;
  int exit_code_ = -1;

  // Posted work, run in order on the main loop. `alive_` outlives the App for the drain.
  struct Queue {
    std::mutex mu;
    std::deque<std::function<void()>> items;
    bool scheduled = false;
    bool closed = false;
    static void post(const std::shared_ptr<Queue>& q, std::function<void()> f);
    void drain();
  };
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace quindrel_desktop::framework
