// The own instance on mDNS and the peers found there, through the Avahi daemon on the
// D-Bus system bus. Everything runs on the caller's thread: the daemon's events are taken
// without waiting whenever `publish` or `listen` runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nq/discovery.h"
#include "nq/identity.h"
#include "quindrel/lan_txt/lan_txt.h"

struct AvahiSimplePoll;
struct AvahiClient;
struct AvahiServiceBrowser;
struct AvahiEntryGroup;

namespace quindrel::nearby {

inline constexpr size_t kMaxFound = 128;

// Thread model: one thread (the nearby thread) owns and uses it.
class Bonjour {
 public:
  // bus: a D-Bus address for the daemon's bus; empty for the system bus. None when the
  // daemon cannot be reached or refuses the browse.
  static std::unique_ptr<Bonjour> start(const nq::identity::Fingerprint& own,
                                        const std::string& bus = {}, uint16_t call_port = 7000);
  ~Bonjour();
  Bonjour(const Bonjour&) = delete;
  Bonjour& operator=(const Bonjour&) = delete;

  // Publishes the own instance on this port, moves it, or withdraws it (port 0). The
  // host's IPv4 addresses go with it and it is published again when they change.
  void publish(uint16_t data_port);
  // Takes every pending browse event. Anyone on the link may publish records: at most
  // kMaxFound are kept, and a contact's (by `is_contact`, when given) takes the place of a
  // stranger's when full.
  void listen(const nq::identity::Fingerprint& own,
              const std::function<bool(const nq::identity::Fingerprint&)>& is_contact = {});
  void stop();
  // The daemon went away; the owner drops this and starts again later.
  bool broken() const { return broken_; }

  const std::map<std::string, nq::discovery::Peer>& found() const { return found_; }
  std::optional<std::string> registered() const { return registered_; }

 private:
  struct Event {
    bool removed = false;
    std::string full_name;
    std::optional<lan_txt::Properties> properties;
    std::optional<std::string> ipv4;
  };
  Bonjour() = default;
  void pump();
  void withdraw();
  void register_instance();
  friend struct BonjourCallbacks;

  std::string own_code_;
  uint16_t call_port_ = 7000;
  std::optional<std::string> registered_;
  AvahiSimplePoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  std::vector<Event> events_;
  std::map<std::string, nq::discovery::Peer> found_;
  uint16_t published_port_ = 0;
  std::set<std::pair<int, uint32_t>> published_addresses_;  // (interface, IPv4)
  bool broken_ = false;
};

// The host's IPv4 addresses with their interfaces, loopback left out.
std::set<std::pair<int, uint32_t>> host_ipv4_addresses();

}  // namespace quindrel::nearby
