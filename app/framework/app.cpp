/*
 * Runs a GTK program whose windows each show a web page, and answers the page on two URI schemes:
 * one serves assets, the other takes commands and byte channels. A command goes from serve_command
 * through begin_call, which reads the body in chunks, to finish_call, which runs a framework
 * handler or passes it to the dispatcher. Windows, channels and held requests belong to the main
 * thread, and work from other threads reaches it through the locked Queue. A window's generation
 * number ties calls and channels to the page that made them.
 */
#include "app/framework/app.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "app/crash/crash.h"
#include "app/external/external.h"
#include "app/protocol/page_protocol.h"
#include "app/protocol/permissions.h"
#include "app/protocol/push.h"
#include "app/protocol/wire.h"
#include "app/table/incoming.h"

namespace quindrel::app::framework {

namespace {

// 1 MiB for each read of a command's body. The limit is tested after each chunk, so at most one
// chunk is held beyond it.
constexpr size_t kReadChunk = size_t{1} << 20;
// A prewarmed page asks a handful of commands before its window is taken.
constexpr size_t kMaxHeld = 256;

// The folder named by var when it holds an absolute path; otherwise fallback under HOME, or under
// /tmp when HOME is not set. A relative value is ignored, as the XDG rules ask. With XDG_DATA_HOME
// unset and HOME=/home/u, the data folder starts as /home/u/.local/share.
std::filesystem::path xdg_folder(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / fallback;
}

// A response from owned bytes; WebKit takes the stream.
void respond(WebKitURISchemeRequest* req, int status, const std::string& mime,
             std::vector<uint8_t> body,
             const std::vector<std::pair<std::string, std::string>>& headers) {
  // The body moves to the heap because WebKit may read the stream after this function has
  // returned; the GBytes deletes the vector when its last reference goes.
  auto* owned = new std::vector<uint8_t>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, owned);
  const gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(r, mime.c_str());
  // The response takes h over, so it is not freed here, while r and stream are released below.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(h, "Content-Type", mime.c_str());
  for (const auto& [n, v] : headers) soup_message_headers_append(h, n.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(r, h);
  webkit_uri_scheme_request_finish_with_response(req, r);
  g_object_unref(r);
  g_object_unref(stream);
}

// The page and the command scheme are different origins to WebKit, so answers must allow the
// page's origin and expose the two headers, or the page's script could not read them.
std::vector<std::pair<std::string, std::string>> cors_headers() {
  return {{"Access-Control-Allow-Origin", std::string(kPageOrigin)},
          {"Access-Control-Expose-Headers",
           std::string(wire::kOutcomeHeader) + ", " + std::string(wire::kDroppedHeader)},
          {"Cache-Control", "no-store"}};
}

std::vector<uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Writes a command's outcome to the page. The HTTP status is 200 for success and failure alike,
// and the outcome header says ok or err. A successful binary value goes out as raw bytes, the rest
// as JSON.
void answer(WebKitURISchemeRequest* req, const command::Outcome& out) {
  auto headers = cors_headers();
  headers.emplace_back(std::string(wire::kOutcomeHeader), out ? "ok" : "err");
  const command::Json& v = out ? *out : out.error();
  if (out && v.is_binary()) {
    respond(req, 200, "application/octet-stream", v.get_binary(), headers);
    return;
  }
  std::string text;
  try {
    text = v.dump(-1, ' ', false, command::Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    // The outcome header was added last, so back() is that header; a header added after it would
    // break this. The answer becomes an error even though the command may have succeeded.
    headers.back().second = "err";
    text = command::Json(std::string(e.what())).dump();
  }
  respond(req, 200, "application/json", text_bytes(text), headers);
}

// A refusal has the same shape as a failed command, so the page reads both in the same way.
void refuse(WebKitURISchemeRequest* req, const command::Json& why) {
  answer(req, std::unexpected(why));
}

// A batch as the page reads it, pulled or pushed.
std::vector<uint8_t> pack(const Channel::Batch& b) {
  std::vector<uint8_t> out;
  size_t total = 0;
  for (const auto& m : b.messages) total += 4 + m.size();
  out.reserve(total);
  for (const auto& m : b.messages) wire::append_message(out, m);
  return out;
}

}  // namespace

// Finds the folder that holds the bridge file. A given folder is the only one tried, and without
// the file in it the result is empty, not a fallback. Otherwise web-extension beside the running
// program comes first, then the paths set at build time. With an empty result init_web loads no
// bridge.
static std::filesystem::path bridge_folder(const std::filesystem::path& given) {
  std::error_code ec;
  const auto has = [&](const std::filesystem::path& dir) {
    return !dir.empty() && std::filesystem::is_regular_file(dir / push::kBridgeFile, ec);
  };
  if (!given.empty()) return has(given) ? given : std::filesystem::path();
  const auto bin = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (has(bin / "web-extension")) return bin / "web-extension";
#ifdef QUINDREL_BRIDGE_FROM_BIN
  if (has(bin / QUINDREL_BRIDGE_FROM_BIN)) return (bin / QUINDREL_BRIDGE_FROM_BIN).lexically_normal();
#endif
#ifdef QUINDREL_BRIDGE_INSTALLED
  if (has(QUINDREL_BRIDGE_INSTALLED)) return QUINDREL_BRIDGE_INSTALLED;
#endif
  return {};
}

// True when dri has no entry whose name starts with renderD, the kernel's render nodes. A folder
// that is missing or cannot be opened gives an empty walk, and so true as well.
bool software_gl_only(const std::filesystem::path& dri) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dri, ec))
    if (e.path().filename().string().starts_with("renderD")) return false;
  return true;
}

