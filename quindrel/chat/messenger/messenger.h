// The chat engine object: delivers envelope lines to one peer over a live road when there is
// one, else sealed through the current rendezvous server; applies arrived lines under the
// one history lock; sends delivery receipts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nq/identity.h"
#include "quindrel/chat/data_path/data_path.h"
#include "quindrel/chat/history/shared_history.h"
#include "quindrel/chat/incoming/incoming.h"
#include "quindrel/chat/offline/offline.h"
#include "quindrel/chat/resume/resume.h"
#include "quindrel/chat/resume/shown.h"
#include "quindrel/chat/send/seal_batch.h"
#include "quindrel/chat/transfer_in/transfer_in.h"
#include "quindrel/chat/transfer_out/transfer_out.h"
#include "quindrel/clients/clients.h"
#include "quindrel/endpoints/endpoints.h"
#include "quindrel/roads/road_call.h"
#include "quindrel/runtime/runtime.h"
#include "quindrel/session/session.h"
#include "quindrel/signal/signal.h"

namespace quindrel::chat::messenger {

using Session = roads::RoadCall;
using Roads = roads::Roads;

// The session's one identity, with the mutex every user of it holds.
using session::SharedIdentity;

// What someone who is not a contact can make us keep, until the user adds them: anyone who
// knows our key can write. Lines over these are dropped and counted, never a contact's.
inline constexpr size_t kStrangerConversations = 16;
inline constexpr int64_t kStrangerLines = 50;
// Data-path offers of one stranger answered (declined) per minute; the rest get no reply.
inline constexpr int kStrangerOffersPerMinute = 4;
// Unsent lines read under one hold of the history lock.
inline constexpr int64_t kUnsentPage = 512;

enum class Failure { Store, Empty, TooLarge };
struct MessengerError {
  Failure kind;
  std::string detail;
  static MessengerError from(const store::Error& e) { return {Failure::Store, e.detail}; }
};
template <class T>
using Result = std::expected<T, MessengerError>;

using SendOutcome = std::expected<size_t, send::SendError>;

// How many lines of a batch went out (an unbroken run from the first), and the problem when
// the relay part posted none of its lines.
struct Relayed {
  size_t count = 0;
  std::optional<send::SendError> problem;
};

struct Sent {
  std::vector<line::ChatLine> lines;
  std::optional<send::SendError> problem;
};

// Thread model: any thread; each field behind its own mutex, none held across the network.
// Blocking: send and everything that sends wait for the network; call on the blocking pool.
class Messenger : public std::enable_shared_from_this<Messenger> {
 public:
  using Blocked = std::function<bool(const std::string& key)>;
  using Applied = incoming::Applied;
  // Is this conversation key the one on screen?
  using OnScreen = std::function<bool(const std::string& key)>;
  // Lines changed outside a command (transfer progress, carried statuses).
  using OnLine = std::function<void(const std::string& key, const line::ChatLine&)>;
  // Texts read from a direct session.
  using OnSessionTexts =
      std::function<void(const nq::identity::Fingerprint&, const std::vector<std::string>&)>;
  using BuildReceipt = std::function<std::string(std::span<const std::string>)>;
  using MarkReceipt = std::function<store::Result<void>(std::span<const std::string>)>;

  Messenger(std::shared_ptr<SharedIdentity> identity,
            std::shared_ptr<endpoints::Endpoints> endpoints,
            std::shared_ptr<clients::Clients> clients, history::History history,
            std::shared_ptr<Roads> roads, offline::Pause pause);

  history::SharedHistory::Guard history() { return history_.lock(); }
  Roads& roads() { return *roads_; }
  // The block list's test; a blocked peer's lines are never stored, whatever road.
  void set_blocked(Blocked blocked);
  // After the user blocked `key`: its live link goes.
  void blocked_now(const std::string& key);
  // The contact test; without one every peer counts as a contact (no stranger bounds).
  void set_contacts(std::function<bool(const std::string& key)> is_contact);
  // Strangers' lines dropped for the bounds, and their offers left unanswered.
  uint64_t strangers_dropped() const { return strangers_dropped_.load(); }

