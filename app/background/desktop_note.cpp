/*
 * Turns a Note into a GNotification, sends it through the GApplication and routes clicks back to
 * callbacks. send_note builds the object with make_notification and files it under note_id, so two
 * notes with equal ids share one slot. Actions are named with the "app." prefix on the
 * notification but registered without it in add_note_actions, and the two sides must agree on name
 * and target type. OpenedView stands apart: a locked slot for one pending view.
 */
#include "app/background/desktop_note.h"

#include "app/words/words.h"

namespace quindrel_desktop::background {

namespace fs = std::filesystem;
using Json = quindrel_desktop::handle::Json;

std::string note_id(const Note& n) {
  switch (n.of) {
    case Note::Of::Message:
      return "chat-" + n.key;
    case Note::Of::MissedCall:
      return "missed-" + n.key;
    case Note::Of::RingingCall:
      return "ringing";
    case Note::Of::Page:
      break;
  }
  return "page";
}

// Returns a new reference, which the caller must unref after sending.
GNotification* make_notification(const Note& n, const fs::path& icon) {
  GNotification* g = g_notification_new(n.title.c_str());
  g_notification_set_body(g, n.body.c_str());
  if (!icon.empty()) {
    GFile* file = g_file_new_for_path(icon.c_str());
    GIcon* i = g_file_icon_new(file);
    g_notification_set_icon(g, i);
    // The notification holds its own reference to the icon, and the icon one to the file, so both
    // local ones are dropped.
    g_object_unref(i);
    g_object_unref(file);
  }
  const std::string prefix = "app.";
  switch (n.of) {
    case Note::Of::Message:
      // The "s" target must match the string type kOpenChat is registered with, or the click would
      // not activate it.
      g_notification_set_default_action_and_target(g, (prefix + kOpenChat).c_str(), "s",
                                                   n.key.c_str());
      break;
    case Note::Of::MissedCall:
      g_notification_set_default_action(g, (prefix + kOpenCalls).c_str());
      break;
    case Note::Of::RingingCall:
      g_notification_set_priority(g, G_NOTIFICATION_PRIORITY_URGENT);
      g_notification_set_default_action(g, (prefix + kShowWindow).c_str());
      g_notification_add_button(g, words::t("notif_answer").c_str(), (prefix + kAnswerCall).c_str());
      g_notification_add_button(g, words::t("notif_decline").c_str(),
                                (prefix + kDeclineCall).c_str());
      break;
    case Note::Of::Page:
      g_notification_set_default_action(g, (prefix + kShowWindow).c_str());
      break;
  }
  return g;
}

bool send_note(GApplication* app, const Note& n, const fs::path& icon) {
  if (!app || !g_application_get_is_registered(app) || !g_application_get_dbus_connection(app))
    return false;
  // The call is over: it no longer rings.
  if (n.of == Note::Of::MissedCall) g_application_withdraw_notification(app, "ringing");
  GNotification* g = make_notification(n, icon);
  g_application_send_notification(app, note_id(n).c_str(), g);
  g_object_unref(g);
  return true;
}

fs::path icon_beside(const fs::path& exe) {
  std::error_code ec;
  const fs::path bin = exe.parent_path();
  // The installed path comes first: /usr/bin/x gives /usr/bin/../share/icons/..., normalized to
  // /usr/share/icons/.... The error_code overload makes an unreadable path count as absent instead
  // of throwing.
  for (const fs::path& p : {bin / ".." / "share" / "icons" / "hicolor" / "128x128" / "apps" /
                                "com.quindrel.desktop.png",
                            bin / "app_page_icons" / "128.png"})
    if (fs::is_regular_file(p, ec)) return p.lexically_normal();
  return {};
}

namespace {

void add(GApplication* app, const char* name, const GVariantType* type,
         std::function<void(GVariant*)> run) {
  GSimpleAction* a = g_simple_action_new(name, type);
  // The handler outlives this call, so the function sits on the heap; the closure's destroy notify
  // deletes it when the signal connection goes away.
  auto* f = new std::function<void(GVariant*)>(std::move(run));
  g_signal_connect_data(
      a, "activate",
      G_CALLBACK(+[](GSimpleAction*, GVariant* target, gpointer p) {
        (*static_cast<std::function<void(GVariant*)>*>(p))(target);
      }),
      f, +[](gpointer p, GClosure*) { delete static_cast<std::function<void(GVariant*)>*>(p); },
      GConnectFlags(0));
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(a));
  g_object_unref(a);
}

}  // namespace

// Each lambda shares ownership of actions and checks its callback at click time, so an unset one
// makes the click do nothing.
void add_note_actions(GApplication* app, std::shared_ptr<NoteActions> actions) {
  if (!app || !actions) return;
  add(app, kOpenChat, G_VARIANT_TYPE_STRING, [actions](GVariant* target) {
    if (target && actions->open_chat) actions->open_chat(g_variant_get_string(target, nullptr));
  });
  add(app, kOpenCalls, nullptr, [actions](GVariant*) {
    if (actions->open_calls) actions->open_calls();
  });
  add(app, kShowWindow, nullptr, [actions](GVariant*) {
    if (actions->show_window) actions->show_window();
  });
  add(app, kAnswerCall, nullptr, [actions](GVariant*) {
    if (actions->answer) actions->answer();
  });
  add(app, kDeclineCall, nullptr, [actions](GVariant*) {
    if (actions->decline) actions->decline();
  });
}

// Overwrites a view not yet taken: only the latest is kept.
void OpenedView::keep(Json view) {
  std::lock_guard lock(mu_);
  view_ = std::move(view);
}

Json OpenedView::take() {
  std::lock_guard lock(mu_);
  Json v = std::move(view_);
  // Emptied under the same lock, so a view is handed out once.
  view_ = nullptr;
  return v;
}

}  // namespace quindrel_desktop::background
