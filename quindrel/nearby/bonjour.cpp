/*
 * Publishes the own instance through Avahi and collects the peers browsed there, on a poll that is
 * turned by hand. start builds the poll, client and browser; after that, pump runs the callbacks
 * on the caller's thread. Those callbacks queue events or mark the object broken, and listen later
 * turns the queue into entries of found_. publish keeps the registration in step with the data
 * port and the host's addresses.
 */
#include "quindrel/nearby/bonjour.h"

#include <algorithm>

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>
#include <mutex>

#include "quindrel/lan/code.h"

namespace quindrel::nearby {

namespace {

// The client library reads the bus address from the environment when it connects.
std::mutex& environment_mu() {
  static std::mutex mu;
  return mu;
}

AvahiClient* connect(AvahiSimplePoll* poll, const std::string& bus, AvahiClientCallback cb,
                     void* self) {
  int err = 0;
  if (bus.empty()) return avahi_client_new(avahi_simple_poll_get(poll), {}, cb, self, &err);
  // Held from the change to the restore, so two callers with different buses cannot connect with
  // each other's address.
  std::lock_guard lock(environment_mu());
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // The value is copied because setenv may invalidate the pointer from getenv. An unset variable
  // stays distinct from an empty one, so it is unset again afterwards.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
  AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), {}, cb, self, &err);
  if (saved)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
  else
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  return client;
}

// Gives an empty string when the parts do not join. resolved and browsed both build their names
// here, so a removal carries the same key under which the peer was stored.
std::string full_name(const char* name, const char* type, const char* domain) {
  char buf[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(buf, sizeof buf, name, type, domain) < 0) return {};
  return buf;
}

}  // namespace

// Plain functions for Avahi's C interface; self is the Bonjour given at registration, which must
// therefore stay at one address while the client lives.
struct BonjourCallbacks {
  static void client(AvahiClient*, AvahiClientState state, void* self) {
    // Avahi may call this from within avahi_client_new, before client_ is set, so only the flag is
    // touched.
    if (state == AVAHI_CLIENT_FAILURE) static_cast<Bonjour*>(self)->broken_ = true;
  }
  static void group(AvahiEntryGroup*, AvahiEntryGroupState, void*) {}

  static void resolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol,
                       AvahiResolverEvent event, const char* name, const char* type,
                       const char* domain, const char*, const AvahiAddress* address, uint16_t,
                       AvahiStringList* txt, AvahiLookupResultFlags, void* self) {
    auto* b = static_cast<Bonjour*>(self);
    if (event == AVAHI_RESOLVER_FOUND && name && type && domain) {
      Bonjour::Event e;
      e.full_name = full_name(name, type, domain);
      std::vector<uint8_t> wire;
      // Avahi hands over a linked list without length bytes. It is packed back into wire form so
      // that properties_of does the parsing: "v=1" becomes a byte 3 and its three characters.
      for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
        const size_t n = avahi_string_list_get_size(l);
        // The length has to fit one byte; 256 would be written as 0 and shift everything behind
        // it.
        if (n > 255) continue;
        wire.push_back(static_cast<uint8_t>(n));
        const uint8_t* text = avahi_string_list_get_text(l);
        wire.insert(wire.end(), text, text + n);
      }
      e.properties = lan_txt::properties_of(wire);
      if (address && address->proto == AVAHI_PROTO_INET) {
        char text[AVAHI_ADDRESS_STR_MAX];
        if (avahi_address_snprint(text, sizeof text, address)) e.ipv4 = text;
      }
      if (!e.full_name.empty()) b->events_.push_back(std::move(e));
    }
    // Reached on success and failure alike, since each resolver serves for one answer.
    avahi_service_resolver_free(r);
  }

  static void browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                      AvahiBrowserEvent event, const char* name, const char* type,
                      const char* domain, AvahiLookupResultFlags, void* self) {
    auto* b = static_cast<Bonjour*>(self);
    if (event == AVAHI_BROWSER_NEW) {
      // Freed by its own answer; none when the daemon refuses it.
      avahi_service_resolver_new(b->client_, interface, protocol, name, type, domain,
                                 AVAHI_PROTO_INET, {}, resolved, self);
    } else if (event == AVAHI_BROWSER_REMOVE) {
      // Queued rather than applied at once, so listen handles it in order with the events before
      // it.
      b->events_.push_back({true, full_name(name, type, domain), std::nullopt, std::nullopt});
    } else if (event == AVAHI_BROWSER_FAILURE) {
      b->broken_ = true;
    }
  }
};

std::set<std::pair<int, uint32_t>> host_ipv4_addresses() {
  // A sorted set, so comparing it with published_addresses_ does not depend on the order the
  // system lists interfaces in.
  std::set<std::pair<int, uint32_t>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface entry may come without an address.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP)) continue;
    const int index = static_cast<int>(::if_nametoindex(a->ifa_name));
    if (index == 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    // The address stays in network byte order, which is also what Avahi's address record takes.
    out.emplace(index, in->sin_addr.s_addr);
  }
  ::freeifaddrs(list);
  return out;
}

std::unique_ptr<Bonjour> Bonjour::start(const nq::identity::Fingerprint& own,
                                        const std::string& bus, uint16_t call_port) {
  // On an early return below, the destructor runs stop, which frees whatever was already made.
  std::unique_ptr<Bonjour> b(new Bonjour());
  b->own_code_ = quindrel::lan::code_of(own);
  b->call_port_ = call_port;
  b->poll_ = avahi_simple_poll_new();
  if (!b->poll_) return nullptr;
  b->client_ = connect(b->poll_, bus, BonjourCallbacks::client, b.get());
  if (!b->client_) return nullptr;
  b->browser_ = avahi_service_browser_new(b->client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                          lan_txt::kServiceType, nullptr, {},
                                          BonjourCallbacks::browsed, b.get());
  if (!b->browser_) return nullptr;
  return b;
}

