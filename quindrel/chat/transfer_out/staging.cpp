/*
 * Turns a photo or file payload into text lines ready to send, plus the announcement for them.
 * `stage` and `frames` check the frame count first; `build` then copies each piece of the payload,
 * enciphers the copy if there is a key and passes it to `write_line`. Lines share one buffer:
 * `grow` opens room, the text is written straight into it, `end_line` records where it ends, and
 * `finish` moves the result out. The other functions pick lines to repeat, mark a probe, find a
 * resume point and look up a MIME type. None of them keeps state between calls.
 */
#include "quindrel/chat/transfer_out/staging.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <utility>

#include "quindrel/chat/file_key/file_key.h"

namespace quindrel::chat::transfer_out {
namespace {

using envelope::ChatEnvelope;

// Padded base64 turns each started group of 3 bytes into 4 characters: a full frame of 640 bytes
// makes 214 groups, so 856 characters.
size_t base64_size(size_t n) { return (n + 2) / 3 * 4; }

size_t digits(uint32_t v) {
  size_t d = 1;
  while (v >= 10) v /= 10, ++d;
  return d;
}

// The frame line exactly as the envelope codec writes an "img" or "file" envelope (the
// tests hold the two together); written straight into the shared buffer.
struct LineShape {
  std::string_view kind;
  std::string_view id;
  uint32_t count;
  bool enciphered;

  // Must give exactly the length `write_line` produces, because `end_line` takes off only the one
  // spare byte. The bare 3s and 4s are the lengths of the field marks there, such as ";q=" and
  // ";id="; a field added in one place has to be added in the other.
  size_t size(uint32_t q, size_t bytes) const {
    return envelope::kPrefix.size() + 3 + kind.size() + 4 + id.size() + 3 + digits(q) + 3 +
           digits(count) + (enciphered ? 4 : 0) + 3 + base64_size(bytes);
  }
};

char* put(char* p, std::string_view s) { return std::copy(s.begin(), s.end(), p); }
// A uint32_t has at most 10 decimal digits, so the conversion cannot run out of room.
char* put_num(char* p, uint32_t v) { return std::to_chars(p, p + 10, v).ptr; }

void write_line(FrameLines::Builder& b, const LineShape& shape, uint32_t q,
                std::span<const uint8_t> bytes) {
  // The pointer holds only until the buffer grows again, so the whole line is filled in before
  // anything else is added.
  char* p = b.grow(shape.size(q, bytes.size()));
  p = put(p, envelope::kPrefix);
  p = put(p, ";k=");
  p = put(p, shape.kind);
  p = put(p, ";id=");
  p = put(p, shape.id);
  p = put(p, ";q=");
  p = put_num(p, q);
  p = put(p, ";n=");
  p = put_num(p, shape.count);
  if (shape.enciphered) p = put(p, ";e=1");
  p = put(p, ";b=");
  // EVP_EncodeBlock writes a NUL after the text: the builder keeps one spare byte.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(p), bytes.data(),
                  static_cast<int>(bytes.size()));
  b.end_line();
}

Lines build(std::string_view id, bool file, std::span<const uint8_t> payload,
            const std::optional<Key32>& key, uint32_t count) {
  const LineShape shape{file ? "file" : "img", id, count, key.has_value()};
  FrameLines::Builder b;
  // Sized for the worst line, with the highest index and a full frame, so the buffer need not be
  // reallocated while lines are written.
  b.reserve(count, shape.size(count - 1, kFrameBytes) * count);
  std::array<uint8_t, kFrameBytes> chunk;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = size_t{i} * kFrameBytes;
    // `count` is the size divided by 640 and rounded up, so `at` stays below the payload size. For
    // 641 bytes the second round has `at` 640 and `n` 1.
    const size_t n = std::min(kFrameBytes, payload.size() - at);
    // Enciphering works in place, so it is done on a copy; the caller's payload stays plain for
    // the digest in `stage`.
    std::copy_n(payload.begin() + at, n, chunk.begin());
    const std::span<uint8_t> bytes(chunk.data(), n);
    if (key) file_key::apply(*key, id, i, bytes);
    write_line(b, shape, i, bytes);
  }
  return b.finish();
}

