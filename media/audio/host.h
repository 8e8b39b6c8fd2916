// The audio device layer: a host lists devices; a device reports its default
// configuration and builds input and output streams with a data handler and an error
// handler; a stream starts with `play` and is closed by releasing it. Two back ends: the
// PulseAudio server (libpulse, one threaded main loop per host) and an in-process fake
// that scripts devices, formats, failures and callback timing (fake_host.h).
//
// Thread model: hosts and devices on any thread; a stream's handlers run on the back end's
// own thread and never after the stream is released. Releasing a stream from inside one of
// its handlers is not allowed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "media/audio/error.h"

namespace media::audio::host {

using audio::Error;
using audio::Failure;
using audio::Result;

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };
// "i8" ... "f64".
std::string_view format_name(SampleFormat f);

struct Config {
  uint32_t rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// Interleaved blocks of any length; the type chooses the stream's sample format.
using InputHandler = std::variant<std::function<void(std::span<const float>)>,
                                  std::function<void(std::span<const int16_t>)>>;
// Output may also be unsigned 16-bit (devices that ask for it; PulseAudio never does).
using OutputHandler =
    std::variant<std::function<void(std::span<float>)>, std::function<void(std::span<int16_t>)>,
                 std::function<void(std::span<uint16_t>)>>;
// The back end's description of a failure while running.
using ErrorHandler = std::function<void(const std::string&)>;

// How an output stream recovers when its handler was late: `Live` (a call's speaker) plays on
// at once and loses that sound, so the delay does not grow; `Whole` (tones, notes) waits for
// a refill and keeps every sample.
enum class Pace { Whole, Live };

class Stream {
 public:
  virtual ~Stream() = default;  // closes the stream; no handler runs afterwards
  virtual Result<void> play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Result<std::string> name() const = 0;
  virtual bool supports_input() const = 0;
  virtual bool supports_output() const = 0;
  virtual Result<Config> default_input_config() const = 0;
  virtual Result<Config> default_output_config() const = 0;
  virtual Result<std::unique_ptr<Stream>> build_input_stream(uint32_t rate, uint16_t channels,
                                                             InputHandler data,
                                                             ErrorHandler error) = 0;
  virtual Result<std::unique_ptr<Stream>> build_output_stream(uint32_t rate, uint16_t channels,
                                                              Pace pace, OutputHandler data,
                                                              ErrorHandler error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

class Host {
 public:
  virtual ~Host() = default;
  virtual Result<std::vector<DevicePtr>> devices() = 0;
  virtual DevicePtr default_input_device() = 0;  // null: none
  virtual DevicePtr default_output_device() = 0;
};

// The process's host: the one installed by `use_host`, or else a new connection to the
// PulseAudio server (PULSE_SERVER or the user's default), which may list no device when
// there is no server.
std::shared_ptr<Host> default_host();
// Installs a host for every later `default_host` (null: back to PulseAudio). For tests.
void use_host(std::shared_ptr<Host> host);

// A connection to the PulseAudio server; Device with the server's text when there is none.
Result<std::shared_ptr<Host>> pulse_host();

}  // namespace media::audio::host
