// Big-endian integers in byte buffers: the one reader and writer of the wire's
// fixed-width fields.
//
// readBigEndianN<N> reads an N-byte (1, 2, 4, 8) unsigned integer at p;
// readBE16/32/64 are its typed forms; readSignedBigEndian reads a two's-
// complement integer of 0 to 8 bytes (none: zero). writeBE16/32/64 store u at
// p. The caller guarantees the bytes exist; nothing here checks bounds,
// allocates or keeps state.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace ostrelda {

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

inline uint16_t readBE16(const uint8_t* p) noexcept { return uint16_t(readBigEndianN<2>(p)); }
inline uint32_t readBE32(const uint8_t* p) noexcept { return uint32_t(readBigEndianN<4>(p)); }
inline uint64_t readBE64(const uint8_t* p) noexcept { return readBigEndianN<8>(p); }

// The same at byte offset n of aby (n + width <= aby.size() is the caller's to ensure).
inline uint16_t readBE16(std::span<const uint8_t> aby, size_t n) noexcept { return readBE16(aby.data() + n); }
inline uint32_t readBE32(std::span<const uint8_t> aby, size_t n) noexcept { return readBE32(aby.data() + n); }
inline uint64_t readBE64(std::span<const uint8_t> aby, size_t n) noexcept { return readBE64(aby.data() + n); }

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

inline void writeBE16(uint8_t* p, uint16_t u) noexcept {
  p[0] = uint8_t(u >> 8);
  p[1] = uint8_t(u);
}
inline void writeBE32(uint8_t* p, uint32_t u) noexcept {
  writeBE16(p, uint16_t(u >> 16));
  writeBE16(p + 2, uint16_t(u));
}
inline void writeBE64(uint8_t* p, uint64_t u) noexcept {
  writeBE32(p, uint32_t(u >> 32));
  writeBE32(p + 4, uint32_t(u));
}

}  // namespace ostrelda
