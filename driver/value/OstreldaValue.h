// The typed raw value.
//
// An OstreldaValue is one SQL value in the database's own wire form with its
// cooked data-type code: its error (a value that could not be built carries
// only its error; callers test Err() before using a parsed value), whether it
// is present (false: NULL), its type code, its scale (decimal places of a
// DECIMAL, fractional-second digits of times), its declared byte count (set
// for NULLs and by adjustByteLength; 0 in present decoded and parsed values)
// and its value bytes:
//   character types and character forms of dates, times and intervals: the text;
//   480 FLOAT: 8 bytes IEEE 754; 496/500/600/756: 4/2/8/1 bytes;
//   484 DECIMAL: unscaled integer in 1, 2, 4, 8 or 16 bytes;
//   604 NUMBER: empty for zero, else a 2-byte signed scale and the unscaled
//     integer in its fewest bytes (100 is scale -2, integer 1);
//   752 DATE: 4 bytes year*10000 + month*100 + day - 19000000;
//   832..848 PERIOD: two integer dates, binary times or binary timestamps
//     (with zones) one after the other (see TimeValues.h);
//   binary strings and locators: raw bytes.
// All integers are big-endian two's complement. Values are plain data, copied
// by value, and immutable except through adjustDecimalScale. Decoding a value
// whose bytes are too short for its type never reads past them; its text form
// is then the bytes in hexadecimal. Nothing here throws except on exhausted
// memory.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/value/DigitText.h"
#include "driver/value/ShortCopy.h"
#include "driver/value/TimeValues.h"
#include "base/Error.h"
#include "framework/Value.h"

namespace ostrelda {

namespace value_detail {

// Binary strings and locators: their plain form is the bytes.
constexpr bool isBinaryString(uint16_t uType) noexcept {
  switch (uType) {
    case 400: case 408: case 424: case 688: case 692: case 696: case 860: case 884: return true;
    default: return false;
  }
}

// Character types and character forms: their bytes are their text.
constexpr bool isCharacterForm(uint16_t uType) noexcept {
  switch (uType) {
    case 416: case 448: case 452: case 456: case 748: case 852: case 880: return true;
    default: return uType >= 760 && uType <= 824;
  }
}

// The wire size a fixed-size type needs, 0 for variable forms.
constexpr size_t fixedWireSize(uint16_t uType) noexcept {
  switch (uType) {
    case 756: return 1;
    case 500: return 2;
    case 496: case 752: return 4;
    case 480: case 600: case 832: return 8;
    case 836: return 12;
    case 840: return 16;
    case 844: return 20;
    case 848: return 24;
    default: return 0;
  }
}

}  // namespace value_detail

inline constexpr size_t kShortTextMax = 80;

struct OstreldaValue {
  Error m_err;                     // none, or why the value could not be built
  bool m_bPresent = false;         // false = NULL
  uint16_t m_uCookedDataType = 0;  // data-type code
  uint8_t m_uScale = 0;
  uint64_t m_uByteCount = 0;
  std::vector<uint8_t> m_abyValue;

  const Error& Err() const noexcept { return m_err; }
  bool Valid() const noexcept { return m_bPresent; }
  uint16_t CookedDataType() const noexcept { return m_uCookedDataType; }
  // The length of the bytes when present, m_uByteCount when NULL.
  uint64_t ByteCount() const noexcept { return m_bPresent ? m_abyValue.size() : m_uByteCount; }
  uint8_t Scale() const noexcept;

  // The text form: "NULL" for a NULL; character forms unchanged; integers in
  // decimal; FLOAT in shortest round-trip form ("1e+06", "0.0001", "+Inf",
  // "NaN"); DECIMAL and NUMBER with their scale (".05", "-.5", "100"); dates
  // and PERIODs in their character layouts; anything else as lower-case hex.
  std::string String() const;
  // Appends the text form to sOut.
  void appendString(std::string& sOut) const;
  // The text form as a view: of the value's own bytes for character types
  // and forms (no copy), else of sScratch, which is overwritten.
  std::string_view textView(std::string& sScratch) const {
    if (m_bPresent && value_detail::isCharacterForm(m_uCookedDataType)) {
      return std::string_view(reinterpret_cast<const char*>(m_abyValue.data()), m_abyValue.size());
    }
    sScratch.clear();
    appendString(sScratch);
    return sScratch;
  }

  // For texts that are short by nature (a DECIMAL of up to 38 places, an
  // integer DATE of years 0-9999): writes the text form to pc, which has
  // room for kShortTextMax characters, and returns its length. Otherwise
  // std::string_view::npos, and nothing is written.
  size_t writeShortText(char* pc) const noexcept {
    if (!m_bPresent) return std::string_view::npos;
    const size_t n = m_abyValue.size();
    if (m_uCookedDataType == 484 && n <= 8 && m_uScale <= 38) {
      return writeInt64WithScale(pc, readSignedBigEndian(m_abyValue.data(), n), m_uScale);
    }
    if (m_uCookedDataType == 752) return writeIntegerDate(pc, m_abyValue);
    return writeWideShortText(pc);
  }

