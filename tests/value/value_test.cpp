// The typed raw value: wire bytes, text forms, NULL sizes, parsers and sizing.
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver/value/DecimalBytes.h"
#include "driver/value/DigitText.h"
#include "driver/value/OstreldaValue.h"
#include "driver/value/TimeValues.h"

namespace ostrelda {
namespace {

using Bytes = std::vector<uint8_t>;

// Renders bytes as uppercase hex pairs joined by single spaces, so {0x0A, 0xFF} gives "0A FF" and
// an empty vector gives "", which is how the tables below spell a value with no bytes.
std::string hex(const Bytes& aby) {
  static constexpr char k[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : aby) {
    // The separator goes before every byte but the first, so no space trails the text.
    if (!s.empty()) s += ' ';
    // High nibble first: 0xFA gives 'F', then 'A' from the line below.
    s += k[b >> 4];
    s += k[b & 15];
  }
  return s;
}

// The first line of an error text (the call chain follows it).
std::string firstLine(const Error& err) { return err.text().substr(0, err.text().find('\n')); }

// One parsed text: its type, scale, bytes and text form.
struct ParseCase {
  // Label handed to SCOPED_TRACE, so a failing row names itself in the output.
  const char* sWhat;
  // The parser under test, called with sInput.
  OstreldaValue (*parse)(std::string_view);
  const char* sInput;
  // Expected CookedDataType() of the parsed value.
  uint16_t uType;
  // Expected m_uScale of the parsed value.
  uint8_t uScale;
  // Expected m_abyValue in hex()'s form; an empty string means the value holds no bytes at all.
  const char* sBytes;
  // Expected String() of the parsed value, which may differ from the input, e.g. "+.25" comes back
  // as ".25".
  const char* sText;
};

// Wraps ParseOstreldaValuePeriodTime in the ParseCase signature; the PERIOD(TIME) rows use either
// this wrapper or the function itself.
OstreldaValue periodTime(std::string_view s) { return ParseOstreldaValuePeriodTime(s); }

// Each row is parsed and checked field by field. The NUMBER zero rows carry no bytes, while a
// DECIMAL zero keeps one byte. A plus sign or leading zeros must give the same bytes as the plain
// spelling.
const ParseCase kParseCases[] = {
    {"NUMBER zero", ParseOstreldaValueNumber, "0", 604, 0, "", "0"},
    {"NUMBER negative zero", ParseOstreldaValueNumber, "-0.00", 604, 0, "", "0"},
    {"NUMBER trailing zeros", ParseOstreldaValueNumber, "100", 604, 0, "FF FE 01", "100"},
    {"NUMBER fraction", ParseOstreldaValueNumber, "1.50", 604, 0, "00 01 0F", "1.5"},
    {"NUMBER 128", ParseOstreldaValueNumber, "128", 604, 0, "00 00 00 80", "128"},
    {"NUMBER -129", ParseOstreldaValueNumber, "-129", 604, 0, "00 00 FF 7F", "-129"},
    {"NUMBER plus sign", ParseOstreldaValueNumber, "+.25", 604, 0, "00 02 19", ".25"},
    {"NUMBER beyond 16 bytes", ParseOstreldaValueNumber, "-123456789012345678901234567890123456789012.5", 604, 0,
     "00 01 F1 D3 EE 59 34 06 A4 CF F6 9D 40 2A 9A EA 59 BD BB 33",
     "-123456789012345678901234567890123456789012.5"},
    {"DECIMAL", ParseOstreldaValueDecimal, "123.45", 484, 2, "00 00 30 39", "123.45"},
    {"DECIMAL negative fraction", ParseOstreldaValueDecimal, "-0.5", 484, 1, "FB", "-.5"},
    {"DECIMAL small", ParseOstreldaValueDecimal, "0.05", 484, 2, "05", ".05"},
    {"DECIMAL zero scale 2", ParseOstreldaValueDecimal, "0.00", 484, 2, "00", ".00"},
    {"DECIMAL 18 digits", ParseOstreldaValueDecimal, "-1234567890123456.78", 484, 2, "FE 49 64 B4 59 CF 0C B2",
     "-1234567890123456.78"},
    {"DECIMAL 38 digits", ParseOstreldaValueDecimal, "99999999999999999999999999999999999999", 484, 0,
     "4B 3B 4C A8 5A 86 C4 7A 09 8A 22 3F FF FF FF FF", "99999999999999999999999999999999999999"},
    // A sign and leading zeros are no digits of the value.
    {"DECIMAL 38 digits with a plus sign", ParseOstreldaValueDecimal, "+99999999999999999999999999999999999999", 484,
     0, "4B 3B 4C A8 5A 86 C4 7A 09 8A 22 3F FF FF FF FF", "99999999999999999999999999999999999999"},
    {"DECIMAL 38 fractional digits", ParseOstreldaValueDecimal, "0.12345678901234567890123456789012345678", 484, 38,
     "09 49 B0 F6 F0 02 33 13 C4 49 90 50 DE 38 F3 4E", ".12345678901234567890123456789012345678"},
    {"DECIMAL leading zeros", ParseOstreldaValueDecimal, "-000000000000000000000000000000000000000012.5", 484, 1,
     "FF 83", "-12.5"},
    {"DATE 1900-01-01", ParseOstreldaValueDateInteger, "1900-01-01", 752, 0, "00 00 00 65", "1900-01-01"},
    {"DATE 1899-12-31", ParseOstreldaValueDateInteger, "1899-12-31", 752, 0, "FF FF DD BF", "1899-12-31"},
    {"DATE leap day", ParseOstreldaValueDateInteger, "2024-02-29", 752, 0, "00 12 EC A5", "2024-02-29"},
    {"PERIOD(DATE)", ParseOstreldaValuePeriodDate, "2024-01-01,2024-12-31", 832, 0, "00 12 EC 25 00 12 F0 8F",
     "2024-01-01,2024-12-31"},
    {"PERIOD(TIME) with fraction", periodTime, "10:00:00,11:30:00.25", 836, 2,
     "00 00 00 00 0A 00 00 03 D0 90 0B 1E", "10:00:00.000000,11:30:00.250000"},
    // The scale is the fraction's digits, also after a one-digit hour.
    {"PERIOD(TIME) one-digit hour with fraction", periodTime, "1:02:03.25,11:30:00", 836, 2,
     "00 31 97 50 01 02 00 00 00 00 0B 1E", "01:02:03.250000,11:30:00.000000"},
    {"PERIOD(TIME) without fraction", ParseOstreldaValuePeriodTime, "1:02:03,23:59:59", 836, 0,
     "00 2D C6 C0 01 02 03 84 44 C0 17 3B", "01:02:03,23:59:59"},
    {"PERIOD(TIME WITH TIME ZONE)", ParseOstreldaValuePeriodTimeWithTimeZone, "10:00:00-05:30,11:00:00+05:30", 840, 0,
     "00 00 00 00 0A 00 05 1E 00 00 00 00 0B 00 15 1E", "10:00:00-05:30,11:00:00+05:30"},
    {"PERIOD(TIME WITH TIME ZONE) minus zero hours", ParseOstreldaValuePeriodTimeWithTimeZone,
     "10:00:00.5-00:30,11:00:00+00:00", 840, 1, "00 07 A1 20 0A 00 00 1E 00 00 00 00 0B 00 10 00",
     "10:00:00.500000-00:30,11:00:00.000000+00:00"},
    {"PERIOD(TIMESTAMP)", ParseOstreldaValuePeriodTimestamp, "2024-03-01 08:15:30.123456,2024-03-02 09:00:00", 844,
     6, "01 CB A5 C0 07 E8 03 01 08 0F 00 00 00 00 07 E8 03 02 09 00",
     "2024-03-01 08:15:30.123456,2024-03-02 09:00:00.000000"},
    {"PERIOD(TIMESTAMP WITH TIME ZONE)", ParseOstreldaValuePeriodTimestampWithTimeZone,
     "2024-03-01 08:15:30+01:00,2024-03-02 09:00:00-08:00", 848, 0,
     "01 C9 C3 80 07 E8 03 01 08 0F 11 00 00 00 00 00 07 E8 03 02 09 00 08 00",
     "2024-03-01 08:15:30+01:00,2024-03-02 09:00:00-08:00"},
};

TEST(OstreldaValue, parsedValuesTheirBytesAndTexts) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.sWhat);
    OstreldaValue v = c.parse(c.sInput);
    // ASSERT ends the whole test at the first row that fails to parse and prints the parser's
    // error text; the row label comes from the trace.
    ASSERT_FALSE(v.Err()) << v.Err().text();
    EXPECT_TRUE(v.Valid());
    EXPECT_EQ(v.CookedDataType(), c.uType);
    EXPECT_EQ(v.m_uScale, c.uScale);
    // A parsed value carries its own bytes, so m_uByteCount stays 0; byte counts are checked on
    // bound NULLs further down.
    EXPECT_EQ(v.m_uByteCount, 0u);
    EXPECT_EQ(hex(v.m_abyValue), c.sBytes);
    EXPECT_EQ(v.String(), c.sText);
  }
}

