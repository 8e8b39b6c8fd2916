// The file keys of our own enciphered transfers, one file "<id>.key" per transfer in
// "transfers-out" under the data folder, so a restarted program can stage the same frames
// again. Only the wrapped form is written; a file of exactly 32 bytes is read as a bare key.
// A key that could not be wrapped or written (a locked or silent keyring) is kept in memory
// for the run instead, shared by every copy, so the run's restages still have it; a later
// run has none. Every failure is silent.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "quindrel/chat/transfer_out/staging.h"
#include "quindrel/protect/protect.h"

namespace quindrel::chat::transfer_out {

inline constexpr std::string_view kKeysFolder = "transfers-out";
// A key file longer than this is not ours and reads as no key.
inline constexpr size_t kMaxKeyFile = 4096;

// 1 to 64 hex digits (either case): the ids that may name a file.
bool valid_transfer_id(std::string_view id);

// Thread model: any thread; plain files without locks (one id is written once, before its
// first leg), the kept keys under their own lock. Blocking (file system): call on the
// blocking pool.
class SentKeys {
 public:
  // Nothing is created yet.
  static SentKeys open(const std::filesystem::path& data_folder,
                       std::shared_ptr<const quindrel::protect::Protect> protect);

  // Writes the wrapped key, replacing an earlier file; a bad id, a key that cannot be wrapped
  // or a failed write leaves no file.
  void set(std::string_view id, std::span<const uint8_t> key) const;
  std::optional<Key32> get(std::string_view id) const;
  void forget(std::string_view id) const;

 private:
  struct Kept;
  SentKeys(std::filesystem::path folder, std::shared_ptr<const quindrel::protect::Protect> p);
  std::filesystem::path file_of(std::string_view id) const;
  // Keeps `key` for the run, or with none drops what was kept for `id`.
  void keep(std::string_view id, const Key32* key) const;

  std::filesystem::path folder_;
  std::shared_ptr<const quindrel::protect::Protect> protect_;
  std::shared_ptr<Kept> kept_;
};

}  // namespace quindrel::chat::transfer_out
