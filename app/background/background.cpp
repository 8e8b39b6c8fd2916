/*
 * Runs the main window and the tray icon around state that prepare registers with the app. show
 * raises the existing window or builds one and wires its signals, and tell passes each change of
 * visibility to the hook in Shell. When the window is destroyed, its callback decides between
 * quitting, staying in the tray and doing nothing because remake is about to open another. The
 * registered commands let the page read this state, change the language and switch full screen.
 */
#include "app/background/background.h"

#include <gtk/gtk.h>

#include "app/autostart/autostart.h"
#include "app/background/desktop_note.h"
#include "app/background/light.h"
#include "app/crash/crash.h"
#include "app/words/words.h"

namespace quindrel_desktop::background {

namespace command = quindrel_desktop::commands;

namespace {
// Does nothing until the hook is filled in, so a window may open before the engine is wired.
void tell(fw::App& app, WindowSeen what) {
  auto shell = app.state<Shell>();
  if (shell && shell->seen) shell->seen(what);
}
}  // namespace

std::shared_ptr<Shell> prepare(fw::App& app, std::span<const uint8_t> icon_rgba) {
  auto shell = std::make_shared<Shell>();
  shell->icon_rgba = icon_rgba;
  // The lambdas keep a reference to the app, which therefore has to outlive the page watch. remake
  // is handed over as the recovery step.
  shell->watch = [](fw::App& a, fw::Window& w) {
    crash::watch_page(
        w.web_view(), [&a](std::function<void()> f) { a.post(std::move(f)); }, [&a] { remake(a); });
  };
  // tray, show and the commands look these objects up by type later. tray fails with NotPrepared
  // if they are missing.
  app.manage(shell);
  app.manage(std::make_shared<TrayItems>());
  app.manage(std::make_shared<OpenedView>());
  return shell;
}

bool window_open(fw::App& app) { return app.window(kMainWindow) != nullptr; }

void quit(fw::App& app) {
  auto shell = app.state<Shell>();
  // The hang-up comes first because exit ends the run.
  if (shell && shell->hang_up) shell->hang_up();
  app.exit(0);
}

void show(fw::App& app) {
  // An existing window is only raised, so calling show repeatedly never makes a second one.
  if (fw::Window* w = app.window(kMainWindow)) {
    w->unminimize();
    w->present();
    w->focus();
    return;
  }
  auto shell = app.state<Shell>();
  fw::WindowSpec spec;
  spec.label = std::string(kMainWindow);
  spec.title = std::string(kTitle);
  spec.width = kWidth;
  spec.height = kHeight;
  spec.min_width = kMinWidth;
  spec.min_height = kMinHeight;
  if (shell) spec.icon_rgba = shell->icon_rgba;
  // With no tray host nothing could bring the window back or quit, so closing it quits.
  spec.on_destroyed = [&app] {
    // Told before any of the returns below, so the hook hears that the page is gone even when the
    // window is being remade or the program quits.
    tell(app, WindowSeen::Gone);
    auto s = app.state<Shell>();
    // remake opens the next window itself; quitting here would end the program halfway through.
    if (s && s->remaking) return;
    if (!s || !s->tray || !s->tray->host_present()) {
      quit(app);
      return;
    }
    lighten_soon(app);  // on in the tray: what only the window used goes back
  };
  fw::Window* w = nullptr;
  try {
    w = &app.open_window(spec);
  } catch (...) {
    return;  // the next show tries again
  }
  // The watch is an extra: if subscribing throws, the window stays open without it.
  if (shell && shell->watch) {
    try {
      shell->watch(app, *w);
    } catch (...) {
    }
  }
  // A conversation is on screen only while the window is.
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(w->web_view()));
  // The handlers get the app as a plain pointer, since a lambda converted to a C callback can't
  // capture anything.
  g_signal_connect(top, "show", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     tell(*static_cast<fw::App*>(p), WindowSeen::Shown);
                   }),
                   &app);
  g_signal_connect(top, "hide", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     tell(*static_cast<fw::App*>(p), WindowSeen::Hidden);
                   }),
                   &app);
  // The window may already have become visible before the handlers were connected, so its present
  // state is reported once by hand.
  tell(app, gtk_widget_get_visible(top) ? WindowSeen::Shown : WindowSeen::Hidden);
  (void)w->set_content_protected(app.settings().current().screen_security);
  w->focus();
}

void remake(fw::App& app) {
  auto shell = app.state<Shell>();
  if (fw::Window* w = app.window(kMainWindow)) {
    // The flag is up only during destroy, so it shields on_destroyed only when that runs inside
    // the call. It is lowered before show, so closing the new window counts as an ordinary close
    // again.
    if (shell) shell->remaking = true;
    w->destroy();
    if (shell) shell->remaking = false;
  }
  // Also reached when there was no window, in which case remake is the same as show.
  show(app);
}