// Texts of values built from wire bytes.
TEST(OstreldaValue, textForms) {
  // A value built directly from wire bytes or a number, paired with the String() it must give.
  struct Case {
    OstreldaValue v;
    std::string sText;
  };
  // The FLOAT rows show where String() switches form: 123456 stays plain while 1e6 and 1234567
  // take exponents, and 0.0001 stays plain while 1e-5 does not. The last four rows hold bytes too
  // short for their types and must print as hex.
  const Case cases[] = {
      {newOstreldaBoundNull(496, 0, 0, 0, 0), "NULL"},
      {NewOstreldaValueVarbyte(Bytes{0x0A, 0xFF}), "0aff"},
      {NewOstreldaValueVarchar("héllo"), "héllo"},
      {NewOstreldaValueByteint(-128), "-128"},
      {NewOstreldaValueSmallint(-2), "-2"},
      {NewOstreldaValueInteger(2147483647), "2147483647"},
      {NewOstreldaValueBigint(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {NewOstreldaValueFloat(1e6), "1e+06"},
      {NewOstreldaValueFloat(1234567.0), "1.234567e+06"},
      {NewOstreldaValueFloat(1e-5), "1e-05"},
      {NewOstreldaValueFloat(0.0001), "0.0001"},
      {NewOstreldaValueFloat(123456.0), "123456"},
      {NewOstreldaValueFloat(0.1), "0.1"},
      {NewOstreldaValueFloat(-2.5), "-2.5"},
      {NewOstreldaValueFloat(0.0), "0"},
      {NewOstreldaValueFloat(1e100), "1e+100"},
      {NewOstreldaValueFloat(5e-324), "5e-324"},
      {NewOstreldaValueFloat(std::numeric_limits<double>::infinity()), "+Inf"},
      {NewOstreldaValueFloat(-std::numeric_limits<double>::infinity()), "-Inf"},
      {NewOstreldaValueFloat(std::nan("")), "NaN"},
      {NewOstreldaValueDecimal(Bytes{0xFF, 0xFF, 0xFF, 0xFB}, 1), "-.5"},
      {NewOstreldaValueDecimal(Bytes{0x05}, 0), "5"},
      {NewOstreldaValueNumber(Bytes{0x00, 0x03}), ".000"},  // empty integer counts as zero
      {NewOstreldaValueLobDeferred(404, 7), "00000007"},
      // Too short for their types: hex, never a read past the bytes.
      {NewOstreldaValueDateInteger(Bytes{0x01}), "01"},
      {newOstreldaValue(496, 0, Bytes{0x01, 0x02}), "0102"},
      {NewOstreldaValueNumber(Bytes{0x01}), "01"},
      {NewOstreldaValuePeriodTimestamp(Bytes(19, 0), 0), std::string(38, '0')},
  };
  // The rows carry no labels, so the type is streamed on failure to find the row.
  for (const Case& c : cases) EXPECT_EQ(c.v.String(), c.sText) << c.v.CookedDataType();
}

TEST(OstreldaValue, boundNullByteCountsAndScales) {
  struct Case {
    OstreldaValue v;
    uint64_t uByteCount;
    uint8_t uScale;
  };
  // Each row gives the byte count and scale the NULL must report. The DAY(4) TO SECOND(2) row
  // expects 4 + 10 + 3 = 17 bytes. The row with type 999 expects the 77 passed as its last
  // argument.
  const Case cases[] = {
      {newOstreldaBoundNull(764, 0, 0, 3, 0), 23, 0},
      {newOstreldaBoundNull(484, 10, 0, 0, 0), 8, 0},
      {NewOstreldaNullDecimal(38, 4), 16, 4},
      {NewOstreldaNullDecimal(2, 1), 1, 1},
      {NewOstreldaNullTime(0), 8, 0},
      {NewOstreldaNullTime(6), 15, 0},
      {NewOstreldaNullTimeWithTimeZone(2), 17, 0},
      {NewOstreldaNullTimestampWithTimeZone(0), 25, 0},
      {NewOstreldaNullChar(12), 12, 0},
      {NewOstreldaNullByte(3), 3, 0},
      {NewOstreldaNullVarchar(), 0, 0},
      {NewOstreldaNullFloat(), 8, 0},
      {NewOstreldaNullBigint(), 8, 0},
      {NewOstreldaNullDateANSI(), 10, 0},
      {NewOstreldaNullDateInteger(), 4, 0},
      {NewOstreldaNullByteint(), 1, 0},
      {NewOstreldaNullPeriodDate(), 8, 0},
      {NewOstreldaNullPeriodTime(3), 12, 3},
      {NewOstreldaNullPeriodTimeWithTimeZone(0), 16, 0},
      {NewOstreldaNullPeriodTimestamp(2), 2 * 0 + 0, 2},  // every other type: the given byte count
      {NewOstreldaNullLobDeferred(888), 4, 0},
      {newOstreldaBoundNull(800, 0, 4, 2, 0), 4 + 10 + 3, 2},  // DAY(4) TO SECOND(2)
      {newOstreldaBoundNull(780, 0, 2, 0, 0), 6, 0},
      {newOstreldaBoundNull(824, 0, 2, 6, 0), 2 + 1 + 7, 6},
      {newOstreldaBoundNull(999, 0, 0, 0, 77), 77, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v.CookedDataType());
    // Every bound NULL is not Valid and holds no bytes, so its size lives only in ByteCount().
    EXPECT_FALSE(c.v.Valid());
    EXPECT_EQ(c.v.ByteCount(), c.uByteCount);
    EXPECT_EQ(c.v.m_uScale, c.uScale);
    EXPECT_TRUE(c.v.m_abyValue.empty());
  }
  // A time NULL keeps its scale in its byte count only.
  EXPECT_EQ(newOstreldaBoundNull(764, 0, 0, 3, 0).Scale(), 3);
  // Scale 0 gives the 8-byte NULL seen in the table, whose m_uScale is 0, so Scale() must come
  // from the byte count.
  EXPECT_EQ(NewOstreldaNullTime(0).Scale(), 0);
}

TEST(OstreldaValue, parserErrors) {
  struct Case {
    OstreldaValue v;
    std::string sFirstLine;
  };
  // One digit more than the 38 a DECIMAL holds.
  const std::string s39(39, '9');
  // Only first lines are compared; causes chained after the newline are checked below. The decimal
  // and date parsers trim no blanks, so " 1" and " 2024-01-02" fail. An over-long NUMBER fraction
  // or integer gets the same message as bad syntax.
  const Case cases[] = {
      {ParseOstreldaValueDecimal("1.2.3"), "Value must contain one decimal point at most: 1.2.3"},
      {ParseOstreldaValueDecimal("."), "Invalid decimal value ."},
      {ParseOstreldaValueDecimal(""), "Invalid decimal value "},
      {ParseOstreldaValueDecimal("-"), "Invalid decimal value -"},
      {ParseOstreldaValueDecimal("1e5"), "Invalid decimal value 1e5"},
      {ParseOstreldaValueDecimal(" 1"), "Invalid decimal value  1"},
      {ParseOstreldaValueDecimal(s39), "Decimal value is too large: " + s39 + ": a DECIMAL holds at most 38 digits"},
      {ParseOstreldaValueDecimal("-" + s39), "Decimal value is too large: -" + s39 + ": a DECIMAL holds at most 38 digits"},
      {ParseOstreldaValueDecimal("0." + std::string(38, '0') + "1"),
       "Decimal value is too large: 0." + std::string(38, '0') + "1: a DECIMAL holds at most 38 digits"},
      {ParseOstreldaValueNumber("1." + std::string(256, '1')), "Invalid decimal value 1." + std::string(256, '1')},
      {ParseOstreldaValueNumber("1" + std::string(40000, '0')), "Invalid decimal value 1" + std::string(40000, '0')},
      {ParseOstreldaValueDateInteger("2023-02-29"), "Invalid date value 2023-02-29"},
      {ParseOstreldaValueDateInteger("2023-13-01"), "Invalid date value 2023-13-01"},
      {ParseOstreldaValueDateInteger("23-01-01"), "Invalid date value 23-01-01"},
      {ParseOstreldaValueDateInteger("2023-01-01x"), "Invalid date value 2023-01-01x"},
      {ParseOstreldaValuePeriodDate("2024-01-01"), "Period value must contain one comma: 2024-01-01"},
      {ParseOstreldaValuePeriodDate("a,b,c"), "Period value must contain one comma: a,b,c"},
      {ParseOstreldaValuePeriodDate("2024-01-01, 2024-01-02"), "Invalid date value  2024-01-02"},
      {ParseOstreldaValuePeriodTime("24:00:00,10:00:00"), "Invalid time value 24:00:00"},
      {ParseOstreldaValuePeriodTime("10:00:00,10:60:00"), "Invalid time value 10:60:00"},
      {ParseOstreldaValuePeriodTimestamp("2024-01-01T10:00:00,2024-01-01 10:00:00"),
       "Invalid timestamp value 2024-01-01T10:00:00"},
      // A bound with a seventh fractional digit: the binary form holds microseconds.
      {ParseOstreldaValuePeriodTime("12:00:00.1234567,13:00:00"), "Invalid time value 12:00:00.1234567"},
      {ParseOstreldaValuePeriodTimestamp("2024-01-01 10:00:00,2024-01-01 11:00:00.0000000"),
       "Invalid timestamp value 2024-01-01 11:00:00.0000000"},
      {ParseOstreldaValuePeriodTimeWithTimeZone("10:00:00.1234567+01:00,11:00:00+01:00"),
       "Invalid time value 10:00:00.1234567"},
      {ParseOstreldaValuePeriodTimeWithTimeZone("10:00:00,10:00:00+01:00"), "Missing time zone 10:00:00"},
      {ParseOstreldaValuePeriodTimeWithTimeZone("10:00:00+x1:00,10:00:00+01:00"),
       "Invalid time zone hour 10:00:00+x1:00"},
      {ParseOstreldaValuePeriodTimeWithTimeZone("10:00:00-16:00,10:00:00+01:00"),
       "Invalid time zone hour 10:00:00-16:00"},
      {ParseOstreldaValuePeriodTimeWithTimeZone("10:00:00+01:0y,10:00:00+01:00"),
       "Invalid time zone minute 10:00:00+01:0y"},
      // The zone is read first: its error wins over the time's.
      {ParseOstreldaValuePeriodTimestampWithTimeZone("bad+01,x"), "Missing time zone bad+01"},
  };
  for (const Case& c : cases) {
    // firstLine drops the call chain that follows the message.
    EXPECT_EQ(firstLine(c.v.Err()), c.sFirstLine);
    // A failed parse carries nothing but its error.
    EXPECT_FALSE(c.v.Valid());
    // A failed parse has type 0, not the type the parser would have made.
    EXPECT_EQ(c.v.CookedDataType(), 0);
    EXPECT_TRUE(c.v.m_abyValue.empty());
  }
  // The reader's complaint is chained as the cause.
  EXPECT_NE(ParseOstreldaValueDateInteger("2023-02-29").Err().text().find("Caused by day out of range"),
            std::string::npos);
}

// A FLOAT's text reads as the database reads it, whether the type is
// declared or not: blanks around, a sign, digits with at most one point, an
// exponent; NaN and the infinities spelled out in any letter case. Go's
// forms (underscores, hexadecimal, "Inf") are no FLOAT texts to the database.
TEST(OstreldaValue, floatParser) {
  struct Case {
    const char* sInput;
    double d;
  };
  // The rows cover blanks around the text, leading zeros, a trailing point and spelled-out
  // infinities. 1e-400 underflows to 0 with no error, while 1e400 further down is out of range.
  const Case good[] = {{"1.5", 1.5},       {"-2e3", -2000},       {"+.5E-1", 0.05},      {"5.", 5.0},
                       {" 1.5 ", 1.5},     {"007", 7.0},          {"infinity", INFINITY}, {"-Infinity", -INFINITY},
                       {"+INFINITY", INFINITY}, {"  -infinity ", -INFINITY}, {"1e-400", 0.0}, {"-0", -0.0}};
  for (const Case& c : good) {
    OstreldaValue v = ParseOstreldaValueFloat(c.sInput);
    // ASSERT ends the test at the first input that is refused and prints the input with its error.
    ASSERT_FALSE(v.Err()) << c.sInput << ": " << v.Err().text();
    EXPECT_EQ(v.CookedDataType(), 480);
    // Every parsed FLOAT is stored in exactly 8 bytes.
    ASSERT_EQ(v.m_abyValue.size(), 8u);
    EXPECT_EQ(*v.AsGoType().as<double>(), c.d) << c.sInput;
    // EXPECT_EQ finds -0.0 equal to 0.0, so the sign bit is compared on its own for the "-0" row.
    EXPECT_EQ(std::signbit(*v.AsGoType().as<double>()), std::signbit(c.d)) << c.sInput;
  }
  // NaN never equals itself, so it is checked with isnan rather than in the table.
  EXPECT_TRUE(std::isnan(*ParseOstreldaValueFloat("nAn").AsGoType().as<double>()));
  EXPECT_TRUE(std::isnan(*ParseOstreldaValueFloat(" NaN ").AsGoType().as<double>()));
  // The 8 bytes are the IEEE 754 double in big-endian order: 1.0 is 0x3FF0000000000000.
  EXPECT_EQ(ParseOstreldaValueFloat("1").m_abyValue, (Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));

  // Each refused text must give the same message ending in ": invalid syntax". This includes
  // Go-only spellings (inf, nan, hex floats, underscores) and a leading tab, which is not taken as
  // a blank the way spaces are.
  for (const char* s : {"", " ", "1_0", "1_000.2_5", "0x1p-3", "0X1.8P1", "inf", "-Inf", "+nan", "-NaN", "1e", "1e+",
                        ".", "--1", "1.2.3", "abc", "0x", "1 2", "\t1", "1,5", "infinit", "nan1", "e5"}) {
    OstreldaValue v = ParseOstreldaValueFloat(s);
    EXPECT_EQ(v.Err().text(), std::string("Invalid float value ") + s + ": invalid syntax");
    EXPECT_FALSE(v.Valid());
  }
  // Overflow is reported with its own reason, not as a syntax error.
  EXPECT_EQ(ParseOstreldaValueFloat("1e400").Err().text(), "Invalid float value 1e400: value out of range");
}

TEST(OstreldaValue, plainForms) {
  // A NULL gives a null plain form, not a zero.
  EXPECT_TRUE(NewOstreldaNullInteger().AsGoType().isNull());
  EXPECT_EQ(*NewOstreldaValueInteger(-7).AsGoType().as<int32_t>(), -7);
  EXPECT_EQ(*NewOstreldaValueSmallint(300).AsGoType().as<int16_t>(), 300);
  EXPECT_EQ(*NewOstreldaValueBigint(1LL << 40).AsGoType().as<int64_t>(), 1LL << 40);
  EXPECT_EQ(*NewOstreldaValueByteint(-1).AsGoType().as<int8_t>(), -1);
  EXPECT_EQ(*NewOstreldaValueFloat(2.5).AsGoType().as<double>(), 2.5);
  // BYTE and CLOB locator values both come out as bytes.
  EXPECT_EQ(*NewOstreldaValueByte(Bytes{1, 2}).AsGoType().as<sql::Bytes>(), (Bytes{1, 2}));
  EXPECT_EQ(*NewOstreldaValueClobLocator(Bytes{9}).AsGoType().as<sql::Bytes>(), (Bytes{9}));
  // DECIMAL and TIMESTAMP values come out as text, not as numbers.
  EXPECT_EQ(*ParseOstreldaValueDecimal("1.25").AsGoType().as<std::string>(), "1.25");
  EXPECT_EQ(*NewOstreldaValueTimestamp("2024-01-01 00:00:00").AsGoType().as<std::string>(), "2024-01-01 00:00:00");
  // Bytes too short for the type come out as their hex text, just as String() gives them.
  EXPECT_EQ(*newOstreldaValue(496, 0, Bytes{1}).AsGoType().as<std::string>(), "01");  // corrupt

  // The LOCATOR and DATASET names map to bytes, and the integer and float names to their own
  // widths. Any other name, including a lower-case "integer", maps to a string, so the lookup is
  // case sensitive.
  EXPECT_EQ(GoTypeFromDatabaseTypeName("LOCATOR(JSON)"), sql::ScanType::Bytes);
  EXPECT_EQ(GoTypeFromDatabaseTypeName("DATASET STORAGE FORMAT AVRO"), sql::ScanType::Bytes);
  EXPECT_EQ(GoTypeFromDatabaseTypeName("FLOAT"), sql::ScanType::Float64);
  EXPECT_EQ(GoTypeFromDatabaseTypeName("BIGINT"), sql::ScanType::Int64);
  EXPECT_EQ(GoTypeFromDatabaseTypeName("BYTEINT"), sql::ScanType::Int8);
  EXPECT_EQ(GoTypeFromDatabaseTypeName("INTEGER"), sql::ScanType::Int32);
  EXPECT_EQ(GoTypeFromDatabaseTypeName("SMALLINT"), sql::ScanType::Int16);
  EXPECT_EQ(GoTypeFromDatabaseTypeName("integer"), sql::ScanType::String);
  EXPECT_EQ(GoTypeFromDatabaseTypeName("CLOB"), sql::ScanType::String);
}

TEST(OstreldaValue, scaleOfTimesAndIntervals) {
  EXPECT_EQ(NewOstreldaValueTime("10:00:00").Scale(), 0);
  // The scale is the number of fractional digits in the text: "10:00:00.1" gives 1.
  EXPECT_EQ(NewOstreldaValueTime("10:00:00.1").Scale(), 1);
  EXPECT_EQ(NewOstreldaValueTimestamp("2024-01-01 10:00:00.123456").Scale(), 6);
  EXPECT_EQ(NewOstreldaValueTimestampWithTimeZone("2024-01-01 10:00:00.12+01:00").Scale(), 2);
  // For a value built from text bytes, Scale() counts the digits after the point: "12.345" gives 3
  // and "12" gives 0.
  EXPECT_EQ(newOstreldaValue(824, 0, Bytes{'1', '2', '.', '3', '4', '5'}).Scale(), 3);
  EXPECT_EQ(newOstreldaValue(824, 0, Bytes{'1', '2'}).Scale(), 0);
  EXPECT_EQ(newOstreldaBoundNull(812, 0, 2, 4, 0).Scale(), 4);
  // A VARCHAR has scale 0 even though its text holds a point.
  EXPECT_EQ(NewOstreldaValueVarchar("1.5").Scale(), 0);
  // The same call gives 6 for type 760 with 15 bytes, but 0 for type 800 with 20 bytes.
  EXPECT_EQ(timeScale(760, 15), 6);
  EXPECT_EQ(timeScale(800, 20), 0);
  // For type 820 the fields uMin, uFractionMin and uFractionMax must be 5, 7 and 15, and type 796
  // allows no fraction.
  TimeRange r = timeRanges(820);
  EXPECT_EQ(r.uMin, 5u);
  EXPECT_EQ(r.uFractionMin, 7u);
  EXPECT_EQ(r.uFractionMax, 15u);
  EXPECT_FALSE(timeRanges(796).bFraction);
}

TEST(OstreldaValue, decimalRescaleAndSizing) {
  OstreldaValue v = ParseOstreldaValueDecimal("-1.5");  // scale 1, 1 byte
  // Precision 10, scale 3: the unscaled -15 is multiplied by 10^2 to give -1500, which is widened
  // to 8 bytes.
  v.adjustDecimalScale(10, 3);
  ASSERT_FALSE(v.Err());
  EXPECT_EQ(v.m_uScale, 3);
  EXPECT_EQ(hex(v.m_abyValue), "FF FF FF FF FF FF FA 24");  // -1500 in 8 bytes
  EXPECT_EQ(v.String(), "-1.500");

  // 37 nines plus 2 more scale digits makes 39 digits, one over the limit of 38.
  OstreldaValue big = ParseOstreldaValueDecimal(std::string(37, '9'));
  OstreldaValue before = big;
  big.adjustDecimalScale(38, 2);
  EXPECT_EQ(firstLine(big.Err()),
            "Desired scale 2 is too large for decimal value " + std::string(37, '9') + ": it would need more than 38 digits");
  // A refused rescale leaves the bytes and the scale as they were.
  EXPECT_EQ(big.m_abyValue, before.m_abyValue);
  EXPECT_EQ(big.m_uScale, 0);

  OstreldaValue zero = ParseOstreldaValueDecimal("0");
  // Zero at precision 38 takes the 16-byte size even though its digits need only one byte.
  zero.adjustDecimalScale(38, 38);
  EXPECT_FALSE(zero.Err());
  EXPECT_EQ(zero.m_abyValue.size(), 16u);

  OstreldaValue null = NewOstreldaNullDecimal(5, 2);
  // A NULL decimal ignores the rescale: no error, and its scale stays 2.
  null.adjustDecimalScale(10, 4);
  EXPECT_FALSE(null.Err());
  EXPECT_EQ(null.m_uScale, 2);

  // 0x80 is -128 and is sign-extended to 4 bytes for precision 5, so the padding is FF, not 00.
  EXPECT_EQ(hex(adjustDecimalLength(Bytes{0x80}, 5, 2)), "FF FF FF 80");
  EXPECT_EQ(hex(adjustDecimalLength(Bytes{0, 0, 0, 1}, 1, 0)), "00 00 00 01");  // never shortens
  // Bytes that no size of the precision holds take the next DECIMAL size.
  EXPECT_EQ(hex(adjustDecimalLength(Bytes{0xFE, 0x79, 0x2E}, 4, 2)), "FF FE 79 2E");
  // 14 bytes at precision 18 go up to the 16-byte size.
  EXPECT_EQ(adjustDecimalLength(Bytes(14, 0x11), 18, 4).size(), 16u);
  // 5 bytes at precision 2 go to 8, the first size that holds them.
  EXPECT_EQ(adjustDecimalLength(Bytes(5, 0x11), 2, 0).size(), 8u);

  // A scale raised past the precision's digits: the value's size follows its digits.
  OstreldaValue wide = ParseOstreldaValueDecimal(std::string(30, '9'));
  // 30 nines at scale 4 need 34 digits, so the value's digits, not precision 18, choose the
  // 16-byte size.
  wide.adjustDecimalScale(18, 4);
  ASSERT_FALSE(wide.Err());
  EXPECT_EQ(wide.m_abyValue.size(), 16u);
  EXPECT_EQ(wide.String(), std::string(30, '9') + ".0000");
}

TEST(OstreldaValue, adjustByteLength) {
  // A NULL CHAR only takes on the new byte count.
  EXPECT_EQ(NewOstreldaNullChar(0).adjustByteLength(9, 0).ByteCount(), 9u);
  // Cut to 2 bytes: "h" plus the 2-byte é would make 3, so é is dropped and a blank fills its
  // place.
  OstreldaValue c = NewOstreldaValueChar("héllo").adjustByteLength(2, 0);
  EXPECT_EQ(std::string(c.m_abyValue.begin(), c.m_abyValue.end()), "h ");  // é is not cut in half
  // Time text is padded with blanks up to the requested length.
  OstreldaValue t = NewOstreldaValueTime("10:00").adjustByteLength(8, 0);
  EXPECT_EQ(t.String(), "10:00   ");
  // BYTE is padded with zero bytes, but the next line shows it is never cut.
  EXPECT_EQ(hex(NewOstreldaValueByte(Bytes{1}).adjustByteLength(3, 0).m_abyValue), "01 00 00");
  EXPECT_EQ(hex(NewOstreldaValueByte(Bytes{1, 2, 3}).adjustByteLength(1, 0).m_abyValue), "01 02 03");
  // With 0 and 9 as arguments, the decimal -1 (one FF byte) is sign-extended to 4 bytes.
  EXPECT_EQ(hex(ParseOstreldaValueDecimal("-1").adjustByteLength(0, 9).m_abyValue), "FF FF FF FF");
  // A VARCHAR is left whole even when the length is smaller.
  EXPECT_EQ(NewOstreldaValueVarchar("abc").adjustByteLength(1, 0).String(), "abc");
}

TEST(DecimalBytes, twosComplementRoundTrips) {
  struct Case {
    int64_t n;
    const char* sBytes;
  };
  // Minimal two's complement, big endian: 128 needs a leading 00 because 80 alone reads as -128,
  // and -129 needs FF 7F.
  const Case cases[] = {{0, "00"}, {127, "7F"}, {128, "00 80"}, {-1, "FF"}, {-128, "80"}, {-129, "FF 7F"},
                        {32767, "7F FF"}, {-32769, "FF 7F FF"}};
  for (const Case& c : cases) {
    EXPECT_EQ(hex(int128ToByteSlice(c.n)), c.sBytes) << c.n;
    BigInt bn(BN_new());
    // BN_set_word takes an unsigned word, so the magnitude is set first and the sign applied on
    // the next line.
    BN_set_word(bn.get(), uint64_t(c.n < 0 ? -c.n : c.n));
    BN_set_negative(bn.get(), c.n < 0);
    Bytes aby = convertBigIntToByteSlice(bn.get());
    EXPECT_EQ(hex(aby), c.sBytes) << c.n;
    // Four routes must agree: integer to bytes, BIGNUM to bytes, bytes back to a BIGNUM's text,
    // and bytes back to an integer.
    EXPECT_EQ(formatBigIntWithScale(convertByteSliceToSignedBigInt(aby).get(), 0), std::to_string(c.n));
    EXPECT_EQ(int64_t(bytesToInt128(aby)), c.n);
  }
  // Empty bytes read as zero, and at scale 2 that is ".00", with no 0 before the point.
  EXPECT_EQ(formatBigIntWithScale(convertByteSliceToSignedBigInt({}).get(), 2), ".00");
  std::string s;
  // The arguments are the digits, a negative flag and the scale: "5" at scale 1 with the flag set
  // becomes "-.5".
  appendDigitsWithScale(s, "5", true, 1);
  EXPECT_EQ(s, "-.5");
}

TEST(TimeValues, zonesAndBinaryForms) {
  struct Case {
    const char* sInput;
    const char* sZone;
  };
  // The zone bytes must read back to the same sign, hours and minutes, so -00:30 keeps its minus
  // sign even with zero hours.
  for (const Case& c : {Case{"10:00:00-05:30", "05 1E"}, Case{"10:00:00+05:30", "15 1E"},
                        Case{"10:00:00-00:30", "00 1E"}, Case{"10:00:00+16:00", "20 00"}}) {
    ParsedZone z = parseBinaryTimeZone(c.sInput);
    ASSERT_FALSE(z.err);
    EXPECT_EQ(hex(Bytes(z.abyTimeZone.begin(), z.abyTimeZone.end())), c.sZone);
    EXPECT_EQ(z.sLead, "10:00:00");
    const ShreddedZone back = shredBinaryTimeZone(z.abyTimeZone);  // reads back as written
    // c.sInput + 8 skips the eight characters of "10:00:00" and leaves just the zone text to
    // compare.
    EXPECT_EQ(fmt::format("{}{:02}:{:02}", back.cSign, back.nHours, back.nMinutes), std::string_view(c.sInput + 8));
  }
  // A comma may stand in for the fractional point; the six digits give 123456 microseconds.
  ParsedBytes t = parseBinaryTime("7:08:09,123456");  // comma separator
  ASSERT_FALSE(t.err);
  EXPECT_EQ(shredBinaryTime(t.aby).nMicroseconds, 123456);
  EXPECT_EQ(shredBinaryTime(t.aby).nHour, 7);
  // A seventh digit would not fit the microseconds: refused, whatever the digit.
  for (const char* pc : {"7:08:09,1234567", "07:08:09.1234560", "2000-01-02 03:04:05.0000001"}) {
    // Only the timestamp is longer than 16 characters ("07:08:09.1234560" is exactly 16), so it
    // alone goes to parseBinaryTimestamp.
    ParsedBytes r = std::string_view(pc).size() > 16 ? parseBinaryTimestamp(pc) : parseBinaryTime(pc);
    EXPECT_TRUE(r.err) << pc;
    // A refused parse returns no bytes along with its error.
    EXPECT_TRUE(r.aby.empty()) << pc;
  }
  EXPECT_EQ(hex(parseBinaryTimestampWithTimeZone("2000-01-02 03:04:05+00:00").aby),
            "00 4C 4B 40 07 D0 01 02 03 04 10 00");
  EXPECT_TRUE(parseBinaryTime("10:00:00.").err);  // a point needs digits
}

}  // namespace
}  // namespace ostrelda

