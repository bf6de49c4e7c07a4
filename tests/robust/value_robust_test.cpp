// The typed raw value's text and plain forms over random bytes of every
// data-type code, and its parsers over mutated texts.
#include <gtest/gtest.h>

#include <memory>

#include "boundary/BindBuffer.h"
#include "boundary/RowBuffer.h"
#include "driver/protocol/CodeTables.h"
#include "driver/value/OstreldaValue.h"
#include "tests/robust/Robust.h"

namespace ostrelda::robust {
namespace {

// Every cooked code of the data-type table.
std::vector<uint16_t> dataTypeCodes() {
  std::vector<uint16_t> a;
  for (uint16_t u = 0; u < 900; u += 4) {
    if (dataTypeInfo(u).sTypeName != "unknown") a.push_back(u);
  }
  return a;
}

// Every form of one value; the short text is written into a block of exactly
// kShortTextMax bytes and, when written, is the text form.
void touchForms(const OstreldaValue& v) {
  const std::string s = v.String();
  std::string sAppended = "x";
  v.appendString(sAppended);
  EXPECT_EQ(sAppended, "x" + s);
  std::string sScratch;
  EXPECT_EQ(v.textView(sScratch), s);
  std::unique_ptr<char[]> pc(new char[kShortTextMax]);
  const size_t n = v.writeShortText(pc.get());
  if (n != std::string_view::npos) {
    ASSERT_LE(n, kShortTextMax);
    EXPECT_EQ(std::string_view(pc.get(), n), s);
  }
  const sql::Value plain = v.AsGoType();
  EXPECT_EQ(plain.kind(), v.PlainKind()) << v.m_uCookedDataType;
  (void)v.PlainInteger();
  (void)v.PlainDouble();
  (void)v.Scale();
  (void)v.ByteCount();
  // The row item written for the value reads back as one value: its length
  // field matches its payload in both byte orders.
  for (bool bLittleEndian : {false, true}) {
    RowBuffer buf;
    const sql::Value column = sql::Value::typed(v);
    serializeRow(buf, 1, std::span(&column, 1), false, bLittleEndian);
    serializeTerminator(buf);
    DecodedBindValues d = deserializeBindValues(0, buf.bytes(), bLittleEndian, nullptr);
    ASSERT_FALSE(d.err) << v.m_uCookedDataType << " " << hexOf(buf.bytes()) << ": " << d.err.text();
    ASSERT_EQ(d.rows.size(), 1u);
    EXPECT_EQ(d.rows[0].size(), 1u);
  }
}

TEST(RobustValue, TextAndPlainFormsOfRandomBytesForEveryType) {
  const std::vector<uint16_t> codes = dataTypeCodes();
  ASSERT_GT(codes.size(), 30u);
  Mutator m(71);
  static constexpr size_t kLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 20, 24, 25, 33};
  for (uint16_t uType : codes) {
    SCOPED_TRACE(uType);
    for (size_t i = 0; i < iterations(40); ++i) {
      const size_t nLength = i < std::size(kLengths) ? kLengths[i] : size_t(m.below(48));
      Bytes aby(nLength);
      for (uint8_t& b : aby) b = m.chance(4) ? (m.chance(2) ? 0xFF : 0x00) : m.byte();
      const uint8_t uScale = m.chance(3) ? uint8_t(m.below(40)) : m.byte();
      feed("value bytes", aby, [&](ByteView b) {
        OstreldaValue v = newOstreldaValue(uType, uScale, Bytes(b.begin(), b.end()));
        touchForms(v);
        OstreldaValue sized = v.adjustByteLength(m.below(40), uint8_t(m.below(48)));
        touchForms(sized);
        v.adjustDecimalScale(uint8_t(m.below(48)), uint8_t(m.below(48)));
        if (!v.Err()) touchForms(v);
      });
    }
    OstreldaValue null =
        newOstreldaBoundNull(uType, uint8_t(m.below(40)), m.below(40), uint8_t(m.below(12)), m.below(64));
    touchForms(null);
    touchForms(null.adjustByteLength(m.below(64), uint8_t(m.below(40))));
  }
}

// A decimal text without the zeros that do not change its value ("-0.50",
// "-.5" and "-.500" all give "-.5"; every zero gives "0").
std::string numericValueOf(std::string_view s) {
  std::string sSign;
  if (!s.empty() && s[0] == '-') {
    sSign = "-";
    s.remove_prefix(1);
  }
  const size_t uPoint = s.find('.');
  std::string_view sInt = s.substr(0, uPoint), sFrac = uPoint == s.npos ? "" : s.substr(uPoint + 1);
  while (!sInt.empty() && sInt[0] == '0') sInt.remove_prefix(1);
  while (!sFrac.empty() && sFrac.back() == '0') sFrac.remove_suffix(1);
  if (sInt.empty() && sFrac.empty()) return "0";
  return sSign + std::string(sInt) + (sFrac.empty() ? "" : "." + std::string(sFrac));
}

// The types with the hand-written text paths, in depth: DECIMAL of every
// storage size and scale, integer DATEs around the valid range, NUMBER and
// the integers. A DECIMAL keeps its value when its scale is raised.
TEST(RobustValue, DecimalsDatesAndNumbersInDepth) {
  Mutator m(72);
  static constexpr uint16_t kTypes[] = {484, 484, 484, 752, 752, 604, 496, 500, 600, 756, 480, 836, 840};
  static constexpr size_t kDecimalSizes[] = {1, 2, 4, 8, 16};
  for (size_t i = 0; i < iterations(6000); ++i) {
    const uint16_t uType = kTypes[m.below(std::size(kTypes))];
    size_t nLength = value_detail::fixedWireSize(uType);
    if (uType == 484) nLength = kDecimalSizes[m.below(std::size(kDecimalSizes))];
    if (uType == 604) nLength = m.below(22);
    if (m.chance(20)) nLength = m.below(20);  // a size the type does not have
    Bytes aby(nLength);
    for (uint8_t& b : aby) b = m.chance(3) ? (m.chance(2) ? 0xFF : 0x00) : m.byte();
    if (uType == 752 && nLength == 4 && m.chance(2)) {
      const int64_t nYear = int64_t(m.below(10200)) - 100, nMonth = int64_t(m.below(14)), nDay = int64_t(m.below(33));
      Mutator::put(aby, 0, 4, uint64_t(nYear * 10000 + nMonth * 100 + nDay - 19000000), false);
    }
    const uint8_t uScale = m.chance(10) ? m.byte() : uint8_t(m.below(39));
    feed("typed value in depth", aby, [&](ByteView b) {
      OstreldaValue v = newOstreldaValue(uType, uScale, Bytes(b.begin(), b.end()));
      touchForms(v);
      if (uType != 484 || uScale > 38 || !v.Err().text().empty()) return;
      const std::string sBefore = v.String();
      OstreldaValue raised = v;
      raised.adjustDecimalScale(uint8_t(m.below(39)), uint8_t(uScale + m.below(39 - uScale)));
      if (raised.Err()) return;
      touchForms(raised);
      if (nLength == 1 || nLength == 2 || nLength == 4 || nLength == 8 || nLength == 16) {
        EXPECT_EQ(numericValueOf(raised.String()), numericValueOf(sBefore))
            << hexOf(b) << " scale " << int(uScale) << " to " << int(raised.m_uScale);
      }
    });
  }
}

using Parser = OstreldaValue (*)(std::string_view);

struct ParserCase {
  const char* pcName;
  Parser parse;
  std::vector<const char*> seeds;
};

TEST(RobustValue, ParsersOverMutatedTexts) {
  const ParserCase cases[] = {
      {"decimal", ParseOstreldaValueDecimal, {"123.45", "-0.05", "99999999999999999999999999999999999999", ".5", "0"}},
      {"number",
       ParseOstreldaValueNumber,
       {"100", "-1.5", "0.000001", "-123456789012345678901234567890123456789012.5", "0"}},
      {"float", ParseOstreldaValueFloat, {"1.5", "-1e+300", " .5E-3 ", "-0", "NaN", "4.9e-324"}},
      {"date", ParseOstreldaValueDateInteger, {"2024-02-29", "0001-01-01", "9999-12-31"}},
      {"period date", ParseOstreldaValuePeriodDate, {"2024-01-01,2024-12-31"}},
      {"period time", ParseOstreldaValuePeriodTime, {"10:00:00,11:30:00.123456"}},
      {"period time zone", ParseOstreldaValuePeriodTimeWithTimeZone, {"10:00:00+01:00,10:00:00.5-13:59"}},
      {"period timestamp", ParseOstreldaValuePeriodTimestamp, {"2024-01-01 10:00:00,2024-01-02 10:00:00.999999"}},
      {"period timestamp zone",
       ParseOstreldaValuePeriodTimestampWithTimeZone,
       {"2024-01-01 10:00:00+05:30,2024-01-02 10:00:00.1-08:00"}},
  };
  uint64_t uSeed = 80;
  for (const ParserCase& c : cases) {
    SCOPED_TRACE(c.pcName);
    std::vector<Bytes> seeds;
    for (const char* pc : c.seeds) {
      seeds.push_back(bytesOf(pc));
      ASSERT_FALSE(c.parse(pc).Err()) << pc << ": " << c.parse(pc).Err().text();
    }
    sweep(c.pcName, seeds, {400}, ++uSeed, [&](ByteView aby) {
      const std::string_view s(reinterpret_cast<const char*>(aby.data()), aby.size());
      OstreldaValue v = c.parse(s);
      if (v.Err()) {
        EXPECT_FALSE(v.Valid());
        return;
      }
      touchForms(v);
      // A parsed value's text parses again to the same text.
      const std::string sText = v.String();
      OstreldaValue again = c.parse(sText);
      ASSERT_FALSE(again.Err()) << "text " << sText << " of input " << s << ": " << again.Err().text();
      EXPECT_EQ(again.String(), sText) << "input " << s;
    });
  }
}

}  // namespace
}  // namespace ostrelda::robust
