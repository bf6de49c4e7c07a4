// The typed raw value: constructors, parsers, text and plain forms, sizing.
#include "driver/value/OstreldaValue.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

#include <fmt/format.h>

#include "driver/protocol/Errors.h"
#include "base/Bytes.h"
#include "driver/value/DecimalBytes.h"
#include "driver/value/TimeValues.h"

namespace ostrelda {

namespace {

// A value carrying only its error: every other field keeps its default, so it is not present, has
// type 0 and has no bytes, which is what callers rely on when they test Err().
OstreldaValue failed(Error err) {
  OstreldaValue v;
  v.m_err = std::move(err);
  return v;
}

// Copies the caller's bytes into a vector the value owns, so the span may go out of scope after
// the call; the byte count stays 0, as newOstreldaValue leaves it.
OstreldaValue present(uint16_t uType, uint8_t uScale, std::span<const uint8_t> aby) {
  return newOstreldaValue(uType, uScale, std::vector<uint8_t>(aby.begin(), aby.end()));
}

// Stores the text's characters unchanged as the value bytes, with scale 0; no encoding or length
// check is done here.
OstreldaValue presentText(uint16_t uType, std::string_view s) {
  return present(uType, 0, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Writes the low N bytes of u, most significant first: N = 2 and u = 0x1234 gives 12 34. Higher
// bytes of u are dropped, so callers pass values already sign-extended or bit-copied into 64 bits.
template <size_t N>
OstreldaValue presentBigEndian(uint16_t uType, uint64_t u) {
  std::vector<uint8_t> aby(N);
  // The test happens before the decrement, so the body sees i from N-1 down to 0 and the least
  // significant byte lands last.
  for (size_t i = N; i-- > 0;) {
    aby[i] = uint8_t(u);
    u >>= 8;
  }
  return newOstreldaValue(uType, 0, std::move(aby));
}

void appendHex(std::string& sOut, std::span<const uint8_t> aby) {
  // Each byte becomes two lower-case digits, high nibble first: 0x0A gives "0a".
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : aby) {
    sOut += kHex[b >> 4];
    sOut += kHex[b & 15];
  }
}

void appendTime(std::string& sOut, std::span<const uint8_t> aby, bool bFraction) {
  ShreddedTime t = shredBinaryTime(aby);
  // With bFraction the fraction is always six digits of microseconds, whatever the value's scale;
  // without it the fraction is dropped, not rounded.
  if (bFraction) {
    fmt::format_to(std::back_inserter(sOut), "{:02}:{:02}:{:02}.{:06}", t.nHour, t.nMinute, t.nSecond, t.nMicroseconds);
  } else {
    fmt::format_to(std::back_inserter(sOut), "{:02}:{:02}:{:02}", t.nHour, t.nMinute, t.nSecond);
  }
}

void appendTimestamp(std::string& sOut, std::span<const uint8_t> aby, bool bFraction) {
  ShreddedTimestamp t = shredBinaryTimestamp(aby);
  // Every field is zero-padded: year 5, month 3, day 1 at 7:08:09 gives "0005-03-01 07:08:09".
  fmt::format_to(std::back_inserter(sOut), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.nYear, t.nMonth, t.nDay, t.nHour,
                 t.nMinute, t.nSecond);
  if (bFraction) fmt::format_to(std::back_inserter(sOut), ".{:06}", t.nMicroseconds);
}

void appendZone(std::string& sOut, std::span<const uint8_t> aby) {
  ShreddedZone z = shredBinaryTimeZone(aby);
  // The sign is written as its own character, followed by two-digit hours and minutes, as in
  // "+05:30".
  fmt::format_to(std::back_inserter(sOut), "{}{:02}:{:02}", z.cSign, z.nHours, z.nMinutes);
}

// One PERIOD bound of uSize bytes, then its zone when bZone.
void appendPeriodBound(std::string& sOut, uint16_t uType, std::span<const uint8_t> aby, bool bFraction) {
  // For the zoned forms, the zone bytes start right after the binary time or timestamp. That is
  // offset 6 of the 8-byte bound and offset 10 of the 12-byte bound that appendString passes.
  // Types other than the five PERIOD codes write nothing.
  switch (uType) {
    case 832: appendIntegerDate(sOut, aby); break;
    case 836: appendTime(sOut, aby, bFraction); break;
    case 840: appendTime(sOut, aby, bFraction); appendZone(sOut, aby.subspan(6)); break;
    case 844: appendTimestamp(sOut, aby, bFraction); break;
    case 848: appendTimestamp(sOut, aby, bFraction); appendZone(sOut, aby.subspan(10)); break;
    default: break;
  }
}

locale_t cLocale() {
  // Built once on first call and kept for the process, so every float parse reads '.' as the
  // decimal point whatever the process locale is; function-local static initialisation is
  // thread-safe.
  static locale_t s_loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return s_loc;
}

bool isDecDigit(char c) { return c >= '0' && c <= '9'; }

// Folds only a to lower case, so b must already be lower-case, as the literals passed here are.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Whether s is a number as the database reads a FLOAT's text: a sign,
// digits with at most one point (at least one digit), and an exponent of e or
// E, a sign and digits.
bool isFloatNumberText(std::string_view s) {
  // Walks s once with the shared index i; digits() advances i over a run of decimal digits and
  // returns the run's length.
  size_t i = 0;
  const auto digits = [&] {
    const size_t iFrom = i;
    while (i < s.size() && isDecDigit(s[i])) ++i;
    return i - iFrom;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits before and after the point are summed, so "5.", ".5" and "5" pass, while "." alone and
  // the empty text fail at the check below.
  size_t nDigits = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    nDigits += digits();
  }
  if (nDigits == 0) return false;
  // An exponent letter must be followed by at least one digit after its optional sign: "1e" and
  // "1e+" fail, "1e-3" passes.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Anything left over, such as an inner blank or a second point, rejects the text.
  return i == s.size();
}

}  // namespace

// Sets m_bPresent and leaves m_uByteCount at 0, so ByteCount() of the result is the length of the
// vector.
OstreldaValue newOstreldaValue(uint16_t uCookedDataType, uint8_t uScale, std::vector<uint8_t> abyValue) {
  OstreldaValue v;
  v.m_bPresent = true;
  v.m_uCookedDataType = uCookedDataType;
  v.m_uScale = uScale;
  v.m_abyValue = std::move(abyValue);
  return v;
}

// uByteCount is kept only for type codes the switch does not list, such as CHAR and BYTE; listed
// codes get a size derived from the type, precision, scale or uDigits.
OstreldaValue newOstreldaBoundNull(uint16_t uCookedDataType, uint8_t uPrecision, uint64_t uDigits, uint8_t uScale,
                                   uint64_t uByteCount) {
  OstreldaValue v;
  v.m_uCookedDataType = uCookedDataType;
  // The four time types store scale 0 in the NULL; Scale() later recovers their scale from the
  // byte count through timeScale.
  const bool bTimeType = uCookedDataType >= 760 && uCookedDataType <= 772;
  v.m_uScale = bTimeType ? 0 : uScale;
  // A nonzero scale adds one byte for the point plus one per fractional digit. Scale 6 gives f =
  // 7, so a 760 NULL gets 8 + 7 = 15 bytes; with scale 0 it gets 8.
  const uint64_t f = uScale == 0 ? 0 : uint64_t(uScale) + 1;
  // uDigits is used only by the codes from 776 to 824, each of which adds its own fixed amount to
  // it.
  const uint64_t d = uDigits;
  uint64_t u = uByteCount;
  switch (uCookedDataType) {
    case 404: case 420: case 856: case 888: u = 4; break;
    case 480: u = 8; break;
    // A DECIMAL NULL takes the storage size of its precision as given by
    // byteCountFromDecimalPrecision.
    case 484: u = byteCountFromDecimalPrecision(uPrecision); break;
    case 496: u = 4; break;
    case 500: u = 2; break;
    case 600: u = 8; break;
    case 748: u = 10; break;
    case 752: u = 4; break;
    case 756: u = 1; break;
    case 760: u = 8 + f; break;
    case 764: u = 19 + f; break;
    case 768: u = 14 + f; break;
    case 772: u = 25 + f; break;
    case 776: u = d + 1; break;
    case 780: u = d + 4; break;
    case 784: u = d + 1; break;
    case 788: u = d + 1; break;
    case 792: u = d + 4; break;
    case 796: u = d + 7; break;
    case 800: u = d + 10 + f; break;
    case 804: u = d + 1; break;
    case 808: u = d + 4; break;
    case 812: u = d + 7 + f; break;
    case 816: u = d + 1; break;
    case 820: u = d + 4 + f; break;
    case 824: u = d + 1 + f; break;
    case 832: u = 8; break;
    case 836: u = 12; break;
    case 840: u = 16; break;
    default: break;
  }
  v.m_uByteCount = u;
  return v;
}

// ---- Present values ------------------------------------------------------

OstreldaValue NewOstreldaValueVarchar(std::string_view s) { return presentText(448, s); }
OstreldaValue NewOstreldaValueChar(std::string_view s) { return presentText(452, s); }
OstreldaValue NewOstreldaValueLongVarchar(std::string_view s) { return presentText(456, s); }
OstreldaValue NewOstreldaValueXml(std::string_view s) { return presentText(852, s); }
OstreldaValue NewOstreldaValueJson(std::string_view s) { return presentText(880, s); }
OstreldaValue NewOstreldaValueDateANSI(std::string_view s) { return presentText(748, s); }
OstreldaValue NewOstreldaValueTime(std::string_view s) { return presentText(760, s); }
OstreldaValue NewOstreldaValueTimestamp(std::string_view s) { return presentText(764, s); }
OstreldaValue NewOstreldaValueTimeWithTimeZone(std::string_view s) { return presentText(768, s); }
OstreldaValue NewOstreldaValueTimestampWithTimeZone(std::string_view s) { return presentText(772, s); }
OstreldaValue NewOstreldaValueBlobLocator(std::span<const uint8_t> aby) { return present(408, 0, aby); }
OstreldaValue NewOstreldaValueClobLocator(std::span<const uint8_t> aby) { return present(424, 0, aby); }
OstreldaValue NewOstreldaValueXmlLocator(std::span<const uint8_t> aby) { return present(860, 0, aby); }
OstreldaValue NewOstreldaValueJsonLocator(std::span<const uint8_t> aby) { return present(884, 0, aby); }
OstreldaValue NewOstreldaValueVarbyte(std::span<const uint8_t> aby) { return present(688, 0, aby); }
OstreldaValue NewOstreldaValueByte(std::span<const uint8_t> aby) { return present(692, 0, aby); }
OstreldaValue NewOstreldaValueLongVarbyte(std::span<const uint8_t> aby) { return present(696, 0, aby); }
OstreldaValue NewOstreldaValueNumber(std::span<const uint8_t> aby) { return present(604, 0, aby); }
OstreldaValue NewOstreldaValueDateInteger(std::span<const uint8_t> aby) { return present(752, 0, aby); }
OstreldaValue NewOstreldaValuePeriodDate(std::span<const uint8_t> aby) { return present(832, 0, aby); }
OstreldaValue NewOstreldaValueDecimal(std::span<const uint8_t> aby, uint8_t uScale) { return present(484, uScale, aby); }
OstreldaValue NewOstreldaValuePeriodTime(std::span<const uint8_t> aby, uint8_t uScale) {
  return present(836, uScale, aby);
}
OstreldaValue NewOstreldaValuePeriodTimeWithTimeZone(std::span<const uint8_t> aby, uint8_t uScale) {
  return present(840, uScale, aby);
}
OstreldaValue NewOstreldaValuePeriodTimestamp(std::span<const uint8_t> aby, uint8_t uScale) {
  return present(844, uScale, aby);
}
OstreldaValue NewOstreldaValuePeriodTimestampWithTimeZone(std::span<const uint8_t> aby, uint8_t uScale) {
  return present(848, uScale, aby);
}
// Casting to int64_t first sign-extends n, so the kept bytes are its two's complement: -2 becomes
// FE here, and FF FE as a SMALLINT.
OstreldaValue NewOstreldaValueByteint(int8_t n) { return presentBigEndian<1>(756, uint64_t(int64_t(n))); }
OstreldaValue NewOstreldaValueSmallint(int16_t n) { return presentBigEndian<2>(500, uint64_t(int64_t(n))); }
OstreldaValue NewOstreldaValueInteger(int32_t n) { return presentBigEndian<4>(496, uint64_t(int64_t(n))); }
OstreldaValue NewOstreldaValueBigint(int64_t n) { return presentBigEndian<8>(600, uint64_t(n)); }
OstreldaValue NewOstreldaValueFloat(double d) {
  uint64_t u;
  // Copies the double's bit pattern into an integer so presentBigEndian can store it most
  // significant byte first; PlainDouble reverses this with bit_cast.
  std::memcpy(&u, &d, sizeof u);
  return presentBigEndian<8>(480, u);
}
OstreldaValue NewOstreldaValueLobDeferred(uint16_t uCookedDataType, int32_t nToken) {
  // The token is stored as 4 big-endian bytes under the caller's type code, so the header's size
  // table does not govern it.
  return presentBigEndian<4>(uCookedDataType, uint64_t(uint32_t(nToken)));
}

// ---- NULLs -----------------------------------------------------------------

OstreldaValue NewOstreldaNullVarchar() { return newOstreldaBoundNull(448, 0, 0, 0, 0); }
// CHAR and BYTE NULLs take the column width from the caller, because newOstreldaBoundNull keeps
// uByteCount for those codes.
OstreldaValue NewOstreldaNullChar(uint64_t uByteCount) { return newOstreldaBoundNull(452, 0, 0, 0, uByteCount); }
OstreldaValue NewOstreldaNullLongVarchar() { return newOstreldaBoundNull(456, 0, 0, 0, 0); }
OstreldaValue NewOstreldaNullXml() { return newOstreldaBoundNull(852, 0, 0, 0, 0); }
OstreldaValue NewOstreldaNullJson() { return newOstreldaBoundNull(880, 0, 0, 0, 0); }
OstreldaValue NewOstreldaNullFloat() { return newOstreldaBoundNull(480, 0, 0, 0, 0); }
OstreldaValue NewOstreldaNullDecimal(uint8_t uPrecision, uint8_t uScale) {
  return newOstreldaBoundNull(484, uPrecision, 0, uScale, 0);
}
OstreldaValue NewOstreldaNullInteger() { return newOstreldaBoundNull(496, 0, 0, 0, 0); }
OstreldaValue NewOstreldaNullSmallint() { return newOstreldaBoundNull(500, 0, 0, 0, 0); }
OstreldaValue NewOstreldaNullBigint() { return newOstreldaBoundNull(600, 0, 0, 0, 0); }
OstreldaValue NewOstreldaNullNumber() { return newOstreldaBoundNull(604, 0, 0, 0, 0); }
OstreldaValue NewOstreldaNullVarbyte() { return newOstreldaBoundNull(688, 0, 0, 0, 0); }
OstreldaValue NewOstreldaNullByte(uint64_t uByteCount) { return newOstreldaBoundNull(692, 0, 0, 0, uByteCount); }
OstreldaValue NewOstreldaNullLongVarbyte() { return newOstreldaBoundNull(696, 0, 0, 0, 0); }
OstreldaValue NewOstreldaNullDateANSI() { return newOstreldaBoundNull(748, 0, 0, 0, 0); }
OstreldaValue NewOstreldaNullDateInteger() { return newOstreldaBoundNull(752, 0, 0, 0, 0); }
OstreldaValue NewOstreldaNullByteint() { return newOstreldaBoundNull(756, 0, 0, 0, 0); }
OstreldaValue NewOstreldaNullTime(uint8_t uScale) { return newOstreldaBoundNull(760, 0, 0, uScale, 0); }
OstreldaValue NewOstreldaNullTimestamp(uint8_t uScale) { return newOstreldaBoundNull(764, 0, 0, uScale, 0); }
OstreldaValue NewOstreldaNullTimeWithTimeZone(uint8_t uScale) { return newOstreldaBoundNull(768, 0, 0, uScale, 0); }
OstreldaValue NewOstreldaNullTimestampWithTimeZone(uint8_t uScale) {
  return newOstreldaBoundNull(772, 0, 0, uScale, 0);
}
OstreldaValue NewOstreldaNullPeriodDate() { return newOstreldaBoundNull(832, 0, 0, 0, 0); }
OstreldaValue NewOstreldaNullPeriodTime(uint8_t uScale) { return newOstreldaBoundNull(836, 0, 0, uScale, 0); }
OstreldaValue NewOstreldaNullPeriodTimeWithTimeZone(uint8_t uScale) {
  return newOstreldaBoundNull(840, 0, 0, uScale, 0);
}
OstreldaValue NewOstreldaNullPeriodTimestamp(uint8_t uScale) { return newOstreldaBoundNull(844, 0, 0, uScale, 0); }
OstreldaValue NewOstreldaNullPeriodTimestampWithTimeZone(uint8_t uScale) {
  return newOstreldaBoundNull(848, 0, 0, uScale, 0);
}
// The type code comes from the caller; unless the switch in newOstreldaBoundNull lists it, the
// byte count is 0.
OstreldaValue NewOstreldaNullLobDeferred(uint16_t uCookedDataType) {
  return newOstreldaBoundNull(uCookedDataType, 0, 0, 0, 0);
}

// ---- Parsers ---------------------------------------------------------------

OstreldaValue ParseOstreldaValueDecimal(std::string_view s) {
  ParsedDecimal d = parseDecimal(s, true);
  if (d.err) return failed(d.err);
  // The scale and unscaled bytes are stored just as parseDecimal produced them; fitting them to a
  // column is left to adjustByteLength or adjustDecimalScale.
  return newOstreldaValue(484, uint8_t(d.uScale), std::move(d.abyOutput));
}

OstreldaValue ParseOstreldaValueNumber(std::string_view s) {
  ParsedDecimal d = parseDecimal(s, false);
  if (d.err) return failed(d.err);
  std::vector<uint8_t> aby;
  // A single 0x00 output is zero, which NUMBER stores as no bytes at all. Any other value gets its
  // scale as two big-endian bytes ahead of the integer, so scale -2 becomes FF FE.
  if (!(d.abyOutput.size() == 1 && d.abyOutput[0] == 0x00)) {
    aby.reserve(2 + d.abyOutput.size());
    aby.push_back(uint8_t(d.uScale >> 8));
    aby.push_back(uint8_t(d.uScale));
    aby.insert(aby.end(), d.abyOutput.begin(), d.abyOutput.end());
  }
  return newOstreldaValue(604, 0, std::move(aby));
}

OstreldaValue ParseOstreldaValueFloat(std::string_view s) {
  // The texts the database reads as a FLOAT, blanks around them aside: a
  // number, NaN, Infinity and -Infinity (+Infinity too), in any letter case.
  std::string_view sText = s;
  while (!sText.empty() && sText.front() == ' ') sText.remove_prefix(1);
  while (!sText.empty() && sText.back() == ' ') sText.remove_suffix(1);
  // The sign is noted before it is stripped, so "-Infinity" can be told apart from "Infinity"; the
  // bool below converts to an offset of 0 or 1, dropping one leading sign.
  const bool bNegative = !sText.empty() && sText.front() == '-';
  const std::string_view sUnsigned = sText.substr(!sText.empty() && (sText.front() == '-' || sText.front() == '+'));
  // NaN is compared against the trimmed text with any sign still on it, so "+nan" or "-nan" falls
  // through and then fails the syntax check.
  if (equalsIgnoreCase(sText, "nan")) return NewOstreldaValueFloat(std::numeric_limits<double>::quiet_NaN());
  if (equalsIgnoreCase(sUnsigned, "infinity")) {
    return NewOstreldaValueFloat(bNegative ? -std::numeric_limits<double>::infinity()
                                           : std::numeric_limits<double>::infinity());
  }
  if (!isFloatNumberText(sText)) {
    return failed(Error::make(fmt::format("Invalid float value {}: invalid syntax", s)));
  }
  // strtod_l needs a NUL-terminated string, which a string_view does not promise, so the trimmed
  // text is copied.
  const std::string sNumber(sText);
  // strtod_l sets errno only on a range error, so errno is cleared first; otherwise the overflow
  // check below could see a stale value.
  errno = 0;
  char* pcEnd = nullptr;
  const double d = strtod_l(sNumber.c_str(), &pcEnd, cLocale());
  // The syntax has already been vetted; this rejects any text that strtod_l still stops reading
  // short of.
  if (pcEnd != sNumber.c_str() + sNumber.size()) {
    return failed(Error::make(fmt::format("Invalid float value {}: invalid syntax", s)));
  }
  // Beyond a double's range the text names no FLOAT: it is never made an infinity.
  if (errno == ERANGE && std::isinf(d)) {
    // Only overflow fails. Underflow also sets ERANGE but yields a finite result, so "1e-400" is
    // accepted as whatever small or zero double strtod_l returns, while "1e400" is rejected.
    return failed(Error::make(fmt::format("Invalid float value {}: value out of range", s)));
  }
  return NewOstreldaValueFloat(d);
}

OstreldaValue ParseOstreldaValueDateInteger(std::string_view s) {
  // The DATE bytes come straight from parseIntegerDate, with scale 0.
  ParsedBytes p = parseIntegerDate(s);
  if (p.err) return failed(p.err);
  return newOstreldaValue(752, 0, std::move(p.aby));
}

namespace {

OstreldaValue parsePeriod(std::string_view sInput, uint16_t uType, uint16_t uElementType,
                          ParsedBytes (*parseBound)(std::string_view)) {
  // Exactly one comma is required; none, or a second one, fails before either bound is parsed.
  // Blanks around the comma are passed on to the bound parser untouched.
  size_t uComma = sInput.find(',');
  if (uComma == std::string_view::npos || sInput.find(',', uComma + 1) != std::string_view::npos) {
    return failed(formatError(Error(), "Period value must contain one comma: {}", sInput));
  }
  std::string_view sBegin = sInput.substr(0, uComma);
  std::string_view sEnd = sInput.substr(uComma + 1);
  // The begin bound is parsed first, so its error is the one reported when both bounds are bad.
  ParsedBytes begin = parseBound(sBegin);
  if (begin.err) return failed(begin.err);
  ParsedBytes end = parseBound(sEnd);
  if (end.err) return failed(end.err);
  // The bytes are joined begin then end, the order in which appendString splits them back apart.
  begin.aby.insert(begin.aby.end(), end.aby.begin(), end.aby.end());
  uint8_t uScale = 0;
  // uElementType acts only as a flag here. It is zero for PERIOD DATE, which keeps scale 0;
  // otherwise the scale is the larger timeTextScale of the two bound texts, so a fraction on
  // either bound sets the PERIOD's scale.
  if (uElementType != 0) {
    uScale = std::max(timeTextScale(sBegin), timeTextScale(sEnd));
  }
  return newOstreldaValue(uType, uScale, std::move(begin.aby));
}

}  // namespace

OstreldaValue ParseOstreldaValuePeriodDate(std::string_view sInput) {
  return parsePeriod(sInput, 832, 0, parseIntegerDate);
}
OstreldaValue ParseOstreldaValuePeriodTime(std::string_view sInput) {
  return parsePeriod(sInput, 836, 760, parseBinaryTime);
}
OstreldaValue ParseOstreldaValuePeriodTimeWithTimeZone(std::string_view sInput) {
  return parsePeriod(sInput, 840, 768, parseBinaryTimeWithTimeZone);
}
OstreldaValue ParseOstreldaValuePeriodTimestamp(std::string_view sInput) {
  return parsePeriod(sInput, 844, 764, parseBinaryTimestamp);
}
OstreldaValue ParseOstreldaValuePeriodTimestampWithTimeZone(std::string_view sInput) {
  return parsePeriod(sInput, 848, 772, parseBinaryTimestampWithTimeZone);
}

// ---- Accessors and forms ---------------------------------------------------

uint8_t OstreldaValue::Scale() const noexcept {
  // DECIMAL and PERIOD values keep their scale in m_uScale; the time and character forms below
  // derive it, and other types have none.
  switch (m_uCookedDataType) {
    case 484: case 836: case 840: case 844: case 848: return m_uScale;
    case 760: case 764: case 768: case 772:
      // Time NULLs store scale 0, so the scale is rebuilt from the byte count that
      // newOstreldaBoundNull derived from it.
      if (!m_bPresent) return timeScale(m_uCookedDataType, ByteCount());
      return timeTextScale(std::string_view(reinterpret_cast<const char*>(m_abyValue.data()), m_abyValue.size()));
    case 800: case 812: case 820: case 824: {
      if (!m_bPresent) return m_uScale;
      // The scale is the number of bytes after the first '.' in the text, e.g. 2 for text ending
      // ".25"; text without a point gives 0.
      auto it = std::find(m_abyValue.begin(), m_abyValue.end(), uint8_t('.'));
      return it == m_abyValue.end() ? 0 : uint8_t(m_abyValue.end() - it - 1);
    }
    default: return 0;
  }
}

void appendFloatText(std::string& sOut, double d) {
  // NaN and the infinities skip to_chars and use the fixed spellings that String() documents.
  if (std::isnan(d)) {
    sOut += "NaN";
    return;
  }
  if (std::isinf(d)) {
    sOut += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char ac[64];
  // Scientific to_chars without a precision gives the shortest text that reads back to the same
  // double, e.g. "1.5e+00" for 1.5.
  auto [pcEnd, ec] = std::to_chars(ac, ac + sizeof ac, d, std::chars_format::scientific);
  std::string_view sSci(ac, size_t(pcEnd - ac));
  size_t uE = sSci.find('e');
  int nExp = 0;
  // Skips the 'e' and a '+' but keeps a '-' for from_chars, reading 6 from "e+06" and -4 from
  // "e-04".
  std::from_chars(sSci.data() + uE + (sSci[uE + 1] == '+' ? 2 : 1), sSci.data() + sSci.size(), nExp);
  // Exponents from -4 to 5 are spelled out in fixed notation; outside that range the scientific
  // text is kept as is, so one million stays "1e+06".
  if (nExp < -4 || nExp > 5) {
    sOut += sSci;
    return;
  }
  std::string_view sMantissa = sSci.substr(0, uE);
  if (!sMantissa.empty() && sMantissa[0] == '-') {
    sOut += '-';
    sMantissa.remove_prefix(1);
  }
  // The mantissa's digits with the point removed: "1.23456" gives "123456" with n = 6.
  char acDigits[32];
  size_t n = 0;
  for (char c : sMantissa) {
    if (c != '.') acDigits[n++] = c;
  }
  std::string_view sDigits(acDigits, n);
  // With nExp >= 0, the first nExp + 1 digits are the integer part. 1.5e+00 gives "1.5"; for
  // 1.2e+05, digits "12" are padded with four zeros to give "120000".
  if (nExp >= 0) {
    size_t uIntDigits = size_t(nExp) + 1;
    if (n <= uIntDigits) {
      sOut += sDigits;
      sOut.append(uIntDigits - n, '0');
    } else {
      sOut += sDigits.substr(0, uIntDigits);
      sOut += '.';
      sOut += sDigits.substr(uIntDigits);
    }
  } else {
    // A negative exponent gives "0.", then -nExp - 1 zeros, then all the digits: 1.5e-03 gives
    // "0.0015".
    sOut += "0.";
    sOut.append(size_t(-nExp - 1), '0');
    sOut += sDigits;
  }
}

void OstreldaValue::appendString(std::string& sOut) const {
  if (!m_bPresent) {
    sOut += "NULL";
    return;
  }
  const uint16_t t = m_uCookedDataType;
  std::span<const uint8_t> aby(m_abyValue);
  // Character types and forms are appended byte for byte, without checking or converting their
  // encoding.
  if (value_detail::isCharacterForm(t)) {
    sOut.append(reinterpret_cast<const char*>(aby.data()), aby.size());
    return;
  }
  // The minimum size is checked up front, so every decoder below can read its fixed layout,
  // including both PERIOD bounds, without further length tests.
  const size_t uFixed = value_detail::fixedWireSize(t);
  if (uFixed != 0 && aby.size() < uFixed) {  // too short for its type
    appendHex(sOut, aby);
    return;
  }
  // Each PERIOD holds two bounds of uBound bytes, half of fixedWireSize, so the check above
  // guarantees both fit. The fraction is printed in six digits whenever the stored scale is
  // nonzero.
  auto periodPair = [&](size_t uBound) {
    const bool bFraction = m_uScale != 0;
    appendPeriodBound(sOut, t, aby.first(uBound), bFraction);
    sOut += ',';
    appendPeriodBound(sOut, t, aby.subspan(uBound, uBound), bFraction);
  };
  switch (t) {
    // PlainInteger sign-extends from the type's own width, so FF FE as a SMALLINT prints "-2".
    case 496: case 500: case 600: case 756: fmt::format_to(std::back_inserter(sOut), "{}", PlainInteger()); return;
    case 480: appendFloatText(sOut, PlainDouble()); return;
    case 484: appendByteSliceWithScale(sOut, aby, m_uScale); return;
    case 604:
      // An empty NUMBER is zero, and one byte cannot hold the 2-byte scale, so it falls back to
      // hex. Otherwise the first two bytes are a signed scale for the rest, so FF FE 01 prints
      // "100".
      if (aby.empty()) {
        sOut += '0';
      } else if (aby.size() < 2) {
        appendHex(sOut, aby);
      } else {
        appendByteSliceWithScale(sOut, aby.subspan(2), int16_t(uint16_t(aby[0] << 8 | aby[1])));
      }
      return;
    case 752: appendIntegerDate(sOut, aby); return;
    case 832: periodPair(4); return;
    case 836: periodPair(6); return;
    case 840: periodPair(8); return;
    case 844: periodPair(10); return;
    case 848: periodPair(12); return;
    // Binary strings, locators and any type code not handled above print as hex.
    default: appendHex(sOut, aby); return;
  }
}

size_t OstreldaValue::writeWideShortText(char* pc) const noexcept {
  // Unlike writeShortText's 64-bit path, this reads up to 16 bytes into a 128-bit integer;
  // anything longer, or not a present DECIMAL, returns npos and writes nothing.
  if (m_bPresent && m_uCookedDataType == 484 && m_abyValue.size() <= 16 && m_uScale <= 38) {
    return writeInt128WithScale(pc, bytesToInt128(m_abyValue), m_uScale);
  }
  return std::string_view::npos;
}

std::string OstreldaValue::String() const {
  std::string s;
  // Builds into a fresh string, whereas appendString appends so that callers can reuse a buffer.
  appendString(s);
  return s;
}

sql::Value OstreldaValue::AsGoType() const {
  // PlainKind already falls back to Text for fixed-size values that are too short, and
  // PlainInteger reads exactly the type's width, so each narrowing cast below keeps the value
  // intact.
  switch (PlainKind()) {
    case sql::ValueKind::Null: return sql::Value();
    case sql::ValueKind::Bytes: return sql::Value(m_abyValue);
    case sql::ValueKind::Double: return sql::Value(PlainDouble());
    case sql::ValueKind::Int8: return sql::Value(int8_t(PlainInteger()));
    case sql::ValueKind::Int16: return sql::Value(int16_t(PlainInteger()));
    case sql::ValueKind::Int32: return sql::Value(int32_t(PlainInteger()));
    case sql::ValueKind::Int64: return sql::Value(PlainInteger());
    // Text kinds, including too-short fixed-size values, go through String(), which prints the
    // latter as hex.
    default: return sql::Value(String());
  }
}

sql::ScanType GoTypeFromDatabaseTypeName(std::string_view s) noexcept {
  // Names are compared exactly and case-sensitively; any name not listed here, lower-case
  // spellings included, maps to String.
  static constexpr std::string_view kByteSlice[] = {"BLOB",          "BYTE",          "VARBYTE",
                                                    "LONG VARBYTE",  "LOCATOR(BLOB)", "LOCATOR(CLOB)",
                                                    "LOCATOR(XML)",  "LOCATOR(JSON)", "DATASET STORAGE FORMAT CSV",
                                                    "DATASET STORAGE FORMAT AVRO"};
  for (std::string_view sName : kByteSlice) {
    if (s == sName) return sql::ScanType::Bytes;
  }
  if (s == "FLOAT") return sql::ScanType::Float64;
  if (s == "BIGINT") return sql::ScanType::Int64;
  if (s == "BYTEINT") return sql::ScanType::Int8;
  if (s == "INTEGER") return sql::ScanType::Int32;
  if (s == "SMALLINT") return sql::ScanType::Int16;
  return sql::ScanType::String;
}

std::vector<uint8_t> adjustDecimalLength(std::vector<uint8_t> aby, uint8_t uPrecision, uint8_t uScale) {
  // The declared precision's size, or the next size that holds the value's
  // own bytes: a value with more digits than the precision widens.
  const uint64_t uDeclared = byteCountFromDecimalPrecision(std::max(uPrecision, uScale));
  // The target size is the larger of the declared storage size and the size that holds the current
  // bytes, so signExtend only ever widens.
  return signExtend(std::move(aby), std::max(uDeclared, decimalByteCountHolding(aby.size())));
}

void OstreldaValue::adjustDecimalScale(uint8_t uDesiredPrecision, uint8_t uDesiredScale) {
  if (!m_bPresent) return;
  // k is the number of decimal places to add: 123.45 (unscaled 12345, scale 2) raised to scale 4
  // gives k = 2.
  const int k = int(uDesiredScale) - int(Scale());
  if (k < 0) return;  // lowering the scale would drop digits
  std::vector<uint8_t> abyNew;
  if (m_abyValue.size() <= 16) {
    __int128 n = bytesToInt128(m_abyValue);
    // Zero needs no digit check and is never multiplied. Any other value must stay within 38
    // digits after scaling: 12345 needs 5 + 2 = 7 digits and passes.
    if (n != 0 && int128DigitCount(n) + k > 38) {
      m_err = formatError(Error(), "Desired scale {} is too large for decimal value {}: it would need more than 38 "
                                   "digits",
                          uDesiredScale, String());
      return;
    }
    // Multiplies by ten k times, so 12345 becomes 1234500 in the example above.
    for (int i = 0; i < k && n != 0; ++i) n *= 10;
    abyNew = int128ToByteSlice(n);
  } else {  // not a DECIMAL's size; keep the error path of the long form
    // More than 16 bytes cannot be read into __int128, so the value gets an error and its bytes
    // and scale stay as they were.
    m_err = formatError(Error(), "Desired scale {} is too large for decimal value {}", uDesiredScale, String());
    return;
  }
  // The bytes are resized before the new scale is stored; on either error path above, neither the
  // bytes nor the scale change.
  m_abyValue = adjustDecimalLength(std::move(abyNew), uDesiredPrecision, uDesiredScale);
  m_uScale = uDesiredScale;
}

OstreldaValue OstreldaValue::adjustByteLength(uint64_t uByteCount, uint8_t uPrecision) const {
  // All changes go into the copy v; *this is left as it was.
  OstreldaValue v = *this;
  if (!m_bPresent) {
    v.m_uByteCount = uByteCount;
    return v;
  }
  const uint16_t t = m_uCookedDataType;
  // CHAR and the character forms from 760 to 824 are fitted to exactly uByteCount bytes by
  // fixedWidthBytes, with blanks as padding.
  if (t == 452 || (t >= 760 && t <= 824)) {
    v.m_abyValue = fixedWidthBytes(
        std::string_view(reinterpret_cast<const char*>(m_abyValue.data()), m_abyValue.size()), uByteCount, ' ');
  } else if (t == 692) {
    v.m_abyValue = padByteSlice(m_abyValue, uByteCount, 0x00);
  } else if (t == 484) {
    // A DECIMAL ignores uByteCount; its size comes from uPrecision and its own scale.
    v.m_abyValue = adjustDecimalLength(m_abyValue, uPrecision, m_uScale);
  }
  return v;
}

}  // namespace ostrelda
