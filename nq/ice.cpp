/*
 * Wraps a native nq_ice agent in a move-only C++ object. Setters that take text first turn it into
 * C strings through c_text and return its error before the agent is touched; after that the native
 * status becomes the Result. During gather_ms the library reports candidates through on_line,
 * which adds the local credentials and passes them to the caller's function. Text getters go
 * through read_or_empty and so give an empty string on failure.
 */
#include "nq/ice.h"

#include "native/api/nq.h"
#include "nq/text.h"

namespace nq::ice {

namespace {

constexpr auto status = [](int32_t rc) { return nq::error::check(rc); };
using nq::error::fail;
using nq::text::c_text;
using nq::text::read_c_string;

// Lives on the stack of gather_ms and only borrows the callback and the handle, so it must not be
// used after that call returns.
struct GatherContext {
  const std::function<void(const Gathered&)>* callback;
  nq_ice* handle;
};

// A failed read and an empty text look the same to the caller. The getter is passed as a function
// pointer, so one body serves the ufrag, the password and the selected pair.
std::string read_or_empty(nq_ice* h, int32_t (*fn)(const nq_ice*, char*, int32_t)) {
  auto t = read_c_string([&](char* buf, int32_t cap) { return fn(h, buf, cap); });
  return t ? std::move(*t) : std::string();
}

void on_line(void* user, const char* line) {
  if (user == nullptr || line == nullptr) return;
  const std::string_view text(line);
  // A line that is not valid UTF-8 is dropped without a callback or an error.
  if (!nq::text::is_valid_utf8(text)) return;
  const auto* ctx = static_cast<const GatherContext*>(user);
  // The candidate is a view of the library's buffer, while both credentials are read afresh into
  // strings for each line.
  Gathered g{text, read_or_empty(ctx->handle, nq_ice_local_ufrag),
             read_or_empty(ctx->handle, nq_ice_local_password)};
  // An empty std::function is skipped, so gathering also works for a caller that only reads
  // candidates() afterwards.
  if (*ctx->callback) (*ctx->callback)(g);
}

}  // namespace

Result<Ice> Ice::create() {
  nq_ice* h = nullptr;
  if (auto rc = nq_ice_new(&h); rc != 0) return fail(rc);
  return Ice(h);
}

Ice& Ice::operator=(Ice&& other) noexcept {
  if (this != &other) {
    nq_ice_free(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

Ice::~Ice() { nq_ice_free(handle_); }

Result<void> Ice::set_servers(std::string_view text) {
  auto t = c_text(text);
  if (!t) return std::unexpected(t.error());
  return status(nq_ice_set_servers(handle_, t->c_str()));
}

Result<void> Ice::set_servers_ex(std::string_view text) {
  auto t = c_text(text);
  if (!t) return std::unexpected(t.error());
  return status(nq_ice_set_servers_ex(handle_, t->c_str()));
}

Result<void> Ice::set_turn_credentials(std::string_view username, std::string_view credential) {
  // Both texts are converted before either is checked; if both are bad, the username's error is
  // returned.
  auto u = c_text(username);
  auto c = c_text(credential);
  if (!u) return std::unexpected(u.error());
  if (!c) return std::unexpected(c.error());
  return status(nq_ice_set_turn_credentials(handle_, u->c_str(), c->c_str()));
}

Result<void> Ice::set_proxy(ProxyKind kind, std::string_view host, uint16_t port,
                            std::string_view username, std::string_view password) {
  auto h = c_text(host);
  auto u = c_text(username);
  auto p = c_text(password);
  if (!h) return std::unexpected(h.error());
  if (!u) return std::unexpected(u.error());
  if (!p) return std::unexpected(p.error());
  // The enum value crosses as a plain number, so HttpConnect must stay 1 and Socks5 must stay 2 to
  // match the native side.
  return status(nq_ice_set_proxy(handle_, static_cast<int32_t>(kind), h->c_str(), port, u->c_str(),
                                 p->c_str()));
}

Result<void> Ice::set_relay_only(bool on) { return status(nq_ice_set_relay_only(handle_, on)); }

Result<void> Ice::set_controlling(bool on) { return status(nq_ice_set_controlling(handle_, on)); }

Result<void> Ice::gather_ms(int32_t limit, const std::function<void(const Gathered&)>& callback) {
  GatherContext ctx{&callback, handle_};
  if (auto rc = nq_ice_set_candidate_callback(handle_, on_line, &ctx); rc != 0) return fail(rc);
  const int32_t rc = nq_ice_gather(handle_, limit);
  // Unregisters on success and on failure alike, because ctx dies with this function and the agent
  // would be left with a dangling pointer. The gather status was saved first and is the one
  // returned.
  nq_ice_set_candidate_callback(handle_, nullptr, nullptr);
  return status(rc);
}

// Asks for the count, then reads each line by its index; a line that fails to read reaches
// build_list as an empty result.
std::vector<std::string> Ice::candidates() const {
  return nq::text::build_list<std::string>([&] { return nq_ice_candidate_count(handle_); },
                                           [&](int32_t i) {
                                             return read_c_string([&](char* buf, int32_t cap) {
                                               return nq_ice_candidate_at(handle_, i, buf, cap);
                                             });
                                           });
}

std::string Ice::local_ufrag() const { return read_or_empty(handle_, nq_ice_local_ufrag); }

std::string Ice::local_password() const { return read_or_empty(handle_, nq_ice_local_password); }

Result<void> Ice::set_remote_credentials(std::string_view ufrag, std::string_view password) {
  auto u = c_text(ufrag);
  auto p = c_text(password);
  if (!u) return std::unexpected(u.error());
  if (!p) return std::unexpected(p.error());
  return status(nq_ice_set_remote_credentials(handle_, u->c_str(), p->c_str()));
}

Result<void> Ice::add_remote_candidate(std::string_view line) {
  auto l = c_text(line);
  if (!l) return std::unexpected(l.error());
  return status(nq_ice_add_remote_candidate(handle_, l->c_str()));
}

Result<bool> Ice::check_ms(int32_t limit) {
  const int32_t rc = nq_ice_check(handle_, limit);
  if (rc < 0) return fail(rc);
  // Three outcomes share one number: negative is an error, 1 means a pair is selected, and any
  // other value gives false, so the caller can call again.
  return rc == 1;
}

bool Ice::connected() const { return nq_ice_connected(handle_) != 0; }

std::string Ice::selected() const { return read_or_empty(handle_, nq_ice_selected); }

std::optional<std::chrono::milliseconds> Ice::relay_rtt() const {
  const int32_t ms = nq_ice_relay_rtt_ms(handle_);
  // Only a negative number means there is no round-trip time; 0 is returned as a real value of 0
  // ms.
  if (ms < 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace nq::ice