// GTK sets up GL as it opens the display, which with only software GL loads the whole
// software renderer before the first window; our windows never paint through GTK's GL there,
// so it is switched off for that moment. A choice of the user's stands, and the variable
// is gone again before anything is started that would inherit it.
bool App::switch_gtk_gl_off() {
  // Once a display is open the variable would come too late, and a GDK_GL already set is left as
  // it is. True means that the variable was set here and gtk_gl_back has to undo it.
  if (gdk_display_get_default() || std::getenv("GDK_GL") || !software_gl_only()) return false;
  return ::setenv("GDK_GL", "disable", 0) == 0;
}

// Called from the start-up signal, from init_web and from the destructor. The flag makes the later
// calls do nothing, so a GDK_GL that is set afterwards is not removed.
void App::gtk_gl_back() {
  if (!gtk_gl_off_) return;
  gtk_gl_off_ = false;
  ::unsetenv("GDK_GL");
}

// ---- Window ----

void Window::set_title(const std::string& title) {
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}
void Window::present() { gtk_window_present(GTK_WINDOW(window_)); }
void Window::unminimize() { gtk_window_deiconify(GTK_WINDOW(window_)); }
void Window::focus() {
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}
// For an opened window the destroy signal runs window_destroyed, which frees this object before
// the call returns, so nothing of the Window may be used after it.
void Window::destroy() { gtk_widget_destroy(window_); }
bool Window::is_visible() const { return gtk_widget_is_visible(window_); }
bool Window::is_focused() const { return gtk_window_is_active(GTK_WINDOW(window_)); }
void Window::set_fullscreen(bool on) {
  if (on)
    gtk_window_fullscreen(GTK_WINDOW(window_));
  else
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  fullscreen_ = on;
}
std::expected<void, std::string> Window::set_content_protected(bool on) {
  if (on) return std::unexpected(std::string(handle::kCannotProtect));
  return {};
}
void Window::load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }
void Window::reload() { webkit_web_view_reload(view_); }

// Runs body as an async function in the page and gives done the result as JSON text, or the
// error's message. done sits on the heap during the wait, and the callback's unique_ptr frees it
// on both paths.
void Window::call_js(const std::string& body,
                     std::function<void(std::expected<std::string, std::string>)> done) {
  auto* cb = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> f(
            static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
        GError* err = nullptr;
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!v) {
          std::string why = err ? err->message : "no result";
          if (err) g_error_free(err);
          (*f)(std::unexpected(why));
          return;
        }
        // JSON has no undefined, so a body that returns nothing gives null; so does a value that
        // cannot be written as JSON.
        std::string json = "null";
        if (!jsc_value_is_undefined(v)) {
          char* j = jsc_value_to_json(v, 0);
          if (j) json = j;
          g_free(j);
        }
        g_object_unref(v);
        (*f)(json);
      },
      cb);
}

// ---- App ----

App::App(AppOptions options)
    : options_(std::move(options)),
      data_dir_(options_.data_dir.empty()
                    ? xdg_folder("XDG_DATA_HOME", ".local/share") / options_.id
                    : options_.data_dir),
      runtime_(std::make_unique<runtime::Runtime>(options_.runtime)),
      settings_(std::make_shared<handle::SettingsState>()),
      dispatcher_(*this) {
  // Non-unique programs run side by side; a unique one hands later starts to the first process.
  // Command-line handling is asked for only when there is a callback for it, and run connects the
  // matching signal under the same condition.
  GApplicationFlags flags =
      options_.unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  if (options_.unique && options_.on_command_line)
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_HANDLES_COMMAND_LINE);
  gtk_app_ = gtk_application_new(options_.id.c_str(), flags);
  // GtkApplication opens the display in its own start-up handler, which runs first.
  g_signal_connect(gtk_app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<App*>(self)->gtk_gl_back();
                   }),
                   this);
}

// The order matters. The queue closes first, so nothing posted from here on runs; then channels
// and windows go, and the runtime shuts down before the registry is cleared. What workers posted
// during that shutdown is released near the end, on this thread.
App::~App() {
  std::deque<std::function<void()>> unrun;
  {
    std::lock_guard lock(queue_->mu);
    queue_->closed = true;
    // Swapped out under the lock and destroyed after it: releasing a function may post again, and
    // that takes the same lock.
    unrun.swap(queue_->items);
  }
  unrun.clear();
  for (auto& [id, slot] : channels_) {
    slot.channel->close();
    if (slot.pending) g_object_unref(slot.pending);
  }
  channels_.clear();
  while (!windows_.empty()) windows_.back()->destroy();
  drop_warm();
  // Tasks end first (their calls answer as cancelled), then the services, then the pools.
  runtime_->shutdown();
  registry().clear();
  runtime_.reset();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mu);
    dropped.swap(queue_->items);
  }
  dropped.clear();
  if (context_) g_object_unref(context_);
  if (gtk_app_) g_object_unref(gtk_app_);
  gtk_gl_back();
}

void App::add_framework_command(std::string name, FrameworkHandler h) {
  framework_[std::move(name)] = std::move(h);
}

// Does its work once, however often it is called: run's activation and open_window both come
// through here. prewarm calls init_web directly, so it does not seal the registry.
void App::start() {
  if (started_) return;
  started_ = true;
  registry().seal();
  init_web();
}

