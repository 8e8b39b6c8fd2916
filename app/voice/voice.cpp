/*
 * Records the microphone into a bounded sample buffer, then encodes what was captured through a
 * short-lived file and passes the bytes to a sender. The three commands share one Recorder: a
 * start fills its single slot, and a stop empties it before doing anything else, so a recording is
 * handled by one stop at most. Work that can block runs away from the coroutines: the device start
 * on a detached thread, session shutdown, encoding and sending on the runtime's blocking pool.
 * Failures travel as VoiceFailure values and become JSON at the command edge.
 */
#include "app/voice/voice.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/calls/audio/device_audio.h"
#include "media/voice_note/voice_note.h"

namespace quindrel_desktop::voice {
namespace {

namespace fs = std::filesystem;
using command::Json;

VoiceFailure failed(std::string text) { return {VoiceFailure::Kind::Failed, std::move(text), {}}; }

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// A folder only this user can enter: $XDG_RUNTIME_DIR when it is one, else a new one of
// ours (made with mkdtemp, removed with the file).
struct TempFolder {
  fs::path path;
  bool ours = false;
  // fs::remove deletes a directory only when it is empty, so the note's file must be gone by now.
  // A folder taken from XDG_RUNTIME_DIR has `ours` false and stays.
  ~TempFolder() {
    if (ours) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
};

std::expected<void, VoiceFailure> make_folder(TempFolder& f) {
  if (const char* xdg = ::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
    struct stat st {};
    // Wants a directory owned by the effective user with no group or other permission bits: mode
    // 0700 passes, while 0750 leaves 050 after the mask and falls through to a new folder.
    if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0) {
      f.path = xdg;
      return {};
    }
  }
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "quindrel-voice-XXXXXX").string();
  if (ec) tmpl = "/tmp/quindrel-voice-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so `tmpl` has to be a writable string
  // and is the real path just after this call. The folder is made with mode 0700.
  if (!::mkdtemp(tmpl.data())) return std::unexpected(failed(errno_text(errno)));
  f.path = tmpl;
  f.ours = true;
  return {};
}

// Removes the note's file on every path out.
struct TempFile {
  fs::path path;
  ~TempFile() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
};

// "quindrel-voice-{ns}.m4a", created exclusively; a taken name gives the next number.
std::expected<void, VoiceFailure> make_file(const fs::path& folder, TempFile& file) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  uint64_t ns = since.count() < 0 ? 0 : uint64_t(std::chrono::nanoseconds(since).count());
  // The nanosecond count is a starting point, not a guarantee: if ...100 and ...101 are taken, the
  // third try creates ...102. An error other than EEXIST ends the loop at once, and after 100
  // taken names the answer is EEXIST.
  for (int tries = 0; tries < 100; ++tries, ++ns) {
    const fs::path p = folder / ("quindrel-voice-" + std::to_string(ns) + ".m4a");
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      // Set only once the file has been created here, so the destructor cannot delete a file that
      // someone else owned under a taken name.
      file.path = p;
      return {};
    }
    if (errno != EEXIST) return std::unexpected(failed(errno_text(errno)));
  }
  return std::unexpected(failed(errno_text(EEXIST)));
}

// True for an empty string as well; is_voice_name fixes the length before it asks.
bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The core writes the line as JSON text: it goes to the page as it stands.
Json line_json(const ChatLine& line) {
  return command::written(quindrel::conversations::json(line));
}

NQ_ARGS(Stop, (std::string, key), (std::string, name), (bool, cancel));

}  // namespace

Json VoiceFailure::json() const {
  switch (kind) {
    case Kind::InCall:
      return command::failure("InCall");
    case Kind::TooShort:
      return command::failure("TooShort");
    case Kind::Failed:
      return command::failure("Failed", Json(text));
    case Kind::Chat:
      // `chat` is optional even for this kind, so a failure built without one carries a null
      // detail.
      return command::failure("Chat", chat ? chat->value() : Json(nullptr));
  }
  return command::failure("Failed", Json(text));
}

void Samples::append(std::span<const int16_t> frame) {
  std::lock_guard l(mu_);
  // A frame goes in whole or not at all. With 4,799,680 samples held, a 320-sample frame brings
  // the total to exactly 4,800,000 and is kept; the next one is dropped.
  if (samples_.size() + frame.size() > kMaxSamples) return;
  samples_.insert(samples_.end(), frame.begin(), frame.end());
}

