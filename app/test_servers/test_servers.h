// The test servers of a developer build. Two installations on one machine are tried end to
// end against the rendezvous test server; they must never reach the operator's servers, so
// a developer build reads, when QUINDREL_TEST_SERVERS names a file, which servers to use:
//
//   # comment
//   fleet_key <base64 SubjectPublicKeyInfo of the list-signing key>
//   server <https://host:port> [<pin: 64 lower-case hex digits>]   (1 to 8 of them)
//   stun <stun:host:port>                                          (1 to 8 of them)
//   lan off                                                        (optional; default on)
//   camera test-pattern     (optional: a camera of moving test pattern, 1280x720 at 30 fps,
//                            for a machine without one)
//
// The file is outside input: bounded and strict. A file that is named but cannot be used
// stops the start (no fall-back to the built-in servers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quindrel/fleet/deployment.h"
#include "util/error.h"

namespace quindrel_desktop::test_servers {

inline constexpr const char* kVariable = "QUINDREL_TEST_SERVERS";
inline constexpr size_t kMaxFileBytes = 16 * 1024;
inline constexpr size_t kMaxLineBytes = 2048;
inline constexpr size_t kMaxServers = 8;
inline constexpr size_t kMaxStun = 8;

struct TestServers {
  quindrel::fleet::Deployment deployment;
  std::vector<std::string> stun;
  bool lan = true;
  bool test_camera = false;
};
bool operator==(const TestServers& a, const TestServers& b);

enum class Failure { Unreadable, TooLarge, Malformed };
using Error = nq::util::Error<Failure>;
template <class T>
using Result = std::expected<T, Error>;

// The file's text; Malformed names the first line that is wrong.
Result<TestServers> parse(std::span<const uint8_t> text);
// The same file form, written back (the fuzz target's round trip).
std::string write(const TestServers& s);
// Reads and parses the file. Blocking: a file read.
Result<TestServers> read(const std::filesystem::path& file);
// The file the environment names; none when the variable is unset or empty.
Result<std::optional<TestServers>> from_environment();

}  // namespace quindrel_desktop::test_servers
