// Checks, nomination and the selected path: pairs of local and remote candidates, paced
// connectivity checks with resends, the controlling side's nomination, the controlled
// side's selection, keep-alives, and the packet path over the selected pair.
#include <algorithm>
#include <new>

#include "native/ice/agent.h"
#include "native/net/clock.h"

namespace nq::ice {

namespace {

// Key for the permitted lists: two candidates on one host that differ only in port share a single
// relay permission.
nq::net::AddressBytes without_port(nq::net::AddressBytes a) {
  a.port = 0;
  return a;
}

const uint8_t* key_of(const std::string& password) {
  return reinterpret_cast<const uint8_t*>(password.data());
}

constexpr size_t kDatagram = 2048;
// Datagrams read from one transport per pass.
constexpr int kReadsPerPass = 8;
constexpr int kIdleWaitMs = 10;
constexpr int kRelayWaitMs = 1;

// Holds a share of the agent, so the agent outlives its owner's reference for as long as this
// transport is in use.
class IceTransport final : public nq::net::Transport {
 public:
  explicit IceTransport(std::shared_ptr<IceAgent> agent) : agent_(std::move(agent)) {}
  bool send(const uint8_t* data, size_t length) override { return agent_->send(data, length); }
  int recv(uint8_t* buf, size_t capacity, int timeout_ms) override {
    return agent_->recv(buf, capacity, timeout_ms);
  }
  bool reliable() const override { return false; }
  std::string_view name() const override { return "ice"; }

 private:
  std::shared_ptr<IceAgent> agent_;
};

}  // namespace

bool IceAgent::valid_transport(int32_t index) const {
  return index >= 0 && static_cast<size_t>(index) < transports_.size();
}

int32_t IceAgent::transport_for(const Candidate& candidate) const {
  return valid_transport(candidate.transport) ? candidate.transport : -1;
}

// Folds the relay's yes/no result into the socket's convention, length or -1. The index is not
// checked here, so callers must pass a valid one.
int IceAgent::send_on(size_t index, const nq::net::AddressBytes& to, const uint8_t* data,
                      size_t length) {
  LocalTransport& t = *transports_[index];
  if (t.is_relay)
    return t.relay && t.relay->send_to(to, data, length) ? static_cast<int>(length) : -1;
  return t.socket ? t.socket->send_to(to, data, length) : -1;
}

void IceAgent::set_remote_credentials(const std::string& ufrag, const std::string& password) {
  remote_ufrag_ = ufrag;
  remote_password_ = password;
}

// A repeated address counts as accepted but adds nothing; false means only that the candidate is
// unusable.
bool IceAgent::add_remote_candidate(const Candidate& candidate) {
  if (!candidate.usable()) return false;
  for (const Candidate& r : remote_candidates_)
    if (r.address == candidate.address) return true;
  remote_candidates_.push_back(candidate);
  // Once a path is selected, further candidates are still paired but no longer cost the relays a
  // permission request.
  if (selected_ < 0) permit_on_relays(candidate.address);
  form_pairs();
  return true;
}

void IceAgent::permit_on_relays(const nq::net::AddressBytes& address) {
  const nq::net::AddressBytes key = without_port(address);
  for (auto& t : transports_) {
    if (!t->is_relay || !t->relay) continue;
    if (std::find(t->permitted.begin(), t->permitted.end(), key) != t->permitted.end()) continue;
    // Recorded before the request goes out, so each relay is asked once per address from here;
    // send_check repeats the request when it resends.
    t->permitted.push_back(key);
    t->relay->request_permission(address);
  }
}

// Adds the missing pairs and sorts the whole list again. Both steps can move elements, so no Pair
// pointer, reference or index may be held across a call; selected_ is itself an index, so the
// selection is remembered by its two addresses and looked up again at the end.
void IceAgent::form_pairs() {
  const bool had = selected_ >= 0;
  nq::net::AddressBytes sel_local{}, sel_remote{};
  if (had) {
    sel_local = pairs_[static_cast<size_t>(selected_)].local.address;
    sel_remote = pairs_[static_cast<size_t>(selected_)].remote.address;
  }
  for (const Candidate& l : local_candidates_) {
    // A reflexive candidate sends from the same socket as the host candidate on its transport, so
    // pairing both would check one path twice. It gets pairs of its own only when no host
    // candidate of that family is there.
    if (l.type == CandidateType::ServerReflexive) {
      const bool covered =
          std::any_of(local_candidates_.begin(), local_candidates_.end(), [&](const Candidate& h) {
            return h.type == CandidateType::Host && h.transport == l.transport &&
                   h.address.family == l.address.family;
          });
      if (covered) continue;
    }
    for (const Candidate& r : remote_candidates_) {
      if (r.address.family != l.address.family || r.component != l.component) continue;
      // Existing pairs are left as they are, which keeps their transaction, send count and result
      // when late candidates arrive.
      const bool known = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
        return p.local.address == l.address && p.remote.address == r.address;
      });
      if (known) continue;
      Pair p;
      p.local = l;
      p.remote = r;
      // The controlling side's priority goes first whichever side this is, so both ends compute
      // the same value for the same pair.
      p.priority = controlling_ ? pair_priority(l.priority, r.priority)
                                : pair_priority(r.priority, l.priority);
      pairs_.push_back(std::move(p));
    }
  }
  // Highest priority first; the scans in next_pair_to_check and handle_request rely on this by
  // taking the first match. Equal priorities keep their earlier order.
  std::stable_sort(pairs_.begin(), pairs_.end(),
                   [](const Pair& a, const Pair& b) { return a.priority > b.priority; });
  if (had) {
    selected_ = -1;
    for (size_t i = 0; i < pairs_.size(); ++i) {
      if (pairs_[i].local.address == sel_local && pairs_[i].remote.address == sel_remote) {
        selected_ = static_cast<int32_t>(i);
        break;
      }
    }
  }
}

