/*
 * Plays a clip on a thread of its own. Player::start spawns the thread, which calls open to choose
 * the device, make the clip at its rate and start the stream, then reports success or the error
 * through a promise that start waits on. From then on the device pulls samples through a writer
 * from the Cursor, while the player thread sleeps until Done is set, either by the cursor at the
 * clip's end or by stop. The stream is destroyed on the player thread before it ends, so joining
 * it means the stream is gone.
 */
#include "media/tones/player.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <span>
#include <system_error>

#include "util/saturate.h"

namespace media::tones {
namespace {

using audio::host::SampleFormat;

std::string_view short_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I24:
      return "I24";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  return "?";
}

// Frame by frame: one sample from the cursor to every channel of the frame (the last frame
// may be short).
template <class T, class Convert>
auto writer(std::shared_ptr<Cursor> cursor, uint16_t channels, Convert convert) {
  return [cursor = std::move(cursor), channels, convert](std::span<T> out) {
    // `channels` must not be 0 or this would not advance; open ensures at least 1. The cursor
    // moves once per frame, so pitch does not depend on the channel count.
    for (size_t i = 0; i < out.size(); i += channels) {
      const T v = convert(cursor->next());
      std::fill_n(out.begin() + ptrdiff_t(i), std::min<size_t>(channels, out.size() - i), v);
    }
  };
}

}  // namespace

float Cursor::next() {
  if (pos_ >= clip_.samples.size()) {
    if (clip_.samples.empty() || !clip_.looping) {
      // The position stays at the end, so later calls give silence too. The flag is set without
      // the mutex or a notification; the player thread sees it at its next timed wake-up.
      done_->flag.store(true);
      return 0.0f;
    }
    pos_ = 0;
  }
  // Time is counted in samples delivered, not by a clock: 24000 samples at 48000 Hz are 0.5
  // seconds. The clip's rate must not be 0.
  const double seconds = static_cast<double>(emitted_) / static_cast<double>(clip_.rate);
  const auto elapsed = std::chrono::nanoseconds(nq::util::saturating_cast<int64_t>(seconds * 1e9));
  const float x = clip_.samples[pos_] * gain(volume_, louder_, elapsed);
  ++pos_;
  ++emitted_;
  return x;
}

// 0.5 becomes 16383 and -1 becomes -32767. In the unsigned form -1 is 0, silence is 32767 and 1 is
// 65535.
int16_t to_i16(float x) { return nq::util::saturating_cast<int16_t>(x * 32767.0f); }
uint16_t to_u16(float x) { return nq::util::saturating_cast<uint16_t>((x + 1.0f) * 32767.5f); }

Result<std::unique_ptr<audio::host::Stream>> open(
    Producer producer, const std::optional<std::string>& device, uint8_t volume, bool louder,
    std::shared_ptr<Done> done) {
  auto host = audio::host::default_host();
  audio::host::DevicePtr dev;
  // A failed listing or a name that no longer matches leaves `dev` empty, and the default device
  // is used instead of failing.
  if (device) {
    if (auto list = host->devices()) {
      for (auto& d : *list) {
        if (!d->supports_output()) continue;
        auto name = d->name();
        if (name && *name == *device) {
          dev = d;
          break;
        }
      }
    }
  }
  if (!dev) dev = host->default_output_device();
  if (!dev) return audio::fail(Failure::NoDevice, "no speaker");
  auto config = dev->default_output_config();
  if (!config) return std::unexpected(config.error());
  const uint16_t channels = std::max<uint16_t>(config->channels, 1);
  // Nothing resamples after this, so the producer must honour the rate it is given or the clip
  // plays at the wrong pitch.
  auto clip = producer(config->rate);
  if (!clip) return std::unexpected(clip.error());
  auto cursor = std::make_shared<Cursor>(std::move(*clip), std::move(done), volume, louder);
  audio::host::OutputHandler data;
  switch (config->format) {
    case SampleFormat::F32:
      data = writer<float>(cursor, channels, [](float x) { return x; });
      break;
    case SampleFormat::I16:
      data = writer<int16_t>(cursor, channels, to_i16);
      break;
    case SampleFormat::U16:
      data = writer<uint16_t>(cursor, channels, to_u16);
      break;
    // Refused before a stream is built, naming the format the device asked for.
    default:
      return audio::fail(Failure::Unsupported,
                         "the speaker wants " + std::string(short_name(config->format)) + " samples");
  }
  auto stream = dev->build_output_stream(
      config->rate, channels, audio::host::Pace::Whole, std::move(data),
      [](const std::string& e) { std::fprintf(stderr, "sound device: %s\n", e.c_str()); });
  if (!stream) return std::unexpected(stream.error());
  if (auto played = (*stream)->play(); !played) return std::unexpected(played.error());
  return std::move(*stream);
}

Result<Player> Player::start(Producer producer, std::optional<std::string> device, uint8_t volume,
                             bool louder) {
  auto done = std::make_shared<Done>();
  // The promise moves into the thread, so if the thread ends without a report, the waiting future
  // throws instead of blocking forever.
  std::promise<std::optional<Error>> report;  // nothing: playing
  auto reported = report.get_future();
  std::thread thread;
  try {
    thread = std::thread([producer = std::move(producer), device = std::move(device), volume,
                          louder, done, report = std::move(report)]() mutable {
      Result<std::unique_ptr<audio::host::Stream>> stream;
      try {
        stream = open(std::move(producer), device, volume, louder, done);
      } catch (...) {
        return;  // the report is dropped unsent: "the sound thread ended"
      }
      if (!stream) {
        report.set_value(stream.error());
        return;
      }
      report.set_value(std::nullopt);
      // The owner's set stores the flag under this mutex, so its wake-up cannot slip in between
      // the test and the wait. The cursor sends none, which is why the wait also ends every 100
      // ms.
      std::unique_lock l(done->mu);
      while (!done->flag.load()) done->cv.wait_for(l, std::chrono::milliseconds(100));
      l.unlock();
      stream->reset();
    });
  } catch (const std::system_error&) {
    // The caller is the call-sounds thread, which must outlive any one sound.
    return audio::fail(Failure::System, "failed to spawn thread");
  }
  std::optional<Error> failure;
  try {
    failure = reported.get();
  } catch (const std::future_error&) {
    // A std::thread destroyed while joinable terminates the process, so each failure path detaches
    // or joins first.
    thread.detach();
    return audio::fail(Failure::System, "the sound thread ended");
  }
  if (failure) {
    thread.join();
    return std::unexpected(std::move(*failure));
  }
  return Player(std::move(done), std::move(thread));
}

void Player::stop() {
  // A moved-from player has no thread and no `done_`, so this test must come before the flag is
  // touched.
  if (!thread_.joinable()) return;
  done_->set();
  thread_.join();
}

Player& Player::operator=(Player&& o) noexcept {
  if (this != &o) {
    // The old sound must end before its thread is replaced, since assigning over a joinable
    // std::thread terminates the process. The self-check keeps a player from stopping itself.
    stop();
    done_ = std::move(o.done_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

Player::~Player() { stop(); }

}  // namespace media::tones