// Loads the page in a window nobody sees yet, so that open_window can show it at once. Does
// nothing when one is already held or the window with the default label exists. The held window
// stays out of windows_, so it gets no events, and its commands wait in waiting_.
void App::prewarm(const std::string& url) {
  if (warm_ || window(WindowSpec{}.label)) return;
  init_web();
  warm_ = make_window(url);
  warm_->load(url);
}

// Sets up GTK and the one WebKit context that the windows share. The context is configured before
// the first load, because web processes take these settings as they start; prewarm and start
// therefore both come here before a window is made.
void App::init_web() {
  if (web_ready_) return;
  const bool display = gtk_init_check(nullptr, nullptr);
  // Done before the throw, so that the variable is gone on the failing path too.
  gtk_gl_back();
  if (!display) throw std::runtime_error("no display to open windows on");
  // GTK's start sets its own class: ours is set after it, before any window is made.
  if (!options_.program_class.empty()) gdk_set_program_class(options_.program_class.c_str());
  const std::filesystem::path cache = options_.cache_dir.empty()
                                          ? xdg_folder("XDG_CACHE_HOME", ".cache") / options_.id
                                          : options_.cache_dir;
  const std::string data = (data_dir_ / "webkit").string(), cached = cache.string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cached.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  if (options_.sandbox) webkit_web_context_set_sandbox_enabled(context_, TRUE);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (const auto bridge = bridge_folder(options_.bridge_dir); !bridge.empty()) {
    webkit_web_context_set_web_extensions_directory(context_, bridge.c_str());
    // Tells the bridge at its start whether only software GL is there. g_variant_dict_end returns
    // a floating value, which the context takes over.
    GVariantDict start;
    g_variant_dict_init(&start, nullptr);
    g_variant_dict_insert(&start, push::kStartSoftwareGl, "b", gboolean(software_gl_only()));
    webkit_web_context_set_web_extensions_initialization_user_data(context_,
                                                                   g_variant_dict_end(&start));
  }

  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
  // Secure lets the page use features that are kept for secure origins, such as the camera;
  // CORS-enabled lets its script send requests across to the command scheme.
  for (std::string_view s : {kPageScheme, kCommandScheme}) {
    const std::string scheme(s);
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
  }
  webkit_web_context_register_uri_scheme(
      context_, std::string(kPageScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<App*>(self)->serve_page(r); },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      context_, std::string(kCommandScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<App*>(self)->serve_command(r); },
      this, nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(
        context_, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, "quindrel");
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer app) -> WebKitWebView* {
                             return static_cast<App*>(app)->automation_view();
                           }),
                           self);
        }),
        this);
  }
  web_ready_ = true;
}

// The session drives the window a user sees: the main one, else the page still held warm.
WebKitWebView* App::automation_view() {
  // Views are made with is-controlled-by-automation set from the same option, which WebKit asks of
  // a view handed to a session.
  if (!windows_.empty()) return windows_.front()->view_;
  return warm_ ? warm_->view_ : nullptr;
}

int App::run(int argc, char** argv, std::function<void(App&)> on_activate) {
  struct Activation {
    App* app;
    std::function<void(App&)> f;
  } act{this, std::move(on_activate)};
  g_signal_connect(gtk_app_, "activate", G_CALLBACK(+[](GApplication* ga, gpointer data) {
                     auto* a = static_cast<Activation*>(data);
                     // GtkApplication would end once no window is left; the hold keeps the loop
                     // running until exit quits it.
                     g_application_hold(ga);
                     a->app->start();
                     if (a->f) a->f(*a->app);
                   }),
                   &act);
  if (options_.unique && options_.on_command_line)
    g_signal_connect(
        gtk_app_, "command-line",
        G_CALLBACK(+[](GApplication* ga, GApplicationCommandLine* cl, gpointer data) -> int {
          auto* a = static_cast<Activation*>(data);
          // The first run's own command line: start as usual; its arguments are read there.
          if (!g_application_command_line_get_is_remote(cl)) {
            // With command-line handling on, GApplication does not activate by itself, so the
            // first run does it here; a later run's arguments go to on_command_line in this
            // process.
            g_application_activate(ga);
            return 0;
          }
          std::vector<std::string> args;
          int n = 0;
          gchar** v = g_application_command_line_get_arguments(cl, &n);
          for (int i = 0; i < n; ++i) args.emplace_back(v[i] ? v[i] : "");
          g_strfreev(v);
          const gchar* cwd = g_application_command_line_get_cwd(cl);
          a->app->options_.on_command_line(std::move(args), cwd ? cwd : "");
          return 0;
        }),
        &act);
  const int code = g_application_run(G_APPLICATION(gtk_app_), argc, argv);
  // A code given to exit wins; while exit_code_ is negative, the loop's own result is returned.
  return exit_code_ >= 0 ? exit_code_ : code;
}

// Runs the main loop until done answers true or the limit has passed, and says which. done is
// asked before the clock, so a condition that already holds gives true even with a limit of zero.
bool App::iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Blocks in the loop, woken by its sources and by a tick that lets `done` be asked again.
  const guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) {
      ok = false;
      break;
    }
    // TRUE lets the iteration sleep; without the 5 ms tick, a quiet loop would not come back to
    // test the limit.
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

