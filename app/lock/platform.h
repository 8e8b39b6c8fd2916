// PAM under the service "quindrel" for the user running the program, with our own modal
// password dialog.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/lock/main_thread.h"
#include "util/error.h"

typedef struct _GtkWindow GtkWindow;

namespace quindrel_desktop::framework {
class Window;
}

namespace quindrel_desktop::lock {

// Why an unlock could not be asked or checked; a refusal is no failure but `false`.
enum class Failure {
  NoWindow,  // the calling window is not open or has no native window
  Pam,       // PAM failed other than by refusing
  Ended,     // the main loop ended before it ran the request
};
using Error = nq::util::Error<Failure>;
template <class T>
using Result = std::expected<T, Error>;

}  // namespace quindrel_desktop::lock

namespace quindrel_desktop::lock::platform {

inline constexpr const char* kService = "quindrel";
// The reason shown in the dialog is cut here; a typed password may be no longer.
inline constexpr size_t kMaxReason = 1024;
inline constexpr size_t kMaxPassword = 1024;
inline constexpr int kTries = 3;

// The GTK window of a framework window, or NoWindow. Main thread.
Result<GtkWindow*> handle(quindrel_desktop::framework::Window& w);

// The text of a PAM error: "<pam_strerror text> (PAM <number>)".
std::string pam_failure(int code);

// The login name of the user running the program, or empty.
std::string current_user();

// Whether the service's sign-in for this user asks for a password (asked, never answered);
// `display` says whether the program has a display to show the dialog on. Blocking.
bool available(bool display);

// Asks for the user's password in a dialog transient for the window `parent` returns (called
// on the main thread; null: no parent), up to three tries, then checks the account. True when
// verified; false for a cancel, wrong passwords or an expired account; Pam with its text for
// any other PAM error. Blocking: runs on a blocking-pool thread while `post` shows the dialog.
Result<bool> verify(const Post& post, std::function<GtkWindow*()> parent, std::string_view reason);

// Cuts a text at `max` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string_view text, size_t max);

namespace testing {
// The dialogs open now, oldest first; main thread.
std::vector<GtkWindow*> open_dialogs();
// Types the password into a dialog and presses Unlock (true) or Cancel (false); main thread.
void answer(GtkWindow* dialog, std::string_view password, bool unlock);
// What the password field holds now; main thread.
std::string typed(GtkWindow* dialog);
// The note the dialog shows above the field ("" when none); main thread.
std::string note(GtkWindow* dialog);
}  // namespace testing

}  // namespace quindrel_desktop::lock::platform
