// Voice notes: "voice_start" opens the microphone and keeps its 16 kHz mono samples,
// "voice_stop" ends the recording, encodes it as an AAC ".m4a" file and sends it into the
// conversation (or throws it away on cancel), "voice_recording" tells whether one runs.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/chats/chats.h"
#include "app/commands/command.h"
#include "app/commands/dispatcher.h"
#include "app/handle/handle.h"
#include "media/audio/session.h"
#include "quindrel/conversations/shapes/shapes.h"
#include "util/clock.h"

namespace quindrel_desktop::voice {

namespace command = quindrel_desktop::commands;
namespace handle = quindrel_desktop::handle;
using quindrel::chat::line::ChatLine;
using quindrel::conversations::ChatFailure;
using nq::util::TimePoint;

struct VoiceFailure {
  enum class Kind : uint8_t { InCall, TooShort, Failed, Chat };
  Kind kind;
  std::string text;                  // Failed
  std::optional<ChatFailure> chat;   // Chat
  // {"kind"}, {"kind": "Failed", "detail": text}, {"kind": "Chat", "detail": {chat failure}}.
  command::Json json() const;
  friend bool operator==(const VoiceFailure&, const VoiceFailure&) = default;
};

// Five minutes at 16 kHz; later frames are dropped while the recording goes on.
inline constexpr size_t kMaxSamples = 4'800'000;
inline constexpr size_t kFrame = 320;
inline constexpr size_t kInitialRoom = 480'000;  // 30 s
// A shorter press is taken as a tap, not a note.
inline constexpr auto kShortest = std::chrono::milliseconds(800);
inline constexpr std::string_view kNotAVoiceName = "not a voice message's name";

// The captured samples. Thread model: the capture thread appends, a stop takes; the lock is
// held only for one frame or the take.
class Samples {
 public:
  Samples() { samples_.reserve(kInitialRoom); }
  // Keeps the frame while at most kMaxSamples - kFrame samples are held.
  void append(std::span<const int16_t> frame);
  std::vector<int16_t> take();

 private:
  std::mutex mu_;
  std::vector<int16_t> samples_;
};

struct Recording {
  std::shared_ptr<Samples> samples;
  media::audio::AudioSession session;
  TimePoint started;
};

// At most one recording. Thread model: any thread; the lock is never held across a wait.
class Recorder {
 public:
  using Now = std::function<TimePoint()>;
  using InCall = std::function<bool()>;
  // `now` is monotonic; `in_call` whether a call is in progress (the call service's).
  explicit Recorder(Now now = {}, InCall in_call = {});

  // `keep`, when given, is asked once the devices run: false drops them again (a start the
  // caller no longer waits for).
  std::expected<void, VoiceFailure> start(const std::function<bool()>& keep = {});
  bool recording() const;
  // The recording, leaving the recorder empty.
  std::optional<Recording> take();
  TimePoint now() const { return now_(); }

 private:
  Now now_;
  InCall in_call_;
  mutable std::mutex mu_;
  std::optional<Recording> recording_;
};

// Sends a file into a conversation: the recorded line, or the chat's failure (Unavailable
// with the start failure's text when the engine cannot start).
using SendFile = std::function<asio::awaitable<std::expected<ChatLine, ChatFailure>>(
    std::string key, std::string name, std::vector<uint8_t> bytes)>;

std::expected<void, VoiceFailure> voice_start(Recorder& recorder);
// How long "voice_start" waits for the sound server.
inline constexpr std::chrono::seconds kStartLimit{5};
inline constexpr std::string_view kNoAnswer = "the sound server did not answer";
// The command's start: the devices open on a thread of their own, waited for at most `limit`
// on the runtime's clock; past it the answer is Failed kNoAnswer and a start that comes
// later is dropped. Never blocks the calling thread.
asio::awaitable<std::expected<void, VoiceFailure>> voice_start_within(
    handle::Handle& app, std::shared_ptr<Recorder> recorder,
    nq::util::Duration limit = kStartLimit);
bool voice_recording(const Recorder& recorder);
// The sent line; none when there was no recording or it was cancelled.
asio::awaitable<std::expected<std::optional<ChatLine>, VoiceFailure>> voice_stop(
    handle::Handle& app, Recorder& recorder, SendFile send, std::string key, std::string name,
    bool cancel);

// What a stop took from the recording: its samples and how long it was held.
struct Taken {
  std::vector<int16_t> samples;
  std::chrono::milliseconds held{0};
};
// The checks, the encoding and the send of a taken recording: the second half of voice_stop.
asio::awaitable<std::expected<std::optional<ChatLine>, VoiceFailure>> send_note(
    handle::Handle& app, Taken taken, SendFile send, std::string key, std::string name,
    bool cancel);

// "voice-" 8 digits "-" 6 digits ".m4a".
bool is_voice_name(std::string_view name);
// The samples as the bytes of an ".m4a" file, by way of a temporary file of our own (created
// exclusively, mode 0600, in $XDG_RUNTIME_DIR or a private folder) that never outlives the
// call. Blocking.
std::expected<std::vector<uint8_t>, VoiceFailure> encoded(std::span<const int16_t> samples);
// The bytes of the encoded file; Failed with the file error when it cannot be read back.
std::expected<std::vector<uint8_t>, VoiceFailure> read_back(const std::filesystem::path& file);

// The engine's sender: the registered `Chats`' conversations (which starts the engine when
// it is not yet started), then `send_file` on the blocking pool. Holds no engine, so the
// commands never keep it past the registry; `app` outlives the sender.
SendFile engine_sender(handle::Handle& app);

// Registers "voice_start", "voice_recording" and "voice_stop" over one recorder on the
// runtime's clock and the call service's call test, sending through `send`.
void register_commands(quindrel_desktop::commands::Dispatcher& d, handle::Handle& app, SendFile send);

}  // namespace quindrel_desktop::voice
