#include "app/desktop/run.h"

#include <pthread.h>

#include <stdexcept>

#include "app/background/background.h"
#include "app/crash/crash.h"
#include "app/external/external.h"
#include "app/settings/glue.h"
#include "app/protocol/page_protocol.h"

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
  quindrel_desktop::crash::install(app.data_dir(), config::kVersion);
  namespace st = quindrel_desktop::settings;
  app.set_settings(st::open_state(app.data_dir()));
  auto services = st::default_services();
  app.manage(services);
  st::register_commands(app.dispatcher(), services);
  quindrel_desktop::external::register_commands(app.dispatcher(), std::string(config::kVersion));
  namespace bg = quindrel_desktop::background;
  bg::prepare(app, ctx.window_icon);
  bg::register_commands(app);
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
