#include "quindrel/rendezvous/rendezvous.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "quindrel/chat/auth/auth.h"
#include "quindrel/rendezvous/labels.h"
#include "quindrel/tls/tls.h"

namespace quindrel::rendezvous {
namespace {

using nlohmann::json;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Removes every occurrence of `what` from `text`.
void erase_all(std::string& text, const std::string& what) {
  if (what.empty()) return;
  for (size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
}

struct Sink {
  CURL* easy = nullptr;
  std::string body;
  bool too_large = false;
  bool refused_status = false;
  size_t max_body = kMaxAnswerBytes;
};

bool success(long status) { return status >= 200 && status <= 299; }

// Stores a 2xx body up to the bound; any other status stops the transfer unread.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  if (!success(status)) {
    sink->refused_status = true;
    return 0;
  }
  // A length declared over the bound is refused at once, not read to the bound first.
  curl_off_t declared = -1;
  if (sink->body.empty())
    curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (declared > static_cast<curl_off_t>(sink->max_body) ||
      sink->body.size() + len > sink->max_body) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::stop_token*>(user);
  return stop->stop_requested() ? 1 : 0;
}

struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

int64_t hour_of(int64_t wall_ms) { return wall_ms < 0 ? 0 : wall_ms / 1000 / 3600; }

std::string register_statement(std::string_view link, int64_t hour) {
  return std::string(kRegisterLabel) + ascii_lower(link) + "::" + std::to_string(hour);
}
std::string collect_statement(std::string_view link, int64_t hour) {
  return std::string(kCollectLabel) + ascii_lower(link) + ":" + std::to_string(hour);
}

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string compact(const json& body) {
  // nlohmann's object is a std::map: members come out sorted by name, byte by byte.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

struct Rendezvous::Impl {
  Options options;
  std::optional<tls::Pinned> pinned;
  std::string proxy_url;  // empty: direct
  std::string proxy_user, proxy_password;
  bool socks5 = false;

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // Handles between requests, each with its open connection: curl does not support one
  // connection cache shared by threads at once, so connections stay with their handle and
  // a request takes a whole idle handle.
  static constexpr size_t kMostIdle = 8;
  std::mutex idle_mu;
  std::vector<CURL*> idle;

  CURL* take() {
    {
      std::lock_guard l(idle_mu);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* c) {
    // Forgets the request's options and callbacks; the connection stays.
    curl_easy_reset(c);
    {
      std::lock_guard l(idle_mu);
      if (idle.size() < kMostIdle) {
        idle.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  ~Impl() {
    for (CURL* c : idle) curl_easy_cleanup(c);
    if (share) curl_share_cleanup(share);
  }
};

Rendezvous::Rendezvous(std::string base, std::unique_ptr<Impl> impl)
    : base_(std::move(base)), impl_(std::move(impl)) {}
Rendezvous::~Rendezvous() = default;

Result<std::shared_ptr<Rendezvous>> Rendezvous::make(std::string_view url,
                                                     std::optional<std::string> pin,
                                                     std::optional<ProxySettings> proxy,
                                                     Options options) {
  tls::install_provider();
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (pin) impl->pinned.emplace(*pin);
  if (proxy) {
    if (proxy->host.empty() || proxy->port == 0)
      return fail(Failure::Unreachable, "the proxy has no host or port");
    const bool v6 = proxy->host.find(':') != std::string::npos && proxy->host.front() != '[';
    impl->socks5 = proxy->socks5;
    impl->proxy_url = std::string(proxy->socks5 ? "socks5h://" : "http://") +
                      (v6 ? "[" + proxy->host + "]" : proxy->host) + ":" +
                      std::to_string(proxy->port);
    // An empty user name means no credentials, whatever the password.
    if (!proxy->username.empty()) {
      impl->proxy_user = proxy->username;
      impl->proxy_password = proxy->password;
    }
    CURLU* u = curl_url();
    const CURLUcode uc =
        u ? curl_url_set(u, CURLUPART_URL, impl->proxy_url.c_str(), CURLU_NON_SUPPORT_SCHEME)
          : CURLUE_OUT_OF_MEMORY;
    curl_url_cleanup(u);
    if (uc != CURLUE_OK)
      return fail(Failure::Unreachable,
                  std::string("the proxy address is refused: ") + curl_url_strerror(uc));
  }
  impl->share = curl_share_init();
  if (!impl->share) return fail(Failure::Unreachable, "cannot make the connection pool");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  if (curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
    return fail(Failure::Unreachable, "cannot share the name cache");

  std::string base(url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::shared_ptr<Rendezvous>(new Rendezvous(std::move(base), std::move(impl)));
}

std::string Rendezvous::url(std::string_view op) const { return base_ + "/rtc/" + std::string(op); }

Result<std::string> Rendezvous::perform(const Request& req, std::stop_token stop,
                                        size_t max_body) const {
  Impl& im = *impl_;
  struct Lent {
    Impl* impl;
    CURL* c;
    ~Lent() {
      if (c) impl->give_back(c);
    }
  } lent{&im, im.take()};
  if (!lent.c) return fail(Failure::Unreachable, "cannot start a request");
  CURL* c = lent.c;

  std::string target = url(req.op);
  for (size_t i = 0; i < req.query.size(); ++i)
    target +=
        (i ? "&" : "?") + form_encode(req.query[i].first) + "=" + form_encode(req.query[i].second);

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const char* h) { headers.reset(curl_slist_append(headers.release(), h)); };
  // "Accept:" with no value keeps curl's own "*/*" off the wire.
  add_header(req.accept_json ? "Accept: application/json" : "Accept:");
  if (req.post) {
    add_header("Content-Type: application/json");
    add_header("Expect:");
  }

  char errbuf[CURL_ERROR_SIZE] = {};
  Sink sink;
  sink.easy = c;
  sink.max_body = max_body;
  const long timeout_ms = static_cast<long>(req.timeout.count());
  curl_easy_setopt(c, CURLOPT_SHARE, im.share);
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   std::min<long>(timeout_ms, static_cast<long>(kConnectTimeout.count())));
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (req.post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  if (im.pinned) {
    // The pin decides instead of the authorities; curl's separate name check is off.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &tls::curl_pin_context);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &*im.pinned);
    // No authority is consulted, so none is loaded: reading the system bundle costs tens of
    // milliseconds on every handle's first connection.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!im.options.ca_file.empty())
      curl_easy_setopt(c, CURLOPT_CAINFO, im.options.ca_file.c_str());
  }

  // "" turns off every proxy of the environment; the no-proxy list likewise.
  curl_easy_setopt(c, CURLOPT_PROXY, im.proxy_url.c_str());
  if (im.proxy_url.empty()) {
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  } else {
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    if (!im.socks5) {
      curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
      curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    if (!im.proxy_user.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, im.proxy_user.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, im.proxy_password.c_str());
    }
  }

  tls::take_pin_mismatch();
  const CURLcode rc = curl_easy_perform(c);
  const bool pin_refused = tls::take_pin_mismatch();
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (sink.too_large)
    return fail(Failure::Unreadable, "answer larger than " + std::to_string(max_body) + " bytes");
  if (status > 0 && !success(status) && (rc == CURLE_OK || sink.refused_status))
    return status_error(static_cast<uint16_t>(std::clamp<long>(status, 0, 65535)));
  if (rc != CURLE_OK) {
    if (stop.stop_requested()) return fail(Failure::Unreachable, "the request was cancelled");
    std::string text = pin_refused ? std::string(tls::kPinMismatch)
                       : errbuf[0] ? std::string(errbuf)
                                   : std::string(curl_easy_strerror(rc));
    erase_all(text, target);
    erase_all(text, base_);
    return fail(Failure::Unreachable, std::move(text));
  }
  if (!success(status))
    return status_error(static_cast<uint16_t>(std::clamp<long>(status, 0, 65535)));
  return replace_invalid_utf8(sink.body);
}

Result<Request> Rendezvous::sign_register(const nq::identity::Identity& identity) const {
  const std::string link = identity.fingerprint().uri();
  auto sig = identity.sign(register_statement(link, hour_of(impl_->options.clock->wall_ms())));
  if (!sig) return fail(Failure::Sign);
  json body = json::object();
  const auto dh = chat::auth::card_of(identity);
  if (!dh.signature.empty()) {
    body["dh_key"] = dh.key;
    body["dh_signature"] = dh.signature;
  }
  body["fingerprint"] = link;
  body["identity_key"] = identity.public_key();
  body["platform"] = kPlatform;
  const auto pq = chat::auth::pq_card_of(identity);
  if (!pq.key.empty() && !pq.signature.empty()) {
    body["pq_key"] = pq.key;
    body["pq_signature"] = pq.signature;
  }
  body["push_token"] = "";
  body["signature"] = *sig;
  Request r;
  r.op = "register";
  r.post = true;
  r.body = compact(body);
  return r;
}

namespace {
Result<Request> sign_collecting(const nq::identity::Identity& identity, const Options& options,
                                std::string op, Milliseconds timeout) {
  const std::string link = identity.fingerprint().uri();
  auto sig = identity.sign(collect_statement(link, hour_of(options.clock->wall_ms())));
  if (!sig) return fail(Failure::Sign);
  Request r;
  r.op = std::move(op);
  r.query = {{"fingerprint", link}, {"signature", *sig}};
  r.timeout = timeout;
  return r;
}
}  // namespace

Result<Request> Rendezvous::sign_wait(const nq::identity::Identity& identity) const {
  return sign_collecting(identity, impl_->options, "wait", kWaitTimeout);
}
Result<Request> Rendezvous::sign_collect(const nq::identity::Identity& identity) const {
  return sign_collecting(identity, impl_->options, "collect", kRequestTimeout);
}

Result<void> Rendezvous::registered(const Request& req, std::stop_token stop) const {
  auto body = perform(req, stop);
  if (!body) return std::unexpected(body.error());
  auto parsed = read_json(*body);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

Result<std::vector<Envelope>> Rendezvous::envelopes(const Request& req,
                                                    std::stop_token stop) const {
  auto body = perform(req, stop, kMaxOffersAnswerBytes);
  if (!body) return std::unexpected(body.error());
  return read_offers(*body, base_);
}

Result<void> Rendezvous::register_identity(const nq::identity::Identity& identity) const {
  auto req = sign_register(identity);
  if (!req) return std::unexpected(req.error());
  return registered(*req);
}

Result<std::vector<Envelope>> Rendezvous::wait(const nq::identity::Identity& identity,
                                               std::stop_token stop) const {
  auto req = sign_wait(identity);
  if (!req) return std::unexpected(req.error());
  return envelopes(*req, stop);
}

Result<std::vector<Envelope>> Rendezvous::collect(const nq::identity::Identity& identity) const {
  auto req = sign_collect(identity);
  if (!req) return std::unexpected(req.error());
  return envelopes(*req);
}

Result<Directory> Rendezvous::lookup(std::string_view fingerprint) const {
  Request r;
  r.op = "lookup";
  r.query = {{"fingerprint", std::string(fingerprint)}};
  auto body = perform(r);
  if (!body) return std::unexpected(body.error());
  auto parsed = read_json(*body);
  if (!parsed) return std::unexpected(parsed.error());
  return read_directory(*parsed);
}

namespace {

// Printable ASCII that JSON keeps as it is.
bool plain_json_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; });
}

}  // namespace

std::string offer_body(std::string_view to, std::string_view from, std::string_view payload,
                       bool quiet, std::string_view kind, std::optional<std::string_view> push) {
  const bool plain = plain_json_text(to) && plain_json_text(from) && plain_json_text(payload) &&
                     plain_json_text(kind) && (!push || plain_json_text(*push));
  if (!plain) {
    json body = json::object();
    body["from"] = from;
    body["kind"] = kind;
    body["payload"] = payload;
    if (push) body["push"] = *push;
    body["quiet"] = quiet;
    body["to"] = to;
    return compact(body);
  }
  // The members in compact()'s order, without building a tree of a kilobytes-long payload.
  std::string out;
  out.reserve(payload.size() + from.size() + to.size() + kind.size() + (push ? push->size() : 0) +
              64);
  const auto member = [&](std::string_view name, std::string_view value) {
    out += out.empty() ? "{\"" : ",\"";
    out += name;
    out += "\":\"";
    out += value;
    out += '"';
  };
  member("from", from);
  member("kind", kind);
  member("payload", payload);
  if (push) member("push", *push);
  out += quiet ? ",\"quiet\":true" : ",\"quiet\":false";
  member("to", to);
  out += '}';
  return out;
}

Result<void> Rendezvous::send(std::string_view to, std::string_view from, std::string_view payload,
                              bool quiet, std::string_view kind,
                              std::optional<std::string_view> push) const {
  Request r;
  r.op = "offer";
  r.post = true;
  r.body = offer_body(to, from, payload, quiet, kind, push);
  auto answer = perform(r);
  if (!answer) return std::unexpected(answer.error());
  auto parsed = read_json(*answer);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

Result<IceServers> Rendezvous::ice_servers() const {
  Request r;
  r.op = "ice";
  auto body = perform(r);
  if (!body) return std::unexpected(body.error());
  auto parsed = read_json(*body);
  if (!parsed) return std::unexpected(parsed.error());
  return read_ice(*parsed);
}

Result<std::string> Rendezvous::fleet() const {
  Request r;
  r.op = "fleet";
  r.accept_json = false;
  return perform(r);
}

Milliseconds WaitGap::pause() const {
  if (!last_) return Milliseconds::zero();
  const auto elapsed = clock_->now() - *last_;
  if (elapsed >= minimum_) return Milliseconds::zero();
  return std::chrono::ceil<Milliseconds>(minimum_ - elapsed);
}

}  // namespace quindrel::rendezvous