  // The plain form: NULL; bytes for binary strings and locators; double for
  // FLOAT; int32/int16/int64/int8 for INTEGER/SMALLINT/BIGINT/BYTEINT; else
  // the text form.
  sql::Value AsGoType() const;
  // The kind AsGoType gives (Null, Bytes, Double, Int8, Int16, Int32, Int64
  // or Text), and the number it holds for the numeric kinds; for writers
  // that take the plain form without building it.
  sql::ValueKind PlainKind() const noexcept {
    if (!m_bPresent) return sql::ValueKind::Null;
    if (value_detail::isBinaryString(m_uCookedDataType)) return sql::ValueKind::Bytes;
    if (m_abyValue.size() < value_detail::fixedWireSize(m_uCookedDataType)) {
      return sql::ValueKind::Text;  // too short for its type: its hex text
    }
    switch (m_uCookedDataType) {
      case 480: return sql::ValueKind::Double;
      case 496: return sql::ValueKind::Int32;
      case 500: return sql::ValueKind::Int16;
      case 600: return sql::ValueKind::Int64;
      case 756: return sql::ValueKind::Int8;
      default: return sql::ValueKind::Text;
    }
  }
  int64_t PlainInteger() const noexcept {
    if (m_abyValue.size() < value_detail::fixedWireSize(m_uCookedDataType)) return 0;
    const uint8_t* p = m_abyValue.data();
    switch (m_uCookedDataType) {
      case 756: return int8_t(readBigEndianN<1>(p));
      case 500: return int16_t(readBigEndianN<2>(p));
      case 496: return int32_t(readBigEndianN<4>(p));
      case 600: return int64_t(readBigEndianN<8>(p));
      default: return 0;
    }
  }
  double PlainDouble() const noexcept {
    if (m_uCookedDataType != 480 || m_abyValue.size() < 8) return 0;
    return std::bit_cast<double>(readBigEndianN<8>(m_abyValue.data()));
  }

  // Raises the scale of a DECIMAL to uDesiredScale (multiplying the unscaled
  // integer) and sizes it for max(uDesiredPrecision, uDesiredScale) digits,
  // or for its own digits where they are more (adjustDecimalLength).
  // Nothing for a NULL or a desired scale below the current one.
  // Beyond 38 digits it sets m_err instead and leaves the value as it was.
  void adjustDecimalScale(uint8_t uDesiredPrecision, uint8_t uDesiredScale);

  // A copy sized for a fixed-width column: a NULL gets uByteCount as its byte
  // count; CHAR and character forms of times and intervals are cut at a whole
  // UTF-8 character and padded with blanks to exactly uByteCount; BYTE is
  // padded with 0x00 (never shortened); DECIMAL is sign-extended for
  // uPrecision digits; other types are unchanged.
  OstreldaValue adjustByteLength(uint64_t uByteCount, uint8_t uPrecision) const;

