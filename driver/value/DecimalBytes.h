// Signed integers of any length in two's-complement bytes, and their decimal
// text with a scale.
//
// The wire form of DECIMAL and NUMBER values is an unscaled integer in
// big-endian two's complement. Values of up to 16 bytes (every DECIMAL, most
// NUMBERs) are handled as __int128 without allocation; longer ones go
// through OpenSSL's BIGNUM. Empty bytes count as zero everywhere. Nothing
// here keeps state; everything may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bn.h>

#include "base/Error.h"

namespace ostrelda {

struct BignumFree {
  void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
using BigInt = std::unique_ptr<BIGNUM, BignumFree>;

// Storage size of a DECIMAL of p digits: 1, 2, 4, 8 or 16 bytes.
constexpr uint64_t byteCountFromDecimalPrecision(uint64_t uPrecision) noexcept {
  return uPrecision <= 2 ? 1 : uPrecision <= 4 ? 2 : uPrecision <= 9 ? 4 : uPrecision <= 18 ? 8 : 16;
}

// The smallest DECIMAL storage size (1, 2, 4, 8 or 16 bytes) of at least
// uBytes bytes; uBytes itself beyond 16.
constexpr uint64_t decimalByteCountHolding(uint64_t uBytes) noexcept {
  return uBytes <= 1 ? 1 : uBytes <= 2 ? 2 : uBytes <= 4 ? 4 : uBytes <= 8 ? 8 : uBytes <= 16 ? 16 : uBytes;
}

// The signed big-endian integer (empty: zero). Null only when memory is exhausted.
BigInt convertByteSliceToSignedBigInt(std::span<const uint8_t> aby);
// Shortest big-endian two's complement (0 -> 00, 128 -> 00 80, -129 -> FF 7F).
std::vector<uint8_t> convertBigIntToByteSlice(const BIGNUM* pn);

// The same for integers that fit 16 bytes. bytesToInt128 requires aby.size() <= 16.
__int128 bytesToInt128(std::span<const uint8_t> aby) noexcept;
std::vector<uint8_t> int128ToByteSlice(__int128 n);

// Sign-extends aby on the left (0x00 or 0xFF by the top bit of its first
// byte) up to uByteCount bytes; never shortens.
std::vector<uint8_t> signExtend(std::vector<uint8_t> aby, uint64_t uByteCount);

// Appends the decimal text of |n| with nScale applied: trailing zeros for a
// negative scale, "." and leading zeros when the scale reaches the digit count
// (5 scale 2 -> ".05"), a point inside otherwise; "-" first for negative n.
void appendDigitsWithScale(std::string& sOut, std::string_view sAbsDigits, bool bNegative, int nScale);
std::string formatBigIntWithScale(const BIGNUM* pn, int nScale);
// Writes n with a scale of 0 to 38 as above into pc, which has room for
// kInt128TextMax characters; returns the length.
inline constexpr size_t kInt128TextMax = 48;
size_t writeInt128WithScale(char* pc, __int128 n, int nScale) noexcept;
// The integer of aby (any length) formatted as above, appended to sOut.
void appendByteSliceWithScale(std::string& sOut, std::span<const uint8_t> aby, int nScale);

// Number of decimal digits of |n| (1 for zero).
int int128DigitCount(__int128 n) noexcept;

// The outcome of parseDecimal.
struct ParsedDecimal {
  uint16_t uScale = 0;  // a negative NUMBER scale in 16-bit two's complement
  std::vector<uint8_t> abyOutput;
  Error err;
};

// Reads a decimal text into an unscaled integer and its scale.
// bPowerOf2Length true (DECIMAL): at most 38 digits (the significant digits,
// and at least the scale: a sign and leading zeros are not counted), bytes
// sign-extended to the storage size of that precision. False (NUMBER): trailing zeros are
// folded into a negative scale and the bytes are the shortest form.
ParsedDecimal parseDecimal(std::string_view sInput, bool bPowerOf2Length);

}  // namespace ostrelda
