/*
 * Stores one key per transfer, on disk when it can be wrapped and written, otherwise in a map in
 * memory. Both set and forget go through keep, which leaves a key in the map only while the disk
 * lacks it. get asks the map first and then the file. Ids are tested before a path is built from
 * them.
 */
#include "quindrel/chat/transfer_out/sent_keys.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "quindrel/files/atomic_write.h"

namespace quindrel::chat::transfer_out {

namespace fs = std::filesystem;

bool valid_transfer_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    // Hex digits leave no room for a separator or a dot, so an id cannot name a path outside the
    // folder.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The keys of this run that are on no disk. Bounded by the run's own sends, each dropped by
// forget once its transfer ends.
struct SentKeys::Kept {
  std::mutex mu;
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, Key32, std::less<>> keys;
};

// Copies share this map, but another call of open starts with an empty one.
SentKeys::SentKeys(fs::path folder, std::shared_ptr<const quindrel::protect::Protect> p)
    : folder_(std::move(folder)), protect_(std::move(p)), kept_(std::make_shared<Kept>()) {}

// Takes the lock itself, and the mutex is not recursive, so a caller must not hold it.
void SentKeys::keep(std::string_view id, const Key32* key) const {
  std::lock_guard l(kept_->mu);
  if (key) {
    kept_->keys.insert_or_assign(std::string(id), *key);
    return;
  }
  if (auto it = kept_->keys.find(id); it != kept_->keys.end()) {
    it->second.fill(0);
    kept_->keys.erase(it);
  }
}

SentKeys SentKeys::open(const fs::path& data_folder,
                        std::shared_ptr<const quindrel::protect::Protect> protect) {
  if (!protect) protect = quindrel::protect::Protect::none();
  return SentKeys(data_folder / kKeysFolder, std::move(protect));
}

fs::path SentKeys::file_of(std::string_view id) const {
  return folder_ / (std::string(id) + ".key");
}

void SentKeys::set(std::string_view id, std::span<const uint8_t> key) const {
  if (!valid_transfer_id(id)) return;
  Key32 whole{};
  if (key.size() != whole.size()) return;
  std::copy(key.begin(), key.end(), whole.begin());
  // Never the bare key: without a wrapped form nothing is written, and the run keeps it.
  const auto wrapped = protect_->wrap(key);
  bool written = false;
  if (wrapped) {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    written = !ec && quindrel::files::write_atomically(file_of(id), *wrapped).has_value();
  }
  // A successful write also drops a key kept earlier, which get would otherwise return in place of
  // the new file.
  keep(id, written ? nullptr : &whole);
  whole.fill(0);
}

std::optional<Key32> SentKeys::get(std::string_view id) const {
  if (!valid_transfer_id(id)) return std::nullopt;
  {
    std::lock_guard l(kept_->mu);
    // First, so that a key that missed the disk wins over an older file of the same id.
    if (auto it = kept_->keys.find(id); it != kept_->keys.end()) return it->second;
  }
  std::ifstream in(file_of(id), std::ios::binary);
  if (!in) return std::nullopt;
  // One byte past the bound tells a file that is too long.
  std::vector<uint8_t> bytes(kMaxKeyFile + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the end and fail bits, which is the normal case; only
  // bad() means a read error.
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > kMaxKeyFile) return std::nullopt;
  Key32 key{};
  if (bytes.size() == key.size()) {
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
  }
  // A file of any other size must unwrap to exactly 32 bytes, or there is no key.
  const auto plain = protect_->unwrap(bytes);
  if (!plain || plain->size() != key.size()) return std::nullopt;
  std::copy(plain->view().begin(), plain->view().end(), key.begin());
  return key;
}

// Clears both places, since the key may be in either; a file that does not exist is no error.
void SentKeys::forget(std::string_view id) const {
  if (!valid_transfer_id(id)) return;
  keep(id, nullptr);
  std::error_code ec;
  fs::remove(file_of(id), ec);
}

}  // namespace quindrel::chat::transfer_out
