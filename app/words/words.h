// The texts the native side shows (tray, notifications, report mail), from the same eleven
// tables as the page, and the current language, which follows the page or the settings.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quindrel_desktop::words {

// The languages in the order the settings list them.
inline constexpr std::array<std::string_view, 11> kCodes = {"en", "zh", "hi", "es", "fr", "ar",
                                                            "bn", "pt", "ru", "ur", "hy"};

// The file in the application data folder holding the last language the page announced.
inline constexpr std::string_view kLanguageFile = "window-language";
// Longest "window-language" file read; anything longer is not a language.
inline constexpr std::size_t kLanguageFileMax = 64;

using Table = std::map<std::string, std::string, std::less<>>;

// Thread model for all below: any thread. The tables are built once by the first caller;
// the current language is behind a mutex held only to copy or replace it.

// The current language's text for `key`, else English's, else the key. With an argument,
// every "%1$s" and then every "%s" becomes it; without one the text keeps its placeholders.
std::string t(std::string_view key, std::optional<std::string_view> argument = std::nullopt);

// One of the eleven codes exactly (two bytes, lower case).
bool known(std::string_view code);

// A known code becomes the current language and is written to "window-language" (a failed
// write is ignored); anything else changes nothing and gives false.
// Blocking (fsync): call on the blocking pool.
bool set(const std::filesystem::path& app_data, std::string_view code);

// At start-up, before any text: the settings' language when there is one, whatever its
// value, else the trimmed "window-language" file; a known candidate becomes the language,
// anything else gives "en". Blocking (file system).
void start(const std::filesystem::path& app_data, std::optional<std::string_view> settings_language);

// The parsed table of a code (empty when its text did not parse), or null when the code has
// no table.
const Table* table(std::string_view code);

// The current language; "en" until start has run.
std::string language();

// The language a "window-language" file's bytes name, if any: at most kLanguageFileMax
// bytes, white space trimmed from both ends, one of the codes.
std::optional<std::string> language_in_file(std::span<const uint8_t> bytes);

}  // namespace quindrel_desktop::words