bool IceAgent::check(int timeout_ms) {
  if (!gathered_ || remote_password_.empty()) return selected_ >= 0;
  const bool before = selected_ >= 0;
  const bool result = run_checks(timeout_ms);
  // Only the call during which the selection appears binds the relay channel; later calls skip it.
  // A failed bind leaves the selection and the result as they are.
  if (!before && selected_ >= 0) {
    bind_selected_channel();
    return true;
  }
  return result;
}

void IceAgent::bind_selected_channel() {
  if (selected_ < 0) return;
  const Pair& p = pairs_[static_cast<size_t>(selected_)];
  if (!valid_transport(p.local.transport)) return;
  LocalTransport& t = *transports_[static_cast<size_t>(p.local.transport)];
  if (!t.is_relay || !t.relay) return;
  std::string ignored;
  t.relay->bind_channel(p.remote.address, kBindChannelMs, ignored);
}

// Each pass sends at most one check, drains the direct socket, then one relay, and sleeps only if
// nothing happened. The loop tests its deadline at the end, so a time-out of zero or less still
// does one full pass.
bool IceAgent::run_checks(int timeout_ms) {
  if (!gathered_ || remote_password_.empty()) return selected_ >= 0;
  const uint64_t deadline = now() + static_cast<uint64_t>(std::max(timeout_ms, 0));
  do {
    bool busy = false;
    uint64_t t = now();
    if (t >= next_check_ms_) {
      if (Pair* p = next_pair_to_check(t)) {
        send_check(*p);
        next_check_ms_ = t + kCheckIntervalMs;
        busy = true;
      }
    }
    // Zero wait and a cap of eight reads: a flooded socket can't hold up the next check or the
    // relays.
    for (int i = 0; i < kReadsPerPass && service_socket(0, 0); ++i) busy = true;
    if (selected_ >= 0) return true;
    if (transports_.size() > 1) {
      // Steps through the relays in turn and never lands on 0, the direct socket. With four
      // transports the cursor goes 0, 1, 2, 3, 1.
      relay_cursor_ = relay_cursor_ % (transports_.size() - 1) + 1;
      for (int i = 0; i < kReadsPerPass && service_socket(relay_cursor_, kRelayWaitMs); ++i)
        busy = true;
      if (selected_ >= 0) return true;
    }
    if (!busy) {
      t = now();
      if (t >= deadline) break;
      // Sleeps for the shortest of the idle wait, the time left and the time to the next check.
      // With 40 ms left and a check due in 7, it waits 7, so pacing isn't delayed.
      uint64_t wait = std::min<uint64_t>(kIdleWaitMs, deadline - t);
      if (next_check_ms_ > t) wait = std::min(wait, next_check_ms_ - t);
      service_socket(0, nq::net::clamp_ms(wait));
      if (selected_ >= 0) return true;
    }
  } while (now() < deadline);
  return selected_ >= 0;
}

