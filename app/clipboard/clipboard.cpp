/*
 * Puts a secret on the CLIPBOARD selection and takes it off again after kClearAfter. The
 * copy_secret coroutine sends put() to the main thread from a blocking job; GTK then holds a
 * reference to the buffer, which serve() reads on request and lost() gives up. A second, detached
 * coroutine sleeps and sends clear_if_held() the same way. Each buffer's owned flag links the two:
 * put() sets it, lost() drops it, and the clearing leaves the selection alone once it is false.
 */
#include "app/clipboard/clipboard.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <mutex>

#include "app/lock/main_thread.h"
#include "util/secret_bytes.h"

namespace quindrel_desktop::clipboard {
namespace {

namespace fw = quindrel_desktop::framework;
namespace command = quindrel_desktop::commands;
using command::Json;
using command::Outcome;

// GTK passes the matched target's number back to serve(), which tells text from hint by it.
enum Info : guint { kText = 1, kHint = 2 };

// Guards both g_keep and g_kept.
std::mutex g_keep_mu;
bool g_keep = false;
std::vector<std::shared_ptr<const Held>> g_kept;

void serve(GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
  auto& held = **static_cast<std::shared_ptr<Held>*>(data);
  if (info == kHint) {
    // Format 8 means byte units; 6 is the length of "secret" without its terminator and must
    // change together with kHintValue.
    gtk_selection_data_set(sel, gdk_atom_intern_static_string(kHintTarget), 8,
                           reinterpret_cast<const guchar*>(kHintValue), 6);
    return;
  }
  const std::string_view t = held.text();
  // The length is passed because the buffer has no terminating zero; kMaxSecret keeps it far
  // within gint.
  gtk_selection_data_set_text(sel, t.data(), static_cast<gint>(t.size()));
}

// The selection is no longer ours with this text (taken over, replaced or cleared).
void lost(GtkClipboard*, gpointer data) {
  auto* ref = static_cast<std::shared_ptr<Held>*>(data);
  (*ref)->owned = false;
  (*ref)->wipe();
  // Frees the reference put() allocated. The wipe comes first, since a sleeping check may keep the
  // buffer itself alive.
  delete ref;
}

}  // namespace

Held::~Held() { nq::util::wipe(bytes_.data(), bytes_.size()); }

// Zeroes the bytes but keeps the size, so zeroed() can still inspect them and a repeated wipe does
// no harm.
void Held::wipe() { nq::util::wipe(bytes_.data(), bytes_.size()); }

bool Held::zeroed() const {
  // An empty buffer counts as zeroed.
  return std::all_of(bytes_.begin(), bytes_.end(), [](char c) { return c == 0; });
}

Result<void> put(std::shared_ptr<Held> held) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nq::util::fail(Failure::NoDisplay, std::string(kNoDisplay));
  GtkClipboard* cb = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  static const GtkTargetEntry targets[] = {
      {const_cast<gchar*>("UTF8_STRING"), 0, kText},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, kText},
      {const_cast<gchar*>("STRING"), 0, kText},
      {const_cast<gchar*>("TEXT"), 0, kText},
      {const_cast<gchar*>(kHintTarget), 0, kHint},
  };
  // GTK carries only a raw pointer, so the shared ownership sits in a heap object until lost()
  // runs.
  auto* ref = new std::shared_ptr<Held>(held);
  // Never gtk_clipboard_set_text, whose copy we could not wipe, and never a store at exit.
  if (!gtk_clipboard_set_with_data(cb, targets, G_N_ELEMENTS(targets), serve, lost, ref)) {
    // After a refusal GTK calls neither callback, so the reference has to be freed here.
    delete ref;
    return nq::util::fail(Failure::Refused, "the clipboard could not be taken");
  }
  held->owned = true;
  return {};
}

void clear_if_held(Held& held) {
  // If the selection has passed to another owner, clearing it would destroy their text; only our
  // buffer is wiped then.
  if (held.owned) {
    if (GdkDisplay* display = gdk_display_get_default())
      gtk_clipboard_clear(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD));
  }
  held.wipe();
}

namespace {

NQ_ARGS(Secret, (std::string, text));

}  // namespace

void register_commands(fw::App& app) {
  app.dispatcher().add(
      {.name = "copy_secret",
       .entry = command::async([&app](
                                   const Secret& a, std::shared_ptr<const command::Request>,
                                   quindrel_desktop::handle::Handle&) -> asio::awaitable<Outcome> {
         const std::string& text = a.text;
         // Counted in bytes: 65536 pass, 65537 are refused before a buffer is made.
         if (text.size() > kMaxSecret) co_return std::unexpected(command::text(kTooLong));
         auto held = std::make_shared<Held>(text);
         {
           std::lock_guard l(g_keep_mu);
           if (g_keep) g_kept.push_back(held);
         }
         const lock::Post post = [&app](std::function<void()> f) { app.post(std::move(f)); };
         struct Job {
           const lock::Post* post;
           std::shared_ptr<Held>* held;
         };
         // The job holds only pointers to these locals, so post and held must outlive it.
         const Job job{&post, &held};
         Result<void> put_out;
         try {
           put_out = co_await app.runtime().blocking([job] {
             auto h = *job.held;
             auto done = lock::on_main<Result<void>>(*job.post, [h] { return put(h); });
             // No value means put() never ran; otherwise the inner result is put()'s own.
             if (!done) return Result<void>(nq::util::fail(Failure::Ended, "the main loop has ended"));
             return *done;
           });
         } catch (const std::exception& e) {
           put_out = nq::util::fail(Failure::Refused, std::string("the blocking job failed: ") + e.what());
         }
         if (!put_out) {
           // No clearing check is started on this path, so the buffer is wiped here.
           held->wipe();
           co_return std::unexpected(command::text(put_out.error().detail));
         }
         // Each copy has its own check; earlier ones are left to run.
         app.runtime()
             .spawn([](fw::App& app, std::shared_ptr<Held> held) -> asio::awaitable<void> {
               // Cancelled at exit, the copy is wiped all the same.
               struct Wipe {
                 Held* h;
                 ~Wipe() { h->wipe(); }
               } wipe_at_end{held.get()};
               // The wait starts only after put() has succeeded.
               co_await app.runtime().sleep(kClearAfter);
               const lock::Post post = [&app](std::function<void()> f) { app.post(std::move(f)); };
               const lock::Post* p = &post;
               Held* h = held.get();
               // A failure here has nobody to go to; wipe_at_end still zeroes the buffer.
               try {
                 co_await app.runtime().blocking([p, h] {
                   lock::on_main<bool>(*p, [h] {
                     clear_if_held(*h);
                     return true;
                   });
                   return true;
                 });
               } catch (...) {
               }
             }(app, held))
             .detach();
         co_return Json(nullptr);
       })});
}

namespace testing {
void keep(bool on) {
  std::lock_guard l(g_keep_mu);
  g_keep = on;
  if (!on) g_kept.clear();
}
// Returns a copy of the list, so each buffer in it gains one reference while the caller holds it.
std::vector<std::shared_ptr<const Held>> kept() {
  std::lock_guard l(g_keep_mu);
  return g_kept;
}
}  // namespace testing

}  // namespace quindrel_desktop::clipboard
