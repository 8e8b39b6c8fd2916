#include "app/words/words.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/words/table_sources.h"
#include "quindrel/files/atomic_write.h"

namespace quindrel_desktop::words {
namespace {

using Tables = std::map<std::string, Table, std::less<>>;

}  // namespace

// A text that is not one JSON object of texts gives an empty table; the others stand.
Table detail::parse_table(std::string_view json_text) {
  Table table;
  nlohmann::json parsed = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return table;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return {};
    table.emplace(key, value.get<std::string>());
  }
  return table;
}

namespace {

const Tables& tables() {
  static std::once_flag once;
  static Tables built;
  std::call_once(once, [] {
    for (const auto& [code, json_text] : detail::table_sources()) built.emplace(code, detail::parse_table(json_text));
  });
  return built;
}

std::mutex language_mu;
std::optional<std::string> current_language;  // guarded by language_mu; absent counts as "en"

const std::string* find_text(std::string_view code, std::string_view key) {
  const Table* found = table(code);
  if (found == nullptr || found->empty()) return nullptr;
  auto it = found->find(key);
  return it == found->end() ? nullptr : &it->second;
}

// Every "%1$s" and every "%s" of the text becomes the argument, in one scan, so that an
// argument's own "%s" (a peer's name, say) is never filled again.
std::string fill_argument(std::string_view text, std::string_view argument) {
  std::string out;
  out.reserve(text.size() + argument.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at, 4) == "%1$s") {
      out += argument;
      at += 4;
    } else if (text.substr(at, 2) == "%s") {
      out += argument;
      at += 2;
    } else {
      out += text[at++];
    }
  }
  return out;
}

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool known(std::string_view code) { return std::ranges::find(kCodes, code) != kCodes.end(); }

const Table* table(std::string_view code) {
  const Tables& all = tables();
  auto it = all.find(code);
  return it == all.end() ? nullptr : &it->second;
}

std::string language() {
  std::lock_guard lock(language_mu);
  return current_language.value_or("en");
}

std::string t(std::string_view key, std::optional<std::string_view> argument) {
  const std::string code = language();
  const std::string* found = find_text(code, key);
  if (found == nullptr) found = find_text("en", key);
  std::string_view text = found != nullptr ? std::string_view(*found) : key;
  return argument ? fill_argument(text, *argument) : std::string(text);
}

namespace {

// Whether the file holds exactly these bytes.
bool holds(const std::filesystem::path& file, std::string_view code) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::array<char, kLanguageFileMax + 1> buffer{};
  in.read(buffer.data(), buffer.size());
  return std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())) == code;
}

}  // namespace

bool set(const std::filesystem::path& app_data, std::string_view code) {
  if (!known(code)) return false;
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(code.data()), code.size());
  // Every page start tells the language it chose, mostly the one already kept: the write
  // waits for the disk, on the thread that paints the window, so it is made only for a change.
  // A file that cannot be written keeps its old content; the language still changes.
  if (!holds(app_data / kLanguageFile, code))
    (void)quindrel::files::write_atomically(app_data / kLanguageFile, bytes);
  std::lock_guard lock(language_mu);
  current_language = std::string(code);
  return true;
}

std::optional<std::string> language_in_file(std::span<const uint8_t> bytes) {
  if (bytes.size() > kLanguageFileMax) return std::nullopt;
  std::size_t begin = 0;
  std::size_t end = bytes.size();
  while (begin < end && is_space(bytes[begin])) ++begin;
  while (end > begin && is_space(bytes[end - 1])) --end;
  std::string candidate(reinterpret_cast<const char*>(bytes.data()) + begin, end - begin);
  if (!known(candidate)) return std::nullopt;
  return candidate;
}

namespace {

std::optional<std::string> read_language_file(const std::filesystem::path& app_data) {
  std::ifstream in(app_data / kLanguageFile, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte past the limit tells an over-long file from one at the limit.
  std::array<uint8_t, kLanguageFileMax + 1> buffer{};
  in.read(reinterpret_cast<char*>(buffer.data()), buffer.size());
  return language_in_file(std::span(buffer).first(static_cast<std::size_t>(in.gcount())));
}

}  // namespace

void start(const std::filesystem::path& app_data, std::optional<std::string_view> settings_language) {
  std::optional<std::string> candidate;
  if (settings_language) {
    candidate = std::string(*settings_language);
  } else {
    candidate = read_language_file(app_data);
  }
  std::string chosen = candidate && known(*candidate) ? *candidate : "en";
  std::lock_guard lock(language_mu);
  current_language = std::move(chosen);
}

}  // namespace quindrel_desktop::words
