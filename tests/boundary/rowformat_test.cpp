// The bind-buffer decoder and the row and metadata encoders, in process.
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boundary/BindBuffer.h"
#include "boundary/RowBuffer.h"
#include "driver/request/BindValues.h"
#include "driver/value/OstreldaValue.h"

namespace ostrelda {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies a text byte for byte, so texts built with an explicit length keep any embedded zero
// bytes.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes n as eight bytes, most significant first; for example, 6 gives seven zero bytes then 06,
// and -1 gives eight ff bytes. The cast to uint64_t makes the shift work on the two's-complement
// bits of a negative n.
Bytes bigEndian8(int64_t n) {
  Bytes aby(8);
  for (int i = 0; i < 8; ++i) aby[size_t(i)] = uint8_t(uint64_t(n) >> (8 * (7 - i)));
  return aby;
}

// Encodes the values as one row in the chosen byte order and returns the buffer's bytes as a
// string. The expectations in this file show such a row as its items back to back, followed by one
// closing Z.
std::string encodeRow(const std::vector<sql::Value>& values, bool bLittleEndian) {
  RowBuffer buf;
  serializeRow(buf, values.size(), values, false, bLittleEndian);
  return std::string(reinterpret_cast<const char*>(buf.data()), buf.size());
}

TEST(RowFormat, itemsInBothByteOrders) {
  struct Case {
    sql::Value v;
    std::string sBigEndian, sLittleEndian;
  };
  const std::string sLen6BE("\0\0\0\0\0\0\0\x06", 8), sLen6LE("\x06\0\0\0\0\0\0\0", 8);
  const Case cases[] = {
      {sql::Value(), "NZ", "NZ"},
      {sql::Value(int32_t(-2)), std::string("I\xff\xff\xff\xfeZ", 6), std::string("I\xfe\xff\xff\xffZ", 6)},
      {sql::Value(int8_t(-1)), std::string("I\xff\xff\xff\xffZ", 6), std::string("I\xff\xff\xff\xffZ", 6)},
      {sql::Value(int64_t(1)), std::string("L\0\0\0\0\0\0\0\x01Z", 10), std::string("L\x01\0\0\0\0\0\0\0" "1Z", 11)},
      {sql::Value(1.0), std::string("D\x3f\xf0\0\0\0\0\0\0Z", 10), std::string("D\0\0\0\0\0\0\xf0\x3fZ", 10)},
      {sql::Value::typed(ParseOstreldaValueDecimal("123.45")), "M" + sLen6BE + "123.45Z", "M" + sLen6LE + "123.45Z"},
      {sql::Value::typed(NewOstreldaValueVarchar("abcdef")), "S" + sLen6BE + "abcdefZ", "S" + sLen6LE + "abcdefZ"},
      {sql::Value(std::string("abcdef")), "S" + sLen6BE + "abcdefZ", "S" + sLen6LE + "abcdefZ"},
      {sql::Value(true), "NZ", "NZ"},  // no item for a boolean value
      {sql::Value(sql::Batch{}), "NZ", "NZ"},
      {sql::Value::typed(std::string("other typed")), "NZ", "NZ"},
      {sql::Value::typed(NewOstreldaNullDecimal(5, 2)), "NZ", "NZ"},
      {sql::Value::typed(NewOstreldaValueSmallint(-2)), std::string("I\xff\xff\xff\xfeZ", 6),
       std::string("I\xfe\xff\xff\xffZ", 6)},
  };
  // Each value is encoded in both orders, and any failure prints the value's description.
  for (const Case& c : cases) {
    EXPECT_EQ(encodeRow({c.v}, false), c.sBigEndian) << describeValue(c.v);
    EXPECT_EQ(encodeRow({c.v}, true), c.sLittleEndian) << describeValue(c.v);
  }
}

// Each typed value here must become a single item: its letter, an eight-byte big-endian length,
// its text, and then the row's Z.
TEST(RowFormat, typedValuesChooseTheirLetters) {
  struct Case {
    OstreldaValue v;
    char cLetter;
    std::string sText;
  };
  const Case cases[] = {
      {ParseOstreldaValueNumber("100"), 'M', "100"},
      {NewOstreldaValueDateANSI("2024-01-02"), 'U', "2024-01-02"},
      {ParseOstreldaValueDateInteger("2024-01-02"), 'U', "2024-01-02"},
      {NewOstreldaValueTime("10:00:00"), 'V', "10:00:00"},
      {NewOstreldaValueTimestamp("2024-01-02 10:00:00"), 'X', "2024-01-02 10:00:00"},
      {NewOstreldaValueTimeWithTimeZone("10:00:00+01:00"), 'W', "10:00:00+01:00"},
      {NewOstreldaValueTimestampWithTimeZone("2024-01-02 10:00:00+01:00"), 'Y', "2024-01-02 10:00:00+01:00"},
      {ParseOstreldaValuePeriodDate("2024-01-01,2024-01-02"), 'S', "2024-01-01,2024-01-02"},
      {NewOstreldaValueLobDeferred(404, 1), 'S', "00000001"},
  };
  for (const Case& c : cases) {
    std::string s = encodeRow({sql::Value::typed(c.v)}, false);
    // Ten bytes is the shortest such row: one letter, eight length bytes and the closing Z, with
    // an empty text.
    ASSERT_GE(s.size(), 10u);
    EXPECT_EQ(s[0], c.cLetter) << c.sText;
    // Position 9 is just past the letter and the length, and the last byte, the Z, is left out.
    EXPECT_EQ(s.substr(9, s.size() - 10), c.sText);
    EXPECT_EQ(s.back(), 'Z');
  }
  // Bytes are written as they are.
  EXPECT_EQ(encodeRow({sql::Value::typed(NewOstreldaValueVarbyte(Bytes{0, 0xff}))}, false),
            std::string("B\0\0\0\0\0\0\0\x02\0\xffZ", 12));
}

// What a typed value's item must be: its plain value's item, a text taking
// the letter of its data-type code.
std::string referenceItem(const OstreldaValue& ov, bool bLittleEndian) {
  // A plain form that is not a text is encoded as a row of its own with the closing Z cut off. The
  // typed item must then equal the plain item exactly.
  sql::Value plain = ov.AsGoType();
  const std::string* ps = plain.as<std::string>();
  if (ps == nullptr) {
    std::string s = encodeRow({plain}, bLittleEndian);
    return s.substr(0, s.size() - 1);
  }
  // Texts default to S. Codes 484 and 604 take M, and the other listed codes take U, V, X, W or Y,
  // the same letters the previous test expects from the matching constructors.
  char cLetter = 'S';
  switch (ov.CookedDataType()) {
    case 484: case 604: cLetter = 'M'; break;
    case 748: case 752: cLetter = 'U'; break;
    case 760: cLetter = 'V'; break;
    case 764: cLetter = 'X'; break;
    case 768: cLetter = 'W'; break;
    case 772: cLetter = 'Y'; break;
    default: break;
  }
  std::string sItem(1, cLetter);
  // Appends the text's byte count as eight bytes, lowest first when little-endian. For example,
  // 300 bytes gives 00 00 00 00 00 00 01 2c big-endian, or 2c 01 and six zero bytes little-endian;
  // each char keeps only the low byte of the shifted size.
  for (int i = 0; i < 8; ++i) sItem += char(ps->size() >> (8 * (bLittleEndian ? i : 7 - i)));
  return sItem + *ps;
}

TEST(RowFormat, typedValuesOfEveryTypeAndSizeMatchTheirPlainForms) {
  // The fixed seed makes the random value bytes the same on every run, so a failure reports the
  // same type, size and scale again.
  std::mt19937 rng(7);
  std::vector<OstreldaValue> values;
  // Besides every multiple of four from 400 to 888, added below, a few codes outside that run,
  // including 0 and 65535, must also match their plain forms.
  std::vector<uint16_t> types = {0, 1, 401, 1000, 1023, 1024, 2000, 65535};
  for (uint16_t t = 400; t <= 888; t += 4) types.push_back(t);
  for (uint16_t t : types) {
    // Each type meets byte counts on both sides of 4, 8 and 16, and scales on both sides of 38.
    for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 12, 16, 17, 33, 49, 100}) {
      for (uint8_t uScale : {0, 2, 6, 38, 39, 200}) {
        Bytes aby(n);
        for (uint8_t& b : aby) b = uint8_t(rng());
        values.push_back(newOstreldaValue(t, uScale, aby));
      }
    }
    // One bound null per type is added as well.
    values.push_back(newOstreldaBoundNull(t, 0, 0, 0, 0));
  }
  // Decimal texts cover zero, both signs, steps in digit count, the ends of the signed 64-bit
  // range shifted four places, and 38-digit values.
  for (const char* s : {"0", "-0.5", "123.45", "-123.45", "99999999.99", "100000000.00", "-9999999999999999",
                        "10000000000000000", "922337203685477.5807", "-922337203685477.5808", "0.000000000000000001",
                        "12345678901234567890123456789012345678", "-.00000000000000000000000000000000000001"}) {
    values.push_back(ParseOstreldaValueDecimal(s));
  }
  // Dates cover the ends of four-digit years, both sides of 1900-01-01, and a leap day.
  for (const char* s : {"0000-01-01", "9999-12-31", "1900-01-01", "1899-12-31", "2024-02-29"}) {
    values.push_back(ParseOstreldaValueDateInteger(s));
  }
  for (int32_t n : {INT32_MIN, -19000001, -19000000, 80999999, 81000000, INT32_MAX}) {  // years below 0 and above 9999
    // Packs n as four bytes, most significant first, so each listed integer, including the int32_t
    // extremes, reaches the date value as given.
    values.push_back(NewOstreldaValueDateInteger(Bytes{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}));
  }
  // Each of the two 64-bit extremes, -1 and 0 is used as a bigint and as an eight-byte decimal
  // with scale 0 and with scale 19.
  for (int64_t n : {INT64_MIN, INT64_MAX, int64_t(-1), int64_t(0)}) {
    values.push_back(NewOstreldaValueBigint(n));
    values.push_back(NewOstreldaValueDecimal(bigEndian8(n), 0));
    values.push_back(NewOstreldaValueDecimal(bigEndian8(n), 19));
  }
  values.push_back(NewOstreldaValueVarchar(std::string(300, 'v')));  // longer than any short item
  for (bool bLittleEndian : {false, true}) {
    std::vector<sql::Value> row;
    std::string sExpected;
    for (const OstreldaValue& ov : values) {
      const std::string sItem = referenceItem(ov, bLittleEndian);
      // ASSERT stops at the first mismatch and reports the type code, byte count and scale needed
      // to reproduce it.
      ASSERT_EQ(encodeRow({sql::Value::typed(ov)}, bLittleEndian), sItem + "Z")
          << "type " << ov.CookedDataType() << " bytes " << ov.m_abyValue.size() << " scale " << int(ov.m_uScale);
      row.push_back(sql::Value::typed(ov));
      // The row's expected bytes are the single items back to back, with nothing between them.
      sExpected += sItem;
    }
    // All in one row, so that the buffer also grows in the middle of a row.
    EXPECT_EQ(encodeRow(row, bLittleEndian), sExpected + "Z");
  }
}

