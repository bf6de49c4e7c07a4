// Two's-complement integers of any length and their decimal text.
#include "driver/value/DecimalBytes.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "driver/protocol/Errors.h"
#include "driver/value/DigitText.h"
#include "driver/value/ShortCopy.h"

namespace ostrelda {

namespace {

using u128 = unsigned __int128;

// Writes the decimal digits of u ending just before pcEnd; returns the first digit.
char* writeUnsigned128(char* pcEnd, u128 u) noexcept {
  // Peels 19 decimal digits per division by 10^19 while the value is above 64 bits, writing each
  // group with its leading zeros so inner groups keep their width; the rest goes to the 64-bit
  // writer. For 10^20, the first pass writes nineteen zeros and leaves 10, giving
  // "100000000000000000000". The 39 digits of the largest value fit the 48-character buffers used
  // below.
  char* p = pcEnd;
  while (u > UINT64_MAX) {
    constexpr uint64_t kTen19 = 10000000000000000000ULL;
    uint64_t uLow = uint64_t(u % kTen19);
    u /= kTen19;
    for (int i = 0; i < 19; ++i) {
      *--p = char('0' + uLow % 10);
      uLow /= 10;
    }
  }
  return writeDigitsBackward(p, uint64_t(u));
}

// Negates in unsigned arithmetic, so the most negative __int128 gives 2^127 instead of
// overflowing.
u128 absOf(__int128 n) noexcept { return n < 0 ? u128(0) - u128(n) : u128(n); }

bool isDigitText(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

__int128 bytesToInt128(std::span<const uint8_t> aby) noexcept {
  switch (aby.size()) {  // the DECIMAL sizes
    case 1: return int8_t(aby[0]);
    case 2: return int16_t(readBigEndianN<2>(aby.data()));
    case 4: return int32_t(readBigEndianN<4>(aby.data()));
    case 8: return int64_t(readBigEndianN<8>(aby.data()));
    case 16: return __int128((u128(readBigEndianN<8>(aby.data())) << 64) | readBigEndianN<8>(aby.data() + 8));
    case 0: return 0;
    default: break;
  }
  // Lengths other than 0, 1, 2, 4, 8 and 16 start from all ones when the top bit is set, so the
  // bytes shifted in leave the high bits sign-extended: FF FF 7F gives -129.
  u128 u = (aby[0] & 0x80) ? ~u128(0) : 0;
  for (uint8_t b : aby) u = (u << 8) | b;
  return __int128(u);
}

// Writes all 16 big-endian bytes, then drops each leading 00 followed by a byte with its top bit
// clear, and each FF followed by one with its top bit set. The loop stops at index 15, so one byte
// always remains: 128 gives 00 80, -129 gives FF 7F and zero gives 00.
std::vector<uint8_t> int128ToByteSlice(__int128 n) {
  uint8_t ab[16];
  u128 u = u128(n);
  for (int i = 15; i >= 0; --i) {
    ab[i] = uint8_t(u);
    u >>= 8;
  }
  int iStart = 0;
  while (iStart < 15 && ((ab[iStart] == 0x00 && !(ab[iStart + 1] & 0x80)) ||
                         (ab[iStart] == 0xFF && (ab[iStart + 1] & 0x80)))) {
    ++iStart;
  }
  return std::vector<uint8_t>(ab + iStart, ab + 16);
}

int int128DigitCount(__int128 n) noexcept {
  char ac[48];
  return int(ac + sizeof ac - writeUnsigned128(ac + sizeof ac, absOf(n)));
}

// An empty input is padded with 00 bytes, since it has no top bit to copy.
std::vector<uint8_t> signExtend(std::vector<uint8_t> aby, uint64_t uByteCount) {
  if (aby.size() >= uByteCount) return aby;
  uint8_t byPad = (!aby.empty() && (aby[0] & 0x80)) ? 0xFF : 0x00;
  aby.insert(aby.begin(), uByteCount - aby.size(), byPad);
  return aby;
}

// An empty slice yields a BIGNUM of zero. For a negative slice, FF 7F inverts to 00 80 (128), and
// adding one and negating gives -129.
BigInt convertByteSliceToSignedBigInt(std::span<const uint8_t> aby) {
  BigInt n(BN_new());
  if (!n || aby.empty()) return n;
  if ((aby[0] & 0x80) == 0) {
    BN_bin2bn(aby.data(), int(aby.size()), n.get());
    return n;
  }
  // Negative: n = -(~aby + 1).
  std::vector<uint8_t> abyInv(aby.begin(), aby.end());
  for (uint8_t& b : abyInv) b = uint8_t(~b);
  BN_bin2bn(abyInv.data(), int(abyInv.size()), n.get());
  BN_add_word(n.get(), 1);
  BN_set_negative(n.get(), 1);
  return n;
}

// A negative value is encoded as the bit inverse of |n| - 1. For -129, 128 is 80; its top bit is
// set, so 00 is prepended and the inversion gives FF 7F. For -1, zero leaves no bytes, 00 is added
// and the inversion gives FF.
std::vector<uint8_t> convertBigIntToByteSlice(const BIGNUM* pn) {
  if (pn == nullptr || BN_is_zero(pn)) return {0x00};
  bool bNegative = BN_is_negative(pn);
  BigInt m(BN_dup(pn));
  if (!m) return {0x00};
  BN_set_negative(m.get(), 0);
  if (bNegative) BN_sub_word(m.get(), 1);  // |n| - 1, inverted below
  std::vector<uint8_t> aby(size_t(BN_num_bytes(m.get())));
  if (!aby.empty()) BN_bn2bin(m.get(), aby.data());
  if (aby.empty() || (aby[0] & 0x80)) aby.insert(aby.begin(), 0x00);
  if (bNegative) {
    for (uint8_t& b : aby) b = uint8_t(~b);
  }
  return aby;
}

// For example, "123" at scale -2 gives "12300", "5" at scale 2 gives ".05", and "12345" at scale 2
// gives "123.45".
void appendDigitsWithScale(std::string& sOut, std::string_view sAbsDigits, bool bNegative, int nScale) {
  if (bNegative) sOut += '-';
  const int nDigits = int(sAbsDigits.size());
  if (nScale < 0) {
    sOut += sAbsDigits;
    sOut.append(size_t(-int64_t(nScale)), '0');
  } else if (nScale == 0) {
    sOut += sAbsDigits;
  } else if (nScale >= nDigits) {
    sOut += '.';
    sOut.append(size_t(nScale - nDigits), '0');
    sOut += sAbsDigits;
  } else {
    sOut += sAbsDigits.substr(0, size_t(nDigits - nScale));
    sOut += '.';
    sOut += sAbsDigits.substr(size_t(nDigits - nScale));
  }
}

std::string formatBigIntWithScale(const BIGNUM* pn, int nScale) {
  std::string s;
  if (pn == nullptr || BN_is_zero(pn)) {
    appendDigitsWithScale(s, "0", false, nScale);
    return s;
  }
  // sDec points into OpenSSL's buffer, so it is freed only after appending. A failed conversion
  // returns an empty string.
  char* pc = BN_bn2dec(pn);
  if (pc == nullptr) return s;
  std::string_view sDec(pc);
  bool bNegative = !sDec.empty() && sDec[0] == '-';
  if (bNegative) sDec.remove_prefix(1);
  appendDigitsWithScale(s, sDec, bNegative, nScale);
  OPENSSL_free(pc);
  return s;
}

size_t writeInt128WithScale(char* pc, __int128 n, int nScale) noexcept {
  // Values in the 64-bit range go to the cheaper writer. The rest use the same layout, with no
  // zero before the point; the scale must lie between 0 and 38.
  if (n >= INT64_MIN && n <= INT64_MAX) return writeInt64WithScale(pc, int64_t(n), unsigned(nScale));
  char ac[48];
  char* const pcEnd = ac + sizeof ac;
  const char* const pcDigits = writeUnsigned128(pcEnd, absOf(n));
  const size_t uDigits = size_t(pcEnd - pcDigits);
  const size_t uScale = size_t(nScale);
  char* p = pc;
  if (n < 0) *p++ = '-';
  if (uScale == 0) {
    copyShortBytes(p, pcDigits, uDigits);
    p += uDigits;
  } else if (uScale >= uDigits) {
    *p++ = '.';
    for (size_t i = uDigits; i < uScale; ++i) *p++ = '0';
    copyShortBytes(p, pcDigits, uDigits);
    p += uDigits;
  } else {
    const size_t uInteger = uDigits - uScale;
    copyShortBytes(p, pcDigits, uInteger);
    p += uInteger;
    *p++ = '.';
    copyShortBytes(p, pcDigits + uInteger, uScale);
    p += uScale;
  }
  return size_t(p - pc);
}

void appendByteSliceWithScale(std::string& sOut, std::span<const uint8_t> aby, int nScale) {
  // Integers of up to 16 bytes with a scale of 0 to 38 go through the fixed-size writer. Other
  // scales of short integers go through appendDigitsWithScale, and longer integers go through
  // BIGNUM.
  if (aby.size() <= 16 && nScale >= 0 && nScale <= 38) {
    char ac[kInt128TextMax];
    sOut.append(ac, writeInt128WithScale(ac, bytesToInt128(aby), nScale));
    return;
  }
  if (aby.size() <= 16) {
    __int128 n = bytesToInt128(aby);
    char ac[48];
    char* pcEnd = ac + sizeof ac;
    char* pcStart = writeUnsigned128(pcEnd, absOf(n));
    appendDigitsWithScale(sOut, std::string_view(pcStart, size_t(pcEnd - pcStart)), n < 0, nScale);
    return;
  }
  BigInt n = convertByteSliceToSignedBigInt(aby);
  sOut += formatBigIntWithScale(n.get(), nScale);
}

// Joins the integer and fraction digits, using the fraction length as the scale. It then strips
// the sign and leading zeros and builds two's-complement bytes, through __int128 for up to 38
// digits and BIGNUM beyond that. For NUMBER, "-12.500" becomes "-125" with scale 1 and the single
// byte 83; "1200" becomes 12 with scale -2.
ParsedDecimal parseDecimal(std::string_view sInput, bool bPowerOf2Length) {
  ParsedDecimal r;
  size_t uPoint = sInput.find('.');
  std::string_view sInteger = sInput.substr(0, uPoint);
  std::string_view sFraction;
  if (uPoint != std::string_view::npos) {
    sFraction = sInput.substr(uPoint + 1);
    if (sFraction.find('.') != std::string_view::npos) {
      r.err = formatError(Error(), "Value must contain one decimal point at most: {}", sInput);
      return r;
    }
  }
  if (sFraction.size() > 255) {
    r.err = formatError(Error(), "Invalid decimal value {}", sInput);
    return r;
  }
  std::string sJoined;
  sJoined.reserve(sInteger.size() + sFraction.size());
  sJoined += sInteger;
  sJoined += sFraction;
  int64_t nScale = int64_t(sFraction.size());
  const size_t uSign = (!sJoined.empty() && (sJoined[0] == '+' || sJoined[0] == '-')) ? 1 : 0;

  if (!bPowerOf2Length) {
    // At least one digit is always kept: "0.00" folds to "0" with scale 0.
    while (sJoined.size() - uSign > 1 && sJoined.back() == '0') {
      sJoined.pop_back();
      --nScale;
    }
  }

  std::string_view sDigits = std::string_view(sJoined).substr(std::min(uSign, sJoined.size()));
  // A scale beyond 16 bits would wrap into another value.
  if (!isDigitText(sDigits) || nScale < INT16_MIN) {
    r.err = formatError(Error(), "Invalid decimal value {}", sInput);
    return r;
  }
  const bool bNegative = uSign == 1 && sJoined[0] == '-';

  size_t uFirst = sDigits.find_first_not_of('0');
  // An all-zero value keeps a single "0", so zero has one digit and encodes as 00.
  std::string_view sSignificant = uFirst == std::string_view::npos ? std::string_view("0") : sDigits.substr(uFirst);
  const int64_t nDigitCount = int64_t(sSignificant.size());
  // The digits a DECIMAL of this value holds: its significant digits, and at
  // least its scale (a sign and leading zeros are no digits of it).
  const int64_t nPrecision = std::max(nDigitCount, nScale);
  if (bPowerOf2Length && nPrecision > 38) {
    r.err = formatError(Error(), "Decimal value is too large: {}: a DECIMAL holds at most 38 digits", sInput);
    return r;
  }
  // 38 digits stay below 10^38, which is less than 2^127, so the accumulation cannot overflow the
  // signed range.
  if (nDigitCount <= 38) {
    u128 u = 0;
    for (char c : sSignificant) u = u * 10 + u128(c - '0');
    __int128 n = bNegative ? -__int128(u) : __int128(u);
    r.abyOutput = int128ToByteSlice(n);
  } else {
    BIGNUM* pn = nullptr;
    std::string sDec(sSignificant);
    // BN_dec2bn returns the number of characters it parsed, so 0 means failure.
    if (BN_dec2bn(&pn, sDec.c_str()) == 0) {
      r.err = formatError(Error(), "Invalid decimal value {}", sInput);
      return r;
    }
    BigInt n(pn);
    if (bNegative) BN_set_negative(n.get(), 1);
    r.abyOutput = convertBigIntToByteSlice(n.get());
  }
  // The byte count comes from the precision, not from the value. ".05" has one digit but scale 2,
  // so it is padded to 1 byte; "12345.6789" has precision 9, so it gets 4 bytes.
  if (bPowerOf2Length) {
    r.abyOutput = signExtend(std::move(r.abyOutput), byteCountFromDecimalPrecision(uint64_t(nPrecision)));
  }
  // A negative NUMBER scale is kept as its 16-bit two's complement, so -2 is stored as 0xFFFE.
  r.uScale = uint16_t(int16_t(nScale));
  return r;
}

}  // namespace ostrelda
