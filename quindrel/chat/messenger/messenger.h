// The chat engine object: delivers envelope lines to one peer over a live road when there is
// one, else sealed through the current rendezvous server; applies arrived lines under the
// one history lock; sends delivery receipts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nq/identity.h"
#include "quindrel/chat/history/shared_history.h"
#include "quindrel/chat/offline/offline.h"
#include "quindrel/chat/resume/resume.h"
#include "quindrel/chat/send/seal_batch.h"
#include "quindrel/clients/clients.h"
#include "quindrel/endpoints/endpoints.h"
#include "quindrel/roads/road_call.h"
#include "quindrel/signal/signal.h"

namespace quindrel::chat::messenger {

using Session = roads::RoadCall;
using Roads = roads::Roads;

struct LockedIdentity {
  explicit LockedIdentity(nq::identity::Identity id) : identity(std::move(id)) {}
  std::mutex mu;
  nq::identity::Identity identity;
};

enum class Failure { Store, Empty, TooLarge };
struct MessengerError {
  Failure kind;
  std::string detail;
  static MessengerError from(const store::Error& e) { return {Failure::Store, e.detail}; }
};
template <class T>
using Result = std::expected<T, MessengerError>;

using SendOutcome = std::expected<size_t, send::SendError>;

struct Sent {
  std::vector<line::ChatLine> lines;
  std::optional<send::SendError> problem;
};

// Thread model: any thread; each field behind its own mutex, none held across the network.
// Blocking: send and everything that sends wait for the network; call on the blocking pool.
class Messenger : public std::enable_shared_from_this<Messenger> {
 public:
  using Blocked = std::function<bool(const std::string& key)>;

  Messenger(std::shared_ptr<LockedIdentity> identity,
            std::shared_ptr<endpoints::Endpoints> endpoints,
            std::shared_ptr<clients::Clients> clients, history::History history,
            std::shared_ptr<Roads> roads, offline::Pause pause);

  history::SharedHistory::Guard history() { return history_.lock(); }
  Roads& roads() { return *roads_; }
  // The block list's test; a blocked peer's lines are never stored, whatever road.
  void set_blocked(Blocked blocked);
  // After the user blocked `key`: its live link goes.
  void blocked_now(const std::string& key);

  SendOutcome send(const nq::identity::Fingerprint& peer, const std::vector<std::string>& lines,
                   bool wake);
  Result<Sent> deliver_lines(const nq::identity::Fingerprint& peer,
                             std::vector<line::ChatLine> recorded,
                             const std::vector<std::string>& lines);
  Result<std::optional<Sent>> send_text_as(const nq::identity::Fingerprint& peer,
                                           std::string_view text, bool forwarded);

  // What one arrived line changed.
  struct Applied {
    std::vector<line::ChatLine> lines;
    std::vector<std::string> removed;
    bool news = false;
  };
  Result<Applied> apply(const std::string& key, std::string_view raw, bool on_screen);
  // A relayed chat signal: proven, then applied. None when it is not proven.
  Result<std::optional<std::pair<nq::identity::Fingerprint, Applied>>> arrived(
      const signal::SignalMessage& message, bool on_screen);
  Result<void> send_delivery_acks(const nq::identity::Fingerprint& peer);

  std::set<std::string> in_flight() const;
  // Sends again the own unsent texts and locations the resend clock finds due at `now_ms`
  // (`event`: a prompt such as a line from the peer, spaced 15 s); lines that did not fail
  // again leave the clock. Gives the number of lines that went out.
  Result<size_t> resend(int64_t now_ms, bool event);

 private:
  SendOutcome relay(const nq::identity::Fingerprint& peer, std::span<const std::string> lines,
                    bool wake);

  std::shared_ptr<LockedIdentity> identity_;
  std::shared_ptr<endpoints::Endpoints> endpoints_;
  std::shared_ptr<clients::Clients> clients_;
  history::SharedHistory history_;
  std::shared_ptr<Roads> roads_;
  offline::Pause pause_;
  mutable std::mutex flight_mu_;
  std::set<std::string> in_flight_;
  std::mutex receipts_mu_;
  std::set<std::string> receipts_;
  std::mutex resume_mu_;
  resume::ResumeClock resume_;
  std::mutex blocked_mu_;
  std::shared_ptr<const Blocked> blocked_;
};

}  // namespace quindrel::chat::messenger