TEST(RowFormat, metadataAndTypeCodes) {
  RowBuffer buf;
  // With no columns, the metadata is only the closing Z.
  serializeColumnMetadata(buf, {});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), buf.size()), "Z");

  struct Case {
    const char* sType;
    sql::ScanType scan;
    const char* sCode;
  };
  // A Typed scan maps the database type name to a lowercase code, and a String scan gives s
  // whatever the name. For the other scan types the code follows the scan type, which the X rows
  // show is chosen without the name.
  const Case cases[] = {
      {"DATE", sql::ScanType::Typed, "u"},         {"TIME", sql::ScanType::Typed, "v"},
      {"NUMBER", sql::ScanType::Typed, "m"},       {"DECIMAL", sql::ScanType::Typed, "m"},
      {"TIMESTAMP", sql::ScanType::Typed, "x"},    {"TIME WITH TIME ZONE", sql::ScanType::Typed, "w"},
      {"TIMESTAMP WITH TIME ZONE", sql::ScanType::Typed, "y"},
      {"LOCATOR(CLOB)", sql::ScanType::Typed, "b"}, {"FLOAT", sql::ScanType::Typed, "d"},
      {"BIGINT", sql::ScanType::Typed, "l"},       {"SMALLINT", sql::ScanType::Typed, "i"},
      {"CLOB", sql::ScanType::Typed, "s"},         {"DATE", sql::ScanType::String, "s"},
      {"NUMBER", sql::ScanType::String, "s"},      {"INTEGER", sql::ScanType::Int32, "i"},
      {"BYTEINT", sql::ScanType::Int8, "i"},       {"BLOB", sql::ScanType::Bytes, "b"},
      {"X", sql::ScanType::Int64, "l"},            {"X", sql::ScanType::Float64, "d"},
  };
  for (const Case& c : cases) {
    sql::ColumnType col;
    col.sDatabaseTypeName = c.sType;
    col.scanType = c.scan;
    EXPECT_EQ(typeCode(col), c.sCode) << c.sType;
  }

  sql::ColumnType col;
  col.sName = "a";
  col.sDatabaseTypeName = "DECIMAL";
  col.scanType = sql::ScanType::Typed;
  col.length = {8, false};  // the presence flag is not consulted
  col.precisionScale = {10, 2, true};
  col.nullable = {true, true};
  buf.clear();
  serializeColumnMetadata(buf, std::vector<sql::ColumnType>{col});
  std::string s(reinterpret_cast<const char*>(buf.data()), buf.size());
  const std::string sLen1("\0\0\0\0\0\0\0\x01", 8);
  // The column gives its name, type name and type code as S items, then L items for length 8,
  // precision 10 and scale 2, then one T, and the metadata ends with Z. Lengths and numbers are
  // big-endian here; serializeColumnMetadata takes no byte-order argument.
  EXPECT_EQ(s, "S" + sLen1 + "a" + "S" + std::string("\0\0\0\0\0\0\0\x07", 8) + "DECIMAL" + "S" + sLen1 + "m" +
                   std::string("L\0\0\0\0\0\0\0\x08", 9) + std::string("L\0\0\0\0\0\0\0\x0a", 9) +
                   std::string("L\0\0\0\0\0\0\0\x02", 9) + "TZ");
}

