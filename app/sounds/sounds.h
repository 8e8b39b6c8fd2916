// The call sounds of the desktop: the ring of an incoming call, the ringback while the other
// side rings, the end and busy tones, and short previews. One thread, "call-sounds", owns
// the single sound that plays and obeys commands sent over an unbounded channel; every call
// view passes through `on_view`, which sends what the change asks for.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include "app/handle/handle.h"
#include "media/tones/player.h"
#include "quindrel/calls/service/view.h"
#include "quindrel/settings/settings.h"

namespace quindrel_desktop::sounds {

enum class Sound : uint8_t { Ring = 0, Ringback = 1, Ended = 2, Busy = 3 };
// "Ring", "Ringback", "Ended", "Busy".
std::string_view name_of(Sound s);

struct Command {
  enum class Kind : uint8_t { Play = 0, Preview = 1, EndPreview = 2, Stop = 3 };
  Kind kind;
  Sound sound = Sound::Ring;  // Play and Preview only

  static Command play(Sound s) { return {Kind::Play, s}; }
  static Command preview(Sound s) { return {Kind::Preview, s}; }
  static Command end_preview() { return {Kind::EndPreview}; }
  static Command stop() { return {Kind::Stop}; }
  friend bool operator==(const Command&, const Command&) = default;
};

// What rings: the user's own file or a built-in style.
using Ring = std::variant<std::filesystem::path, media::tones::Tone>;
// The ring's clip at the device's rate; a file that cannot be decoded rings the classic style.
media::tones::Producer make_ring(Ring ring);
// The ring the settings ask for. The file is used only when it is a plain name (no folder
// part, not "." or "..") of an existing file in `data_dir`/ringtone, so a hand-edited
// setting cannot read outside that folder.
Ring ring_of(const quindrel::settings::Settings& s, const std::filesystem::path& data_dir);

// One sound to start, as the player takes it.
struct Request {
  Sound sound;
  std::optional<Ring> ring;  // Ring only
  media::tones::Producer producer;
  std::optional<std::string> device;
  uint8_t volume = 100;
  bool louder = false;
};
// A sound that plays until released.
class Playing {
 public:
  virtual ~Playing() = default;
};
// A sound that does not start fails as the tone player does.
using Starter = std::function<media::audio::Result<std::unique_ptr<Playing>>(Request)>;
// Starts a media::tones::Player.
Starter player_starter();

// Starts one sound with the current settings; on failure one crash-log line and nothing.
// Blocking (opens a device; a custom ring decodes up to a minute of music).
std::unique_ptr<Playing> play(handle::Handle& app, Sound s, const Starter& start);

// The queue between senders and the call-sounds thread. Thread model: any thread; `mu_`
// guards the queue.
class Channel {
 public:
  void send(Command c);
  void close();
  struct Timeout {};
  struct Closed {};
  // The next command, or Timeout once `until` has passed on `timers`' clock, or Closed.
  std::variant<Command, Timeout, Closed> receive_until(quindrel::runtime::Timers& timers,
                                                       quindrel::runtime::TimePoint until);

 private:
  std::mutex mu_;
  std::deque<Command> queue_;
  bool closed_ = false;
  std::stop_source wake_;
};

// The thread's loop: at most one sound at a time; a preview ends after 12 s.
void play_loop(handle::Handle& app, Channel& rx, const Starter& start);

inline constexpr auto kPreviewFor = std::chrono::seconds(12);
inline constexpr auto kIdleWait = std::chrono::seconds(3600);

// Registered as application state. Thread model: any thread; `view_mu_` and `tx_mu_` are
// never held together.
class CallSounds {
 public:
  // Starts "call-sounds" over `app` (which must outlive the service); fails (System) with
  // "the call sounds thread" when the thread cannot be made.
  static media::audio::Result<std::shared_ptr<CallSounds>> start(
      handle::Handle& app, Starter starter = player_starter());
  ~CallSounds();  // closes the channel and joins the thread

  void send(Command c);
  // For every call view, with the settings in force.
  void on_view(const quindrel::calls::service::CallView& view, const quindrel::settings::Settings& s);
  // While the last view is neither idle nor ended.
  bool in_a_call() const;

  CallSounds(std::shared_ptr<Channel> ch) : channel_(std::move(ch)) {}

 private:
  mutable std::mutex view_mu_;
  quindrel::calls::service::CallView view_;
  std::mutex tx_mu_;
  std::shared_ptr<Channel> channel_;
  std::thread thread_;
};

}  // namespace quindrel_desktop::sounds
