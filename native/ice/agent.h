// The ICE agent (RFC 8445, compact form): one UDP socket and one relay per TURN server
// that grants an allocation; gathers candidates, pairs them with the peer's, runs paced
// connectivity checks, and carries packets over the one selected pair.
// Thread model: one thread at a time; no threads or locks of its own. Every operation
// blocks its caller for at most the time-out it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "native/ice/candidate.h"
#include "native/ice/server_list.h"
#include "native/ice/stun.h"
#include "native/ice/turn.h"
#include "native/net/address.h"
#include "native/net/proxy.h"
#include "native/net/transport.h"
#include "util/clock.h"

namespace nq::ice {

// Pacing of checks, resends and keep-alives.
inline constexpr int kCheckIntervalMs = 25;
inline constexpr int kResendAfterMs = 800;
inline constexpr int kMaxCheckSends = 4;
inline constexpr int kKeepaliveMs = 60000;
// Gathering: the flat interface's default budget, a STUN server's share of it, and the
// least budget worth starting another server with.
inline constexpr int kGatherBudgetMs = 4000;
inline constexpr int kStunServerMs = 1200;
inline constexpr int kGatherReserveMs = 300;
inline constexpr int kBindChannelMs = 1500;
// Shortest credentials RFC 8445 allows; shorter draws are drawn again.
inline constexpr size_t kMinUfragLength = 4;
inline constexpr size_t kMinPasswordLength = 22;

// The agent's datagram socket.
class IceSocket {
 public:
  virtual ~IceSocket() = default;
  // Bytes sent, -1 on failure.
  virtual int send_to(const nq::net::AddressBytes& to, const uint8_t* data, size_t length) = 0;
  // Bytes received (> 0), 0 when the time-out passed, negative on failure; source unset
  // when it cannot be expressed.
  virtual int recv_from(uint8_t* buf, size_t capacity, nq::net::AddressBytes& source,
                        int timeout_ms) = 0;
};

// Where the agent gets its socket, server addresses and relay links.
class IceNetwork {
 public:
  virtual ~IceNetwork() = default;
  virtual std::unique_ptr<IceSocket> open_socket(nq::net::AddressBytes& local,
                                                 std::string& err) = 0;
  // Gives up after timeout_ms, as an unanswered server is given up.
  virtual bool resolve(const std::string& host, uint16_t port, int timeout_ms,
                       std::vector<nq::net::AddressBytes>& out) = 0;
  virtual std::unique_ptr<nq::net::Transport> open_relay_link(const IceServer& server,
                                                              int timeout_ms,
                                                              const nq::net::ProxyConfig& proxy,
                                                              std::string& err) = 0;
};

// The platform's sockets and links, made once and kept for the process.
std::shared_ptr<IceNetwork> system_ice_network();

class IceAgent {
 public:
  struct Config {
    IceConfig servers;
    bool controlling = false;
    std::string turn_username;
    std::string turn_credential;
    int32_t gather_timeout_ms = kGatherBudgetMs;
    nq::net::ProxyConfig proxy;
    std::shared_ptr<IceNetwork> network;  // empty = the system network
    bool relay_only = false;
    std::function<void(const Candidate&)> on_candidate;
    const nq::util::Clock* clock = nullptr;  // null = the steady clock
  };

  struct LocalTransport {
    std::unique_ptr<IceSocket> socket;  // entry 0 only
    std::unique_ptr<TurnClient> relay;  // relay entries
    nq::net::AddressBytes address{};
    bool is_relay = false;
    std::vector<nq::net::AddressBytes> permitted;  // peer addresses, port 0
  };

  struct Pair {
    Candidate local;
    Candidate remote;
    uint64_t priority = 0;
    bool in_progress = false;
    bool succeeded = false;
    bool nominated = false;
    bool nominating = false;
    bool nomination_failed = false;
    StunTransactionId transaction_id;
    uint64_t last_sent_ms = 0;
    int32_t sends = 0;
  };