std::vector<int16_t> Samples::take() {
  std::lock_guard l(mu_);
  // Leaves an empty vector behind, so the capture callback can still append safely to a valid
  // buffer until its session ends.
  return std::exchange(samples_, {});
}

// An empty function falls back to the steady clock or to the call service's test, so both members
// can be called without a check.
Recorder::Recorder(Now now, InCall in_call) : now_(std::move(now)), in_call_(std::move(in_call)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  if (!in_call_) in_call_ = [] { return quindrel_desktop::calls::call_up(); };
}

std::expected<void, VoiceFailure> Recorder::start(const std::function<bool()>& keep) {
  if (in_call_()) return std::unexpected(VoiceFailure{VoiceFailure::Kind::InCall, {}, {}});
  // Held across the device start, so two starts make one recording.
  std::lock_guard l(mu_);
  // A second start succeeds without opening the devices again. `keep` is still asked, since
  // voice_start_within learns through it that the start was answered; a false answer leaves the
  // running recording alone.
  if (recording_) {
    if (keep && !keep()) return std::unexpected(failed(std::string(kNoAnswer)));
    return {};
  }
  // Shared between the capture callback and the Recording, so the buffer lives as long as either
  // needs it.
  auto samples = std::make_shared<Samples>();
  auto session = media::audio::AudioSession::start(
      [samples](std::span<const int16_t> frame) { samples->append(frame); },
      [](std::span<int16_t>) {});  // the speaker plays silence while recording
  if (!session) return std::unexpected(failed(std::move(session.error().detail)));
  // On false the local `session` is destroyed on return and `recording_` stays empty. `keep` runs
  // with `mu_` held and takes the job's lock, so code holding a job's lock must not call into the
  // recorder.
  if (keep && !keep()) return std::unexpected(failed(std::string(kNoAnswer)));
  // The start time is read after the devices have opened, so a slow opening does not count towards
  // the length of the press.
  recording_.emplace(Recording{std::move(samples), std::move(*session), now_()});
  return {};
}

bool Recorder::recording() const {
  std::lock_guard l(mu_);
  return recording_.has_value();
}

std::optional<Recording> Recorder::take() {
  std::lock_guard l(mu_);
  return std::exchange(recording_, std::nullopt);
}

std::expected<void, VoiceFailure> voice_start(Recorder& recorder) { return recorder.start(); }

bool voice_recording(const Recorder& recorder) { return recorder.recording(); }

bool is_voice_name(std::string_view n) {
  // The length test comes first and makes the later indexes valid: 6 + 8 + 1 + 6 + 4 = 25. Digits
  // are not checked as a date or time, so "voice-00000000-000000.m4a" passes.
  return n.size() == 25 && n.substr(0, 6) == "voice-" && digits(n.substr(6, 8)) &&
         n[14] == '-' && digits(n.substr(15, 6)) && n.substr(21) == ".m4a";
}

std::expected<std::vector<uint8_t>, VoiceFailure> encoded(std::span<const int16_t> samples) {
  TempFolder folder;
  if (auto f = make_folder(folder); !f) return std::unexpected(f.error());
  // Declared after `folder` so that it is destroyed first: the folder can be removed only once the
  // file in it is gone.
  TempFile file;
  if (auto f = make_file(folder.path, file); !f) return std::unexpected(f.error());
  if (auto e = media::voice_note::encode(samples, file.path); !e)
    return std::unexpected(failed(e.error().text()));
  return read_back(file.path);
}

std::expected<std::vector<uint8_t>, VoiceFailure> read_back(const fs::path& path) {
  // Cleared so that an old error is not reported for this open; if the stream fails without
  // setting errno, EIO stands in.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::unexpected(failed(errno_text(errno ? errno : EIO)));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::unexpected(failed(errno_text(errno ? errno : EIO)));
  // make_file has already created the file, so opening it proves nothing about the encoder's
  // output; an empty result counts as a failure and is not sent.
  if (bytes.empty()) return std::unexpected(failed("the encoded note is empty"));
  return bytes;
}

