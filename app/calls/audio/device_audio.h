// The desktop's audio for the call service: wires the microphone and the speaker to a
// connected call through an audio session, at 16 kHz, and keeps the process-wide call state
// the call commands and the voice recorder read (mute, data saver, the current call) with
// the call quality the page shows.
//
// Thread model: any thread. The frame callbacks run on the audio session's threads and take
// no lock; CURRENT has its own mutex, held only to read or change the record and ask the call.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "media/audio/error.h"
#include "quindrel/calls/service/calls.h"

namespace quindrel_desktop::calls {

using quindrel::calls::service::AudioPtr;
using quindrel::calls::service::AudioStart;
using quindrel::calls::service::NativeCall;

// The user's call-quality setting is "data_saver"; read by each media start.
extern std::atomic<bool> DATA_SAVER;
// The microphone is muted; kept across audio restarts and resumptions, cleared for a new call.
extern std::atomic<bool> MUTED;

// The call whose media started last. Never emptied: once the call object is gone the weak
// handle no longer yields it.
struct CurrentCall {
  std::weak_ptr<quindrel::roads::CallRoad> call;
  std::string route;
  bool data_saver = false;
};
struct Current {
  std::mutex mu;
  std::optional<CurrentCall> record;
};
extern Current CURRENT;

// The call quality the page shows: {"choice", "label"}.
struct Quality {
  std::string choice;  // "data_saver" or "auto_hd"
  std::string label;   // "saving_data", "server_call", "hd" or "standard"
  nlohmann::ordered_json value() const;
  friend bool operator==(const Quality&, const Quality&) = default;
};

// Wideband voice is allowed: no data saver and "relay" nowhere in the route text.
bool hd_allowed(std::string_view route, bool data_saver);
// For calls started afterwards.
void set_data_saver(bool on);
// The current call's quality; none without a live call.
std::optional<Quality> quality_now();
// A current call that is alive and neither ended nor failed.
bool call_up();
// The page's quality choice for the running call: data saver is !hd, wideband as
// hd_allowed; the quality after it (none without a record or a live call).
std::optional<Quality> set_call_quality(bool hd);

// ---- the media seam ----

// Frame callbacks of one 20 ms frame of 320 samples at 16 kHz.
using CaptureSink = std::function<void(std::span<const int16_t>)>;
using PlaybackSource = std::function<void(std::span<int16_t>)>;

// A running audio session; dropping it stops its threads and waits for them.
class RunningAudio {
 public:
  virtual ~RunningAudio() = default;
};
using AudioStarter = std::function<media::audio::Result<std::unique_ptr<RunningAudio>>(
    CaptureSink, PlaybackSource)>;
// The devices' session (media::audio::AudioSession).
AudioStarter device_sessions();

// A call's video session as its owner hands it out; dropping the last one ends it.
class VideoGuard {
 public:
  virtual ~VideoGuard() = default;
};
// Starts the call's video (call, route, data saver); null when there is none.
using VideoStarter =
    std::function<std::shared_ptr<VideoGuard>(const NativeCall&, std::string_view, bool)>;

class DeviceAudio final : public quindrel::calls::service::Audio {
 public:
  // No video starter: calls run audio only.
  explicit DeviceAudio(AudioStarter audio = device_sessions(), VideoStarter video = {});

  std::expected<AudioPtr, std::string> start(NativeCall call, std::string_view route,
                                             AudioStart why) override;
  bool drives_capture() const override { return true; }

 private:
  AudioStarter audio_;
  VideoStarter video_;
  // The video of the call started last: an audio restart keeps it running.
  std::mutex mu_;
  std::weak_ptr<quindrel::roads::CallRoad> video_call_;
  std::weak_ptr<VideoGuard> video_running_;
};

// The frame callbacks over one call (each holds the call).
CaptureSink capture_sink(NativeCall call);
PlaybackSource playback_source(NativeCall call);

}  // namespace quindrel_desktop::calls