void show_soon(fw::App& app) {
  app.post([&app] { show(app); });
}

bool hidden_start(std::span<const std::string> args) {
  for (const auto& a : args)
    if (a == "--hidden") return true;
  return false;
}

bool hidden_start(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The program's own name in argv[0] is compared too, which is harmless unless it is exactly
  // "--hidden".
  return hidden_start(std::span<const std::string>(args));
}

Result<void> tray(fw::App& app) {
  auto shell = app.state<Shell>();
  auto items = app.state<TrayItems>();
  if (!shell || !items) return nq::util::fail(Failure::NotPrepared, "the shell was not prepared");
  TrayOptions o;
  o.id = "main";
  o.title = std::string(kTitle);
  o.tooltip = std::string(kTitle);
  o.icon_rgba = shell->icon_rgba;
  // The ids "open" and "quit" have to agree with on_menu below and with the defaults in TrayItems,
  // which window_language uses to find the items again.
  o.menu = {
      {"open", words::t("desktop_tray_open")}, {"", ""}, {"quit", words::t("desktop_tray_quit")}};
  o.on_activate = [&app] { show(app); };
  o.on_menu = [&app](std::string_view id) {
    if (id == "open")
      show(app);
    else if (id == "quit")
      quit(app);
  };
  auto t = Tray::create(std::move(o));
  // On failure shell->tray stays as it was; while it is null, closing the window quits the
  // program.
  if (!t) return std::unexpected(t.error());
  shell->tray = std::move(*t);
  // A borrowed pointer: Shell owns the tray, so it must not be replaced without updating this one.
  items->tray = shell->tray.get();
  return {};
}

void window_language(fw::App& app, std::string_view lang) {
  const auto dir = app.data_dir();
  if (dir.empty()) return;
  // The language is switched first, because the labels below are looked up in the language now in
  // force. A refused code leaves them alone.
  if (!words::set(dir, lang)) return;
  auto items = app.state<TrayItems>();
  if (!items || !items->tray) return;
  items->tray->set_label(items->open, words::t("desktop_tray_open"));
  items->tray->set_label(items->quit, words::t("desktop_tray_quit"));
}

command::Json shell_json(bool tray_host, bool from_build_tree) {
  return command::Json{{"trayHost", tray_host},
                       {"startAtLogin", from_build_tree ? "buildTree" : "available"}};
}

namespace {

NQ_ARGS(Language, (std::string, lang));

}  // namespace

void register_commands(fw::App& app) {
  // What the Settings screen says of the tray and of start at login.
  app.dispatcher().add({.name = "desktop_shell",
                        .entry = command::SyncEntry(
                            [&app](const command::Request&, quindrel_desktop::handle::Handle&) {
                              // Looked up on every request, so the answer follows a tray made
                              // later or a host that comes or goes.
                              auto shell = app.state<Shell>();
                              const bool host = shell && shell->tray && shell->tray->host_present();
                              return command::Outcome(shell_json(
                                  host, autostart::from_build_tree(autostart::program_path())));
                            })});
  // The view a notification's click asked for, taken once by the page.
  app.dispatcher().add({.name = "take_opened_view",
                        .entry = command::SyncEntry(
                            [&app](const command::Request&, quindrel_desktop::handle::Handle&) {
                              // Without the registered state the page gets null.
                              auto view = app.state<OpenedView>();
                              return command::Outcome(view ? view->take() : command::Json(nullptr));
                            })});
  app.dispatcher().add({.name = "window_language",
                        .while_locked = true,
                        .entry = command::sync([&app](const Language& a, const command::Request&,
                                                      quindrel_desktop::handle::Handle&) {
                          window_language(app, a.lang);
                          return command::Outcome(nullptr);
                        })});
  // The framework's own commands are taken whatever the lock: the permission table decides.
  app.dispatcher().add({.name = "plugin:window|set_fullscreen",
                        .while_locked = true,
                        .entry = fw::on_window([](const command::Request& r, fw::Window& on) {
                          // A request from another window is answered with null and changes
                          // nothing.
                          if (on.label() != kMainWindow) return command::Outcome(nullptr);
                          const auto* j = std::get_if<command::Json>(&r.body);
                          // A body that isn't a JSON object, or has no "value", counts as false
                          // and so leaves full screen.
                          const bool full = j && j->is_object() && j->value("value", false);
                          on.set_fullscreen(full);
                          return command::Outcome(nullptr);
                        })});
}

}  // namespace quindrel_desktop::background
