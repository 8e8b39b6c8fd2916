/*
 * Signs and sends requests to one rendezvous server through libcurl and turns each answer into
 * text, parsed values or a Failure. A signing method only builds a Request; perform then borrows
 * an easy handle, set_up and set_exchange fill it, and outcome reads the result before the handle
 * goes back. Waves of offers take the same two set-up steps but run on a borrowed crew under one
 * multi handle. Client settings are fixed in make, and the pools of idle handles and crews are
 * shared between threads under idle_mu. Handles keep raw pointers into Impl and into the Exchange
 * of their transfer, so both must stay in place while a transfer runs.
 */
#include "quindrel/rendezvous/rendezvous.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "quindrel/chat/auth/auth.h"
#include "quindrel/rendezvous/labels.h"
#include "quindrel/tls/tls.h"

namespace quindrel::rendezvous {
namespace {

using nlohmann::json;

// Changes only A to Z and ignores the locale, so the signed text is the same on every machine.
// Bytes of 0x80 and above pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// curl_global_init must not run twice at the same time, and several threads may make clients at
// once, so the first caller runs it while the others wait.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Removes every occurrence of `what` from `text`.
void erase_all(std::string& text, const std::string& what) {
  // An empty text is found at position 0 every time and erasing it changes nothing, so the loop
  // below would not end.
  if (what.empty()) return;
  // Each search starts again from the front, so a match formed by a removal goes too: taking "ab"
  // out of "aabb" leaves "ab", then nothing.
  for (size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
}

// Passed to on_body as its user pointer. The two flags record why on_body stopped a transfer,
// because curl reports both cases as the same write error; outcome reads them to tell the cases
// apart.
struct Sink {
  CURL* easy = nullptr;
  std::string body;
  bool too_large = false;
  bool refused_status = false;
  size_t max_body = kMaxAnswerBytes;
};

// What one request's transfer writes into while it runs: its answer, curl's error text and
// the stop token its progress callback reads. Stays in place until the transfer ends.
struct Exchange {
  Sink sink;
  // curl requires a buffer of at least CURL_ERROR_SIZE bytes here. It starts empty, and outcome
  // takes an empty one to mean that curl left no text.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::stop_token stop;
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
    // Returning fewer bytes than were handed over makes curl end the transfer with a write error.
    return 0;
  }
  // A length declared over the bound is refused at once, not read to the bound first.
  curl_off_t declared = -1;
  // The declared length is asked for only until something is stored. It stays -1 when the server
  // declares none, and then only the running total below limits the body.
  if (sink->body.empty())
    curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  // A body of exactly max_body bytes still passes. With a bound of 1,048,576 and 1,048,000 bytes
  // stored, a chunk of 576 is kept and one of 577 is refused.
  if (declared > static_cast<curl_off_t>(sink->max_body) ||
      sink->body.size() + len > sink->max_body) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

// A nonzero return makes curl abort the transfer. A stop request is therefore noticed the next
// time curl calls this, not at the instant it is made.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::stop_token*>(user);
  return stop->stop_requested() ? 1 : 0;
}

}  // namespace

// Rounds down, so a signature's hour changes on the full hour: 7,199,999 ms is 7,199 s and gives
// hour 1, while 7,200,000 ms gives hour 2.
int64_t hour_of(int64_t wall_ms) { return wall_ms < 0 ? 0 : wall_ms / 1000 / 3600; }

// Two colons stand before the hour here and one in the collect statement. For link "AB" and hour 5
// the text is "nq-rendezvous-register:ab::5"; a change of a single byte makes the signature fail
// on the server.
std::string register_statement(std::string_view link, int64_t hour) {
  return std::string(kRegisterLabel) + ascii_lower(link) + "::" + std::to_string(hour);
}
// Used for both "wait" and "collect" requests. For link "AB" and hour 5 the text is
// "nq-rendezvous-collect:ab:5".
std::string collect_statement(std::string_view link, int64_t hour) {
  return std::string(kCollectLabel) + ascii_lower(link) + ":" + std::to_string(hour);
}

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The worst case is three characters for each input byte, so the text never has to grow while it
  // is built.
  out.reserve(value.size() * 3);
  // The bytes are read as unsigned so that one of 0x80 or more gives an index from 8 to 15 into
  // kHex; a signed char could give a negative one.
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high half comes first: "+" is 0x2B, so c >> 4 gives "2" and c & 15 gives "B", making
      // "%2B".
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
  // One mutex for each kind of data curl may lock, indexed by the curl_lock_data value that curl
  // passes to lock and unlock.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The header lists of every request, made once, by [post][accept_json]. "Accept:" with no
  // value keeps curl's own "*/*" off the wire.
  curl_slist* headers[2][2] = {};

