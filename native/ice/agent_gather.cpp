// Gathering: credentials, the host candidate, server-reflexive candidates from STUN
// servers and relayed candidates from TURN servers, within one time budget.
#include <algorithm>
#include <chrono>
#include <new>

#include "native/crypto/base64.h"
#include "native/crypto/random.h"
#include "native/crypto/secure.h"
#include "native/ice/agent.h"
#include "native/net/clock.h"
#include "native/ice/ice_values.h"

namespace nq::ice {

namespace {

// Draws this many times at most before giving up on credentials of the minimum length.
constexpr int kCredentialDraws = 16;

// Base64 of n random bytes, letters and digits only; empty when the source fails.
std::string random_token(size_t n) {
  // Three bytes give four base64 characters, so 6 bytes make 8 and 18 make 24, without padding.
  // The filter below then drops each '+' and '/', so the token can come out shorter than that.
  std::vector<uint8_t> bytes(n);
  if (!nq::crypto::random_bytes(bytes.data(), bytes.size())) return {};
  std::string b64 = nq::crypto::base64_encode(bytes.data(), bytes.size());
  nq::crypto::secure_zero(bytes.data(), bytes.size());
  std::string out;
  for (char c : b64)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out.push_back(c);
  return out;
}

// A token of at least min_length characters, or empty when the source keeps failing.
std::string credential_token(size_t n, size_t min_length) {
  for (int i = 0; i < kCredentialDraws; ++i) {
    std::string t = random_token(n);
    // Only a token that is too short is drawn again; an empty one, as a failing random source
    // gives, ends the attempts at once.
    if (t.empty()) return {};
    if (t.size() >= min_length) return t;
  }
  return {};
}

}  // namespace

IceAgent::~IceAgent() { close(); }

uint64_t IceAgent::now() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch())
          .count());
}

// Returns the agent to its ungathered state; gather begins with it. The sockets and relay clients
// in transports_ go before the network that opened them. Candidates hold transport indexes and
// selected_ is an index into pairs_, so they are reset together.
void IceAgent::close() noexcept {
  on_candidate_ = nullptr;
  transports_.clear();
  network_.reset();
  local_candidates_.clear();
  remote_candidates_.clear();
  pairs_.clear();
  selected_ = -1;
  next_keepalive_ms_ = 0;
  next_check_ms_ = 0;
  relay_cursor_ = 0;
  gathered_ = false;
}

// Starts afresh on each call. It fails early, with gathered_ still false, when random bytes,
// memory or the socket are lacking. After that a failing server costs only its own candidate, and
// the result is whether at least one candidate was found.
bool IceAgent::gather(const Config& config, std::string& err) {
  close();
  controlling_ = config.controlling;
  on_candidate_ = config.on_candidate;
  clock_ = config.clock != nullptr ? config.clock : &nq::util::steady_clock();

  local_ufrag_ = credential_token(6, kMinUfragLength);
  local_password_ = credential_token(18, kMinPasswordLength);
  if (local_ufrag_.empty() || local_password_.empty()) {
    err = "no entropy for ICE credentials";
    return false;
  }
  if (!nq::crypto::random_bytes(&tie_breaker_, sizeof tie_breaker_)) {
    err = "no entropy for the tie breaker";
    return false;
  }
  network_ = config.network ? config.network : system_ice_network();

  std::unique_ptr<LocalTransport> entry(new (std::nothrow) LocalTransport);
  if (!entry) {
    err = "out of memory";
    return false;
  }
  nq::net::AddressBytes local{};
  std::string socket_err;
  entry->socket = network_->open_socket(local, socket_err);
  if (!entry->socket) {
    err = socket_err.empty() ? "cannot open the ICE socket" : socket_err;
    return false;
  }
  // The agent's own socket is entry 0, which gather_host and gather_reflexive rely on; relays
  // follow from entry 1.
  transports_.push_back(std::move(entry));
  if (!config.relay_only && local.is_set()) gather_host(local);

  if (!config.servers.servers.empty()) {
    const uint64_t deadline = now() + static_cast<uint64_t>(std::max(config.gather_timeout_ms, 0));
    for (const IceServer& server : config.servers.servers) {
      const uint64_t t = now();
      // The first test guards the unsigned subtraction in the second, which would wrap once the
      // deadline has passed. No server is started with less than kGatherReserveMs left.
      if (t >= deadline || deadline - t < static_cast<uint64_t>(kGatherReserveMs)) break;
      const int remaining = nq::net::clamp_ms(deadline - t);
      // A relay is given all the time left, a STUN server at most kStunServerMs, so that one
      // silent server leaves time for the next. With relay_only, STUN servers are passed over.
      if (server.kind == IceServer::kTurn)
        gather_relay(server, config, remaining);
      else if (server.transport == IceServer::kUdp && !config.relay_only)
        gather_reflexive(server, std::min(remaining, kStunServerMs));
    }
  }
  // Set even when no candidate was found: it says that gathering ran to its end.
  gathered_ = true;

  if (local_candidates_.empty()) {
    err = config.relay_only ? "no relay could be reached, and this call hides your address"
                            : "no local candidates could be gathered";
    return false;
  }
  return true;
}

