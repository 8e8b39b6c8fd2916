/*
 * Forwards two calls to the flat interface, reading the description through the shared copy-out
 * reader.
 */
#include "nq/nq.h"

#include "native/api/nq.h"
#include "nq/text.h"

namespace nq {

int32_t api_version() { return nq_api_version(); }

std::string crypto_description() {
  auto text = text::read_c_string([](char* buf, int32_t cap) { return nq_crypto_describe(buf, cap); });
  return text.value_or(std::string());
}

}  // namespace nq
