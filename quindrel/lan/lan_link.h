// Direct links to peers on the same local network: calls dialed over UDP to a nearby
// peer's data port, or answered on our own, authenticated by the call handshake against
// the peer's fingerprint and used only for in-call texts. Adopted links are listed in the
// road table; each has a watcher that hands its texts upward and ends it when idle.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nq/call.h"
#include "nq/discovery.h"
#include "nq/identity.h"
#include "quindrel/roads/road_call.h"
#include "quindrel/session/session.h"
#include "util/clock.h"

namespace quindrel::lan {

inline constexpr uint16_t kDataPort = 7001;
inline constexpr int kDialPollMs = 25;
inline constexpr int kDialDeadlineMs = 4000;
inline constexpr int64_t kFailureMemoryMs = 10000;
inline constexpr int32_t kHelloWaitMs = 30000;
inline constexpr int kWatchPeriodMs = 50;
inline constexpr int64_t kIdleLimitMs = 8000;
inline constexpr int64_t kEarlyEndMs = 2000;
inline constexpr size_t kTextBatch = 16;
inline constexpr int kInboundWaitMs = 50;
inline constexpr int kBackOffStepMs = 100;

using Roads = quindrel::roads::Roads;
// Links are roads like the current call.
using CallRoad = quindrel::roads::CallRoad;
using CallPtr = std::shared_ptr<CallRoad>;
using Fingerprint = nq::identity::Fingerprint;

struct Hooks {
  std::function<bool(const Fingerprint&)> accept;
  std::function<void(const Fingerprint&, std::vector<std::string>)> texts;
  std::function<void(const Fingerprint&)> linked;
  std::function<void(bool)> listening_changed;
};

struct Link {
  CallPtr call;
  std::shared_ptr<std::atomic<bool>> stop;
  bool outbound = false;
  // Clock time (wall ms) of the watcher's last finished pass; 0 before the first.
  std::shared_ptr<std::atomic<uint64_t>> watched;
};

struct State {
  std::vector<nq::discovery::Peer> nearby;
  std::map<std::string, Link> links;
  std::set<std::string> dialing;
  std::map<std::string, uint64_t> failures;  // wall-clock ms of the last failed dial
};

// Thread model: any thread. `open` blocks its caller up to about 4 s; one listener thread
// and one watcher thread per link run on their own. The state lock is never held while
// the identity is locked, a call is waited for or the road table is called.
class LanLink : public std::enable_shared_from_this<LanLink> {
 public:
  using Identity = std::shared_ptr<quindrel::session::SharedIdentity>;

  static std::shared_ptr<LanLink> make(Identity identity, std::shared_ptr<Roads> roads,
                                       Hooks hooks);
  // The clock gives every time read (dial deadline, idle limit, failure memory); pauses
  // between polls are real and short.
  static std::shared_ptr<LanLink> on_port(Identity identity, std::shared_ptr<Roads> roads,
                                          Hooks hooks, uint16_t port,
                                          const nq::util::Clock& clock = nq::util::steady_clock());
  ~LanLink();

  // An active link to the peer, dialed when allowed. Blocking: up to about 4 s.
  CallPtr open(const Fingerprint& peer, bool skip);
  CallPtr session(const Fingerprint& peer);
  void failed(const std::string& code);
  std::shared_ptr<std::atomic<bool>> adopt(const Fingerprint& peer, CallPtr call, bool outbound);
  void arm();
  void close_all();
  bool listening() const { return listening_flag_.load(); }
  void set_nearby(std::vector<nq::discovery::Peer> peers);

  const std::string& own_code() const { return own_code_; }
  static Fingerprint own_fingerprint(LanLink& lan);
  // For the desktop and tests: how many links are adopted now, whether a dial to the peer
  // runs, the clock time of the last finished watcher pass of its link, and whether that
  // link is one this side dialed.
  size_t link_count();
  bool dialing(const Fingerprint& peer);
  std::optional<uint64_t> watched_at(const Fingerprint& peer);
  std::optional<bool> dialed_link(const Fingerprint& peer);

 private:
  struct Listener {
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  LanLink(Identity identity, std::shared_ptr<Roads> roads, Hooks hooks, uint16_t port,
          const nq::util::Clock& clock);
  uint64_t now_ms() const;
  std::vector<std::string> drain(CallRoad& call);
  void watch(Fingerprint peer, Link link, std::shared_ptr<std::atomic<bool>> done);
  void listen(std::shared_ptr<std::atomic<bool>> stop);
  void set_listening(bool on);

  std::string own_code_;
  Identity identity_;
  std::shared_ptr<Roads> roads_;
  Hooks hooks_;
  std::mutex state_mu_;
  State state_;
  std::mutex listener_mu_;
  std::optional<Listener> listener_;
  uint16_t port_;
  std::atomic<bool> listening_flag_{false};
  const nq::util::Clock* clock_;
};

}  // namespace quindrel::lan
