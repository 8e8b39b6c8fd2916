// The relay's "offer" posts made by libcurl alone, the yardstick the messenger and carrier
// benchmarks hold their sends against: the same pinned TLS, headers and bodies, in waves on
// one multi handle whose easy handles are reused, so that connections stay open.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quindrel/rendezvous/rendezvous.h"
#include "quindrel/tls/tls.h"

namespace nq::bench {

class CurlOffers {
 public:
  // `pin` is the server's, `url` its "offer" address; `wave` posts go at once.
  CurlOffers(const std::string& pin, std::string url, size_t wave)
      : pinned_(pin), url_(std::move(url)), agent_(quindrel::rendezvous::kUserAgent), easy_(wave) {
    quindrel::tls::install_provider();
    for (const char* h : {"Accept: application/json", "Content-Type: application/json", "Expect:"})
      headers_ = curl_slist_append(headers_, h);
    multi_ = curl_multi_init();
    for (CURL*& c : easy_) {
      c = curl_easy_init();
      curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 15'000L);
      curl_easy_setopt(c, CURLOPT_USERAGENT, agent_.c_str());
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &quindrel::tls::curl_pin_context);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &pinned_);
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    }
  }
  ~CurlOffers() {
    for (CURL* c : easy_) curl_easy_cleanup(c);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }
  CurlOffers(const CurlOffers&) = delete;
  CurlOffers& operator=(const CurlOffers&) = delete;

  // Every body posted; false when one was not accepted.
  bool post(const std::vector<std::string>& bodies) {
    bool ok = true;
    const size_t wave = easy_.size();
    for (size_t s = 0; s < bodies.size() && ok; s += wave) {
      const size_t count = std::min(wave, bodies.size() - s);
      for (size_t i = 0; i < count; ++i) {
        const std::string& body = bodies[s + i];
        curl_easy_setopt(easy_[i], CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy_[i], CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body.size()));
        curl_multi_add_handle(multi_, easy_[i]);
      }
      for (int running = 1; running > 0;) {
        curl_multi_perform(multi_, &running);
        if (running > 0) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      }
      for (size_t i = 0; i < count; ++i) {
        long status = 0, connects = 0;
        curl_easy_getinfo(easy_[i], CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(easy_[i], CURLINFO_NUM_CONNECTS, &connects);
        connects_ += connects;
        curl_multi_remove_handle(multi_, easy_[i]);
        ok = ok && status == 200;
      }
    }
    return ok;
  }
  // New connections the posts have opened so far.
  long connects() const { return connects_; }

 private:
  static size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

  const quindrel::tls::Pinned pinned_;
  const std::string url_;
  const std::string agent_;
  curl_slist* headers_ = nullptr;
  CURLM* multi_ = nullptr;
  std::vector<CURL*> easy_;
  long connects_ = 0;
};

}  // namespace nq::bench