// Takes over the prewarmed window when its address is the same, and otherwise drops it and makes a
// new one. A warm window already has its page, so it is not loaded again. The reference holds
// until the window is destroyed.
Window& App::open_window(const WindowSpec& spec) {
  start();
  std::unique_ptr<Window> w;
  const bool warm = warm_ && warm_->url_ == spec.url;
  if (warm) {
    w = std::move(warm_);
  } else {
    if (warm_) drop_warm();
    w = make_window(spec.url);
  }
  // Permission and framework-command checks go by the label, so it is set before a held command is
  // served.
  w->label_ = spec.label;
  w->on_destroyed_ = spec.on_destroyed;
  gtk_window_set_title(GTK_WINDOW(w->window_), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window_), spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0)
    gtk_widget_set_size_request(w->window_, spec.min_width, spec.min_height);
  // Exactly 32 by 32 pixels of four bytes, 4096 in all; an icon of another size is ignored.
  if (spec.icon_rgba.size() == 32 * 32 * 4) {
    GBytes* b = g_bytes_new(spec.icon_rgba.data(), spec.icon_rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_icon(GTK_WINDOW(w->window_), pb);
    g_object_unref(pb);
    g_bytes_unref(b);
  }
  if (gtk_app_ && g_application_get_is_registered(G_APPLICATION(gtk_app_)))
    gtk_window_set_application(GTK_WINDOW(w->window_), gtk_app_);
  Window* raw = w.get();
  // Listed before the held commands run, because window_of finds only windows in this list and
  // serve_command refuses the rest.
  windows_.push_back(std::move(w));
  if (spec.visible) gtk_widget_show_all(raw->window_);
  if (!warm) raw->load(spec.url);
  // What the prewarmed page asked while it had no window to answer for.
  std::vector<WebKitURISchemeRequest*> held;
  // Swapped out first, so that serving a request cannot change the list being walked. The unref
  // pairs with the ref that serve_command took when it put the request aside.
  held.swap(waiting_);
  for (auto* r : held) {
    serve_command(r);
    g_object_unref(r);
  }
  return *raw;
}

void App::drop_warm() {
  // Moved out first: warm_ is null while the destroy signal runs, yet w keeps the record alive
  // until the widget is gone. window_destroyed does not find it in windows_ and so frees nothing.
  std::unique_ptr<Window> w = std::move(warm_);
  for (auto* r : waiting_) {
    refuse(r, command::text("commands come only from the program's own page"));
    g_object_unref(r);
  }
  waiting_.clear();
  if (w) gtk_widget_destroy(w->window_);
}

// Builds a window with its view and signal handlers, but neither loads the page nor lists the
// window; open_window and prewarm do that. The handlers hold a plain pointer to the record, so it
// must outlive the widget.
std::unique_ptr<Window> App::make_window(const std::string& url) {
  auto w = std::unique_ptr<Window>(new Window());
  w->app_ = this;
  w->url_ = url;
  w->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  w->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                          "user-content-manager", ucm, "is-controlled-by-automation",
                                          gboolean(options_.automation), nullptr));
  g_object_unref(ucm);
  WebKitSettings* s = webkit_web_view_get_settings(w->view_);
  webkit_settings_set_enable_developer_extras(s, options_.developer);
  webkit_settings_set_enable_webgl(s, TRUE);
  static const bool software = software_gl_only();
  if (software)
    webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  webkit_settings_set_enable_dns_prefetching(s, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  // The camera for the QR scan and the composer's photo; every request is decided below.
  webkit_settings_set_enable_media_stream(s, TRUE);
  gtk_container_add(GTK_CONTAINER(w->window_), GTK_WIDGET(w->view_));

  Window* raw = w.get();
  g_object_set_data(G_OBJECT(w->view_), "nq-window", raw);
  g_signal_connect(w->window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* win = static_cast<Window*>(p);
                     win->app_->window_destroyed(win);
                   }),
                   raw);
  g_signal_connect(w->view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                     auto* win = static_cast<Window*>(p);
                     // Committed is the moment a new document replaces the old one. The old page's
                     // channels close here, and a call whose body is still being read is refused
                     // in finish_call.
                     if (ev == WEBKIT_LOAD_COMMITTED) win->app_->page_committed(win);
                   }),
                   raw);
  // The page stays on its own origin: anything else is not navigated to.
  g_signal_connect(w->view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                  WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(d);
                       return TRUE;
                     }
                     // FALSE passes the other decisions, such as those on responses, to WebKit's
                     // default.
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     auto* nav = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(d));
                     const char* uri =
                         webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
                     const std::string_view u = uri ? uri : "";
                     if (on_page_origin(u) || u == "about:blank") return FALSE;
                     webkit_policy_decision_ignore(d);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(
      w->view_, "permission-request",
      G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* req, gpointer p) -> gboolean {
        // WebKit denies a permission request that is not handled, so only those for media devices
        // are decided here.
        if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req)) return FALSE;
        auto* win = static_cast<Window*>(p);
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req);
        // A prewarmed window is not in windows_, so window_of gives null for it and it cannot
        // capture before it is opened.
        const bool ok = win->app_->window_of(view) == win &&
                        capture_allowed(webkit_user_media_permission_is_for_video_device(media),
                                        webkit_user_media_permission_is_for_audio_device(media),
                                        win->label_, win->app_->own_origin(*win));
        if (ok)
          webkit_permission_request_allow(req);
        else
          webkit_permission_request_deny(req);
        return TRUE;
      }),
      raw);
  return w;
}

Window* App::window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label_ == label) return w.get();
  return nullptr;
}

