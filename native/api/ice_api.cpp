// The flat ICE functions: one agent per handle, configured, gathered and checked by the
// binding layer on one thread at a time.
#include <memory>
#include <new>
#include <string>

#include "native/api/copy_out.h"
#include "native/api/ice_handle.h"
#include "native/api/nq.h"
#include "native/ice/candidate.h"
#include "native/ice/server_list.h"
#include "native/net/address.h"

using nq::api::copy_out;
using nq::api::guarded;

namespace {

// For the functions that reach into the agent. The configuration setters test the handle alone, as
// they touch only its config.
bool usable(const nq_ice* ice) { return ice != nullptr && ice->agent != nullptr; }

// A setter of the gathering configuration: null handle -1, after gathering -8.
template <class Set>
int32_t configure(nq_ice* ice, int32_t on_failure, Set&& set) {
  if (ice == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  // The flag is set only by a gather that succeeded, so after a failed one the settings can still
  // be changed and gathering tried again.
  if (ice->gathered) return NQ_ERR_STATE;
  return guarded(on_failure, [&] { return set(ice->config); });
}

// Null or empty text succeeds and keeps the current list, but the state check in configure runs
// first, so even that gives NQ_ERR_STATE after gathering.
int32_t set_servers(nq_ice* ice, const char* text, bool ex) {
  return configure(ice, NQ_ERR_INVALID_ARGUMENT, [&](nq::ice::IceAgent::Config& c) {
    if (text == nullptr || *text == '\0') return NQ_OK;
    const std::string copy(text);
    // The merged result replaces the whole list, so calls do not add up: with three built-in
    // servers, two calls that each bring one new server leave four entries, not five.
    c.servers =
        ex ? nq::ice::IceConfig::merge_fetched_ex(copy) : nq::ice::IceConfig::merge_fetched(copy);
    return NQ_OK;
  });
}

}  // namespace

// The caller owns the handle only from release() on. Until then the unique_ptr deletes a
// half-built one if something throws, and *out, cleared at the start, stays null on failure.
extern "C" int32_t nq_ice_new(nq_ice** out) {
  if (out == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  // Tested before anything is allocated, so a failure here leaves nothing to undo.
  if (!nq::net::ensure_network()) return NQ_ERR_NETWORK;
  return guarded(NQ_ERR_OUT_OF_MEMORY, [&] {
    auto h = std::make_unique<nq_ice>();
    h->config.gather_timeout_ms = nq::ice::kGatherBudgetMs;
    h->agent = std::make_shared<nq::ice::IceAgent>();
    h->config.servers = nq::ice::IceConfig::bootstrap();
    *out = h.release();
    return NQ_OK;
  });
}

// Null is fine, as delete ignores it. Only the handle's share of the agent is dropped: a transport
// made from the agent keeps it alive.
extern "C" void nq_ice_free(nq_ice* ice) { delete ice; }

extern "C" int32_t nq_ice_set_servers(nq_ice* ice, const char* text) {
  return set_servers(ice, text, false);
}

extern "C" int32_t nq_ice_set_servers_ex(nq_ice* ice, const char* text) {
  return set_servers(ice, text, true);
}

// The pointers are checked before the state, so a null credential gives NQ_ERR_INVALID_ARGUMENT
// even after gathering.
extern "C" int32_t nq_ice_set_turn_credentials(nq_ice* ice, const char* username,
                                               const char* credential) {
  if (ice == nullptr || username == nullptr || credential == nullptr)
    return NQ_ERR_INVALID_ARGUMENT;
  return configure(ice, NQ_ERR_OUT_OF_MEMORY, [&](nq::ice::IceAgent::Config& c) {
    c.turn_username = username;
    c.turn_credential = credential;
    return NQ_OK;
  });
}

// Kind 0 removes the proxy and ignores the other arguments. Kinds 1 and 2 need a non-empty host
// and a port whose low 16 bits are not zero: 65536 becomes 0 and is refused, 66616 becomes 1080
// and is accepted.
extern "C" int32_t nq_ice_set_proxy(nq_ice* ice, int32_t kind, const char* host, int32_t port,
                                    const char* user, const char* password) {
  return configure(ice, NQ_ERR_OUT_OF_MEMORY, [&](nq::ice::IceAgent::Config& c) {
    if (kind == 0) {
      c.proxy = {};
      return NQ_OK;
    }
    const auto port16 = static_cast<uint16_t>(static_cast<uint32_t>(port) & 0xFFFF);
    if ((kind != 1 && kind != 2) || host == nullptr || *host == '\0' || port16 == 0)
      return NQ_ERR_INVALID_ARGUMENT;
    // Filled completely before it is moved into the config, so an exception while copying the
    // strings leaves the previous proxy in place.
    nq::net::ProxyConfig p;
    p.kind = static_cast<nq::net::ProxyKind>(kind);
    p.host = host;
    p.port = port16;
    // A std::string must not be built from a null pointer, so missing credentials become empty
    // ones.
    p.user = user != nullptr ? user : "";
    p.password = password != nullptr ? password : "";
    c.proxy = std::move(p);
    return NQ_OK;
  });
}

extern "C" int32_t nq_ice_set_relay_only(nq_ice* ice, int32_t flag) {
  return configure(ice, NQ_ERR_OUT_OF_MEMORY, [&](nq::ice::IceAgent::Config& c) {
    c.relay_only = flag != 0;
    return NQ_OK;
  });
}

extern "C" int32_t nq_ice_set_controlling(nq_ice* ice, int32_t flag) {
  return configure(ice, NQ_ERR_OUT_OF_MEMORY, [&](nq::ice::IceAgent::Config& c) {
    c.controlling = flag != 0;
    return NQ_OK;
  });
}

extern "C" int32_t nq_ice_set_candidate_callback(nq_ice* ice, nq_ice_candidate_fn callback,
                                                 void* user) {
  if (ice == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  // Clearing comes before the state check and so works after gathering too, while installing a
  // callback is refused by then.
  if (callback == nullptr) {
    ice->config.on_candidate = nullptr;
    return NQ_OK;
  }
  if (ice->gathered) return NQ_ERR_STATE;
  return guarded(NQ_ERR_OUT_OF_MEMORY, [&] {
    // The text belongs to line and is gone when the callback returns, so a receiver that wants to
    // keep it must copy it. user is passed through untouched and has to stay valid for as long as
    // candidates can be reported.
    ice->config.on_candidate = [callback, user](const nq::ice::Candidate& c) {
      const std::string line = c.to_string();
      callback(user, line.c_str());
    };
    return NQ_OK;
  });
}

extern "C" int32_t nq_ice_gather(nq_ice* ice, int32_t timeout_ms) {
  if (!usable(ice)) return NQ_ERR_INVALID_ARGUMENT;
  if (ice->gathered) return NQ_ERR_STATE;
  return guarded(NQ_ERR_NETWORK, [&] {
    // Zero or less keeps the stored budget. A positive value is stored, so a retry with 0 after a
    // failed gather uses it again.
    if (timeout_ms > 0) ice->config.gather_timeout_ms = timeout_ms;
    std::string err;
    if (!ice->agent->gather(ice->config, err)) return NQ_ERR_NETWORK;
    ice->gathered = true;
    return NQ_OK;
  });
}

extern "C" int32_t nq_ice_local_ufrag(const nq_ice* ice, char* buf, int32_t cap) {
  if (!usable(ice)) return NQ_ERR_INVALID_ARGUMENT;
  return copy_out(ice->agent->local_ufrag(), buf, cap);
}

extern "C" int32_t nq_ice_local_password(const nq_ice* ice, char* buf, int32_t cap) {
  if (!usable(ice)) return NQ_ERR_INVALID_ARGUMENT;
  return copy_out(ice->agent->local_password(), buf, cap);
}

extern "C" int32_t nq_ice_candidate_count(const nq_ice* ice) {
  if (!usable(ice)) return NQ_ERR_INVALID_ARGUMENT;
  return static_cast<int32_t>(ice->agent->local_candidates().size());
}

extern "C" int32_t nq_ice_candidate_at(const nq_ice* ice, int32_t index, char* buf, int32_t cap) {
  if (!usable(ice) || index < 0) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_INVALID_ARGUMENT, [&] {
    const auto& all = ice->agent->local_candidates();
    // Negative indexes were refused above, so the cast cannot wrap.
    if (static_cast<size_t>(index) >= all.size()) return NQ_ERR_INVALID_ARGUMENT;
    return copy_out(all[static_cast<size_t>(index)].to_string(), buf, cap);
  });
}

// Needs an agent but no finished gathering, so the peer's details may be handed over early. The
// same holds for remote candidates.
extern "C" int32_t nq_ice_set_remote_credentials(nq_ice* ice, const char* ufrag,
                                                 const char* password) {
  if (!usable(ice) || ufrag == nullptr || password == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_OUT_OF_MEMORY, [&] {
    ice->agent->set_remote_credentials(ufrag, password);
    return NQ_OK;
  });
}

// A line is refused if either the parser or the agent rejects it, and both cases give the same
// code.
extern "C" int32_t nq_ice_add_remote_candidate(nq_ice* ice, const char* line) {
  if (!usable(ice) || line == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_INVALID_ARGUMENT, [&] {
    nq::ice::Candidate c;
    if (!nq::ice::Candidate::parse(line, c)) return NQ_ERR_INVALID_ARGUMENT;
    return ice->agent->add_remote_candidate(c) ? NQ_OK : NQ_ERR_INVALID_ARGUMENT;
  });
}

// Three kinds of result: 1 when the agent's check succeeded, 0 when it did not, negative for an
// error. A caller can therefore loop on 0 with short timeouts.
extern "C" int32_t nq_ice_check(nq_ice* ice, int32_t timeout_ms) {
  if (!usable(ice)) return NQ_ERR_INVALID_ARGUMENT;
  if (!ice->gathered) return NQ_ERR_STATE;
  return guarded(NQ_ERR_NETWORK, [&] { return ice->agent->check(timeout_ms) ? 1 : 0; });
}

// A null handle reads as not connected instead of as an error, which keeps the answer to 0 or 1.
extern "C" int32_t nq_ice_connected(const nq_ice* ice) {
  return usable(ice) && ice->agent->selected() >= 0 ? 1 : 0;
}

// With no selected pair this still succeeds and yields the text "not connected", so a positive
// length says nothing about the connection. nq_ice_connected answers that.
extern "C" int32_t nq_ice_selected(const nq_ice* ice, char* buf, int32_t cap) {
  if (!usable(ice)) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_INVALID_ARGUMENT,
                 [&] { return copy_out(ice->agent->selected_description(), buf, cap); });
}

// -1 stands for an unusable handle as well as for having no relay round trip to report, so the two
// cannot be told apart here.
extern "C" int32_t nq_ice_relay_rtt_ms(const nq_ice* ice) {
  if (!usable(ice)) return -1;
  return ice->agent->selected_relay_round_trip_ms();
}
