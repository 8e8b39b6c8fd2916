// An in-process device layer for tests and benchmarks: scripted devices with their names,
// directions and default configurations, failures to build or start a stream, errors
// while running and the timing of the handlers. A started stream runs its handler on a
// thread of its own, one block every `period` (0: as fast as the handler returns).
//
// Thread model: any thread; `spec` callbacks run on the stream's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "media/audio/host.h"

namespace media::audio::host {

struct FakeDeviceSpec {
  std::optional<std::string> name;  // none: the name cannot be read
  bool input = false;
  bool output = false;
  Result<Config> input_config = Config{48000, 2, SampleFormat::F32};
  Result<Config> output_config = Config{48000, 2, SampleFormat::F32};
  std::string build_error;  // non-empty: building a stream fails (Device) with it
  std::string play_error;   // non-empty: starting a stream fails (Device) with it
  size_t block_frames = 480;
  std::chrono::microseconds period{10'000};
  // Fills each microphone block (interleaved floats); zeros when unset.
  std::function<void(std::span<float>)> microphone;
  // Sees each speaker block once played (interleaved, as floats).
  std::function<void(std::span<const float>)> speaker;
};

class FakeHost final : public Host {
 public:
  // Default devices by position in `devices`; none when out of range.
  explicit FakeHost(std::vector<FakeDeviceSpec> devices, int default_input = -1,
                    int default_output = -1);
  ~FakeHost() override;

  Result<std::vector<DevicePtr>> devices() override;
  DevicePtr default_input_device() override;
  DevicePtr default_output_device() override;

  void fail_listing(bool fails) { list_fails_ = fails; }
  // An error while running: every live stream of the device reports `text` once to its
  // error handler and delivers no more blocks.
  void fail(size_t device, const std::string& text);
  // Streams built and not yet released, over all devices.
  int live_streams() const { return live_->load(); }
  int streams_built() const { return built_->load(); }

 private:
  std::vector<DevicePtr> devices_;
  int default_input_, default_output_;
  std::atomic<bool> list_fails_{false};
  std::shared_ptr<std::atomic<int>> live_, built_;
};

}  // namespace media::audio::host
