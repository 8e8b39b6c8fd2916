#include "quindrel/chat/transfer_out/sent_keys.h"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

#include "quindrel/files/atomic_write.h"

namespace quindrel::chat::transfer_out {

namespace fs = std::filesystem;

bool valid_transfer_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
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
  // Never the bare key: without a wrapped form nothing is written.
  const auto wrapped = protect_->wrap(key);
  if (!wrapped) return;
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return;
  (void)quindrel::files::write_atomically(file_of(id), *wrapped);
}

std::optional<Key32> SentKeys::get(std::string_view id) const {
  if (!valid_transfer_id(id)) return std::nullopt;
  std::ifstream in(file_of(id), std::ios::binary);
  if (!in) return std::nullopt;
  // One byte past the bound tells a file that is too long.
  std::vector<uint8_t> bytes(kMaxKeyFile + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > kMaxKeyFile) return std::nullopt;
  Key32 key{};
  if (bytes.size() == key.size()) {
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
  }
  const auto plain = protect_->unwrap(bytes);
  if (!plain || plain->size() != key.size()) return std::nullopt;
  std::copy(plain->view().begin(), plain->view().end(), key.begin());
  return key;
}

void SentKeys::forget(std::string_view id) const {
  if (!valid_transfer_id(id)) return;
  std::error_code ec;
  fs::remove(file_of(id), ec);
}

}  // namespace quindrel::chat::transfer_out
