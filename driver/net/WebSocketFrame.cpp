/*
 * Encodes client frame headers in the shortest length form and reads a received header's size from
 * its second byte.
 */
#include "driver/net/WebSocketFrame.h"
#include "base/BigEndian.h"

namespace ostrelda {

WebSocketFrameHeader makeWebSocketFrameHeader(uint64_t nPayloadLength) noexcept {
  WebSocketFrameHeader h;
  h.aby[0] = kWebSocketFinalBinary;
  if (nPayloadLength <= 125) {
    h.aby[1] = static_cast<uint8_t>(nPayloadLength);
    h.nLength = 2;
  } else if (nPayloadLength <= 0xFFFF) {
    // A 300-byte payload gives 0x82, 126, 0x01, 0x2C, which is four bytes in all.
    h.aby[1] = 126;
    writeBE16(&h.aby[2], static_cast<uint16_t>(nPayloadLength));
    h.nLength = 4;
  } else {
    h.aby[1] = 127;
    writeBE64(&h.aby[2], nPayloadLength);
    h.nLength = 10;
  }
  return h;
}

size_t webSocketFrameHeaderLength(uint8_t bySecond) noexcept {
  // The mask bit 0x80 is cleared first.
  switch (bySecond & 0x7F) {
    case 126:
      return 4;
    case 127:
      return 10;
    default:
      return 2;
  }
}

}  // namespace ostrelda