TEST(BindBuffer, decodesEveryLetterInBothOrders) {
  for (bool bLittleEndian : {false, true}) {
    // Builds an eight-byte length in the order under test, so every length in the buffer follows
    // that order.
    auto len = [&](uint64_t u) {
      std::string s(8, '\0');
      for (int i = 0; i < 8; ++i) s[size_t(i)] = char(bLittleEndian ? u >> (8 * i) : u >> (8 * (7 - i)));
      return s;
    };
    // The four-byte form of -2 in the order under test.
    std::string sInt = bLittleEndian ? std::string("\xfe\xff\xff\xff", 4) : std::string("\xff\xff\xff\xfe", 4);
    // A big-endian L item is eight raw bytes, with 0x2a being 42; a little-endian one is a length
    // and the decimal text "42".
    std::string sLong = bLittleEndian ? "L" + len(2) + "42" : "L" + std::string("\0\0\0\0\0\0\0\x2a", 8);
    // Row one holds eight items (B, I, L, M, N, S, U, Y) and its Z, and row two holds only an N.
    // The next Z ends the buffer, and the two expected rows with no error show that the bytes
    // after it are ignored.
    std::string s = "B" + len(2) + "ab" + "I" + sInt + sLong + "M" + len(3) + "1.5" + "N" + "S" + len(1) + "x" +
                    "U" + len(10) + "2024-01-02" + "Y" + len(1) + "y" + "Z" + "NZ" + "Z" + "trailing";
    const Bytes abyBuffer = bytesOf(s);  // the decoded values point into it
    DecodedBindValues d = deserializeBindValues(0, abyBuffer, bLittleEndian, nullptr);
    ASSERT_FALSE(d.err) << d.err.text();
    ASSERT_EQ(d.rows.size(), 2u);
    const sql::Row& r = d.rows[0];
    // N counts as a column, so eight items give eight values.
    ASSERT_EQ(r.size(), 8u);
    // Byte arrays are views into the caller's buffer, valid for the call.
    ASSERT_NE(r[0].typed<BorrowedBytes>(), nullptr);
    EXPECT_EQ(Bytes(r[0].typed<BorrowedBytes>()->aby.begin(), r[0].typed<BorrowedBytes>()->aby.end()), bytesOf("ab"));
    EXPECT_EQ(*r[1].as<int32_t>(), -2);
    EXPECT_EQ(*r[2].as<int64_t>(), 42);
    EXPECT_EQ(r[3].typed<OstreldaValue>()->String(), "1.5");
    // An M text decodes to a typed value with code 604 that keeps the text.
    EXPECT_EQ(r[3].typed<OstreldaValue>()->CookedDataType(), 604);
    EXPECT_TRUE(r[4].isNull());
    EXPECT_EQ(*r[5].as<std::string>(), "x");
    // U and Y items also decode to typed values, with codes 748 and 772.
    EXPECT_EQ(r[6].typed<OstreldaValue>()->CookedDataType(), 748);
    EXPECT_EQ(r[7].typed<OstreldaValue>()->CookedDataType(), 772);
    EXPECT_TRUE(d.rows[1][0].isNull());
  }
  // A NUMBER text that does not parse travels as a value carrying the error.
  DecodedBindValues d = deserializeBindValues(0, bytesOf(std::string("M\0\0\0\0\0\0\0\x01xZZ", 12)), false, nullptr);
  // The buffer-level error stays empty; the failure sits only on the value, which is checked next.
  ASSERT_FALSE(d.err);
  EXPECT_TRUE(d.rows[0][0].typed<OstreldaValue>()->Err());
}

