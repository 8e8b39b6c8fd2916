/*
 * Turns a song uploaded by the settings page into the ring, and passes preview requests on to the
 * call-sounds thread. ringtone_set refuses bad names and sizes first, then runs upload as a
 * blocking job, where keep_music writes and proves a trial file, the settings change names it and
 * remove_others clears the folder. The old song goes last, once the settings no longer need it.
 * Uploads share the folder and the settings, so upload_mu is held across all of these steps. The
 * previews hold no state here and merely queue a command.
 */
#include "app/sounds/ringtone.h"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "app/settings/glue.h"
#include "app/sounds/sounds.h"
#include "media/tones/music.h"

namespace quindrel_desktop::sounds {
namespace {

namespace fs = std::filesystem;
namespace tones = media::tones;
using commands::Json;

constexpr std::array<std::string_view, 8> kExtensions = {"mp3", "m4a", "aac", "mp4",
                                                         "wav", "ogg", "oga", "flac"};
// Cannot start a kept name, since music_name turns the dots of a stem into "_". The trial of
// "a.mp3" is ".trial-a.mp3", so writing it does not touch a song in use.
constexpr std::string_view kTrialPrefix = ".trial-";

// One upload at a time: each one's clean-up would remove the other's files.
std::mutex upload_mu;

RingtoneFailure unavailable(std::string text) {
  return {RingtoneKind::Unavailable, std::move(text)};
}
RingtoneFailure unavailable(const std::error_code& ec) { return unavailable(ec.message()); }

// The code points of UTF-8 text (ill-formed bytes as U+FFFD).
std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = int32_t(s.size());
  // U8_NEXT moves i itself, past a whole sequence, and gives a negative c for ill-formed input.
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

std::string to_utf8(const std::vector<UChar32>& cps, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    // Four bytes hold the longest UTF-8 sequence. A value with no UTF-8 form, such as a surrogate,
    // sets error and is dropped.
    uint8_t buf[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, 4, cps[i], error);
    if (!error) out.append(reinterpret_cast<const char*>(buf), size_t(n));
  }
  return out;
}

bool alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// [from, to) without white space at either end.
void trim(const std::vector<UChar32>& cps, size_t& from, size_t& to) {
  while (from < to && u_isUWhiteSpace(cps[from])) ++from;
  while (to > from && u_isUWhiteSpace(cps[to - 1])) --to;
}

// Writes the whole of `bytes` to `path`, replacing a file there; never follows a link.
std::error_code write_file(const fs::path& path, std::span<const uint8_t> bytes) {
  // O_TRUNC matters when an earlier trial was left behind: a shorter song must not keep the tail
  // of a longer one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  size_t done = 0;
  // write may take fewer bytes than asked, so each round goes on from done; an interrupted call is
  // repeated from the same place.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may overwrite errno.
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return ec;
    }
    done += size_t(n);
  }
  // Some file systems report a failed write only at close, so this counts as a failure of the
  // whole write.
  if (::close(fd) != 0) return {errno, std::generic_category()};
  return {};
}

// What one upload gives: the settings now stored, or why not.
using Stored = std::expected<quindrel::settings::Settings, RingtoneFailure>;

// The whole upload under the one lock: the file in place first, then the settings, and only
// then the folder's other files, so a failure never loses the ringtone in use. Blocking.
Stored upload(const fs::path& folder, const std::string& name, std::span<const uint8_t> bytes,
              handle::SettingsState& state) {
  std::lock_guard lock(upload_mu);
  auto kept = keep_music(folder, name, bytes);
  if (!kept) return std::unexpected(kept.error());
  // Read once the song is in place and written in the same step: a setting changed during
  // the upload stays.
  std::optional<std::string> named_before;
  auto stored = state.change([&](quindrel::settings::Settings& next) {
    named_before = next.ringtone_file;
    next.ringtone = "custom";
    next.ringtone_file = *kept;
  });
  if (!stored) {
    // The new file goes again, unless it took the name of the one the settings still name.
    if (named_before != *kept) {
      std::error_code ec;
      // With "a.mp3" in the settings, a failed upload of "b.flac" removes "b.flac", while a failed
      // upload of another "a.mp3" leaves the file there. An error of the removal is dropped, as
      // the caller needs the reason the settings were not saved.
      fs::remove(folder / *kept, ec);
    }
    return std::unexpected(unavailable(stored.error().detail.empty()
                                           ? "the settings could not be saved"
                                           : stored.error().detail));
  }
  remove_others(folder, *kept);
  return *stored;
}

}  // namespace

