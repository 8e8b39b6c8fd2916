// Work posted to the main loop in order, and events run in every window's page.
#include "app/framework/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "app/protocol/wire.h"

namespace quindrel_desktop::framework {

namespace wire = protocol::wire;

// ---- posting and events ----

void App::Queue::post(const std::shared_ptr<Queue>& q, std::function<void()> f) {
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
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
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
}  // namespace quindrel_desktop::framework
