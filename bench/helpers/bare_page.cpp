// The start-up bench's reference: the least a WebKitGTK window costs to show a page on this
// machine. One window titled as the program's, at its size, with the web process sandboxed
// and GL set up as the program does, showing a small static page from a custom scheme.
// Nothing of Quindrel is linked, so the program's start is read against it. With --print it
// writes its page out instead. With QUINDREL_START_STAMPS set it writes its steps as the
// program does, for bench/desktop_start.sh to set beside the program's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset='utf-8'><title>Quindrel</title></head>"
    "<body style='margin:0;font:15px sans-serif;background:#f4f5f8;color:#1d2230'>"
    "<div style='display:flex;height:100vh'>"
    "<nav style='width:300px;background:#fff;border-right:1px solid #dde;padding:16px'>"
    "<h2 style='color:#3b5bdb'>Chats</h2><p>Ann Lee</p><p style='color:#c92a2a'>Bo Chen</p>"
    "<p style='color:#2b8a3e'>Cy Park</p></nav>"
    "<main style='flex:1;padding:24px'><h1>Welcome</h1>"
    "<p style='color:#e67700'>Pick a conversation to start.</p></main></div></body></html>";

void stamp(const char* step) {
  static const bool on = std::getenv("QUINDREL_START_STAMPS") != nullptr;
  if (!on) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::fprintf(stderr, "quindrel-stamp %s %lld\n", step,
               static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
}

void serve(WebKitURISchemeRequest* req, gpointer) {
  stamp("asked /");
  GInputStream* s = g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
  webkit_uri_scheme_request_finish(req, s, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(s);
}

// As the program: no GPU render node means GTK opens the display without its GL.
bool gpu() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().starts_with("renderD")) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The page itself, for the same page shown in another browser.
  if (argc > 1 && std::strcmp(argv[1], "--print") == 0) {
    std::fputs(kPage, stdout);
    return 0;
  }
  stamp("main");
  const bool software = !gpu();
  if (software) setenv("GDK_GL", "disable", 0);
  gtk_init(&argc, &argv);
  if (software) unsetenv("GDK_GL");
  stamp("display-open");
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quindrel");
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  if (software)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bare://localhost/");
  stamp("loading");
  gtk_widget_show_all(window);
  stamp("shown");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}
