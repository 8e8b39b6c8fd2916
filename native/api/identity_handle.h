// What an nq_identity handle holds, for the flat functions that take one.
#pragma once

#include "native/api/nq.h"
#include "native/crypto/rsa.h"
#include "native/id/fingerprint.h"

struct nq_identity {
  nq::crypto::RsaPrivateKey key;
  // Computed once, when the handle is made.
  nq::id::Fingerprint fingerprint;
};
