/*
 * Gives a caller of the flat C interface plain values to work with: fixed English text for result
 * codes, the interface version, a clock reading in milliseconds, and engine states clamped to the
 * published range.
 */
#include "native/api/nq.h"
#include "native/api/status.h"
#include "native/net/clock.h"

// Every result is a string literal, so it stays valid for the whole run and must not be freed.
extern "C" const char* nq_status_text(int32_t code) {
  switch (code) {
    case NQ_OK: return "ok";
    case NQ_ERR_INVALID_ARGUMENT: return "invalid argument";
    case NQ_ERR_OUT_OF_MEMORY: return "out of memory";
    case NQ_ERR_FILE: return "file could not be read or written";
    case NQ_ERR_KEY: return "key generation failed or the identity is corrupt";
    case NQ_ERR_NETWORK: return "network error";
    case NQ_ERR_PEER_IDENTITY: return "the peer could not prove its identity";
    case NQ_ERR_TIMEOUT: return "timed out";
    case NQ_ERR_STATE: return "not valid in this state";
    default: return "unknown error";
  }
}

extern "C" int32_t nq_api_version(void) { return NQ_API_VERSION; }

extern "C" int64_t nq_now_ms(void) { return static_cast<int64_t>(nq::net::now_ms()); }

namespace nq::api {

int32_t to_c_state(uint32_t state) noexcept {
  // The comparison is unsigned and comes before the cast, so UINT32_MAX becomes 5 and not -1.
  return state > 5 ? 5 : static_cast<int32_t>(state);
}

}  // namespace nq::api
