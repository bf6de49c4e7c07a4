#include "driver/value/DigitText.h"

#include <cmath>
#include <string_view>

#include <fmt/format.h>


namespace ostrelda {

size_t writeDoubleExponent(char* pc, double d) noexcept {
  if (std::isnan(d)) {
    std::memcpy(pc, "NaN", 3);
    return 3;
  }
  if (std::isinf(d)) {
    const std::string_view s = d > 0 ? "Infinity" : "-Infinity";
    std::memcpy(pc, s.data(), s.size());
    return s.size();
  }
  char* p = pc;
  if (std::signbit(d)) *p++ = '-';
  uint64_t uDigits = 0;
  int nExponent = 0;  // of the last digit
  if (d != 0) {
    // The shortest digits that read back as d, closest to it (trailing zeros removed).
    const auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(d));
    uDigits = dec.significand;
    nExponent = dec.exponent;
  }
  const unsigned nCount = decimalDigitCount(uDigits);
  // The first digit, then the point and the others when there are any: the
  // digits are written one place to the right and the first moved left.
  if (nCount > 1) {
    writeDigitsBackward(p + 1 + nCount, uDigits);
    p[0] = p[1];
    p[1] = '.';
    p += 1 + nCount;
  } else {
    *p++ = char('0' + uDigits);
  }
  *p++ = 'e';
  int nPower = nExponent + int(nCount) - 1;
  *p++ = nPower < 0 ? '-' : '+';
  if (nPower < 0) nPower = -nPower;
  if (nPower >= 100) {
    *p++ = char('0' + nPower / 100);
    nPower %= 100;
  }
  std::memcpy(p, kDigitPairs + 2 * nPower, 2);
  return size_t(p + 2 - pc);
}

}  // namespace ostrelda