void IceAgent::gather_host(const nq::net::AddressBytes& local) {
  if (transports_.empty()) return;
  transports_[0]->address = local;
  add_local(CandidateType::Host, local, local, 0, kHostPreference);
}

// Sends one request per resolved address, without resending. It goes out from the agent's own
// socket because the mapping is useful only for the port that later sends the checks. Failures are
// not reported; they merely leave the candidate out.
void IceAgent::gather_reflexive(const IceServer& server, int timeout_ms) {
  std::vector<nq::net::AddressBytes> addresses;
  const uint64_t started = now();
  if (!network_->resolve(server.host, server.port, timeout_ms, addresses)) return;
  // The lookup spent part of this server's share.
  timeout_ms = nq::net::clamp_ms(std::max<int64_t>(0, timeout_ms - static_cast<int64_t>(now() - started)));
  IceSocket& socket = *transports_[0]->socket;
  for (const auto& address : addresses) {
    StunMessage request(StunClass::Request, kStunBinding, StunTransactionId::random());
    request.add_fingerprint();
    if (socket.send_to(address, request.bytes.data(), request.bytes.size()) <= 0) continue;
    const uint64_t deadline = now() + static_cast<uint64_t>(std::max(timeout_ms, 0));
    uint8_t buf[kStunMaxMessage];
    // The time left is worked out anew after each datagram, so strays and late answers to earlier
    // requests, which carry another id, cannot lengthen the wait.
    for (uint64_t t = now(); t < deadline; t = now()) {
      nq::net::AddressBytes from;
      const int n = socket.recv_from(buf, sizeof buf, from, nq::net::clamp_ms(deadline - t));
      if (n <= 0) break;
      StunReader answer;
      if (!looks_like_stun(buf, static_cast<size_t>(n)) ||
          !StunReader::parse(buf, static_cast<size_t>(n), answer) || !(answer.id == request.id))
        continue;
      if (answer.cls == StunClass::Success) {
        nq::net::AddressBytes mapped;
        if (answer.address(kAttrXorMappedAddress, mapped) ||
            answer.address(kAttrMappedAddress, mapped))
          add_local(CandidateType::ServerReflexive, mapped, transports_[0]->address, 0,
                    kReflexivePreference);
      }
      break;
    }
  }
}

