/*
 * Plays the sounds of calls and previews, one at a time, on a thread of their own. CallSounds
 * turns each new call view into a command, Channel queues it, and play_loop takes the commands in
 * order and starts sounds through play and the Starter. A sound lasts as long as its Playing
 * object: destroying that object is what stops it. The queue and the last view each have their own
 * lock, while the current sound belongs to the thread alone. The channel must be closed before the
 * thread is joined.
 */
#include "app/sounds/sounds.h"

#include <pthread.h>

#include <system_error>

#include "media/tones/music.h"
#include "quindrel/calls/sounds/sounds.h"

namespace quindrel_desktop::sounds {
namespace {

namespace tones = media::tones;
using quindrel::calls::service::CallView;

bool plain_name(const std::string& name) {
  // The length 2 puts the zero byte among the characters searched for; without it the literal
  // would end after the slash.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

class PlayerPlaying final : public Playing {
 public:
  explicit PlayerPlaying(tones::Player p) : player_(std::move(p)) {}

 private:
  tones::Player player_;
};

}  // namespace

std::string_view name_of(Sound s) {
  switch (s) {
    case Sound::Ring:
      return "Ring";
    case Sound::Ringback:
      return "Ringback";
    case Sound::Ended:
      return "Ended";
    case Sound::Busy:
      return "Busy";
  }
  return "Ring";
}

// Nothing is decoded here: the work happens when the producer is called with a rate. A song that
// no longer decodes gives way to the classic tone, so a call still rings.
tones::Producer make_ring(Ring ring) {
  return [ring = std::move(ring)](uint32_t rate) -> tones::Result<tones::Clip> {
    if (const auto* style = std::get_if<tones::Tone>(&ring)) return tones::ringtone(*style, rate);
    auto clip = tones::decode_music(std::get<std::filesystem::path>(ring), rate);
    if (!clip) return tones::ringtone(tones::Tone::Classic, rate);
    return std::move(*clip);
  };
}

Ring ring_of(const quindrel::settings::Settings& s, const std::filesystem::path& data_dir) {
  if (s.ringtone == "custom" && s.ringtone_file && plain_name(*s.ringtone_file)) {
    const auto path = data_dir / "ringtone" / *s.ringtone_file;
    // With an error code the check does not throw, and a file that cannot be examined counts as
    // missing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  // Reached for built-in tones and for a custom song that is gone; an id that names no tone gives
  // Classic.
  return tones::tone_from_id(s.ringtone).value_or(tones::Tone::Classic);
}

Starter player_starter() {
  return [](Request r) -> tones::Result<std::unique_ptr<Playing>> {
    auto p = tones::Player::start(std::move(r.producer), std::move(r.device), r.volume, r.louder);
    if (!p) return std::unexpected(p.error());
    return std::make_unique<PlayerPlaying>(std::move(*p));
  };
}

// Null when nothing plays. The settings are read at each start, so a new volume or device applies
// from the next sound on.
std::unique_ptr<Playing> play(handle::Handle& app, Sound s, const Starter& start) {
  const quindrel::settings::Settings set = app.settings().current();
  const std::filesystem::path dir = app.data_dir();
  if (dir.empty()) return nullptr;
  // Volume 100 and no extra loudness hold for the call tones; Ring replaces them with the user's
  // choices.
  Request r{s, std::nullopt, {}, std::nullopt, 100, false};
  switch (s) {
    case Sound::Ring:
      r.ring = ring_of(set, dir);
      r.producer = make_ring(*r.ring);
      r.device = set.ring_output;
      r.volume = set.ring_volume();
      r.louder = set.ring_louder;
      break;
    case Sound::Ringback:
      r.producer = [](uint32_t rate) -> tones::Result<tones::Clip> {
        return tones::ringback(rate);
      };
      break;
    case Sound::Busy:
      r.producer = [](uint32_t rate) -> tones::Result<tones::Clip> {
        return tones::busy(rate);
      };
      break;
    case Sound::Ended:
      r.producer = [](uint32_t rate) -> tones::Result<tones::Clip> {
        return tones::ended(rate);
      };
      break;
  }
  if (s != Sound::Ring) r.device = set.speaker;
  auto playing = start(std::move(r));
  if (!playing) {
    // A sound that fails is noted and otherwise treated as silence, so play_loop carries on.
    app.crash_note("call sound " + std::string(name_of(s)) + " did not play: " +
                   playing.error().detail);
    return nullptr;
  }
  return std::move(*playing);
}

void Channel::send(Command c) {
  std::lock_guard l(mu_);
  if (closed_) return;
  queue_.push_back(c);
  wake_.request_stop();
}

// Commands already queued are still handed out: receive_until looks at closed_ only when the queue
// is empty.
void Channel::close() {
  std::lock_guard l(mu_);
  closed_ = true;
  wake_.request_stop();
}

std::variant<Command, Channel::Timeout, Channel::Closed> Channel::receive_until(
    quindrel::runtime::Timers& timers, quindrel::runtime::TimePoint until) {
  for (;;) {
    std::stop_token woken;
    {
      std::lock_guard l(mu_);
      // A waiting command wins over both closing and a deadline that has passed.
      if (!queue_.empty()) {
        const Command c = queue_.front();
        queue_.pop_front();
        return c;
      }
      if (closed_) return Closed{};
      if (timers.clock().now() >= until) return Timeout{};
      // A stop source stays stopped once used, so each sleep needs a new one. It is made under the
      // lock that send takes, so a command sent before the sleep begins still ends it at once.
      wake_ = std::stop_source();
      woken = wake_.get_token();
    }
    timers.sleep_blocking_until(until, woken);
  }
}

void play_loop(handle::Handle& app, Channel& rx, const Starter& start) {
  quindrel::runtime::Timers& timers = app.runtime().timers();
  std::unique_ptr<Playing> current;
  // Set only while a preview is on, so it also tells a preview from a call sound.
  std::optional<quindrel::runtime::TimePoint> deadline;
  for (;;) {
    const auto until = deadline ? *deadline : timers.clock().now() + kIdleWait;
    auto got = rx.receive_until(timers, until);
    if (std::holds_alternative<Channel::Closed>(got)) break;
    if (std::holds_alternative<Channel::Timeout>(got)) {
      if (deadline) {
        current.reset();
        deadline.reset();
      }
      continue;
    }
    const Command c = std::get<Command>(got);
    switch (c.kind) {
      case Command::Kind::Play:
        current.reset();  // the old sound stops before the new one starts
        current = play(app, c.sound, start);
        // Otherwise a call sound that replaces a preview would be cut off at the preview's end.
        deadline.reset();
        break;
      case Command::Kind::Preview:
        current.reset();
        current = play(app, c.sound, start);
        // Counted from after the start, so a slow start does not shorten the preview.
        deadline = timers.clock().now() + kPreviewFor;
        break;
      case Command::Kind::EndPreview:
        if (deadline) {  // a call sound is never ended by this
          current.reset();
          deadline.reset();
        }
        break;
      case Command::Kind::Stop:
        current.reset();
        deadline.reset();
        break;
    }
  }
  current.reset();
}

// The thread shares the channel but holds app by reference, so app must outlive it.
tones::Result<std::shared_ptr<CallSounds>> CallSounds::start(handle::Handle& app, Starter starter) {
  auto channel = std::make_shared<Channel>();
  auto sounds = std::make_shared<CallSounds>(channel);
  try {
    sounds->thread_ = std::thread([&app, channel, starter = std::move(starter)] {
      pthread_setname_np(pthread_self(), "call-sounds");
      play_loop(app, *channel, starter);
    });
  } catch (const std::system_error&) {
    return media::audio::fail(media::audio::Failure::System, "the call sounds thread");
  }
  return sounds;
}

CallSounds::~CallSounds() {
  // Closing ends play_loop; joining first would wait for ever. The thread is not joinable if start
  // could not create it.
  channel_->close();
  if (thread_.joinable()) thread_.join();
}

void CallSounds::send(Command c) {
  std::lock_guard l(tx_mu_);
  channel_->send(c);
}

void CallSounds::on_view(const CallView& view, const quindrel::settings::Settings& s) {
  quindrel::calls::sounds::Cue cue;
  {
    // Comparing and storing are one step, so two views arriving together are not both judged
    // against the same old one.
    std::lock_guard l(view_mu_);
    cue = quindrel::calls::sounds::cue(view_, view, s.ringback, s.end_tone);
    view_ = view;
  }
  switch (cue) {
    case quindrel::calls::sounds::Cue::Ring:
      send(Command::play(Sound::Ring));
      break;
    case quindrel::calls::sounds::Cue::Ringback:
      send(Command::play(Sound::Ringback));
      break;
    case quindrel::calls::sounds::Cue::Ended:
      send(Command::play(Sound::Ended));
      break;
    case quindrel::calls::sounds::Cue::Busy:
      send(Command::play(Sound::Busy));
      break;
    case quindrel::calls::sounds::Cue::Stop:
      send(Command::stop());
      break;
    // Sends nothing, so a sound already playing goes on.
    case quindrel::calls::sounds::Cue::Keep:
      break;
  }
}

bool CallSounds::in_a_call() const {
  std::lock_guard l(view_mu_);
  // A call that is still ringing counts too, so a preview cannot replace its ring.
  return !view_.is<CallView::Idle>() && !view_.is<CallView::Ended>();
}

}  // namespace quindrel_desktop::sounds