// Order of choice: a nomination due for sending, then a pair never checked, then a resend. Null
// means nothing is due now. Only the controlling side nominates, and one pair at a time, though
// ordinary checks go on while a nomination awaits its answer.
IceAgent::Pair* IceAgent::next_pair_to_check(uint64_t t) {
  if (controlling_ && selected_ < 0) {
    bool in_flight = false;
    for (Pair& p : pairs_) {
      if (!p.nominating || p.nominated) continue;
      // A nomination unanswered after four sends, each given just over 800 ms, is abandoned after
      // about 3.2 seconds. The failed mark keeps the pair from being picked again, and the next
      // succeeded pair gets its turn.
      if (t - p.last_sent_ms > static_cast<uint64_t>(kResendAfterMs)) {
        if (p.sends < kMaxCheckSends) return &p;
        p.nominating = false;
        p.nomination_failed = true;
      } else {
        in_flight = true;
      }
    }
    if (!in_flight) {
      for (Pair& p : pairs_) {
        // The list is sorted, so this is the best pair that has succeeded so far, not necessarily
        // the best that ever will.
        if (p.succeeded && !p.nominating && !p.nomination_failed) {
          p.nominating = true;
          // The nomination gets its own four sends, whatever the plain check used up.
          p.sends = 0;
          return &p;
        }
      }
    }
  }
  for (Pair& p : pairs_)
    if (!p.in_progress && !p.succeeded) return &p;
  // Resends wait until every pair has had a first check, so dead pairs at the top don't starve
  // those below.
  for (Pair& p : pairs_)
    if (p.in_progress && !p.succeeded && p.sends < kMaxCheckSends &&
        t - p.last_sent_ms > static_cast<uint64_t>(kResendAfterMs))
      return &p;
  return nullptr;
}

bool IceAgent::send_check(Pair& pair) {
  if (!valid_transport(pair.local.transport)) return false;
  // A fresh id for each send, resends included: handle_response then matches only the answer to
  // the latest one.
  pair.transaction_id = StunTransactionId::random();
  StunMessage m(StunClass::Request, kStunBinding, pair.transaction_id);
  // The receiver's fragment comes first: with remote "abcd" and local "wxyz" this is "abcd:wxyz",
  // and the peer's handle_request looks for its own fragment before the colon.
  m.add_string(kAttrUsername, remote_ufrag_ + ":" + local_ufrag_);
  m.add_u32(kAttrPriority, kCheckPriority);
  if (controlling_) {
    m.add_u64(kAttrIceControlling, tie_breaker_);
    // A plain check only proves the path; this flag, sent on a pair that has already succeeded,
    // asks the peer to select it.
    if (pair.nominating) m.add_empty(kAttrUseCandidate);
  } else {
    m.add_u64(kAttrIceControlled, tie_breaker_);
  }
  m.add_message_integrity(key_of(remote_password_), remote_password_.size());
  // The fingerprint must be the last attribute, after the integrity code, in every message built
  // here.
  m.add_fingerprint();
  // Recorded before the send, so a send that fails still uses up a try and is repeated after the
  // usual delay.
  pair.in_progress = true;
  pair.last_sent_ms = now();
  pair.sends += 1;
  const auto index = static_cast<size_t>(pair.local.transport);
  LocalTransport& t = *transports_[index];
  if (t.is_relay) {
    if (!t.relay) return false;
    if (pair.sends > 1) t.relay->request_permission(pair.remote.address);
    return t.relay->send_to(pair.remote.address, m.bytes.data(), m.bytes.size());
  }
  return t.socket && t.socket->send_to(pair.remote.address, m.bytes.data(), m.bytes.size()) > 0;
}

// True means a datagram was taken, even if it was then dropped, so callers keep draining. Anything
// that isn't STUN is discarded here; packets reach the caller only through recv.
bool IceAgent::service_socket(size_t index, int timeout_ms) {
  if (index >= transports_.size()) return false;
  LocalTransport& t = *transports_[index];
  uint8_t buf[kDatagram];
  nq::net::AddressBytes source{};
  int n;
  if (t.is_relay) {
    if (!t.relay) return false;
    n = t.relay->recv_from(source, buf, sizeof buf, timeout_ms);
  } else {
    if (!t.socket) return false;
    n = t.socket->recv_from(buf, sizeof buf, source, timeout_ms);
  }
  if (n <= 0) return false;
  if (!source.is_set()) return true;
  if (looks_like_stun(buf, static_cast<size_t>(n)))
    handle_stun(index, buf, static_cast<size_t>(n), source);
  return true;
}

