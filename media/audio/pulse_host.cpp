// The device layer over a PulseAudio server: one threaded main loop and context per host.
// Every device reports "f32": the server converts to what the device runs. Streams ask for
// low latency (Pulse's default of about two seconds would put the echo out of the
// canceller's reach) and are never moved: a device that goes away fails its stream, which
// the error handler hears once.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <mutex>

#include "media/audio/host.h"

namespace media::audio::host {
namespace {

// In microseconds, like the two targets below; `open` turns them into bytes for the chosen sample
// format.
constexpr pa_usec_t kPlaybackTarget = 20'000;
// A stream that keeps every sample (tones) has no delay to keep short, but a 20 ms target
// leaves the server about 15 ms: a handler woken later than that on a busy machine stops
// the sound for a refill, and a tone stutters. This holds a late wake-up several times
// that long, and stays shorter than the silence that ends every clip played once, so the
// stream's release after the clip's end cuts no sound.
constexpr pa_usec_t kWholePlaybackTarget = 80'000;
constexpr pa_usec_t kRecordFragment = 10'000;

// Owns the connection and its thread. The host, its devices and their streams share it through
// shared_ptr, so a stream keeps working after its host and device are released. Either pointer may
// still be null if `pulse_host` gave up early.
class Loop {
 public:
  pa_threaded_mainloop* ml = nullptr;
  pa_context* ctx = nullptr;

  // The context is taken down under the lock, with its callback cleared first so that
  // disconnecting does not call into a dying object. The lock must be released before the stop,
  // which joins the loop thread: that thread may need the lock to finish.
  ~Loop() {
    if (!ml) return;
    pa_threaded_mainloop_lock(ml);
    if (ctx) {
      pa_context_set_state_callback(ctx, nullptr, nullptr);
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    pa_threaded_mainloop_unlock(ml);
    pa_threaded_mainloop_stop(ml);
    pa_threaded_mainloop_free(ml);
  }
  // The server's last error: its text, and as our failure.
  std::string error() const { return pa_strerror(pa_context_errno(ctx)); }
  std::unexpected<Error> failed() const { return fail(Failure::Device, error()); }
  // Waits for an operation, the loop locked.
  void wait(pa_operation* op) {
    // A null operation means the request could not be sent. The caller learns of it only from its
    // own result, which its callback then never filled in.
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(ml);
    pa_operation_unref(op);
  }
  // Wakes the threads in `pa_threaded_mainloop_wait`. They recheck their condition, so a signal
  // meant for another waiter does no harm.
  void signal() { pa_threaded_mainloop_signal(ml, 0); }
};

// Holds the loop lock for a scope. libpulse forbids taking it on the loop thread, where callbacks
// already run with it held, so methods that use this class must not be called from a stream's
// handlers.
class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
  ~Locked() { pa_threaded_mainloop_unlock(ml_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* ml_;
};

struct Info {
  std::string name;  // the server's name, used to open it
  std::string description;
  // True for a source, false for a sink; an entry is one or the other, so a headset with both
  // appears as two devices.
  bool input = false;
  uint32_t rate = 0;
  uint8_t channels = 0;
};

// Lives through three steps: the builder sets the handler, `open` connects the stream paused, and
// `play` lets it run. Its callbacks hold a raw `this`, so the object must keep its address, which
// the unique_ptr ensures.
class PulseStream final : public Stream {
 public:
  PulseStream(std::shared_ptr<Loop> loop, ErrorHandler error)
      : loop_(std::move(loop)), error_(std::move(error)) {}
  // Callbacks run with the loop lock held, so once it is taken here none is in progress, and after
  // they are cleared none can start. Clearing comes before disconnecting, since the resulting
  // state change would otherwise be reported as an error. A failed `open` is cleaned up here too.
  ~PulseStream() override {
    if (!s_) return;
    Locked l(loop_->ml);
    pa_stream_set_state_callback(s_, nullptr, nullptr);
    pa_stream_set_read_callback(s_, nullptr, nullptr);
    pa_stream_set_write_callback(s_, nullptr, nullptr);
    pa_stream_disconnect(s_);
    pa_stream_unref(s_);
  }

  Result<void> open(const Info& dev, uint32_t rate, uint16_t channels, bool f32, bool record,
                    Pace pace) {
    Locked l(loop_->ml);
    pa_sample_spec spec{f32 ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE, rate, uint8_t(channels)};
    if (!pa_sample_spec_valid(&spec)) return fail(Failure::Unsupported, "invalid sample format");
    // One sample for every channel: 8 bytes for stereo floats.
    frame_bytes_ = pa_frame_size(&spec);
    s_ = pa_stream_new(loop_->ctx, "call audio", &spec, nullptr);
    if (!s_) return loop_->failed();
    pa_stream_set_state_callback(s_, &PulseStream::on_state, this);
    pa_buffer_attr attr{};
    // The value -1 leaves a field to the server. Only the fields that matter for the stream's
    // direction are replaced below.
    attr.maxlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    // Starting corked holds the sound back until `play`. With latency adjustment the server tunes
    // the device's own buffering towards the length asked for, rather than adding the stream's
    // buffer on top of it.
    const auto flags =
        pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    int rc;
    if (record) {
      // 10 ms of 48000 Hz stereo floats is 480 * 8 = 3840 bytes.
      attr.fragsize = uint32_t(pa_usec_to_bytes(kRecordFragment, &spec));
      pa_stream_set_read_callback(s_, &PulseStream::on_read, this);
      rc = pa_stream_connect_record(s_, dev.name.c_str(), &attr, flags);
    } else {
      attr.tlength = uint32_t(
          pa_usec_to_bytes(pace == Pace::Live ? kPlaybackTarget : kWholePlaybackTarget, &spec));
      // A live stream does not refill before playing again: a late handler loses sound
      // instead of delaying everything after it for the rest of the stream (a call's
      // mouth-to-ear delay).
      if (pace == Pace::Live) attr.prebuf = 0;
      pa_stream_set_write_callback(s_, &PulseStream::on_write, this);
      rc = pa_stream_connect_playback(s_, dev.name.c_str(), &attr, flags, nullptr, nullptr);
    }
    if (rc < 0) return loop_->failed();
    // Waiting gives up the lock, so the loop thread can run `on_state`, which signals each change.
    // The state is read before the first wait because it may already have changed.
    for (;;) {
      const auto st = pa_stream_get_state(s_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return loop_->failed();
      pa_threaded_mainloop_wait(loop_->ml);
    }
    // Set under the lock. Until then `on_state` stays silent about failures, because `open`
    // returns them itself.
    ready_ = true;
    return {};
  }

  Result<void> play() override {
    Locked l(loop_->ml);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s_))) return loop_->failed();
    int ok = 0;
    // Lives on this stack frame, which is sound because `wait` does not return while the operation
    // is running. If the operation is cancelled the callback does not run, `ok` stays 0 and `play`
    // fails.
    struct Done {
      Loop* loop;
      int* ok;
    } done{loop_.get(), &ok};
    loop_->wait(pa_stream_cork(
        s_, 0,
        [](pa_stream*, int success, void* u) {
          auto* d = static_cast<Done*>(u);
          *d->ok = success;
          d->loop->signal();
        },
        &done));
    if (!ok) return loop_->failed();
    return {};
  }

