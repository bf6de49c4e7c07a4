// Dates, times, zones and their binary forms.
#include "driver/value/TimeValues.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "driver/protocol/Errors.h"
#include "base/Numbers.h"

namespace ostrelda {

namespace {

// A forward reader of fixed-layout date and time texts.
struct Reader {
  // s is the whole text, and i is the index of the next unread character. i only advances over
  // characters that matched, so it never passes s.size().
  std::string_view s;
  size_t i = 0;

  bool atEnd() const { return i >= s.size(); }
  bool literal(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  // Exactly n digits.
  bool fixed(int n, int& nOut) {
    // Because i never exceeds s.size(), this subtraction cannot wrap. On any failure i is left
    // unchanged, since it only advances after all n digits have been checked.
    if (s.size() - i < size_t(n)) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + size_t(k)];
      if (!isDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    i += size_t(n);
    nOut = v;
    return true;
  }
  // One or two digits.
  bool oneOrTwo(int& nOut) {
    // Takes a second digit whenever there is one: "1:14:15" gives 1 and "12:14:15" gives 12. A
    // failed read leaves i unchanged.
    if (atEnd() || !isDigit(s[i])) return false;
    int v = s[i++] - '0';
    if (!atEnd() && isDigit(s[i])) v = v * 10 + (s[i++] - '0');
    nOut = v;
    return true;
  }
};

// Gregorian rule: 2024 and 2000 are leap years, 1900 and 2023 are not.
bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysIn(int nMonth, int nYear) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // nMonth must be 1-12 to index kDays. readDate checks the month before it calls this.
  return nMonth == 2 && isLeapYear(nYear) ? 29 : kDays[nMonth - 1];
}

// The reader's complaint, used as the cause of the parser's error.
Error readError(std::string_view sWhat) { return Error::make(std::string(sWhat)); }

// "YYYY-MM-DD"; none on success.
Error readDate(Reader& r, int& nYear, int& nMonth, int& nDay) {
  // The || chain stops at the first piece that does not match. Month and day need two digits each,
  // so "2024-2-29" is refused here.
  if (!r.fixed(4, nYear) || !r.literal('-') || !r.fixed(2, nMonth) || !r.literal('-') || !r.fixed(2, nDay)) {
    return readError("cannot parse as year-month-day (YYYY-MM-DD)");
  }
  if (nMonth < 1 || nMonth > 12) return readError("month out of range");
  // Example: 2023-02-29 has daysIn(2, 2023) = 28, so it is out of range. 2024-02-29 has 29 days
  // and passes.
  if (nDay < 1 || nDay > daysIn(nMonth, nYear)) return readError("day out of range");
  return Error();
}

// "H:MM:SS" or "HH:MM:SS", then an optional fraction; none on success.
Error readTime(Reader& r, int& nHour, int& nMinute, int& nSecond, int& nMicroseconds) {
  // Only the hour may have one digit. Every field is unsigned digits, so the ranges below only
  // check upper bounds.
  if (!r.oneOrTwo(nHour) || !r.literal(':') || !r.fixed(2, nMinute) || !r.literal(':') || !r.fixed(2, nSecond)) {
    return readError("cannot parse as hour:minute:second (15:04:05)");
  }
  if (nHour > 23) return readError("hour out of range");
  if (nMinute > 59) return readError("minute out of range");
  if (nSecond > 59) return readError("second out of range");
  nMicroseconds = 0;
  // A fraction is only taken when a digit follows the point. In "15:04:05." the point stays
  // unread, and the caller then reports extra text.
  if (!r.atEnd() && (r.s[r.i] == '.' || r.s[r.i] == ',') && r.i + 1 < r.s.size() && Reader::isDigit(r.s[r.i + 1])) {
    ++r.i;
    int nDigits = 0;
    while (!r.atEnd() && Reader::isDigit(r.s[r.i])) {
      // The binary form holds microseconds: a seventh digit would be lost.
      if (nDigits == 6) return readError("more than 6 fractional digits of a second (the value holds microseconds)");
      nMicroseconds = nMicroseconds * 10 + (r.s[r.i] - '0');
      ++nDigits;
      ++r.i;
    }
    // Pads the fraction to six digits: ".5" becomes 500000 and ".123" becomes 123000.
    for (; nDigits < 6; ++nDigits) nMicroseconds *= 10;
  }
  return Error();
}

void putTime(uint8_t* p, int nHour, int nMinute, int nSecond, int nMicroseconds) {
  // The largest value is 59*1000000 + 999999 = 59999999, which fits in 32 bits. It is stored
  // big-endian in bytes 0-3.
  uint32_t u = uint32_t(nSecond) * 1000000u + uint32_t(nMicroseconds);
  p[0] = uint8_t(u >> 24);
  p[1] = uint8_t(u >> 16);
  p[2] = uint8_t(u >> 8);
  p[3] = uint8_t(u);
  p[4] = uint8_t(nHour);
  p[5] = uint8_t(nMinute);
}

// Past the end of the span this returns 0, so the shred functions read short input as zeros.
uint8_t at(std::span<const uint8_t> aby, size_t i) { return i < aby.size() ? aby[i] : 0; }

}  // namespace

ParsedBytes parseIntegerDate(std::string_view s) {
  Reader r{s};
  int nYear = 0, nMonth = 0, nDay = 0;
  Error errRead = readDate(r, nYear, nMonth, nDay);
  if (!errRead && !r.atEnd()) errRead = readError("extra text after the date");
  if (errRead) return {{}, formatError(errRead, "Invalid date value {}", s)};
  // Example: 2006-01-02 gives 20060102 - 19000000 = 1060102. Early years give a negative number,
  // which is stored as its two's-complement bytes.
  int32_t n = int32_t(nYear * 10000 + nMonth * 100 + nDay - 19000000);
  uint32_t u = uint32_t(n);
  return {{uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)}, Error()};
}

