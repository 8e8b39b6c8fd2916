/*
 * Checks the password of the user running the program through PAM, with the work split over two
 * threads. verify drives PAM from a blocking thread; PAM calls back into converse, and
 * ask_password posts the question to the main thread and waits on a future. There the dialog's
 * handlers fulfil the promise through settle. Both sides share one Ask without a lock, because
 * each changing field belongs to one thread and only posted functions and the promise cross over.
 * One dialog can serve several tries, and verify posts its close at the end.
 */
#include "app/lock/platform.h"

#include <gtk/gtk.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/framework/app.h"
#include "util/secret_bytes.h"

namespace quindrel_desktop::lock::platform {
namespace {

using nq::util::SecretBytes;

std::vector<GtkWindow*>& dialogs() {
  static std::vector<GtkWindow*> open;  // main thread
  return open;
}

// One verification: the blocking job asks, the dialog on the main thread answers.
struct Ask : std::enable_shared_from_this<Ask> {
  Post post;
  std::function<GtkWindow*()> parent;
  std::string reason;

  // Main thread only.
  GtkWidget* dialog = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* note = nullptr;
  // Set while a question waits for an answer. A promise takes only one value, so settle empties
  // this before it answers.
  std::shared_ptr<std::promise<std::optional<SecretBytes>>> pending;

  // The blocking job only.
  std::string next_note;
  // Tells a cancel from a PAM failure: converse can only return PAM_CONV_ERR, and PAM chooses the
  // code that verify sees.
  bool cancelled = false;
};

// Answers the open question at most once. The exchange empties pending first, so a later call,
// such as the one verify posts at its end, finds null and does nothing; a second set_value on one
// promise would throw.
void settle(Ask& a, std::optional<SecretBytes> answer) {
  if (auto p = std::exchange(a.pending, nullptr)) p->set_value(std::move(answer));
}

void close_dialog(Ask& a) {
  if (!a.dialog) return;
  // Emptied before the destroy below, so that on_destroy sees a.dialog != w and returns instead of
  // taking this for a parent that went away.
  GtkWidget* d = std::exchange(a.dialog, nullptr);
  std::erase(dialogs(), GTK_WINDOW(d));
  gtk_entry_set_text(GTK_ENTRY(a.entry), "");
  a.entry = a.note = nullptr;
  gtk_widget_destroy(d);
}

// The dialog's handlers keep their Ask: the dialog can outlive the verification when its
// posted close is dropped unrun (the program ending), and is destroyed with its parent then.
using Held = std::shared_ptr<Ask>;

// Each handler gets its own Held on the heap, deleted by GLib together with the closure. The Ask
// must already be owned by a shared_ptr, as in verify, or shared_from_this throws.
void connect(Ask& a, const char* signal, GCallback handler) {
  g_signal_connect_data(
      a.dialog, signal, handler, new Held(a.shared_from_this()),
      [](gpointer held, GClosure*) { delete static_cast<Held*>(held); }, GConnectFlags(0));
}

// Any response but OK is a cancel, closing the window included. After an OK the dialog stays open
// but insensitive, because PAM may ask again.
void on_response(GtkDialog*, gint response, gpointer data) {
  auto& a = **static_cast<Held*>(data);
  if (response != GTK_RESPONSE_OK) {
    settle(a, std::nullopt);
    close_dialog(a);
    return;
  }
  // Points into the entry's own buffer, so pw must copy the text before the entry is emptied.
  const char* typed = gtk_entry_get_text(GTK_ENTRY(a.entry));
  const size_t n = std::strlen(typed);
  // Counts bytes, not characters: 1024 pass, 1025 do not. pending stays set, so the same question
  // remains open and no try is used up.
  if (n > kMaxPassword) {
    gtk_label_set_text(GTK_LABEL(a.note), "This password is too long.");
    gtk_entry_set_text(GTK_ENTRY(a.entry), "");
    return;
  }
  SecretBytes pw(reinterpret_cast<const uint8_t*>(typed), n);
  gtk_entry_set_text(GTK_ENTRY(a.entry), "");
  if (!a.pending) return;  // between tries: PAM is still checking the last one
  gtk_widget_set_sensitive(a.dialog, FALSE);
  settle(a, std::move(pw));
}

void on_destroy(GtkWidget* w, gpointer data) {
  auto& a = **static_cast<Held*>(data);
  if (a.dialog != w) return;
  // The parent went away with the dialog: the user did not answer.
  std::erase(dialogs(), GTK_WINDOW(w));
  // Nulled so that the close verify posts later does not touch destroyed widgets.
  a.dialog = a.entry = a.note = nullptr;
  settle(a, std::nullopt);
}

void open_dialog(Ask& a) {
  GtkWindow* parent = a.parent ? a.parent() : nullptr;
  a.dialog = gtk_dialog_new_with_buttons(
      "Unlock Quindrel", parent,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "_Cancel",
      GTK_RESPONSE_CANCEL, "_Unlock", GTK_RESPONSE_OK, nullptr);
  // Together with activates_default on the entry below, this makes Enter in the password field
  // count as Unlock.
  gtk_dialog_set_default_response(GTK_DIALOG(a.dialog), GTK_RESPONSE_OK);
  gtk_window_set_default_size(GTK_WINDOW(a.dialog), 380, -1);
  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(a.dialog));
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_set_spacing(GTK_BOX(box), 8);
  GtkWidget* reason = gtk_label_new(a.reason.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(reason), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(reason), 50);
  gtk_label_set_xalign(GTK_LABEL(reason), 0);
  a.note = gtk_label_new("");
  // testing::note finds the label by this name, since the reason is a label too.
  gtk_widget_set_name(a.note, "note");
  gtk_label_set_xalign(GTK_LABEL(a.note), 0);
  a.entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(a.entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(a.entry), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_activates_default(GTK_ENTRY(a.entry), TRUE);
  gtk_entry_set_placeholder_text(GTK_ENTRY(a.entry), "Password");
  gtk_box_pack_start(GTK_BOX(box), reason, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), a.entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), a.note, FALSE, FALSE, 0);
  connect(a, "response", G_CALLBACK(on_response));
  connect(a, "destroy", G_CALLBACK(on_destroy));
  dialogs().push_back(GTK_WINDOW(a.dialog));
  gtk_widget_show_all(a.dialog);
  gtk_window_present(GTK_WINDOW(a.dialog));
}