// The stored pointer is compared with the list before it is handed out, so a prewarmed window
// gives null, as does a view without a record.
Window* App::window_of(WebKitWebView* view) {
  if (!view) return nullptr;
  auto* w = static_cast<Window*>(g_object_get_data(G_OBJECT(view), "nq-window"));
  for (auto& owned : windows_)
    if (owned.get() == w) return w;
  return nullptr;
}

bool App::own_origin(const Window& w) const {
  const char* uri = webkit_web_view_get_uri(w.view_);
  return uri && on_page_origin(uri);
}

void App::window_destroyed(Window* w) {
  // Channels go first, because their slots hold a plain pointer to the window.
  close_channels_of(w);
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->get() == w) {
      // The widget is being destroyed by GTK; only our record goes.
      std::unique_ptr<Window> gone = std::move(*it);
      // The record leaves the list before the callback, so the callback finds the window gone and
      // may open another. The local gone keeps the record alive until then, and the loop must stop
      // because the erase ended the iterator.
      windows_.erase(it);
      if (gone->on_destroyed_) gone->on_destroyed_();
      break;
    }
  }
}

void App::page_committed(Window* w) {
  // Calls and channels carry the number they began under; raising it makes finish_call and
  // handle_channel turn away those of the page before.
  ++w->generation_;
  close_channels_of(w);
}

void App::close_channels_of(Window* w) {
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (it->second.owner == w) {
      it->second.channel->close();
      if (it->second.pending) {
        // A pull that is still waiting gets its end here, or its request would stay open.
        respond(it->second.pending, wire::kChannelGone, "application/octet-stream", {},
                cors_headers());
        g_object_unref(it->second.pending);
      }
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t App::open_channels() const { return channels_.size(); }

// ---- posting and events ----

void App::Queue::post(const std::shared_ptr<Queue>& q, std::function<void()> f) {
  // Set only by the post that finds no source pending, so a burst of posts costs one idle source
  // and one drain.
  bool schedule = false;
  {
    std::lock_guard lock(q->mu);
    q->items.push_back(std::move(f));
    // Once closed nothing runs; what was posted is dropped by the App on the main thread
    // (answers hold WebKit requests, which must not be released on a worker).
    if (q->closed) return;
    if (!q->scheduled) schedule = q->scheduled = true;
  }
  if (!schedule) return;
  // An idle source, never g_main_context_invoke: that runs at once on the owning thread.
  GSource* src = g_idle_source_new();
  // Idle sources start at a lower priority, where steady redrawing could hold back the answers.
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  // The source has its own reference to the queue, so it can fire after the App is gone; drain
  // then finds the queue closed and returns.
  g_source_set_callback(
      src,
      [](gpointer p) -> gboolean {
        static_cast<std::shared_ptr<Queue>*>(p)->get()->drain();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Queue>(q),
      [](gpointer p) { delete static_cast<std::shared_ptr<Queue>*>(p); });
  g_source_attach(src, nullptr);
  g_source_unref(src);
}

// Runs what was posted, batch by batch. The lock is not held while functions run, so they may
// post; scheduled is still true then, and the next turn of the loop picks their work up. It is
// cleared under the same lock that finds the list empty, so a post cannot slip in between and be
// left without a source.
void App::Queue::drain() {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu);
      if (closed || items.empty()) {
        scheduled = false;
        return;
      }
      batch.swap(items);
    }
    for (auto& f : batch) f();
  }
}

void App::post(std::function<void()> f) { Queue::post(queue_, std::move(f)); }

// True means the event was queued, not that a page has seen it; false means the queue is closed.
// on_event runs at once on the caller's thread, while the scripts run later on the main thread.
// The prewarmed page is not in windows_ and misses the event.
bool App::emit(std::string_view event, handle::Json payload) {
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->closed) return false;
  }
  if (options_.on_event) options_.on_event(event, payload);
  std::string script = wire::event_script(event, payload);
  post([this, script = std::move(script), name = std::string(event)] {
    for (auto& w : windows_) {
      if (options_.event_log.empty()) {
        webkit_web_view_evaluate_javascript(w->view_, script.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        continue;
      }
      // The line is written when the page has run the script; it owns what it needs, since
      // the answer may come after the App is gone.
      auto* line = new std::pair<std::filesystem::path, std::string>(options_.event_log, name);
      webkit_web_view_evaluate_javascript(
          w->view_, script.c_str(), -1, nullptr, nullptr, nullptr,
          [](GObject* src, GAsyncResult* res, gpointer p) {
            std::unique_ptr<std::pair<std::filesystem::path, std::string>> l(
                static_cast<std::pair<std::filesystem::path, std::string>*>(p));
            JSCValue* v =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
            // A script that failed or gave no number is logged as 0.
            const int took = v && jsc_value_is_number(v) ? jsc_value_to_int32(v) : 0;
            if (v) g_object_unref(v);
            if (FILE* f = std::fopen(l->first.c_str(), "a")) {
              std::fprintf(f, "%s %d\n", l->second.c_str(), took);
              std::fclose(f);
            }
          },
          line);
    }
  });
  return true;
}

void App::crash_note(std::string_view text) { quindrel_desktop::crash::note(text); }

bool App::open_external(std::string_view target) { return quindrel_desktop::external::open(target); }

ShellHooks::ShellHooks(Announce a, Missed m, std::function<void()> ring,
                       std::function<void()> unread, std::function<void()> again)
    : announce(std::move(a)),
      missed(std::move(m)),
      ringing(std::move(ring)),
      watch_unread(std::move(unread)),
      restart(std::move(again)) {
  // Checked when the hooks are made, so a missing one fails at once and not at its first use.
  if (!announce || !missed || !ringing || !watch_unread || !restart)
    throw std::invalid_argument("a shell hook is missing");
}