  // Handles between requests, each with its open connection: curl does not support one
  // connection cache shared by threads at once, so connections stay with their handle and
  // a request takes a whole idle handle.
  static constexpr size_t kMostIdle = 8;
  // Guards both idle and idle_crews. It is held only to move an entry in or out, never while a
  // handle is made, used or closed.
  std::mutex idle_mu;
  std::vector<CURL*> idle;

  // Offers posted at once: one multi handle drives a wave's transfers from the caller's
  // thread, and its easy handles keep their set-up between waves, the connections staying
  // in the multi's cache. A wave takes a whole idle crew; at most kMostIdleCrews are kept.
  struct Crew {
    CURLM* multi = nullptr;
    std::vector<CURL*> easy;
  };
  static constexpr size_t kMostIdleCrews = 2;
  std::vector<Crew> idle_crews;  // under idle_mu

  // Hands out the handle given back last, whose connection is the likeliest to be open still. The
  // caller owns it until give_back; it is null when curl cannot make one.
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
      // When nine requests end together, eight handles are kept and the ninth is closed below,
      // outside the lock, together with its connection.
      if (idle.size() < kMostIdle) {
        idle.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }

  // An idle crew, or a new one without handles; no multi when none can be made.
  Crew take_crew() {
    {
      std::lock_guard l(idle_mu);
      if (!idle_crews.empty()) {
        Crew c = std::move(idle_crews.back());
        idle_crews.pop_back();
        return c;
      }
    }
    Crew c;
    c.multi = curl_multi_init();
    if (c.multi) curl_multi_setopt(c.multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kMostIdle));
    return c;
  }
  // Unlike a single handle, a crew's handles are not reset: perform_offers calls set_up only for
  // handles it has just made, so a reset here would lose their address, TLS and proxy options.
  void give_back(Crew c) {
    {
      std::lock_guard l(idle_mu);
      if (idle_crews.size() < kMostIdleCrews) {
        idle_crews.push_back(std::move(c));
        return;
      }
    }
    drop(c);
  }
  // The easy handles must already be out of the multi. The crew is left empty, so dropping it
  // again does nothing.
  static void drop(Crew& c) {
    for (CURL* e : c.easy) curl_easy_cleanup(e);
    if (c.multi) curl_multi_cleanup(c.multi);
    c = {};
  }

  // Everything of a request but its exchange: address, method, headers, time-outs, TLS and
  // proxy. Kept by a handle until it is reset.
  void set_up(CURL* c, const std::string& target, const Request& req) {
    const long timeout_ms = static_cast<long>(req.timeout.count());
    curl_easy_setopt(c, CURLOPT_SHARE, share);
    // curl copies this text, as it does the other string options here, so the caller's string may
    // go away. Post bodies and header lists are not copied.
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    // Connecting gets the smaller of the two limits: a wait of 35,000 ms may spend 10,000 on it, a
    // request of 5,000 ms at most 5,000.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     std::min<long>(timeout_ms, static_cast<long>(kConnectTimeout.count())));
    // The constant is a string_view and curl wants a terminated text, hence the temporary; curl
    // has copied it before the temporary is gone.
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // curl calls this only while CURLOPT_NOPROGRESS is 0. Without the pair a stop token would have
    // no effect on a running transfer.
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    // The two flags serve as indexes 0 and 1. curl keeps the pointer to the list, so the lists
    // belong to Impl and are freed after the handles.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers[req.post][req.accept_json]);
    if (req.post) curl_easy_setopt(c, CURLOPT_POST, 1L);

    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    if (pinned) {
      // The pin decides instead of the authorities; curl's separate name check is off.
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &tls::curl_pin_context);
      // Points into this Impl, which stays at one heap address and cleans up its idle handles
      // before its members go.
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &*pinned);
      // No authority is consulted, so none is loaded: reading the system bundle costs tens
      // of milliseconds on every handle's first connection.
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    } else {
      // The value 2 makes curl require that the certificate names the host in the address.
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    }

    // "" turns off every proxy of the environment; the no-proxy list likewise.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy_url.c_str());
    if (proxy_url.empty()) {
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    } else {
      curl_easy_setopt(c, CURLOPT_NOPROXY, "");
      if (!socks5) {
        // Makes curl open a CONNECT tunnel even for a plain http address, which it would otherwise
        // send to the proxy as an ordinary proxied request.
        curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
        curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      }
      // Credentials are set apart from the proxy address, so a ":" or "@" in a password needs no
      // escaping and cannot change how the address is parsed.
      if (!proxy_user.empty()) {
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy_user.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy_password.c_str());
      }
    }
  }

  // One transfer's own part: where its answer and error go, its stop, the body of a post
  // (read in place, so it outlives the transfer).
  static void set_exchange(CURL* c, const std::string* body, Exchange& x, std::stop_token stop,
                           size_t max_body) {
    // on_body needs the handle to ask for the status and the declared length while the transfer
    // still runs.
    x.sink.easy = c;
    x.sink.max_body = max_body;
    x.stop = std::move(stop);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, x.errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x.sink);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x.stop);
    // A null body leaves the request a GET. For a post the size is given outright, so curl does
    // not measure the text and a zero byte would not cut it short.
    if (body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
  }

  // The answer of a finished transfer: a 2xx body as text, or why not.
  static Result<std::string> outcome(CURL* c, CURLcode rc, bool pin_refused, const Exchange& x,
                                     const std::string& target, const std::string& base) {
    // Stays 0 when no response arrived, for example when the connection failed. The checks below
    // run from the most specific cause to the most general.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (x.sink.too_large)
      return fail(Failure::Unreadable,
                  "answer larger than " + std::to_string(x.sink.max_body) + " bytes");
    // A non-2xx status counts only if the transfer ended normally or on_body stopped it for that
    // status. Any other failure, such as a time-out midway, is reported as Unreachable instead.
    if (status > 0 && !success(status) && (rc == CURLE_OK || x.sink.refused_status))
      return status_error(static_cast<uint16_t>(std::clamp<long>(status, 0, 65535)));
    if (rc != CURLE_OK) {
      // Asked first, because a stop surfaces as a curl error too and would otherwise be reported
      // with curl's own text.
      if (x.stop.stop_requested()) return fail(Failure::Unreachable, "the request was cancelled");
      std::string text = pin_refused   ? std::string(tls::kPinMismatch)
                         : x.errbuf[0] ? std::string(x.errbuf)
                                       : std::string(curl_easy_strerror(rc));
      // The full address goes first because base is its beginning. Removing base first would leave
      // the path and query, with the fingerprint and signature, in the error text.
      erase_all(text, target);
      erase_all(text, base);
      return fail(Failure::Unreachable, std::move(text));
    }
    // Other refused statuses have returned above, so only a status of 0 or less can still fail
    // here.
    if (!success(status))
      return status_error(static_cast<uint16_t>(std::clamp<long>(status, 0, 65535)));
    return replace_invalid_utf8(x.sink.body);
  }

  // The access kind is ignored: readers and writers alike take the mutex exclusively. curl calls
  // unlock for the same kind of data when it is done.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  // The order matters. curl will not free a share while handles are attached to it, and a crew's
  // handles still point at the header lists, so handles go first, then the share, then the lists.
  // It also runs when make fails halfway, which is why unset members are allowed for.
  ~Impl() {
    for (Crew& c : idle_crews) drop(c);
    for (CURL* c : idle) curl_easy_cleanup(c);
    if (share) curl_share_cleanup(share);
    for (auto& by_accept : headers)
      for (curl_slist* l : by_accept) curl_slist_free_all(l);
  }
};