void IceAgent::gather_relay(const IceServer& server, const Config& config, int timeout_ms) {
  // A UDP link would go straight to the relay, past the configured proxy, so it is skipped. A
  // proxy without a host counts as none.
  if (server.transport == IceServer::kUdp && config.proxy.kind != nq::net::ProxyKind::None &&
      !config.proxy.host.empty())
    return;
  std::string ignored;
  std::unique_ptr<nq::net::Transport> link =
      network_->open_relay_link(server, timeout_ms, config.proxy, ignored);
  if (!link) return;

  TurnClient::Config turn;
  turn.username = !server.username.empty() ? server.username : config.turn_username;
  turn.credential = !server.credential.empty() ? server.credential : config.turn_credential;
  turn.software = std::string(kIceSoftware);
  turn.lifetime = 600;
  if (turn.username.empty() || turn.credential.empty()) return;

  auto client = std::make_unique<TurnClient>();
  if (!client->open(std::move(link), turn, ignored) || !client->allocate(timeout_ms, ignored))
    return;

  auto entry = std::make_unique<LocalTransport>();
  entry->address = client->relayed();
  entry->is_relay = true;
  entry->relay = std::move(client);
  // The size before the push is the index the new entry gets, so the first relay is 1 and its
  // foundation "relay-1". The entry has to be in transports_ before add_local runs, since the
  // candidate callback fires there with that index.
  const auto index = static_cast<int32_t>(transports_.size());
  const nq::net::AddressBytes relayed = entry->address;
  transports_.push_back(std::move(entry));
  add_local(CandidateType::Relay, relayed, relayed, index, kRelayPreference);
  // The mapped address of the allocation was seen on the relay link's own connection,
  // not on the agent's socket: checks from the socket could never use it, so it makes
  // no candidate.
}

// Keeps the first candidate of a given type and address and does not report duplicates, so two
// STUN servers that see the same mapping yield one candidate. The same address under two types is
// kept twice.
void IceAgent::add_local(CandidateType type, const nq::net::AddressBytes& address,
                         const nq::net::AddressBytes& base, int32_t transport,
                         uint32_t preference) {
  if (!address.is_set()) return;
  for (const Candidate& c : local_candidates_)
    if (c.type == type && c.address == address) return;
  Candidate c;
  c.type = type;
  c.address = address;
  c.base = base;
  c.component = 1;
  c.priority = candidate_priority(type, preference, 1);
  c.foundation = std::string(candidate_type_name(type)) + "-" + std::to_string(transport);
  c.transport = transport;
  local_candidates_.push_back(c);
  if (on_candidate_) on_candidate_(local_candidates_.back());
}

// Unlike gather_reflexive this resends, with the same bytes and id, so an answer to any of the
// sends counts. The wait doubles at first: with 5000 ms and no answer, sends go out at 0, 250,
// 750, 1750 and 3750 ms. It runs on net::now_ms, not on an agent's clock.
bool stun_binding(nq::net::Transport& transport, nq::net::AddressBytes& mapped, int timeout_ms,
                  std::string& err) {
  StunMessage request(StunClass::Request, kStunBinding, StunTransactionId::random());
  request.add_string(kAttrSoftware, std::string(kIceSoftware));
  request.add_fingerprint();
  const uint64_t deadline = nq::net::now_ms() + static_cast<uint64_t>(std::max(timeout_ms, 0));
  uint64_t interval = 250;
  uint8_t buf[kStunMaxMessage];
  for (;;) {
    if (nq::net::now_ms() >= deadline) {
      err = "no answer from the STUN server";
      return false;
    }
    if (!transport.send(request.bytes.data(), request.bytes.size())) {
      err = "cannot send a STUN binding request";
      return false;
    }
    const uint64_t window = std::min(nq::net::now_ms() + interval, deadline);
    for (uint64_t t = nq::net::now_ms(); t < window; t = nq::net::now_ms()) {
      const int n = transport.recv(buf, sizeof buf, std::max(1, nq::net::clamp_ms(window - t)));
      // A negative count is a broken link and ends the exchange; zero is a wait without data,
      // after which the loop goes on until the window closes.
      if (n < 0) {
        err = "the link failed while waiting for a binding response";
        return false;
      }
      StunReader answer;
      if (n == 0 || !StunReader::parse(buf, static_cast<size_t>(n), answer) ||
          answer.method != kStunBinding || !(answer.id == request.id))
        continue;
      if (answer.cls == StunClass::Error) {
        uint16_t code = 0;
        std::string reason;
        answer.error_code(code, reason);
        err = "the STUN server refused the binding request (" + std::to_string(code) + " " +
              reason + ")";
        return false;
      }
      if (answer.cls != StunClass::Success) continue;
      if (answer.address(kAttrXorMappedAddress, mapped) ||
          answer.address(kAttrMappedAddress, mapped))
        return true;
      err = "the binding response carried no mapped address";
      return false;
    }
    interval = interval < 3000 ? interval * 2 : 3000;
  }
}

}  // namespace nq::ice