  InputHandler input;
  OutputHandler output;

 private:
  static void on_state(pa_stream* s, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    const auto st = pa_stream_get_state(s);
    // Runs on the loop thread. `reported_` limits the error handler to one call even if several
    // bad states follow each other.
    if (self->ready_ && !PA_STREAM_IS_GOOD(st) && !self->reported_) {
      self->reported_ = true;
      if (self->error_) self->error_(self->loop_->error());
    }
    self->loop_->signal();
  }

  static void on_read(pa_stream* s, size_t, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      // No bytes means the buffer is empty, and there is then no fragment to drop.
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      // Null data with a length is a hole in the recording. No handler hears of it, but it must
      // still be dropped, or the readable size would never fall and the loop would not end.
      if (data) {
        if (auto* f = std::get_if<0>(&self->input))
          (*f)(std::span(static_cast<const float*>(data), n / sizeof(float)));
        else if (auto* g = std::get_if<1>(&self->input))
          (*g)(std::span(static_cast<const int16_t*>(data), n / sizeof(int16_t)));
      }
      pa_stream_drop(s);
    }
  }

  static void on_write(pa_stream* s, size_t nbytes, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    // The server may offer less memory than requested, so the request is met in several writes. A
    // remainder shorter than one frame is left.
    while (nbytes >= self->frame_bytes_) {
      void* data = nullptr;
      size_t n = nbytes;
      if (pa_stream_begin_write(s, &data, &n) < 0 || !data) return;
      n -= n % self->frame_bytes_;
      if (n == 0) {
        // A buffer obtained with begin_write has to be either written or given back.
        pa_stream_cancel_write(s);
        return;
      }
      // The handler fills the buffer in place, and all `n` bytes are then played, so it has to
      // write every sample.
      if (auto* f = std::get_if<0>(&self->output))
        (*f)(std::span(static_cast<float*>(data), n / sizeof(float)));
      else if (auto* g = std::get_if<1>(&self->output))
        (*g)(std::span(static_cast<int16_t*>(data), n / sizeof(int16_t)));
      if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      nbytes -= std::min(n, nbytes);
    }
  }

