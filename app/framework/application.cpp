// The GtkApplication: the App's making and ending, the web context with its schemes, the
// main loop, and the Handle members that reach the shell.
#include "app/framework/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <stdexcept>

#include "app/crash/crash.h"
#include "app/external/external.h"
#include "app/protocol/page_protocol.h"
#include "app/protocol/push.h"

namespace quindrel_desktop::framework {

namespace push = protocol::push;

namespace {

std::filesystem::path xdg_folder(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / fallback;
}

}  // namespace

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
  if (gdk_display_get_default() || std::getenv("GDK_GL") || !software_gl_only()) return false;
  return ::setenv("GDK_GL", "disable", 0) == 0;
}

void App::gtk_gl_back() {
  if (!gtk_gl_off_) return;
  gtk_gl_off_ = false;
  ::unsetenv("GDK_GL");
}
// ---- App ----

App::App(AppOptions options)
    : options_(std::move(options)),
      data_dir_(options_.data_dir.empty()
                    ? xdg_folder("XDG_DATA_HOME", ".local/share") / options_.id
                    : options_.data_dir),
      runtime_(std::make_unique<quindrel::runtime::Runtime>(options_.runtime)),
      settings_(std::make_shared<handle::SettingsState>()),
      dispatcher_(*this) {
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

App::~App() {
  std::deque<std::function<void()>> unrun;
  {
    std::lock_guard lock(queue_->mu);
    queue_->closed = true;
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

void App::start() {
  if (started_) return;
  started_ = true;
  registry().seal();
  init_web();
}

void App::prewarm(const std::string& url) {
  if (warm_ || window(WindowSpec{}.label)) return;
  init_web();
  warm_ = make_window(url);
  warm_->load(url);
}

void App::release_web_when_unused() {
  // A WebDriver session lives in the context: a test's driven run keeps it across windows.
  if (!web_ready_ || !windows_.empty() || warm_ || !context_ || options_.automation) return;
  // The views still being torn down hold their own references; the context ends with them.
  g_object_unref(context_);
  context_ = nullptr;
  web_ready_ = false;
}

void App::init_web() {
  if (web_ready_) return;
  const bool display = gtk_init_check(nullptr, nullptr);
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
  // Not the document viewer's model: with no memory cache, what the page preloads is dropped
  // before it is used, and the page's face was fetched a second time when first asked for.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  if (const auto bridge = bridge_folder(options_.bridge_dir); !bridge.empty()) {
    webkit_web_context_set_web_extensions_directory(context_, bridge.c_str());
    GVariantDict start;
    g_variant_dict_init(&start, nullptr);
    g_variant_dict_insert(&start, push::kStartSoftwareGl, "b", gboolean(software_gl_only()));
    webkit_web_context_set_web_extensions_initialization_user_data(context_,
                                                                   g_variant_dict_end(&start));
  }

  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
  for (std::string_view s : {protocol::kPageScheme, protocol::kCommandScheme}) {
    const std::string scheme(s);
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
  }
  webkit_web_context_register_uri_scheme(
      context_, std::string(protocol::kPageScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<App*>(self)->serve_page(r); },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      context_, std::string(protocol::kCommandScheme).c_str(),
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
  return exit_code_ >= 0 ? exit_code_ : code;
}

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
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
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
  if (!announce || !missed || !ringing || !watch_unread || !restart)
    throw std::invalid_argument("a shell hook is missing");
}

void App::restart() {
  if (!hooks_) throw std::runtime_error("the program cannot restart before its shell is wired");
  hooks_->restart();
}

void App::exit(int code) {
  post([this, code] {
    exit_code_ = code;
    if (gtk_app_ && g_application_get_is_registered(G_APPLICATION(gtk_app_)))
      g_application_quit(G_APPLICATION(gtk_app_));
  });
}

handle::Result<void> App::set_content_protected(std::string_view label, bool on) {
  if (on) return nq::util::fail(handle::Failure::CannotProtect, std::string(handle::kCannotProtect));
  (void)label;
  return {};
}
}  // namespace quindrel_desktop::framework
