// Decimal digits written straight into a caller's buffer, for the hot
// encoding paths.
//
// kDigitPairs holds "00" to "99" back to back, kFourDigits "0000" to "9999"
// four characters each. decimalDigitCount counts the
// digits of an unsigned integer (1 for zero). writeDigitsBackward writes the
// digits of a 32- or 64-bit u ending just before pcEnd and returns where they
// start (the 32-bit form is the cheaper one; the 64-bit one takes eight
// digits at a time while more than eight are left).
// writeInt64WithScale writes a signed integer with a scale of 0 to 38 in the
// text layout of DECIMAL values: trailing digits after a point, no zero
// before the point ("123.45", ".05", "-.5", ".00" for zero at scale 2), no
// point for scale 0; the caller gives room for kInt64ScaledTextMax characters
// and gets the length. writeDoubleExponent writes a double in its shortest
// exponent form. Nothing here allocates or keeps state.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ostrelda {

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Hidden, so that the hot writers reach it without a look-up through the GOT.
[[gnu::visibility("hidden")]] inline constexpr std::array<std::array<char, 4>, 10000> kFourDigits = [] {
  std::array<std::array<char, 4>, 10000> a{};
  for (unsigned i = 0; i < 10000; ++i) {
    a[i] = {char('0' + i / 1000), char('0' + i / 100 % 10), char('0' + i / 10 % 10), char('0' + i % 10)};
  }
  return a;
}();

// "-", a point and 38 digits at most.
inline constexpr size_t kInt64ScaledTextMax = 40;

[[gnu::always_inline]] inline unsigned decimalDigitCount(uint64_t u) noexcept {
  static constexpr uint64_t kPowers[] = {1ULL,
                                         10ULL,
                                         100ULL,
                                         1000ULL,
                                         10000ULL,
                                         100000ULL,
                                         1000000ULL,
                                         10000000ULL,
                                         100000000ULL,
                                         1000000000ULL,
                                         10000000000ULL,
                                         100000000000ULL,
                                         1000000000000ULL,
                                         10000000000000ULL,
                                         100000000000000ULL,
                                         1000000000000000ULL,
                                         10000000000000000ULL,
                                         100000000000000000ULL,
                                         1000000000000000000ULL,
                                         10000000000000000000ULL};
  // An estimate from the bit length (log10(2) ~ 1233/4096), one too low at
  // most; u | 1 has as many digits as u and counts zero as one digit.
  const uint64_t v = u | 1;
  const unsigned uEstimate = unsigned(std::bit_width(v) * 1233) >> 12;
  return uEstimate + (v >= kPowers[uEstimate] ? 1 : 0);
}

// The eight digits of u < 100000000 at pc, leading zeros included, in one
// 64-bit word: the four-digit halves, the two-digit quarters and the digits
// are split in all lanes at once (each division by a multiplication and a
// shift, exact for the lanes' ranges), the first digit in the lowest byte.
[[gnu::always_inline]] inline void writeEightDigits(char* pc, uint32_t u) noexcept {
  const uint64_t uHalves = uint64_t(u / 10000) | uint64_t(u % 10000) << 32;  // lanes < 10000
  const uint64_t uHundreds = ((uHalves * 5243) >> 19) & 0x0000007F0000007FULL;  // lane / 100
  const uint64_t uQuarters = uHundreds | (uHalves - 100 * uHundreds) << 16;     // lanes < 100
  const uint64_t uTens = ((uQuarters * 103) >> 10) & 0x000F000F000F000FULL;       // lane / 10
  uint64_t uText = (uTens | (uQuarters - 10 * uTens) << 8) + 0x3030303030303030ULL;
  if constexpr (std::endian::native == std::endian::big) uText = __builtin_bswap64(uText);
  std::memcpy(pc, &uText, 8);
}

template <class U>
[[gnu::always_inline]] inline char* writeDigitsBackward(char* pcEnd, U u) noexcept {
  static_assert(std::is_same_v<U, uint32_t> || std::is_same_v<U, uint64_t>);
  char* p = pcEnd;
  if constexpr (std::is_same_v<U, uint64_t>) {
    // Eight digits at a time while the rest needs more than 32 bits' worth.
    while (u >= 100000000) {
      const uint64_t q = u / 100000000;
      writeEightDigits(p -= 8, uint32_t(u - q * 100000000));
      u = q;
    }
  }
  uint32_t v = uint32_t(u);
  if (v >= 10000) {  // the last four digits apart from the rest: two shorter chains of divisions
    const uint32_t uHigh = v / 10000;
    const uint32_t uLow = v - uHigh * 10000, uLow2 = uLow / 100;
    std::memcpy(p - 2, kDigitPairs + 2 * (uLow - uLow2 * 100), 2);
    std::memcpy(p - 4, kDigitPairs + 2 * uLow2, 2);
    p -= 4;
    v = uHigh;
  }
  while (v >= 100) {
    const uint32_t q = v / 100;
    std::memcpy(p -= 2, kDigitPairs + 2 * (v - q * 100), 2);
    v = q;
  }
  if (v >= 10) {
    std::memcpy(p -= 2, kDigitPairs + 2 * v, 2);
  } else {
    *--p = char('0' + v);
  }
  return p;
}

// The last uScale digits of u (zeros once u runs out) and a point before
// them, ending just before pcEnd; u keeps the digits before the point.
// Returns where the point is.
inline char* writeFractionBackward(char* pcEnd, uint64_t& u, unsigned uScale) noexcept {
  char* p = pcEnd;
  unsigned k = uScale;
  for (; k >= 2; k -= 2) {
    const uint64_t q = u / 100;
    std::memcpy(p -= 2, kDigitPairs + 2 * (u - q * 100), 2);
    u = q;
  }
  if (k != 0) {
    *--p = char('0' + u % 10);
    u /= 10;
  }
  *--p = '.';
  return p;
}

[[gnu::always_inline]] inline size_t writeInt64WithScale(char* pc, int64_t n, unsigned uScale) noexcept {
  uint64_t u = n < 0 ? 0 - uint64_t(n) : uint64_t(n);
  const unsigned uDigits = decimalDigitCount(u);
  const size_t uLength = size_t(n < 0) + (uScale == 0 ? uDigits : uScale >= uDigits ? 1 + uScale : uDigits + 1);
  if (n < 0) *pc = '-';
  char* p = pc + uLength;
  if (uScale != 0) {
    p = writeFractionBackward(p, u, uScale);
    if (uScale >= uDigits) return uLength;
  }
  writeDigitsBackward(p, u);
  return uLength;
}

// "-", 17 digits and a point, "e-308".
inline constexpr size_t kDoubleTextMax = 24;

// The shortest exponent form of d: the fewest significant digits that read
// back as d, the first one before a point that is left out when no digits
// follow, then "e", the exponent's sign and at least two exponent digits
// ("1.5e+00", "1e+02", "-1.25e-03", "0e+00", "-0e+00"); "Infinity",
// "-Infinity" and "NaN" for the others, the forms a database reads as a
// FLOAT (and the library's float parser too). The caller gives room for kDoubleTextMax characters
// and gets the length.
size_t writeDoubleExponent(char* pc, double d) noexcept;

}  // namespace ostrelda
