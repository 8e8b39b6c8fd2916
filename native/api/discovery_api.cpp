// Flat functions of the LAN discovery family.
#include <cstring>
#include <new>
#include <vector>

#include "native/api/copy_out.h"
#include "native/api/nq.h"
#include "native/discovery/beacon.h"
#include "native/net/address.h"

using nq::api::guarded;

// The beacon holds the live peers and `snapshot` the list that indexes refer to; only
// nq_discovery_poll copies from one to the other.
struct nq_discovery {
  nq::discovery::Beacon beacon;
  // Taken at each poll, so indexed reads between two polls see one list.
  std::vector<nq::discovery::BeaconPeer> snapshot;
};

namespace {

// Both sizes come from the destination's arrays, so an address text too long for its field is cut
// and still ends in a NUL.
void fill(const nq::discovery::BeaconPeer& p, nq_discovery_peer* out) {
  std::memcpy(out->fingerprint, p.fingerprint.bytes.data(), sizeof(out->fingerprint));
  nq::api::copy_out(p.address.to_string(), out->address, sizeof(out->address));
  out->port = p.port;
  out->last_seen_ms = p.last_seen_ms;
}

// Tests against the snapshot, not the beacon, so it fits only functions that read the snapshot.
bool in_snapshot(const nq_discovery* d, int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < d->snapshot.size();
}

}  // namespace

// Starts announcing and listening. Both ports keep only their low 16 bits. If the beacon doesn't
// start, the handle is freed and `out` stays null.
extern "C" int32_t nq_discovery_start(const uint8_t* fp, int32_t announced_port,
                                      int32_t discovery_port, nq_discovery** out) {
  if (fp == nullptr || out == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (!nq::net::ensure_network()) return NQ_ERR_NETWORK;
  nq_discovery* d = new (std::nothrow) nq_discovery;
  if (d == nullptr) return NQ_ERR_OUT_OF_MEMORY;
  int32_t rc = guarded(NQ_ERR_NETWORK, [&] {
    nq::id::Fingerprint own;
    std::memcpy(own.bytes.data(), fp, own.bytes.size());
    std::string error;  // the status says enough; the text stays here
    return d->beacon.start(own, static_cast<uint16_t>(announced_port),
                           static_cast<uint16_t>(discovery_port), error)
               ? NQ_OK
               : NQ_ERR_NETWORK;
  });
  if (rc != NQ_OK) {
    delete d;
    return rc;
  }
  *out = d;
  return NQ_OK;
}

// Returns what this poll accepted, not how many peers are known; the snapshot is replaced even
// when that is 0. If polling throws, the earlier snapshot stays.
extern "C" int32_t nq_discovery_poll(nq_discovery* discovery) {
  if (discovery == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_NETWORK, [&] {
    const uint32_t accepted = discovery->beacon.poll();
    discovery->snapshot = discovery->beacon.peers();
    return static_cast<int32_t>(accepted);
  });
}

// 0 until the first poll. Indexes below this count stay valid until the next poll.
extern "C" int32_t nq_discovery_peer_count(const nq_discovery* discovery) {
  if (discovery == nullptr) return -1;
  return static_cast<int32_t>(discovery->snapshot.size());
}

extern "C" int32_t nq_discovery_peer_at(const nq_discovery* discovery, int32_t index,
                                        nq_discovery_peer* out) {
  if (discovery == nullptr || out == nullptr || !in_snapshot(discovery, index))
    return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_INVALID_ARGUMENT, [&] {
    fill(discovery->snapshot[static_cast<size_t>(index)], out);
    return NQ_OK;
  });
}

// fill doesn't copy the data port into nq_discovery_peer, so it is read here with the same index.
extern "C" int32_t nq_discovery_peer_data_port(const nq_discovery* discovery, int32_t index) {
  if (discovery == nullptr || !in_snapshot(discovery, index)) return NQ_ERR_INVALID_ARGUMENT;
  return discovery->snapshot[static_cast<size_t>(index)].data_port;
}

extern "C" int32_t nq_discovery_set_data_port(nq_discovery* discovery, int32_t port) {
  if (discovery == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  discovery->beacon.set_data_port(static_cast<uint16_t>(port));
  return NQ_OK;
}

// Searches the beacon rather than the snapshot, so its answer may differ from the indexed list.
// `out` is written only when a peer is found.
extern "C" int32_t nq_discovery_find(const nq_discovery* discovery, const char* prefix,
                                     nq_discovery_peer* out) {
  if (discovery == nullptr || prefix == nullptr || out == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_INVALID_ARGUMENT, [&] {
    nq::discovery::BeaconPeer p;
    if (!discovery->beacon.find_by_prefix(prefix, p)) return NQ_ERR_INVALID_ARGUMENT;
    fill(p, out);
    return NQ_OK;
  });
}

extern "C" void nq_discovery_free(nq_discovery* discovery) { delete discovery; }
