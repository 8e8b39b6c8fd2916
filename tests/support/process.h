// Child processes of the test fixtures: start one with its standard streams where the
// fixture wants them, wait for it, stop it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nq::testing {

// Where one standard stream of the child goes.
struct ProcessStream {
  enum class Kind { Inherit, Null, File, Fd, AsOut };
  Kind kind = Kind::Null;
  std::string path;  // File
  bool truncate = false;
  int fd = -1;  // Fd

  static ProcessStream inherit() { return {Kind::Inherit}; }
  static ProcessStream null() { return {Kind::Null}; }
  // Opened for appending (or emptied first), created when missing.
  static ProcessStream file(std::string path, bool truncate = false) {
    return {Kind::File, std::move(path), truncate};
  }
  static ProcessStream fd_of(int fd) { return {Kind::Fd, {}, false, fd}; }
  // stderr only: wherever stdout goes.
  static ProcessStream as_out() { return {Kind::AsOut}; }
};

struct ProcessStart {
  ProcessStream in = ProcessStream::null();
  ProcessStream out = ProcessStream::null();
  ProcessStream err = ProcessStream::as_out();
  std::vector<int> close;                         // descriptors the child must not keep
  const std::vector<std::string>* env = nullptr;  // the whole environment; null: ours
  std::string failure;                            // the text thrown when it cannot start
};

namespace process_detail {
inline void place(posix_spawn_file_actions_t& fa, int target, const ProcessStream& s) {
  const int flags = target == 0 ? O_RDONLY : O_WRONLY;
  switch (s.kind) {
    case ProcessStream::Kind::Inherit:
      break;
    case ProcessStream::Kind::Null:
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
      break;
    case ProcessStream::Kind::File:
      posix_spawn_file_actions_addopen(&fa, target, s.path.c_str(),
                                       flags | O_CREAT | (s.truncate ? O_TRUNC : O_APPEND), 0600);
      break;
    case ProcessStream::Kind::Fd:
      posix_spawn_file_actions_adddup2(&fa, s.fd, target);
      break;
    case ProcessStream::Kind::AsOut:
      posix_spawn_file_actions_adddup2(&fa, 1, target);
      break;
  }
}
}  // namespace process_detail

// Starts argv[0] (looked up in PATH); throws when it cannot be started.
inline pid_t start_process(const std::vector<std::string>& argv, const ProcessStart& how = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (how.env) {
    for (const auto& e : *how.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  process_detail::place(fa, 0, how.in);
  process_detail::place(fa, 1, how.out);
  process_detail::place(fa, 2, how.err);
  for (int fd : how.close) posix_spawn_file_actions_addclose(&fa, fd);
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), how.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    throw std::runtime_error(how.failure.empty() ? "cannot start " + argv[0] : how.failure);
  return pid;
}

// Waits for the child; its exit code, or -1 when it did not exit normally.
inline int wait_process(pid_t pid) {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return got == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the child and waits for it: its exit code, or -1.
inline int run_process(const std::vector<std::string>& argv, const ProcessStart& how = {}) {
  return wait_process(start_process(argv, how));
}

// True (and the child reaped) once it has exited.
inline bool process_exited(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

// SIGTERM, then SIGKILL if the child is still there after `grace` (with no grace, waits
// for it however long it takes). The pid is -1 afterwards; a pid of -1 is left alone.
inline void stop_process(pid_t& pid, std::optional<std::chrono::milliseconds> grace = {}) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (grace) {
    const auto until = std::chrono::steady_clock::now() + *grace;
    while (std::chrono::steady_clock::now() < until) {
      if (process_exited(pid)) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
  }
  wait_process(pid);
  pid = -1;
}

}  // namespace nq::testing