  std::shared_ptr<Loop> loop_;
  ErrorHandler error_;
  pa_stream* s_ = nullptr;
  // Starts at 1 rather than 0 so that it is a valid divisor even before `open` sets it.
  size_t frame_bytes_ = 1;
  bool ready_ = false;
  bool reported_ = false;
};

// A snapshot of one listing entry: it is not updated when the server's devices change, and a
// stream built on a vanished device fails in `open`.
class PulseDevice final : public Device {
 public:
  PulseDevice(std::shared_ptr<Loop> loop, Info info)
      : loop_(std::move(loop)), info_(std::move(info)) {}
  // The description is for people to read; `open` uses the server's own name from `info_.name`.
  Result<std::string> name() const override { return info_.description; }
  bool supports_input() const override { return info_.input; }
  bool supports_output() const override { return !info_.input; }
  Result<Config> default_input_config() const override {
    if (!info_.input) return fail(Failure::Unsupported, "the device has no input");
    return Config{info_.rate, info_.channels, SampleFormat::F32};
  }
  Result<Config> default_output_config() const override {
    if (info_.input) return fail(Failure::Unsupported, "the device has no output");
    return Config{info_.rate, info_.channels, SampleFormat::F32};
  }
  Result<std::unique_ptr<Stream>> build_input_stream(uint32_t rate, uint16_t channels,
                                                     InputHandler data,
                                                     ErrorHandler error) override {
    if (!info_.input) return fail(Failure::Unsupported, "the device has no input");
    auto s = std::make_unique<PulseStream>(loop_, std::move(error));
    // The handler must be in place before `open`, since callbacks can arrive as soon as the stream
    // is ready.
    s->input = std::move(data);
    // Alternative 0 holds floats, so the index picks the sample format that `on_read` will assume.
    // The pace has no effect on recording.
    if (auto r = s->open(info_, rate, channels, s->input.index() == 0, true, Pace::Whole); !r)
      return std::unexpected(r.error());
    return s;
  }
  Result<std::unique_ptr<Stream>> build_output_stream(uint32_t rate, uint16_t channels, Pace pace,
                                                      OutputHandler data,
                                                      ErrorHandler error) override {
    if (info_.input) return fail(Failure::Unsupported, "the device has no output");
    // Refused here because `on_write` handles only floats and signed 16-bit samples.
    if (data.index() == 2) return fail(Failure::Unsupported, "the server takes no unsigned 16-bit samples");
    auto s = std::make_unique<PulseStream>(loop_, std::move(error));
    s->output = std::move(data);
    if (auto r = s->open(info_, rate, channels, s->output.index() == 0, false, pace); !r)
      return std::unexpected(r.error());
    return s;
  }
  const Info& info() const { return info_; }

 private:
  std::shared_ptr<Loop> loop_;
  Info info_;
};

class PulseHost final : public Host {
 public:
  explicit PulseHost(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}

  Result<std::vector<DevicePtr>> devices() override {
    auto all = list();
    if (!all) return std::unexpected(all.error());
    std::vector<DevicePtr> out;
    for (auto& i : all->infos) out.push_back(std::make_shared<PulseDevice>(loop_, i));
    return out;
  }
  DevicePtr default_input_device() override { return default_device(true); }
  DevicePtr default_output_device() override { return default_device(false); }

 private:
  // Collects the answers of three queries. Each callback gets a pointer to it, and `loop` lets a
  // callback wake the waiting thread.
  struct Listing {
    std::vector<Info> infos;
    std::string default_sink, default_source;
    bool failed = false;
    Loop* loop = nullptr;
  };

