// The keys the user blocked, in memory and in "blocked.nq": a header line, then one
// 64-digit lower-case hex key per line in ascending order. Read tolerantly, written whole.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quindrel::block_list {

inline constexpr std::string_view kHeader = "quindrel-blocked v1";

bool is_key(std::string_view text);
// The keys of a file's text; every other line is skipped.
std::set<std::string> decode(std::string_view text);
std::string encode(const std::set<std::string>& keys);

// A plain value: the caller serialises access. Blocking (file writes).
class BlockList {
 public:
  // Never fails. A missing file is an empty list; a file that exists but cannot be read is
  // an empty list that refuses every change, so the unread keys are never written over. A
  // damaged file (not UTF-8) keeps every key it still holds.
  static BlockList open(std::filesystem::path path);

  bool contains(std::string_view key) const;
  // Whether the key was added and the file saved.
  bool block(std::string_view key);
  bool unblock(std::string_view key);
  // Writes the set; on success it becomes the list's set.
  bool save(const std::set<std::string>& keys);

  const std::set<std::string>& keys() const { return keys_; }
  // Why the file could not be read at opening, if it could not.
  const std::optional<std::string>& unreadable() const { return unreadable_; }
  // Why the file read at opening was damaged (its keys were kept), if it was.
  const std::optional<std::string>& damaged() const { return damaged_; }

 private:
  std::filesystem::path path_;
  std::set<std::string> keys_;
  std::optional<std::string> unreadable_;
  std::optional<std::string> damaged_;
};

}  // namespace quindrel::block_list