void App::restart() {
  if (!hooks_) throw std::runtime_error("the program cannot restart before its shell is wired");
  hooks_->restart();
}

void App::exit(int code) {
  // Posted, so that exit_code_ is written and the loop is quit on the main thread, whichever
  // thread asked.
  post([this, code] {
    exit_code_ = code;
    if (gtk_app_ && g_application_get_is_registered(G_APPLICATION(gtk_app_)))
      g_application_quit(G_APPLICATION(gtk_app_));
  });
}

std::expected<void, std::string> App::set_content_protected(std::string_view label, bool on) {
  if (on) return std::unexpected(std::string(handle::kCannotProtect));
  (void)label;
  return {};
}

// ---- the page scheme ----

void App::serve_page(WebKitURISchemeRequest* req) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  std::optional<PageResponse> r;
  if (options_.assets) r = framework::serve_page(*options_.assets, path ? path : "");
  if (!r) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (!r->policy.empty()) headers.emplace_back("Content-Security-Policy", r->policy);
  respond(req, 200, r->mime, std::move(r->body), headers);
}

// ---- the command scheme ----

struct App::Body {
  // Used only after alive has been found open, since a read may finish after the App is gone.
  App* app;
  std::shared_ptr<Queue> alive;
  // Compared with the entries of windows_, never followed: the window may have been freed while
  // the body was read.
  Window* window;
  uint64_t generation;
  WebKitURISchemeRequest* req;
  GInputStream* stream = nullptr;
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> data;
  uint64_t limit;
  ~Body() {
    if (stream) g_object_unref(stream);
    g_object_unref(req);
  }
};

// Sorts a request on the command scheme: preflights are answered at once, the prewarmed page's
// calls are held, calls from outside the program's own page are refused, and the rest go to
// handle_channel or begin_call by their path.
void App::serve_command(WebKitURISchemeRequest* req) {
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  if (method && std::string_view(method) == "OPTIONS") {
    // A preflight carries no command, so it is answered without looking at the window. The headers
    // it asks for are allowed back as they came, up to 4096 bytes, and the answer may be
    // remembered for 600 seconds.
    auto h = cors_headers();
    h.emplace_back("Access-Control-Allow-Methods", "POST");
    SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(req);
    const char* asked =
        in ? soup_message_headers_get_one(in, "Access-Control-Request-Headers") : nullptr;
    if (asked && std::string_view(asked).size() <= 4096)
      h.emplace_back("Access-Control-Allow-Headers", asked);
    h.emplace_back("Access-Control-Max-Age", "600");
    respond(req, 204, "text/plain", {}, h);
    return;
  }
  WebKitWebView* from = webkit_uri_scheme_request_get_web_view(req);
  if (warm_ && from == warm_->view_) {
    // Answered once open_window takes the window; a page asks for little before its first
    // screen, and a dropped window refuses what it held.
    if (waiting_.size() < kMaxHeld)
      waiting_.push_back(static_cast<WebKitURISchemeRequest*>(g_object_ref(req)));
    else
      refuse(req, command::text("too many commands before the window opened"));
    return;
  }
  Window* w = window_of(from);
  if (!w || !own_origin(*w)) {
    refuse(req, command::text("commands come only from the program's own page"));
    return;
  }
  const std::string_view path =
      webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "";
  if (path.substr(0, 11) == "/__channel/") {
    handle_channel(req, *w, path);
    return;
  }
  // The name is the path without its leading slash, so /core_info calls core_info.
  std::string name = command::percent_decode(path.substr(path.empty() ? 0 : 1));
  begin_call(req, w, std::move(name));
}

void App::begin_call(WebKitURISchemeRequest* req, Window* w, std::string name) {
  auto body = std::make_shared<Body>();
  body->app = this;
  body->alive = queue_;
  body->window = w;
  // Remembered now and compared in finish_call, since the page may change while the body is read.
  body->generation = w->generation_;
  body->req = static_cast<WebKitURISchemeRequest*>(g_object_ref(req));
  body->name = std::move(name);
  body->limit = dispatch::body_limit(body->name);

  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(req);
  if (in) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, in);
    const char *n, *v;
    // One past the bound is enough to refuse.
    while (soup_message_headers_iter_next(&it, &n, &v) &&
           body->headers.size() <= dispatch::kMaxHeaders)
      body->headers.emplace_back(n, v);
  }
  // Refused before a byte of the body is read.
  if (auto bad = dispatch::check_headers(body->name, body->headers)) {
    refuse(req, *bad);
    return;
  }
  body->stream = webkit_uri_scheme_request_get_http_body(req);  // owned
  // A request without a body is still a call, with empty data.
  if (!body->stream) {
    finish_call(std::move(body));
    return;
  }
  // Read in chunks off the main loop's back; past the bound the rest is never read.
  struct Reader {
    // Passes the shared_ptr through C as a heap copy, which done moves from and deletes; the Body
    // so lives as long as reads go on.
    static void next(std::shared_ptr<Body> b) {
      auto* hold = new std::shared_ptr<Body>(std::move(b));
      g_input_stream_read_bytes_async((*hold)->stream, kReadChunk, G_PRIORITY_DEFAULT, nullptr,
                                      &Reader::done, hold);
    }
    static void done(GObject* src, GAsyncResult* res, gpointer p) {
      std::shared_ptr<Body> b = std::move(*static_cast<std::shared_ptr<Body>*>(p));
      delete static_cast<std::shared_ptr<Body>*>(p);
      GError* err = nullptr;
      GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(src), res, &err);
      {
        // Checked before b->app is touched: a read can end after the App is gone, and then only
        // the references are released.
        std::lock_guard lock(b->alive->mu);
        if (b->alive->closed) {
          if (chunk) g_bytes_unref(chunk);
          if (err) g_error_free(err);
          return;
        }
      }
      if (!chunk) {
        const std::string why = err ? err->message : "the body could not be read";
        if (err) g_error_free(err);
        refuse(b->req, command::rejected(b->name, why));
        return;
      }
      gsize n = 0;
      const auto* d = static_cast<const uint8_t*>(g_bytes_get_data(chunk, &n));
      // Zero bytes without an error mark the end of the stream, so the body is complete.
      if (n == 0) {
        g_bytes_unref(chunk);
        b->app->finish_call(std::move(b));
        return;
      }
      // Tested before the chunk is stored, so data never exceeds the limit; a body of exactly
      // limit bytes passes.
      if (b->data.size() + n > b->limit) {
        g_bytes_unref(chunk);
        refuse(b->req, command::rejected(b->name, "the body is over its limit of " +
                                                      std::to_string(b->limit) + " bytes"));
        return;
      }
      b->data.insert(b->data.end(), d, d + n);
      g_bytes_unref(chunk);
      next(std::move(b));
    }
  };
  Reader::next(std::move(body));
}

