/*
 * Keeps the list of nearby peers by running a pass at a fixed period. A visible pass polls the
 * beacon, drives mDNS, merges both lists and hands the result to the LAN link, the delivery
 * callback and the page; a hidden one tears this down. peers_ is shared with callers on other
 * threads under peers_mu_, while the beacon, the mDNS object and the announced set belong to the
 * thread running the passes. set_visible merely stores a flag that the next pass reads.
 */
#include "quindrel/nearby/nearby.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "quindrel/lan_txt/lan_txt.h"
#include "util/clock.h"

namespace quindrel::nearby {

std::string to_json(const std::vector<NearbyView>& views) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& v : views) {
    nlohmann::ordered_json o;
    o["key"] = v.key;
    o["display"] = v.display;
    // A missing name is written as null, so the field is present either way.
    o["name"] = v.name ? nlohmann::ordered_json(*v.name) : nlohmann::ordered_json(nullptr);
    o["blocked"] = v.blocked;
    array.push_back(std::move(o));
  }
  return array.dump();
}

Nearby::Nearby(OnChange on_change, std::shared_ptr<lan::LanLink> lan, Lookups lookups, bool visible,
               Deliver deliver, Options options)
    : on_change_(std::move(on_change)),
      lan_(std::move(lan)),
      lookups_(std::move(lookups)),
      deliver_(std::move(deliver)),
      options_(std::move(options)),
      visible_(visible) {}

std::shared_ptr<Nearby> Nearby::make(OnChange on_change, std::shared_ptr<lan::LanLink> lan,
                                     Lookups lookups, bool visible, Deliver deliver,
                                     Options options) {
  std::shared_ptr<Nearby> n(new Nearby(std::move(on_change), std::move(lan), std::move(lookups),
                                       visible, std::move(deliver), std::move(options)));
  // lan is dereferenced here and must not be null.
  n->own_ = lan::LanLink::own_fingerprint(*n->lan_);
  return n;
}

std::shared_ptr<Nearby> Nearby::start(OnChange on_change, std::shared_ptr<lan::LanLink> lan,
                                      Lookups lookups, bool visible, Deliver deliver,
                                      Options options) {
  auto n = make(std::move(on_change), std::move(lan), std::move(lookups), visible,
                std::move(deliver), std::move(options));
  // The thread gets a raw pointer: a shared one would keep the object alive, and the destructor
  // that ends the thread would not run. The join there keeps the pointer valid.
  n->thread_ = std::thread([raw = n.get()] { raw->run(); });
  return n;
}

Nearby::~Nearby() {
  quit_.store(true);
  if (thread_.joinable()) thread_.join();
}

void Nearby::run() {
  // The wait comes first, so the first pass runs one period after the start.
  while (!quit_.load()) {
    // Sleep in short steps so the owner's drop is not held up by a whole pass period.
    const auto until = nq::util::Deadline::in(options_.pass_period);
    while (!quit_.load() && !until.passed())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (quit_.load()) break;
    try {
      pass();
    } catch (...) {
      // A broken pass must not end presence; the next one starts from the same state.
    }
  }
}

