// The web-view watchdog. WebKitGTK has no browser process of its own: the one process a view
// can lose is its web process, so a first loss reloads the page and a loss during that
// reload makes the window again.
#include <webkit2/webkit2.h>

#include "app/crash/crash.h"

namespace quindrel_desktop::crash {
namespace {

struct Watch {
  std::function<void(std::function<void()>)> post;
  std::function<void()> remake;
  bool reloading = false;
};

}  // namespace

void watch_page(WebKitWebView* view, std::function<void(std::function<void()>)> post,
                std::function<void()> remake) {
  if (!view || !post) return;
  auto* w = new Watch{std::move(post), std::move(remake)};
  g_object_set_data_full(G_OBJECT(view), "nq-watch", w,
                         [](gpointer p) { delete static_cast<Watch*>(p); });
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                     if (ev == WEBKIT_LOAD_FINISHED) static_cast<Watch*>(p)->reloading = false;
                   }),
                   w);
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer p) {
        auto* w = static_cast<Watch*>(p);
        if (!w->reloading) {
          const int kind = static_cast<int>(reason) + 1;  // 1 crashed, 2 memory, 3 the program
          note("a WebKit process of the window stopped (kind " + std::to_string(kind) +
               "); the page is reloaded");
          w->reloading = true;
          webkit_web_view_reload(v);
          return;
        }
        note("the window's web view stopped as a whole; the window is made again");
        // Not inside the view's own signal: the window goes after it returns.
        auto remake = w->remake;
        w->post([remake] {
          if (remake) remake();
        });
      }),
      w);
}

}  // namespace quindrel_desktop::crash
