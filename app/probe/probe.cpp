/*
 * Reads a probe description from the environment, streams numbered test frames to the page at a
 * steady rate, and writes the page's measurements before asking the program to exit. The commands
 * registered at the end are thin wrappers: one reports the parsed description or null, one parses
 * it again and hands the channel to a detached thread, and one ends the run. They share no state
 * but the environment. A failure carries a kind and a text, and the commands pass just the text on
 * to the page.
 */
#include "app/probe/probe.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "media/video/i420.h"

namespace quindrel_desktop::probe {

namespace {

constexpr uint32_t kMaxFps = 120;
constexpr uint32_t kMaxSeconds = 600;

// An unsigned 32-bit decimal with an optional "+": digits only, no overflow.
std::optional<uint32_t> number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // A lone "+" is empty by now and is no number.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so v is at most UINT32_MAX before the next one and the 64-bit sum
    // cannot overflow: "4294967296" fails at its last digit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::optional<std::string> variable(const char* name, size_t limit) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Looks at most one byte past the limit, so a value of exactly limit bytes passes. A longer one
  // reads the same as an unset variable.
  const size_t n = strnlen(v, limit + 1);
  if (n > limit) return std::nullopt;
  return std::string(v, n);
}

uint64_t frame_bytes(const VideoProbe& p) {
  // I420 has one full-size plane and two quarter-size ones, hence 3 / 2. Widening the first factor
  // keeps the product in 64 bits: 1280x720 gives 1382400 bytes plus the header.
  return uint64_t{p.width} * p.height * 3 / 2 + media::video::kPackedHeaderBytes;
}

}  // namespace

command::Json to_json(const VideoProbe& p) {
  command::Json j = command::Json::object();
  j["width"] = p.width;
  j["height"] = p.height;
  j["fps"] = p.fps;
  j["seconds"] = p.seconds;
  return j;
}

std::optional<VideoProbe> parse_probe(std::string_view d) {
  constexpr std::string_view kPrefix = "video:";
  if (d.size() > kMaxDescription || d.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  d.remove_prefix(kPrefix.size());
  // Each separator is split at its first occurrence; a second one stays inside a number and fails
  // there, as "480x2" does in "640x480x2".
  const size_t at = d.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view size = d.substr(0, at), timing = d.substr(at + 1);
  const size_t colon = timing.find(':');
  const size_t x = size.find('x');
  if (colon == std::string_view::npos || x == std::string_view::npos) return std::nullopt;
  auto w = number(size.substr(0, x)), h = number(size.substr(x + 1));
  auto fps = number(timing.substr(0, colon)), secs = number(timing.substr(colon + 1));
  if (!w || !h || !fps || !secs) return std::nullopt;
  // The frame type's size rule (even sides, 2 to kMaxSide), checked without making a frame.
  if (*w < 2 || *h < 2 || *w % 2 || *h % 2 || *w > media::video::kMaxSide ||
      *h > media::video::kMaxSide)
    return std::nullopt;
  if (*fps < 1 || *fps > kMaxFps || *secs < 1 || *secs > kMaxSeconds) return std::nullopt;
  return VideoProbe{*w, *h, *fps, *secs};
}

std::optional<VideoProbe> probe_config() {
  auto d = variable(kProbeVariable, kMaxDescription);
  return d ? parse_probe(*d) : std::nullopt;
}

uint64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Negative seconds would wrap to a huge value in the unsigned cast.
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

Pacer Pacer::real() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); }};
}

uint64_t stream(const VideoProbe& p, command::ByteChannel& channel, const Pacer& pacer) {
  // Rounded to whole nanoseconds: 30 fps gives 33333333, a third of a nanosecond short per frame,
  // or about 6 microseconds over 600 seconds.
  const auto interval = std::chrono::nanoseconds(std::llround(1e9 / static_cast<double>(p.fps)));
  const auto start = pacer.now();
  const uint64_t total = uint64_t{p.fps} * p.seconds;
  for (uint64_t i = 0; i < total; ++i) {
    // Paced from the start, so making and sending a frame adds no drift; a late frame goes
    // at once and the stream catches up.
    const auto due = start + interval * static_cast<int64_t>(i);
    if (due > pacer.now()) pacer.sleep_until(due);
    const auto frame = media::video::test_pattern(p.width, p.height, static_cast<uint32_t>(i));
    // A refusal of frame i means that frames 0 to i - 1 were accepted, so i is the count. Accepted
    // is not received: protocol::Channel also answers true for messages it drops.
    if (!channel.send(media::video::pack(frame, static_cast<uint32_t>(i), now_us()))) return i;
  }
  return total;
}