// Indications match neither branch, so a peer's keep-alive is absorbed without an answer.
void IceAgent::handle_stun(size_t index, const uint8_t* data, size_t length,
                           const nq::net::AddressBytes& source) {
  StunReader reader;
  if (!StunReader::parse(data, length, reader) || reader.method != kStunBinding) return;
  if (reader.cls == StunClass::Request)
    handle_request(index, reader, source);
  else if (reader.cls == StunClass::Success || reader.cls == StunClass::Error)
    handle_response(index, reader, source);
}

// Answers a peer's check, learns its address if it is new, and on the controlled side accepts the
// nomination. Integrity and user name are tested before any of that; a request that fails either
// gets no reply and changes nothing.
void IceAgent::handle_request(size_t index, const StunReader& reader,
                              const nq::net::AddressBytes& source) {
  if (local_password_.empty() || local_ufrag_.empty()) return;
  // Requests are keyed with the receiver's password, so ours is used here and for the answer;
  // send_check and handle_response use the remote one.
  if (!reader.check_integrity(key_of(local_password_), local_password_.size())) return;
  std::string user;
  if (!reader.string_value(kAttrUsername, user) || !user.starts_with(local_ufrag_ + ":")) return;

  StunMessage answer(StunClass::Success, kStunBinding, reader.id);
  answer.add_address(kAttrXorMappedAddress, source);
  answer.add_message_integrity(key_of(local_password_), local_password_.size());
  answer.add_fingerprint();
  send_on(index, source, answer.bytes.data(), answer.bytes.size());

  const bool known = std::any_of(remote_candidates_.begin(), remote_candidates_.end(),
                                 [&](const Candidate& r) { return r.address == source; });
  // A source that was never signalled, for example a port mapping a NAT created for this check,
  // becomes a remote candidate. Pairs are formed at once so that the nomination below can find one
  // for it.
  if (!known) {
    uint32_t priority = 0;
    if (!reader.u32_value(kAttrPriority, priority) || priority == 0) priority = kCheckPriority;
    Candidate c;
    c.type = CandidateType::PeerReflexive;
    c.address = source;
    c.base = source;
    c.priority = priority;
    c.component = 1;
    c.foundation = "prflx";
    c.transport = 0;
    remote_candidates_.push_back(c);
    form_pairs();
  }

  if (!controlling_ && reader.has(kAttrUseCandidate)) {
    for (size_t i = 0; i < pairs_.size(); ++i) {
      Pair& p = pairs_[i];
      // The transport must match too, since the same remote address may be paired with both the
      // direct socket and a relay.
      if (!(p.remote.address == source) || transport_for(p.local) != static_cast<int32_t>(index))
        continue;
      p.succeeded = true;
      p.nominated = true;
      // The first nomination wins; a later one marks its pair but doesn't move the selection.
      if (selected_ < 0) selected_ = static_cast<int32_t>(i);
      break;
    }
  }
}

void IceAgent::handle_response(size_t index, const StunReader& reader,
                               const nq::net::AddressBytes& source) {
  for (size_t i = 0; i < pairs_.size(); ++i) {
    Pair& p = pairs_[i];
    if (!p.in_progress || !(p.transaction_id == reader.id)) continue;
    // An answer must come back from where the check went, over the same transport.
    if (!(p.remote.address == source) || transport_for(p.local) != static_cast<int32_t>(index))
      return;
    // An error or a bad integrity code leaves the pair in progress, so it is resent or runs out of
    // tries like an unanswered one.
    if (reader.cls != StunClass::Success ||
        !reader.check_integrity(key_of(remote_password_), remote_password_.size()))
      return;
    // The controlling side selects only on the answer to a nominating check. An ordinary success
    // just makes the pair eligible in next_pair_to_check.
    if (p.nominating) {
      p.nominated = true;
      if (selected_ < 0) selected_ = static_cast<int32_t>(i);
    } else {
      p.succeeded = true;
    }
    return;
  }
}

