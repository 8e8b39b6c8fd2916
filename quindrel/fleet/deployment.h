// What the operator of the rendezvous servers decides: the key that signs the server list
// and the floor of servers that is always there. The built-in values live in
// deployment_values.h only; everything else takes a Deployment, so the core can be
// started with other values (every test does).
#pragma once

#include <string>
#include <vector>

#include "quindrel/fleet/endpoint.h"

namespace quindrel::fleet {

struct Deployment {
  // Base64 DER SubjectPublicKeyInfo of the RSA-2048 key that signs the list.
  std::string verification_key;
  // Always present, in this order, unless the signed list overrides one by URL.
  std::vector<Endpoint> floor;
};

// The operator's built-in values.
const Deployment& built_in();
// The built-in floor (three endpoints).
std::vector<Endpoint> floor();

}  // namespace quindrel::fleet
