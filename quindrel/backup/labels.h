// The fixed values of the backup formats. The two derivation labels separate the backup key
// from the check value; every sealed backup ever written depends on them: never change them.
#pragma once

#include <cstdint>
#include <string_view>

namespace quindrel::backup {

inline constexpr std::string_view kKeyLabel = "quindrel backup key v1";
inline constexpr std::string_view kCheckLabel = "quindrel backup check v1";
static_assert(kKeyLabel.size() == 22 && kCheckLabel.size() == 24);

// The backup text's header word, and the one of texts written by the earlier edition.
inline constexpr std::string_view kTextHeader = "quindrel-backup";
inline constexpr std::string_view kOldTextHeader = "hobrin-backup";

// Entries of the backup archive.
inline constexpr std::string_view kTextEntry = "quindrel.txt";
inline constexpr std::string_view kOldTextEntry = "hobrin.txt";
inline constexpr std::string_view kImagePrefix = "images/";
inline constexpr uint64_t kMaxTextSize = 64ull << 20;
inline constexpr uint64_t kMaxImageSize = 20ull << 20;
// What a whole archive may inflate to: the text, then pictures up to the larger of this and
// the archive's own size (our pictures are stored, so an honest archive is never over it).
inline constexpr uint64_t kMaxPicturesSize = 256ull << 20;
// Every entry the writer can make (the format's count is 16 bits).
inline constexpr size_t kMaxEntries = 65'535;

// The suggested file name: prefix, date, suffix.
inline constexpr std::string_view kFilePrefix = "quindrel-";
inline constexpr std::string_view kFileSuffix = ".backup";

// The suffix that turns a line id into its image id.
inline constexpr std::string_view kImageSuffix = ".img";

}  // namespace quindrel::backup
