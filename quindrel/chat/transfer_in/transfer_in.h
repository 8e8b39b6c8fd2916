// The incoming-transfer store as the chat core uses it: announcements and frames of the
// peer's photos and files go here; the store keeps the frames, checks the digest and places
// the finished file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quindrel/chat/ranges/ranges.h"

namespace quindrel::chat::transfer_in {

enum class Kind { Image, File };

// Frames of 640 bytes; an image has at most 2,000 of them, a file 40,000.
inline constexpr int64_t kFrameBytes = 640;

struct Waiting {
  uint32_t held = 0;
  friend bool operator==(const Waiting&, const Waiting&) = default;
};
struct Complete {
  std::filesystem::path path;
  friend bool operator==(const Complete&, const Complete&) = default;
};
struct Corrupt {
  bool retry = false;
  friend bool operator==(const Corrupt&, const Corrupt&) = default;
};
struct Refused {
  friend bool operator==(const Refused&, const Refused&) = default;
};
using Arrival = std::variant<Waiting, Complete, Corrupt, Refused>;

using Key32 = std::array<uint8_t, 32>;

struct Announced {
  Kind kind = Kind::Image;
  int64_t size = 0;
  std::optional<Key32> digest;
  std::optional<std::string> name;
  std::optional<Key32> file_key;
  bool resumable = false;
};

struct Frame {
  Kind kind = Kind::Image;
  uint32_t q = 0, n = 0;
  std::span<const uint8_t> bytes;
  bool encrypted = false;
};

// Thread model: shared by every thread; implementations keep their own locks.
class TransferIn {
 public:
  virtual ~TransferIn() = default;
  virtual Arrival announce(std::string_view peer, std::string_view id, const Announced& a,
                           int64_t now_ms) = 0;
  virtual Arrival piece(std::string_view peer, std::string_view id, const Frame& f,
                        int64_t now_ms) = 0;
  // None when no state is held for the transfer.
  virtual std::optional<ranges::Ranges> missing(std::string_view peer, std::string_view id,
                                                size_t most) = 0;
  virtual bool stop(std::string_view peer, std::string_view id) = 0;
  virtual bool declined(std::string_view id) = 0;
};

}  // namespace quindrel::chat::transfer_in
