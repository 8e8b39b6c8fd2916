// Staging of photos and files: the payload cut into 640-byte frames, each enciphered under
// the transfer's file key when it has one and encoded once as its frame line, and the
// announcement that tells the receiver what comes. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/ranges/ranges.h"

namespace quindrel::chat::transfer_out {

using Key32 = envelope::Key32;

inline constexpr size_t kFrameBytes = 640;
inline constexpr uint32_t kMaxImageFrames = 2'000;
inline constexpr uint32_t kMaxFileFrames = 40'000;
// One in-call text; every frame line fits.
inline constexpr size_t kMaxLineBytes = 928;

// Ready frame lines in one buffer, built once and then only read: the largest file holds
// 40,000 of them, and a leg hands them out without copying.
// Thread model: immutable once built; any thread.
class FrameLines {
 public:
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  // Bytes held, for the memory bound.
  size_t held_bytes() const { return text_.capacity() + ends_.capacity() * sizeof(uint32_t); }

  class Builder {
   public:
    void reserve(size_t lines, size_t bytes);
    // Room for `n` more bytes at the end of the buffer, to be filled by the caller.
    char* grow(size_t n);
    void end_line();
    void add(std::string_view line);
    std::shared_ptr<const FrameLines> finish();

   private:
    std::string text_;
    std::vector<uint32_t> ends_;
  };

 private:
  std::string text_;
  std::vector<uint32_t> ends_;  // end offset of each line; the whole stays below 4 GiB
};
using Lines = std::shared_ptr<const FrameLines>;

// What the caller tells staging about the transfer.
struct Meta {
  std::optional<envelope::Stamp> stamp;
  std::string mime;               // files only
  std::optional<std::string> name;  // files only; "file" when none
  std::optional<Key32> key;
  bool forwarded = false;
};

struct Staged {
  std::string id;
  Lines frames;
  envelope::ChatEnvelope announcement;  // "imeta" or "fmeta", not yet encoded
  int64_t size = 0;
  bool file = false;
};

// ceil(size / 640) when it is 1 to the kind's limit (2,000 image, 40,000 file), else none.
std::optional<uint32_t> frame_count(size_t size, bool file);

// None when the frame count is outside the limits (checked before anything is built).
std::optional<Staged> stage(std::string_view id, bool file, std::span<const uint8_t> payload,
                            const Meta& meta);
std::optional<Lines> frames(std::string_view id, bool file, std::span<const uint8_t> payload,
                            const std::optional<Key32>& key);

// The lines whose index lies in at least one range, in index order, each once; indices at or
// past the count and reversed ranges mark nothing.
Lines needed(const FrameLines& lines, std::span<const ranges::Range> ranges);

// A copy with "rp" set for "imeta" and "fmeta"; any other envelope unchanged.
envelope::ChatEnvelope probe_of(const envelope::ChatEnvelope& e);

// Where the next leg starts: again at the last acknowledged frame, at `from` when none was,
// never past `total`.
uint32_t next_leg_start(uint32_t from, uint32_t acknowledged, uint32_t total);

// From the extension after the last "." (ASCII capitals lowered).
std::string_view mime_of(std::string_view name);

}  // namespace quindrel::chat::transfer_out