namespace {
// One start between the command and the device thread: whichever of the answer and the time
// limit comes first decides, under the lock, whether the recording is kept.
struct StartJob {
  // Room for one message lets the device thread post its signal even when nobody is receiving yet,
  // or any longer.
  explicit StartJob(asio::any_io_executor ex) : done(ex, 1) {}
  std::mutex mu;
  bool answered = false, abandoned = false;
  std::optional<std::expected<void, VoiceFailure>> result;
  asio::experimental::concurrent_channel<void(std::error_code, int)> done;
};

// Takes the job by value, so the channel stays alive for as long as this coroutine waits on it.
asio::awaitable<int> answered(std::shared_ptr<StartJob> job) {
  co_return co_await job->done.async_receive(asio::use_awaitable);
}
}  // namespace

asio::awaitable<std::expected<void, VoiceFailure>> voice_start_within(
    handle::Handle& app, std::shared_ptr<Recorder> recorder, nq::util::Duration limit) {
  // Owned jointly with the detached thread, which may still be opening devices after this
  // coroutine has returned.
  auto job = std::make_shared<StartJob>(co_await asio::this_coro::executor);
  try {
    std::thread([recorder, job] {
      // This check and the decision after the timeout use the same lock, so exactly one wins. With
      // the 5 s limit and devices that open after 7 s, `abandoned` is already set, the check
      // returns false and the recorder drops the session.
      auto r = recorder->start([job] {
        std::lock_guard l(job->mu);
        if (job->abandoned) return false;
        job->answered = true;
        return true;
      });
      {
        std::lock_guard l(job->mu);
        // Stored before the signal is sent, so a waiter woken by the channel finds the result in
        // place.
        job->result = std::move(r);
      }
      job->done.try_send(std::error_code{}, 0);
    }).detach();
  } catch (const std::system_error& e) {
    co_return std::unexpected(failed(e.what()));
  }
  (void)co_await app.runtime().timeout(limit, answered(job));
  // How the wait ended is ignored on purpose; the job's fields decide. A result that came in just
  // at the limit therefore still counts.
  std::lock_guard l(job->mu);
  if (job->result) co_return *job->result;
  // The devices may have opened just now, kept by the check above: the start stands.
  if (job->answered) co_return std::expected<void, VoiceFailure>();
  job->abandoned = true;
  co_return std::unexpected(failed(std::string(kNoAnswer)));
}

asio::awaitable<std::expected<std::optional<ChatLine>, VoiceFailure>> voice_stop(
    handle::Handle& app, Recorder& recorder, SendFile send, std::string key, std::string name,
    bool cancel) {
  using Out = std::expected<std::optional<ChatLine>, VoiceFailure>;
  std::optional<Recording> rec = recorder.take();
  // Nothing was recording, or another stop took it first: that is a success without a line, not a
  // failure.
  if (!rec) co_return Out(std::nullopt);
  Taken taken;
  // Measured before the session is shut down, so that wait is not counted. The cast cuts off
  // fractions: 799.9 ms becomes 799 and is too short for the 800 ms minimum.
  taken.held = std::chrono::duration_cast<std::chrono::milliseconds>(recorder.now() - rec->started);
  // Frames that arrive between this take and the end of the session go into the old buffer and are
  // discarded with it.
  taken.samples = rec->samples->take();
  // Stopping the session waits for its threads: off the task's worker.
  std::optional<Recording>* rp = &rec;
  // Done for a cancelled recording too, since the microphone must close either way. The job works
  // on a local of this coroutine through a pointer, so the wait must finish before `rec` goes out
  // of scope.
  co_await app.runtime().blocking([rp] {
    rp->reset();
    return 0;
  });
  co_return co_await send_note(app, std::move(taken), std::move(send), std::move(key),
                               std::move(name), cancel);
}

