/*
 * Turns chat events into desktop notifications. The operations missed, ringing and announce ask
 * the NotifyHooks about the window, and missed and announce pass the JSON on to missed_note and
 * announce_note, which decide without side effects. A resulting Note goes to the show hook;
 * notify_hooks wires that hook to send_note, while show_note speaks to the session bus directly.
 * The page reaches the same send_note through the commands registered at the end. An absent hook
 * is skipped, not called.
 */
#include "app/background/notify.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "app/background/background.h"
#include "app/background/desktop_note.h"
#include "app/words/words.h"

namespace quindrel_desktop::background {

using Json = quindrel_desktop::handle::Json;

namespace {

// An absent member and one of another type both read as the empty string, so callers compare at
// once: a "kind" of 3 gives "" and matches no kind.
std::string str(const Json& j, const char* member) {
  auto it = j.find(member);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// True for a JSON true alone; an absent member, the number 1 and the string "true" all count as
// false.
bool flag(const Json& j, const char* member) {
  auto it = j.find(member);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
// A conversation key as the page names one: letters and digits, bounded.
bool plausible_key(std::string_view k) {
  // The empty key is refused too, which is how page options without a "chat" fall through to the
  // next kind. The cast matters because isalnum is undefined for a negative char.
  return !k.empty() && k.size() <= 128 &&
         std::all_of(k.begin(), k.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}
// Zero stands for an absent member, a string or a fraction such as 1.5. announce_note then treats
// the text as one that does not disappear.
int64_t number(const Json& j, const char* member) {
  auto it = j.find(member);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

// Decides by the wording of the call line: three exact texts count as missed, and another one,
// such as "Declined call", gives no note. They are compared literally and are separate from the
// translated texts that words::t puts into the note.
std::optional<Note> missed_note(const quindrel::settings::Settings& s, const Json& line,
                                bool visible_and_focused, const std::optional<std::string>& name) {
  // is_object is tested first, so the members are looked up in an object. The user's own calls and
  // lines of other kinds end here.
  if (!line.is_object() || flag(line, "mine") || str(line, "kind") != "CALL") return std::nullopt;
  if (visible_and_focused) return std::nullopt;
  const std::string text = str(line, "text");
  if (text != "Missed call" && text != "Missed call while busy" &&
      text != "Missed call (silenced)")
    return std::nullopt;
  Note n;
  n.of = Note::Of::MissedCall;
  n.title = words::t("notif_missed_title");
  // The app lock withholds the name. With the lock on, or without a name, the body repeats the
  // title: "Missed call" twice instead of "Missed call from Alice".
  n.body = name && !s.app_lock ? words::t("notif_missed_from", *name) : n.title;
  return n;
}

// One change gives at most one note, however many lines it carries. `name` is a function so that
// the contact is looked up late, once a preview is known to be allowed.
std::optional<Note> announce_note(const quindrel::settings::Settings& s, const Json& change,
                                  const std::function<std::optional<std::string>()>& name) {
  if (!change.is_object() || !flag(change, "news")) return std::nullopt;
  auto it = change.find("changed");
  if (it == change.end() || !it->is_array()) return std::nullopt;
  const Json* line = nullptr;
  // Searched from the end, so the last fitting line is the one shown: with a TEXT followed by a
  // TIMER, the TIMER is passed over and the TEXT is taken.
  for (auto l = it->rbegin(); l != it->rend(); ++l) {
    if (!l->is_object() || flag(*l, "mine")) continue;
    const std::string k = str(*l, "kind");
    if (k == "TEXT" || k == "IMAGE" || k == "FILE" || k == "LOCATION") {
      line = &*l;
      break;
    }
  }
  if (!line) return std::nullopt;
  Note n;
  n.of = Note::Of::Message;
  n.key = str(change, "key");
  // Returns before `name` is called, so neither the sender nor the text gets into the note. The
  // key is already set and still tells which conversation it belongs to.
  if (!s.message_preview || s.app_lock) {
    n.title = words::t("notif_message_title");
    n.body = words::t("notif_message_text");
    return n;
  }
  // An empty function and an unknown contact end alike: the title is the general one, while the
  // body still shows the preview.
  auto who = name ? name() : std::nullopt;
  n.title = who ? *who : words::t("notif_message_title");
  const std::string k = str(*line, "kind");
  // Pictures, files and places get a fixed label, so a file's own text, such as "v.ogg", is not
  // shown. A text with ttlSec 0 or none appears in full; one with ttlSec 30 reaches the last
  // branch.
  if (k == "IMAGE") n.body = words::t("home_photo_preview");
  else if (k == "FILE") n.body = words::t("home_file_preview");
  else if (k == "LOCATION") n.body = words::t("home_location_preview");
  else if (number(*line, "ttlSec") <= 0) n.body = str(*line, "text");
  else n.body = words::t("notif_message_title");  // a disappearing text never shows
  return n;
}

// Unlike ringing and announce, this goes on while a window exists, since that window may be hidden
// or lack the focus.
void missed(quindrel_desktop::handle::Handle& app, const NotifyHooks& h, std::string_view key,
            const Json& line) {
  const bool seen = h.main_exists && h.main_exists() && h.visible_and_focused &&
                    h.visible_and_focused();
  auto name = h.name_of ? h.name_of(key) : std::nullopt;
  if (auto n = missed_note(app.settings().current(), line, seen, name); n && h.show) {
    // missed_note sees just the line, which is why the conversation is filled in here.
    n->key = std::string(key);
    h.show(*n);
  }
}

// With a window present nothing is done here. Otherwise the window is asked for before the note is
// shown, and the note names neither the caller nor a conversation.
void ringing(quindrel_desktop::handle::Handle&, const NotifyHooks& h) {
  if (h.main_exists && h.main_exists()) return;
  if (h.show_soon) h.show_soon();
  if (h.show)
    h.show({words::t("notif_incoming_title"), words::t("notif_incoming_text"),
            Note::Of::RingingCall, {}});
}

// The mere existence of the window ends this, even if it is hidden; nothing of `change` is read
// then.
void announce(quindrel_desktop::handle::Handle& app, const NotifyHooks& h, const Json& change) {
  if (h.main_exists && h.main_exists()) return;
  // A change that is no object leaves the key empty. That is harmless, since announce_note rejects
  // such a change before it would call the lambda below.
  const std::string key = change.is_object() ? str(change, "key") : std::string();
  auto n = announce_note(app.settings().current(), change,
                         [&] { return h.name_of ? h.name_of(key) : std::nullopt; });
  if (n && h.show) h.show(*n);
}

namespace {

// The caller owns the returned reference and must release it with g_object_unref; null means there
// is no session bus. GDBus shares one connection per process, so calling this again does not
// connect anew.
GDBusConnection* session() {
  GError* err = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (err) g_error_free(err);
  return c;
}

}  // namespace

bool show_note(const Note& n) {
  GDBusConnection* c = session();
  if (!c) return false;
  GVariantBuilder actions, hints;
  // Both builders stay empty: no actions, no hints. g_variant_new ends and clears them when it
  // builds the arguments, so they need no clean-up of their own.
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Asked, never waited for: a notification server that is slow or never answers must not
  // hold the main loop. Its answer (the notification's id) is not needed.
  g_dbus_connection_call(
      c, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Quindrel", 0u, "", n.title.c_str(), n.body.c_str(),
                    &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyLimit, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer) {
        // Finishing the call collects its result, which is then owned here and released. The null
        // error pointer drops a failure, such as a time-out.
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
        if (r) g_variant_unref(r);
      },
      nullptr);
  // The pending call holds its own reference to the connection, so giving up this one does not
  // cancel it.
  g_object_unref(c);
  return true;
}

// Blocks the caller for at most two questions to the bus, each limited to kBusLimit, so about two
// seconds at worst once connected.
bool notifications_available() {
  GDBusConnection* c = session();
  if (!c) return false;
  // The bus itself answers, not the notification server: whether the name has an owner, or
  // else whether the bus can start one.
  auto ask = [c](const char* method, GVariant* args, const GVariantType* type) {
    // A failed or timed-out question gives null, which both callers below take as a no.
    return g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, type,
                                       G_DBUS_CALL_FLAGS_NONE, kBusLimit, nullptr, nullptr);
  };
  bool found = false;
  if (GVariant* r = ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
                        G_VARIANT_TYPE("(b)"))) {
    g_variant_get(r, "(b)", &found);
    g_variant_unref(r);
  }
  if (!found) {
    if (GVariant* r = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
      GVariantIter* names = nullptr;
      g_variant_get(r, "(as)", &names);
      // "&s" lends a pointer into r instead of copying, so the name is not freed and r must last
      // until the loop is over.
      const gchar* name = nullptr;
      while (!found && g_variant_iter_next(names, "&s", &name))
        found = std::string_view(name) == "org.freedesktop.Notifications";
      g_variant_iter_free(names);
      g_variant_unref(r);
    }
  }
  g_object_unref(c);
  return found;
}

NotifyHooks notify_hooks(quindrel_desktop::framework::App& app,
                         std::function<std::optional<std::string>(std::string_view)> name_of,
                         std::filesystem::path icon) {
  // The operations themselves would take an empty function for an unknown contact and go on
  // without names, so the missing wiring is refused here.
  if (!name_of) throw std::invalid_argument("the notifications have no contact names");
  // The hooks keep a reference to `app`, which must outlive them, and their own copy of the icon
  // path.
  NotifyHooks h;
  h.main_exists = [&app] { return window_open(app); };
  h.visible_and_focused = [&app] {
    // Looked up at each call and not kept, because the window can go and be made again while the
    // hooks live on.
    auto* w = app.window(kMainWindow);
    return w && w->is_visible() && w->is_focused();
  };
  h.name_of = std::move(name_of);
  h.show_soon = [&app] { show_soon(app); };
  // Off the main loop's time: GNotification sends without waiting for the server.
  h.show = [&app, icon](const Note& n) {
    (void)send_note(G_APPLICATION(app.gtk_application()), n, icon);
  };
  return h;
}

void register_notification_commands(quindrel_desktop::framework::App& app, std::filesystem::path icon) {
  namespace command = quindrel_desktop::commands;
  // Framework commands: taken whatever the lock, as the permission table allows.
  auto& d = app.dispatcher();
  d.add({.name = "plugin:notification|is_permission_granted",
         .while_locked = true,
         .entry = fw::on_window([](const command::Request&, fw::Window&) -> command::Outcome {
           return Json(notifications_available());
         })});
  // No prompt is shown: the answer follows from whether a notification server can be reached at
  // that moment.
  d.add({.name = "plugin:notification|request_permission",
         .while_locked = true,
         .entry = fw::on_window([](const command::Request&, fw::Window&) -> command::Outcome {
           return Json(notifications_available() ? "granted" : "denied");
         })});
  d.add({.name = "plugin:notification|notify",
         .while_locked = true,
         .entry = fw::on_window(
             [&app, icon](const command::Request& r, fw::Window&) -> command::Outcome {
               Note n;
               // The page's options object, as its notification plug-in sends it.
               const command::Json* opts = std::get_if<command::Json>(&r.body);
               // The options may sit in an "options" member or be the body itself; both forms are
               // read.
               if (opts && opts->is_object() && opts->contains("options"))
                 opts = &(*opts)["options"];
               if (opts && opts->is_object()) {
                 n.title = str(*opts, "title");
                 n.body = str(*opts, "body");
                 // What it is of gives its click: a message opens its conversation, the ringing
                 // call has Answer and Decline.
                 if (const std::string chat = str(*opts, "chat"); plausible_key(chat)) {
                   // A plausible chat key wins over "call" when both are given. With neither, the
                   // note stays Of::Page, its default.
                   n.of = Note::Of::Message;
                   n.key = chat;
                 } else if (str(*opts, "call") == "ringing") {
                   n.of = Note::Of::RingingCall;
                 }
               }
               (void)send_note(G_APPLICATION(app.gtk_application()), n, icon);
               // The page gets null whatever send_note returned.
               return Json(nullptr);
             })});
}

}  // namespace quindrel_desktop::background
