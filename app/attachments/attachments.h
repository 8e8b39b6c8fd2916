// The files the chat keeps for its photo and file lines, for the page: their bytes, opening
// them with the desktop's handler (a runnable kind is copied to Downloads instead), copies in
// Downloads under a free name with the mark of the web, a shared place on a map page and the
// Downloads folder itself.
//
// Thread model: the asynchronous commands run as runtime tasks, several at once; the history
// lock is held for one line's load only, never across file work. The file functions are
// blocking and safe on any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.h"
#include "quindrel/chat/history/shared_history.h"
#include "quindrel/chat/line/chat_line.h"
#include "quindrel/conversations/shapes/shapes.h"

namespace quindrel_desktop::attachments {

namespace fs = std::filesystem;
using quindrel::conversations::ChatFailure;
using quindrel::conversations::Result;

// The folders of the application data folder whose files are served: received and kept
// photos, files, and photos restored from a backup.
inline constexpr std::string_view kImagesFolder = "chat-images";
inline constexpr std::string_view kFilesFolder = "chat-files";
inline constexpr std::string_view kRestoredFolder = "images";

// The mark of a file from elsewhere: the freedesktop origin attribute, read by file managers
// and desktop search. It names where the file came from (a chat of this program), never
// who sent it, as the attribute travels with copies of the file.
inline constexpr const char* kMarkAttribute = "user.xdg.origin.url";
inline constexpr std::string_view kMark = "nq://chat";

inline constexpr int kMaxNumberedName = 9999;

enum class Outcome { Opened, SavedInstead, NoApp };
std::string_view word(Outcome outcome);

// What the commands need of the started chat engine.
struct Chat {
  std::function<quindrel::chat::history::SharedHistory::Guard()> history;  // the messenger's
  fs::path data_dir;
};
// Awaits the engine (the first call starts it); its start failure is "Unavailable".
using ChatEngine = std::function<asio::awaitable<Result<Chat>>()>;

struct Stored {
  quindrel::chat::line::ChatLine line;
  fs::path path;
};

// The line `id` of the conversation `key` and its stored file. A key that is not a
// conversation key, an id that is not a line id, no such line in that conversation, or a line
// that is not a photo or file: "NoSuchPerson". No stored path, a path that is not inside one
// of the three folders (whole components, no "." or "..", and once links are resolved still
// inside the folder's real path), or not an existing regular file: "Empty".
Result<Stored> stored_in(const Chat& chat, std::string_view key, std::string_view id);
asio::awaitable<Result<Stored>> stored(const ChatEngine& engine, std::string key, std::string id);

// The user's Downloads folder (XDG user directories); none when the user has none.
std::optional<fs::path> downloads_folder();

// Copies `source` into `downloads` (made when missing) under a free name derived from
// `proposed`: the safe name, else "stem (n).ext" for n = 2..9999. The copy is written whole
// and marked under a hidden name in `downloads`, then named where no file is, so no existing
// file is ever replaced, two saves at once get two names, and a failed copy leaves nothing.
// None for `downloads`: "Store" with "unknown path".
Result<fs::path> save_to_downloads(const std::optional<fs::path>& downloads, const fs::path& source,
                                   std::string_view proposed);

// The n-th name tried for `proposed` (1: its safe name; then "stem (n).ext"): one plain
// component, never "." or "..".
std::string candidate_name(std::string_view proposed, int n);

// Writes the mark of the web on a file; false when the file system refused it.
bool mark_from_internet(const fs::path& path);

// Whether the name's extension (after its last dot, white space trimmed, ASCII lower-cased)
// is one of the runnable kinds. Opening asks runs_by_content as well.
bool runs(std::string_view name);

// Whether the file's contents make it runnable, whatever its name: what GIO guesses from them
// (the type the desktop's handler is chosen by) is an executable, a script or a desktop
// entry, or its first bytes say so ("#!", an ELF or PE header, a "[Desktop Entry]" group).
// Blocking (reads the file).
bool runs_by_content(const fs::path& path);

// The map page centred on a place; none when |lat| > 90, |lon| > 180 or either is not a number.
std::optional<std::string> map_address(double lat, double lon);

// Opens a target in the desktop's handler (external::open in the program).
using Opener = std::function<bool(std::string_view)>;

bool chat_location_open(double lat, double lon, const Opener& open);
bool chat_show_downloads(const std::optional<fs::path>& downloads, const Opener& open);

// The command bodies; `downloads` is asked at each call.
using Downloads = std::function<std::optional<fs::path>()>;
asio::awaitable<Result<Outcome>> chat_file_open(const ChatEngine& engine, const Downloads& downloads,
                                                const Opener& open, std::string key, std::string id);
asio::awaitable<Result<std::string>> chat_file_save(const ChatEngine& engine,
                                                    const Downloads& downloads, std::string key,
                                                    std::string id);

// "chat_media", "chat_file_open", "chat_file_save", "chat_location_open" and
// "chat_show_downloads", opening through the handle's `open_external`. The program gives the
// engine and the XDG Downloads folder; tests give their own.
void register_commands(quindrel_desktop::commands::Dispatcher& d, ChatEngine engine,
                       Downloads downloads = downloads_folder);

}  // namespace quindrel_desktop::attachments