TEST(BindBuffer, everyPrefixAndRandomBytesAreRefusedCleanly) {
  // A valid two-row buffer of 39 bytes: S "abc", a D item of eight 0x40 bytes and I 1 in row one,
  // then B "q" in row two, then the closing Z.
  const std::string sGood = std::string("S\0\0\0\0\0\0\0\x03" "abcD", 13) + std::string(8, '\x40') +
                            std::string("I\0\0\0\x01ZB\0\0\0\0\0\0\0\x01qZZ", 18);
  ASSERT_FALSE(deserializeBindValues(0, bytesOf(sGood), false, nullptr).err);
  // Every cut before the final 'Z' is malformed, and is refused without a read past the bytes.
  for (size_t n = 0; n < sGood.size(); ++n) {
    // n runs from 0, the empty buffer, up to 38, everything but the closing Z.
    Bytes aby(sGood.begin(), sGood.begin() + long(n));
    DecodedBindValues d = deserializeBindValues(0, aby, false, nullptr);
    EXPECT_TRUE(d.err) << n;
    // rfind from position 0 can only match at the start, so this checks that the message begins
    // with "Bind row ".
    EXPECT_EQ(d.err.text().rfind("Bind row ", 0), 0u) << d.err.text();
  }
  std::mt19937 rng(42);
  // Thirteen letters, which rng() % 13 indexes without reaching the string's terminating zero.
  const char kLetters[] = "BDILMNSUVWXYZ";
  for (int i = 0; i < 20000; ++i) {
    Bytes aby(rng() % 40);
    // About a third of the bytes are letters and the rest are mostly 0 to 7 or 0xff, so lengths
    // come out tiny or huge. Whatever the decode decides, any error must begin with "Bind row ".
    for (uint8_t& b : aby) b = rng() % 3 == 0 ? uint8_t(kLetters[rng() % 13]) : uint8_t(rng() % 4 == 0 ? 0xff : rng() % 8);
    for (bool bLittleEndian : {false, true}) {
      DecodedBindValues d = deserializeBindValues(0, aby, bLittleEndian, nullptr);
      if (d.err) {
        EXPECT_EQ(d.err.text().rfind("Bind row ", 0), 0u);
      }
    }
  }
}

