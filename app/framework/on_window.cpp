/*
 * Turns a handler that needs a window into a dispatcher entry, looking the window up by the
 * request's label at each call.
 */
#include "app/framework/app.h"

namespace quindrel_desktop::framework {

commands::SyncEntry on_window(FrameworkHandler h) {
  return [h = std::move(h)](const commands::Request& r, handle::Handle& app) -> commands::Outcome {
    Window* w = dynamic_cast<App&>(app).window(r.window);
    if (!w) return std::unexpected(commands::rejected(r.name, "the page that called is gone"));
    return h(r, *w);
  };
}

}  // namespace quindrel_desktop::framework