  SendOutcome send(const nq::identity::Fingerprint& peer, const std::vector<std::string>& lines,
                   bool wake);
  // As `send`, keeping the lines that went over a live road when the relay part fails.
  Relayed send_counted(const nq::identity::Fingerprint& peer, const std::vector<std::string>& lines,
                       bool wake);
  // The relay part of sending: one lookup, one sealed batch, posts in waves. `quiet(i)`: item
  // i is posted without waking the peer; `on_wave` is told each wave's accepted run. The
  // lines are read in place.
  Relayed relay_batch(const nq::identity::Fingerprint& peer,
                      std::span<const std::string_view> lines,
                      const std::function<bool(size_t)>& quiet,
                      const offline::OnWave& on_wave = {});
  // Whether the peer's directory entry names it and holds a valid post-quantum card. Any
  // failure gives false and leaves the endpoint's health alone.
  bool opens_hybrid(const nq::identity::Fingerprint& peer);
  // Registers the own identity on the server again; whether it accepted. Blocking.
  bool register_on(const rendezvous::Rendezvous& client);
  Result<Sent> deliver_lines(const nq::identity::Fingerprint& peer,
                             std::vector<line::ChatLine> recorded,
                             const std::vector<std::string>& lines);
  Result<std::optional<Sent>> send_text_as(const nq::identity::Fingerprint& peer,
                                           std::string_view text, bool forwarded);
  // None for a place off the globe.
  Result<std::optional<Sent>> send_location(const nq::identity::Fingerprint& peer, double lat,
                                            double lon, bool forwarded);

  // An own line deleted here and, by one quiet "del" envelope, at the peer; whatever became
  // of the envelope. False, with nothing sent, for a missing line or one of the peer's.
  Result<bool> delete_for_everyone(const nq::identity::Fingerprint& peer, std::string_view id);
  // The user's new timer: stored with the next version, noted as an own TIMER line (SENT or
  // FAILED after one quiet "ttl" envelope). None when the seconds (below 0 read as 0) are
  // those in force, or when the history did not record the line; the timer stays stored.
  Result<std::optional<line::ChatLine>> set_timer(const nq::identity::Fingerprint& peer,
                                                  int64_t seconds);

  // One arrived line applied under the history lock; `shows_read`: the read-receipt setting.
  Result<Applied> apply(const std::string& key, std::string_view raw, bool on_screen,
                        bool shows_read);
  // A text read from a live road to `peer`.
  Result<Applied> arrived_on_session(const nq::identity::Fingerprint& peer, std::string_view text,
                                     bool on_screen, bool shows_read);
  // A relayed chat signal: proven, then applied. None when it is not proven.
  Result<std::optional<std::pair<nq::identity::Fingerprint, Applied>>> arrived(
      const signal::SignalMessage& message, const OnScreen& on_screen, bool shows_read);
  Result<void> send_delivery_acks(const nq::identity::Fingerprint& peer);
  // Receipts of kind `word` ("dlv" or "read") for `ids`, in envelopes of at most 40 ids;
  // `mark` runs under the history lock for each chunk that went out. One pass per kind and
  // peer at a time: a second one returns at once.
  Result<void> receipts(const nq::identity::Fingerprint& peer, std::string_view word,
                        std::vector<std::string> ids, BuildReceipt build, MarkReceipt mark);

  // The incoming-transfer store, once the engine opened it.
  void set_transfer_in(std::shared_ptr<transfer_in::TransferIn> transfers);
  std::shared_ptr<transfer_in::TransferIn> transfer_in() const;
  // The outgoing side of photos and files.
  void set_transfer_out(std::shared_ptr<transfer_out::TransferOut> out);
  std::shared_ptr<transfer_out::TransferOut> transfer_out() const;
  // Without an outgoing side: nothing is served.
  void answer(const nq::identity::Fingerprint& peer, const std::vector<incoming::Want>& wants);
  // Direct data paths run on `rt` (answers on its long-job pool, declines as its tasks),
  // with these STUN servers (none: the built-ins) and limits. Until then no path opens and
  // every offer is declined at once. The runtime outlives the messenger's use of it.
  void use_data_paths(runtime::Runtime& rt, std::vector<std::string> servers = {},
                      data_path::Timings timings = {});
  // A live call over a new direct data path to `peer` for a transfer; none when direct data
  // is off or the attempt failed. Blocking: for the whole set-up; call on a long-job worker.
  data_path::Call open_data_path(const nq::identity::Fingerprint& peer,
                                 const std::string& transfer_id, std::stop_token stop = {});
  // Arrived "dpo", "dpa" and "dpx" envelopes, in order (others are ignored). An offer is
  // answered for a contact, or for the peer of our established current call, while direct
  // data is on; any other is declined.
  void data_signals(const nq::identity::Fingerprint& peer,
                    const std::vector<envelope::ChatEnvelope>& signals, bool is_contact);
  // The data paths' tables, once use_data_paths ran.
  std::shared_ptr<data_path::DataPaths> data_paths() const;
  // A photo, or a file (named "file" without a name). Without an outgoing side the own line
  // is recorded and marked FAILED at once.
  Result<line::ChatLine> send_transfer(const nq::identity::Fingerprint& peer,
                                       std::vector<uint8_t> content,
                                       std::optional<std::string> name, bool file, bool forwarded);
  std::optional<resume::Shown> shown_mine(const std::string& key, const std::string& id,
                                          bool direct_data);
  // Ids of running carries and of transfers the receiver stopped (none without a carrier).
  std::set<std::string> carrying() const;
  std::set<std::string> stopped_transfers() const;