  IceAgent() = default;
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  // Back to the state before gathering; credentials, tie-breaker and role stay.
  void close() noexcept;
  // Forgets everything earlier, makes new credentials and gathers within the budget.
  bool gather(const Config& config, std::string& err);
  void gather_host(const nq::net::AddressBytes& local);

  void set_remote_credentials(const std::string& ufrag, const std::string& password);
  bool add_remote_candidate(const Candidate& candidate);
  // True once a pair is selected.
  bool check(int timeout_ms);
  bool send(const uint8_t* data, size_t length);
  // Packet length, 0 time-out, negative failure; -1 without a selected pair.
  int recv(uint8_t* buf, size_t capacity, int timeout_ms);
  std::string selected_description() const;
  int32_t selected_relay_round_trip_ms() const;
  int32_t transport_for(const Candidate& candidate) const;
  void bind_selected_channel();

  // State, read-only for the owner.
  const std::string& local_ufrag() const { return local_ufrag_; }
  const std::string& local_password() const { return local_password_; }
  const std::vector<Candidate>& local_candidates() const { return local_candidates_; }
  const std::vector<Candidate>& remote_candidates() const { return remote_candidates_; }
  const std::vector<Pair>& pairs() const { return pairs_; }
  const std::vector<std::unique_ptr<LocalTransport>>& transports() const { return transports_; }
  int32_t selected() const { return selected_; }
  bool gathered() const { return gathered_; }
  bool controlling() const { return controlling_; }
  uint64_t tie_breaker() const { return tie_breaker_; }

 private:
  uint64_t now() const;
  void gather_reflexive(const IceServer& server, int timeout_ms);
  void gather_relay(const IceServer& server, const Config& config, int timeout_ms);
  void add_local(CandidateType type, const nq::net::AddressBytes& address,
                 const nq::net::AddressBytes& base, int32_t transport, uint32_t preference);

  void form_pairs();
  bool run_checks(int timeout_ms);
  Pair* next_pair_to_check(uint64_t now);
  bool send_check(Pair& pair);
  bool service_socket(size_t index, int timeout_ms);
  void handle_stun(size_t index, const uint8_t* data, size_t length,
                   const nq::net::AddressBytes& source);
  void handle_request(size_t index, const StunReader& reader, const nq::net::AddressBytes& source);
  // Only an answer from the checked address, over the checked transport, counts.
  void handle_response(size_t index, const StunReader& reader, const nq::net::AddressBytes& source);
  void permit_on_relays(const nq::net::AddressBytes& address);
  void keep_path_alive(uint64_t now);
  bool valid_transport(int32_t index) const;
  int send_on(size_t index, const nq::net::AddressBytes& to, const uint8_t* data, size_t length);

  std::shared_ptr<IceNetwork> network_;
  std::vector<std::unique_ptr<LocalTransport>> transports_;
  std::vector<Candidate> local_candidates_;
  std::vector<Candidate> remote_candidates_;
  std::vector<Pair> pairs_;
  std::string local_ufrag_, local_password_;
  std::string remote_ufrag_, remote_password_;
  std::function<void(const Candidate&)> on_candidate_;
  const nq::util::Clock* clock_ = &nq::util::steady_clock();
  uint64_t tie_breaker_ = 0;
  uint64_t next_check_ms_ = 0;
  uint64_t relay_cursor_ = 0;
  uint64_t next_keepalive_ms_ = 0;
  int32_t selected_ = -1;
  bool controlling_ = false;
  bool gathered_ = false;
};

// The selected path as a packet transport ("ice", unreliable); null without a selection.
std::unique_ptr<nq::net::Transport> make_ice_transport(std::shared_ptr<IceAgent> agent);

// One complete STUN Binding exchange over any transport (retransmitted 250, 500, ... ms).
bool stun_binding(nq::net::Transport& transport, nq::net::AddressBytes& mapped, int timeout_ms,
                  std::string& err);

}  // namespace nq::ice