TEST(BindBuffer, scanAgreesWithTheDecodeAndPlainRowsReadInPlace) {
  // The scan accepts exactly the big-endian buffers the decode accepts, with its row count.
  std::mt19937 rng(7);
  const char kLetters[] = "BDILMNSUVWXYZ";
  // The same generator as the previous test with another seed; only big-endian buffers are
  // compared here.
  for (int i = 0; i < 20000; ++i) {
    Bytes aby(rng() % 40);
    for (uint8_t& b : aby) b = rng() % 3 == 0 ? uint8_t(kLetters[rng() % 13]) : uint8_t(rng() % 4 == 0 ? 0xff : rng() % 8);
    const DecodedBindValues d = deserializeBindValues(0, aby, false, nullptr);
    const std::optional<BindBufferRows> scanned = scanBindBufferRows(aby);
    ASSERT_EQ(scanned.has_value(), !d.err) << i;
    if (scanned) {
      EXPECT_EQ(scanned->nRows, d.rows.size()) << i;
    }
  }
  auto len = [](uint64_t u) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[size_t(i)] = char(u >> (8 * (7 - i)));
    return s;
  };
  struct Case {
    std::string sBuffer;
    size_t nRows, nColumns, nOtherRow;
    bool bPlain;
  };
  const std::string sI = std::string("I\0\0\0\x07", 5);
  // nOtherRow is the one-based number of the first row whose column count differs from the first
  // row's, or 0 when none does. bPlain needs each column to keep one letter, no row of another
  // width, no M item and no text over 65535 bytes; the reference reading in the next test encodes
  // the same rules.
  const std::vector<Case> cases = {
      {sI + "S" + len(2) + "ab" + "Z" + "NS" + len(0) + "Z" + "Z", 2, 2, 0, true},  // NULLs take no letter
      {sI + "Z" + "S" + len(1) + "xZZ", 2, 1, 0, false},                           // a column of two letters
      {sI + "Z" + sI + sI + "ZZ", 2, 1, 2, false},                                 // rows of other lengths
      {"M" + len(1) + "1ZZ", 1, 1, 0, false},                                       // NUMBER text
      {"S" + len(70000) + std::string(70000, 'x') + "ZZ", 1, 1, 0, false},          // beyond a 2-byte length
  };
  for (const Case& c : cases) {
    const Bytes aby = bytesOf(c.sBuffer);
    const std::optional<BindBufferRows> r = scanBindBufferRows(aby);
    ASSERT_TRUE(r) << c.nRows;
    EXPECT_EQ(r->nRows, c.nRows);
    EXPECT_EQ(r->nColumns, c.nColumns);
    EXPECT_EQ(r->nOtherRow, c.nOtherRow);
    EXPECT_EQ(r->bPlain, c.bPlain) << c.sBuffer.size();
  }
  // A plain row read in place: big-endian numbers and texts are their wire bytes.
  const Bytes aby = bytesOf(sI + "S" + len(2) + "ab" + "D" + std::string(8, '\x01') + "NZZ");
  // One cell for each of the row's four items: I, S, D and N.
  std::vector<BrimFillCell> aCells(4);
  size_t nOffset = 0;
  // Reads one row starting at nOffset and moves nOffset past that row's Z.
  readPlainBindRow(aby, &nOffset, aCells);
  EXPECT_EQ(nOffset, aby.size() - 1);  // at the final 'Z'
  EXPECT_EQ(aCells[0].uType, 496);
  EXPECT_EQ(Bytes(aCells[0].bytes().begin(), aCells[0].bytes().end()), (Bytes{0, 0, 0, 7}));
  EXPECT_EQ(aCells[1].uType, 448);
  EXPECT_EQ(Bytes(aCells[1].bytes().begin(), aCells[1].bytes().end()), bytesOf("ab"));
  EXPECT_EQ(aCells[2].uType, 480);
  EXPECT_EQ(aCells[2].bytes().size(), 8u);
  // An N item leaves its cell marked absent.
  EXPECT_FALSE(aCells[3].bPresent);
}

