// The cache of rendezvous clients, one per server URL for the whole engine run, so open
// connections to a server are shared by every caller. The first client built for a URL
// keeps its pin and the cache's proxy; a change takes effect with a new cache.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quindrel/fleet/endpoint.h"
#include "quindrel/rendezvous/rendezvous.h"

namespace quindrel::clients {

// Thread model: any thread; `mu_` guards the map and is held only for the look-up, the
// building of a new client (no request) and the insertion.
class Clients {
 public:
  static std::shared_ptr<Clients> make(std::optional<rendezvous::ProxySettings> proxy,
                                       rendezvous::Options options = {});

  // The client of the endpoint's URL; none when it cannot be built (nothing is remembered,
  // so the next call tries again).
  std::shared_ptr<rendezvous::Rendezvous> get(const fleet::Endpoint& endpoint);

  const std::optional<rendezvous::ProxySettings>& proxy() const { return proxy_; }

 private:
  Clients(std::optional<rendezvous::ProxySettings> proxy, rendezvous::Options options)
      : proxy_(std::move(proxy)), options_(options) {}

  const std::optional<rendezvous::ProxySettings> proxy_;
  const rendezvous::Options options_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<rendezvous::Rendezvous>> map_;
};

}  // namespace quindrel::clients
