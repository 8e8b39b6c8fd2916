/*
 * Looks up or builds the client for a URL under one lock, so two callers asking at once cannot
 * each build their own.
 */
#include "quindrel/clients/clients.h"

namespace quindrel::clients {

std::shared_ptr<Clients> Clients::make(std::optional<rendezvous::ProxySettings> proxy,
                                       rendezvous::Options options) {
  // The constructor is private, so `std::make_shared` could not call it.
  return std::shared_ptr<Clients>(new Clients(std::move(proxy), options));
}

std::shared_ptr<rendezvous::Rendezvous> Clients::get(const fleet::Endpoint& endpoint) {
  std::lock_guard lock(mu_);
  if (auto it = map_.find(endpoint.url); it != map_.end()) return it->second;
  auto built = rendezvous::Rendezvous::make(endpoint.url, endpoint.pin, proxy_, options_);
  if (!built) return nullptr;
  map_.emplace(endpoint.url, *built);
  return *built;
}

}  // namespace quindrel::clients