Json RingtoneFailure::json() const {
  switch (kind) {
    case RingtoneKind::NotMusic:
      return commands::failure("NotMusic");
    case RingtoneKind::TooBig:
      return commands::failure("TooBig");
    case RingtoneKind::CannotPlay:
      return commands::failure("CannotPlay");
    case RingtoneKind::TooShort:
      return commands::failure("TooShort");
    case RingtoneKind::Unavailable:
      return commands::failure("Unavailable", Json(detail));
  }
  return commands::failure("Unavailable", Json(detail));
}

// Works on code points, so the cut to kStemChars cannot split a UTF-8 sequence. The text must be
// percent-decoded already. The result holds no separator and one dot, which lets keep_music join
// it to the folder.
std::optional<std::string> music_name(std::string_view text) {
  // Both separators count, whatever system the name came from: "C:\music\a.ogg" gives "a.ogg" and
  // "../../etc.mp3" gives "etc.mp3".
  const auto slash = text.find_last_of("/\\");
  if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
  const auto cps = code_points(text);
  size_t from = 0, to = cps.size();
  trim(cps, from, to);
  // Stays at to when there is no dot. The search runs from the end, so "a.b.mp3" has the extension
  // "mp3" and its stem "a.b" becomes "a_b".
  size_t dot = to;
  for (size_t i = to; i > from; --i)
    if (cps[i - 1] == '.') {
      dot = i - 1;
      break;
    }
  // "song" fails the first test and "song." the second.
  if (dot == to || dot + 1 == to) return std::nullopt;
  std::string ext;
  for (size_t i = dot + 1; i < to; ++i) {
    UChar32 c = cps[i];
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c > 0x7f) return std::nullopt;
    ext.push_back(char(c));
  }
  if (std::find(kExtensions.begin(), kExtensions.end(), ext) == kExtensions.end())
    return std::nullopt;
  // A stem of 100 characters ends at from + 80, a shorter one at the dot. For ".mp3" dot equals
  // from and the stem is empty.
  std::vector<UChar32> stem(cps.begin() + ptrdiff_t(from),
                            cps.begin() + ptrdiff_t(std::min(dot, from + kStemChars)));
  for (UChar32& c : stem)
    if (!alphanumeric(c) && c != ' ' && c != '-' && c != '_' && c != '(' && c != ')') c = '_';
  // The first trim saw the extension as the end, so the spaces before the dot in "spaced  .wav" go
  // here, as do spaces left at the end by the cut.
  size_t s = 0, e = stem.size();
  trim(stem, s, e);
  // "%%%" has become "___" by now, which says no more than an empty stem, so both take the fixed
  // name.
  bool something = false;
  for (size_t i = s; i < e; ++i) something = something || stem[i] != '_';
  if (!something) return "ringtone." + ext;
  return to_utf8(stem, s, e) + "." + ext;
}

std::expected<std::string, RingtoneFailure> keep_music(const fs::path& folder,
                                                       const std::string& name,
                                                       std::span<const uint8_t> bytes) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(unavailable(ec));
  const fs::path trial = folder / (std::string(kTrialPrefix) + name);
  // The error code tests true on failure, so this branch clears away a partly written trial.
  if (auto w = write_file(trial, bytes)) {
    fs::remove(trial, ec);
    return std::unexpected(unavailable(w));
  }
  // The clip is dropped after this check: make_ring decodes the kept file again, at the rate asked
  // of it.
  auto clip = tones::decode_music(trial, kProofRate);
  if (!clip) {
    fs::remove(trial, ec);
    switch (clip.error().kind) {
      case tones::ToneFailure::Unreadable:
        return std::unexpected(unavailable(clip.error().detail));
      case tones::ToneFailure::NotSound:
        return std::unexpected(RingtoneFailure{RingtoneKind::CannotPlay, {}});
      case tones::ToneFailure::TooShort:
        return std::unexpected(RingtoneFailure{RingtoneKind::TooShort, {}});
    }
  }
  // Within one folder the rename replaces a file of the same name in one step, so the final name
  // does not show a half-written song.
  fs::rename(trial, folder / name, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(trial, ignored);
    return std::unexpected(unavailable(ec));
  }
  return name;
}

