// The settings screen's sounds: "ringtone_set" keeps the user's own song as the ring once it
// is proven to play, "sound_preview" and "sound_preview_stop" play and end a short preview
// on the call-sounds thread.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/command.h"
#include "app/commands/dispatcher.h"
#include "app/handle/handle.h"

namespace quindrel_desktop::sounds {

enum class RingtoneKind : uint8_t { NotMusic, TooBig, CannotPlay, TooShort, Unavailable };
struct RingtoneFailure {
  RingtoneKind kind;
  std::string detail;  // Unavailable only
  // {"kind"}, and "detail" for Unavailable.
  commands::Json json() const;
};

// The largest song taken (40 MiB); the body is refused before the disk is touched.
inline constexpr size_t kMaxRingtone = 41'943'040;
// The file name of the kept song is cut to this many characters before its extension.
inline constexpr size_t kStemChars = 80;
inline constexpr uint32_t kProofRate = 48'000;

// The kept name for the user's file name: its last path part, a known music extension
// lower-cased, and a stem of letters, numbers, space, "-", "_", "(" and ")" (others become
// "_"); "ringtone.<ext>" when nothing of the stem is left.
std::optional<std::string> music_name(std::string_view text);

// Writes the trial file in `folder`, proves it plays and renames it to `name`, so the folder
// then holds the new file beside the previous ones; nothing of a song that does not play
// stays. Blocking.
std::expected<std::string, RingtoneFailure> keep_music(const std::filesystem::path& folder,
                                                       const std::string& name,
                                                       std::span<const uint8_t> bytes);
// Removes every file of `folder` but `keep`; files that cannot go (and folders) stay.
// Blocking.
void remove_others(const std::filesystem::path& folder, const std::string& keep);

asio::awaitable<commands::Outcome> ringtone_set(std::shared_ptr<const commands::Request> r,
                                               handle::Handle& app);
// Null, or a null failure for an unknown sound and during a call.
NQ_ARGS(Preview, (std::string, which));
commands::Outcome sound_preview(const Preview& a, handle::Handle& app);
commands::Outcome sound_preview_stop(const commands::Request& r, handle::Handle& app);

// Registers "ringtone_set", "sound_preview" and "sound_preview_stop".
void register_commands(commands::Dispatcher& d);

}  // namespace quindrel_desktop::sounds
