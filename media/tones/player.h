// Plays one clip on an output device: rendered at the device's rate on the player's own
// thread, the volume curve applied per sample, the same sample on every channel of a frame.
// `start` returns once the stream plays (or says why it does not); dropping the player
// stops the sound and returns when the device is silent.
//
// Thread model: a Player is owned by one thread (start, finished, drop); its player thread
// owns the stream and the device layer's thread owns the cursor. `done` is the only state
// they share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "media/audio/host.h"
#include "media/tones/tones.h"

namespace media::tones {

// A player fails as the audio layer does (no speaker, a format it cannot use, the device's
// refusal, its thread), and a producer's failure is passed on as it is.
using audio::Error;
using audio::Failure;
using audio::Result;

// Makes the clip once the device's rate is known; runs on the player thread.
using Producer = std::function<Result<Clip>(uint32_t rate)>;

// The flag the cursor, the player thread and the owner share, with the wake-up of the
// player thread's wait.
struct Done {
  std::atomic<bool> flag{false};
  std::mutex mu;
  std::condition_variable cv;
  void set() {
    {
      std::lock_guard l(mu);
      flag.store(true);
    }
    cv.notify_all();
  }
};

// The read position in a clip; owned by the device's data handler.
class Cursor {
 public:
  Cursor(Clip clip, std::shared_ptr<Done> done, uint8_t volume, bool louder)
      : clip_(std::move(clip)), done_(std::move(done)), volume_(volume), louder_(louder) {}
  // The next output sample; silence, and `done` set, past the end of a clip that plays once.
  float next();

 private:
  Clip clip_;
  std::shared_ptr<Done> done_;
  uint64_t pos_ = 0;
  uint64_t emitted_ = 0;  // not reset when the clip loops: the rise counts across loops
  uint8_t volume_;
  bool louder_;
};

// Sample conversions for integer devices: clamped, truncated toward zero, NaN as silence's
// nearest code.
int16_t to_i16(float x);
uint16_t to_u16(float x);

// Chooses the device (`device` by exact name among output devices, else the default), makes
// the clip at its rate and starts a stream that plays it. On the player thread.
Result<std::unique_ptr<audio::host::Stream>> open(
    Producer producer, const std::optional<std::string>& device, uint8_t volume, bool louder,
    std::shared_ptr<Done> done);

class Player {
 public:
  // Blocks until the stream plays, or fails.
  static Result<Player> start(Producer producer, std::optional<std::string> device,
                              uint8_t volume, bool louder);
  Player(Player&&) noexcept = default;
  Player& operator=(Player&&) noexcept;
  ~Player();

  bool finished() const { return done_->flag.load(); }

 private:
  Player(std::shared_ptr<Done> done, std::thread t)
      : done_(std::move(done)), thread_(std::move(t)) {}
  void stop();
  std::shared_ptr<Done> done_;
  std::thread thread_;
};

}  // namespace media::tones
