// Copies of short byte runs for the hot encoding paths.
//
// copyShortBytes is memcpy for the lengths most values have: runs of up to
// 32 bytes are copied with fixed-size moves that the compiler inlines (two
// overlapping moves cover each range of lengths); longer runs call memcpy.
// readBigEndianN reads an N-byte big-endian unsigned integer;
// readSignedBigEndian a two's-complement one of 0 to 8 bytes (none: zero).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ostrelda {

inline void copyShortBytes(void* pvDest, const void* pvSrc, size_t n) noexcept {
  auto* pDest = static_cast<uint8_t*>(pvDest);
  const auto* pSrc = static_cast<const uint8_t*>(pvSrc);
  if (n >= 16 && n <= 32) {
    std::memcpy(pDest, pSrc, 16);
    std::memcpy(pDest + n - 16, pSrc + n - 16, 16);
  } else if (n >= 8 && n < 16) {
    std::memcpy(pDest, pSrc, 8);
    std::memcpy(pDest + n - 8, pSrc + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(pDest, pSrc, 4);
    std::memcpy(pDest + n - 4, pSrc + n - 4, 4);
  } else if (n < 4) {
    if (n > 0) pDest[0] = pSrc[0];
    if (n > 1) pDest[1] = pSrc[1];
    if (n > 2) pDest[2] = pSrc[2];
  } else {
    std::memcpy(pDest, pSrc, n);
  }
}

template <size_t N>
inline uint64_t readBigEndianN(const uint8_t* p) noexcept {
  static_assert(N == 1 || N == 2 || N == 4 || N == 8);
  if constexpr (N == 1) {
    return p[0];
  } else if constexpr (N == 2) {
    uint16_t u;
    std::memcpy(&u, p, 2);
    return std::endian::native == std::endian::little ? __builtin_bswap16(u) : u;
  } else if constexpr (N == 4) {
    uint32_t u;
    std::memcpy(&u, p, 4);
    return std::endian::native == std::endian::little ? __builtin_bswap32(u) : u;
  } else {
    uint64_t u;
    std::memcpy(&u, p, 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(u) : u;
  }
}

inline int64_t readSignedBigEndian(const uint8_t* p, size_t n) noexcept {
  switch (n) {
    case 0: return 0;
    case 1: return int8_t(p[0]);
    case 2: return int16_t(readBigEndianN<2>(p));
    case 4: return int32_t(readBigEndianN<4>(p));
    case 8: return int64_t(readBigEndianN<8>(p));
    default: {
      uint64_t u = (p[0] & 0x80) ? ~uint64_t(0) : 0;
      for (size_t i = 0; i < n && i < 8; ++i) u = (u << 8) | p[i];
      return int64_t(u);
    }
  }
}

}  // namespace ostrelda
