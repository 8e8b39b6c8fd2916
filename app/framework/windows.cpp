// The windows: each a GtkWindow with its web view, kept on the page's own origin, and the
// prewarmed one taken by the first open_window of its URL.
#include "app/framework/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/framework/reply.h"
#include "app/protocol/page_protocol.h"
#include "app/protocol/permissions.h"

namespace quindrel_desktop::framework {

// ---- Window ----

void Window::set_title(const std::string& title) {
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}
void Window::present() { gtk_window_present(GTK_WINDOW(window_)); }
void Window::unminimize() { gtk_window_deiconify(GTK_WINDOW(window_)); }
// Presenting only raises and activates the window; the second call hands the keyboard to the web
// view inside it, so that typing reaches the page.
void Window::focus() {
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}
// GTK emits "destroy" from within this call, which leads to App::window_destroyed and deletes this
// Window object if it is in windows_. Don't touch the object, or a reference from open_window,
// afterwards.
void Window::destroy() { gtk_widget_destroy(window_); }
// This reads GTK's visible flag, so a minimized window still counts as visible.
bool Window::is_visible() const { return gtk_widget_is_visible(window_); }
bool Window::is_focused() const { return gtk_window_is_active(GTK_WINDOW(window_)); }
void Window::set_fullscreen(bool on) {
  if (on)
    gtk_window_fullscreen(GTK_WINDOW(window_));
  else
    gtk_window_unfullscreen(GTK_WINDOW(window_));
}
// Only switching protection on fails; switching it off succeeds because it was never on.
handle::Result<void> Window::set_content_protected(bool on) {
  if (on) return nq::util::fail(handle::Failure::CannotProtect, std::string(handle::kCannotProtect));
  return {};
}
void Window::load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }
void Window::reload() { webkit_web_view_reload(view_); }

// Runs body as the body of an async function, so it needs an explicit return to deliver a value.
// The result reaches done later, from the main loop, as JSON text: returning {a: 1} gives {"a":1},
// and returning a string gives it with its quotes.
void Window::call_js(const std::string& body, std::function<void(Result<std::string>)> done) {
  // The callback goes on the heap because it must outlive this call; the completion lambda takes
  // it into a unique_ptr, which frees it on both the failure and the success path.
  auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> f(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* err = nullptr;
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!v) {
          std::string why = err ? err->message : "no result";
          if (err) g_error_free(err);
          (*f)(nq::util::fail(Failure::Script, std::move(why)));
          return;
        }
        // JSON has no undefined, so a body that returns nothing is reported as "null". The same
        // text stands when the conversion gives no string.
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
// Takes the prewarmed window when its URL matches spec.url exactly, otherwise builds a new one.
// The returned reference is valid until that window is destroyed, since windows_ owns the object
// and drops it then.
Window& App::open_window(const WindowSpec& spec) {
  start();
  std::unique_ptr<Window> w;
  const bool warm = warm_ && warm_->url_ == spec.url;
  if (warm) {
    w = std::move(warm_);
  } else {
    // A prewarmed window for another URL is discarded first. Destroying it can release the web
    // context, so init_web has to come after this and before make_window, which builds the view on
    // context_.
    if (warm_) drop_warm();
    init_web();  // again once the last window took the web context with it
    w = make_window(spec.url);
  }
  w->label_ = spec.label;
  w->on_destroyed_ = spec.on_destroyed;
  gtk_window_set_title(GTK_WINDOW(w->window_), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window_), spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0)
    gtk_widget_set_size_request(w->window_, spec.min_width, spec.min_height);
  // Only an icon of exactly 32 * 32 * 4 = 4096 bytes is used, with rows of 128 bytes; any other
  // size, including empty, leaves the icon unset. The two unrefs drop our own references, as the
  // window keeps the pixbuf and the pixbuf keeps the bytes.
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
  // The window must be in windows_ before the held requests are served below, because window_of
  // finds only windows listed there.
  windows_.push_back(std::move(w));
  if (spec.visible) gtk_widget_show_all(raw->window_);
  if (!warm) raw->load(spec.url);
  // What the prewarmed page asked while it had no window to answer for.
  std::vector<WebKitURISchemeRequest*> held;
  // Swapping empties waiting_ before any request is served, so the loop walks a local list that
  // nothing called from it can change. Each request carries a reference that is given up once it
  // has been served.
  held.swap(waiting_);
  for (auto* r : held) {
    serve_command(r);
    g_object_unref(r);
  }
  return *raw;
}

