// The chat envelope: every chat item between two peers (text part, receipt, deletion, timer,
// location, attachment announcement or frame, frame request, data-path signal) as one text
// line: the prefix 0x01 "nq1", then ";key=value" fields, the kind first. The same line goes
// over a direct link as one call text and through the relay as a signal's body.
// Pure functions; any thread (new_id reads the system's random source).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quindrel/chat/ranges/ranges.h"

namespace quindrel::chat::envelope {

inline constexpr std::string_view kPrefix = "\x01nq1";
// A text longer than this many bytes of UTF-8 travels as several text envelopes.
inline constexpr size_t kPieceBytes = 864;
// A cut after a space is made only past this many UTF-16 units into the piece.
inline constexpr size_t kPieceSpaceUnits = 432;

using Key32 = std::array<uint8_t, 32>;

// The disappearing-message setting attached to an item; absent `tv` is a stamp without
// version. No stamp at all is an empty optional beside it.
struct Stamp {
  int64_t t = 0;
  std::optional<int32_t> tv;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

struct Text {
  std::string id;
  std::optional<Stamp> stamp;
  bool fw = false;
  std::string body;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Delivered {
  std::vector<std::string> ids;
  friend bool operator==(const Delivered&, const Delivered&) = default;
};
struct Read {
  std::vector<std::string> ids;
  friend bool operator==(const Read&, const Read&) = default;
};
// q frames of n received.
struct FrameAck {
  std::string id;
  uint32_t q = 0, n = 0;
  bool rs = false;
  friend bool operator==(const FrameAck&, const FrameAck&) = default;
};
struct Delete {
  std::string id;
  friend bool operator==(const Delete&, const Delete&) = default;
};
// Frame q of n; `e`: the bytes are enciphered with the transfer's file key.
struct ImageFrame {
  std::string id;
  uint32_t q = 0, n = 0;
  bool e = false;
  std::vector<uint8_t> bytes;
  friend bool operator==(const ImageFrame&, const ImageFrame&) = default;
};
struct FileFrame {
  std::string id;
  uint32_t q = 0, n = 0;
  bool e = false;
  std::vector<uint8_t> bytes;
  friend bool operator==(const FileFrame&, const FileFrame&) = default;
};
// `size` in bytes; `rs` resumable, `rp` answer at once with what is lacking.
struct FileMeta {
  std::string id;
  int64_t size = 0;
  std::string name;
  std::string mime;
  std::optional<Key32> digest;
  std::optional<Stamp> stamp;
  bool rs = false, rp = false, fw = false;
  std::optional<Key32> file_key;
  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};
struct ImageMeta {
  std::string id;
  int64_t size = 0;
  Key32 digest{};
  std::optional<Stamp> stamp;
  bool rs = false, rp = false, fw = false;
  std::optional<Key32> file_key;
  friend bool operator==(const ImageMeta&, const ImageMeta&) = default;
};
struct Restart {
  std::string id;
  friend bool operator==(const Restart&, const Restart&) = default;
};
struct Retry {
  std::string id;
  std::vector<uint32_t> frames;
  friend bool operator==(const Retry&, const Retry&) = default;
};
struct DataOffer {
  std::string id, ufrag, pwd;
  std::vector<std::string> candidates;
  friend bool operator==(const DataOffer&, const DataOffer&) = default;
};
struct DataAnswer {
  std::string id, ufrag, pwd;
  std::vector<std::string> candidates;
  friend bool operator==(const DataAnswer&, const DataAnswer&) = default;
};
struct DataDecline {
  std::string id;
  friend bool operator==(const DataDecline&, const DataDecline&) = default;
};
struct Location {
  std::string id;
  double lat = 0, lon = 0;
  std::optional<Stamp> stamp;
  bool fw = false;
  friend bool operator==(const Location&, const Location&) = default;
};
struct TimerSet {
  std::string id;
  int64_t t = 0;
  int32_t tv = 0;
  friend bool operator==(const TimerSet&, const TimerSet&) = default;
};
struct FrameNeed {
  std::string id;
  uint32_t n = 0;
  ranges::Ranges g;
  friend bool operator==(const FrameNeed&, const FrameNeed&) = default;
};
struct Stop {
  std::string id;
  friend bool operator==(const Stop&, const Stop&) = default;
};

struct ChatEnvelope {
  using Text = envelope::Text;
  using Delivered = envelope::Delivered;
  using Read = envelope::Read;
  using FrameAck = envelope::FrameAck;
  using Delete = envelope::Delete;
  using ImageFrame = envelope::ImageFrame;
  using FileMeta = envelope::FileMeta;
  using ImageMeta = envelope::ImageMeta;
  using Restart = envelope::Restart;
  using FileFrame = envelope::FileFrame;
  using Retry = envelope::Retry;
  using DataOffer = envelope::DataOffer;
  using DataAnswer = envelope::DataAnswer;
  using DataDecline = envelope::DataDecline;
  using Location = envelope::Location;
  using TimerSet = envelope::TimerSet;
  using FrameNeed = envelope::FrameNeed;
  using Stop = envelope::Stop;

