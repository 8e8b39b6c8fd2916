/*
 * Starts desktop applications through GIO on a link, a file or a settings panel. open sorts its
 * target first: an absolute path goes by its content type, and the rest by URL scheme, of which
 * only https, http and mailto pass. Both ways, like open_sound_settings, end in launch, which
 * reports whether the start succeeded. The two commands registered at the end wrap core_info and
 * open_sound_settings.
 */
#include "app/external/external.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include "nq/nq.h"

namespace quindrel_desktop::external {
namespace {

namespace command = quindrel_desktop::commands;

// Starts `app` on `uri` (or on nothing) with its streams on /dev/null. GLib spawns through
// an intermediate child unless told to leave the reaping to us, so no zombie stays.
bool launch(GAppInfo* app, const char* uri) {
  // Callers hand on a failed lookup as null, so the check is made once here.
  if (!app) return false;
  // The list borrows uri: g_list_free frees the nodes and not the string.
  GList* uris = uri ? g_list_append(nullptr, const_cast<char*>(uri)) : nullptr;
  bool ok = false;
  GError* err = nullptr;
  if (G_IS_DESKTOP_APP_INFO(app)) {
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ok = null_in >= 0 && null_out >= 0 &&
         g_desktop_app_info_launch_uris_as_manager_with_fds(
             G_DESKTOP_APP_INFO(app), uris, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
             nullptr, null_in, null_out, null_out, &err);
    // The launched program has its own copies; these are closed whether or not the launch worked,
    // or each call would leak two descriptors.
    if (null_in >= 0) ::close(null_in);
    if (null_out >= 0) ::close(null_out);
  }
  g_clear_error(&err);
  g_list_free(uris);
  return ok;
}

std::string scheme_of(std::string_view t) {
  const auto colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string s;
  for (char c : t.substr(0, colon)) {
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    s += g_ascii_tolower(c);
  }
  return s;
}

}  // namespace

bool open(std::string_view target) {
  // C strings end at a NUL, so a target with one inside would be opened as something shorter than
  // what was asked.
  if (target.empty() || target.find('\0') != std::string_view::npos) return false;
  const std::string t(target);
  if (t.front() == '/') {
    GFile* file = g_file_new_for_path(t.c_str());
    GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                        G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
    bool ok = false;
    if (info) {
      // type belongs to info, which is therefore released only after the lookup and the launch.
      const char* type = g_file_info_get_content_type(info);
      GAppInfo* app = type ? g_app_info_get_default_for_type(type, FALSE) : nullptr;
      char* uri = g_file_get_uri(file);
      ok = launch(app, uri);
      g_free(uri);
      if (app) g_object_unref(app);
      g_object_unref(info);
    }
    g_object_unref(file);
    return ok;
  }
  // Only the links the program shows: a page's request cannot reach other handlers.
  const std::string scheme = scheme_of(t);
  if (scheme != "https" && scheme != "http" && scheme != "mailto") return false;
  GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme.c_str());
  const bool ok = launch(app, t.c_str());
  if (app) g_object_unref(app);
  return ok;
}

bool open_sound_settings() {
  for (auto id : kSoundPanels) {
    GDesktopAppInfo* app = g_desktop_app_info_new(std::string(id).c_str());
    // Not installed: try the next. A panel that is installed but fails to start also falls through
    // to the next one.
    if (!app) continue;
    const bool ok = launch(G_APP_INFO(app), nullptr);
    g_object_unref(app);
    if (ok) return true;
  }
  return false;
}

command::Json core_info(const std::string& version) {
  return command::Json{{"apiVersion", nq::api_version()},
                       {"crypto", nq::crypto_description()},
                       {"version", version}};
}

void register_commands(quindrel_desktop::commands::Dispatcher& d, std::string version) {
  d.add({.name = "core_info",
         .while_locked = true,
         .entry = command::SyncEntry(
             [version](const command::Request&, quindrel_desktop::handle::Handle&) {
               return command::Outcome(core_info(version));
             })});
  d.add(
      {.name = "open_sound_settings",
       .entry = command::SyncEntry([](const command::Request&, quindrel_desktop::handle::Handle&) {
         return command::Outcome(command::Json(open_sound_settings()));
       })});
}

}  // namespace quindrel_desktop::external