// No timer drives this: it runs from send and recv, so a path that nobody uses is not refreshed.
// The due time starts at 0, which makes the first call after selection act at once.
void IceAgent::keep_path_alive(uint64_t t) {
  if (selected_ < 0 || t < next_keepalive_ms_) return;
  next_keepalive_ms_ = t + kKeepaliveMs;
  const Pair& p = pairs_[static_cast<size_t>(selected_)];
  if (!valid_transport(p.local.transport)) return;
  LocalTransport& lt = *transports_[static_cast<size_t>(p.local.transport)];
  if (lt.is_relay) {
    if (!lt.relay) return;
    lt.relay->request_channel_bind(p.remote.address);
    lt.relay->request_refresh();
  } else if (lt.socket) {
    // An indication expects no answer, so nothing has to be tracked for it.
    StunMessage m(StunClass::Indication, kStunBinding, StunTransactionId::random());
    m.add_fingerprint();
    lt.socket->send_to(p.remote.address, m.bytes.data(), m.bytes.size());
  }
}

bool IceAgent::send(const uint8_t* data, size_t length) {
  if (selected_ < 0) return false;
  keep_path_alive(now());
  const Pair& p = pairs_[static_cast<size_t>(selected_)];
  if (!valid_transport(p.local.transport)) return false;
  LocalTransport& t = *transports_[static_cast<size_t>(p.local.transport)];
  if (t.is_relay) return t.relay && t.relay->send_to(p.remote.address, data, length);
  // A partial send counts as failure.
  return t.socket && t.socket->send_to(p.remote.address, data, length) == static_cast<int>(length);
}

// Reads only the selected transport. STUN and dropped datagrams use up the same deadline instead
// of restarting it, and a time-out of 0 normally still allows one read.
int IceAgent::recv(uint8_t* buf, size_t capacity, int timeout_ms) {
  if (selected_ < 0) return -1;
  keep_path_alive(now());
  // Copied by value: handle_stun in the loop can form pairs, which would invalidate a reference
  // into pairs_.
  const int32_t index = pairs_[static_cast<size_t>(selected_)].local.transport;
  if (!valid_transport(index)) return -1;
  const uint64_t deadline = now() + static_cast<uint64_t>(std::max(timeout_ms, 0));
  uint8_t in[kDatagram];
  for (uint64_t t = now(); t <= deadline; t = now()) {
    LocalTransport& lt = *transports_[static_cast<size_t>(index)];
    nq::net::AddressBytes source{};
    int n;
    if (lt.is_relay) {
      if (!lt.relay) return -1;
      n = lt.relay->recv_from(source, in, sizeof in, nq::net::clamp_ms(deadline - t));
    } else {
      if (!lt.socket) return -1;
      n = lt.socket->recv_from(in, sizeof in, source, nq::net::clamp_ms(deadline - t));
    }
    if (n < 1) return n;
    if (!lt.is_relay && !source.is_set()) continue;
    if (looks_like_stun(in, static_cast<size_t>(n))) {
      // Answering here keeps the peer's checks working after selection, when run_checks may no
      // longer be called.
      handle_stun(static_cast<size_t>(index), in, static_cast<size_t>(n), source);
      continue;
    }
    // Too big for the caller: dropped, so that no peer can end the path with one datagram.
    if (buf == nullptr || static_cast<size_t>(n) > capacity) continue;
    std::copy(in, in + n, buf);
    return n;
  }
  return 0;
}

std::string IceAgent::selected_description() const {
  if (selected_ < 0) return "not connected";
  const Pair& p = pairs_[static_cast<size_t>(selected_)];
  return std::string(candidate_type_name(p.local.type)) + " " + p.local.address.to_string() +
         "  ->  " + candidate_type_name(p.remote.type) + " " + p.remote.address.to_string();
}

// -1 covers both no selection and a direct path; only a relayed one has a figure.
int32_t IceAgent::selected_relay_round_trip_ms() const {
  if (selected_ < 0) return -1;
  const Pair& p = pairs_[static_cast<size_t>(selected_)];
  if (!valid_transport(p.local.transport)) return -1;
  const LocalTransport& t = *transports_[static_cast<size_t>(p.local.transport)];
  if (!t.is_relay || !t.relay) return -1;
  return t.relay->round_trip_ms();
}

// Null also when the allocation fails, as the nothrow form returns null instead of throwing.
std::unique_ptr<nq::net::Transport> make_ice_transport(std::shared_ptr<IceAgent> agent) {
  if (!agent || agent->selected() < 0) return nullptr;
  return std::unique_ptr<nq::net::Transport>(new (std::nothrow) IceTransport(std::move(agent)));
}

}  // namespace nq::ice
