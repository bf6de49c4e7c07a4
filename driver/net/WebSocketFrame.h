// WebSocket frame headers for the database protocol over the HTTPS port.
//
// After the upgrade each message travels in one binary frame. The client
// sends a final binary frame (0x82) with the payload length in the shortest
// form and no mask (the gateway accepts unmasked client frames):
//   n <= 125          0x82, n
//   126 <= n <= 65535 0x82, 126, n as 16-bit big-endian
//   n > 65535         0x82, 127, n as 64-bit big-endian
// A received frame header is 2 bytes followed by 2 or 8 bytes of extended
// length when the 7-bit length is 126 or 127; nothing else in it is used.
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrelda {

inline constexpr size_t kWebSocketMaxFrameHeaderLength = 10;
inline constexpr uint8_t kWebSocketFinalBinary = 0x82;

struct WebSocketFrameHeader {
  std::array<uint8_t, kWebSocketMaxFrameHeaderLength> aby{};
  size_t nLength = 0;
  std::span<const uint8_t> bytes() const { return {aby.data(), nLength}; }
};

// The header of a client frame carrying nPayloadLength bytes.
WebSocketFrameHeader makeWebSocketFrameHeader(uint64_t nPayloadLength) noexcept;

// The whole length (2, 4 or 10) of a received frame header, from its second byte.
size_t webSocketFrameHeaderLength(uint8_t bySecond) noexcept;

}  // namespace ostrelda
