// The call packet type: the low 4 bits of a call packet's first byte. A plain value of
// the call protocol that the packet protection below net also reads and writes, so this
// header includes nothing and is the one net header the crypto layer is given.
#pragma once

#include <cstdint>

namespace nq::net {

// Only the low 4 bits travel. 1 to 3 are the plain handshake messages.
enum class PacketType : uint8_t {
  Hello = 1,
  KeyOffer = 2,
  KeyConfirm = 3,
  Voice = 4,
  Bye = 5,
  ChatText = 6,
  ChatAck = 7,
  WideVoice = 8,
  Report = 9,
  VideoFragment = 10,
  VideoControl = 11,
  PqOffer = 12,
  PqAnswer = 13,
};

}  // namespace nq::net
