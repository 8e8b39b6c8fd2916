// The application's handle on one native ICE agent: configure servers, role and proxy,
// gather (each candidate handed on as soon as it is found), exchange candidates with the
// peer, run the checks, and read the selected path.
// Thread model: one thread at a time; gather and check block it for up to their limits.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nq/error.h"

struct nq_ice;

namespace nq::ice {

using nq::error::Result;

// What the gathering callback receives for each local candidate.
struct Gathered {
  std::string_view candidate;  // the candidate line, valid only during the callback
  std::string ufrag;           // the agent's local credentials; empty when unreadable
  std::string password;
};

enum class ProxyKind { HttpConnect = 1, Socks5 = 2 };

// Whole milliseconds, rounded down; 2147483647 for anything that large or larger.
template <class Rep, class Period>
int32_t limit_ms(std::chrono::duration<Rep, Period> limit) {
  const long double ms =
      std::chrono::duration_cast<std::chrono::duration<long double, std::milli>>(limit).count();
  if (!(ms < 2147483647.0L)) return 2147483647;
  if (!(ms > 0)) return 0;
  return static_cast<int32_t>(std::floor(ms));
}

class Ice {
 public:
  static Result<Ice> create();

  Ice(Ice&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Ice& operator=(Ice&& other) noexcept;
  Ice(const Ice&) = delete;
  Ice& operator=(const Ice&) = delete;
  ~Ice();

  Result<void> set_servers(std::string_view text);
  Result<void> set_servers_ex(std::string_view text);
  Result<void> set_turn_credentials(std::string_view username, std::string_view credential);
  Result<void> set_proxy(ProxyKind kind, std::string_view host, uint16_t port,
                         std::string_view username, std::string_view password);
  Result<void> set_relay_only(bool on);
  Result<void> set_controlling(bool on);

  // The callback runs on this thread inside gather and must not call back into this Ice.
  template <class Rep, class Period>
  Result<void> gather(std::chrono::duration<Rep, Period> limit,
                      const std::function<void(const Gathered&)>& on_candidate) {
    return gather_ms(limit_ms(limit), on_candidate);
  }
  Result<void> gather_ms(int32_t limit_ms,
                         const std::function<void(const Gathered&)>& on_candidate);

  std::vector<std::string> candidates() const;
  std::string local_ufrag() const;
  std::string local_password() const;
  Result<void> set_remote_credentials(std::string_view ufrag, std::string_view password);
  Result<void> add_remote_candidate(std::string_view line);

  // True once a pair is selected.
  template <class Rep, class Period>
  Result<bool> check(std::chrono::duration<Rep, Period> limit) {
    return check_ms(limit_ms(limit));
  }
  Result<bool> check_ms(int32_t limit_ms);

  bool connected() const;
  // "not connected" before a pair is selected; empty when unreadable.
  std::string selected() const;
  std::optional<std::chrono::milliseconds> relay_rtt() const;

  // For the wrappers that hand the agent to the library (a call over ICE).
  nq_ice* handle() const { return handle_; }

 private:
  explicit Ice(nq_ice* handle) : handle_(handle) {}
  nq_ice* handle_;
};

}  // namespace nq::ice