Key32 sha256(std::span<const uint8_t> payload) {
  Key32 d{};
  unsigned int n = 0;
  if (EVP_Digest(payload.data(), payload.size(), d.data(), &n, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return d;
}

}  // namespace

void FrameLines::Builder::reserve(size_t lines, size_t bytes) {
  ends_.reserve(lines);
  // The extra byte is the spare one that `grow` adds behind the last line.
  text_.reserve(bytes + 1);
}

char* FrameLines::Builder::grow(size_t n) {
  const size_t at = text_.size();
  // One spare byte for a writer's terminating NUL, dropped again by end_line.
  text_.resize(at + n + 1);
  return text_.data() + at;
}

void FrameLines::Builder::end_line() {
  // Drops the spare byte before the end is recorded, so the next line starts exactly where this
  // one stops.
  text_.pop_back();
  // Checked before the cast, since a larger offset would be cut to 32 bits and point into the
  // wrong line.
  if (text_.size() > UINT32_MAX) throw std::length_error("frame lines over 4 GiB");
  ends_.push_back(static_cast<uint32_t>(text_.size()));
}

void FrameLines::Builder::add(std::string_view line) {
  std::copy(line.begin(), line.end(), grow(line.size()));
  end_line();
}

Lines FrameLines::Builder::finish() {
  auto lines = std::make_shared<FrameLines>();
  lines->text_ = std::move(text_);
  lines->ends_ = std::move(ends_);
  return lines;
}

std::optional<uint32_t> frame_count(size_t size, bool file) {
  // Rounds up: 640 bytes give 1 and 641 give 2. An empty payload gives 0 and is refused below.
  const size_t c = (size + kFrameBytes - 1) / kFrameBytes;
  if (c == 0 || c > (file ? kMaxFileFrames : kMaxImageFrames)) return std::nullopt;
  return static_cast<uint32_t>(c);
}

std::optional<Lines> frames(std::string_view id, bool file, std::span<const uint8_t> payload,
                            const std::optional<Key32>& key) {
  const auto count = frame_count(payload.size(), file);
  if (!count) return std::nullopt;
  return build(id, file, payload, key, *count);
}

std::optional<Staged> stage(std::string_view id, bool file, std::span<const uint8_t> payload,
                            const Meta& meta) {
  const auto count = frame_count(payload.size(), file);
  if (!count) return std::nullopt;
  Lines lines = build(id, file, payload, meta.key, *count);
  // Taken over the plain payload, so it does not depend on the key.
  const Key32 digest = sha256(payload);
  const auto size = static_cast<int64_t>(payload.size());
  auto announcement = [&]() -> ChatEnvelope {
    if (!file)
      return envelope::ImageMeta{std::string(id), size,       digest,       meta.stamp,
                                 /*rs=*/true,     /*rp=*/false, meta.forwarded, meta.key};
    return envelope::FileMeta{std::string(id), size,          meta.name.value_or("file"),
                              meta.mime,       digest,        meta.stamp,
                              /*rs=*/true,     /*rp=*/false,  meta.forwarded,
                              meta.key};
  }();
  return Staged{std::string(id), std::move(lines), std::move(announcement), size, file};
}

Lines needed(const FrameLines& lines, std::span<const ranges::Range> ranges) {
  std::vector<bool> marked(lines.size(), false);
  for (const auto& [first, last] : ranges) {
    if (first > last || first >= lines.size()) continue;
    const size_t end = std::min<size_t>(size_t{last} + 1, lines.size());
    std::fill(marked.begin() + first, marked.begin() + static_cast<ptrdiff_t>(end), true);
  }
  FrameLines::Builder b;
  for (size_t i = 0; i < lines.size(); ++i)
    if (marked[i]) b.add(lines[i]);
  return b.finish();
}

ChatEnvelope probe_of(const ChatEnvelope& e) {
  ChatEnvelope copy = e;
  if (auto* m = std::get_if<envelope::ImageMeta>(&copy.item)) m->rp = true;
  if (auto* m = std::get_if<envelope::FileMeta>(&copy.item)) m->rp = true;
  return copy;
}

uint32_t next_leg_start(uint32_t from, uint32_t acknowledged, uint32_t total) {
  const uint64_t sum = uint64_t{from} + acknowledged;
  // Steps back by one so that the last acknowledged frame is sent again: from 0 with 5
  // acknowledged gives 4. With none acknowledged this would fall before `from`, as 5 and 0 give 4,
  // so the next line lifts it back to 5.
  uint64_t x = sum == 0 ? 0 : sum - 1;
  if (x < std::min(from, total)) x = from;
  return static_cast<uint32_t>(std::min<uint64_t>(x, total));
}

std::string_view mime_of(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"pdf", "application/pdf"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/mp4"},
      {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},
      {"3gp", "video/3gpp"},
      {"webm", "video/webm"},
      {"mkv", "video/x-matroska"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"md", "text/plain"},
      {"zip", "application/zip"},
      {"doc", "application/msword"},
      {"docx", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.ms-powerpoint"},
  };
  constexpr std::string_view kOther = "application/octet-stream";
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return kOther;
  // Only the part after the last dot counts, so "a.tar.gz" is looked up as "gz", which the table
  // does not have.
  const std::string_view ext = name.substr(dot + 1);
  // No extension in the table is longer than this.
  if (ext.empty() || ext.size() > 8) return kOther;
  std::string lower(ext);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, type] : kTypes)
    if (e == lower) return type;
  return kOther;
}

}  // namespace quindrel::chat::transfer_out
