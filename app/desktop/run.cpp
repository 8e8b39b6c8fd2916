#include "app/desktop/run.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/attachments/attachments.h"
#include "app/autostart/autostart.h"
#include "app/background/background.h"
#include "app/background/desktop_note.h"
#include "app/background/light.h"
#include "app/background/notify.h"
#include "app/background/unread.h"
#include "app/backup/backup.h"
#include "app/chats/commands.h"
#include "app/chats/retry.h"
#include "app/clipboard/clipboard.h"
#include "app/crash/crash.h"
#include "app/desktop/command_line.h"
#include "app/desktop/engine.h"
#include "app/desktop/rows.h"
#include "app/diagnostics/diagnostics.h"
#include "app/external/external.h"
#include "app/links/links.h"
#include "app/location/location.h"
#include "app/lock/lock.h"
#include "app/people/commands/commands.h"
#include "app/people/placing/placing.h"
#include "app/probe/probe.h"
#include "app/protocol/page_protocol.h"
#include "app/settings/glue.h"
#include "app/sounds/ringtone.h"
#include "app/sounds/sounds.h"
#include "app/video/commands.h"
#include "app/video/state.h"
#include "app/voice/voice.h"
#include "app/words/words.h"
#include "quindrel/relay_tls/relay_tls.h"
#include "quindrel/runtime/runtime.h"

namespace quindrel_desktop::protocol {
const AssetSet& page_assets();
std::span<const uint8_t> page_assets_icon();
}  // namespace quindrel_desktop::protocol

namespace quindrel_desktop::run {

namespace fw = quindrel_desktop::framework;

Context inner(const quindrel_desktop::protocol::AssetSet& assets, std::span<const uint8_t> icon) {
  Context c;
  c.assets = &assets;
  c.window_icon = icon;
  c.policy = quindrel_desktop::protocol::page_policy(assets, "/index.html");
  return c;
}

void on_context_thread(const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{8} << 20);
  pthread_t t;
  auto* fn = new std::function<void()>(f);
  const int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> g(static_cast<std::function<void()>*>(p));
        (*g)();
        return nullptr;
      },
      fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete fn;
    throw std::runtime_error("the context thread could not start");
  }
  pthread_join(t, nullptr);
}

namespace {
std::vector<std::string> g_argv;  // the original arguments, for restart

void stamp(const char* step) {
  static const bool on = std::getenv(config::kStampsVariable) != nullptr;
  if (!on) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::fprintf(stderr, "quindrel-stamp %s %lld\n", step,
               static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
}
GApplication* g_app = nullptr;

// The stored-file commands' view of the engine: its history and data folder, once started.
asio::awaitable<quindrel::conversations::Result<quindrel_desktop::attachments::Chat>> stored_files_of(
    quindrel_desktop::handle::Handle& app, std::shared_ptr<quindrel_desktop::chats::Chats> chats) {
  auto started = co_await chats->conversations(app);
  if (!started) co_return std::unexpected(started.error());
  const auto live = chats->live();
  if (!live || !live->messenger)
    co_return std::unexpected(quindrel::conversations::ChatFailure{
        quindrel::conversations::ChatFailure::Kind::Unavailable, "the chat engine is not started"});
  co_return quindrel_desktop::attachments::Chat{[m = live->messenger] { return m->history(); },
                                                chats->data_dir()};
}

// The start-up task's engine start, once the trust store is in: TURN over TLS needs it.
asio::awaitable<void> engine_after(quindrel_desktop::handle::Handle& app,
                                   std::shared_future<void> ready,
                                   std::shared_ptr<quindrel_desktop::chats::Chats> chats) {
  co_await app.runtime().blocking([&ready] { ready.wait(); });
  start_engine(app, std::move(chats));
}

// Whether a session bus answers.
bool session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  if (!bus) return false;
  g_object_unref(bus);
  return true;
}
}  // namespace

