/*
 * Plays audio streams without hardware. The host owns devices, and each device builds streams that
 * run a thread of their own once played: it passes blocks from the spec's microphone to the input
 * handler, or from the output handler to the spec's speaker. A failure travels from the host
 * through the device's registry to its streams, and each stream's thread reports it and then stops
 * passing blocks. Handlers are set between construction and play(), so the thread reads them
 * without a lock.
 */
#include "media/audio/fake_host.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <thread>

namespace media::audio::host {
namespace {

class FakeStream;

// The live streams of one device, so that `fail` can reach them.
struct Registry {
  // Guards the raw pointers below. It is taken before a stream's own mutex, never while holding
  // one.
  std::mutex mu;
  std::vector<FakeStream*> streams;
};

// Shared by all devices of a host and their streams: `live` falls again when a stream is
// destroyed, `built` only grows.
struct Counters {
  std::shared_ptr<std::atomic<int>> live, built;
};

class FakeStream final : public Stream {
 public:
  FakeStream(std::shared_ptr<const void> device, const FakeDeviceSpec& spec, uint16_t channels,
             Counters counters, std::shared_ptr<Registry> registry)
      : device_(std::move(device)),
        spec_(spec),
        counters_(std::move(counters)),
        registry_(std::move(registry)) {
    // One sample per frame and channel: 480 frames in stereo make 960. A channel count of 0 is
    // treated as 1.
    block_.assign(spec.block_frames * std::max<uint16_t>(channels, 1), 0.0f);
    block16_.assign(block_.size(), 0);
    counters_.live->fetch_add(1);
    counters_.built->fetch_add(1);
    std::lock_guard l(registry_->mu);
    registry_->streams.push_back(this);
  }
  ~FakeStream() override {
    {
      // Leaves the registry first, so a failure raised meanwhile cannot reach a stream that is
      // going away. The lock is released before the join, since the thread may be in an error
      // handler that raises another failure.
      std::lock_guard l(registry_->mu);
      std::erase(registry_->streams, this);
    }
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // After the join no handler runs any more. A stream must therefore not be destroyed from its
    // own handlers, where the thread would be joining itself.
    if (thread_.joinable()) thread_.join();
    counters_.live->fetch_sub(1);
  }

  Result<void> play() override {
    if (!spec_.play_error.empty()) return audio::fail(Failure::Device, spec_.play_error);
    // A second play() changes nothing: the thread is started once and runs until the destructor.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    return {};
  }

  // Called with the registry locked.
  void fail(const std::string& text) {
    {
      std::lock_guard l(mu_);
      // Only the first failure counts. One raised before play() waits in `pending_error_` until
      // the thread starts.
      if (failed_) return;
      failed_ = true;
      pending_error_ = text;
    }
    cv_.notify_all();
  }

  InputHandler input;
  OutputHandler output;
  ErrorHandler error;
  bool is_input = false;

 private:
  void run() {
    auto next = std::chrono::steady_clock::now() - spec_.period;  // the first block at once
    for (;;) {
      std::string report;
      {
        std::unique_lock l(mu_);
        if (spec_.period.count() > 0) {
          next += spec_.period;
          // Waits for an absolute time, so a slow handler does not shift the later blocks: with a
          // 10 ms period they are due at 0, 10 and 20 ms, and late ones follow at once until the
          // schedule is met. Stopping or failing ends the wait early.
          cv_.wait_until(l, next, [&] { return stop_ || !pending_error_.empty(); });
        }
        if (stop_) return;
        report.swap(pending_error_);
        // Reached in the round after the report, or directly if the failure's text was empty, in
        // which case no handler is called. The thread then idles until the destructor stops it.
        if (failed_ && report.empty()) {
          cv_.wait(l, [&] { return stop_; });
          return;
        }
      }
      if (!report.empty()) {
        // Called without the stream's mutex, so the handler may raise a failure itself without
        // deadlock.
        if (error) error(report);
        continue;
      }
      if (spec_.period.count() == 0) std::this_thread::yield();
      block();
    }
  }

  void block() {
    if (is_input) {
      // The block is not cleared between rounds, so a microphone has to fill all of it.
      if (spec_.microphone) spec_.microphone(block_);
      if (auto* f = std::get_if<0>(&input)) {
        (*f)(block_);
      } else if (auto* g = std::get_if<1>(&input)) {
        // Clamped before scaling so that loud input cannot overflow: 0.5 becomes 16384, and 2.0
        // becomes 32767 just as 1.0 does.
        for (size_t i = 0; i < block_.size(); ++i)
          block16_[i] = int16_t(std::lround(std::clamp(block_[i], -1.0f, 1.0f) * 32767.0f));
        (*g)(block16_);
      }
      return;
    }
    if (auto* f = std::get_if<0>(&output)) {
      std::fill(block_.begin(), block_.end(), 0.0f);
      (*f)(block_);
    } else if (auto* g = std::get_if<1>(&output)) {
      std::fill(block16_.begin(), block16_.end(), int16_t(0));
      (*g)(block16_);
      for (size_t i = 0; i < block_.size(); ++i) block_[i] = float(block16_[i]) / 32767.0f;
    } else if (auto* u = std::get_if<2>(&output)) {
      // Unsigned silence is the midpoint, 32768. Converted back, 0 gives -1.0, 65535 gives 1.0,
      // and the midpoint about 0.000015, not an exact zero.
      blocku16_.assign(block_.size(), uint16_t(32768));
      (*u)(blocku16_);
      for (size_t i = 0; i < block_.size(); ++i)
        block_[i] = (float(blocku16_[i]) - 32767.5f) / 32767.5f;
    }
    if (spec_.speaker) spec_.speaker(block_);
  }