Result<void> probe_video(std::shared_ptr<command::ByteChannel> channel) {
  auto p = probe_config();
  if (!p) return nq::util::fail(Failure::NoProbe, std::string(kNoProbe));
  // Checked before the thread starts, so the page gets this failure as the command's answer.
  if (frame_bytes(*p) > kMaxFrameBytes) return nq::util::fail(Failure::TooLarge, std::string(kTooLarge));
  try {
    // The thread owns a copy of the probe and a share of the channel, so it needs nothing from
    // this call after the return. It catches inside because an exception that leaves a thread's
    // function ends the program.
    std::thread([p = *p, channel = std::move(channel)] {
      try {
        (void)stream(p, *channel, Pacer::real());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "quindrel: the probe's stream stopped: %s\n", e.what());
      }
    }).detach();
  } catch (const std::system_error&) {
    return nq::util::fail(Failure::Thread, std::string(kNoThread));
  }
  return {};
}

Result<std::string> report_text(const command::Json& report) {
  // Text that is not UTF-8 makes dump throw, which becomes a Report failure here.
  try {
    // nlohmann's plain json keeps its objects as sorted maps.
    const nlohmann::json sorted = nlohmann::json::parse(report.dump());
    return sorted.dump(2);
  } catch (const std::exception& e) {
    return nq::util::fail(Failure::Report, e.what());
  }
}

Result<void> probe_report(quindrel_desktop::handle::Handle& app, const command::Json& report) {
  if (auto path = variable(kOutVariable, 4096)) {
    // Made before fopen, which truncates: a report that has no text form leaves an older file as
    // it was.
    auto text = report_text(report);
    if (!text) return std::unexpected(text.error());
    FILE* f = std::fopen(path->c_str(), "wb");
    if (!f) return nq::util::fail(Failure::Io, nq::util::os_text(errno));
    const bool written = std::fwrite(text->data(), 1, text->size(), f) == text->size();
    // Saved at once, since fclose may change errno. fclose can fail by itself too, when buffered
    // bytes are written out only then.
    const int err = errno;
    if (std::fclose(f) != 0 || !written)
      return nq::util::fail(Failure::Io, nq::util::os_text(written ? errno : err));
  }
  // Reached when the report is written or no file was named; a failed write returns earlier and
  // the program keeps running.
  app.exit(0);
  return {};
}

namespace {

NQ_ARGS(Frames, (std::shared_ptr<command::ByteChannel>, onFrame));
NQ_ARGS(Report, (command::AnyJson, report));

}  // namespace

void register_commands(quindrel_desktop::commands::Dispatcher& d) {
  d.add({.name = "probe_config",
         .entry = command::SyncEntry([](const command::Request&, auto&) -> command::Outcome {
           auto p = probe_config();
           return p ? to_json(*p) : command::Json(nullptr);
         })});
  // Answers once the thread has started, without waiting for the frames.
  d.add({.name = "probe_video",
         .entry = command::sync([](const Frames& a, const command::Request&,
                                   quindrel_desktop::handle::Handle&) -> command::Outcome {
           auto started = probe_video(a.onFrame);
           if (!started) return std::unexpected(command::Json(started.error().detail));
           return command::Json(nullptr);
         })});
  d.add({.name = "probe_report",
         .entry = command::sync([](const Report& a, const command::Request&,
                                   quindrel_desktop::handle::Handle& app) -> command::Outcome {
           auto done = probe_report(app, a.report.json);
           if (!done) return std::unexpected(command::Json(done.error().detail));
           return command::Json(nullptr);
         })});
}

}  // namespace quindrel_desktop::probe
