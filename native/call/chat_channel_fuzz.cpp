// Text and acknowledgement payloads from the peer, fed to a channel that also sends.
#include <cstddef>
#include <cstdint>

#include "native/call/chat_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nq::net::PacketType;
  nq::call::TextMessage message;
  // Traps when decode accepts a message that breaks its own rules on ids and UTF-8.
  if (nq::call::TextMessage::decode(data, size, message) &&
      (message.id == 0 || !nq::call::valid_utf8(message.text))) {
    __builtin_trap();
  }
  nq::call::ChatChannel channel;
  channel.send("fuzz", 0);
  // The first byte's low bit picks which type goes first; the other follows, so both paths see the
  // same bytes.
  const PacketType type = size > 0 && (data[0] & 1) ? PacketType::ChatAck : PacketType::ChatText;
  channel.on_payload(type, data, size, 0);
  channel.on_payload(type == PacketType::ChatAck ? PacketType::ChatText : PacketType::ChatAck, data,
                     size, 0);
  uint8_t out[944];
  PacketType got;
  size_t n = 0;
  // Ends because time stays at 0: a sent text is next due at 400.
  while (channel.next_outbound(0, got, out, sizeof(out), n)) {
    if (n > sizeof(out)) __builtin_trap();
  }
  return 0;
}