  std::shared_ptr<const void> device_;  // keeps spec_ alive
  const FakeDeviceSpec& spec_;
  Counters counters_;
  std::shared_ptr<Registry> registry_;
  std::vector<float> block_;
  std::vector<int16_t> block16_;
  std::vector<uint16_t> blocku16_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool failed_ = false;
  std::string pending_error_;
  std::thread thread_;
};

class FakeDevice final : public Device, public std::enable_shared_from_this<FakeDevice> {
 public:
  FakeDevice(FakeDeviceSpec spec, Counters counters)
      : spec_(std::move(spec)), counters_(std::move(counters)) {}
  Result<std::string> name() const override {
    if (!spec_.name) return audio::fail(Failure::Device, "the device's name cannot be read");
    return *spec_.name;
  }
  bool supports_input() const override { return spec_.input; }
  bool supports_output() const override { return spec_.output; }
  Result<Config> default_input_config() const override {
    if (!spec_.input) return audio::fail(Failure::Unsupported, "the device has no input");
    return spec_.input_config;
  }
  Result<Config> default_output_config() const override {
    if (!spec_.output) return audio::fail(Failure::Unsupported, "the device has no output");
    return spec_.output_config;
  }
  // The requested rate is ignored; the spec's block size and period alone set the pace.
  Result<std::unique_ptr<Stream>> build_input_stream(uint32_t, uint16_t channels, InputHandler data,
                                                     ErrorHandler error) override {
    if (!spec_.input) return audio::fail(Failure::Unsupported, "the device has no input");
    if (!spec_.build_error.empty()) return audio::fail(Failure::Device, spec_.build_error);
    // The stream shares ownership of its device, because it keeps a reference to the device's
    // spec. Devices must therefore be held by shared_ptr, as the host's constructor does.
    auto s =
        std::make_unique<FakeStream>(shared_from_this(), spec_, channels, counters_, registry_);
    s->input = std::move(data);
    s->error = std::move(error);
    s->is_input = true;
    return s;
  }
  Result<std::unique_ptr<Stream>> build_output_stream(uint32_t, uint16_t channels, Pace,
                                                      OutputHandler data,
                                                      ErrorHandler error) override {
    if (!spec_.output) return audio::fail(Failure::Unsupported, "the device has no output");
    if (!spec_.build_error.empty()) return audio::fail(Failure::Device, spec_.build_error);
    auto s =
        std::make_unique<FakeStream>(shared_from_this(), spec_, channels, counters_, registry_);
    s->output = std::move(data);
    s->error = std::move(error);
    return s;
  }
  void fail(const std::string& text) {
    // Held across the loop, so a stream being destroyed waits at its unregistering and the
    // pointers stay valid.
    std::lock_guard l(registry_->mu);
    for (auto* s : registry_->streams) s->fail(text);
  }

 private:
  FakeDeviceSpec spec_;
  Counters counters_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace

FakeHost::FakeHost(std::vector<FakeDeviceSpec> devices, int default_input, int default_output)
    : default_input_(default_input),
      default_output_(default_output),
      live_(std::make_shared<std::atomic<int>>(0)),
      built_(std::make_shared<std::atomic<int>>(0)) {
  for (auto& d : devices)
    devices_.push_back(std::make_shared<FakeDevice>(std::move(d), Counters{live_, built_}));
}

FakeHost::~FakeHost() = default;

Result<std::vector<DevicePtr>> FakeHost::devices() {
  if (list_fails_) return audio::fail(Failure::Device, "the device list cannot be made");
  return devices_;
}

DevicePtr FakeHost::default_input_device() {
  // A negative index, such as -1, stands for a host without a default device.
  if (default_input_ < 0 || size_t(default_input_) >= devices_.size()) return nullptr;
  return devices_[size_t(default_input_)];
}

DevicePtr FakeHost::default_output_device() {
  if (default_output_ < 0 || size_t(default_output_) >= devices_.size()) return nullptr;
  return devices_[size_t(default_output_)];
}

void FakeHost::fail(size_t device, const std::string& text) {
  // An index past the end is ignored.
  if (device < devices_.size()) static_cast<FakeDevice&>(*devices_[device]).fail(text);
}

}  // namespace media::audio::host
