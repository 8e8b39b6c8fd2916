/*
 * Runs one call's audio: microphone samples go to the caller's sink, and the speaker's sound is
 * asked of the caller's source. start launches an audio thread that runs open and then holds both
 * device streams until stop. The microphone's handler only pushes into a ring and wakes the
 * capture thread, which processes the samples and calls the sink; the speaker's handler calls the
 * source through Playback. Capture and Playback are made together on the capture thread, and
 * promises carry the results or errors back to start. All threads share one SessionControl, whose
 * stop flag must be set before a wake.
 */
#include "media/audio/session.h"

#include <cstdio>
#include <future>
#include <variant>

#include "media/audio/devices.h"
#include "media/devices/devices.h"

namespace media::audio {
namespace {

// Both ends are allowed. Later sizes lean on these limits: the rate's floor keeps a hundredth of a
// second above zero frames, and 32 channels still fit the 256-sample chunk in feed.
constexpr uint32_t kMinRate = 8000, kMaxRate = 384000;
constexpr uint16_t kMaxChannels = 32;
// Every wait is bounded, so a missed wake delays the next look at the stop flag or the ring
// instead of hanging the thread.
constexpr auto kAudioWait = std::chrono::milliseconds(100);
constexpr auto kCaptureWait = std::chrono::milliseconds(5);

using CaptureReply = std::variant<std::shared_ptr<Playback>, Error>;

// The line is built first and written in one call, so that reports from different stream threads
// do not mix within a line.
void device_error(const std::string& text) {
  const std::string line = "audio device: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Passes an earlier error through untouched, so the caller has one result to test for both a
// failed query and an unusable rate or channel count.
Result<host::Config> checked(Result<host::Config> c, const char* who) {
  if (!c) return c;
  if (c->rate < kMinRate || c->rate > kMaxRate)
    return fail(Failure::Unsupported,
                std::string(who) + " sample rate " + std::to_string(c->rate) + " Hz is not supported");
  if (c->channels < 1 || c->channels > kMaxChannels)
    return fail(Failure::Unsupported, std::string(who) + " channel count " +
                                          std::to_string(c->channels) + " is not supported");
  return c;
}

void capture_body(std::promise<CaptureReply> reply, FloatRing::Consumer ring,
                  std::shared_ptr<SessionControl> control, host::Config in, host::Config out,
                  CaptureSink sink) {
  try {
    auto made = pair(in.rate, in.channels, out.rate, out.channels,
                     std::make_unique<echo::PipelineCanceller>());
    if (!made) {
      // Answering before the return hands the real error to open; a promise dropped without an
      // answer would only say that the thread ended.
      reply.set_value(made.error());
      return;
    }
    Capture capture = std::move(made->first);
    reply.set_value(std::make_shared<Playback>(std::move(made->second)));
    const size_t channels = std::max<uint16_t>(in.channels, 1);
    // Ten milliseconds of device frames: 48000 Hz stereo gives 480 frames, 960 floats. A longer
    // backlog is worked off over several turns of the loop.
    std::vector<float> buffer(channels * (in.rate / 100));
    while (!control->stop.load()) {
      // The ticket is taken before the ring is looked at, so a block that arrives between that
      // look and the wait comes with a later wake.
      const uint32_t ticket = control->capture.ticket();
      // Whole device frames only, so that channels stay in place.
      const size_t take = std::min(buffer.size(), ring.available() / channels * channels);
      const size_t n = take ? ring.pop(std::span(buffer.data(), take)) : 0;
      if (n > 0)
        capture.process(std::span<const float>(buffer.data(), n), sink);
      else
        control->capture.wait_for(ticket, kCaptureWait);
    }
  } catch (...) {
    // The capture thread's edge: the session goes on without microphone audio, or, before
    // the answer, the start fails with "the capture thread ended".
  }
}

// Appends whole device frames to the ring, as many as fit; the newest are dropped.
template <class T>
void feed(FloatRing::Producer& ring, std::span<const T> block, size_t channels) {
  if constexpr (std::is_same_v<T, float>) {
    // Free space is rounded down to whole frames: with 7 samples free and 2 channels, 6 go in. A
    // split frame would swap the channels of everything after it.
    const size_t fit = std::min(block.size(), ring.free_space() / channels * channels);
    ring.push(block.first(fit));
  } else {
    float chunk[256];
    // The chunk also ends on a frame edge: 6 channels give a step of 252, not 256.
    const size_t step = sizeof(chunk) / sizeof(float) / channels * channels;
    for (size_t i = 0; i < block.size(); i += step) {
      const size_t n = std::min(step, block.size() - i);
      for (size_t k = 0; k < n; ++k) chunk[k] = to_f32(block[i + k]);
      const size_t fit = std::min(n, ring.free_space() / channels * channels);
      // A short push means the ring is full, so the rest of the block is dropped. With 100 free
      // and 6 channels, 96 of 252 go in.
      if (ring.push(std::span<const float>(chunk, fit)) < n) return;
    }
  }
}

}  // namespace

Result<OpenedDevices> open(const CaptureSink& sink, const PlaybackSource& source,
                           const std::shared_ptr<SessionControl>& control) {
  auto h = host::default_host();
  auto mic = named(
      *h, [](const host::Device& d) { return d.supports_input(); }, devices::microphone());
  // A chosen name that no device has falls back to the default; only a missing default is an
  // error.
  if (!mic) mic = h->default_input_device();
  if (!mic) return fail(Failure::NoDevice, "no microphone");
  auto spk = named(
      *h, [](const host::Device& d) { return d.supports_output(); }, devices::speaker());
  if (!spk) spk = h->default_output_device();
  if (!spk) return fail(Failure::NoDevice, "no speaker");

  auto in = checked(mic->default_input_config(), "the microphone's");
  if (!in) return std::unexpected(in.error());
  auto out = checked(spk->default_output_config(), "the speaker's");
  if (!out) return std::unexpected(out.error());

  const size_t in_channels = std::max<uint16_t>(in->channels, 1);
  // Room for one second of interleaved input, such as 96000 samples at 48000 Hz stereo, before a
  // slow capture thread costs sound.
  auto [producer, consumer] = FloatRing::make(size_t(in->rate) * in_channels);

  std::promise<CaptureReply> reply;
  auto answer = reply.get_future();
  OpenedDevices opened;
  try {
    opened.capture =
        std::thread(capture_body, std::move(reply), std::move(consumer), control, *in, *out, sink);
  } catch (const std::system_error&) {
    return fail(Failure::System, "the capture thread could not start");
  }
  // From here on a failure lets the capture thread go; it ends once the stop flag is set.
  auto give_up = [&](Error e) -> Result<OpenedDevices> {
    opened.input.reset();
    opened.output.reset();
    // Joining here would wait on a loop that is still running, since start sets the stop flag only
    // after open has returned. Destroying a joinable thread would end the process.
    opened.capture.detach();
    return std::unexpected(std::move(e));
  };
  CaptureReply got;
  try {
    // Blocks until the capture thread has built both halves, because the speaker's handler below
    // needs the Playback.
    got = answer.get();
  } catch (const std::future_error&) {
    return give_up({Failure::System, "the capture thread ended"});
  }
  if (auto* e = std::get_if<Error>(&got)) return give_up(std::move(*e));
  auto playback = std::get<std::shared_ptr<Playback>>(got);

  auto wake = control;
  host::InputHandler input;
  if (in->format == host::SampleFormat::F32) {
    // The copied producer shares the ring's state and keeps it alive. open's own producer never
    // pushes, so the ring still has a single writer.
    input = std::function<void(std::span<const float>)>(
        [ring = producer, wake, in_channels](std::span<const float> b) mutable {
          feed(ring, b, in_channels);
          wake->capture.wake();
        });
  } else if (in->format == host::SampleFormat::I16) {
    input = std::function<void(std::span<const int16_t>)>(
        [ring = producer, wake, in_channels](std::span<const int16_t> b) mutable {
          feed(ring, b, in_channels);
          wake->capture.wake();
        });
  } else {
    return give_up({Failure::Unsupported, "the microphone's sample format " +
                                              std::string(host::format_name(in->format)) +
                                              " is not supported"});
  }
  auto built_in = mic->build_input_stream(in->rate, in->channels, std::move(input), device_error);
  if (!built_in) return give_up(std::move(built_in.error()));
  opened.input = std::move(*built_in);

  host::OutputHandler output;
  if (out->format == host::SampleFormat::F32) {
    output = std::function<void(std::span<float>)>(
        [playback, source](std::span<float> b) { playback->fill(b, source); });
  } else if (out->format == host::SampleFormat::I16) {
    // Its own float buffer, made once: a second's worth, whole frames, filled piece by piece.
    const size_t ch = std::max<uint16_t>(out->channels, 1);
    // Shared, because std::function may copy the handler, and sized here so that the handler
    // itself allocates nothing for it.
    auto floats = std::make_shared<std::vector<float>>(size_t(out->rate) * ch);
    output = std::function<void(std::span<int16_t>)>(
        [playback, source, floats, ch](std::span<int16_t> b) {
          const size_t step = floats->size() / ch * ch;
          for (size_t i = 0; i < b.size(); i += step) {
            const size_t n = std::min(step, b.size() - i);
            std::span<float> f(floats->data(), n);
            // The buffer is reused for each piece; clearing it keeps earlier sound out of whatever
            // fill leaves untouched.
            std::fill(f.begin(), f.end(), 0.0f);
            playback->fill(f, source);
            for (size_t k = 0; k < n; ++k) b[i + k] = to_i16(f[k]);
          }
        });
  } else {
    return give_up({Failure::Unsupported, "the speaker's sample format " +
                                              std::string(host::format_name(out->format)) +
                                              " is not supported"});
  }
  auto built_out =
      spk->build_output_stream(out->rate, out->channels, host::Pace::Live, std::move(output),
                               device_error);
  if (!built_out) return give_up(std::move(built_out.error()));
  opened.output = std::move(*built_out);

  // Neither stream is told to play until both are built, so an unsupported speaker format fails
  // first.
  if (auto r = opened.input->play(); !r) return give_up(std::move(r.error()));
  if (auto r = opened.output->play(); !r) return give_up(std::move(r.error()));
  return opened;
}

Result<AudioSession> AudioSession::start(CaptureSink sink, PlaybackSource source) {
  auto control = std::make_shared<SessionControl>();
  std::promise<std::variant<std::thread, Error>> reply;
  auto answer = reply.get_future();
  std::thread audio;
  try {
    audio = std::thread(
        [control, sink = std::move(sink), source = std::move(source)](
            std::promise<std::variant<std::thread, Error>> reply) mutable {
          try {
            auto opened = open(sink, source, control);
            if (!opened) {
              reply.set_value(opened.error());
              return;
            }
            // Only the capture thread's handle goes to the caller; the streams stay in opened on
            // this thread, which closes them after stop.
            reply.set_value(std::move(opened->capture));
            while (!control->stop.load()) {
              // Ticket first, then the flag: a stop set after this check is followed by a wake
              // newer than the ticket.
              const uint32_t ticket = control->audio.ticket();
              if (control->stop.load()) break;
              control->audio.wait_for(ticket, kAudioWait);
            }
            opened->input.reset();
            opened->output.reset();
          } catch (...) {
            // The audio thread's edge; unanswered, start says "the audio thread ended".
          }
        },
        std::move(reply));
  } catch (const std::system_error&) {
    return fail(Failure::System, "the audio thread could not start");
  }
  std::variant<std::thread, Error> got;
  try {
    got = answer.get();
  } catch (const std::future_error&) {
    // The broken promise shows that the thread's function is already being left, and a joinable
    // handle must not be destroyed.
    audio.detach();
    return fail(Failure::System, "the audio thread ended");
  }
  if (auto* e = std::get_if<Error>(&got)) {
    // open may have detached a capture thread that still loops. Its own share of control lets it
    // see the flag even after start returns.
    control->stop.store(true);
    control->capture.wake();
    audio.join();
    return std::unexpected(std::move(*e));
  }
  return AudioSession(std::move(audio), std::move(std::get<std::thread>(got)), control);
}

AudioSession::~AudioSession() {
  // A session whose control was moved out, like the temporary start returns, has nothing to stop.
  if (!control_) return;
  // The flag goes first: a thread woken before it was set would go back to waiting. The audio
  // thread is joined before the capture thread, so the streams are released while the ring's
  // reader is still owned here.
  control_->stop.store(true);
  control_->audio.wake();
  if (audio_.joinable()) audio_.join();
  control_->capture.wake();
  if (capture_.joinable()) capture_.join();
}

}  // namespace media::audio