TEST(BindBuffer, scanFactsOfBuffersMostlyLikeTheirFirstRow) {
  // Rows made from a first row's letters with random changes (another
  // letter, a NULL, a value more or less, a long text, a cut or a bad byte):
  // the scan agrees with the decode and with a plain reading of the
  // accepted buffer on rows, columns, plainness and every column's facts.
  std::mt19937 rng(11);
  const std::string sLetters = "ILDSBNM";
  auto value = [&](Bytes& aby, char c) {
    aby.push_back(uint8_t(c));
    size_t n = 0;
    if (c == 'I') n = 4;
    if (c == 'L' || c == 'D') n = 8;
    if (c == 'S' || c == 'B' || c == 'M') {
      n = rng() % 50 == 0 ? 65536 : rng() % 20;
      const Bytes len = bigEndian8(int64_t(n));
      aby.insert(aby.end(), len.begin(), len.end());
    }
    for (size_t i = 0; i < n; ++i) aby.push_back(uint8_t('0' + rng() % 10));
  };
  for (int iCase = 0; iCase < 3000; ++iCase) {
    std::string sFirst;
    // The first row takes 1 to 4 letters from the first six of sLetters, so M enters only through
    // a change.
    for (size_t i = 0, m = 1 + rng() % 4; i < m; ++i) sFirst += sLetters[rng() % 6];
    Bytes aby;
    for (size_t r = 0, nRows = 1 + rng() % 6; r < nRows; ++r) {
      std::string sRow = sFirst;
      // After the first row, about one row in four gets one change: a letter replaced, a letter
      // turned into N, a letter added, or the last letter dropped.
      if (r > 0 && rng() % 4 == 0) {
        switch (rng() % 4) {
          case 0: sRow[rng() % sRow.size()] = sLetters[rng() % sLetters.size()]; break;
          case 1: sRow[rng() % sRow.size()] = 'N'; break;
          case 2: sRow += sLetters[rng() % 6]; break;
          default: sRow.pop_back(); break;
        }
      }
      for (char c : sRow) value(aby, c);
      aby.push_back('Z');
    }
    aby.push_back('Z');
    // About one buffer in eight is cut short and about one in eight has a byte replaced, so many
    // of them are malformed.
    if (rng() % 8 == 0) aby.resize(rng() % aby.size());
    if (rng() % 8 == 0 && !aby.empty()) aby[rng() % aby.size()] = uint8_t(rng() % 256);
    SCOPED_TRACE(iCase);

    const DecodedBindValues d = deserializeBindValues(0, aby, false, nullptr);
    const std::optional<BindBufferRows> scanned = scanBindBufferRows(aby);
    // Both the decode and the scan must refuse a malformed buffer; only accepted buffers are read
    // further.
    ASSERT_EQ(scanned.has_value(), !d.err);
    if (!scanned) continue;
    // The plain reading of a well-formed buffer.
    size_t nRows = 0, nColumns = 0, nOtherRow = 0, nOtherColumns = 0;
    bool bPlain = true;
    std::vector<BindBufferColumn> aColumns;
    // Stops at a Z where a row would start, which ends the buffer. Indexes are not checked here
    // and rely on the buffer having been accepted.
    for (size_t n = 0; aby[n] != 'Z';) {
      ++nRows;
      size_t nColumn = 0;
      for (; aby[n] != 'Z'; ++nColumn) {
        const char c = char(aby[n++]);
        // Fixed widths: 4 for I, 8 for L and D, and 0 for N.
        uint64_t uLen = c == 'I' ? 4 : c == 'L' || c == 'D' ? 8 : 0;
        if (c == 'S' || c == 'B' || c == 'M') {
          // Reads the eight-byte length most significant first; for example, bytes 00 00 00 00 00
          // 00 01 00 give 256.
          for (int i = 0; i < 8; ++i) uLen = uLen << 8 | aby[n++];
          // Any M item, or any text over 65535 bytes, makes the whole buffer not plain.
          if (c == 'M' || uLen > 65535) bPlain = false;
        }
        n += size_t(uLen);
        if (nColumn >= aColumns.size()) aColumns.resize(nColumn + 1);
        BindBufferColumn& col = aColumns[nColumn];
        // An N marks the column as having a NULL but sets neither its letter nor its width.
        if (c == 'N') {
          col.bNull = true;
          continue;
        }
        // The column's first non-N letter fixes its letter, and any other letter later in that
        // column makes the buffer not plain.
        if (col.byLetter != 0 && col.byLetter != uint8_t(c)) bPlain = false;
        if (col.byLetter == 0) col.byLetter = uint8_t(c);
        col.uMaxBytes = std::max(col.uMaxBytes, uLen);
      }
      // Skips the row's Z.
      ++n;
      if (nRows == 1) nColumns = nColumn;
      // Only the first row whose width differs from the first row's is recorded, by its one-based
      // number. For example, widths 2, 2, 3, 1 give nOtherRow 3 and nOtherColumns 3.
      if (nColumn != nColumns && nOtherRow == 0) {
        nOtherRow = nRows;
        nOtherColumns = nColumn;
        bPlain = false;
      }
    }
    EXPECT_EQ(scanned->nRows, nRows);
    // The scan's row count must also match the decode's.
    EXPECT_EQ(scanned->nRows, d.rows.size());
    EXPECT_EQ(scanned->nColumns, nColumns);
    EXPECT_EQ(scanned->nOtherRow, nOtherRow);
    EXPECT_EQ(scanned->nOtherColumns, nOtherColumns);
    EXPECT_EQ(scanned->bPlain, bPlain);
    ASSERT_EQ(scanned->aColumns.size(), nColumns);
    // Column facts are compared only for plain buffers.
    for (size_t i = 0; i < nColumns && bPlain; ++i) {
      EXPECT_EQ(scanned->aColumns[i].byLetter, aColumns[i].byLetter) << i;
      EXPECT_EQ(scanned->aColumns[i].bNull, aColumns[i].bNull) << i;
      EXPECT_EQ(scanned->aColumns[i].uMaxBytes, aColumns[i].uMaxBytes) << i;
    }
  }
}