void App::finish_call(std::shared_ptr<Body> b) {
  // The window may have gone, or loaded another page, while the body was read.
  Window* w = nullptr;
  for (auto& owned : windows_)
    if (owned.get() == b->window) w = owned.get();
  if (!w || w->generation_ != b->generation) {
    refuse(b->req, command::rejected(b->name, "the page that called is gone"));
    return;
  }
  dispatch::RawCall raw{b->name, std::move(b->headers), std::move(b->data)};
  auto read = dispatch::read_call(std::move(raw));
  if (!read) {
    refuse(b->req, read.error());
    return;
  }
  dispatch::Incoming call = std::move(*read);
  const uint64_t gen = w->generation_;
  // The answer may come long after b is gone, so it holds a reference of its own, which the last
  // copy of the shared_ptr releases.
  std::shared_ptr<WebKitURISchemeRequest> req(
      static_cast<WebKitURISchemeRequest*>(g_object_ref(b->req)), g_object_unref);
  std::shared_ptr<Queue> alive = queue_;
  dispatch::Responder responder(b->name, [alive, req](command::Outcome out) {
    // On the main thread the answer goes out at once; from a worker it is posted, since WebKit may
    // only be used on the main thread. The queue is captured and not the App, which may be gone by
    // then.
    auto finish = [req, out = std::move(out)] { answer(req.get(), out); };
    if (g_main_context_is_owner(g_main_context_default()))
      finish();
    else
      Queue::post(alive, std::move(finish));
  });

  // Framework commands are given the window itself, so they run here on the main thread and are
  // answered before this function returns; a slow handler holds up the whole interface.
  if (is_framework_command(b->name)) {
    if (!framework_command_allowed(b->name, w->label_, own_origin(*w))) {
      responder.answer(std::unexpected(command::rejected(b->name, "not allowed")));
      return;
    }
    auto it = framework_.find(b->name);
    if (it == framework_.end()) {
      responder.answer(std::unexpected(command::rejected(b->name, "no handler is registered")));
      return;
    }
    command::Request r;
    r.name = b->name;
    r.window = w->label_;
    r.body = std::move(call.body);
    r.headers = std::move(call.headers);
    command::Outcome out;
    // An exception must not cross back into WebKit's C code, so it becomes an error answer.
    try {
      out = it->second(r, *w);
    } catch (const std::exception& e) {
      out = std::unexpected(
          command::rejected(b->name, std::string("the handler failed: ") + e.what()));
    }
    responder.answer(std::move(out));
    return;
  }

  call.window = w->label_;
  // Channels of the calling page, copied now: arguments of async calls are read on a task.
  std::map<uint64_t, std::shared_ptr<Channel>> mine;
  for (auto& [id, slot] : channels_)
    if (slot.owner == w && slot.generation == gen) mine.emplace(id, slot.channel);
  // Gives null for an id that is unknown or belongs to another page, without touching channels_,
  // which the main thread may be changing.
  call.channels = [mine = std::move(mine)](uint64_t id) -> std::shared_ptr<command::ByteChannel> {
    auto it = mine.find(id);
    return it == mine.end() ? nullptr : it->second;
  };
  const std::string name = call.name;
  if (!dispatcher_.dispatch(std::move(call), std::move(responder)))
    responder.answer(std::unexpected(command::unknown_command(name)));
}

// ---- channels ----