 private:
  // writeShortText for a DECIMAL of 9 to 16 bytes.
  size_t writeWideShortText(char* pc) const noexcept;
};

// A present value with these fields (byte count 0).
OstreldaValue newOstreldaValue(uint16_t uCookedDataType, uint8_t uScale, std::vector<uint8_t> abyValue);

// A NULL of the type with the byte count its field needs.
OstreldaValue newOstreldaBoundNull(uint16_t uCookedDataType, uint8_t uPrecision, uint64_t uDigits, uint8_t uScale,
                                   uint64_t uByteCount);

// Present values from native values.
OstreldaValue NewOstreldaValueVarchar(std::string_view s);
OstreldaValue NewOstreldaValueChar(std::string_view s);
OstreldaValue NewOstreldaValueLongVarchar(std::string_view s);
OstreldaValue NewOstreldaValueXml(std::string_view s);
OstreldaValue NewOstreldaValueJson(std::string_view s);
OstreldaValue NewOstreldaValueDateANSI(std::string_view s);
OstreldaValue NewOstreldaValueTime(std::string_view s);
OstreldaValue NewOstreldaValueTimestamp(std::string_view s);
OstreldaValue NewOstreldaValueTimeWithTimeZone(std::string_view s);
OstreldaValue NewOstreldaValueTimestampWithTimeZone(std::string_view s);
OstreldaValue NewOstreldaValueBlobLocator(std::span<const uint8_t> aby);
OstreldaValue NewOstreldaValueClobLocator(std::span<const uint8_t> aby);
OstreldaValue NewOstreldaValueXmlLocator(std::span<const uint8_t> aby);
OstreldaValue NewOstreldaValueJsonLocator(std::span<const uint8_t> aby);
OstreldaValue NewOstreldaValueVarbyte(std::span<const uint8_t> aby);
OstreldaValue NewOstreldaValueByte(std::span<const uint8_t> aby);
OstreldaValue NewOstreldaValueLongVarbyte(std::span<const uint8_t> aby);
OstreldaValue NewOstreldaValueNumber(std::span<const uint8_t> aby);
OstreldaValue NewOstreldaValueDateInteger(std::span<const uint8_t> aby);
OstreldaValue NewOstreldaValuePeriodDate(std::span<const uint8_t> aby);
OstreldaValue NewOstreldaValueDecimal(std::span<const uint8_t> aby, uint8_t uScale);
OstreldaValue NewOstreldaValuePeriodTime(std::span<const uint8_t> aby, uint8_t uScale);
OstreldaValue NewOstreldaValuePeriodTimeWithTimeZone(std::span<const uint8_t> aby, uint8_t uScale);
OstreldaValue NewOstreldaValuePeriodTimestamp(std::span<const uint8_t> aby, uint8_t uScale);
OstreldaValue NewOstreldaValuePeriodTimestampWithTimeZone(std::span<const uint8_t> aby, uint8_t uScale);
OstreldaValue NewOstreldaValueByteint(int8_t n);
OstreldaValue NewOstreldaValueSmallint(int16_t n);
OstreldaValue NewOstreldaValueInteger(int32_t n);
OstreldaValue NewOstreldaValueBigint(int64_t n);
OstreldaValue NewOstreldaValueFloat(double d);
OstreldaValue NewOstreldaValueLobDeferred(uint16_t uCookedDataType, int32_t nToken);

// NULLs of a given type.
OstreldaValue NewOstreldaNullVarchar();
OstreldaValue NewOstreldaNullChar(uint64_t uByteCount);
OstreldaValue NewOstreldaNullLongVarchar();
OstreldaValue NewOstreldaNullXml();
OstreldaValue NewOstreldaNullJson();
OstreldaValue NewOstreldaNullFloat();
OstreldaValue NewOstreldaNullDecimal(uint8_t uPrecision, uint8_t uScale);
OstreldaValue NewOstreldaNullInteger();
OstreldaValue NewOstreldaNullSmallint();
OstreldaValue NewOstreldaNullBigint();
OstreldaValue NewOstreldaNullNumber();
OstreldaValue NewOstreldaNullVarbyte();
OstreldaValue NewOstreldaNullByte(uint64_t uByteCount);
OstreldaValue NewOstreldaNullLongVarbyte();
OstreldaValue NewOstreldaNullDateANSI();
OstreldaValue NewOstreldaNullDateInteger();
OstreldaValue NewOstreldaNullByteint();
OstreldaValue NewOstreldaNullTime(uint8_t uScale);
OstreldaValue NewOstreldaNullTimestamp(uint8_t uScale);
OstreldaValue NewOstreldaNullTimeWithTimeZone(uint8_t uScale);
OstreldaValue NewOstreldaNullTimestampWithTimeZone(uint8_t uScale);
OstreldaValue NewOstreldaNullPeriodDate();
OstreldaValue NewOstreldaNullPeriodTime(uint8_t uScale);
OstreldaValue NewOstreldaNullPeriodTimeWithTimeZone(uint8_t uScale);
OstreldaValue NewOstreldaNullPeriodTimestamp(uint8_t uScale);
OstreldaValue NewOstreldaNullPeriodTimestampWithTimeZone(uint8_t uScale);
OstreldaValue NewOstreldaNullLobDeferred(uint16_t uCookedDataType);

// Parsers of texts; a failure is a value whose only non-zero field is m_err.
OstreldaValue ParseOstreldaValueDecimal(std::string_view s);   // "123.45" -> scale 2, 00 00 30 39
OstreldaValue ParseOstreldaValueNumber(std::string_view s);    // "100" -> FF FE 01
OstreldaValue ParseOstreldaValueFloat(std::string_view s);     // as the database reads it: " -1.5e3 ", NaN, Infinity
OstreldaValue ParseOstreldaValueDateInteger(std::string_view s);
OstreldaValue ParseOstreldaValuePeriodDate(std::string_view sInput);  // "begin,end"
OstreldaValue ParseOstreldaValuePeriodTime(std::string_view sInput);
OstreldaValue ParseOstreldaValuePeriodTimeWithTimeZone(std::string_view sInput);
OstreldaValue ParseOstreldaValuePeriodTimestamp(std::string_view sInput);
OstreldaValue ParseOstreldaValuePeriodTimestampWithTimeZone(std::string_view sInput);

// The plain kind that values of the SQL type named s take (exact names).
sql::ScanType GoTypeFromDatabaseTypeName(std::string_view s) noexcept;

// Sign-extends a DECIMAL's bytes up to the storage size of
// max(uPrecision, uScale) digits, or of the digits the bytes hold where that
// is larger (1, 2, 4, 8 or 16 bytes); never shortens.
std::vector<uint8_t> adjustDecimalLength(std::vector<uint8_t> aby, uint8_t uPrecision, uint8_t uScale);

// Appends the shortest round-trip text of d in the layout of String().
void appendFloatText(std::string& sOut, double d);

}  // namespace ostrelda
