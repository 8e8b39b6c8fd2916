// The TXT properties of the mDNS instance peers publish on the local network, their
// reader, and the merge of mDNS peers into beacon peers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nq/discovery.h"
#include "nq/identity.h"

namespace quindrel::lan_txt {

inline constexpr const char* kServiceType = "_pomvarelle._udp";
inline constexpr const char* kInstancePrefix = "Quindrel-";
inline constexpr const char* kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr size_t kCodeLength = 52;
// A TXT record of a DNS answer holds at most 65,535 bytes.
inline constexpr size_t kMaxRecord = 65535;

using Properties = std::vector<std::pair<std::string, std::string>>;

struct Record {
  nq::identity::Fingerprint fingerprint;
  uint16_t data_port = 0;
  uint16_t call_port = 0;  // 0: not offered for calls
};

// "Quindrel-" and the code's first 8 characters.
std::string instance_name(const std::string& own_code);
// v, fp, dp, cp in this order.
Properties txt(const std::string& own_code, uint16_t data_port, uint16_t call_port);

// TXT wire form (length-prefixed strings) into key/value pairs: a string without "=" is a
// key with an empty value; an empty string is skipped; a later duplicate key is dropped.
// None when a length runs past the end or the record is over kMaxRecord.
std::optional<Properties> properties_of(std::span<const uint8_t> wire);

// Validates a peer's properties; none when a required one is missing or wrong, or the
// record is our own.
std::optional<Record> read(const Properties& properties, const nq::identity::Fingerprint& own);

// Beacon peers first, in their order; an mDNS peer of the same fingerprint only fills in a
// missing data port when it names the same host, or takes the place of a beacon entry
// without a call port; others are appended. An address never goes with another source's
// port.
std::vector<nq::discovery::Peer> merge(const std::vector<nq::discovery::Peer>& beacon,
                                       const std::vector<nq::discovery::Peer>& mdns);

}  // namespace quindrel::lan_txt
