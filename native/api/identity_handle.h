// What an nq_identity handle holds, for the flat functions that take one.
#pragma once

#include "native/api/identity_keys.h"
#include "native/api/nq.h"
#include "native/id/fingerprint.h"

// Thread model: that of IdentityKeys; the fingerprint is set with the key and only read.
struct nq_identity : nq::api::IdentityKeys {
  // Computed once, when the handle is made.
  nq::id::Fingerprint fingerprint;
};