ParsedBytes parseBinaryTime(std::string_view s) {
  Reader r{s};
  int nHour = 0, nMinute = 0, nSecond = 0, nMicro = 0;
  Error errRead = readTime(r, nHour, nMinute, nSecond, nMicro);
  if (!errRead && !r.atEnd()) errRead = readError("extra text after the time");
  if (errRead) return {{}, formatError(errRead, "Invalid time value {}", s)};
  ParsedBytes p{std::vector<uint8_t>(6), Error()};
  putTime(p.aby.data(), nHour, nMinute, nSecond, nMicro);
  return p;
}

ParsedBytes parseBinaryTimestamp(std::string_view s) {
  Reader r{s};
  int nYear = 0, nMonth = 0, nDay = 0, nHour = 0, nMinute = 0, nSecond = 0, nMicro = 0;
  Error errRead = readDate(r, nYear, nMonth, nDay);
  // Exactly one space must separate the date from the time.
  if (!errRead && !r.literal(' ')) errRead = readError("cannot parse as year-month-day hour:minute:second");
  if (!errRead) errRead = readTime(r, nHour, nMinute, nSecond, nMicro);
  if (!errRead && !r.atEnd()) errRead = readError("extra text after the timestamp");
  if (errRead) return {{}, formatError(errRead, "Invalid timestamp value {}", s)};
  ParsedBytes p{std::vector<uint8_t>(10), Error()};
  // putTime must run first. It writes hour and minute into bytes 4-5, and the year then overwrites
  // them. Hour and minute go again into bytes 8-9.
  putTime(p.aby.data(), nHour, nMinute, nSecond, nMicro);
  p.aby[4] = uint8_t(nYear >> 8);
  p.aby[5] = uint8_t(nYear);
  p.aby[6] = uint8_t(nMonth);
  p.aby[7] = uint8_t(nDay);
  p.aby[8] = uint8_t(nHour);
  p.aby[9] = uint8_t(nMinute);
  return p;
}

