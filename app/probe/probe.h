// The video probe harness: with QUINDREL_PROBE set to a valid description the page shows
// its probe screen, asks for a stream of test-pattern frames over a byte channel, and hands
// back its measurements, which are written to QUINDREL_PROBE_OUT before the program exits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/args.h"
#include "app/commands/dispatcher.h"
#include "app/handle/handle.h"
#include "util/error.h"

namespace quindrel_desktop::probe {

namespace command = quindrel_desktop::commands;

// Why the probe's stream or its report failed; the page gets the detail as a JSON string.
enum class Failure {
  NoProbe,   // the run has no probe description
  TooLarge,  // the frames would be too large
  Thread,    // the stream's thread could not start
  Report,    // the report cannot be written as text
  Io,        // the report's file could not be written
};
using Error = nq::util::Error<Failure>;
template <class T>
using Result = std::expected<T, Error>;

inline constexpr const char* kProbeVariable = "QUINDREL_PROBE";
inline constexpr const char* kOutVariable = "QUINDREL_PROBE_OUT";
// A description is a few dozen bytes; a longer value is no description.
inline constexpr size_t kMaxDescription = 256;
// One frame above this is refused: 8K I420 is 50 MB, the size rule would allow 6.4 GB.
inline constexpr uint64_t kMaxFrameBytes = uint64_t{256} << 20;

inline constexpr std::string_view kNoProbe = "this run has no video probe";
inline constexpr std::string_view kTooLarge = "this probe's frames are too large for this computer";
inline constexpr std::string_view kNoThread = "the probe's stream could not start";

struct VideoProbe {
  uint32_t width = 0, height = 0, fps = 0, seconds = 0;
  bool operator==(const VideoProbe&) const = default;
};

command::Json to_json(const VideoProbe& p);

// "video:<w>x<h>@<fps>:<seconds>", numbers unsigned decimal with an optional "+"; nothing
// for anything else or a value out of bounds.
std::optional<VideoProbe> parse_probe(std::string_view description);
// The description in the environment, read afresh at each call.
std::optional<VideoProbe> probe_config();

// Wall-clock microseconds since the Unix epoch; 0 before it.
uint64_t now_us();

// The stream's clock: the monotonic now and a sleep until a point. Tests pass their own.
struct Pacer {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until;
  static Pacer real();
};

// Sends fps × seconds frames on the channel, frame i due at start + i / fps and sent at once
// when late; ends at the first failed send. Returns the frames sent.
uint64_t stream(const VideoProbe& p, command::ByteChannel& channel, const Pacer& pacer);

// Starts the stream on a detached thread of its own.
Result<void> probe_video(std::shared_ptr<command::ByteChannel> channel);

// The report as written: members sorted, two-blank indentation, no line feed at the end.
Result<std::string> report_text(const command::Json& report);
// Writes the report when QUINDREL_PROBE_OUT names a file, then asks the program to exit.
Result<void> probe_report(quindrel_desktop::handle::Handle& app, const command::Json& report);

void register_commands(quindrel_desktop::commands::Dispatcher& d);

}  // namespace quindrel_desktop::probe
