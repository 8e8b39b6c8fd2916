/*
 * Puts a move-only C++ owner around a native nq_discovery handle: start makes the handle, poll
 * drives it, and peers copies the list out record by record. Native status codes become Result
 * errors, while a record that cannot be read becomes nullopt for build_list.
 */
#include "nq/discovery.h"

#include <cstring>
#include <optional>

#include "native/api/nq.h"
#include "nq/text.h"

namespace nq::discovery {

uint16_t standard_port() { return NQ_DISCOVERY_PORT; }

std::string Peer::host() const {
  // The last colon is the one before the port, so "[fe80::1]:7788" gives "[fe80::1]". An IPv6
  // address must therefore carry a port, or its own last group is cut off.
  const auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

Result<Discovery> Discovery::start(const nq::identity::Fingerprint& own, uint16_t announced_port,
                                   uint16_t discovery_port) {
  nq_discovery* h = nullptr;
  if (auto rc = nq_discovery_start(own.bytes().data(), announced_port, discovery_port, &h); rc != 0)
    return nq::error::fail(rc);
  return Discovery(h);
}

Discovery& Discovery::operator=(Discovery&& other) noexcept {
  if (this != &other) {
    // The old handle goes first, as nothing else refers to it; the self-check above keeps an
    // object from freeing the handle it is about to keep.
    nq_discovery_free(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

Discovery::~Discovery() { nq_discovery_free(handle_); }

Result<uint32_t> Discovery::poll() {
  auto n = nq::error::check_value(nq_discovery_poll(handle_));
  if (!n) return std::unexpected(n.error());
  return static_cast<uint32_t>(*n);
}

std::vector<Peer> Discovery::peers() const {
  return nq::text::build_list<Peer>(
      [this] { return nq_discovery_peer_count(handle_); },
      [this](int32_t i) -> std::optional<Peer> {
        nq_discovery_peer rec{};
        if (nq_discovery_peer_at(handle_, i, &rec) != 0) return std::nullopt;
        std::array<uint8_t, 32> fp{};
        std::memcpy(fp.data(), rec.fingerprint, fp.size());
        // Forces a terminator into the last byte, so the text read below ends inside the array.
        rec.address[sizeof(rec.address) - 1] = '\0';
        // The data port comes from a second call with the same index; a negative status or a value
        // above 65535 is stored as 0.
        const int32_t data_port = nq_discovery_peer_data_port(handle_, i);
        return Peer{
            nq::text::from_utf8_lossy(rec.address), nq::identity::Fingerprint(fp), rec.last_seen_ms,
            rec.port,
            data_port < 0 || data_port > 0xFFFF ? uint16_t{0} : static_cast<uint16_t>(data_port)};
      });
}

void Discovery::set_data_port(uint16_t port) { nq_discovery_set_data_port(handle_, port); }

}  // namespace nq::discovery
