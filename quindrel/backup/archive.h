// The backup archive: a ZIP of the backup text ("quindrel.txt") and one stored entry per
// picture ("images/" and its image id). Reading is bounded: 64 MiB of text, 20 MiB per
// picture, one budget for the whole archive, and entries that share bytes refuse it. Pure
// functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quindrel::backup {

using Bytes = std::vector<uint8_t>;

// A picture to store: its image id and its bytes (views: the caller keeps them alive).
struct Image {
  std::string_view id;
  std::span<const uint8_t> bytes;
};

struct Unarchived {
  std::string text;
  std::map<std::string, Bytes> images;  // by image id
};

// 1 to 128 bytes of UTF-8, each character a letter or digit of any script, "-", "." or "_",
// and no "..": safe as a file name, never a path.
bool safe_image_id(std::string_view id);

// The text entry, then the pictures in their order; ids are not tested here.
Bytes archive(std::string_view text, std::span<const Image> images);
// None when there is no readable text entry, the text is not UTF-8 or the archive's entries
// overlap; a picture that is missing, too large, damaged, badly named or over what is left of
// the archive's budget is left out.
std::optional<Unarchived> unarchive(std::span<const uint8_t> archive);

// "quindrel-<date>.backup".
std::string suggested_name(std::string_view date);

}  // namespace quindrel::backup