// The blocking job's question: the next password, or nothing when the user cancelled.
std::optional<SecretBytes> ask_password(Ask& a) {
  // A new promise for each question. It sits in a shared_ptr because std::function needs a
  // copyable target and a promise can only be moved.
  auto answer = std::make_shared<std::promise<std::optional<SecretBytes>>>();
  auto got = answer->get_future();
  // The note is copied because next_note belongs to the blocking thread, which clears it right
  // after the post. The dialog is opened for the first question and reused for later ones.
  a.post([&a, answer, note = a.next_note]() mutable {
    if (!a.dialog) open_dialog(a);
    a.pending = std::move(answer);
    gtk_label_set_text(GTK_LABEL(a.note), note.c_str());
    gtk_widget_set_sensitive(a.dialog, TRUE);
    gtk_widget_grab_focus(a.entry);
  });
  a.next_note.clear();
  try {
    return got.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the loop is gone
  }
}

// PAM's callback, run on the blocking thread. Replies match messages by index: prompts, echoed or
// not, go to the dialog, texts become the note of the next question, and any other style fails the
// whole call.
int converse(int n, const pam_message** msgs, pam_response** out, void* data) {
  auto& a = *static_cast<Ask*>(data);
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  // Zeroed, so resp stays null for messages without a reply and fail can tell which ones to wipe.
  // It comes from calloc, and the strings from malloc, because PAM releases them with free.
  auto* replies = static_cast<pam_response*>(std::calloc(n, sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  auto fail = [&](int code) {
    for (int i = 0; i < n; ++i)
      if (replies[i].resp) {
        nq::util::wipe(replies[i].resp, std::strlen(replies[i].resp));
        std::free(replies[i].resp);
      }
    std::free(replies);
    return code;
  };
  for (int i = 0; i < n; ++i) {
    switch (msgs[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON: {
        auto pw = ask_password(a);
        if (!pw) {
          a.cancelled = true;
          return fail(PAM_CONV_ERR);
        }
        auto* s = static_cast<char*>(std::malloc(pw->size() + 1));
        if (!s) return fail(PAM_BUF_ERR);
        std::memcpy(s, pw->data(), pw->size());
        s[pw->size()] = '\0';
        replies[i].resp = s;
        break;
      }
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        // Several texts before one prompt replace each other, so the last one is shown.
        if (msgs[i]->msg) a.next_note = cut_utf8(msgs[i]->msg, kMaxReason);
        break;
      default:
        return fail(PAM_CONV_ERR);
    }
  }
  *out = replies;
  return PAM_SUCCESS;
}

// False for the answers that mean "not this user now"; other codes are failures.
bool refused(int code) {
  // verify turns these codes into a plain false.
  return code == PAM_AUTH_ERR || code == PAM_MAXTRIES || code == PAM_ACCT_EXPIRED ||
         code == PAM_NEW_AUTHTOK_REQD || code == PAM_PERM_DENIED || code == PAM_USER_UNKNOWN;
}

}  // namespace

Result<GtkWindow*> handle(quindrel_desktop::framework::Window& w) {
  // For a widget outside any window GTK returns the topmost widget, not null, so the type is
  // checked as well.
  GtkWidget* top = w.web_view() ? gtk_widget_get_toplevel(GTK_WIDGET(w.web_view())) : nullptr;
  if (!top || !GTK_IS_WINDOW(top))
    return nq::util::fail(Failure::NoWindow, "the window has no native window");
  return GTK_WINDOW(top);
}

std::string pam_failure(int code) {
  const char* text = pam_strerror(nullptr, code);
  return std::string(text ? text : "PAM error") + " (PAM " + std::to_string(code) + ")";
}

std::string current_user() {
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  // A return of 0 with found null means that this uid has no entry. A buffer that is too small
  // gives an error code, so that also ends in an empty name.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
  return found->pw_name;
}

bool available(bool display) {
  if (!display) return false;
  const std::string user = current_user();
  if (user.empty()) return false;
  // The real conversation, stopped at its first question: an unlock can succeed only where
  // the sign-in asks for a password. One that lets in without asking (an empty password)
  // or fails without asking (no usable password, a broken stack) has nothing to offer.
  // No password is tried, so no failed attempt is counted.
  bool asked = false;
  // Notes the prompt, then fails on purpose. pam_authenticate therefore gives no useful verdict
  // here, and the answer is asked, not rc.
  pam_conv conv{[](int n, const pam_message** msgs, pam_response**, void* data) {
                  for (int i = 0; i < n; ++i)
                    if (msgs[i]->msg_style == PAM_PROMPT_ECHO_OFF ||
                        msgs[i]->msg_style == PAM_PROMPT_ECHO_ON)
                      *static_cast<bool*>(data) = true;
                  return PAM_CONV_ERR;
                },
                &asked};
  pam_handle_t* h = nullptr;
  int rc = pam_start(kService, user.c_str(), &conv, &h);
  if (rc == PAM_SUCCESS) {
    // The failure's delay is ours to take, and there is nothing to wait for.
    void (*no_delay)(int, unsigned, void*) = [](int, unsigned, void*) {};
    pam_set_item(h, PAM_FAIL_DELAY, reinterpret_cast<const void*>(no_delay));
    rc = pam_authenticate(h, PAM_SILENT);
  }
  if (h) pam_end(h, rc);
  return asked;
}

Result<bool> verify(const Post& post, std::function<GtkWindow*()> parent, std::string_view reason) {
  const std::string user = current_user();
  if (user.empty()) return nq::util::fail(Failure::Pam, pam_failure(PAM_USER_UNKNOWN));
  // Shared with the main thread's dialog, which may outlive this call by a posted close.
  auto a = std::make_shared<Ask>();
  a->post = post;
  a->parent = std::move(parent);
  a->reason = cut_utf8(reason, kMaxReason);
  pam_conv conv{converse, a.get()};
  pam_handle_t* h = nullptr;
  int rc = pam_start(kService, user.c_str(), &conv, &h);
  Result<bool> out = false;
  if (rc != PAM_SUCCESS) {
    out = nq::util::fail(Failure::Pam, pam_failure(rc));
  } else {
    for (int t = 1; t <= kTries; ++t) {
      rc = pam_authenticate(h, 0);
      // Only PAM_AUTH_ERR earns another round. With kTries at 3, a wrong password at t = 1 or t =
      // 2 sets the note for the next question; at t = 3 the loop ends with PAM_AUTH_ERR, which
      // refused turns into false.
      if (a->cancelled || rc == PAM_SUCCESS || rc != PAM_AUTH_ERR) break;
      a->next_note = t < kTries ? "Wrong password. Try again." : "";
    }
    // Looked at before rc, which after a cancel is whatever the PAM modules made of PAM_CONV_ERR.
    if (a->cancelled) {
      out = false;
    } else if (rc == PAM_SUCCESS) {
      rc = pam_acct_mgmt(h, 0);
      if (rc == PAM_SUCCESS)
        out = true;
      else if (refused(rc))
        out = false;
      else
        out = nq::util::fail(Failure::Pam, pam_failure(rc));
    } else if (refused(rc)) {
      out = false;
    } else {
      out = nq::util::fail(Failure::Pam, pam_failure(rc));
    }
  }
  if (h) pam_end(h, rc);
  // The dialog goes on the main thread; the shared state lives until then.
  post([a] {
    settle(*a, std::nullopt);
    close_dialog(*a);
  });
  return out;
}

std::string cut_utf8(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[n] is the first byte to be dropped. While it is a continuation byte, the cut lies inside
  // a character and moves back: for "a" followed by a two-byte letter and max 2, n goes from 2 to
  // 1 and "a" is left.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

namespace testing {

std::vector<GtkWindow*> open_dialogs() { return dialogs(); }

// Goes through the real handlers. gtk_dialog_response emits its signal at once, so on_response has
// run when this returns, and a Cancel has destroyed the dialog.
void answer(GtkWindow* dialog, std::string_view password, bool unlock) {
  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* k = kids; k; k = k->next)
    if (GTK_IS_ENTRY(k->data))
      gtk_entry_set_text(GTK_ENTRY(k->data), std::string(password).c_str());
  g_list_free(kids);
  gtk_dialog_response(GTK_DIALOG(dialog), unlock ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
}

std::string typed(GtkWindow* dialog) {
  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
  std::string text;
  for (GList* k = kids; k; k = k->next)
    if (GTK_IS_ENTRY(k->data)) text = gtk_entry_get_text(GTK_ENTRY(k->data));
  // Frees the list only; the widgets belong to the box.
  g_list_free(kids);
  return text;
}

std::string note(GtkWindow* dialog) {
  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
  std::string text;
  for (GList* k = kids; k; k = k->next)
    if (GTK_IS_LABEL(k->data) &&
        std::string_view(gtk_widget_get_name(GTK_WIDGET(k->data))) == "note")
      text = gtk_label_get_text(GTK_LABEL(k->data));
  g_list_free(kids);
  return text;
}

}  // namespace testing
}  // namespace quindrel_desktop::lock::platform
