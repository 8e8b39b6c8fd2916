#include "app/desktop/run.h"

#include <pthread.h>

#include <stdexcept>
#include <thread>

#include "app/protocol/page_protocol.h"
#include "app/video/commands.h"
#include "app/video/state.h"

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
  quindrel_desktop::video::add_commands(app.dispatcher());
  // The camera and codec probe takes a moment: usually answered before the first call.
  std::thread([] { (void)quindrel_desktop::video::capable(); }).detach();
  // Launch links (the desktop entry's %u) are read by the start-up code; GApplication is
  // given the program name only, so it never refuses a link it cannot open.
  (void)argc;
  return app.run(1, argv, [&](fw::App& a) {
    if (a.window(config::kMainWindow)) return;
    fw::WindowSpec w;
    w.label = std::string(config::kMainWindow);
    w.title = std::string(config::kProductName);
    w.width = 1100;
    w.height = 760;
    w.min_width = 380;
    w.min_height = 560;
    w.icon_rgba = ctx.window_icon;
    // Until the tray keeps the program running, closing the window ends it.
    w.on_destroyed = [&a] { a.exit(0); };
    fw::Window& win = a.open_window(w);
    a.add_framework_command("plugin:window|set_fullscreen",
                            [](const quindrel::app::command::Request& r, fw::Window& on) {
                              const auto* j = std::get_if<quindrel::app::command::Json>(&r.body);
                              const bool full = j && j->is_object() && j->value("value", false);
                              on.set_fullscreen(full);
                              return quindrel::app::command::Outcome(nullptr);
                            });
    (void)win;
  });
}

}  // namespace quindrel_desktop::run
