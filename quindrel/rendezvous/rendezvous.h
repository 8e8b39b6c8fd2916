// The client of one rendezvous server over HTTPS (libcurl on OpenSSL): register, lookup,
// wait, collect, offer, ice and fleet under "<base>/rtc/". A pinned server is accepted by
// its certificate's SHA-256 alone; otherwise the system verifier checks chain and name.
// The user's proxy (SOCKS5 resolving names itself, or HTTP CONNECT) carries every request;
// without one, no proxy of the environment is ever used. Redirects are never followed and
// answer bodies are bounded.
//
//   auto rv = Rendezvous::make("https://rv.example", pin, proxy);
//   // under the identity's lock: sign only
//   auto req = (*rv)->sign_wait(identity);
//   // lock released; on the blocking pool:
//   auto offers = (*rv)->envelopes(*req);
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nq/identity.h"
#include "quindrel/rendezvous/answers.h"
#include "quindrel/rendezvous/labels.h"
#include "quindrel/rendezvous/proxy_settings.h"
#include "util/clock.h"

namespace quindrel::rendezvous {

using RendezvousError = Error;
using Milliseconds = std::chrono::milliseconds;

inline constexpr std::string_view kUserAgent = "Quindrel-desktop/0.1.0";
inline constexpr std::string_view kPlatform = "desktop";
inline constexpr Milliseconds kConnectTimeout{10'000};
inline constexpr Milliseconds kRequestTimeout{15'000};
inline constexpr Milliseconds kWaitTimeout{35'000};

// One request as it goes on the wire. Signed requests are made first, while the caller
// holds the identity's lock, and sent after it is released.
struct Request {
  std::string op;  // "register", "wait", ...
  bool post = false;
  std::vector<std::pair<std::string, std::string>> query;  // form-encoded in this order
  std::string body;                                        // JSON text of a POST
  Milliseconds timeout = kRequestTimeout;                  // the whole request's
  bool accept_json = true;                                 // sends "Accept: application/json"
};

// Hours since the Unix epoch of a wall-clock time in milliseconds; 0 before the epoch.
int64_t hour_of(int64_t wall_ms);
// The signed statements; `link` is the fingerprint's link form as rendered (lower-cased
// here).
std::string register_statement(std::string_view link, int64_t hour);
std::string collect_statement(std::string_view link, int64_t hour);
// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank is "+",
// every other byte %XX (so base64's "+", "/", "=" are %2B, %2F, %3D).
std::string form_encode(std::string_view value);
// Compact JSON with members sorted by name (byte order); invalid UTF-8 becomes U+FFFD.
std::string compact(const nlohmann::json& body);
// The body of an offer post, exactly as compact() gives it; texts of printable ASCII that
// need no escape (links, kinds, base64: every chat post) skip building the JSON tree.
std::string offer_body(std::string_view to, std::string_view from, std::string_view payload,
                       bool quiet, std::string_view kind, std::optional<std::string_view> push);

// One offer of a wave (see Rendezvous::send_all); the texts are read in place.
struct Offer {
  std::string_view to;
  std::string_view from;
  std::string_view payload;
  bool quiet = true;
  std::string_view kind;
  std::optional<std::string_view> push;
};

struct Options {
  // Gives the hour the statements are bound to. Must outlive the client.
  const nq::util::Clock* clock = &nq::util::steady_clock();
  // Extra trust anchors (PEM file) for servers without a pin; empty: the system's store.
  std::string ca_file;
};

// Thread model: immutable once made; shared by every task, any thread at once. Requests
// on one client reuse its idle handles and their open connections (at most 8 kept), waves
// of offers an idle multi handle's (at most 2 kept, 8 connections each).
// Blocking: every operation that sends waits for its answer (up to its time-out, 35 s for
// "wait"); call them on the blocking pool. A fired stop token ends a request early as
// Unreachable.
class Rendezvous : public std::enable_shared_from_this<Rendezvous> {
 public:
  // Unreachable when the client cannot be built (a proxy address the library refuses).
  static Result<std::shared_ptr<Rendezvous>> make(std::string_view url,
                                                  std::optional<std::string> pin = std::nullopt,
                                                  std::optional<ProxySettings> proxy = std::nullopt,
                                                  Options options = {});
  ~Rendezvous();
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // The URL without trailing "/".
  const std::string& base() const { return base_; }
  // base + "/rtc/" + op.
  std::string url(std::string_view op) const;

  // Signing only, no network: Sign when the identity cannot sign.
  Result<Request> sign_register(const nq::identity::Identity& identity) const;
  Result<Request> sign_wait(const nq::identity::Identity& identity) const;
  Result<Request> sign_collect(const nq::identity::Identity& identity) const;

  // Sending a signed request.
  Result<void> registered(const Request& signed_register, std::stop_token stop = {}) const;
  // For a signed "wait" or "collect".
  Result<std::vector<Envelope>> envelopes(const Request& signed_request,
                                          std::stop_token stop = {}) const;

  // Signing and sending in one call (hold no identity lock across them).
  Result<void> register_identity(const nq::identity::Identity& identity) const;
  Result<std::vector<Envelope>> wait(const nq::identity::Identity& identity,
                                     std::stop_token stop = {}) const;
  Result<std::vector<Envelope>> collect(const nq::identity::Identity& identity) const;

  // `fingerprint` is sent unchanged (callers give the peer's link form). A 404 is
  // Failure::Status with status 404: not registered.
  Result<Directory> lookup(std::string_view fingerprint) const;
  // Posts one offer; `push` is sent only when given.
  Result<void> send(std::string_view to, std::string_view from, std::string_view payload,
                    bool quiet, std::string_view kind,
                    std::optional<std::string_view> push = std::nullopt) const;
  // Posts the offers at once, each over a connection of its own, all driven from this
  // thread; each result as send() gives it, in order. The connections stay open for the
  // next wave. `meanwhile` runs once on this thread after the requests went out, while
  // their answers are awaited (the caller's next work; what it throws is dropped).
  std::vector<Result<void>> send_all(std::span<const Offer> offers, std::stop_token stop = {},
                                     const std::function<void()>& meanwhile = {}) const;
  Result<IceServers> ice_servers() const;
  // The signed server list's envelope text, unchanged.
  Result<std::string> fleet() const;

  // Sends any request; a 2xx body as text (at most `max_body` bytes, else Unreadable),
  // Status outside 2xx.
  Result<std::string> perform(const Request& request, std::stop_token stop = {},
                              size_t max_body = kMaxAnswerBytes) const;

 private:
  struct Impl;
  Rendezvous(std::string base, std::unique_ptr<Impl> impl);
  // The request's address with its query.
  std::string target_of(const Request& request) const;
  // "offer" posts of these bodies at once; each answer as perform() gives it.
  std::vector<Result<std::string>> perform_offers(std::span<const std::string> bodies,
                                                  std::stop_token stop,
                                                  const std::function<void()>& meanwhile) const;

  std::string base_;
  std::unique_ptr<Impl> impl_;
};

// Keeps a minimum gap between the starts of two long-poll waits, measured on the injected
// clock, so a server that answers every wait at once cannot cause a storm of requests.
// Thread model: one long-poll loop.
class WaitGap {
 public:
  static constexpr Milliseconds kMinimum{250};
  explicit WaitGap(const nq::util::Clock& clock, Milliseconds minimum = kMinimum)
      : clock_(&clock), minimum_(minimum) {}
  // How long to pause before the next wait may start (zero before the first).
  Milliseconds pause() const;
  // Call as a wait starts.
  void started() { last_ = clock_->now(); }

 private:
  const nq::util::Clock* clock_;
  Milliseconds minimum_;
  std::optional<nq::util::TimePoint> last_;
};

}  // namespace quindrel::rendezvous