void remove_others(const fs::path& folder, const std::string& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (entry.path().filename() == keep) continue;
    std::error_code st_ec;
    // is_regular_file follows links and is false for a dangling one, hence the second question.
    // Removing a link leaves its target alone.
    if (!entry.is_regular_file(st_ec) && !entry.is_symlink(st_ec)) continue;
    std::error_code rm;
    fs::remove(entry.path(), rm);
  }
}

asio::awaitable<commands::Outcome> ringtone_set(std::shared_ptr<const commands::Request> r,
                                               handle::Handle& app) {
  // Null for a body that is not raw bytes, such as JSON. The bytes belong to the request, which r
  // keeps alive across the await.
  const commands::Bytes* bytes = r->raw().bytes;
  if (!bytes) co_return std::unexpected(RingtoneFailure{RingtoneKind::NotMusic, {}}.json());
  // A missing header becomes an empty name, which music_name refuses.
  const std::string header = r->headers.text("name").value_or("");
  const auto name = music_name(commands::percent_decode(header));
  if (!name) co_return std::unexpected(RingtoneFailure{RingtoneKind::NotMusic, {}}.json());
  if (bytes->size() > kMaxRingtone)
    co_return std::unexpected(RingtoneFailure{RingtoneKind::TooBig, {}}.json());
  const fs::path dir = app.data_dir();
  if (dir.empty())
    co_return std::unexpected(unavailable("no application data folder").json());

  const fs::path folder = dir / "ringtone";
  // The job works through plain pointers to locals of this coroutine, so its frame must outlast
  // the job.
  const fs::path* fp = &folder;
  const std::string* np = &*name;
  handle::SettingsState* state = &app.settings();
  // Starts as a failure, so a job that assigns nothing cannot pass for a stored song.
  Stored out = std::unexpected(unavailable("the upload did not run"));
  Stored* op = &out;
  try {
    co_await app.runtime().blocking([fp, np, bytes, state, op] {
      *op = upload(*fp, *np, *bytes, *state);
      return 0;
    });
  } catch (const std::exception& e) {
    co_return std::unexpected(unavailable(e.what()).json());
  }
  if (!out) co_return std::unexpected(out.error().json());
  // The event and the answer carry the same JSON, and a refused upload sends no event.
  Json shown = quindrel_desktop::settings::page_json(*out);
  (void)app.emit("settings-change", shown);
  co_return shown;
}

commands::Outcome sound_preview(const Preview& a, handle::Handle& app) {
  const std::string& which = a.which;
  std::optional<Sound> s;
  // The match is exact: "Ring" is refused.
  if (which == "ring") s = Sound::Ring;
  if (which == "ringback") s = Sound::Ringback;
  if (which == "ended") s = Sound::Ended;
  if (which == "busy") s = Sound::Busy;
  if (!s) return std::unexpected(Json(nullptr));
  auto sounds = app.state<CallSounds>();
  if (!sounds || sounds->in_a_call()) return std::unexpected(Json(nullptr));
  // Only queues the command. The null answer means the preview was asked for, not that it was
  // heard.
  sounds->send(Command::preview(*s));
  return Json(nullptr);
}

commands::Outcome sound_preview_stop(const commands::Request&, handle::Handle& app) {
  // play_loop ignores this unless a preview is on, so a ringing call is not silenced.
  if (auto sounds = app.state<CallSounds>()) sounds->send(Command::end_preview());
  return Json(nullptr);
}

void register_commands(commands::Dispatcher& d) {
  // Wider than kMaxRingtone so that a song of 41 MiB still reaches ringtone_set and is answered
  // with "TooBig".
  d.add({.name = "ringtone_set",
         .body_limit = 48 * commands::kMiB,
         .entry = commands::AsyncEntry(&ringtone_set)});
  d.add({.name = "sound_preview",
         .entry = commands::async([](const Preview& a, std::shared_ptr<const commands::Request>,
                                     handle::Handle& app) -> asio::awaitable<commands::Outcome> {
           co_return sound_preview(a, app);
         })});
  d.add(
      {.name = "sound_preview_stop",
       .while_locked = true,
       .entry = commands::AsyncEntry([](std::shared_ptr<const commands::Request> r,
                                        handle::Handle& app) -> asio::awaitable<commands::Outcome> {
         co_return sound_preview_stop(*r, app);
       })});
}

}  // namespace quindrel_desktop::sounds
