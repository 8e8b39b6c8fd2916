// GeoClue2 through libgeoclue's client proxy, on a main context of this thread's own so that
// the blocking job neither needs nor disturbs the program's main loop. Every step is an
// asynchronous call sharing one cancellable: the time-out or the first failure cancels the
// rest, and the job returns only once each call has come back, so nothing outlives it.
#include <geoclue.h>
#include <gio/gio.h>

#include "app/location/location.h"

namespace quindrel_desktop::location::platform {
namespace {

struct Job {
  GCancellable* cancel = g_cancellable_new();
  GClueClient* client = nullptr;
  GClueLocation* location = nullptr;
  gulong updated = 0;
  GError* error = nullptr;
  int pending = 0;
  bool finished = false;
  bool asked = false;  // a location proxy was asked for

  void fail(GError* e) {
    if (!error)
      error = e;
    else
      g_error_free(e);
    finish();
  }
  void finish() {
    finished = true;
    g_cancellable_cancel(cancel);
  }
};

void on_location(GObject*, GAsyncResult* res, gpointer data) {
  auto* j = static_cast<Job*>(data);
  --j->pending;
  GError* e = nullptr;
  GClueLocation* loc = gclue_location_proxy_new_for_bus_finish(res, &e);
  if (!loc) return j->fail(e);
  if (j->finished) {
    g_object_unref(loc);
    return;
  }
  j->location = loc;
  j->finish();
}

void on_updated(GClueClient*, const char*, const char* path, gpointer data) {
  auto* j = static_cast<Job*>(data);
  if (j->asked || j->finished || !path || !g_variant_is_object_path(path)) return;
  j->asked = true;
  ++j->pending;
  gclue_location_proxy_new_for_bus(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE,
                                   "org.freedesktop.GeoClue2", path, j->cancel, on_location, j);
}

void on_started(GObject* client, GAsyncResult* res, gpointer data) {
  auto* j = static_cast<Job*>(data);
  --j->pending;
  GError* e = nullptr;
  if (!gclue_client_call_start_finish(GCLUE_CLIENT(client), res, &e)) j->fail(e);
}

void on_client(GObject*, GAsyncResult* res, gpointer data) {
  auto* j = static_cast<Job*>(data);
  --j->pending;
  GError* e = nullptr;
  GClueClient* client = gclue_client_proxy_create_full_finish(res, &e);
  if (!client) return j->fail(e);
  j->client = client;
  if (j->finished) return;
  j->updated = g_signal_connect(client, "location-updated", G_CALLBACK(on_updated), j);
  ++j->pending;
  gclue_client_call_start(client, j->cancel, on_started, j);
}

gboolean on_timeout(gpointer data) {
  static_cast<Job*>(data)->finish();
  return G_SOURCE_REMOVE;
}

bool refused(const GError* e) {
  if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) return true;
  if (!g_dbus_error_is_remote_error(e)) return false;
  gchar* name = g_dbus_error_get_remote_error(e);
  const bool denied = name && g_str_equal(name, "org.freedesktop.DBus.Error.AccessDenied");
  g_free(name);
  return denied;
}

}  // namespace

Fix fix(std::chrono::milliseconds timeout) {
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  Job j;
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(timer, on_timeout, &j, nullptr);
  g_source_attach(timer, ctx);

  ++j.pending;
  gclue_client_proxy_create_full(kDesktopId, GCLUE_ACCURACY_LEVEL_EXACT,
                                 GCLUE_CLIENT_PROXY_CREATE_AUTO_DELETE, j.cancel, on_client, &j);
  while (!j.finished || j.pending > 0) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);

  Fix out = std::unexpected(LocationFailure::Unavailable);
  if (j.error) {
    if (refused(j.error)) out = std::unexpected(LocationFailure::Denied);
    g_error_free(j.error);
  } else if (j.location) {
    // Only the three figures are read; nothing else of GeoClue's answer is looked at.
    out = judge(gclue_location_get_latitude(j.location), gclue_location_get_longitude(j.location),
                gclue_location_get_accuracy(j.location));
  }
  if (j.location) g_object_unref(j.location);
  if (j.client) {
    if (j.updated) g_signal_handler_disconnect(j.client, j.updated);
    g_object_unref(j.client);  // the client is deleted from the service with its proxy
  }
  // The proxies' last messages leave before the context goes.
  while (g_main_context_pending(ctx)) g_main_context_iteration(ctx, FALSE);
  g_object_unref(j.cancel);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return out;
}

}  // namespace quindrel_desktop::location::platform