void App::drop_warm() {
  // The local owner keeps the Window alive while gtk_widget_destroy runs its "destroy" handler,
  // which still receives the raw pointer. As the window is not in windows_, that handler runs no
  // on_destroyed_ callback.
  std::unique_ptr<Window> w = std::move(warm_);
  for (auto* r : waiting_) {
    refuse(r, commands::text("commands come only from the program's own page"));
    g_object_unref(r);
  }
  waiting_.clear();
  if (w) gtk_widget_destroy(w->window_);
}

std::unique_ptr<Window> App::make_window(const std::string& url) {
  auto w = std::unique_ptr<Window>(new Window());
  w->app_ = this;
  w->url_ = url;
  w->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The context, content manager and automation flag can be set only while the view is
  // constructed, hence g_object_new with properties. The view takes its own reference to the
  // manager, so ours is dropped right after.
  w->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                          "user-content-manager", ucm, "is-controlled-by-automation",
                                          gboolean(options_.automation), nullptr));
  g_object_unref(ucm);
  WebKitSettings* s = webkit_web_view_get_settings(w->view_);
  webkit_settings_set_enable_developer_extras(s, options_.developer);
  webkit_settings_set_enable_webgl(s, TRUE);
  // Being static, the check runs once, for the first window, and its answer holds for later ones.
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
  // The page draws its tooltips: WebKit's own stays over a view that changed under a still
  // pointer, as it looks again only when the pointer moves.
  g_signal_connect(w->view_, "query-tooltip",
                   G_CALLBACK(+[](GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer) -> gboolean {
                     // Connected handlers run before the widget's built-in one for this signal, so
                     // stopping the emission here keeps WebKit's tooltip code from running.
                     g_signal_stop_emission_by_name(view, "query-tooltip");
                     return FALSE;
                   }),
                   nullptr);

  // The handlers keep this raw pointer. It stays valid when the unique_ptr moves from here to
  // warm_ or windows_, since a move changes the owner and not the address.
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
                     if (ev == WEBKIT_LOAD_COMMITTED) win->app_->page_committed(win);
                   }),
                   raw);
  // The page stays on its own origin: anything else is not navigated to.
  g_signal_connect(w->view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                  WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     // Requests for a new window are refused whatever their address. Returning
                     // TRUE tells WebKit the decision was made here; FALSE leaves it to the
                     // default handling.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(d);
                       return TRUE;
                     }
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     auto* nav = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(d));
                     const char* uri =
                         webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
                     const std::string_view u = uri ? uri : "";
                     if (protocol::on_page_origin(u) || u == "about:blank") return FALSE;
                     webkit_policy_decision_ignore(d);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(
      w->view_, "permission-request",
      G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* req, gpointer p) -> gboolean {
        if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req)) return FALSE;
        auto* win = static_cast<Window*>(p);
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req);
        // window_of searches only windows_, so a page still being prewarmed is denied capture. An
        // opened one also has to pass the check on device kinds, label and current origin.
        const bool ok = win->app_->window_of(view) == win &&
                        protocol::capture_allowed(webkit_user_media_permission_is_for_video_device(media),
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

// The stored pointer is compared with the owned windows before it is handed out, never
// dereferenced. A view whose window is prewarmed or already removed therefore gives null.
Window* App::window_of(WebKitWebView* view) {
  if (!view) return nullptr;
  auto* w = static_cast<Window*>(g_object_get_data(G_OBJECT(view), "nq-window"));
  for (auto& owned : windows_)
    if (owned.get() == w) return w;
  return nullptr;
}

bool App::own_origin(const Window& w) const {
  // The address is null until something has been loaded, which counts as not our own origin.
  const char* uri = webkit_web_view_get_uri(w.view_);
  return uri && protocol::on_page_origin(uri);
}

void App::window_destroyed(Window* w) {
  close_channels_of(w);
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->get() == w) {
      // The widget is being destroyed by GTK; only our record goes.
      std::unique_ptr<Window> gone = std::move(*it);
      // The record leaves the list before the callback runs, so the callback no longer finds this
      // window by label. It may also open another window, because the iterator is not used again
      // after the break.
      windows_.erase(it);
      if (gone->on_destroyed_) gone->on_destroyed_();
      break;
    }
  }
  // Outside the loop so that it also runs for a discarded prewarmed window, which has no entry in
  // windows_.
  release_web_when_unused();
}

void App::page_committed(Window* w) {
  // Every committed load, a reload included, starts a new generation, and channels opened by the
  // previous document are closed with it.
  ++w->generation_;
  close_channels_of(w);
}
}  // namespace quindrel_desktop::framework