ParsedZone parseBinaryTimeZone(std::string_view sInput) {
  ParsedZone z;
  const size_t n = sInput.size();
  // The zone must be the last six characters. For "15:04:05+01:00" (n = 14) the sign is at 8, the
  // colon at 11, the hour at 9-10 and the minutes at 12-13.
  if (n < 6 || (sInput[n - 6] != '+' && sInput[n - 6] != '-') || sInput[n - 3] != ':') {
    z.err = formatError(Error(), "Missing time zone {}", sInput);
    return z;
  }
  ParsedNumber<uint8_t> hours = parse10Uint8(sInput.substr(n - 5, 2));
  // The hour byte keeps the sign as +16, so a '-' hour of 16 or more would
  // read back as a '+' zone.
  if (!hours.err && sInput[n - 6] == '-' && hours.value > 15) hours.err = readError("time zone hour out of range");
  if (hours.err) {
    z.err = formatError(hours.err, "Invalid time zone hour {}", sInput);
    return z;
  }
  ParsedNumber<uint8_t> minutes = parse10Uint8(sInput.substr(n - 2, 2));
  if (minutes.err) {
    z.err = formatError(minutes.err, "Invalid time zone minute {}", sInput);
    return z;
  }
  // sLead is a view into sInput, so it is only valid while the caller's text lives.
  z.sLead = sInput.substr(0, n - 6);
  // Example: "+05:30" gives {21, 30} and "-05:30" gives {5, 30}.
  z.abyTimeZone = {uint8_t(sInput[n - 6] == '+' ? hours.value + 16 : hours.value), minutes.value};
  return z;
}

namespace {
// Cuts the zone off the end of the text first, then parses what comes before it with parseLead. A
// time comes out as 6 + 2 bytes, a timestamp as 10 + 2.
ParsedBytes withZone(std::string_view s, ParsedBytes (*parseLead)(std::string_view)) {
  ParsedZone z = parseBinaryTimeZone(s);
  if (z.err) return {{}, z.err};
  ParsedBytes p = parseLead(z.sLead);
  if (p.err) return p;
  p.aby.insert(p.aby.end(), z.abyTimeZone.begin(), z.abyTimeZone.end());
  return p;
}
}  // namespace

ParsedBytes parseBinaryTimeWithTimeZone(std::string_view s) { return withZone(s, parseBinaryTime); }
ParsedBytes parseBinaryTimestampWithTimeZone(std::string_view s) { return withZone(s, parseBinaryTimestamp); }

TimeRange timeRanges(uint16_t uCookedDataType) noexcept {
  auto unscaled = [](uint64_t uMin, uint64_t uMax) { return TimeRange{uMin, uMax, false, 0, 0}; };
  // The fraction range adds a point plus one to six digits. For 760 the range is 8-8 without a
  // fraction and 10-15 with one.
  auto scaled = [](uint64_t uMin, uint64_t uMax) { return TimeRange{uMin, uMax, true, uMin + 2, uMax + 7}; };
  switch (uCookedDataType) {
    case 760: return scaled(8, 8);
    case 764: return scaled(19, 19);
    case 768: return scaled(14, 14);
    case 772: return scaled(25, 25);
    case 776: case 784: case 788: case 804: case 816: return unscaled(2, 5);
    case 780: case 792: case 808: return unscaled(5, 8);
    case 796: return unscaled(8, 11);
    case 800: return scaled(11, 14);
    case 812: return scaled(8, 11);
    case 820: return scaled(5, 8);
    case 824: return scaled(2, 5);
    // Unknown types get an all-zero range with no fraction.
    default: return unscaled(0, 0);
  }
}

uint64_t shortestTimeText(uint16_t uCookedDataType) noexcept {
  constexpr uint64_t kZone = 6;  // +01:00
  switch (uCookedDataType) {
    case 760: return 7;           // 1:14:15
    case 764: return 10;          // 2024-02-29
    case 768: return 7 + kZone;
    case 772: return 10 + kZone;
    case 780: return 3;           // 0-0: a month may have one digit, a day's fields have two
    default:
      // For the interval types not listed above, the shortest text is one less than uMin. For
      // example 776 gives 2 - 1 = 1, and 800 gives 11 - 1 = 10.
      if (uCookedDataType >= 776 && uCookedDataType <= 824) return timeRanges(uCookedDataType).uMin - 1;
      return 0;
  }
}