void Nearby::pass() {
  if (visible_.load()) {
    // While the beacon cannot be started, each visible pass tries again.
    if (!beacon_) {
      auto b = nq::discovery::Discovery::start(own_, kCallPort, kDiscoveryPort);
      if (b) {
        beacon_.emplace(std::move(*b));
        beacon_data_port_ = 0;
      }
      lan_->arm();
    }
    // A broken object is replaced within the same pass; if that start fails, the next pass tries
    // again.
    if (bonjour_ && bonjour_->broken()) bonjour_.reset();
    if (!bonjour_) bonjour_ = Bonjour::start(own_, options_.bus, kCallPort);
    // Port 0 while the link is not listening withdraws the mDNS instance and clears the port in
    // the beacon.
    const uint16_t data_port = lan_->listening() ? lan::kDataPort : 0;

    std::vector<nq::discovery::Peer> beacon_peers;
    if (beacon_) {
      if (data_port != beacon_data_port_) {
        beacon_->set_data_port(data_port);
        beacon_data_port_ = data_port;
      }
      (void)beacon_->poll();
      beacon_peers = beacon_->peers();
    }
    std::vector<nq::discovery::Peer> mdns_peers;
    if (bonjour_) {
      bonjour_->publish(data_port);
      bonjour_->listen(own_, [this](const nq::identity::Fingerprint& f) { return contact(f); });
      for (const auto& [name, peer] : bonjour_->found()) mdns_peers.push_back(peer);
    }
    auto merged = lan_txt::merge(beacon_peers, mdns_peers);
    // Contacts move to the front before the cut, so strangers cannot crowd them out: of 70 peers
    // with 3 contacts, the 3 and the first 61 others remain. Stable, so the merge order holds
    // within both groups.
    std::stable_partition(merged.begin(), merged.end(),
                          [this](const nq::discovery::Peer& p) { return contact(p.fingerprint); });
    if (merged.size() > kMaxNearby) merged.resize(kMaxNearby);

    // Peers with a data port in this pass. It replaces announced_ below, so a peer that stops
    // offering and later returns is delivered again.
    std::set<std::string> offering;
    for (const auto& p : merged)
      if (p.data_port != 0) offering.insert(p.fingerprint.hex());
    for (const auto& p : merged) {
      if (p.data_port == 0) continue;
      const std::string key = p.fingerprint.hex();
      if (announced_.contains(key)) continue;
      announced_.insert(key);  // once per pass even when listed twice
      if (deliver_) deliver_(p.fingerprint);
    }
    announced_ = std::move(offering);
    lan_->set_nearby(merged);
    // Taken only for the swap, so the lookups and callbacks above run without the lock.
    std::lock_guard lock(peers_mu_);
    peers_ = std::move(merged);
  } else {
    if (bonjour_) {
      bonjour_->stop();
      bonjour_.reset();
    }
    beacon_.reset();
    lan_->close_all();
    {
      std::lock_guard lock(peers_mu_);
      peers_.clear();
    }
    // Forgotten, so peers are delivered anew once visible again.
    announced_.clear();
    beacon_data_port_ = 0;
  }

  // list locks peers_mu_ itself, so the locks above must have been released by here. The
  // comparison also catches a changed name or block state, not just a changed set of peers.
  auto views = list();
  if (views != previous_) {
    if (on_change_) {
      try {
        on_change_(views);
      } catch (...) {
        // A failed emission is the page's loss; the views still move on.
      }
    }
    previous_ = std::move(views);
  }
}

bool Nearby::contact(const nq::identity::Fingerprint& f) const {
  // Without a name_of lookup everyone counts as a stranger.
  return lookups_.name_of && lookups_.name_of(f.hex()).has_value();
}

std::vector<nq::discovery::Peer> Nearby::peers() const {
  std::lock_guard lock(peers_mu_);
  return peers_;
}

std::vector<nq::discovery::Peer> Nearby::mdns_peers() const {
  std::vector<nq::discovery::Peer> out;
  if (bonjour_)
    for (const auto& [name, peer] : bonjour_->found()) out.push_back(peer);
  return out;
}

std::vector<NearbyView> Nearby::list() const {
  // Works on a copy, so the lookups may take their time without holding up other readers.
  const auto copy = peers();
  std::vector<NearbyView> views;
  for (const auto& p : copy) {
    // A peer without a call port is left out of the page's list but stays in peers.
    if (p.port == 0) continue;
    NearbyView v;
    v.key = p.fingerprint.hex();
    v.display = p.fingerprint.display();
    if (lookups_.name_of) v.name = lookups_.name_of(v.key);
    v.blocked = lookups_.is_blocked && lookups_.is_blocked(v.key);
    views.push_back(std::move(v));
  }
  return views;
}

std::optional<std::string> Nearby::host_of(const std::string& key) const {
  // Returns the first entry with this hex key that offers calls, the same condition list applies.
  std::lock_guard lock(peers_mu_);
  for (const auto& p : peers_)
    if (p.port != 0 && p.fingerprint.hex() == key) return p.host();
  return std::nullopt;
}

}  // namespace quindrel::nearby
