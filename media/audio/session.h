// A call's audio on the chosen (or default) microphone and speaker: every 20 ms frame of
// 16 kHz mono i16 microphone audio, echo cancelled, goes to the capture sink; the
// playback source fills each 320-sample frame the speaker will play. Two threads of its
// own: the audio thread holds the device streams, the capture thread does all microphone
// processing. A device that fails while running costs one "audio device: " line on
// standard error; the session stays up until dropped.
//
// Thread model: start and the destructor on any thread; the sink runs on the capture
// thread, the source on the device layer's output thread. No lock on the audio path.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "media/audio/host.h"
#include "media/audio/processing.h"
#include "media/audio/wake.h"

namespace media::audio {

using CaptureSink = std::function<void(std::span<const int16_t>)>;
using PlaybackSource = std::function<void(std::span<int16_t>)>;

// The stop flag and the wake-ups of a session's two threads.
struct SessionControl {
  std::atomic<bool> stop{false};
  Wake audio, capture;
};

class AudioSession {
 public:
  // Blocks until the devices are open and playing, or opening failed.
  static Result<AudioSession> start(CaptureSink sink, PlaybackSource source);
  // Stops the session; returns once both threads have ended.
  ~AudioSession();
  AudioSession(AudioSession&&) noexcept = default;
  AudioSession& operator=(AudioSession&&) = delete;

 private:
  AudioSession(std::thread audio, std::thread capture, std::shared_ptr<SessionControl> control)
      : audio_(std::move(audio)), capture_(std::move(capture)), control_(std::move(control)) {}
  std::thread audio_, capture_;
  std::shared_ptr<SessionControl> control_;
};

struct OpenedDevices {
  std::unique_ptr<host::Stream> input, output;
  std::thread capture;
};

// Opens both devices and starts the capture thread; on the audio thread.
Result<OpenedDevices> open(const CaptureSink& sink, const PlaybackSource& source,
                           const std::shared_ptr<SessionControl>& control);

}  // namespace media::audio
