#include "app/crash/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "util/utf8.h"

namespace quindrel_desktop::crash {
namespace fs = std::filesystem;
namespace {

// Set once by install, read afterwards (also by the signal handler, hence the fixed buffers).
std::atomic<bool> g_installed{false};
std::once_flag g_once;
fs::path g_log;
fs::path g_old;
char g_log_c[4096];
char g_dir_c[4096];
char g_version[64];
std::terminate_handler g_previous_terminate = nullptr;
// An entry of this fatal error is written: the abort that follows adds none.
std::atomic<bool> g_fatal_written{false};
void* g_frames[64];  // the signal handler's stack-trace buffer
// The installing thread's handler stack, so that a stack overflow is still noted.
alignas(16) char g_alt_stack[64 * 1024];

// The size check, the rotation and the append are one step per entry: two rotations at once
// would move a fresh log over the generation just moved aside.
std::mutex g_file_mu;
thread_local bool t_in_note = false;
thread_local char t_name[32] = {0};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Days since the epoch to the proleptic Gregorian date.
void civil(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// Async-signal-safe: writes the stamp of `secs` into out[0..20).
void format_stamp(int64_t secs, char* out) {
  if (secs < 0) secs = 0;
  int64_t y;
  unsigned m, d;
  civil(secs / 86400, y, m, d);
  const int64_t rest = secs % 86400;
  auto put = [](char* p, int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  put(out, y, 4);
  out[4] = '-';
  put(out + 5, m, 2);
  out[7] = '-';
  put(out + 8, d, 2);
  out[10] = 'T';
  put(out + 11, rest / 3600, 2);
  out[13] = ':';
  put(out + 14, rest / 60 % 60, 2);
  out[16] = ':';
  put(out + 17, rest % 60, 2);
  out[19] = 'Z';
}

std::string thread_name() {
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  return t_name[0] ? std::string(t_name) : std::string("unnamed");
}

std::string stack_trace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string out;
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

// The part of `text` up to `max` bytes, not splitting a UTF-8 sequence.
std::string_view cut(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void sig_put(int fd, const char* s) { write_all(fd, s, std::strlen(s)); }

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
  }
  return "signal";
}

// Only async-signal-safe calls: one append of the entry, then the default action again.
void on_signal(int sig) {
  if (!g_fatal_written.exchange(true)) {
    ::mkdir(g_dir_c, 0700);  // the data folder itself was made at start
    const int fd = ::open(g_log_c, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct timespec ts {};
      ::clock_gettime(CLOCK_REALTIME, &ts);
      char st[21];
      format_stamp(ts.tv_sec, st);
      st[20] = 0;
      sig_put(fd, st);
      sig_put(fd, " quindrel ");
      sig_put(fd, g_version);
      sig_put(fd, " panicked in thread '");
      const bool main = ::syscall(SYS_gettid) == ::getpid();
      sig_put(fd, main ? "main" : (t_name[0] ? t_name : "unnamed"));
      sig_put(fd, "' at unknown:0: ");
      sig_put(fd, signal_name(sig));
      sig_put(fd, "\n");
      const int n = ::backtrace(g_frames, 64);
      ::backtrace_symbols_fd(g_frames, n, fd);
      sig_put(fd, "\n");
      ::close(fd);
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_terminate() {
  if (!g_fatal_written.load()) {
    hook(std::current_exception());
    g_fatal_written = true;
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

std::string stamp(std::chrono::system_clock::time_point t) {
  char out[20];
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  format_stamp(secs, out);
  return std::string(out, 20);
}

std::string entry(std::chrono::system_clock::time_point t, std::string_view text) {
  std::string e = stamp(t);
  e += ' ';
  e += trim_end(cut(text, kNoteMax));
  e += "\n\n";
  return e;
}

void install(const fs::path& app_data, std::string_view version) {
  std::call_once(g_once, [&] {
    g_log = app_data / kFolder / kFile;
    g_old = app_data / kFolder / kOld;
    std::snprintf(g_log_c, sizeof g_log_c, "%s", g_log.c_str());
    std::snprintf(g_dir_c, sizeof g_dir_c, "%s", g_log.parent_path().c_str());
    std::snprintf(g_version, sizeof g_version, "%.*s", static_cast<int>(version.size()),
                  version.data());
    // The first backtrace loads the unwinder; in a signal handler that must not happen.
    ::backtrace(g_frames, 64);
    g_previous_terminate = std::set_terminate(on_terminate);
    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    ::sigaltstack(&alt, nullptr);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
    g_installed = true;
  });
}

std::optional<fs::path> log_path() {
  if (!g_installed) return std::nullopt;
  return g_log;
}

void name_thread(std::string_view name) {
  std::snprintf(t_name, sizeof t_name, "%.*s", static_cast<int>(name.size()), name.data());
}

void note(std::string_view text) {
  if (!g_installed) return;
  // A fatal error noted while this thread is inside a note is dropped, never a deadlock.
  if (t_in_note) return;
  try {
    const std::string e = entry(std::chrono::system_clock::now(), text);
    t_in_note = true;
    std::lock_guard lock(g_file_mu);
    std::error_code ec;
    fs::create_directories(g_log.parent_path(), ec);
    if (!ec) {
      const auto size = fs::file_size(g_log, ec);
      if (!ec && size > kRotateAbove) fs::rename(g_log, g_old, ec);
      const int fd = ::open(g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        write_all(fd, e.data(), e.size());
        ::close(fd);
      }
    }
  } catch (...) {
  }
  t_in_note = false;
}

namespace {

bool stamp_at(std::string_view s, size_t p) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ ";
  if (p + kShape.size() > s.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = s[p + i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> last(const fs::path& app_data) {
  std::ifstream in(app_data / kFolder / kFile, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  const std::streamoff from = size > static_cast<std::streamoff>(kLastMax)
                                  ? size - static_cast<std::streamoff>(kLastMax)
                                  : 0;
  in.seekg(from);
  std::string text(static_cast<size_t>(size - from), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return std::nullopt;
  return last_of(text, from == 0);
}

std::optional<std::string> last_of(std::string_view s, bool whole) {
  // A tail cut inside a character starts at the next one.
  if (!whole)
    while (!s.empty() && (static_cast<unsigned char>(s.front()) & 0xC0) == 0x80) s.remove_prefix(1);
  if (!nq::util::utf8::valid(s, nq::util::utf8::Rule::Shape)) return std::nullopt;
  s = trim_end(s);
  if (s.empty()) return std::nullopt;
  // Entry texts keep their inner blank lines, so an entry starts only where a stamp stands
  // after "\n\n" (or at the file's start).
  std::optional<size_t> start;
  for (size_t p = s.rfind("\n\n"); p != std::string_view::npos;
       p = p == 0 ? std::string_view::npos : s.rfind("\n\n", p - 1)) {
    if (stamp_at(s, p + 2)) {
      start = p + 2;
      break;
    }
  }
  if (!start && whole && stamp_at(s, 0)) start = 0;
  if (!start) {
    const size_t p = s.rfind("\n\n");
    start = p == std::string_view::npos ? 0 : p + 2;
  }
  std::string_view part = s.substr(*start);
  part = part.substr(0, part.find('\n'));
  if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
  if (part.empty()) return std::nullopt;
  return std::string(part);
}

void fatal(std::string_view text, std::source_location where) {
  throw Fatal(std::string(text), where);
}

std::string fatal_text(std::string_view version, std::string_view thread,
                       std::exception_ptr error) {
  std::string message = "(no message)";
  std::string file = "unknown";
  unsigned line = 0;
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const Fatal& f) {
      message = f.what();
      file = f.where().file_name();
      line = f.where().line();
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const std::string& s) {
      message = s;
    } catch (const char* s) {
      message = s ? s : "(no message)";
    } catch (...) {
    }
  }
  return "quindrel " + std::string(version) + " panicked in thread '" + std::string(thread) +
         "' at " + file + ":" + std::to_string(line) + ": " + message;
}

void hook(std::exception_ptr error) {
  try {
    note(fatal_text(g_version, thread_name(), error) + "\n" + stack_trace());
  } catch (...) {
  }
}

}  // namespace quindrel_desktop::crash
