// Dates, times, zones and their binary forms.
//
// Parsers of the character forms into the wire forms of the integer date
// (4 bytes: year*10000 + month*100 + day - 19000000), the binary time (6
// bytes: u32 seconds*1000000 + microseconds, hour, minute; a fraction of
// more than 6 digits is refused, as it would not fit), the binary
// timestamp (10 bytes: as a time, then u16 year, month, day, hour, minute) and
// the zone (2 bytes: hours + 16 for '+', hours for '-'; minutes). A parser
// that fails returns its error and no bytes. The shred functions take wire
// forms apart again and never read past the bytes they are given (missing
// bytes read as zero). The text-length ranges of the character forms tell the
// fractional-second scale of a text from its length. Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/value/DigitText.h"
#include "driver/value/ShortCopy.h"
#include "base/Error.h"

namespace ostrelda {

struct ParsedBytes {
  std::vector<uint8_t> aby;
  Error err;
};

ParsedBytes parseIntegerDate(std::string_view s);                 // "2006-01-02"
ParsedBytes parseBinaryTime(std::string_view s);                  // "15:04:05[.ffffff]"
ParsedBytes parseBinaryTimestamp(std::string_view s);             // "2006-01-02 15:04:05[.ffffff]"
ParsedBytes parseBinaryTimeWithTimeZone(std::string_view s);      // time + "+hh:mm"
ParsedBytes parseBinaryTimestampWithTimeZone(std::string_view s); // timestamp + "+hh:mm"

struct ParsedZone {
  std::string_view sLead;  // the text before the zone's sign
  std::array<uint8_t, 2> abyTimeZone{};
  Error err;
};
ParsedZone parseBinaryTimeZone(std::string_view sInput);

// Text-length ranges of a type's character form; bFraction false when the
// type has no fractional seconds (the fraction range is then 0-0).
struct TimeRange {
  uint64_t uMin = 0, uMax = 0;
  bool bFraction = false;
  uint64_t uFractionMin = 0, uFractionMax = 0;
};
TimeRange timeRanges(uint16_t uCookedDataType) noexcept;

// The fewest characters of a text that the database reads as a value of a
// time or interval type (it takes blanks around a value, so a longer text
// may be one too): a TIME with a one-digit hour (1:14:15), a TIMESTAMP that
// is its date alone, each with its zone where the type has one; an interval
// without the sign position that its record form keeps, its month in one
// digit (5, 0-0, 3 04:05:06). 0 for every other type.
uint64_t shortestTimeText(uint16_t uCookedDataType) noexcept;

// For 760, 764, 768 and 772: uByteCount - (minimum length with a fraction) + 1
// when the length reaches that minimum, else 0. Every other type: 0. The
// scale of a record form's byte count (a NULL's); a text's is timeTextScale.
uint8_t timeScale(uint16_t uCookedDataType, uint64_t uByteCount) noexcept;

// The fractional-second digits of a time or timestamp text: the digits after
// its point (or comma), 0 without one, at most 255. Read from the digits, as
// the length of a text whose hour has one digit would give one too few.
uint8_t timeTextScale(std::string_view s) noexcept;

struct ShreddedDate {
  int nYear, nMonth, nDay;
};
struct ShreddedTime {
  int nHour, nMinute, nSecond, nMicroseconds;
};
struct ShreddedTimestamp {
  int nYear, nMonth, nDay, nHour, nMinute, nSecond, nMicroseconds;
};
struct ShreddedZone {
  char cSign;
  int nHours, nMinutes;
};
ShreddedDate shredIntegerDate(std::span<const uint8_t> aby) noexcept;            // 4 bytes
ShreddedTime shredBinaryTime(std::span<const uint8_t> aby) noexcept;             // 6 bytes
ShreddedTimestamp shredBinaryTimestamp(std::span<const uint8_t> aby) noexcept;   // 10 bytes
ShreddedZone shredBinaryTimeZone(std::span<const uint8_t> aby) noexcept;         // 2 bytes

// Appends "YYYY-MM-DD" of an integer date (4 bytes).
void appendIntegerDate(std::string& sOut, std::span<const uint8_t> aby);
// Writes the 10 characters to pc for a date of the years 0-9999 and returns
// 10; std::string_view::npos (nothing written) for any other date.
[[gnu::always_inline]] inline size_t writeIntegerDate(char* pc, std::span<const uint8_t> aby) noexcept {
  if (aby.size() < 4) return std::string_view::npos;
  const int64_t v = int64_t(int32_t(readBigEndianN<4>(aby.data()))) + 19000000;
  if (v < 0 || v > 99999999) return std::string_view::npos;  // years 0-9999 only
  const uint32_t u = uint32_t(v), uYear = u / 10000;
  const char* const pcMonthDay = kFourDigits[u - uYear * 10000].data();
  std::memcpy(pc, kFourDigits[uYear].data(), 4);
  pc[4] = '-';
  std::memcpy(pc + 5, pcMonthDay, 2);
  pc[7] = '-';
  std::memcpy(pc + 8, pcMonthDay + 2, 2);
  return 10;
}

}  // namespace ostrelda