  Result<Listing> list() {
    Listing out;
    out.loop = loop_.get();
    Locked l(loop_->ml);
    if (pa_context_get_state(loop_->ctx) != PA_CONTEXT_READY)
      return loop_->failed();
    // If the server gives no information the default names stay unset, and `default_device` falls
    // back to the first match.
    loop_->wait(pa_context_get_server_info(
        loop_->ctx,
        [](pa_context*, const pa_server_info* i, void* u) {
          auto* o = static_cast<Listing*>(u);
          if (i) {
            if (i->default_sink_name) o->default_sink = i->default_sink_name;
            if (i->default_source_name) o->default_source = i->default_source_name;
          }
          o->loop->signal();
        },
        &out));
    // The callback runs once per sink and once more with `eol` set, positive at the end and
    // negative on an error; only that last call signals. Strings are copied because libpulse keeps
    // them valid only during the callback.
    loop_->wait(pa_context_get_sink_info_list(
        loop_->ctx,
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
          auto* o = static_cast<Listing*>(u);
          if (eol < 0) o->failed = true;
          if (i && eol == 0)
            o->infos.push_back({i->name, i->description ? i->description : i->name, false,
                                i->sample_spec.rate, i->sample_spec.channels});
          if (eol) o->loop->signal();
        },
        &out));
    loop_->wait(pa_context_get_source_info_list(
        loop_->ctx,
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          auto* o = static_cast<Listing*>(u);
          if (eol < 0) o->failed = true;
          // A monitor is the speaker's own sound, not a microphone.
          if (i && eol == 0 && i->monitor_of_sink == PA_INVALID_INDEX)
            o->infos.push_back({i->name, i->description ? i->description : i->name, true,
                                i->sample_spec.rate, i->sample_spec.channels});
          if (eol) o->loop->signal();
        },
        &out));
    if (out.failed) return loop_->failed();
    return out;
  }

  // Prefers the device the server names as default, then the first one of the right direction, and
  // returns null when there is none. A failed listing also gives null, so the caller cannot tell
  // the two apart.
  DevicePtr default_device(bool input) {
    auto all = list();
    if (!all) return nullptr;
    const std::string& want = input ? all->default_source : all->default_sink;
    const Info* first = nullptr;
    for (auto& i : all->infos) {
      if (i.input != input) continue;
      if (i.name == want) return std::make_shared<PulseDevice>(loop_, i);
      if (!first) first = &i;
    }
    // The server's default source may be a monitor, which is no microphone.
    return first ? std::make_shared<PulseDevice>(loop_, *first) : nullptr;
  }

  std::shared_ptr<Loop> loop_;
};

// A host with no server: lists nothing, so a session fails with "no microphone".
class NoServer final : public Host {
 public:
  // Keeps the connection error so that `devices` can return it each time, while the default
  // devices are simply null.
  explicit NoServer(Error why) : why_(std::move(why)) {}
  Result<std::vector<DevicePtr>> devices() override { return std::unexpected(why_); }
  DevicePtr default_input_device() override { return nullptr; }
  DevicePtr default_output_device() override { return nullptr; }

 private:
  Error why_;
};

// Guards `installed`, which is null while no host has been installed.
std::mutex installed_mu;
std::shared_ptr<Host> installed;

}  // namespace

std::string_view format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
      return "i8";
    case SampleFormat::I16:
      return "i16";
    case SampleFormat::I24:
      return "i24";
    case SampleFormat::I32:
      return "i32";
    case SampleFormat::I64:
      return "i64";
    case SampleFormat::U8:
      return "u8";
    case SampleFormat::U16:
      return "u16";
    case SampleFormat::U32:
      return "u32";
    case SampleFormat::U64:
      return "u64";
    case SampleFormat::F32:
      return "f32";
    case SampleFormat::F64:
      return "f64";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can warn
  // when a new format is not handled above.
  return "?";
}

Result<std::shared_ptr<Host>> pulse_host() {
  auto loop = std::make_shared<Loop>();
  loop->ml = pa_threaded_mainloop_new();
  if (!loop->ml) return fail(Failure::Device, "cannot make the PulseAudio main loop");
  loop->ctx = pa_context_new(pa_threaded_mainloop_get_api(loop->ml), "quindrel");
  if (!loop->ctx) return fail(Failure::Device, "cannot make a PulseAudio context");
  // The callback gets a raw pointer, so it does not keep the loop alive; `~Loop` clears it before
  // the object goes.
  pa_context_set_state_callback(
      loop->ctx, [](pa_context*, void* u) { static_cast<Loop*>(u)->signal(); }, loop.get());
  // No server is started on demand, so a missing one shows up as an error. The loop thread does
  // not run yet, which is why no lock is needed up to here.
  if (pa_context_connect(loop->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return loop->failed();
  if (pa_threaded_mainloop_start(loop->ml) < 0)
    return fail(Failure::Device, "cannot start the PulseAudio main loop");
  // Declared after `loop` and so destroyed first: on an early return the lock is released before
  // `~Loop` takes it and stops the thread.
  Locked l(loop->ml);
  for (;;) {
    const auto st = pa_context_get_state(loop->ctx);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) return loop->failed();
    pa_threaded_mainloop_wait(loop->ml);
  }
  return std::make_shared<PulseHost>(loop);
}

std::shared_ptr<Host> default_host() {
  {
    std::lock_guard l(installed_mu);
    if (installed) return installed;
  }
  // The connection is made outside the mutex because it can block. Each call without an installed
  // host opens a new connection with its own thread, so callers should keep the result.
  auto h = pulse_host();
  if (!h) return std::make_shared<NoServer>(h.error());
  return *h;
}

void use_host(std::shared_ptr<Host> host) {
  std::lock_guard l(installed_mu);
  // Callers that already obtained the previous host keep it alive through their own shared_ptr.
  installed = std::move(host);
}

}  // namespace media::audio::host
