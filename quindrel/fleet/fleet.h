// The signed server list: reading and verifying it, the floor, merging and ordering.
// Thread model: pure functions, any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quindrel/fleet/endpoint.h"
#include "quindrel/fleet/error.h"

namespace quindrel::fleet {

// The two members of a signed envelope, decoded.
struct Envelope {
  std::string manifest;   // the manifest's JSON text (valid UTF-8, no NUL)
  std::string signature;  // the signature's base64 text, as it stood
};

// Reads the envelope's JSON object; other members are ignored.
[[nodiscard]] Result<Envelope> read_envelope(std::string_view text);
// Reads a manifest's JSON text; bad entries are skipped, a bad version or no entry left
// rejects it.
[[nodiscard]] Result<Manifest> parse(std::string_view text);
// The manifest of a signed envelope, when the RSA-2048 signature (PKCS #1 v1.5, SHA-256)
// over the manifest text holds under `public_key` (base64 SubjectPublicKeyInfo).
[[nodiscard]] Result<Manifest> verify(std::string_view envelope, std::string_view public_key);

// The list's own entries in order, then each floor endpoint whose URL it does not list.
std::vector<Endpoint> endpoints_over(const std::optional<Manifest>& manifest,
                                     const std::vector<Endpoint>& floor);
// The same over the built-in floor.
std::vector<Endpoint> endpoints(const std::optional<Manifest>& manifest);
// Stable order: recently failed last, then lower priority, then URL bytes.
std::vector<Endpoint> order(std::vector<Endpoint> list, const std::set<std::string>& failing);

}  // namespace quindrel::fleet
