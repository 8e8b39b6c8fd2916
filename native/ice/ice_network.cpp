// The platform network of the agent: one UDP socket with the address of the default
// route, name resolution, and the links to TURN servers.
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <vector>

#include "native/ice/agent.h"
#include "native/ice/turn_link.h"
#include "native/net/socket.h"

namespace nq::ice {

namespace {

// A documentation-only address nobody answers: the route toward it names the host
// address of the default route, without sending anything.
constexpr const char* kRouteProbe = "192.0.2.1";
constexpr uint16_t kRouteProbePort = 9;

// The server's first address as numeric text, resolved within timeout_ms; empty when the
// name did not resolve in time.
std::string numeric_host(const std::string& host, uint16_t port, int timeout_ms) {
  std::vector<nq::net::Endpoint> all;
  std::string ignored;
  if (!nq::net::Endpoint::resolve_all_within(host, port, timeout_ms, all, ignored)) return {};
  char text[NI_MAXHOST];
  if (getnameinfo(all[0].addr(), all[0].len, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0)
    return {};
  return text;
}

class SystemSocket final : public IceSocket {
 public:
  nq::net::UdpSocket socket;

  int send_to(const nq::net::AddressBytes& to, const uint8_t* data, size_t length) override {
    nq::net::Endpoint e;
    if (!nq::net::Endpoint::from_address(to, e)) return -1;
    return static_cast<int>(socket.send_to(e, data, length));
  }

  int recv_from(uint8_t* buf, size_t capacity, nq::net::AddressBytes& source,
                int timeout_ms) override {
    source = {};
    nq::net::Endpoint from;
    const long n = socket.recv_from(buf, capacity, from, timeout_ms);
    if (n > 0 && !from.to_address(source)) source = {};
    return static_cast<int>(n);
  }
};

class SystemNetwork final : public IceNetwork {
 public:
  std::unique_ptr<IceSocket> open_socket(nq::net::AddressBytes& local, std::string& err) override {
    local = {};
    std::unique_ptr<SystemSocket> s(new (std::nothrow) SystemSocket);
    if (!s) {
      err = "out of memory";
      return nullptr;
    }
    if (!s->socket.open(0, err)) return nullptr;
    nq::net::Endpoint probe, route;
    std::string ignored;
    if (nq::net::Endpoint::resolve(kRouteProbe, kRouteProbePort, probe, ignored) &&
        nq::net::local_address_toward(probe, route) && route.to_address(local)) {
      local.port = s->socket.local_port();
    } else {
      local = {};
    }
    return s;
  }

  bool resolve(const std::string& host, uint16_t port, int timeout_ms,
               std::vector<nq::net::AddressBytes>& out) override {
    std::vector<nq::net::Endpoint> all;
    std::string ignored;
    const bool ok = nq::net::Endpoint::resolve_all_within(host, port, timeout_ms, all, ignored);
    for (const auto& e : all) {
      nq::net::AddressBytes a;
      if (e.to_address(a)) out.push_back(a);
    }
    return ok;
  }

  std::unique_ptr<nq::net::Transport> open_relay_link(const IceServer& server, int timeout_ms,
                                                      const nq::net::ProxyConfig& proxy,
                                                      std::string& err) override {
    // The name is resolved here, within the budget, unless a proxy resolves it. TLS still
    // hands the name on, which its certificate check needs.
    const bool proxied = proxy.kind != nq::net::ProxyKind::None && !proxy.host.empty();
    std::string host = server.host;
    if (!proxied) {
      const auto started = std::chrono::steady_clock::now();
      host = numeric_host(server.host, server.port, timeout_ms);
      if (host.empty()) {
        err = "cannot resolve '" + server.host + "' in time";
        return nullptr;
      }
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
      timeout_ms = static_cast<int>(std::max<int64_t>(1, timeout_ms - spent));
    }
    switch (server.transport) {
      case IceServer::kUdp:
        return nq::net::make_udp_transport(host, server.port, false, err);
      case IceServer::kTcp:
        return make_turn_tcp_link(host, server.port, timeout_ms, err, proxy);
      default:
        if (!tls_available()) return nullptr;
        return make_turn_tls_link(server.host, server.port, timeout_ms, err, proxy);
    }
  }
};

}  // namespace

std::shared_ptr<IceNetwork> system_ice_network() {
  static const std::shared_ptr<IceNetwork> network = std::make_shared<SystemNetwork>();
  return network;
}

}  // namespace nq::ice