Rendezvous::Rendezvous(std::string base, std::unique_ptr<Impl> impl)
    : base_(std::move(base)), impl_(std::move(impl)) {}
// Defined here because Impl is complete only in this place, and the unique_ptr needs the full type
// to delete it.
Rendezvous::~Rendezvous() = default;

// Does all the set-up that can fail before any request is sent: proxy address, header lists and
// share. An early return destroys the partly filled Impl, which frees what was made so far.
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
    // With "socks5h" the proxy resolves the server's name; plain "socks5" would have curl look it
    // up locally.
    impl->proxy_url = std::string(proxy->socks5 ? "socks5h://" : "http://") +
                      (v6 ? "[" + proxy->host + "]" : proxy->host) + ":" +
                      std::to_string(proxy->port);
    // An empty user name means no credentials, whatever the password.
    if (!proxy->username.empty()) {
      impl->proxy_user = proxy->username;
      impl->proxy_password = proxy->password;
    }
    // Parsed only to check it, so that a bad address fails here once and not later in every
    // request. The flag lets the parser accept schemes that curl does not transfer with.
    CURLU* u = curl_url();
    const CURLUcode uc =
        u ? curl_url_set(u, CURLUPART_URL, impl->proxy_url.c_str(), CURLU_NON_SUPPORT_SCHEME)
          : CURLUE_OUT_OF_MEMORY;
    curl_url_cleanup(u);
    if (uc != CURLUE_OK)
      return fail(Failure::Unreachable,
                  std::string("the proxy address is refused: ") + curl_url_strerror(uc));
  }
  const auto list = [](std::initializer_list<const char*> lines) {
    curl_slist* l = nullptr;
    for (const char* line : lines) {
      // On failure curl returns null and leaves the old list as it was. Keeping the result in a
      // second variable means the lines so far can still be freed.
      curl_slist* more = curl_slist_append(l, line);
      if (!more) {
        curl_slist_free_all(l);
        return static_cast<curl_slist*>(nullptr);
      }
      l = more;
    }
    return l;
  };
  for (const bool post : {false, true})
    for (const bool json : {false, true}) {
      const char* accept = json ? "Accept: application/json" : "Accept:";
      auto*& l = impl->headers[post][json];
      // "Expect:" without a value stops curl from adding "Expect: 100-continue" to larger posts,
      // which would hold back the body until the server replies.
      l = post ? list({accept, "Content-Type: application/json", "Expect:"}) : list({accept});
      if (!l) return fail(Failure::Unreachable, "cannot make the request headers");
    }
  impl->share = curl_share_init();
  if (!impl->share) return fail(Failure::Unreachable, "cannot make the connection pool");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  // The raw pointer stays valid when the unique_ptr is moved into the Rendezvous, since the Impl
  // itself does not move.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  // Only resolved names are shared, so a new handle can skip a lookup that another has made. The
  // lock functions are set beforehand because handles on different threads use this cache.
  if (curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
    return fail(Failure::Unreachable, "cannot share the name cache");

  std::string base(url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Rendezvous>(new Rendezvous(std::move(base), std::move(impl)));
}

std::string Rendezvous::url(std::string_view op) const { return base_ + "/rtc/" + std::string(op); }

// Encodes names and values and keeps the order of the query: a lookup of "a+b" ends in
// "/rtc/lookup?fingerprint=a%2Bb".
std::string Rendezvous::target_of(const Request& req) const {
  std::string target = url(req.op);
  for (size_t i = 0; i < req.query.size(); ++i)
    target +=
        (i ? "&" : "?") + form_encode(req.query[i].first) + "=" + form_encode(req.query[i].second);
  return target;
}

Result<std::string> Rendezvous::perform(const Request& req, std::stop_token stop,
                                        size_t max_body) const {
  Impl& im = *impl_;
  // Returns the handle on every way out. Its destructor runs after the returned outcome has been
  // built, which matters because give_back resets the handle that outcome reads.
  struct Lent {
    Impl* impl;
    CURL* c;
    ~Lent() {
      if (c) impl->give_back(c);
    }
  } lent{&im, im.take()};
  if (!lent.c) return fail(Failure::Unreachable, "cannot start a request");
  CURL* c = lent.c;

  const std::string target = target_of(req);
  Exchange x;
  im.set_up(c, target, req);
  // curl reads the body straight from req, so the caller's Request must stay unchanged until this
  // call returns.
  Impl::set_exchange(c, req.post ? &req.body : nullptr, x, std::move(stop), max_body);
  // The value is read and dropped here, then read again after the transfer; only the second
  // reading counts as this request's pin result.
  tls::take_pin_mismatch();
  const CURLcode rc = curl_easy_perform(c);
  const bool pin_refused = tls::take_pin_mismatch();
  return Impl::outcome(c, rc, pin_refused, x, target, base_);
}

// Drives all posts from the calling thread and returns one result for each body, in the order of
// bodies, whatever order the answers arrive in.
std::vector<Result<std::string>> Rendezvous::perform_offers(
    std::span<const std::string> bodies, std::stop_token stop,
    const std::function<void()>& meanwhile) const {
  Impl& im = *impl_;
  const size_t n = bodies.size();
  std::vector<Result<std::string>> out;
  out.reserve(n);
  // An empty wave takes no crew and does not run meanwhile.
  if (n == 0) return out;
  // Every offer has the same address, headers and options: a crew's handle is set up once
  // as it is made, and each post sets only its exchange.
  Request offer;
  offer.op = "offer";
  offer.post = true;
  const std::string target = target_of(offer);
  Impl::Crew crew = im.take_crew();
  // Tops the crew up to the size of the wave: one with three handles gets two more for five
  // offers, while a wave of two uses just the first two.
  while (crew.multi && crew.easy.size() < n) {
    CURL* e = curl_easy_init();
    if (!e) break;
    im.set_up(e, target, offer);
    crew.easy.push_back(e);
  }
  // The wave goes out whole or not at all: if a handle is lacking, nothing is sent and each offer
  // gets the same error.
  if (!crew.multi || crew.easy.size() < n) {
    Impl::drop(crew);
    for (size_t i = 0; i < n; ++i)
      out.push_back(fail(Failure::Unreachable, "cannot start a request"));
    return out;
  }
  // An array of fixed size, because each handle holds addresses inside its Exchange and growing a
  // container would move them.
  const auto exchanges = std::make_unique<Exchange[]>(n);
  // The starting value stays for a transfer that never reports an end, so outcome treats it as
  // failed and not as an empty success.
  std::vector<CURLcode> rc(n, CURLE_FAILED_INIT);
  bool broken = false;
  // Counts the handles that really joined the multi. The result matching and the removal below go
  // only this far.
  size_t added = 0;
  for (; added < n; ++added) {
    CURL* c = crew.easy[added];
    Impl::set_exchange(c, &bodies[added], exchanges[added], stop, kMaxAnswerBytes);
    if (curl_multi_add_handle(crew.multi, c) != CURLM_OK) {
      broken = true;
      break;
    }
  }
  tls::take_pin_mismatch();
  bool waited = !meanwhile;
  // running starts at 1 so that curl_multi_perform is called at least once; curl then sets it to
  // the number of unfinished transfers.
  for (int running = 1; running > 0 && !broken;) {
    if (curl_multi_perform(crew.multi, &running) != CURLM_OK) {
      broken = true;
    } else if (!waited) {
      // The first perform wrote the requests; the caller works until the answers come.
      waited = true;
      try {
        meanwhile();
      } catch (...) {
      }
    } else if (running > 0 &&
               curl_multi_poll(crew.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      // The poll above sleeps until a socket is ready or curl has a timer due, at most 1,000 ms,
      // so the loop does not spin. An error from it ends the whole wave.
      broken = true;
    }
  }
  const bool pin_refused = tls::take_pin_mismatch();
  int left = 0;
  // Messages arrive in the order the transfers end, so each is matched to its offer by its handle.
  while (CURLMsg* m = curl_multi_info_read(crew.multi, &left))
    if (m->msg == CURLMSG_DONE)
      for (size_t i = 0; i < added; ++i)
        if (crew.easy[i] == m->easy_handle) rc[i] = m->data.result;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(Impl::outcome(crew.easy[i], rc[i], pin_refused, exchanges[i], target, base_));
    // A handle must leave the multi before it can join the next wave or be cleaned up.
    if (i < added) curl_multi_remove_handle(crew.multi, crew.easy[i]);
  }
  // After an error from the multi its state is not relied on again: the crew is closed with its
  // connections, and a later wave makes a new one.
  if (broken)
    Impl::drop(crew);
  else
    im.give_back(std::move(crew));
  return out;
}

// Signs the lower-cased link with the current hour, but sends the link in the body as rendered.
// The hour is fixed at signing, so a request kept for long still carries the old one.
Result<Request> Rendezvous::sign_register(const nq::identity::Identity& identity) const {
  const std::string link = identity.fingerprint().uri();
  auto sig = identity.sign(register_statement(link, hour_of(impl_->options.clock->wall_ms())));
  if (!sig) return fail(Failure::Sign);
  json body = json::object();
  const auto dh = chat::auth::card_of(identity);
  // The two cards are optional: key and signature are added together or both left out, so the
  // server does not get one without the other.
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
// Shared by "wait" and "collect", which sign the same statement and differ in operation and
// time-out. The signature travels in the query, where target_of escapes it.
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

// The wait gets 35,000 ms instead of the usual 15,000 because the server may hold the request open
// until an offer comes.
Result<Request> Rendezvous::sign_wait(const nq::identity::Identity& identity) const {
  return sign_collecting(identity, impl_->options, "wait", kWaitTimeout);
}
Result<Request> Rendezvous::sign_collect(const nq::identity::Identity& identity) const {
  return sign_collecting(identity, impl_->options, "collect", kRequestTimeout);
}

// Any JSON answer with a 2xx status counts as success and its content is dropped; a 2xx body that
// is not JSON is an error.
Result<void> Rendezvous::registered(const Request& req, std::stop_token stop) const {
  auto body = perform(req, stop);
  if (!body) return std::unexpected(body.error());
  auto parsed = read_json(*body);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

Result<std::vector<Envelope>> Rendezvous::envelopes(const Request& req,
                                                    std::stop_token stop) const {
  // Raises the bound from 1 MiB to 64 MiB, since an answer refused for its size could not be
  // fetched again.
  auto body = perform(req, stop, kMaxOffersAnswerBytes);
  if (!body) return std::unexpected(body.error());
  return read_offers(*body, base_);
}

Result<void> Rendezvous::register_identity(const nq::identity::Identity& identity) const {
  auto req = sign_register(identity);
  if (!req) return std::unexpected(req.error());
  return registered(*req);
}

// Signs and sends in one go, so the identity is in use only for the first step while the call
// itself may last as long as the long poll.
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

// Needs no identity and signs nothing. The fingerprint is not lower-cased here, unlike in the
// signed statements.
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

bool plain_json_byte(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

// Printable ASCII that JSON keeps as it is. A payload is kilobytes, so eight bytes are looked
// at a time: whether any is below 0x20, above 0x7E, a quote or a backslash (each test exact for
// "any": a borrow or carry between bytes starts only at a byte that fails anyway).
bool plain_json_text(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Sets a byte's high bit if that byte is zero: 0x00 - 1 gives 0xFF, and ~0x00 keeps the bit.
  // Comparing with a character is done by XOR first, which turns equal bytes into zero.
  const auto zero_in = [](uint64_t v) { return (v - kOnes) & ~v; };
  uint64_t bad = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t v;
    // memcpy allows a start at any alignment. The byte order does not matter, as the question is
    // only whether some byte fails.
    std::memcpy(&v, s.data() + i, sizeof v);
    // The high bit of each byte is the verdict. 0x1F - 0x20 wraps to 0xFF and fails; 0x7F + 1
    // gives 0x80 and fails; for "A", 0x41 - 0x20 is 0x21, which masked with ~0x41 leaves 0x20,
    // high bit clear, so it passes.
    bad |= ((v - kOnes * 0x20) & ~v) | ((v + kOnes) | v) | zero_in(v ^ (kOnes * '"')) |
           zero_in(v ^ (kOnes * '\\'));
  }
  if (bad & kHigh) return false;
  // Checks the last zero to seven bytes singly: a text of 20 bytes takes two words and four single
  // bytes. An empty text passes.
  for (; i < s.size(); ++i)
    if (!plain_json_byte(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

}  // namespace

std::string offer_body(std::string_view to, std::string_view from, std::string_view payload,
                       bool quiet, std::string_view kind, std::optional<std::string_view> push) {
  // One text that needs escaping sends the whole body down the tree path. Both paths must give the
  // same bytes, so a new member has to be added to both, in sorted place.
  const bool plain = plain_json_text(to) && plain_json_text(from) && plain_json_text(payload) &&
                     plain_json_text(kind) && (!push || plain_json_text(*push));
  if (!plain) {
    json body = json::object();
    body["from"] = from;
    body["kind"] = kind;
    body["payload"] = payload;
    // Without a value the member is left out; an empty text is still sent, as "push":"".
    if (push) body["push"] = *push;
    body["quiet"] = quiet;
    body["to"] = to;
    return compact(body);
  }
  // The members in compact()'s order, without building a tree of a kilobytes-long payload.
  std::string out;
  out.reserve(payload.size() + from.size() + to.size() + kind.size() + (push ? push->size() : 0) +
              64);
  // Writes the value without escaping, which is right only for texts that passed plain_json_text.
  // An empty out marks the first member, which opens the object instead of adding a comma.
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
  // A bare true or false, so it cannot go through member. It stands between "push" and "to" to
  // keep the sorted order.
  out += quiet ? ",\"quiet\":true" : ",\"quiet\":false";
  member("to", to);
  out += '}';
  return out;
}

namespace {
// An offer's answer: taken when the server answered with JSON, else why not.
Result<void> offer_taken(Result<std::string> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto parsed = read_json(*answer);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return {};
}
}  // namespace

Result<void> Rendezvous::send(std::string_view to, std::string_view from, std::string_view payload,
                              bool quiet, std::string_view kind,
                              std::optional<std::string_view> push) const {
  Request r;
  r.op = "offer";
  r.post = true;
  r.body = offer_body(to, from, payload, quiet, kind, push);
  return offer_taken(perform(r));
}

// bodies owns the texts that curl reads in place, so it must live until perform_offers returns.
// Answers match the offers by position, and one failed offer does not change the results of the
// others.
std::vector<Result<void>> Rendezvous::send_all(std::span<const Offer> offers,
                                               std::stop_token stop,
                                               const std::function<void()>& meanwhile) const {
  std::vector<std::string> bodies;
  bodies.reserve(offers.size());
  for (const Offer& o : offers)
    bodies.push_back(offer_body(o.to, o.from, o.payload, o.quiet, o.kind, o.push));
  auto answers = perform_offers(bodies, std::move(stop), meanwhile);
  std::vector<Result<void>> out;
  out.reserve(answers.size());
  for (auto& answer : answers) out.push_back(offer_taken(std::move(answer)));
  return out;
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
  // Selects the header list that drops Accept altogether. The body is returned without being
  // parsed as JSON, so the caller gets the text to check.
  r.accept_json = false;
  return perform(r);
}

Milliseconds WaitGap::pause() const {
  if (!last_) return Milliseconds::zero();
  const auto elapsed = clock_->now() - *last_;
  if (elapsed >= minimum_) return Milliseconds::zero();
  // Rounds up, so the pause never ends before the gap is full: with a minimum of 250 ms and 149.6
  // ms gone, the remaining 100.4 becomes 101 ms.
  return std::chrono::ceil<Milliseconds>(minimum_ - elapsed);
}

}  // namespace quindrel::rendezvous