TEST(BindBuffer, entryContractAndLongTexts) {
  char* pcSet = const_cast<char*>("x");
  // With a non-null char** argument, a buffer holding a row reports bAbandoned.
  DecodedBindValues d = deserializeBindValues(0, bytesOf("NZZ"), false, &pcSet);
  EXPECT_TRUE(d.bAbandoned);
  // The empty buffer, a lone Z, is not abandoned and yields no rows.
  d = deserializeBindValues(0, bytesOf("Z"), false, &pcSet);
  EXPECT_FALSE(d.bAbandoned);
  EXPECT_TRUE(d.rows.empty());
}

// The R family's 64-bit integers as decimal text: a text that is not an
// integer, or one out of range, is refused as a malformed value (naming its
// row, column and offset), never bound as 0 or as the nearest limit.
TEST(BindBuffer, rTextsOfLongsAreIntegersOrRefused) {
  const struct {
    std::string sText;
    std::optional<int64_t> n;  // none: refused
    const char* pcWhy;
  } cases[] = {
      {"42", 42, ""},
      {"+7", 7, ""},
      {"-0", 0, ""},
      {"007", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt, "holds the text \"9223372036854775808\", which is outside the 64-bit range"},
      {"-9223372036854775809", std::nullopt, "which is outside the 64-bit range"},
      {"99999999999999999999", std::nullopt, "which is outside the 64-bit range"},
      {"4x", std::nullopt, "holds the text \"4x\", which is not a 64-bit integer"},
      {"12abc", std::nullopt, "which is not a 64-bit integer"},
      {"", std::nullopt, "holds the text \"\", which is not a 64-bit integer"},
      {"NA", std::nullopt, "which is not a 64-bit integer"},
      {" 7", std::nullopt, "which is not a 64-bit integer"},
      {"7 ", std::nullopt, "which is not a 64-bit integer"},
      {"-", std::nullopt, "which is not a 64-bit integer"},
      {"+-1", std::nullopt, "which is not a 64-bit integer"},
      {"1_000", std::nullopt, "which is not a 64-bit integer"},
      {"1e3", std::nullopt, "which is not a 64-bit integer"},
      {std::string(41, '1'), std::nullopt, "holds a text of 41 bytes, which is outside the 64-bit range"},
      {std::string("1\x00", 2), std::nullopt, "holds a text of 2 bytes, which is not a 64-bit integer"},
  };
  for (const auto& c : cases) {
    std::string sLen(8, '\0');
    // The length is written least significant first, because the buffer is decoded little-endian
    // below.
    for (int i = 0; i < 8; ++i) sLen[size_t(i)] = char(c.sText.size() >> (8 * i));
    // The value is the second of row 2: at byte offset 2 + 5 + 1.
    const Bytes aby = bytesOf("NZ" + std::string("I\x01\0\0\0", 5) + "L" + sLen + c.sText + "ZZ");
    DecodedBindValues d = deserializeBindValues(0, aby, true, nullptr);
    if (c.n) {
      ASSERT_FALSE(d.err) << c.sText << ": " << d.err.text();
      EXPECT_EQ(*d.rows[1][1].as<int64_t>(), *c.n) << c.sText;
      continue;
    }
    ASSERT_TRUE(d.err) << c.sText;
    // Rows and columns are counted from 1 in the message, which then gives the reason checked
    // next.
    EXPECT_THAT(d.err.text(), ::testing::StartsWith("Bind row 2 column 2 bind type 76 at byte offset 7 ")) << c.sText;
    EXPECT_THAT(d.err.text(), ::testing::HasSubstr(c.pcWhy)) << c.sText;
  }
}

}  // namespace
}  // namespace ostrelda
