// The flat TLS provider: the application's callbacks become the TURN links' TLS connector.
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "native/api/nq.h"
#include "native/ice/turn_link.h"

namespace {

// One connection opened by the provider; closed through it exactly once.
class ProvidedTlsStream final : public nq::ice::TlsStream {
 public:
  // Copies the callback record, so the stream keeps using the provider that opened it even after
  // another one is installed. The stream owns the handle from here on.
  ProvidedTlsStream(const nq_tls_provider& provider, void* handle)
      : provider_(provider), handle_(handle) {}
  ~ProvidedTlsStream() override { close(); }

  bool send_all(const uint8_t* data, size_t length) override {
    if (handle_ == nullptr) return false;
    // The callback takes an int32_t length, so a size that the cast would change is refused before
    // the provider sees it.
    if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
    return provider_.send(provider_.user, handle_, data, static_cast<int32_t>(length)) != 0;
  }

  int recv_exact(uint8_t* buf, size_t length, int timeout_ms) override {
    if (handle_ == nullptr || provider_.recv == nullptr) return -1;
    if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return -1;
    const int32_t r =
        provider_.recv(provider_.user, handle_, buf, static_cast<int32_t>(length), timeout_ms);
    // Folds the provider's result into three values: 5 becomes 1, 0 stays 0, -9 becomes -1. A
    // positive result is taken to mean that all the requested bytes arrived.
    return r > 0 ? 1 : (r == 0 ? 0 : -1);
  }

  void close() override {
    if (handle_ == nullptr) return;
    void* handle = handle_;
    // Cleared before the callback runs, so a second close, or the destructor after an explicit
    // close, returns early.
    handle_ = nullptr;
    if (provider_.close != nullptr) provider_.close(provider_.user, handle);
  }

 private:
  nq_tls_provider provider_;
  void* handle_;
};

}  // namespace

extern "C" int32_t nq_set_tls_provider(const nq_tls_provider* provider) {
  try {
    if (provider == nullptr) {
      nq::ice::set_tls_connector({});
      return NQ_OK;
    }
    // Only close may be null. Returning here leaves the connector installed earlier in place.
    if (provider->connect == nullptr || provider->send == nullptr || provider->recv == nullptr)
      return NQ_ERR_INVALID_ARGUMENT;
    // The lambda keeps this copy, so the caller's struct need only last for this call. What user
    // points to must outlive the connector and every stream opened through it.
    const nq_tls_provider record = *provider;
    nq::ice::set_tls_connector([record](const std::string& host, uint16_t port, int timeout_ms,
                                        const nq::net::ProxyConfig& proxy,
                                        std::string& err) -> std::unique_ptr<nq::ice::TlsStream> {
      // Http or Socks5 without a host counts as no proxy and goes across as kind 0. Host, port and
      // credentials are passed regardless, so the callback must decide by the kind.
      const bool use_proxy =
          (proxy.kind == nq::net::ProxyKind::Http || proxy.kind == nq::net::ProxyKind::Socks5) &&
          !proxy.host.empty();
      void* handle =
          record.connect(record.user, host.c_str(), port, timeout_ms,
                         use_proxy ? static_cast<int32_t>(proxy.kind) : 0, proxy.host.c_str(),
                         proxy.port, proxy.user.c_str(), proxy.password.c_str());
      if (handle == nullptr) {
        err = "the platform could not open a TLS connection";
        return nullptr;
      }
      // A throwing new would leave the open handle without an owner. With nothrow a failure gives
      // null, and the handle can still be closed below.
      std::unique_ptr<nq::ice::TlsStream> stream(new (std::nothrow)
                                                     ProvidedTlsStream(record, handle));
      if (!stream && record.close != nullptr) record.close(record.user, handle);
      return stream;
    });
    return NQ_OK;
  } catch (...) {
    return NQ_ERR_OUT_OF_MEMORY;
  }
}

extern "C" int32_t nq_tls_available(void) {
  try {
    return nq::ice::tls_available() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}
