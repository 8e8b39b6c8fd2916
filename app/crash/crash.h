// The crash log: one entry for every fatal error of the process (an exception at a thread's
// edge, std::terminate, a fatal signal), every failure of the window's web process, and the
// notes other modules leave; and the watchdog that reloads the page or makes the window again.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace quindrel_desktop::crash {

inline constexpr std::string_view kFolder = "logs";
inline constexpr std::string_view kFile = "crash.log";
inline constexpr std::string_view kOld = "crash.log.old";
// A log above this size is moved aside before the next entry; one of exactly this size stays.
inline constexpr std::size_t kRotateAbove = 524288;
inline constexpr std::size_t kNoteMax = 64 * 1024;  // longer texts are cut
inline constexpr std::size_t kLastMax = 1 << 20;    // `last` reads at most the file's tail

// Thread model for all below: any thread.

// Sets the log path (the first call wins) under `app_data` and installs the fatal-error
// handlers (terminate, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), chained to those before.
void install(const std::filesystem::path& app_data, std::string_view version);
// The log path, once installed.
std::optional<std::filesystem::path> log_path();

// Appends one entry; never fails towards the caller. Does nothing before install.
void note(std::string_view text);

// The first line of the last entry of `app_data`'s log, or none.
std::optional<std::string> last(const std::filesystem::path& app_data);

// The first line of the last entry in `tail`, the log's last bytes; `whole` when they are the
// whole file, so that its start is an entry's start.
std::optional<std::string> last_of(std::string_view tail, bool whole);

// The 20-character UTC stamp of `t` ("1970-01-01T00:00:00Z" for a time before the epoch).
std::string stamp(std::chrono::system_clock::time_point t);
// An entry's bytes: stamp, a blank, the text without trailing white space, "\n\n".
std::string entry(std::chrono::system_clock::time_point t, std::string_view text);

// Names the calling thread in fatal-error entries (the main thread is "main" by itself).
void name_thread(std::string_view name);

// An error that ends the program, carrying where it was raised.
class Fatal : public std::runtime_error {
 public:
  Fatal(const std::string& text, std::source_location where)
      : std::runtime_error(text), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};
[[noreturn]] void fatal(std::string_view text,
                        std::source_location where = std::source_location::current());

// The fatal-error hook: notes an exception that reached a thread's edge (the runtime's
// tasks, blocking jobs, our threads and main-loop callbacks call it before ending).
void hook(std::exception_ptr error);
// The entry text hook() writes, without its stack trace; for tests.
std::string fatal_text(std::string_view version, std::string_view thread, std::exception_ptr error);

// Subscribes the watchdog to a window's web view: a web process that ended is noted and the
// page reloaded; one that ends again before that reload finished has `remake` (the window
// destroyed and made again) handed to `post`, the main loop's queue. Main thread.
void watch_page(WebKitWebView* view, std::function<void(std::function<void()>)> post,
                std::function<void()> remake);

}  // namespace quindrel_desktop::crash
