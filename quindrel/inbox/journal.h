// What the inbox fetched, on disk before anything else happens to it. A relay hands an item
// out once: held only in memory behind the gate or in the consumer's queue, a kill loses it.
// Every fetched envelope is appended to "inbox.journal" in the data folder and flushed
// before it is queued; it leaves once its consumer applied and stored it, or it was refused
// for good. The next start works what is left before fetching anything new.
//
// The file is a run of records, each `type u8 | length u32be | body | crc32 u32be` (the CRC
// over type, length and body). An item's body: `number u64be | age_ms i64 | server, id,
// from (u16be-prefixed) | payload (u32be-prefixed)`; a settled mark's body: `number u64be`.
// A torn or damaged record ends the reading; the file is rewritten from what was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"
#include "quindrel/rendezvous/answers.h"

namespace quindrel::inbox {

// Items held unsettled at most; past it the inbox fetches nothing new.
inline constexpr size_t kJournalItems = 4096;
// Payload bytes held unsettled at most (one payload is at most a whole answer, 1 MiB).
inline constexpr size_t kJournalBytes = size_t{64} << 20;
// The most of a journal file that is read.
inline constexpr size_t kJournalFileRead = kJournalBytes + (size_t{8} << 20);
// The file is compacted once it outgrows what it holds by this much.
inline constexpr size_t kJournalSlack = size_t{4} << 20;
inline constexpr const char* kJournalFile = "inbox.journal";

enum class JournalFailure { Unwritable, Full };
using JournalError = nq::util::Error<JournalFailure>;
template <class T>
using JournalResult = std::expected<T, JournalError>;

// One unsettled item: its number in the journal (never 0) and the envelope as fetched.
struct JournalItem {
  uint64_t number = 0;
  rendezvous::Envelope envelope;
};

// What a journal file holds: the unsettled items in the order they were written, the
// highest number met, and how many leading bytes were whole records.
struct JournalRead {
  std::vector<JournalItem> items;
  uint64_t last_number = 0;
  size_t good_bytes = 0;
};
// Reads records until the first torn or damaged one; at most kJournalItems items and
// kJournalBytes of payload are kept unsettled (a record past either ends the reading).
JournalRead read_journal(std::span<const uint8_t> bytes);
// The records of `items`, as they are written.
std::vector<uint8_t> encode_items(std::span<const JournalItem> items);
std::vector<uint8_t> encode_settled(uint64_t number);

// Thread model: any thread; `mu_` guards the file and the unsettled items. Blocking (file
// system, fsync): call on the blocking pool.
class Journal {
 public:
  // Opens "<folder>/inbox.journal": reads what it holds and rewrites it whole from what was
  // read. A file that cannot be read is left as it is and never rewritten; adding then
  // appends to it. Never fails: a folder that cannot be written makes `add` fail until it can.
  static std::shared_ptr<Journal> open(const std::filesystem::path& folder);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The items a previous run left unsettled, oldest first; taken once.
  std::vector<JournalItem> take_left();
  // Appends the envelopes in one write and flushes it; on success each envelope's `local`
  // holds its number. Full when the bounds would be passed, Unwritable when the system
  // refused (disk full, read-only): nothing was added then.
  JournalResult<void> add(std::span<rendezvous::Envelope> envelopes);
  // The item is applied and stored, or refused for good. Marks of unknown numbers (0, or
  // settled already) are ignored. Not flushed: a mark lost with the machine only means the
  // item is worked again, and a known item is ignored.
  void settle(uint64_t number);
  size_t unsettled() const;

  explicit Journal(std::filesystem::path path);

 private:
  bool ensure_open();
  bool append(std::span<const uint8_t> bytes);
  void compact();

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  int fd_ = -1;
  bool readable_ = true;  // false: the file was there but unreadable; never rewritten
  size_t file_bytes_ = 0;
  std::optional<size_t> cut_at_;  // the whole records' end, until the file is rewritten
  uint64_t last_ = 0;
  size_t held_bytes_ = 0;
  std::map<uint64_t, rendezvous::Envelope> held_;
  std::vector<JournalItem> left_;
};

}  // namespace quindrel::inbox
