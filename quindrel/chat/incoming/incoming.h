// One arriving chat line (over the relay or a live road) turned into its effect on the
// conversation: a stored line, receipts on our own lines, a deletion, a timer change, an
// incoming photo or file, a request about one of our transfers, a data-path signal. It
// sends nothing: what changed and what to answer is collected in `Applied`.
// Thread model: the caller holds the history mutex for the whole call.
// Blocking (database, transfer folders): call on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quindrel/chat/disappearing/timer.h"
#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/history/history.h"
#include "quindrel/chat/line/chat_line.h"
#include "quindrel/chat/ranges/ranges.h"
#include "quindrel/chat/transfer_in/transfer_in.h"

namespace quindrel::chat::incoming {

// A request of the peer about one of our own transfers.
struct Want {
  // Send these frames again; `n` is the frame total the receiver expects.
  struct Need {
    std::string id;
    ranges::Ranges ranges;
    uint32_t n = 0;
    friend bool operator==(const Need&, const Need&) = default;
  };
  // Send the whole transfer again.
  struct Restart {
    std::string id;
    friend bool operator==(const Restart&, const Restart&) = default;
  };
  // Stop sending it.
  struct Stop {
    std::string id;
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  using Item = std::variant<Need, Restart, Stop>;
  Item item;

  template <class T>
  requires std::is_constructible_v<Item, T> Want(T value) : item(std::move(value)) {}
  const std::string& id() const {
    return std::visit([](const auto& w) -> const std::string& { return w.id; }, item);
  }
  friend bool operator==(const Want&, const Want&) = default;
};

struct Applied {
  // A timer of the peer's that won over ours.
  std::optional<disappearing::Timer> timer;
  // Lines created or changed, one entry per id, in first-touched order.
  std::vector<line::ChatLine> lines;
  // Deleted by the peer, or pruned past the newest lines a conversation keeps.
  std::vector<std::string> removed;
  // Encoded envelopes to send back: frame acknowledgements, need lists, restart, stop.
  std::vector<std::string> replies;
  std::vector<Want> wants;
  // Data-path signals, unchanged, for the data path.
  std::vector<envelope::ChatEnvelope> signals;
  // A line of theirs we hold came again: acknowledge it again.
  std::optional<std::string> reacknowledge;
  // A new line of theirs was stored, or a transfer of theirs completed off screen.
  bool news = false;
};

// Database errors end the application and are given back unchanged; what was written
// before stays written. `peer` is the conversation key; `now_ms` wall-clock milliseconds.
store::Result<Applied> apply_with(history::History& history,
                                  std::shared_ptr<transfer_in::TransferIn> transfers,
                                  std::string_view peer, std::string_view line, bool on_screen,
                                  bool shows_read, int64_t now_ms);
// Without an incoming-transfer store: announcements and frames are ignored.
store::Result<Applied> apply(history::History& history, std::string_view peer,
                             std::string_view line, bool on_screen, bool shows_read,
                             int64_t now_ms);

// Whether `count` frames of `total` call for a frame acknowledgement: at the end, and every
// max(16, total / 100) frames.
bool acknowledges(uint32_t count, uint32_t total);
// The "iack" for q frames of n.
std::string count_frame(std::string_view id, uint32_t q, uint32_t n);

}  // namespace quindrel::chat::incoming
