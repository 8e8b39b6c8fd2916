// TURN client (RFC 5766): one allocation on one relay over one packet link, with the
// long-term credential mechanism, permissions, channels and background keep-alives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "native/ice/ice_values.h"
#include "native/ice/stun.h"
#include "native/net/address.h"
#include "native/net/transport.h"
#include "util/clock.h"

namespace nq::ice {

// Retransmission: the first wait window, doubled after each silent window up to the cap.
inline constexpr int kTurnFirstWindowMs = 250;
inline constexpr int kTurnMaxWindowMs = 3000;
// A full ChannelData message (4-byte header and payload) is at most this long.
inline constexpr size_t kTurnMaxChannelData = 1400;
inline constexpr uint16_t kTurnFirstChannel = 0x4000;
inline constexpr uint16_t kTurnLastChannel = 0x7FFE;
inline constexpr uint32_t kTurnRequestedUdp = 0x11000000;

// MD5(user ":" realm ":" password).
void stun_long_term_key(const std::string& user, const std::string& realm,
                        const std::string& password, uint8_t key[16]);

class TurnClient {
 public:
  struct Config {
    std::string username;
    std::string credential;
    std::string realm;
    std::string software = std::string(kIceSoftware);
    uint32_t lifetime = 600;
  };

  struct RequestAttributes {
    bool requested_transport = false;
    bool has_lifetime = false;
    uint32_t lifetime = 0;
    bool has_peer = false;
    nq::net::AddressBytes peer{};
    bool has_channel = false;
    uint16_t channel = 0;
  };

  struct Channel {
    nq::net::AddressBytes peer{};
    uint16_t number = 0;
  };

  // Time-outs and round trips are measured on `clock`, which must outlive the client.
  explicit TurnClient(const nq::util::Clock& clock = nq::util::steady_clock());
  ~TurnClient();
  TurnClient(const TurnClient&) = delete;
  TurnClient& operator=(const TurnClient&) = delete;

  bool open(std::unique_ptr<nq::net::Transport> link, const Config& config, std::string& err);
  // The relay lets the allocation expire; no Refresh 0 is sent.
  void close();

  bool allocate(int timeout_ms, std::string& err);
  bool refresh(uint32_t lifetime, int timeout_ms, std::string& err);
  bool create_permission(const nq::net::AddressBytes& peer, int timeout_ms, std::string& err);
  bool bind_channel(const nq::net::AddressBytes& peer, int timeout_ms, std::string& err);
  bool find_channel(const nq::net::AddressBytes& peer, uint16_t& number) const;

  bool send_to(const nq::net::AddressBytes& peer, const uint8_t* data, size_t length) noexcept;
  // Payload length, 0 when the time-out passed, -1 on failure.
  int recv_from(nq::net::AddressBytes& peer, uint8_t* buf, size_t capacity,
                int timeout_ms) noexcept;

  // Sent once without waiting; their answers come back through recv_from.
  void request_refresh() noexcept;
  void request_permission(const nq::net::AddressBytes& peer) noexcept;
  void request_channel_bind(const nq::net::AddressBytes& peer) noexcept;
  bool answers_keepalive(const StunReader& reader) const;

  StunMessage build_request(uint16_t method, const RequestAttributes& attributes,
                            const StunTransactionId& id, bool authenticate) const;
  bool exchange(const StunMessage& request, const StunTransactionId& id, StunReader& reader,
                int timeout_ms);
  bool transact(uint16_t method, const RequestAttributes& attributes, StunReader& reader,
                int timeout_ms, std::string& err);
  bool absorb_challenge(const StunReader& reader) noexcept;

  // State, read-only for the owner.
  const nq::net::AddressBytes& relayed() const { return relayed_; }
  const nq::net::AddressBytes& mapped() const { return mapped_; }
  bool allocated() const { return allocated_; }
  uint32_t granted_lifetime() const { return granted_lifetime_; }
  int round_trip_ms() const { return round_trip_ms_; }
  const std::string& realm() const { return realm_; }
  const std::string& nonce() const { return nonce_; }
  bool key_ready() const { return key_ready_; }
  const std::vector<Channel>& channels() const { return channels_; }
  uint16_t next_channel() const { return next_channel_; }
  nq::net::Transport* link() const { return link_.get(); }

 private:
  void derive_key();

  std::unique_ptr<nq::net::Transport> link_;
  std::string username_, credential_, realm_, software_ = std::string(kIceSoftware);
  uint32_t lifetime_ = 600;
  std::string nonce_;
  StunTransactionId permission_id_, refresh_id_, channel_id_;
  std::vector<Channel> channels_;
  nq::net::AddressBytes relayed_{};
  nq::net::AddressBytes mapped_{};
  uint8_t key_[16] = {};
  bool key_ready_ = false;
  bool allocated_ = false;
  uint32_t granted_lifetime_ = 0;
  int round_trip_ms_ = -1;
  uint16_t next_channel_ = kTurnFirstChannel;
  const nq::util::Clock* clock_;
};

}  // namespace nq::ice