void restart() {
  // The new run must become the one instance: give the name up first.
  if (g_app && g_application_get_is_registered(g_app)) {
    if (GDBusConnection* c = g_application_get_dbus_connection(g_app)) {
      GVariant* r = g_dbus_connection_call_sync(
          c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", g_application_get_application_id(g_app)),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      g_dbus_connection_flush_sync(c, nullptr, nullptr);
    }
  }
  std::vector<char*> v;
  for (auto& a : g_argv) v.push_back(a.data());
  v.push_back(nullptr);
  execv("/proc/self/exe", v.data());
  const std::string why = std::error_code(errno, std::generic_category()).message();
  // Still this run: it takes its name back and goes on, and the page hears the failure.
  if (g_app && g_application_get_is_registered(g_app)) {
    if (GDBusConnection* c = g_application_get_dbus_connection(g_app)) {
      GVariant* r = g_dbus_connection_call_sync(
          c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", g_application_get_application_id(g_app), 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
  }
  throw std::runtime_error("the restart failed: " + why);
}

Engine wire(fw::App& app, std::span<const uint8_t> window_icon, Wiring w) {
  namespace bg = quindrel_desktop::background;
  namespace lk = quindrel_desktop::links;
  namespace st = quindrel_desktop::settings;
  app.set_settings(st::open_state(app.data_dir()));
  // The tray, the notifications and the unread tooltip speak the user's language from the
  // start: a hidden start may run for long with no page to ask for it.
  {
    const auto saved = app.settings().current().language;
    quindrel_desktop::words::start(app.data_dir(), saved ? std::optional<std::string_view>(*saved)
                                                         : std::nullopt);
  }
  // The engine: made now, started by the first command that needs it or by the start-up
  // task once the window system runs.
  Engine engine = make_engine(app, std::move(w.seams));
  auto services =
      std::make_shared<st::Services>(engine_settings(engine.chats), device_media());
  app.manage(services);
  auto shell = bg::prepare(app, window_icon);
  shell->hang_up = hang_up(engine.chats);
  shell->seen = [seen = window_seen(app, engine.chats)](bg::WindowSeen what) {
    seen(what == bg::WindowSeen::Shown, what == bg::WindowSeen::Gone);
  };
  const std::filesystem::path icon = bg::icon_beside(quindrel_desktop::autostart::program_path());
  auto diag = std::make_shared<quindrel_desktop::diagnostics::Sources>();
  diag->call_log = call_log(engine.chats);
  app.manage(diag);
  add_rows(app,
           Parts{
               .services = services,
               .stored_files = [&app, chats = engine.chats] { return stored_files_of(app, chats); },
               .calls = call_engine(app, engine.chats),
               .send_voice = quindrel_desktop::voice::engine_sender(app),
               .diagnostics = diag,
               .icon = icon,
           });
  st::apply(app, *services, app.settings().current());
  if (auto sounds = quindrel_desktop::sounds::CallSounds::start(app))
    app.manage(*sounds);
  else
    throw std::runtime_error(sounds.error().detail);
  // The tray lives on the session bus. Without a bus this run is an instance of its own with
  // no tray, and closing its window ends it (background::show).
  if (auto t = bg::tray(app); !t) {
    if (session_bus()) throw std::runtime_error(t.error().detail);
    std::fprintf(stderr, "quindrel: no session bus, so no tray icon: %s\n",
                 t.error().detail.c_str());
  }
  app.manage(lk::OpenedLink::from_launch());
  // The three notifications are asked from the engine's threads; the window lives on main.
  auto hooks =
      std::make_shared<bg::NotifyHooks>(bg::notify_hooks(app, name_of(engine.chats), icon));
  app.manage(hooks);
  // A notification's click: its conversation, the Calls tab, or the ringing call taken.
  auto open_view = [&app](quindrel_desktop::handle::Json view) {
    if (auto v = app.state<bg::OpenedView>()) v->keep(view);
    bg::show(app);
    (void)app.emit(bg::kOpenViewEvent, std::move(view));
  };
  auto actions = std::make_shared<bg::NoteActions>();
  actions->open_chat = [open_view](const std::string& key) {
    open_view(quindrel_desktop::handle::Json{{"chat", key}});
  };
  actions->open_calls = [open_view] { open_view(quindrel_desktop::handle::Json{{"tab", "calls"}}); };
  actions->show_window = [&app] { bg::show(app); };
  actions->answer = [&app, take = take_call(engine.chats)] {
    take(true);
    bg::show(app);
  };
  actions->decline = [take = take_call(engine.chats)] { take(false); };
  app.manage(actions);
  if (GtkApplication* g = app.gtk_application()) bg::add_note_actions(G_APPLICATION(g), actions);
  auto unread = std::make_shared<bg::UnreadHooks>(bg::unread_hooks(app, waiting(engine.chats)));
  app.manage(unread);
  fw::ShellHooks sh(
      [&app, hooks](const quindrel_desktop::handle::Json& c) {
        app.post([&app, hooks, c] { bg::announce(app, *hooks, c); });
      },
      [&app, hooks](std::string_view peer, const quindrel_desktop::handle::Json& l) {
        app.post([&app, hooks, p = std::string(peer), l] { bg::missed(app, *hooks, p, l); });
      },
      [&app, hooks] { app.post([&app, hooks] { bg::ringing(app, *hooks); }); },
      [&app, unread] { bg::watch_unread(app, *unread); },
      w.restart ? std::move(w.restart) : std::function<void()>([] { restart(); }));
  app.set_shell_hooks(std::move(sh));
  return engine;
}

int run(int argc, char** argv) {
  stamp("main");
  // Help, the version and a refused option answer before anything starts.
  const command_line::Parsed args = command_line::read(argc, argv, stdout, stderr);
  if (args.exit) return *args.exit;
  // The name notification servers show beside the notifications.
  g_set_application_name(std::string(config::kProductName).c_str());
  g_argv.assign(argv, argv + argc);
  Context ctx;
  std::exception_ptr failed;
  try {
    on_context_thread([&] {
      try {
        ctx = inner(quindrel_desktop::protocol::page_assets(), quindrel_desktop::protocol::page_assets_icon());
      } catch (...) {
        failed = std::current_exception();
      }
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quindrel: could not start the thread that prepares the built-in page: %s\n",
                 e.what());
    return 1;
  }
  if (failed) {
    std::string why = "unknown failure";
    try {
      std::rethrow_exception(failed);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "quindrel: the built-in page could not be prepared: %s\n", why.c_str());
    return 101;
  }
  stamp("page-prepared");

  namespace bg = quindrel_desktop::background;
  namespace lk = quindrel_desktop::links;
  fw::App* self = nullptr;
  fw::AppOptions o;
  o.id = std::string(config::kIdentifier);
  // The windows' class is the desktop entry's name, so docks group them with their launcher.
  o.program_class = std::string(config::kIdentifier);
  o.assets = ctx.assets;
  o.on_command_line = [&self](std::vector<std::string> args, std::string) {
    if (self) lk::on_second_instance(*self, lk::main_window(*self), args);
  };
  if (const char* log = std::getenv(config::kEventLogVariable); log && *log) o.event_log = log;
  // Each step once: the first time a file is asked for or a command called is the start's.
  if (std::getenv(config::kStampsVariable))
    o.stamp = [seen = std::make_shared<std::set<std::string>>()](const std::string& step) {
      if (seen->insert(step).second) stamp(step.c_str());
    };
#ifdef QUINDREL_DEVELOPER_BUILD
  o.developer = true;
#endif
#ifdef QUINDREL_TEST_SERVERS
  if (const char* a = std::getenv(config::kAutomationVariable); a && std::string_view(a) == "1")
    o.automation = true;
#endif
  fw::App app(o);
  self = &app;
  stamp("app-made");
  GApplication* gapp = G_APPLICATION(app.gtk_application());
  g_app = gapp;
  // The desktop entry's "Quit": a second start with "--quit" asks the running one to quit.
  if (args.quit) {
    if (gapp && g_application_register(gapp, nullptr, nullptr) &&
        g_application_get_is_remote(gapp)) {
      g_action_group_activate_action(G_ACTION_GROUP(gapp), "quit", nullptr);
      g_dbus_connection_flush_sync(g_application_get_dbus_connection(gapp), nullptr, nullptr);
    }
    return 0;
  }
  // A second launch hands its arguments to the running instance and ends before start-up.
  // Without a session bus the registration stands alone and this run is an instance of its own.
  if (gapp && g_application_register(gapp, nullptr, nullptr) && g_application_get_is_remote(gapp)) {
    g_application_run(gapp, argc, argv);
    return 0;
  }
  stamp("on-the-bus");
  if (gapp) {
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer p) {
                       bg::quit(*static_cast<fw::App*>(p));
                     }),
                     &app);
    g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(quit));
    g_object_unref(quit);
  }
  // A log-out (SIGTERM) or Ctrl+C in a terminal ends the program as the tray's Quit does.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, +[](gpointer p) -> gboolean {
      bg::quit(*static_cast<fw::App*>(p));
      return G_SOURCE_CONTINUE;
    }, &app);
  // Without it TURN over TLS is missing; everything else works. Loading the trust store takes
  // a while: it is done beside the rest of the start-up, which uses no TLS, and is over before
  // the engine starts (or when run returns).
  std::promise<void> tls_loaded;
  std::shared_future<void> tls_ready = tls_loaded.get_future().share();
  std::jthread tls([&tls_loaded] {
    if (auto r = quindrel::relay_tls::RelayTls::install(); !r)
      std::fprintf(stderr, "quindrel: no TLS for the relay, TURN over TLS is off: %s\n",
                   r.error().detail.c_str());
    tls_loaded.set_value();
  });
  try {
    // Exports a kill cut short left their temporaries: never a file of the user's.
    std::thread([] {
      if (auto f = quindrel_desktop::people::export_folder())
        quindrel_desktop::people::remove_leftovers(*f);
    }).detach();
    // The folder is always named; it must also be there or be made, or nothing can be kept.
    std::error_code made;
    if (app.data_dir().empty() || (!std::filesystem::create_directories(app.data_dir(), made) &&
                                   !std::filesystem::is_directory(app.data_dir())))
      throw std::runtime_error("no application data folder");
    quindrel_desktop::crash::install(app.data_dir(), config::kVersion);
    // A detached task that failed has no one to tell: it is a fatal error of its thread.
    quindrel::runtime::set_unjoined_hook(quindrel_desktop::crash::hook);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quindrel: the app could not start: %s\n", e.what());
    return 1;
  }
  bool hidden = args.hidden;
  // The web process takes longest to come up: it starts now, beside the wiring below, and
  // the window shown at activation takes its page.
  stamp("registered");
  if (!hidden) {
    try {
      app.prewarm();
    } catch (const std::exception&) {
      // No display yet: the window is made when it is shown.
    }
  }
  stamp("prewarm-started");
  Engine engine;
  try {
    engine = wire(app, ctx.window_icon);
    stamp("wired");
  } catch (const std::exception& e) {
    quindrel_desktop::crash::note(std::string("the app could not start: ") + e.what());
    std::fprintf(stderr, "quindrel: the app could not start: %s\n", e.what());
    return 1;
  }
  // The camera and codec probe takes a moment: usually answered before the first call. It
  // runs once the wiring has set the camera source (a test camera is set there).
  try {
    std::thread([] { (void)quindrel_desktop::video::capable(); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the first call probes.
  }
  // With no tray a hidden program could never be reached: it shows its window after all.
  if (hidden) {
    auto shell = app.state<quindrel_desktop::background::Shell>();
    if (!shell || !shell->tray) hidden = false;
  }
  bool first = true;
  // Our own arguments (links, "--hidden") are read here, not by GApplication.
  return app.run(1, argv, [&](fw::App& a) {
    stamp("activated");
    // A later activation is a second launch, which always shows the window.
    if (!(first && hidden)) {
      bg::show(a);
      stamp("shown");
    } else {
      // Started into the tray: the start-up's own memory goes back once the engine runs.
      bg::lighten_soon(a, std::chrono::seconds(10));
    }
    // So that calls ring with no window open. The wait for the trust store is the runtime's,
    // not the main loop's, which paints the window meanwhile.
    if (first) a.runtime().spawn(engine_after(a, tls_ready, engine.chats)).detach();
    first = false;
  });
}

}  // namespace quindrel_desktop::run
