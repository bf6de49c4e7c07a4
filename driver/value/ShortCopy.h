// Copies of short byte runs for the hot encoding paths.
//
// copyShortBytes is memcpy for the lengths most values have: runs of up to
// 32 bytes are copied with fixed-size moves that the compiler inlines (two
// overlapping moves cover each range of lengths); longer runs call memcpy.
// The big-endian readers come with it from base/BigEndian.h.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/BigEndian.h"

namespace ostrelda {

[[gnu::always_inline]] inline void copyShortBytes(void* pvDest, const void* pvSrc, size_t n) noexcept {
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

}  // namespace ostrelda