asio::awaitable<std::expected<std::optional<ChatLine>, VoiceFailure>> send_note(
    handle::Handle& app, Taken taken, SendFile send, std::string key, std::string name,
    bool cancel) {
  using Out = std::expected<std::optional<ChatLine>, VoiceFailure>;
  // Tested before the length, so cancelling a very short press gives no TooShort error.
  if (cancel) co_return Out(std::nullopt);
  if (taken.held < kShortest)
    co_return std::unexpected(VoiceFailure{VoiceFailure::Kind::TooShort, {}, {}});
  // A bad name is refused before any encoding work, but the recording has already been taken and
  // is lost.
  if (!is_voice_name(name)) co_return std::unexpected(failed(std::string(kNotAVoiceName)));

  using Encoded = std::expected<std::vector<uint8_t>, VoiceFailure>;
  // A failure to start with, replaced by the job; the pointers below refer to locals that stay in
  // place during the wait.
  Encoded bytes = std::unexpected(failed("the encoding did not run"));
  Encoded* bp = &bytes;
  const std::vector<int16_t>* sp = &taken.samples;
  try {
    co_await app.runtime().blocking([bp, sp] {
      *bp = encoded(*sp);
      return 0;
    });
  } catch (const std::exception& e) {
    co_return std::unexpected(failed(e.what()));
  }
  if (!bytes) co_return std::unexpected(bytes.error());
  std::vector<uint8_t> note = std::move(*bytes);
  auto sent = co_await send(std::move(key), std::move(name), std::move(note));
  if (!sent) co_return std::unexpected(VoiceFailure{VoiceFailure::Kind::Chat, {}, sent.error()});
  co_return Out(std::move(*sent));
}

SendFile engine_sender(handle::Handle& app) {
  // `app` is a capture of the function object, not part of the coroutine's frame, so the SendFile
  // must outlive the awaitable it returns. voice_stop and send_note hold it by value for that
  // reason.
  return [&app](std::string key, std::string name, std::vector<uint8_t> bytes)
             -> asio::awaitable<std::expected<ChatLine, ChatFailure>> {
    // A start failure goes back unchanged as a ChatFailure, which send_note wraps as kind Chat.
    auto conversations = co_await chats::engine(app);
    if (!conversations) co_return std::unexpected(conversations.error());
    using Sent = std::expected<ChatLine, ChatFailure>;
    Sent out = std::unexpected(ChatFailure{ChatFailure::Kind::Unavailable, "not sent"});
    // A raw pointer for the job; `conversations` stays in this frame until the send has ended.
    quindrel::conversations::Conversations* c = conversations->get();
    Sent* op = &out;
    std::string* kp = &key;
    std::string* np = &name;
    std::vector<uint8_t>* bp = &bytes;
    try {
      co_await app.runtime().blocking([c, op, kp, np, bp] {
        *op = c->send_file(*kp, std::move(*np), std::move(*bp));
        return 0;
      });
    } catch (const std::exception& e) {
      // An exception from the job is turned into Unavailable with its text, so the caller handles
      // one kind of failure.
      co_return std::unexpected(ChatFailure{ChatFailure::Kind::Unavailable, e.what()});
    }
    co_return out;
  };
}

void register_commands(quindrel_desktop::commands::Dispatcher& d, handle::Handle& app, SendFile send) {
  // One recorder behind all three commands, kept alive by their captures. Start and stop read the
  // same clock through it, which the held time depends on.
  auto recorder = std::make_shared<Recorder>(
      [&app] { return app.runtime().timers().clock().now(); });
  d.add({.name = "voice_start",
         .entry = command::AsyncEntry(
             [recorder](std::shared_ptr<const command::Request>,
                        handle::Handle& app) -> asio::awaitable<command::Outcome> {
               auto s = co_await voice_start_within(app, recorder);
               if (!s) co_return std::unexpected(s.error().json());
               co_return Json(nullptr);
             })});
  d.add({.name = "voice_recording",
         .entry = command::SyncEntry(
             [recorder](const command::Request&, handle::Handle&) -> command::Outcome {
               return Json(voice_recording(*recorder));
             })});
  d.add({.name = "voice_stop",
         .entry = command::async(
             [recorder, send](const Stop& a, std::shared_ptr<const command::Request>,
                              handle::Handle& app) -> asio::awaitable<command::Outcome> {
               auto out = co_await voice_stop(app, *recorder, send, a.key, a.name, a.cancel);
               if (!out) co_return std::unexpected(out.error().json());
               // No line means nothing was recording or the note was cancelled; the page gets
               // null, as opposed to a failure object.
               if (!*out) co_return Json(nullptr);
               co_return line_json(**out);
             })});
}

}  // namespace quindrel_desktop::voice