namespace ostrelda {
namespace {

// Integers of every digit count (the powers of ten and their neighbours,
// random ones of each bit length) at scales 0 to 20, against the text built
// from std::to_string.
TEST(DigitText, integerWithScaleMatchesItsDecimalText) {
  // Builds the expected text: take the digits without the sign, pad them with zeros on the left up
  // to the scale, then insert the point. So 5 at scale 3 gives ".005" and -1234 at scale 2 gives
  // "-12.34". Dropping the sign from the text avoids negating INT64_MIN.
  auto want = [](int64_t n, unsigned uScale) {
    std::string sDigits = n < 0 ? std::to_string(n).substr(1) : std::to_string(n);
    if (uScale != 0) {
      if (sDigits.size() <= uScale) sDigits.insert(0, uScale - sDigits.size(), '0');
      sDigits.insert(sDigits.size() - uScale, 1, '.');  // no zero before the point
    }
    return (n < 0 ? "-" : "") + sDigits;
  };
  // INT64_MIN is included because its magnitude does not fit an int64.
  std::vector<int64_t> anCases = {0, INT64_MAX, INT64_MIN, INT64_MIN + 1};
  // nPower stops at 10^17, since 10^18 exceeds INT64_MAX / 10, so 10 * nPower - 1 reaches at most
  // 10^18 - 1 and never overflows.
  for (int64_t nPower = 1; nPower <= INT64_MAX / 10; nPower *= 10) {
    for (int64_t n : {nPower - 1, nPower, nPower + 1, 10 * nPower - 1}) anCases.insert(anCases.end(), {n, -n});
  }
  // The fixed seed gives the same cases on every run.
  std::mt19937_64 rng(19);
  // Shifting right by 0 to 63 bits spreads the draws over every bit length, and negative draws
  // stay negative.
  for (int i = 0; i < 20000; ++i) anCases.push_back(int64_t(rng()) >> (rng() % 64));
  for (int64_t n : anCases) {
    for (unsigned uScale = 0; uScale <= 20; ++uScale) {
      // The longest text here is INT64_MIN at scale 20: a sign, a point and 20 zero-padded digits,
      // 22 characters in all.
      char ac[kInt64ScaledTextMax];
      ASSERT_EQ(std::string(ac, writeInt64WithScale(ac, n, uScale)), want(n, uScale)) << n << " scale " << uScale;
    }
  }
}

TEST(DigitText, shortestExponentFormMatchesToChars) {
  auto text = [](double d) {
    char ac[kDoubleTextMax];
    return std::string(ac, writeDoubleExponent(ac, d));
  };
  // to_chars in scientific form with no precision writes the shortest digits that read back to the
  // same double; that is the reference.
  auto want = [](double d) {
    char ac[64];
    return std::string(ac, std::to_chars(ac, ac + sizeof ac, d, std::chars_format::scientific).ptr);
  };
  // Named rows fix the spellings of the specials and a few known digit strings, e.g. 100 as
  // "1e+02" and 1/3 with 16 digits.
  const std::pair<double, const char*> named[] = {
      {1.5, "1.5e+00"}, {100, "1e+02"}, {-0.00125, "-1.25e-03"}, {0.0, "0e+00"}, {-0.0, "-0e+00"},
      {std::numeric_limits<double>::infinity(), "Infinity"}, {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {5e-324, "5e-324"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"}, {0.1, "1e-01"}, {1.0 / 3, "3.333333333333333e-01"}};
  for (const auto& [d, s] : named) EXPECT_EQ(text(d), s);
  // Any bit pattern, integers and short decimals: the digits to_chars writes.
  std::mt19937_64 rng(22);
  // Each draw tries three doubles: the raw bit pattern, an integer of random bit length, and a
  // number with two decimals up to 9999.99.
  for (int i = 0; i < 300000; ++i) {
    const uint64_t u = rng();
    double d;
    std::memcpy(&d, &u, sizeof d);
    const double aCases[] = {d, double(int64_t(u) >> (u % 64)), double(u % 1000000) / 100};
    for (double x : aCases) {
      // NaN bit patterns are skipped; the named row fixes NaN's text.
      if (std::isnan(x)) continue;
      // ASSERT stops at the first mismatch and prints the 64-bit draw that produced it.
      ASSERT_EQ(text(x), want(x)) << u;
    }
  }
}

}  // namespace
}  // namespace ostrelda
