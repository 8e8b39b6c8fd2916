// Flat functions of the network family.
#include "native/api/nq.h"
#include "native/net/address.h"

extern "C" int32_t nq_lan_set_network(const void* handle) {
  if (handle != nullptr) return NQ_ERR_INVALID_ARGUMENT;
  nq::net::g_lan_network.store(0, std::memory_order_relaxed);
  return NQ_OK;
}
