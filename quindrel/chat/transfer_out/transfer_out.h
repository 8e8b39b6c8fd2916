// The outgoing side of photos and files as the messenger uses it: the
// messenger forwards these operations to the one installed implementation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nq/identity.h"
#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/incoming/incoming.h"
#include "quindrel/chat/line/chat_line.h"
#include "quindrel/chat/resume/shown.h"
#include "quindrel/chat/transfer_out/staging.h"

namespace quindrel::chat::transfer_out {

// Why a transfer was not started; the messenger gives it back as its own error of the same
// kind.
enum class Failure { Store, Empty, TooLarge };
struct Refusal {
  Failure kind;
  std::string detail;
};

// Thread model: shared by every thread; implementations keep their own locks.
class TransferOut {
 public:
  virtual ~TransferOut() = default;
  // Serves the peer's requests about our transfers: restart, need lists, stop.
  virtual void answer(const nq::identity::Fingerprint& peer,
                      const std::vector<incoming::Want>& wants) = 0;
  // Records the own IMAGE or FILE line as SENDING and starts carrying it. Without a name a
  // file is called "file"; a photo has none.
  virtual std::expected<line::ChatLine, Refusal> send_transfer(
      const nq::identity::Fingerprint& peer, std::vector<uint8_t> content,
      std::optional<std::string> name, bool file, bool forwarded) = 0;
  // How the page shows an own unfinished transfer; none when finished or unknown.
  virtual std::optional<resume::Shown> shown_mine(const std::string& key, const std::string& id,
                                                  bool direct_data) = 0;
  // Ids with a carry running, and ids the receiver asked to stop.
  virtual std::set<std::string> carrying() const { return {}; }
  virtual std::set<std::string> stopped() const { return {}; }
  // The staged transfer again from an own IMAGE or FILE line; none when it cannot be rebuilt.
  virtual std::optional<Staged> restage(const nq::identity::Fingerprint&, const std::string&) {
    return std::nullopt;
  }
};

}  // namespace quindrel::chat::transfer_out
