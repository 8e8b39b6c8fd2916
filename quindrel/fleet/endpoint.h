// One rendezvous server and the content of a signed server list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quindrel::fleet {

struct Endpoint {
  // Base URL: begins with "https://", never ends with "/".
  std::string url;
  std::string region;
  // 64 lower-case hex digits: SHA-256 of the server's leaf certificate (DER).
  std::optional<std::string> pin;
  // Lower is preferred; may be negative.
  int64_t priority = 100;
  // Carried with the endpoint, not used in the choice.
  int64_t bandwidth_mbps = 0;

  Endpoint() = default;
  explicit Endpoint(std::string u) : url(std::move(u)) {}
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Manifest {
  std::vector<Endpoint> endpoints;  // never empty
  int64_t version = 0;              // at least 1
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

}  // namespace quindrel::fleet
