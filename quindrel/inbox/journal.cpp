/*
 * Keeps fetched envelopes in an append-only file, mirrored by the map held_. add checks the
 * bounds, appends the encoded envelopes and flushes them, and only then updates the map; settle
 * erases from the map first and then appends a mark. open replays the file through read_journal
 * and has compact rewrite it from the survivors. append, ensure_open and compact take no lock
 * themselves: their callers already hold mu_, which is not recursive.
 */
#include "quindrel/inbox/journal.h"

#include "quindrel/inbox/channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <set>

#include "quindrel/files/atomic_write.h"
#include "util/byte_reader.h"
#include "util/byte_writer.h"

namespace quindrel::inbox {

namespace {

// These values are on disk. read_journal stops at a type it does not know, so renumbering them
// would make existing journals unreadable.
constexpr uint8_t kItem = 1;
constexpr uint8_t kSettled = 2;
// The largest record body: a whole answer's payload and three short texts.
constexpr size_t kLargestBody = (size_t{1} << 20) + 3 * 65'535 + 64;

// Runs at compile time for kCrc. Each entry is its index after eight shift steps, which lets crc32
// take a whole byte with one lookup.
constexpr std::array<uint32_t, 256> crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrc = crc_table();

uint32_t crc32(std::span<const uint8_t> bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = kCrc[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put_text(nq::util::ByteWriter& w, const std::string& s, size_t prefix) {
  w.be(s.size(), prefix);
  w.text(s);
}

// Adds one record at the end of `out`, which may already hold others. The CRC starts at `start`,
// so earlier records do not enter it. A settled mark takes 1 + 4 + 8 + 4 = 17 bytes.
void record(std::vector<uint8_t>& out, uint8_t type, const std::vector<uint8_t>& body) {
  const size_t start = out.size();
  nq::util::ByteWriter w(out);
  w.u8(type);
  w.u32be(static_cast<uint32_t>(body.size()));
  w.bytes(body);
  w.u32be(crc32(std::span<const uint8_t>(out).subspan(start)));
}

// An envelope's texts fit their prefixes; one that does not cannot be journaled.
bool fits(const rendezvous::Envelope& e) {
  return e.server.size() <= 65'535 && e.id.size() <= 65'535 && e.from.size() <= 65'535 &&
         e.payload.size() <= (size_t{1} << 20);
}

// `wide` must match the prefix put_text was given: four bytes for the payload, two for the other
// texts. The text is read from a sub-reader limited to the prefixed length, so it cannot run into
// the next field.
bool read_text(nq::util::ByteReader& r, std::string& out, bool wide) {
  nq::util::ByteReader body;
  if (!(wide ? r.u32_prefixed(body) : r.u16_prefixed(body))) return false;
  std::string_view v;
  if (!body.text(body.remaining(), v)) return false;
  out.assign(v);
  return true;
}

}  // namespace

std::vector<uint8_t> encode_items(std::span<const JournalItem> items) {
  std::vector<uint8_t> out;
  for (const auto& it : items) {
    const auto& e = it.envelope;
    std::vector<uint8_t> body;
    // The fixed part is 8 + 8 for the numbers and 2 + 2 + 2 + 4 for the prefixes, 26 bytes, so 32
    // covers it without a second allocation.
    body.reserve(e.payload.size() + e.server.size() + e.id.size() + e.from.size() + 32);
    nq::util::ByteWriter w(body);
    w.u64be(it.number);
    // A negative age survives: the cast wraps it to unsigned and read_journal casts it back.
    w.u64be(static_cast<uint64_t>(e.age_ms));
    put_text(w, e.server, 2);
    put_text(w, e.id, 2);
    put_text(w, e.from, 2);
    put_text(w, e.payload, 4);
    record(out, kItem, body);
  }
  return out;
}

std::vector<uint8_t> encode_settled(uint64_t number) {
  std::vector<uint8_t> body, out;
  nq::util::ByteWriter(body).u64be(number);
  record(out, kSettled, body);
  return out;
}

// Each `break` ends the reading but keeps the records accepted before it. good_bytes moves only at
// the bottom of the loop, so it stays at the end of the last accepted record.
JournalRead read_journal(std::span<const uint8_t> bytes) {
  JournalRead out;
  std::map<uint64_t, rendezvous::Envelope> held;
  std::vector<uint64_t> order;
  size_t held_bytes = 0;
  nq::util::ByteReader r(bytes);
  while (!r.empty()) {
    const size_t start = r.position();
    uint8_t type = 0;
    uint32_t length = 0, crc = 0;
    std::span<const uint8_t> body_bytes;
    if (!r.u8(type) || !r.u32be(length) || length > kLargestBody || !r.take(length, body_bytes) ||
        !r.u32be(crc))
      break;
    // The 5 is the type byte and the four length bytes. For a settled mark the CRC covers 13
    // bytes.
    if (crc32(bytes.subspan(start, 5 + size_t{length})) != crc) break;
    nq::util::ByteReader body(body_bytes);
    uint64_t number = 0;
    if (!body.u64be(number) || number == 0) break;
    if (type == kSettled) {
      if (!body.empty()) break;
      // A mark for a number not held removes nothing, yet it still counts towards last_number and
      // good_bytes.
      if (auto it = held.find(number); it != held.end()) {
        held_bytes -= it->second.payload.size();
        held.erase(it);
      }
    } else if (type == kItem) {
      uint64_t age = 0;
      rendezvous::Envelope e;
      if (!body.u64be(age) || !read_text(body, e.server, false) || !read_text(body, e.id, false) ||
          !read_text(body, e.from, false) || !read_text(body, e.payload, true) || !body.empty())
        break;
      // Numbers only grow: a repeated or older one is no record this journal wrote.
      if (number <= out.last_number) break;
      // The bounds apply to what is unsettled at this point, not to the records met so far. A file
      // with more than 4096 items is read on as long as marks free room in time.
      if (held.size() >= kJournalItems || held_bytes + e.payload.size() > kJournalBytes) break;
      e.age_ms = static_cast<int64_t>(age);
      // `local` is not in the record; it is restored from the number.
      e.local = number;
      held_bytes += e.payload.size();
      held.emplace(number, std::move(e));
      order.push_back(number);
    } else {
      break;
    }
    out.last_number = std::max(out.last_number, number);
    out.good_bytes = r.position();
  }
  // `order` still lists settled numbers, so each is looked up again and skipped when its item is
  // gone.
  for (uint64_t n : order)
    if (auto it = held.find(n); it != held.end())
      out.items.push_back(JournalItem{n, std::move(it->second)});
  return out;
}

Journal::Journal(std::filesystem::path path) : path_(std::move(path)) {}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<Journal> Journal::open(const std::filesystem::path& folder) {
  auto j = std::make_shared<Journal>(folder / kJournalFile);
  std::lock_guard guard(j->mu_);
  const int fd = ::open(j->path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Missing is an empty journal; anything else is a file we must not write over.
    j->readable_ = errno == ENOENT;
    // No file is made here; the first append creates it through ensure_open.
    return j;
  }
  std::vector<uint8_t> bytes;
  bool whole = true;
  for (;;) {
    uint8_t buf[1 << 16];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      whole = false;
      break;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
    // The test follows the insert, so `bytes` can pass the bound by less than one buffer.
    if (bytes.size() >= kJournalFileRead) break;
  }
  ::close(fd);
  if (!whole) {
    j->readable_ = false;
    return j;
  }
  auto read = read_journal(bytes);
  j->last_ = read.last_number;
  // The items are copied, not moved: held_ needs them for settling and compaction, while left_
  // hands them to take_left.
  for (auto& it : read.items) {
    j->held_bytes_ += it.envelope.payload.size();
    j->held_.emplace(it.number, it.envelope);
  }
  j->left_ = std::move(read.items);
  // Set before compact runs: if the rewrite fails, ensure_open still knows where the whole records
  // end.
  j->cut_at_ = read.good_bytes;
  // What was read, and nothing torn after it, becomes the file.
  j->compact();
  return j;
}

std::vector<JournalItem> Journal::take_left() {
  std::lock_guard guard(mu_);
  return std::exchange(left_, {});
}

bool Journal::ensure_open() {
  if (fd_ >= 0) return true;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  struct stat st{};
  file_bytes_ = ::fstat(fd_, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  // A torn tail that could not be rewritten away is cut before anything follows it.
  if (cut_at_ && file_bytes_ > *cut_at_ && ::ftruncate(fd_, static_cast<off_t>(*cut_at_)) == 0)
    file_bytes_ = *cut_at_;
  cut_at_.reset();
  return true;
}

// Loops because write may take only part of the bytes. file_bytes_ moves only after the last part,
// so it marks where to cut: with 50 bytes in the file and 30 of 100 written before an error, the
// file goes back to 50.
bool Journal::append(std::span<const uint8_t> bytes) {
  if (!ensure_open()) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A part written is a torn record: cut it off, or the next one would follow it.
      if (done > 0 && ::ftruncate(fd_, static_cast<off_t>(file_bytes_)) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  file_bytes_ += bytes.size();
  return true;
}

void Journal::compact() {
  if (!readable_) return;
  std::vector<JournalItem> items;
  // The map yields ascending numbers, which read_journal requires; any other order would end its
  // reading early.
  for (const auto& [n, e] : held_) items.push_back(JournalItem{n, e});
  const auto bytes = encode_items(items);
  if (!files::write_atomically(path_, bytes)) return;
  // The descriptor may still refer to the replaced file, so it is closed and the path opened
  // again, which also measures file_bytes_ afresh.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  cut_at_.reset();
  (void)ensure_open();
}

JournalResult<void> Journal::add(std::span<rendezvous::Envelope> envelopes) {
  if (envelopes.empty()) return {};
  std::lock_guard guard(mu_);
  size_t bytes = 0;
  for (const auto& e : envelopes) {
    // Everything is checked before the first byte is written, so one oversized envelope refuses
    // the whole batch.
    if (!fits(e)) return nq::util::fail(JournalFailure::Full, "an item too large to keep");
    bytes += e.payload.size();
  }
  if (held_.size() + envelopes.size() > kJournalItems || held_bytes_ + bytes > kJournalBytes)
    return nq::util::fail(JournalFailure::Full, "the inbox journal is full");
  std::vector<JournalItem> items;
  items.reserve(envelopes.size());
  // Numbers are handed out from a local copy; last_ takes them over only after the flush.
  uint64_t n = last_;
  for (const auto& e : envelopes) items.push_back(JournalItem{++n, e});
  const auto encoded = encode_items(items);
  if (!append(encoded) || ::fdatasync(fd_) != 0)
    return nq::util::fail(JournalFailure::Unwritable, nq::util::os_detail(path_.string()));
  last_ = n;
  for (size_t i = 0; i < envelopes.size(); ++i) {
    envelopes[i].local = items[i].number;
    held_bytes_ += envelopes[i].payload.size();
    held_.emplace(items[i].number, std::move(items[i].envelope));
  }
  return {};
}

void Journal::settle(uint64_t number) {
  std::lock_guard guard(mu_);
  auto it = held_.find(number);
  if (it == held_.end()) return;
  held_bytes_ -= it->second.payload.size();
  held_.erase(it);
  if (held_.empty() && readable_ && fd_ >= 0) {
    // Nothing is left to keep: start the file afresh.
    if (::ftruncate(fd_, 0) == 0) {
      // last_ is left alone, so numbers keep growing within this run.
      file_bytes_ = 0;
      return;
    }
  }
  // A mark that does not reach the file only means the item is worked once more.
  (void)append(encode_settled(number));
  // Marks only add to the file, so it grows while the held bytes shrink. With 1 MiB held, the
  // rewrite comes once the file passes 5 MiB.
  if (file_bytes_ > held_bytes_ + kJournalSlack) compact();
}

void Ticket::settle() const {
  // Number 0 stands for no journal item. If the journal is already gone, lock() yields nothing and
  // the item stays unsettled in the file.
  if (number == 0) return;
  if (auto j = journal.lock()) j->settle(number);
}

size_t Journal::unsettled() const {
  std::lock_guard guard(mu_);
  return held_.size();
}

}  // namespace quindrel::inbox
