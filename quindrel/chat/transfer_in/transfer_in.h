// The incoming-transfer store as the chat core uses it: announcements and frames of the
// peer's photos and files go here; the store keeps the frames, checks the digest and places
// the finished file. The real store is transfer_in/store; the state record is in state.h.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quindrel/chat/ranges/ranges.h"

namespace quindrel::chat::transfer_out {
class SentKeys;
}

namespace quindrel::chat::transfer_in {

enum class TransferKind { Image, File };

// Frames of 640 bytes; an image has at most 2,000 of them, a file 40,000.
inline constexpr int64_t kFrameBytes = 640;
inline constexpr uint32_t kMostImageFrames = 2000;
inline constexpr uint32_t kMostFileFrames = 40000;

// Accepted, not finished.
struct Progress {
  uint32_t count = 0;
  uint32_t total = 0;
  friend bool operator==(const Progress&, const Progress&) = default;
};
// Finished and placed at `path`.
struct Done {
  std::filesystem::path path;
  uint32_t total = 0;
  friend bool operator==(const Done&, const Done&) = default;
};
// The complete content failed its check and was thrown away; `retry`: ask the sender to
// start over, else the transfer is given up and its id declined.
struct Corrupt {
  bool retry = false;
  friend bool operator==(const Corrupt&, const Corrupt&) = default;
};
// Nothing was accepted.
struct Ignored {
  friend bool operator==(const Ignored&, const Ignored&) = default;
};
using Received = std::variant<Progress, Done, Corrupt, Ignored>;

using Key32 = std::array<uint8_t, 32>;

struct Announced {
  TransferKind kind = TransferKind::Image;
  int64_t size = 0;
  std::optional<Key32> digest;
  std::optional<std::string> name;
  std::optional<Key32> file_key;
  bool resumable = false;
};

struct Frame {
  TransferKind kind = TransferKind::Image;
  uint32_t q = 0, n = 0;
  std::span<const uint8_t> bytes;
  bool encrypted = false;
};

// What the sweep asks a sender for: the missing frames of one transfer.
struct Need {
  std::string peer;
  std::string id;
  ranges::Ranges ranges;
  uint32_t total = 0;
  friend bool operator==(const Need&, const Need&) = default;
};

// Thread model: shared by every thread; implementations keep their own locks.
class TransferIn {
 public:
  virtual ~TransferIn() = default;
  virtual Received announce(std::string_view peer, std::string_view id, const Announced& a,
                            int64_t now_ms) = 0;
  virtual Received piece(std::string_view peer, std::string_view id, const Frame& f,
                         int64_t now_ms) = 0;
  // None when no state is held for the transfer.
  virtual std::optional<ranges::Ranges> missing(std::string_view peer, std::string_view id,
                                                size_t most) = 0;
  // Ends a transfer for good (its id is declined); whether the store knew it.
  virtual bool stop(std::string_view peer, std::string_view id) = 0;
  virtual void decline(std::string_view id) = 0;
  virtual bool declined(std::string_view id) = 0;
  // Places the sender's own copy as a received one would be placed; none on a bad name or a
  // failed write.
  virtual std::optional<std::filesystem::path> keep_own(std::string_view peer, std::string_view id,
                                                        TransferKind kind,
                                                        const std::optional<std::string>& name,
                                                        std::span<const uint8_t> content) = 0;
  // Known and incomplete.
  virtual bool in_progress(std::string_view peer, std::string_view id) = 0;
  // The periodic check: what to ask the senders of quiet transfers for.
  virtual std::vector<Need> sweep(int64_t now_ms) = 0;
  // The sending side's key store on the same folder; none for a store without one.
  virtual const transfer_out::SentKeys* sent_keys() const = 0;
};

}  // namespace quindrel::chat::transfer_in
