/*
 * Packs a backup's text and pictures into a ZIP and reads one back within fixed limits. On
 * reading, the text decides: without valid text there is no result, while a picture that fails a
 * check is only skipped. Writing does not test the image ids, so an unsafe one is written but
 * dropped when the archive is read.
 */
#include "quindrel/backup/archive.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "quindrel/backup/labels.h"
#include "quindrel/chat/store/connection.h"
#include "quindrel/zip/zip.h"
#include "util/utf8.h"

namespace quindrel::backup {
namespace {

constexpr size_t kMaxImageIdBytes = 128;

// Numbers of every Unicode number category pass, so a character such as "½" counts as a digit
// here.
bool letter_or_digit(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

}  // namespace

bool safe_image_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxImageIdBytes) return false;
  if (id.find("..") != std::string_view::npos) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(id.data());
  const auto n = static_cast<int32_t>(id.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    // U8_NEXT moves `i` past the character itself, hence the loop without an increment, and gives
    // a negative value for malformed bytes.
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;  // not UTF-8
    if (c == '-' || c == '.' || c == '_') continue;
    if (!letter_or_digit(c)) return false;
  }
  return true;
}

Bytes archive(std::string_view text, std::span<const Image> images) {
  std::vector<std::string> names;
  names.reserve(images.size());
  for (const auto& i : images) names.push_back(std::string(kImagePrefix) + std::string(i.id));
  std::vector<zip::Entry> entries;
  entries.reserve(images.size() + 1);
  entries.push_back({kTextEntry, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}});
  for (size_t k = 0; k < images.size(); ++k) entries.push_back({names[k], images[k].bytes});
  return zip::write(entries);
}

std::optional<Unarchived> unarchive(std::span<const uint8_t> archive) {
  // Stored pictures cannot unpack to more than the archive's own size, so a large archive raises
  // its own budget, while deflated entries gain nothing beyond that size.
  auto zip = zip::Archive::open(archive, kMaxEntries,
                                kMaxTextSize + std::max<uint64_t>(kMaxPicturesSize, archive.size()));
  if (!zip) return std::nullopt;
  auto text = zip->read(kTextEntry, kMaxTextSize);
  if (!text) text = zip->read(kOldTextEntry, kMaxTextSize);
  if (!text) return std::nullopt;
  Unarchived out;
  out.text.assign(text->begin(), text->end());
  // The unpacked copy is released before the pictures are read, so the text is not held twice
  // meanwhile.
  text->clear();
  text->shrink_to_fit();
  if (!nq::util::utf8::valid(out.text)) return std::nullopt;
  for (const auto& name : zip->names()) {
    if (!name.starts_with(kImagePrefix)) continue;
    const std::string id = name.substr(kImagePrefix.size());
    // Of two entries with the same id, the first one read is kept.
    if (!safe_image_id(id) || out.images.contains(id)) continue;
    auto bytes = zip->read(name, kMaxImageSize);
    if (!bytes) continue;
    out.images[id] = std::move(*bytes);
  }
  return out;
}

std::string suggested_name(std::string_view date) {
  return std::string(kFilePrefix) + std::string(date) + std::string(kFileSuffix);
}

}  // namespace quindrel::backup
