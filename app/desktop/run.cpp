#include "app/desktop/run.h"

#include <gio/gio.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

#include "app/background/background.h"
#include "app/clipboard/clipboard.h"
#include "app/crash/crash.h"
#include "app/external/external.h"
#include "app/lock/lock.h"
#include "app/protocol/page_protocol.h"
#include "app/settings/glue.h"
#include "app/video/commands.h"
#include "app/video/state.h"
#include "quindrel/runtime/runtime.h"

namespace quindrel::app::framework {
const AssetSet& page_assets();
std::span<const uint8_t> page_assets_icon();
}  // namespace quindrel::app::framework

namespace quindrel_desktop::run {

namespace fw = quindrel::app::framework;

Context inner(const fw::AssetSet& assets, std::span<const uint8_t> icon) {
  Context c;
  c.assets = &assets;
  c.window_icon = icon;
  c.policy = fw::page_policy(assets, "/index.html");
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

int run(int argc, char** argv) {
  Context ctx;
  std::exception_ptr failed;
  on_context_thread([&] {
    try {
      ctx = inner(fw::page_assets(), fw::page_assets_icon());
    } catch (...) {
      failed = std::current_exception();
    }
  });
  if (failed) std::rethrow_exception(failed);

  fw::AppOptions o;
  o.id = std::string(config::kIdentifier);
  o.assets = ctx.assets;
#ifdef QUINDREL_DEVELOPER_BUILD
  o.developer = true;
#endif
  fw::App app(o);
  namespace bg = quindrel_desktop::background;
  // The desktop entry's "Quit": a second start with "--quit" asks the running one to quit.
  GApplication* gapp = g_application_get_default();
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--quit") continue;
    if (gapp && g_application_register(gapp, nullptr, nullptr) &&
        g_application_get_is_remote(gapp)) {
      g_action_group_activate_action(G_ACTION_GROUP(gapp), "quit", nullptr);
      g_dbus_connection_flush_sync(g_application_get_dbus_connection(gapp), nullptr, nullptr);
    }
    return 0;
  }
  if (gapp) {
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer p) {
                       bg::quit(*static_cast<fw::App*>(p));
                     }),
                     &app);
    g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(quit));
    g_object_unref(quit);
  }
  quindrel_desktop::crash::install(app.data_dir(), config::kVersion);
  // A detached task that failed has no one to tell: it is a fatal error of its thread.
  quindrel::runtime::set_unjoined_hook(quindrel_desktop::crash::hook);
  namespace st = quindrel_desktop::settings;
  app.set_settings(st::open_state(app.data_dir()));
  auto services = st::default_services();
  app.manage(services);
  st::register_commands(app.dispatcher(), services);
  quindrel_desktop::external::register_commands(app.dispatcher(), std::string(config::kVersion));
  quindrel_desktop::video::add_commands(app.dispatcher());
  // The camera and codec probe takes a moment: usually answered before the first call.
  std::thread([] { (void)quindrel_desktop::video::capable(); }).detach();
  bg::prepare(app, ctx.window_icon);
  bg::register_commands(app);
  quindrel_desktop::lock::register_commands(app);
  quindrel_desktop::clipboard::register_commands(app);
  if (auto t = bg::tray(app); !t) throw std::runtime_error(t.error());
  st::apply(app, *services, app.settings().current());
  const bool hidden = bg::hidden_start(argc, argv);
  bool first = true;
  // Our own arguments (links, "--hidden") are read here, not by GApplication.
  return app.run(1, argv, [&](fw::App& a) {
    // A later activation is a second launch, which always shows the window.
    if (!(first && hidden)) bg::show(a);
    first = false;
  });
}

}  // namespace quindrel_desktop::run
