/*
 * Talks to a TURN relay over one datagram link: it obtains a relayed address, keeps it alive and
 * carries data to and from peers. After open, allocate must succeed before data can be sent;
 * blocking requests go through transact, which signs them and answers challenges, and exchange,
 * which resends and waits. The request_ methods send once without waiting, and recv_from later
 * picks up a fresh nonce if the relay rejects one. Key, nonce and realm are shared by all of
 * these, so a challenge absorbed in one place changes how the next request is signed.
 */
#include "native/ice/turn.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>

#include "native/crypto/md5.h"
#include "native/crypto/secure.h"
#include "native/net/clock.h"
#include "util/byte_reader.h"
#include "util/byte_writer.h"

namespace nq::ice {

namespace {

constexpr size_t kRecvBuffer = 2048;
constexpr size_t kKeySize = 16;

}  // namespace

// Hashes user, realm and password joined by colons into the 16-byte MD5 key of STUN's long-term
// credentials. The realm is part of it, so a new realm makes an existing key useless.
void stun_long_term_key(const std::string& user, const std::string& realm,
                        const std::string& password, uint8_t key[16]) {
  nq::crypto::Md5 md5;
  md5.update(user.data(), user.size());
  md5.update(":", 1);
  md5.update(realm.data(), realm.size());
  md5.update(":", 1);
  md5.update(password.data(), password.size());
  md5.finish(key);
}

TurnClient::TurnClient(const nq::util::Clock& clock) : clock_(&clock) {}

// Closing sends nothing to the relay. To give up the allocation at once instead of letting it
// expire, call refresh with lifetime 0 first.
TurnClient::~TurnClient() { close(); }

void TurnClient::derive_key() {
  stun_long_term_key(username_, realm_, credential_, key_);
  key_ready_ = true;
}

// The link and the credential are checked before anything is touched, so a refused call leaves an
// earlier session as it was. No traffic is sent here.
bool TurnClient::open(std::unique_ptr<nq::net::Transport> link, const Config& config,
                      std::string& err) {
  if (!link) {
    err = "no link to the relay";
    return false;
  }
  if (config.username.empty() || config.credential.empty()) {
    err = "a relay needs a credential";
    return false;
  }
  // Must come before derive_key below, because close wipes the key, and before the new link is
  // stored, because it drops link_.
  close();
  link_ = std::move(link);
  username_ = config.username;
  credential_ = config.credential;
  realm_ = config.realm;
  software_ = config.software;
  lifetime_ = config.lifetime;
  // With the realm known in advance the key is ready early, but the first request still goes out
  // unsigned because there is no nonce yet.
  if (!realm_.empty()) derive_key();
  return true;
}

void TurnClient::close() {
  link_.reset();
  channels_.clear();
  nonce_.clear();
  relayed_ = {};
  mapped_ = {};
  nq::crypto::secure_zero(key_, sizeof key_);
  // Cleared together with the key bytes, so that nothing is signed with the zeroed key.
  key_ready_ = false;
  allocated_ = false;
  granted_lifetime_ = 0;
  // -1 means no measurement yet; exchange takes its first sample on that sign.
  round_trip_ms_ = -1;
  next_channel_ = kTurnFirstChannel;
}

// The caller must make sure key and nonce are present before asking for authentication; this
// method does not check. The integrity goes last because it covers only the attributes before it.
StunMessage TurnClient::build_request(uint16_t method, const RequestAttributes& a,
                                      const StunTransactionId& id, bool authenticate) const {
  StunMessage m(StunClass::Request, method, id);
  if (!software_.empty()) m.add_string(kAttrSoftware, software_);
  if (a.requested_transport) m.add_u32(kAttrRequestedTransport, kTurnRequestedUdp);
  if (a.has_lifetime) m.add_u32(kAttrLifetime, a.lifetime);
  // The channel number fills the upper 16 bits of the value and the rest stays zero: 0x4001 is
  // sent as 0x40010000.
  if (a.has_channel) m.add_u32(kAttrChannelNumber, uint32_t{a.channel} << 16);
  if (a.has_peer) m.add_address(kAttrXorPeerAddress, a.peer);
  if (authenticate) {
    m.add_string(kAttrUsername, username_);
    m.add_string(kAttrRealm, realm_);
    m.add_string(kAttrNonce, nonce_);
    m.add_message_integrity(key_, kKeySize);
  }
  return m;
}

// Sends the same bytes repeatedly, with a waiting window that doubles up to a maximum, until a
// matching response or the deadline. Since the id stays the same, a late answer to an earlier send
// still counts. Other datagrams arriving meanwhile, peer data included, are read and dropped.
bool TurnClient::exchange(const StunMessage& request, const StunTransactionId& id,
                          StunReader& reader, int timeout_ms) {
  if (!link_) return false;
  const nq::util::Deadline deadline = nq::net::deadline_after(timeout_ms, *clock_);
  int window = kTurnFirstWindowMs;
  uint8_t buf[kRecvBuffer];
  while (!deadline.passed()) {
    if (!link_->send(request.bytes.data(), request.bytes.size())) return false;
    const nq::util::TimePoint sent = clock_->now();
    const nq::util::Deadline window_end(std::min(sent + nq::util::Duration(window), deadline.at()),
                                        *clock_);
    while (!window_end.passed()) {
      // Waits at least 1 ms, so that a rest of the window too short for a millisecond does not
      // turn into a busy loop.
      const int n = link_->recv(buf, sizeof buf, std::max(window_end.poll_ms(), 1));
      if (n < 0) return false;
      if (n == 0) continue;
      StunReader answer;
      if (!StunReader::parse(buf, static_cast<size_t>(n), answer)) continue;
      if (!(answer.id == id)) continue;
      if (answer.cls != StunClass::Success && answer.cls != StunClass::Error) continue;
      const int64_t rtt =
          std::chrono::duration_cast<nq::util::Duration>(clock_->now() - sent).count();
      // Keeps the smallest round trip seen since close, counted from the latest send and limited
      // to what an int holds.
      if (round_trip_ms_ < 0 || rtt < round_trip_ms_)
        round_trip_ms_ = static_cast<int>(std::min<int64_t>(rtt, 0x7FFFFFFF));
      reader = std::move(answer);
      return true;
    }
    window = std::min(window * 2, kTurnMaxWindowMs);
  }
  return false;
}

// The usual course is an unsigned request, a 401 that brings realm and nonce, then a signed retry;
// the third attempt leaves room for one stale nonce. timeout_ms applies to each attempt, so a call
// can take about three times as long. reader is written only on success.
bool TurnClient::transact(uint16_t method, const RequestAttributes& attributes, StunReader& reader,
                          int timeout_ms, std::string& err) {
  if (!link_) {
    err = "the relay link is closed";
    return false;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A new id for each attempt keeps a late answer to the previous one from being taken for the
    // answer to this one.
    const StunTransactionId id = StunTransactionId::random();
    const bool authenticated = key_ready_ && !nonce_.empty();
    const StunMessage request = build_request(method, attributes, id, authenticated);
    StunReader answer;
    if (!exchange(request, id, answer, timeout_ms)) {
      err = "no answer from the relay";
      return false;
    }
    if (answer.cls == StunClass::Success) {
      // An answer to an unsigned request is not checked for integrity, so this applies only once
      // key and nonce were used.
      if (authenticated && !answer.check_integrity(key_, kKeySize)) {
        err = "the relay's response failed its integrity check";
        return false;
      }
      reader = std::move(answer);
      return true;
    }
    uint16_t code = 0;
    std::string reason;
    if (!answer.error_code(code, reason)) {
      err = "the relay refused the request without saying why";
      return false;
    }
    if (code != 401 && code != 438) {
      err = "the relay refused the request (" + std::to_string(code) + " " + reason + ")";
      return false;
    }
    // A 401 to a signed request means that the credential itself was refused, so repeating it is
    // pointless. A 438 only says that the nonce is stale and is retried with the new one.
    if (code == 401 && authenticated) {
      err = "the relay rejected the credential (401 " + reason + ")";
      return false;
    }
    if (!absorb_challenge(answer)) {
      err = "the relay challenged us without a nonce";
      return false;
    }
    // absorb_challenge also succeeds when no realm is known from either side, and then there is no
    // key to sign the retry with.
    if (!key_ready_) {
      err = "the relay challenged us without a realm";
      return false;
    }
  }
  err = "the relay kept challenging us";
  return false;
}

// A nonce is required, a realm is not: a challenge without one, or with the same one, keeps the
// current key. An exception counts as failure, so callers that must not throw can use this.
bool TurnClient::absorb_challenge(const StunReader& reader) noexcept {
  try {
    std::string nonce;
    if (!reader.string_value(kAttrNonce, nonce) || nonce.empty()) return false;
    nonce_ = std::move(nonce);
    std::string realm;
    if (reader.string_value(kAttrRealm, realm) && !realm.empty() && realm != realm_) {
      realm_ = std::move(realm);
      // Cleared before the new key is computed, so a failure in between cannot leave the old
      // realm's key marked as ready.
      key_ready_ = false;
    }
    if (!key_ready_ && !realm_.empty()) derive_key();
    return true;
  } catch (...) {
    return false;
  }
}

bool TurnClient::allocate(int timeout_ms, std::string& err) {
  RequestAttributes a;
  a.requested_transport = true;
  a.has_lifetime = true;
  a.lifetime = lifetime_;
  StunReader answer;
  if (!transact(kStunAllocate, a, answer, timeout_ms, err)) return false;
  nq::net::AddressBytes relayed{};
  // The relayed address is the one thing the answer must contain, and no member changes without
  // it. A missing mapped address is stored as unset, and a missing lifetime falls back to the
  // requested one.
  if (!answer.address(kAttrXorRelayedAddress, relayed)) {
    err = "the relay allocated nothing we can be reached at";
    return false;
  }
  relayed_ = relayed;
  nq::net::AddressBytes mapped{};
  mapped_ = answer.address(kAttrXorMappedAddress, mapped) ? mapped : nq::net::AddressBytes{};
  uint32_t granted = 0;
  granted_lifetime_ = answer.u32_value(kAttrLifetime, granted) ? granted : lifetime_;
  allocated_ = true;
  return true;
}

// Lifetime 0 asks the relay to delete the allocation. After that send_to refuses to send, while
// the link stays open and the channel list is kept.
bool TurnClient::refresh(uint32_t lifetime, int timeout_ms, std::string& err) {
  RequestAttributes a;
  a.has_lifetime = true;
  a.lifetime = lifetime;
  StunReader answer;
  if (!transact(kStunRefresh, a, answer, timeout_ms, err)) return false;
  uint32_t granted = 0;
  granted_lifetime_ = answer.u32_value(kAttrLifetime, granted) ? granted : lifetime;
  if (lifetime == 0) allocated_ = false;
  return true;
}

bool TurnClient::create_permission(const nq::net::AddressBytes& peer, int timeout_ms,
                                   std::string& err) {
  if (!peer.is_set()) {
    err = "no peer address to permit";
    return false;
  }
  RequestAttributes a;
  a.has_peer = true;
  a.peer = peer;
  StunReader answer;
  return transact(kStunCreatePermission, a, answer, timeout_ms, err);
}

// A peer that already has a channel succeeds at once without traffic; renewing a binding is the
// job of request_channel_bind.
bool TurnClient::bind_channel(const nq::net::AddressBytes& peer, int timeout_ms, std::string& err) {
  if (!peer.is_set()) {
    err = "no peer address to bind";
    return false;
  }
  uint16_t existing = 0;
  if (find_channel(peer, existing)) return true;
  if (next_channel_ > kTurnLastChannel) {
    err = "no channel numbers left";
    return false;
  }
  RequestAttributes a;
  a.has_peer = true;
  a.peer = peer;
  a.has_channel = true;
  a.channel = next_channel_;
  StunReader answer;
  if (!transact(kStunChannelBind, a, answer, timeout_ms, err)) return false;
  // Recorded only after the relay agreed, because send_to switches to the channel as soon as the
  // peer is in this list. A failed bind does not use up the number.
  channels_.push_back(Channel{peer, next_channel_});
  ++next_channel_;
  return true;
}

bool TurnClient::find_channel(const nq::net::AddressBytes& peer, uint16_t& number) const {
  for (const auto& c : channels_) {
    if (c.peer == peer) {
      number = c.number;
      return true;
    }
  }
  return false;
}

// Sends one refresh without waiting or resending. A success answer is ignored by recv_from, so
// granted_lifetime_ keeps its value from the last blocking call.
void TurnClient::request_refresh() noexcept {
  try {
    if (!link_ || !allocated_ || !key_ready_ || nonce_.empty()) return;
    const uint32_t lifetime = granted_lifetime_ != 0 ? granted_lifetime_ : lifetime_;
    // A refresh with lifetime 0 would delete the allocation instead of extending it.
    if (lifetime == 0) return;
    RequestAttributes a;
    a.has_lifetime = true;
    a.lifetime = lifetime;
    // Only the latest id is kept, so an error that answers an earlier refresh no longer matches in
    // answers_keepalive.
    refresh_id_ = StunTransactionId::random();
    const StunMessage m = build_request(kStunRefresh, a, refresh_id_, true);
    link_->send(m.bytes.data(), m.bytes.size());
  } catch (...) {
  }
}

void TurnClient::request_permission(const nq::net::AddressBytes& peer) noexcept {
  try {
    if (!link_ || !allocated_ || !key_ready_ || nonce_.empty() || !peer.is_set()) return;
    RequestAttributes a;
    a.has_peer = true;
    a.peer = peer;
    permission_id_ = StunTransactionId::random();
    const StunMessage m = build_request(kStunCreatePermission, a, permission_id_, true);
    link_->send(m.bytes.data(), m.bytes.size());
  } catch (...) {
  }
}

void TurnClient::request_channel_bind(const nq::net::AddressBytes& peer) noexcept {
  try {
    if (!link_ || !allocated_ || !key_ready_ || nonce_.empty() || !peer.is_set()) return;
    uint16_t number = 0;
    if (!find_channel(peer, number)) {
      // Without a channel there is no binding to renew, so the permission is renewed instead.
      // Otherwise the request repeats the number the peer already has.
      request_permission(peer);
      return;
    }
    RequestAttributes a;
    a.has_peer = true;
    a.peer = peer;
    a.has_channel = true;
    a.channel = number;
    channel_id_ = StunTransactionId::random();
    const StunMessage m = build_request(kStunChannelBind, a, channel_id_, true);
    link_->send(m.bytes.data(), m.bytes.size());
  } catch (...) {
  }
}

bool TurnClient::answers_keepalive(const StunReader& reader) const {
  // Ids of requests not yet sent are zero, so without this check a message with an all-zero id
  // would match them.
  if (reader.id.is_zero()) return false;
  return reader.id == permission_id_ || reader.id == refresh_id_ || reader.id == channel_id_;
}

// Uses the compact channel frame when the peer has a channel, otherwise a Send indication. The
// frame adds only 4 bytes, so 100 bytes of data travel as 104.
bool TurnClient::send_to(const nq::net::AddressBytes& peer, const uint8_t* data,
                         size_t length) noexcept {
  try {
    if (!link_ || !allocated_ || data == nullptr || length == 0) return false;
    uint16_t number = 0;
    if (find_channel(peer, number)) {
      // Keeps the copy below within the fixed frame; data that is too long is refused, not split.
      if (length + 4 > kTurnMaxChannelData) return false;
      uint8_t frame[kTurnMaxChannelData];
      util::store_u16be(frame, number);
      util::store_u16be(frame + 2, static_cast<uint16_t>(length));
      std::memcpy(frame + 4, data, length);
      return link_->send(frame, length + 4);
    }
    if (!peer.is_set()) return false;
    // Indications get no response, so the id is not kept and nothing is signed.
    StunMessage m(StunClass::Indication, kStunSend, StunTransactionId::random());
    m.add_address(kAttrXorPeerAddress, peer);
    m.add_bytes(kAttrData, data, length);
    return link_->send(m.bytes.data(), m.bytes.size());
  } catch (...) {
    return false;
  }
}

// Returns the payload length, 0 when time ran out and -1 on failure. Each continue jumps to the
// deadline test at the loop's end, so a stream of ignored datagrams cannot hold the caller much
// past its timeout.
int TurnClient::recv_from(nq::net::AddressBytes& peer, uint8_t* buf, size_t capacity,
                          int timeout_ms) noexcept {
  try {
    if (!link_ || buf == nullptr || capacity == 0) return -1;
    const nq::util::Deadline deadline = nq::net::deadline_after(timeout_ms, *clock_);
    uint8_t in[kRecvBuffer];
    // At least one poll, even with no time left.
    do {
      const int n = link_->recv(in, sizeof in, deadline.poll_ms());
      if (n < 0) return -1;
      if (n == 0) continue;
      const auto got = static_cast<size_t>(n);
      // STUN keeps the top two bits clear, so a first byte of 0x40 or more marks channel data.
      if (in[0] >= 0x40) {
        util::ByteReader data(in, got);
        uint16_t number = 0, len = 0;
        std::span<const uint8_t> payload;
        // The claimed length must fit both the received bytes and the caller's buffer, or the
        // datagram is dropped whole, not cut short. With length 5 and 8 bytes following, the 3
        // extra ones are ignored. Empty payloads are skipped because 0 already means timeout.
        if (!data.u16be(number) || !data.u16be(len) || len == 0 || len > capacity ||
            !data.take(len, payload))
          continue;
        const Channel* channel = nullptr;
        for (const auto& c : channels_)
          if (c.number == number) channel = &c;
        if (channel == nullptr) continue;
        peer = channel->peer;
        std::memcpy(buf, payload.data(), payload.size());
        return static_cast<int>(payload.size());
      }
      StunReader r;
      if (!StunReader::parse(in, got, r)) continue;
      if (r.cls == StunClass::Error) {
        uint16_t code = 0;
        std::string reason;
        // Takes over the new nonce only if the error answers one of our latest keepalives. The
        // refused request is not repeated here; the next one is signed with the new nonce.
        if (answers_keepalive(r) && r.error_code(code, reason) && (code == 401 || code == 438))
          absorb_challenge(r);
        continue;
      }
      if (r.cls == StunClass::Indication && r.method == kStunData) {
        nq::net::AddressBytes from{};
        const uint8_t* value = nullptr;
        size_t len = 0;
        // Here the sender is named in the message itself, so both the address and the data must be
        // present.
        if (!r.address(kAttrXorPeerAddress, from) || !r.find(kAttrData, value, len)) continue;
        if (len == 0 || len > capacity) continue;
        peer = from;
        std::memcpy(buf, value, len);
        return static_cast<int>(len);
      }
    } while (!deadline.passed());
    return 0;
  } catch (...) {
    return -1;
  }
}

}  // namespace nq::ice
