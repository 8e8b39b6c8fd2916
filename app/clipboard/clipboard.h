// The "copy_secret" command: the text goes on the CLIPBOARD selection served from a buffer
// of our own, marked for clipboard managers as a password, and is cleared after two minutes
// if the selection still holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "app/framework/app.h"
#include "util/error.h"

namespace quindrel_desktop::clipboard {

// Why the text did not go on the selection.
enum class Failure {
  NoDisplay,  // no display to own a selection on
  Refused,    // the selection could not be taken, or the job taking it failed
  Ended,      // the main loop ended before it ran the request
};
using Error = nq::util::Error<Failure>;
template <class T>
using Result = std::expected<T, Error>;

inline constexpr size_t kMaxSecret = 64 * 1024;
inline constexpr std::chrono::seconds kClearAfter{120};
// Clipboard managers that honour this target keep the content out of their history.
inline constexpr const char* kHintTarget = "x-kde-passwordManagerHint";
inline constexpr const char* kHintValue = "secret";

inline constexpr std::string_view kNoDisplay = "there is no clipboard without a display";
inline constexpr std::string_view kTooLong = "the text is too long for the clipboard";

// The one copy of a secret the selection is served from. Wiped (zeroed in place) when the
// clearing check has run or when another program takes the selection; the memory is zeroed
// again when released.
class Held {
 public:
  explicit Held(std::string_view text) : bytes_(text.begin(), text.end()) {}
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  std::string_view text() const { return {bytes_.data(), bytes_.size()}; }
  void wipe();
  bool zeroed() const;

  bool owned = false;  // main thread: the selection is ours with this text

 private:
  std::vector<char> bytes_;
};

// Puts the text on the selection; main thread. The held buffer serves it until it is wiped.
Result<void> put(std::shared_ptr<Held> held);
// Clears the selection when it is still ours with this text, then wipes it; main thread.
void clear_if_held(Held& held);

// Registers "copy_secret" on the application's dispatcher.
void register_commands(quindrel_desktop::framework::App& app);

namespace testing {
// While on, every held buffer is also kept here so a test can see that it was zeroed.
void keep(bool on);
std::vector<std::shared_ptr<const Held>> kept();
}  // namespace testing

}  // namespace quindrel_desktop::clipboard