Bonjour::~Bonjour() { stop(); }

// The order matters: freeing the client also frees the groups and browsers made from it, so those
// go first, and the poll goes last because the client uses it. Pointers are cleared, so a second
// call, such as the destructor's, does nothing more.
void Bonjour::stop() {
  withdraw();
  if (browser_) avahi_service_browser_free(browser_);
  browser_ = nullptr;
  if (client_) avahi_client_free(client_);
  client_ = nullptr;
  if (poll_) avahi_simple_poll_free(poll_);
  poll_ = nullptr;
  found_.clear();
  events_.clear();
}

// The zero timeout keeps this from blocking. Any nonzero result marks the object broken, and a
// broken one is not polled again.
void Bonjour::pump() {
  if (!poll_) return;
  // A few rounds without waiting: answers to what one round sent come in the next.
  for (int i = 0; i < 8 && !broken_; ++i)
    if (avahi_simple_poll_iterate(poll_, 0) != 0) broken_ = true;
}

// Freeing the group takes its records back from the daemon. published_port_ is kept, because
// publish registers again under the same port after an address change.
void Bonjour::withdraw() {
  if (group_) avahi_entry_group_free(group_);
  group_ = nullptr;
  registered_.reset();
  published_addresses_.clear();
}

// Needs published_port_ set and the former group withdrawn, since group_ is overwritten here.
void Bonjour::register_instance() {
  if (!client_) return;
  auto addresses = host_ipv4_addresses();
  const std::string name = lan_txt::instance_name(own_code_);
  const std::string host = name + ".local";
  AvahiStringList* txt = nullptr;
  for (const auto& [k, v] : lan_txt::txt(own_code_, published_port_, call_port_))
    txt = avahi_string_list_add_pair(txt, k.c_str(), v.c_str());
  // The list is built backwards; the peer reads it by key, but keep our order on the wire.
  txt = avahi_string_list_reverse(txt);
  group_ = avahi_entry_group_new(client_, BonjourCallbacks::group, this);
  bool ok = group_ != nullptr;
  // A custom host name is only resolvable with address records of its own; the reverse
  // records belong to the daemon's own host name.
  for (const auto& [index, ip] : addresses) {
    if (!ok) break;
    AvahiAddress a{};
    a.proto = AVAHI_PROTO_INET;
    a.data.ipv4.address = ip;
    ok = avahi_entry_group_add_address(group_, index, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                       host.c_str(), &a) >= 0;
  }
  // Once a step has failed, ok stays false and the later ones are skipped.
  ok = ok && avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, {},
                                                  name.c_str(), lan_txt::kServiceType, nullptr,
                                                  host.c_str(), published_port_, txt) >= 0;
  ok = ok && avahi_entry_group_commit(group_) >= 0;
  // The list remains ours after the call, so it is freed on success and failure alike.
  avahi_string_list_free(txt);
  if (!ok) {
    withdraw();
    return;
  }
  registered_ = full_name(name.c_str(), lan_txt::kServiceType, "local");
  // Stored only after a successful commit, so publish compares against what was really handed to
  // the daemon.
  published_addresses_ = std::move(addresses);
}

void Bonjour::publish(uint16_t data_port) {
  pump();
  if (data_port == published_port_) {
    // Same port: publish again only when the host's addresses moved under it.
    if (registered_ && host_ipv4_addresses() != published_addresses_) {
      withdraw();
      register_instance();
    }
    return;
  }
  // Set before registering, because register_instance takes the port from here.
  published_port_ = data_port;
  withdraw();
  if (data_port == 0) return;
  register_instance();
  pump();
}

void Bonjour::listen(const nq::identity::Fingerprint& own,
                     const std::function<bool(const nq::identity::Fingerprint&)>& is_contact) {
  auto contact = [&](const nq::identity::Fingerprint& f) { return is_contact && is_contact(f); };
  pump();
  // The queue is emptied before its events are handled.
  for (auto& e : std::exchange(events_, {})) {
    if (e.removed) {
      found_.erase(e.full_name);
      continue;
    }
    // An answer without readable properties or an IPv4 address is skipped, and an earlier entry of
    // that name stays.
    if (!e.properties || !e.ipv4) continue;
    const auto rec = lan_txt::read(*e.properties, own);
    if (!rec) continue;
    nq::discovery::Peer p;
    p.address = *e.ipv4 + ":" + std::to_string(rec->data_port);
    p.fingerprint = rec->fingerprint;
    p.last_seen = 0;
    p.port = rec->call_port;
    p.data_port = rec->data_port;
    // The limit concerns new names only; a known name is updated even when full. With 128 entries
    // a new stranger is dropped, while a new contact evicts the first stranger in name order, or
    // is dropped too if there is none.
    if (!found_.contains(e.full_name) && found_.size() >= kMaxFound) {
      if (!contact(p.fingerprint)) continue;
      auto stranger = std::find_if(found_.begin(), found_.end(),
                                   [&](const auto& kv) { return !contact(kv.second.fingerprint); });
      if (stranger == found_.end()) continue;
      found_.erase(stranger);
    }
    found_[e.full_name] = std::move(p);
  }
}

}  // namespace quindrel::nearby