  bool direct_data() const { return direct_data_.load(); }
  void set_direct_data(bool on) { direct_data_.store(on); }

  void set_on_line(OnLine on_line);
  void set_on_session_texts(OnSessionTexts on_texts);
  // Without a callback the line is dropped.
  void tell(const std::string& key, const line::ChatLine& line);
  // Called inside the callback's slot lock: the callback must not install another one.
  void session_texts(const nq::identity::Fingerprint& peer, const std::vector<std::string>& texts);

  std::set<std::string> in_flight() const;

  // What one text step sent, per peer, in the order each peer's first line was read.
  using Resent = std::vector<std::pair<nq::identity::Fingerprint, Sent>>;
  // Sends again the own unsent texts and locations that `cause`'s gate lets through (only
  // `peer`'s when one is given), in batches; lines that did not fail again leave the clock.
  // A store failure drops what was gathered. Blocking: sends.
  Result<Resent> resend_unsent(const std::optional<nq::identity::Fingerprint>& peer,
                               resume::ResendCause cause);
  // Probes own unfinished photos and files (only `peer`'s when given) not carried, not
  // stopped and not probed within the cause's gap; the receiver answers with what it
  // lacks. Failures are dropped. Blocking: sends.
  void resume_transfers(const std::optional<nq::identity::Fingerprint>& peer,
                        resume::ResendCause cause);
  // Asks the senders of idle incoming transfers for their missing frames. Blocking: sends.
  void ask_for_missing();
  // Through the outgoing side; none without one.
  std::optional<transfer_out::Staged> restage(const nq::identity::Fingerprint& peer,
                                              const std::string& id);

 private:
  // A stranger's line that the bounds leave no room for. Under the history lock.
  store::Result<bool> over_stranger_bounds(history::History& h, const std::string& key);
  bool contact(const std::string& key);

  std::shared_ptr<SharedIdentity> identity_;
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
  resume::RepeatClock repeat_;  // under resume_mu_
  // Own lines that went out with no delivery receipt since, sent again as they were when
  // due; what is shown does not change. How many were sent again.
  size_t repeat_undelivered(int64_t now_ms);
  // Transfer id to the wall-clock ms of its last probe; only added to or overwritten.
  std::mutex probed_mu_;
  std::map<std::string, int64_t> probed_;
  std::mutex blocked_mu_;
  std::shared_ptr<const Blocked> blocked_;
  mutable std::mutex transfers_mu_;
  std::shared_ptr<transfer_in::TransferIn> transfer_in_;
  std::shared_ptr<transfer_out::TransferOut> transfer_out_;
  std::mutex on_line_mu_;
  std::shared_ptr<const OnLine> on_line_;
  std::mutex on_texts_mu_;
  std::shared_ptr<const OnSessionTexts> on_texts_;
  std::atomic<bool> direct_data_{true};
  std::mutex contacts_mu_;
  std::shared_ptr<const std::function<bool(const std::string&)>> contacts_;
  std::atomic<uint64_t> strangers_dropped_{0};
  struct OfferWindow {
    int64_t start_ms = 0;
    int answered = 0;
  };
  std::mutex offers_mu_;
  std::map<std::string, OfferWindow> stranger_offers_;
  mutable std::mutex paths_mu_;
  runtime::Runtime* rt_ = nullptr;
  std::shared_ptr<data_path::DataPaths> paths_;
  std::vector<std::string> path_servers_;
  // The same callback for answers to take at an offer: session_texts holds on_texts_mu_
  // while its callback runs, and that may apply an arriving offer.
  std::mutex answer_texts_mu_;
  std::shared_ptr<const OnSessionTexts> answer_texts_;
};

}  // namespace quindrel::chat::messenger