uint8_t timeScale(uint16_t uCookedDataType, uint64_t uByteCount) noexcept {
  if (uCookedDataType != 760 && uCookedDataType != 764 && uCookedDataType != 768 && uCookedDataType != 772) return 0;
  // Example: type 760 has uFractionMin 10. A byte count of 15 gives 15 - 10 + 1 = 6, and a byte
  // count of 8 gives 0.
  uint64_t uMin = timeRanges(uCookedDataType).uFractionMin;
  return uMin <= uByteCount ? uint8_t(uByteCount - uMin + 1) : 0;
}

uint8_t timeTextScale(std::string_view s) noexcept {
  const size_t uPoint = s.find_first_of(".,");
  if (uPoint == std::string_view::npos) return 0;
  size_t n = 0;
  // Counts only the digits right after the first point or comma: "15:04:05.12+01:00" gives 2.
  for (size_t i = uPoint + 1; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++n;
  return uint8_t(std::min<size_t>(n, 255));
}

ShreddedDate shredIntegerDate(std::span<const uint8_t> aby) noexcept {
  // The bytes are joined big-endian, the cast sign-extends, and the offset is added back in 64
  // bits so it cannot overflow. Example: the bytes of 1060102 give 20060102, which is 2006, 1, 2.
  int32_t n = int32_t(uint32_t(at(aby, 0)) << 24 | uint32_t(at(aby, 1)) << 16 | uint32_t(at(aby, 2)) << 8 | at(aby, 3));
  int64_t v = int64_t(n) + 19000000;
  return {int(v / 10000), int(v / 100 % 100), int(v % 100)};
}

ShreddedTime shredBinaryTime(std::span<const uint8_t> aby) noexcept {
  uint32_t u = uint32_t(at(aby, 0)) << 24 | uint32_t(at(aby, 1)) << 16 | uint32_t(at(aby, 2)) << 8 | at(aby, 3);
  // Bytes 0-3 hold seconds*1000000 + microseconds, split here by division and remainder. Bytes 4-5
  // hold the hour and minute.
  return {at(aby, 4), at(aby, 5), int(u / 1000000), int(u % 1000000)};
}

ShreddedTimestamp shredBinaryTimestamp(std::span<const uint8_t> aby) noexcept {
  ShreddedTime t = shredBinaryTime(aby);
  // In a timestamp, bytes 4-5 hold the year, so t's hour and minute are not used. Only its seconds
  // and microseconds are taken, and the hour and minute come from bytes 8-9.
  return {at(aby, 4) << 8 | at(aby, 5), at(aby, 6), at(aby, 7), at(aby, 8), at(aby, 9), t.nSecond, t.nMicroseconds};
}

ShreddedZone shredBinaryTimeZone(std::span<const uint8_t> aby) noexcept {
  uint8_t b = at(aby, 0);
  // 16 or more marks a '+' zone: {21, 30} reads back as '+', 5, 30.
  return b >= 16 ? ShreddedZone{'+', b - 16, at(aby, 1)} : ShreddedZone{'-', b, at(aby, 1)};
}

void appendIntegerDate(std::string& sOut, std::span<const uint8_t> aby) {
  char ac[10];
  // writeIntegerDate returns 10 only for the years 0-9999. Any other year goes to the formatting
  // below, which writes the year in at least four digits.
  if (writeIntegerDate(ac, aby) == sizeof ac) {
    sOut.append(ac, sizeof ac);
    return;
  }
  ShreddedDate d = shredIntegerDate(aby);
  fmt::format_to(std::back_inserter(sOut), "{:04}-{:02}-{:02}", d.nYear, d.nMonth, d.nDay);
}

}  // namespace ostrelda