  using Item = std::variant<Text, Delivered, Read, FrameAck, Delete, ImageFrame, FileMeta,
                            ImageMeta, Restart, FileFrame, Retry, DataOffer, DataAnswer,
                            DataDecline, Location, TimerSet, FrameNeed, Stop>;
  Item item;

  template <class T>
  requires std::is_constructible_v<Item, T> ChatEnvelope(T value) : item(std::move(value)) {}

  // The kind word ("txt", "dlv", ...).
  std::string_view kind() const;
  std::string encode() const;
  // None for anything that is not a well-formed envelope of one of the 18 kinds.
  static std::optional<ChatEnvelope> decode(std::string_view text);

  friend bool operator==(const ChatEnvelope&, const ChatEnvelope&) = default;
};

// Longer than the prefix, the prefix, then ";".
bool is_frame(std::string_view text);

// Pieces of at most 864 bytes of UTF-8 that join back to the text.
std::vector<std::string_view> text_pieces(std::string_view text);
// One text envelope per piece, each with a fresh id, no stamp, not forwarded.
std::vector<ChatEnvelope> split_text(std::string_view text);

// 8 random bytes as 16 lower-case hex digits; throws when the random source fails.
std::string new_id();

// Coordinates with exactly 5 decimals, rounded half up from the shortest exact form.
std::string fixed(double x);
// A decimal number as a coordinate may be written ("12.5d" included); none for words,
// infinities and hexadecimal forms.
std::optional<double> java_double(std::string_view text);
// "lat,lon", both finite, |lat| <= 90, |lon| <= 180.
std::optional<std::pair<double, double>> geo_parse(std::string_view text);
// Without leading and trailing characters up to U+0020.
std::string_view trim_java(std::string_view text);

size_t utf16_len(std::string_view text);
std::string_view take_utf16(std::string_view text, size_t limit);

// The stored name of a received file is the transfer id, "-" and this name: the whole must
// fit one Linux file-name component.
inline constexpr size_t kFileNameBytes = 255;
inline constexpr size_t kLongestIdPrefix = 32 + 1;
inline constexpr size_t kSafeNameUnits = 200;
inline constexpr size_t kSafeNameBytes = kFileNameBytes - kLongestIdPrefix;
// A sender's file name reduced to a safe last path component; "file" when nothing is left.
std::string safe_file_name(std::string_view name);

// Field helpers of the text form.
std::optional<std::string> decode_text(std::optional<std::string_view> value);
std::optional<Key32> decode_digest(std::optional<std::string_view> value);
// Absent: no key. Present: must be a 32-byte field, else the envelope is unreadable.
std::optional<std::optional<Key32>> file_key(std::optional<std::string_view> value);
std::string key_field(const std::optional<Key32>& key);
std::string stamp_fields(const std::optional<Stamp>& stamp);
std::string ice(std::string_view ufrag, std::string_view pwd,
                const std::vector<std::string>& candidates);

}  // namespace quindrel::chat::envelope
