// Hello, key offer and key confirmation parsers, and the first-datagram filter, on
// arbitrary peer bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "native/call/handshake.h"
#include "native/call/handshake_messages.h"

// Hands the same arbitrary bytes to each parser in turn and traps when an accepted result breaks a
// promise: a hello role above 1, an offer signature that ends past the input, or a finished MAC
// that is not 32 bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> body(data, size);
  std::string error;
  nq::call::Hello hello;
  if (nq::call::parse_hello(body, hello, error) && hello.role > 1) __builtin_trap();
  std::span<const uint8_t> signature, mac;
  if (nq::call::parse_key_offer(body, signature, error) &&
      signature.data() + signature.size() > data + size) {
    __builtin_trap();
  }
  if (nq::call::parse_key_confirmation(body, signature, mac, error) && mac.size() != 32) {
    __builtin_trap();
  }
  nq::call::is_caller_hello(data, size);
  return 0;
}