void App::handle_channel(WebKitURISchemeRequest* req, Window& w, std::string_view path) {
  if (path == wire::kChannelOpen || path == push::kChannelOpenPushed) {
    size_t mine = 0;
    for (const auto& [id, slot] : channels_) mine += slot.owner == &w;
    if (mine >= wire::kMaxChannelsPerPage) {
      refuse(req, command::text("a page may keep at most " +
                                std::to_string(wire::kMaxChannelsPerPage) + " channels open"));
      return;
    }
    // Ids count up and are not used again, so a late request for a closed channel cannot reach a
    // newer one.
    const uint64_t id = next_channel_++;
    std::shared_ptr<Queue> alive = queue_;
    // The callback only posts; deliver then runs on the main thread, where channels_ may be read.
    // It passes the id and not the slot, which may be erased by then.
    auto ch = std::make_shared<Channel>(
        id, [this, alive](uint64_t cid) { Queue::post(alive, [this, cid] { deliver(cid); }); });
    channels_[id] = ChannelSlot{ch, &w, w.generation_, nullptr, path == push::kChannelOpenPushed};
    command::Json j = {{"id", id}};
    answer(req, j);
    return;
  }
  const bool pull = path.substr(0, wire::kChannelPull.size()) == wire::kChannelPull;
  const bool close = path.substr(0, wire::kChannelClose.size()) == wire::kChannelClose;
  std::optional<uint64_t> id;
  if (pull) id = wire::channel_id(path.substr(wire::kChannelPull.size()));
  if (close) id = wire::channel_id(path.substr(wire::kChannelClose.size()));
  auto it = id ? channels_.find(*id) : channels_.end();
  // Unknown ids, another window's and an earlier page's get the same answer, so a page learns
  // nothing about channels that are not its own.
  if (it == channels_.end() || it->second.owner != &w || it->second.generation != w.generation_) {
    respond(req, wire::kChannelGone, "application/octet-stream", {}, cors_headers());
    return;
  }
  if (close) {
    it->second.channel->close();
    if (it->second.pending) {
      respond(it->second.pending, wire::kChannelGone, "application/octet-stream", {},
              cors_headers());
      g_object_unref(it->second.pending);
    }
    channels_.erase(it);
    answer(req, command::Json());
    return;
  }
  if (it->second.pending) {  // one pull at a time: the older one is answered empty
    respond(it->second.pending, 200, "application/octet-stream", {}, cors_headers());
    g_object_unref(it->second.pending);
  }
  // The pull is answered now if something waits, and otherwise stays open until deliver finds a
  // message or the channel closes.
  it->second.pending = static_cast<WebKitURISchemeRequest*>(g_object_ref(req));
  answer_pull(it->second);
}

// Runs on the main thread after a channel's callback. The channel may have been closed since the
// post, so a missing id is normal. A pull channel with no request open does nothing: its messages
// wait for the next pull.
void App::deliver(uint64_t channel_id) {
  auto it = channels_.find(channel_id);
  if (it == channels_.end()) return;
  if (it->second.pushed)
    push_batch(channel_id, it->second);
  else if (it->second.pending)
    answer_pull(it->second);
}

// Sends a pushed channel's waiting messages to its page, one batch at a time. While one is in
// flight new messages gather in the channel, and pushed calls this again once the reply is in,
// which keeps the batches in order.
void App::push_batch(uint64_t id, ChannelSlot& slot) {
  if (slot.in_flight || !slot.channel->has_waiting()) return;
  Channel::Batch b = slot.channel->take();
  if (b.closed) return;
  auto* out = new std::vector<uint8_t>(pack(b));
  GVariant* bytes = g_variant_new_from_data(
      G_VARIANT_TYPE_BYTESTRING, out->data(), out->size(), TRUE,
      [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, out);
  // The id, the number of messages missing, and the bytes. The number adds what the channel
  // dropped to what the page did not take: 2 dropped and 3 lost give 5.
  GVariant* params = g_variant_new("(tt@ay)", static_cast<guint64>(id),
                                   static_cast<guint64>(b.dropped + slot.lost), bytes);
  slot.lost = 0;
  slot.in_flight = true;
  struct Sent {
    // The reply may come after the App is gone; alive tells that before app is used.
    std::shared_ptr<Queue> alive;
    App* app;
    uint64_t id, messages;
  };
  webkit_web_view_send_message_to_page(
      slot.owner->view_, webkit_user_message_new(push::kMessage, params), nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
        GError* err = nullptr;
        WebKitUserMessage* reply =
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(src), res, &err);
        bool taken = false;
        if (reply) {
          GVariant* v = webkit_user_message_get_parameters(reply);
          // Only a reply of boolean true counts; no reply, an error or another type means that the
          // batch was not taken.
          taken = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
          g_object_unref(reply);
        }
        if (err) g_error_free(err);
        {
          std::lock_guard lock(sent->alive->mu);
          if (sent->alive->closed) return;  // the App is gone
        }
        sent->app->pushed(sent->id, taken, sent->messages);
      },
      new Sent{queue_, this, id, b.messages.size()});
}

// Ends one round and starts the next. Messages that the page did not take are not sent again;
// their number goes to lost and is told with the next batch.
void App::pushed(uint64_t id, bool taken, uint64_t messages) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  it->second.in_flight = false;
  if (!taken) it->second.lost += messages;
  push_batch(id, it->second);
}

void App::answer_pull(ChannelSlot& slot) {
  // Nothing to tell yet: the request stays pending. A closed channel is answered even when empty,
  // so that the page learns of its end.
  if (!slot.channel->has_waiting() && !slot.channel->closed()) return;
  Channel::Batch b = slot.channel->take();
  std::vector<uint8_t> out = pack(b);
  auto h = cors_headers();
  h.emplace_back(std::string(wire::kDroppedHeader), std::to_string(b.dropped));
  respond(slot.pending, b.closed ? wire::kChannelGone : 200, "application/octet-stream",
          std::move(out), h);
  // Drops the reference taken in handle_channel; null marks that no pull is open, which deliver
  // and the next pull test.
  g_object_unref(slot.pending);
  slot.pending = nullptr;
}

}  // namespace quindrel::app::framework
