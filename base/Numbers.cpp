/*
 * Turns unsigned decimal text into fixed-width integers through one template that clamps on
 * overflow. The 32-bit parser is reused to pull digit runs out of free text and fold them into one
 * number. Formatting goes the other way in any base from 2 to 36, and a big number is measured by
 * its decimal text. Object identifiers given as dotted text, arcs or library objects all end in
 * one lookup in g_mapOIDs.
 */
#include "base/Numbers.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>


namespace ostrelda {

namespace {

// Every character is checked before any is converted, so a bad character anywhere gives the syntax
// error even when an earlier part of the text would already overflow.
template <class T>
ParsedNumber<T> parse10(std::string_view s) {
  constexpr uint64_t uMax = std::numeric_limits<T>::max();
  if (s.empty()) return {0, Error::make("invalid syntax: empty text is not a decimal number")};
  for (char c : s) {
    if (c < '0' || c > '9') return {0, Error::make("invalid syntax: not an unsigned decimal number")};
  }
  uint64_t u = 0;
  for (char c : s) {
    const uint64_t uDigit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying so u never passes the limit: for uint8_t and "256", u is 25 at the
    // last digit and (255 - 6) / 10 is 24, so it stops with 255; for "255" the test 25 > 25 fails
    // and u becomes 255.
    if (u > (uMax - uDigit) / 10)
      return {static_cast<T>(uMax), Error::make(fmt::format("value out of range: above {}", uMax))};
    u = u * 10 + uDigit;
  }
  return {static_cast<T>(u), Error()};
}

}  // namespace

ParsedNumber<uint8_t> parse10Uint8(std::string_view s) { return parse10<uint8_t>(s); }
ParsedNumber<uint16_t> parse10Uint16(std::string_view s) { return parse10<uint16_t>(s); }
ParsedNumber<uint32_t> parse10Uint32(std::string_view s) { return parse10<uint32_t>(s); }
ParsedNumber<uint64_t> parse10Uint64(std::string_view s) { return parse10<uint64_t>(s); }

std::vector<uint32_t> parseAllUint32(std::string_view sInput) {
  // Runs of ASCII digits separated by anything else (byte-wise, so text that
  // is not valid UTF-8 splits the same way).
  std::vector<uint32_t> au;
  std::size_t i = 0;
  while (i < sInput.size()) {
    if (sInput[i] < '0' || sInput[i] > '9') {
      ++i;
      continue;
    }
    std::size_t uStart = i;
    while (i < sInput.size() && sInput[i] >= '0' && sInput[i] <= '9') ++i;
    // A run is non-empty and all digits, so only overflow can make an error here.
    au.push_back(parse10Uint32(sInput.substr(uStart, i - uStart)).value);
  }
  return au;
}

uint32_t composeParseAllUint32(std::string_view sInput, uint32_t uDigitsPerNumber, uint32_t uNumberCount) {
  const std::vector<uint32_t> au = parseAllUint32(sInput);
  const std::size_t k = std::min<std::size_t>(au.size(), uNumberCount);
  uint32_t uSum = 0;
  for (std::size_t i = 0; i < k; ++i) {
    // The first run gets the highest exponent: for 2 digits and 3 numbers, i = 0, 1, 2 give 4, 2,
    // 0; runs that are missing add nothing.
    uint32_t uExponent = uDigitsPerNumber * (uNumberCount - 1 - static_cast<uint32_t>(i));
    uSum += au[i] * powUint32(10, uExponent);
  }
  return uSum;
}

std::string formatUint64(uint64_t u, int nBase) {
  if (nBase < 2 || nBase > 36) nBase = 10;
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Holds the longest result, 64 binary digits; digits are written from the end backwards, and the
  // do-loop below writes "0" for zero.
  char ac[64];
  std::size_t n = sizeof ac;
  do {
    ac[--n] = kDigits[u % static_cast<uint64_t>(nBase)];
    u /= static_cast<uint64_t>(nBase);
  } while (u != 0);
  return std::string(ac + n, sizeof ac - n);
}

int bigIntDigitCount(const BIGNUM* pnInput) {
  if (pnInput == nullptr || BN_is_zero(pnInput)) return 1;
  char* pc = BN_bn2dec(pnInput);
  if (pc == nullptr) return 1;
  std::string_view s(pc);
  // A negative value's text starts with a minus, which is not counted; the text is the caller's to
  // free with OPENSSL_free.
  int n = static_cast<int>(s.size() - (s.starts_with('-') ? 1 : 0));
  OPENSSL_free(pc);
  return n;
}

std::string formatOID(std::string_view sDotted) {
  auto it = g_mapOIDs.find(sDotted);
  if (it == g_mapOIDs.end()) return std::string(sDotted);
  return fmt::format("{} {}", it->second, sDotted);
}

std::string formatOID(std::span<const uint64_t> auArcs) { return formatOID(std::string_view(fmt::format("{}", fmt::join(auArcs, ".")))); }

std::string formatOID(const ASN1_OBJECT* pObject) {
  if (pObject == nullptr) return std::string();
  // With no_name set to 1 the text is numeric; the sizing call returns the length without the
  // terminator, so one more byte is allocated and trimmed off after the second call.
  int n = OBJ_obj2txt(nullptr, 0, pObject, 1);
  if (n <= 0) return std::string();
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  OBJ_obj2txt(s.data(), static_cast<int>(s.size()), pObject, 1);
  s.resize(static_cast<std::size_t>(n));
  return formatOID(std::string_view(s));
}

}  // namespace ostrelda
