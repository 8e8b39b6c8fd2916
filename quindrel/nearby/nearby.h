// Nearby presence: the native beacon and mDNS together, merged into one list of peers that
// feeds the LAN link (its dial targets), the page (change events), the call service (the
// host of a nearby call) and the delivery channel (peers newly offering a data port).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nq/discovery.h"
#include "nq/identity.h"
#include "quindrel/lan/lan_link.h"
#include "quindrel/nearby/bonjour.h"

namespace quindrel::nearby {

inline constexpr std::chrono::milliseconds kPassPeriod{500};
inline constexpr uint16_t kCallPort = 7000;
inline constexpr uint16_t kDiscoveryPort = 7788;
// Peers listed at most, contacts first: anyone on the link may claim any fingerprint.
inline constexpr size_t kMaxNearby = 64;

struct NearbyView {
  std::string key;
  std::string display;
  std::optional<std::string> name;
  bool blocked = false;
  friend bool operator==(const NearbyView&, const NearbyView&) = default;
};

// The page's form: a compact JSON array of {"key","display","name","blocked"}.
std::string to_json(const std::vector<NearbyView>& views);

// What the identity session tells about a hex key.
struct Lookups {
  std::function<std::optional<std::string>(const std::string& key)> name_of;
  std::function<bool(const std::string& key)> is_blocked;
};

using OnChange = std::function<void(const std::vector<NearbyView>&)>;
// The delivery channel; a closed channel drops what it is given.
using Deliver = std::function<void(const nq::identity::Fingerprint&)>;

struct Options {
  std::string bus;  // D-Bus address of the mDNS daemon's bus; empty: the system bus
  std::chrono::milliseconds pass_period = kPassPeriod;
};

// Thread model: `set_visible`, `list` and `host_of` from any thread; passes run on one
// thread (the nearby thread, or the caller of `pass` when made without one).
class Nearby : public std::enable_shared_from_this<Nearby> {
 public:
  static std::shared_ptr<Nearby> start(OnChange on_change, std::shared_ptr<lan::LanLink> lan,
                                       Lookups lookups, bool visible, Deliver deliver,
                                       Options options = {});
  // Without a thread: the owner runs `pass`.
  static std::shared_ptr<Nearby> make(OnChange on_change, std::shared_ptr<lan::LanLink> lan,
                                      Lookups lookups, bool visible, Deliver deliver,
                                      Options options = {});
  // Stops the nearby thread, if any, within one pass.
  ~Nearby();

  void set_visible(bool on) { visible_.store(on); }
  std::vector<NearbyView> list() const;
  std::optional<std::string> host_of(const std::string& key) const;

  void pass();
  // The merged peers of the last pass, whatever their ports.
  std::vector<nq::discovery::Peer> peers() const;
  // Pass-thread only: whether the mDNS daemon is reached, and the peers it found.
  bool mdns_running() const { return bonjour_ != nullptr; }
  std::vector<nq::discovery::Peer> mdns_peers() const;

 private:
  Nearby(OnChange on_change, std::shared_ptr<lan::LanLink> lan, Lookups lookups, bool visible,
         Deliver deliver, Options options);
  void run();
  // A saved contact (the session knows a name for it).
  bool contact(const nq::identity::Fingerprint& f) const;

  OnChange on_change_;
  std::shared_ptr<lan::LanLink> lan_;
  Lookups lookups_;
  Deliver deliver_;
  Options options_;
  nq::identity::Fingerprint own_;
  mutable std::mutex peers_mu_;
  std::vector<nq::discovery::Peer> peers_;
  std::atomic<bool> visible_;

  // The pass's own state.
  std::optional<nq::discovery::Discovery> beacon_;
  std::unique_ptr<Bonjour> bonjour_;
  std::set<std::string> announced_;
  uint16_t beacon_data_port_ = 0;
  std::vector<NearbyView> previous_;

  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace quindrel::nearby
