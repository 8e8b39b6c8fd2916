// The incoming-transfer store on disk. Below the base folder: "transfers-in/<peer>/<id>.state"
// (the record, state_file.h) and "<id>.part" (frame i at i x 640, gaps reading as zeros);
// finished photos in "chat-images/<peer>/<id>.jpg", files in "chat-files/<id>-<safe name>".
// Transfers survive restarts: a pair is loaded when first named, and every state file at the
// first sweep. What a peer may make it keep is bounded (limits.h).
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quindrel/chat/transfer_in/state.h"
#include "quindrel/chat/transfer_in/transfer_in.h"
#include "quindrel/chat/transfer_out/sent_keys.h"
#include "quindrel/protect/protect.h"

namespace quindrel::chat::transfer_in::store {

inline constexpr std::string_view kIncomingFolder = "transfers-in";
inline constexpr std::string_view kImagesFolder = "chat-images";
inline constexpr std::string_view kFilesFolder = "chat-files";

// Thread model: any thread. `parts_mu_` guards the records, `declined_mu_` the declined ids;
// never both at once. Disk work runs outside both, on a copy of the record, so transfers
// proceed in parallel; one transfer gets its announcements and frames one at a time.
// Blocking (file system): every operation but `open`, `decline` and `declined`.
class Store final : public TransferIn {
 public:
  // Joins the folder names only; nothing is read or created.
  static std::shared_ptr<Store> open(const std::filesystem::path& base,
                                     std::shared_ptr<const quindrel::protect::Protect> protect);

  Received announce(std::string_view peer, std::string_view id, const Announced& a,
                    int64_t now_ms) override;
  Received piece(std::string_view peer, std::string_view id, const Frame& f,
                 int64_t now_ms) override;
  std::optional<ranges::Ranges> missing(std::string_view peer, std::string_view id,
                                        size_t most) override;
  bool stop(std::string_view peer, std::string_view id) override;
  void decline(std::string_view id) override;
  bool declined(std::string_view id) override;
  std::optional<std::filesystem::path> keep_own(std::string_view peer, std::string_view id,
                                                TransferKind kind,
                                                const std::optional<std::string>& name,
                                                std::span<const uint8_t> content) override;
  bool in_progress(std::string_view peer, std::string_view id) override;
  std::vector<Need> sweep(int64_t now_ms) override;
  const transfer_out::SentKeys* sent_keys() const override { return &sent_keys_; }

  // The files of one pair; both names must be valid.
  std::filesystem::path state_path(std::string_view peer, std::string_view id) const;
  std::filesystem::path part_path(std::string_view peer, std::string_view id) const;
  // The state file's record, or the fresh one when it is missing or unusable.
  Part load(std::string_view peer, std::string_view id) const;
  // Replaces the state file through a temporary in the same folder and a rename.
  bool save(std::string_view peer, std::string_view id, const Part& part) const;
  // A copy of the record in memory, if any.
  std::optional<Part> peek(std::string_view peer, std::string_view id) const;

  const std::filesystem::path& images() const { return images_; }
  const std::filesystem::path& files() const { return files_; }

 private:
  using Key = std::pair<std::string, std::string>;
  Store(const std::filesystem::path& base, std::shared_ptr<const quindrel::protect::Protect> p);

  // Under `parts_mu_`: the pair's entry, loaded from disk when absent.
  Part& entry(std::string_view peer, std::string_view id);
  // Under `parts_mu_`: whether one more incomplete transfer of `peer` reserving `bytes` fits.
  bool room_for(std::string_view peer, uint64_t bytes) const;
  Received settle(std::string_view peer, std::string_view id);
  std::optional<std::filesystem::path> place(std::string_view peer, std::string_view id,
                                             std::optional<TransferKind> kind,
                                             const std::optional<std::string>& name,
                                             std::span<const uint8_t> content, int& err) const;
  void forget(std::string_view peer, std::string_view id) const;
  void load_all();

  std::filesystem::path incoming_, images_, files_;
  transfer_out::SentKeys sent_keys_;
  std::shared_ptr<const quindrel::protect::Protect> protect_;

  mutable std::mutex parts_mu_;
  std::map<Key, Part, std::less<>> parts_;
  // Transfers a frame or the finished file of which could not be written, with the room
  // they wait for; under `parts_mu_`.
  std::map<Key, uint64_t, std::less<>> starved_;
  std::mutex declined_mu_;
  std::deque<std::string> declined_;
  std::atomic<bool> loaded_{false};
};

// The placed file's name in the files folder: id, "-", the safe name cut at a UTF-8
// boundary so the whole fits one 255-byte name component.
std::string placed_file_name(std::string_view id, const std::optional<std::string>& name);

}  // namespace quindrel::chat::transfer_in::store
