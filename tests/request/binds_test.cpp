// Bind values of one row: the kinds and their wire form, the declared
// parameter types, the descriptions, and the bytes of the bind parcels.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/protocol/CodeTables.h"
#include "tests/request/BindFixture.h"
#include "driver/request/BindParcels.h"
#include "driver/request/BindValues.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/session/OstreldaStatement.h"
#include "tests/request/RowsTestAccess.h"
#include "tests/support/ConnectionTestAccess.h"

namespace ostrelda {
namespace {

using Fixture = BindFixture;

// Checks how validateBindValues turns a row of sql::Value into bound values and their
// descriptions: the type code and big-endian bytes of each kind, the size thresholds past which a
// value is deferred to the connection under a token, the types a parameter is declared with
// through the fixture's declare and the errors they raise, and the precision, scale and digits
// counted from texts. Each test builds a fresh BindFixture, changes settings such as statement
// information (m_bSendSIP) or large-object mode (m_bUseLOB) through RowsAccess before validating,
// then reads the BoundRow's aValues and aMetadata. setBindMetadata and validateOstreldaValue are
// also driven directly, and parcelsOf writes a validated row through addBindParcels and reads it
// back to compare each parcel's flavor and body bytes.
std::vector<uint8_t> bytesOf(const BindValue& v) { return {v.bytes().begin(), v.bytes().end()}; }

// The body of each parcel of a message built from the bind parcels alone.
std::vector<std::pair<uint16_t, Bytes>> parcelsOf(const BindParcelForm& form, const BoundRow& row) {
  // The predicted size both reserves the builder and is compared with the written body below, so
  // any drift between the size count and the writer fails the test.
  const size_t nSize = bindParcelsSize(form, row.aMetadata, row.aValues);
  MessageBuilder builder(0, nSize);
  // A false result means the parcels were written without an error.
  EXPECT_FALSE(addBindParcels(builder, form, row.aMetadata, row.aValues));
  EXPECT_EQ(builder.bodyLength(), nSize);
  // finish is called on an rvalue, so the builder is moved and not used again; the finished
  // message is then split back into its parcels.
  Result<Bytes> message = std::move(builder).finish({});
  std::vector<std::pair<uint16_t, Bytes>> out;
  Result<std::vector<ByteView>> parcels = getParcelHeadersFromMessage(*message);
  for (ByteView p : *parcels) {
    ByteView body = constrainedParcelBody(p);
    // Each parcel is kept as its flavor and a copy of its body, so the caller can compare it after
    // the message is gone.
    out.emplace_back(cookedParcelFlavor(p), Bytes(body.begin(), body.end()));
  }
  return out;
}

TEST(BindValues, KindsTakeTheirTypesAndBytes) {
  Fixture f;
  RowsAccess::settings(*f.rows).m_bSendSIP = true;
  const Bytes aby = {1, 2, 3};
  // The values by index: 0 NULL, 1 int8 -1, 2 int16 258, 3 int32 -2, 4 int64 2^40, 5 double 1.5, 6
  // a UTF-8 text, 7 owned bytes, 8 borrowed bytes, 9 an empty text, 10 empty bytes.
  std::vector<sql::Value> values = {sql::Value(), sql::Value(int8_t(-1)), sql::Value(int16_t(258)),
                                    sql::Value(int32_t(-2)), sql::Value(int64_t(1) << 40), sql::Value(1.5),
                                    sql::Value(std::string("h\xc3\xa9")), sql::Value(aby),
                                    sql::Value::typed(BorrowedBytes{ByteView(aby)}), sql::Value(std::string()),
                                    sql::Value(Bytes())};
  Result<BoundRow> r = validateBindValues(*f.rows, values);
  ASSERT_TRUE(r) << r.error().text();
  const std::vector<BindValue>& v = r->aValues;
  // An undeclared NULL takes the VARCHAR code 448 and carries no bytes.
  EXPECT_EQ(v[0].m_uCookedDataType, 448);
  EXPECT_FALSE(v[0].m_bPresent);
  // -1 in one byte of two's complement.
  EXPECT_EQ(bytesOf(v[1]), (std::vector<uint8_t>{0xFF}));
  // 258 is 0x0102, written with its high byte first.
  EXPECT_EQ(bytesOf(v[2]), (std::vector<uint8_t>{1, 2}));
  // -2 in four bytes of two's complement.
  EXPECT_EQ(bytesOf(v[3]), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFE}));
  // 2^40 is 0x0000010000000000 across eight bytes, high byte first.
  EXPECT_EQ(bytesOf(v[4]), (std::vector<uint8_t>{0, 0, 1, 0, 0, 0, 0, 0}));
  // 1.5 as an IEEE-754 double is 0x3FF8000000000000.
  EXPECT_EQ(bytesOf(v[5]), (std::vector<uint8_t>{0x3F, 0xF8, 0, 0, 0, 0, 0, 0}));
  // The text's UTF-8 bytes are taken as they are, é staying the two bytes C3 A9.
  EXPECT_EQ(bytesOf(v[6]), (std::vector<uint8_t>{'h', 0xC3, 0xA9}));
  // Texts and byte arrays are referred to, not copied.
  EXPECT_EQ(v[6].bytes().data(), reinterpret_cast<const uint8_t*>(values[6].as<std::string>()->data()));
  // Borrowed bytes are also referred to, pointing into aby itself.
  EXPECT_EQ(v[8].bytes().data(), aby.data());
  // Zero length is not NULL: an empty text or byte string is still present.
  EXPECT_TRUE(v[9].m_bPresent);
  EXPECT_TRUE(v[10].m_bPresent);
  // 448 for NULL and texts, 756 for int8, 500 for int16, 496 for int32, 600 for int64, 480 for
  // double, 688 for both byte kinds.
  const std::vector<uint16_t> types = {448, 756, 500, 496, 600, 480, 448, 688, 688, 448, 688};
  for (size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(v[i].m_uCookedDataType, types[i]) << i;
    // The nullable type is the cooked type with its low bit set, e.g. 448 | 1 = 449.
    EXPECT_EQ(r->aMetadata[i].m_uNullableDataType, types[i] | 1) << i;
  }
  // A bool has no bind kind; errors count parameters from 1, so the second value is reported as
  // Parameter 2.
  std::vector<sql::Value> bad = {sql::Value(1), sql::Value(true)};
  Result<BoundRow> rBad = validateBindValues(*f.rows, bad);
  EXPECT_TRUE(hasText(rBad.error(), "Parameter 2 is unexpected Go data type bool"));
}

TEST(BindValues, DatesTravelAsTextWithoutStatementInformation) {
  // The same row is bound once without and once with statement information.
  for (bool bSIP : {false, true}) {
    Fixture f;
    RowsAccess::settings(*f.rows).m_bSendSIP = bSIP;
    std::vector<sql::Value> values = {sql::Value::typed(NewOstreldaValueTimestamp("2024-01-02 03:04:05")),
                                      sql::Value::typed(NewOstreldaNullDateANSI())};
    Result<BoundRow> r = validateBindValues(*f.rows, values);
    ASSERT_TRUE(r) << r.error().text();
    // With statement information the timestamp keeps its own type 764; without it, it goes as
    // VARCHAR 448, and its bytes are its text either way.
    EXPECT_EQ(r->aValues[0].m_uCookedDataType, bSIP ? 764 : 448);
    EXPECT_EQ(std::string(asText(r->aValues[0].bytes())), "2024-01-02 03:04:05");
    // A NULL date likewise takes 748 only when statement information is sent.
    EXPECT_EQ(r->aValues[1].m_uCookedDataType, bSIP ? 748 : 448);
  }
}

TEST(BindValues, CountLimitAndDeferredValues) {
  Fixture f;
  // 65536 values are one too many; dropping one leaves 65535, which is taken.
  std::vector<sql::Value> many(65536, sql::Value(int32_t(1)));
  EXPECT_TRUE(hasText(validateBindValues(*f.rows, many).error(), "Too many bound parameter values: 65536"));
  many.pop_back();
  EXPECT_TRUE(validateBindValues(*f.rows, many));

  // Above its threshold a value is deferred: its bytes go to the connection
  // under a token, the row carries the token, and the end of the request
  // takes every token back.
  std::vector<sql::Value> atLimit = {sql::Value(Bytes(64000, 1)), sql::Value(std::string(32000, 'x'))};
  // Exactly at the thresholds, 64000 bytes and a 32000-byte text stay inline as VARBYTE 688 and
  // VARCHAR 448.
  Result<BoundRow> inlineRow = validateBindValues(*f.rows, atLimit);
  ASSERT_TRUE(inlineRow);
  EXPECT_EQ(inlineRow->aValues[0].m_uCookedDataType, 688);
  EXPECT_EQ(inlineRow->aValues[1].m_uCookedDataType, 448);
  // One byte past each threshold, the byte string becomes a 404 token and the text a 420 token.
  std::vector<sql::Value> beyond = {sql::Value(Bytes(64001, 1)), sql::Value(std::string(32001, 'x'))};
  Result<BoundRow> r = validateBindValues(*f.rows, beyond);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->aValues[0].m_uCookedDataType, 404);
  EXPECT_EQ(r->aValues[1].m_uCookedDataType, 420);
  // Only the 4-byte token travels in the row.
  EXPECT_EQ(r->aValues[1].bytes().size(), 4u);
  // A deferred text is described with the byte count 2097088000, not its own 32001 bytes.
  EXPECT_EQ(r->aMetadata[1].m_uByteCount, 2097088000u);
  // Both deferred values are held by the connection until the request releases them.
  EXPECT_EQ(ConnectionTestAccess::deferredLobCount(*f.con), 2u);
  f.rows->releaseDeferredLobs();
  EXPECT_EQ(ConnectionTestAccess::deferredLobCount(*f.con), 0u);
  // In large-object mode a 65536-byte text is deferred and so passes; it is released at once so
  // the count checked further down starts from zero.
  std::vector<sql::Value> tooLong = {sql::Value(std::string(65536, 'x'))};
  ASSERT_TRUE(validateBindValues(*f.rows, tooLong));
  f.rows->releaseDeferredLobs();

  // Outside large-object mode nothing is deferred: the values travel inline
  // and one beyond 65535 bytes fails its length check.
  RowsAccess::settings(*f.rows).m_bUseLOB = false;
  // With large-object mode off, the values one past the thresholds stay inline with their plain
  // types.
  Result<BoundRow> plain = validateBindValues(*f.rows, beyond);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->aValues[0].m_uCookedDataType, 688);
  EXPECT_EQ(plain->aValues[1].m_uCookedDataType, 448);
  EXPECT_EQ(ConnectionTestAccess::deferredLobCount(*f.con), 0u);
  // A 65536-byte text inline is over the 65535-byte limit and is refused.
  EXPECT_FALSE(validateBindValues(*f.rows, tooLong));
}

// The declared-type converters and their errors.
struct DeclaredCase {
  // The case's label, printed when it fails.
  const char* sName;
  // Built by declared(type, length, precision, scale), with omitted arguments as in the calls
  // below.
  escParamDataTypeMetadata md;
  sql::Value value;
  uint16_t uType;           // the bound type (0: an error is expected)
  std::vector<uint8_t> aby;  // the bound bytes of a present value
  // A text the error must contain when uType is 0.
  const char* sError;
};

TEST(BindValues, DeclaredTypes) {
  // Worked examples: SMALLINT -32768 is 0x8000; DECIMAL(10,4) 1.5 is scaled to 15000 = 0x3A98 in
  // the 8 bytes of precision 10; DECIMAL(18,4) 10^20 is scaled to 10^24 = 0xD3C21BCECCEDA1000000,
  // which needs 16 bytes; DECIMAL(4,2) -1000.5 is -100050 = 0xFFFE792E, six digits, so 4 bytes
  // instead of 2. CHAR(5) "ab" is padded with three blanks, and "ab" followed by five blanks loses
  // two of them.
  const std::vector<DeclaredCase> cases = {
      // An integer travels in its declared type's width; one the type cannot hold is refused.
      {"SMALLINT -32768", declared(500), sql::Value(int64_t(-32768)), 500, {0x80, 0x00}, ""},
      {"BYTEINT 127", declared(756), sql::Value(int64_t(127)), 756, {0x7F}, ""},
      {"INTEGER -1", declared(496), sql::Value(int64_t(-1)), 496, {0xFF, 0xFF, 0xFF, 0xFF}, ""},
      {"SMALLINT 70000", declared(500), sql::Value(int64_t(70000)), 0, {},
       "Parameter 1, declared SMALLINT, cannot hold 70000: its range is -32768 to 32767"},
      {"BYTEINT 300", declared(756), sql::Value(int64_t(300)), 0, {},
       "Parameter 1, declared BYTEINT, cannot hold 300: its range is -128 to 127"},
      {"INTEGER -2^31-1", declared(496), sql::Value(int64_t(-2147483649)), 0, {},
       "Parameter 1, declared INTEGER, cannot hold -2147483649: its range is -2147483648 to 2147483647"},
      {"INTEGER NULL", declared(496), sql::Value(), 496, {}, ""},
      {"CHAR(5) ab", declared(452, 5), sql::Value("ab"), 452, {'a', 'b', ' ', ' ', ' '}, ""},
      // A longer CHAR text loses only the blanks that end it (whole characters are kept within n bytes); a
      // text that would lose anything else is refused, naming its length, never its text.
      {"CHAR(5) ab and 5 blanks", declared(452, 5), sql::Value("ab     "), 452, {'a', 'b', ' ', ' ', ' '}, ""},
      {"CHAR(3) a\u00e9 and a blank", declared(452, 3), sql::Value("a\xc3\xa9 "), 452, {'a', 0xC3, 0xA9}, ""},
      {"CHAR(4) a\u00e9 and 3 blanks", declared(452, 4), sql::Value("a\xc3\xa9   "), 452, {'a', 0xC3, 0xA9, ' '}, ""},
      {"CHAR(5) abcdefg", declared(452, 5), sql::Value("abcdefg"), 0, {},
       "Parameter 1, declared CHAR(5), cannot hold a text of 7 bytes: its length is 5 bytes, and only trailing "
       "blanks are cut"},
      {"CHAR(3) a\u00e9b", declared(452, 3), sql::Value("a\xc3\xa9" "b"), 0, {},
       "Parameter 1, declared CHAR(3), cannot hold a text of 4 bytes: its length is 3 bytes"},
      {"CHAR(2) a\u00e9 (the cut falls inside a character)", declared(452, 2), sql::Value("a\xc3\xa9"), 0, {},
       "Parameter 1, declared CHAR(2), cannot hold a text of 3 bytes: its length is 2 bytes"},
      {"CHAR(1) \u00e9", declared(452, 1), sql::Value("\xc3\xa9"), 0, {},
       "Parameter 1, declared CHAR(1), cannot hold a text of 2 bytes: its length is 1 byte,"},
      {"CHAR(3) a blank inside", declared(452, 3), sql::Value("ab  c"), 0, {},
       "Parameter 1, declared CHAR(3), cannot hold a text of 5 bytes"},
      {"CHAR abcdefg", declared(452), sql::Value("abcdefg"), 452, {'a', 'b', 'c', 'd', 'e', 'f', 'g'}, ""},
      {"BYTE(4) 6 bytes", declared(692, 4), sql::Value(Bytes{1, 2, 3, 4, 5, 6}), 692, {1, 2, 3, 4, 5, 6}, ""},
      {"DECIMAL(10,4) 1.5", declared(484, 0, 10, 4), sql::Value("1.5"), 484, {0, 0, 0, 0, 0, 0, 0x3A, 0x98}, ""},
      // Digits beyond the declared precision take the next size that holds them.
      {"DECIMAL(18,4) 10^20", declared(484, 0, 18, 4), sql::Value("100000000000000000000"), 484,
       {0, 0, 0, 0, 0, 0, 0xD3, 0xC2, 0x1B, 0xCE, 0xCC, 0xED, 0xA1, 0, 0, 0}, ""},
      {"DECIMAL(4,2) -1000.5", declared(484, 0, 4, 2), sql::Value("-1000.5"), 484, {0xFF, 0xFE, 0x79, 0x2E}, ""},
      // A value of another kind names what was bound (its letter) and what the type takes.
      {"VARCHAR given int64", declared(448), sql::Value(int64_t(1)), 0, {},
       "Parameter 1, declared VARCHAR, takes a text (S) or NULL (N), not a 64-bit integer (L)"},
      {"VARCHAR given a number", declared(448), sql::Value::typed(ParseOstreldaValueNumber("1.5")), 0, {},
       "Parameter 1, declared VARCHAR, takes a text (S) or NULL (N), not a NUMBER value (M)"},
      {"INTEGER given text", declared(496), sql::Value("x"), 0, {},
       "Parameter 1, declared INTEGER, takes a 64-bit integer (L) or NULL (N), not a text (S)"},
      {"INTEGER given int32", declared(496), sql::Value(int32_t(5)), 0, {},
       "Parameter 1, declared INTEGER, takes a 64-bit integer (L) or NULL (N), not a 32-bit integer (I)"},
      {"LOCATOR(CLOB) NULL", declared(424), sql::Value(), 0, {},
       "Parameter 1, declared LOCATOR(CLOB), takes a byte string (B), not NULL (N)"},
      {"VARBYTE given text", declared(688), sql::Value("x"), 0, {},
       "Parameter 1, declared VARBYTE, takes a byte string (B) or NULL (N), not a text (S)"},
      {"DECIMAL bad text", declared(484, 0, 10, 2), sql::Value("abc"), 0, {}, "Parameter 1 is an invalid value"},
      // Beyond the thresholds a declared character or byte type is deferred as an undeclared text or byte
      // string is (refused as too large, a long CHAR or LONG VARCHAR failed where VARCHAR was stored whole).
      {"CHAR 70000 bytes", declared(452), sql::Value(std::string(70000, 'x')), 420, {0, 0, 0, 1}, ""},
      {"CHAR(40000) 32001 bytes", declared(452, 40000), sql::Value(std::string(32001, 'x')), 420, {0, 0, 0, 1}, ""},
      {"LONG VARCHAR 32001 bytes", declared(456), sql::Value(std::string(32001, 'x')), 420, {0, 0, 0, 1}, ""},
      {"LONG VARCHAR 32000 bytes", declared(456), sql::Value(std::string(32000, 'x')), 456, Bytes(32000, 'x'), ""},
      {"LONG VARBYTE 64001 bytes", declared(696), sql::Value(Bytes(64001, 1)), 404, {0, 0, 0, 1}, ""},
      {"BYTE 70000 bytes", declared(692), sql::Value(Bytes(70000, 1)), 404, {0, 0, 0, 1}, ""},
      // Datasets travel deferred whatever their length: the value is the token.
      {"DATASET CSV", declared(516), sql::Value("a,b"), 420, {0, 0, 0, 1}, ""},
      {"DATASET AVRO", declared(512), sql::Value(Bytes{1, 2, 3}), 404, {0, 0, 0, 1}, ""},
  };
  // Each case gets its own fixture, so no declaration or deferred value carries over to the next.
  for (const DeclaredCase& c : cases) {
    Fixture f;
    // The declaration applies to parameter 1, the only value bound.
    f.declare(1, c.md);
    std::vector<sql::Value> values = {c.value};
    Result<BoundRow> r = validateBindValues(*f.rows, values);
    // A uType of 0 marks a case that must fail with sError.
    if (c.uType == 0) {
      EXPECT_TRUE(hasText(r.error(), c.sError)) << c.sName << ": " << (r ? "no error" : r.error().text());
      continue;
    }
    ASSERT_TRUE(r) << c.sName << ": " << r.error().text();
    EXPECT_EQ(r->aValues[0].m_uCookedDataType, c.uType) << c.sName;
    // Bytes are compared only for a present value; a NULL case lists none.
    if (r->aValues[0].m_bPresent) {
      EXPECT_EQ(bytesOf(r->aValues[0]), c.aby) << c.sName;
    }
  }
}

// With statement information a time or interval travels as its type, and a
// text shorter than any value of the type is refused: the error names what
// was bound and the fewest characters the type's texts have. Every text the
// database reads as a value of the type goes, as it would bound as a text
// (a declaration does not change which texts are values): an interval without
// its sign position, a one-digit hour, a timestamp's date alone, blanks around.
TEST(BindValues, TimeTextsShorterThanTheirTypeSayWhatItTakes) {
  // The cases, each either taken or refused with a message naming the shortest text the type
  // accepts.
  const struct {
    const char* pcName;
    uint16_t uDeclared;
    sql::Value value;
    const char* pcError;  // empty: taken
  } cases[] = {
      {"declared TIME", 760, sql::Value("noon"),
       "Parameter 1, declared TIME: a TIME value is a text of at least 7 characters (13:14:15.5), not one of 4"},
      {"bound as TIME", 0, sql::Value::typed(NewOstreldaValueTime("noon")),
       "Parameter 1, bound as a TIME value (V): a TIME value is a text of at least 7 characters (13:14:15.5), not "
       "one of 4"},
      {"declared TIMESTAMP WITH TIME ZONE", 772, sql::Value("2024-01-02"),
       "Parameter 1, declared TIMESTAMP WITH TIME ZONE: a TIMESTAMP WITH TIME ZONE value is a text of at least 16 "
       "characters (2024-01-02 03:04:05.5-08:00), not one of 10"},
      {"declared INTERVAL DAY", 788, sql::Value(""),
       "Parameter 1, declared INTERVAL DAY: an INTERVAL DAY value is a text of at least 1 character, not one of 0"},
      {"declared INTERVAL DAY TO SECOND", 800, sql::Value("3 4:05:06"),
       "Parameter 1, declared INTERVAL DAY TO SECOND: an INTERVAL DAY TO SECOND value is a text of at least 10 "
       "characters, not one of 9"},
      {"INTERVAL YEAR without a sign", 776, sql::Value("5"), ""},
      {"INTERVAL YEAR with blanks around", 776, sql::Value("   -5  "), ""},
      {"INTERVAL YEAR TO MONTH without a sign", 780, sql::Value("0-00"), ""},
      {"INTERVAL YEAR TO MONTH with a one-digit month", 780, sql::Value("0-0"), ""},
      {"INTERVAL DAY TO SECOND without a sign", 800, sql::Value("3 04:05:06"), ""},
      {"INTERVAL SECOND", 824, sql::Value("5.5"), ""},
      {"TIME with a one-digit hour", 760, sql::Value("1:14:15"), ""},
      {"bound TIME with a one-digit hour", 0, sql::Value::typed(NewOstreldaValueTime("1:14:15")), ""},
      {"TIME with blanks around", 760, sql::Value(" 13:14:15 "), ""},
      {"TIMESTAMP of a date", 764, sql::Value("2024-02-29"), ""},
      {"TIMESTAMP with a one-digit hour", 764, sql::Value("2024-02-29 1:14:15"), ""},
      {"TIME WITH TIME ZONE with a one-digit hour", 768, sql::Value("1:14:15+01:00"), ""},
  };
  // Statement information is on for every case, so each time or interval travels as its own type.
  for (const auto& c : cases) {
    Fixture f;
    RowsAccess::settings(*f.rows).m_bSendSIP = true;
    // A uDeclared of 0 leaves the parameter undeclared, and the value's own typed kind decides the
    // type.
    if (c.uDeclared != 0) f.declare(1, declared(c.uDeclared));
    std::vector<sql::Value> values = {c.value};
    Result<BoundRow> r = validateBindValues(*f.rows, values);
    // An empty expected error means the text must be accepted.
    if (*c.pcError == '\0') {
      EXPECT_TRUE(r) << c.pcName << ": " << r.error().text();
      continue;
    }
    // The expected text is a substring, so a longer message with it still passes.
    EXPECT_TRUE(!r && hasText(r.error(), c.pcError)) << c.pcName << ": " << (r ? "no error" : r.error().text());
  }
}

// Five parameters are declared, so the descriptions come from the declarations rather than only
// from the bound values.
TEST(BindValues, DeclaredDescriptions) {
  Fixture f;
  RowsAccess::settings(*f.rows).m_bSendSIP = true;
  f.declare(1, declared(484, 0, 10, 4));
  f.declare(2, declared(764, 0, 0, 6));
  f.declare(3, declared(448, 1000));
  f.declare(4, declared(452, 5));
  f.declare(5, declared(516));
  std::vector<sql::Value> values = {sql::Value("1.5"), sql::Value("2024-01-02 03:04:05"), sql::Value("abcde"),
                                    sql::Value(), sql::Value()};
  Result<BoundRow> r = validateBindValues(*f.rows, values);
  ASSERT_TRUE(r) << r.error().text();
  const std::vector<bindMetadata>& md = r->aMetadata;
  EXPECT_EQ(md[0].m_uScale, 4);
  EXPECT_EQ(md[0].m_uByteCount, 8u);
  EXPECT_EQ(md[0].m_uPrecision, 10);  // the declared precision, not that of its 8 bytes
  EXPECT_EQ(md[1].m_uScale, 6);  // the declared default scale
  // A VARCHAR(1000) is described with its declared 1000 bytes, not the 5 of "abcde".
  EXPECT_EQ(md[2].m_uByteCount, 1000u);
  // A NULL CHAR(5) is still described as 5 bytes.
  EXPECT_EQ(md[3].m_uByteCount, 5u);
  // A NULL CSV dataset is described as the nullable text token 421 and server type 517, with the
  // same large byte count as a deferred text.
  EXPECT_EQ(md[4].m_uNullableDataType, 421);
  EXPECT_EQ(md[4].m_uServerDataType, 517);
  EXPECT_EQ(md[4].m_uByteCount, 2097088000u);
}

// A value is described by its text: the leading digits of an interval and
// the fractional digits of a time are counted, with or without a sign, with
// a one-digit hour or two; a DECIMAL by the declared precision, or more
// where its digits need it.
TEST(BindValues, DescriptionsCountTheDigitsOfTheText) {
  // Each case gives the expected precision, scale, interval digits and byte count for one text.
  const struct {
    const char* pcName;
    escParamDataTypeMetadata md;
    const char* pcText;
    uint8_t uPrecision, uScale;
    uint16_t uDigits;
    uint64_t uByteCount;
  } cases[] = {
      {"INTERVAL YEAR 9999", declared(776), "9999", 0, 0, 4, 4},
      {"INTERVAL YEAR -9999", declared(776), "-9999", 0, 0, 4, 5},
      {"INTERVAL YEAR +12", declared(776), "+12", 0, 0, 2, 3},
      {"INTERVAL YEAR blank 7", declared(776), " 7", 0, 0, 1, 2},
      {"INTERVAL YEAR TO MONTH 123-11", declared(780), "123-11", 0, 0, 3, 6},
      {"INTERVAL DAY TO SECOND 10 11:12:13.5", declared(800), "10 11:12:13.5", 0, 1, 2, 13},
      {"INTERVAL SECOND -1.25", declared(824), "-1.25", 0, 2, 1, 5},
      {"TIME 1:14:15.55", declared(760), "1:14:15.55", 10, 2, 0, 10},
      {"TIME 13:14:15.5", declared(760), "13:14:15.5", 10, 1, 0, 10},
      {"TIMESTAMP one-digit hour", declared(764), "2024-01-02 3:04:05.123", 22, 3, 0, 22},
      {"TIME WITH TIME ZONE 1:14:15.55+05:30", declared(768), "1:14:15.55+05:30", 16, 2, 0, 16},
      {"DECIMAL(10,2) 1.5", declared(484, 0, 10, 2), "1.5", 10, 2, 0, 8},
      {"DECIMAL(10,2) 1.12345", declared(484, 0, 10, 2), "1.12345", 10, 5, 0, 8},
      {"DECIMAL(10,2) 30 digits", declared(484, 0, 10, 2), "123456789012345678901234567890", 32, 2, 0, 16},
      {"DECIMAL(4) -0.05", declared(484, 0, 4, 0), "-0.05", 4, 2, 0, 2},
  };
  // In these cases a time's precision and byte count equal its text length, e.g. 10 for both
  // "1:14:15.55" and "13:14:15.5"; an interval counts its leading digits and has the whole text as
  // its length ("-9999" gives 4 digits, 5 bytes); a DECIMAL widens scale or precision where its
  // text needs more than declared.
  for (const auto& c : cases) {
    Fixture f;
    RowsAccess::settings(*f.rows).m_bSendSIP = true;
    f.declare(1, c.md);
    std::vector<sql::Value> values = {sql::Value(c.pcText)};
    Result<BoundRow> r = validateBindValues(*f.rows, values);
    ASSERT_TRUE(r) << c.pcName << ": " << r.error().text();
    const bindMetadata& md = r->aMetadata[0];
    EXPECT_EQ(md.m_uPrecision, c.uPrecision) << c.pcName;
    EXPECT_EQ(md.m_uScale, c.uScale) << c.pcName;
    EXPECT_EQ(md.m_uIntervalDigits, c.uDigits) << c.pcName;
    EXPECT_EQ(md.m_uByteCount, c.uByteCount) << c.pcName;
    // The bound value's own byte count must agree with its description.
    EXPECT_EQ(r->aValues[0].ByteCount(), c.uByteCount) << c.pcName;
  }
  // A seventh fractional digit, which a one-digit hour leaves room for, is refused.
  for (uint16_t uType : {uint16_t(760), uint16_t(824)}) {
    Fixture f;
    RowsAccess::settings(*f.rows).m_bSendSIP = true;
    f.declare(1, declared(uType));
    std::vector<sql::Value> values = {sql::Value(uType == 760 ? "1:14:15.1234567" : "1.1234567")};
    Result<BoundRow> r = validateBindValues(*f.rows, values);
    // The expected message names the declared type and the value's type, each with its own
    // article.
    const std::string sType = uType == 760 ? "TIME: a TIME" : "INTERVAL SECOND: an INTERVAL SECOND";
    EXPECT_TRUE(!r && hasText(r.error(), "Parameter 1, declared " + sType +
                                             " value has at most 6 fractional digits of a second, not 7"))
        << (r ? "no error" : r.error().text());
  }
}

TEST(BindValues, DeclaredNumbersAreCheckedInOrderBeforeAnyValue) {
  Fixture f;
  // Parameter 0 is declared and the value is no integer, yet the error must be about the number 0:
  // declarations are checked before any value.
  f.declare(0, declared(496));
  f.declare(1, declared(496));
  std::vector<sql::Value> values = {sql::Value("not an integer")};
  EXPECT_TRUE(hasText(validateBindValues(*f.rows, values).error(),
                      "Parameter number 0 specified in the ostrelda_parameter escape function is below 1"));
  Fixture g;
  g.declare(1, declared(496));
  // Declaring parameter 1 with no values bound fails on the parameter count.
  std::vector<sql::Value> none;
  EXPECT_TRUE(hasText(validateBindValues(*g.rows, none).error(),
                      "Parameter number 1 specified in the ostrelda_parameter escape function exceeds the parameter "
                      "count 0"));
}

TEST(BindMetadata, ChecksAndMerges) {
  Fixture f;
  const ostreldaConnection& c = *f.con;
  // The index argument is 0-based; messages add 1 to it.
  EXPECT_TRUE(hasText(validateOstreldaValue(c, BindValue::view(0, {}), 0),
                      "Parameter 1 has unsupported SQL data type unknown 0"));
  const Bytes three(3, 0);
  // Three bytes is not a length a DECIMAL value is accepted with.
  EXPECT_TRUE(hasText(validateOstreldaValue(c, BindValue::view(484, three), 1),
                      "Parameter 2 SQL data type DECIMAL 484 invalid length 3"));
  const Bytes twenty(20, 0);
  // A 20-byte NUMBER is refused as too large.
  EXPECT_TRUE(hasText(validateOstreldaValue(c, BindValue::view(604, twenty), 0),
                      "Parameter 1 SQL data type NUMBER 604 length 20 is too large"));
  const std::string sTimestamp = "2024-01-02 03:04:05.1";
  // A timestamp text and a date alone pass and return no error; "2024-01" is refused.
  EXPECT_FALSE(validateOstreldaValue(c, BindValue::view(764, asBytes(sTimestamp)), 0));
  EXPECT_FALSE(validateOstreldaValue(c, BindValue::view(764, asBytes("2024-01-02")), 0));  // a date alone
  EXPECT_TRUE(validateOstreldaValue(c, BindValue::view(764, asBytes("2024-01")), 0));

  bindMetadata md;
  const escParamDataTypeMetadata none{};
  const Bytes b4(4, 0), b8(8, 0);
  // The same description is updated by two DECIMAL values; after the 8-byte one it reads 8 bytes
  // and precision 10.
  setBindMetadata(false, BindValue::view(484, b4), md, none);
  setBindMetadata(false, BindValue::view(484, b8), md, none);
  EXPECT_EQ(md.m_uByteCount, 8u);
  EXPECT_EQ(md.m_uPrecision, 10);  // the fewest digits that take 8 bytes
  bindMetadata number;
  // A 4-byte NUMBER is described as 19 bytes with precision and scale both 128, not from its own
  // bytes.
  setBindMetadata(false, BindValue::view(604, b4), number, none);
  EXPECT_EQ(number.m_uByteCount, 19u);
  EXPECT_EQ(number.m_uPrecision, 128);
  EXPECT_EQ(number.m_uScale, 128);
  bindMetadata null;
  // A NULL VARCHAR is described as nullable 449 with no bytes.
  setBindMetadata(false, BindValue::null(448, 0), null, none);
  EXPECT_EQ(null.m_uNullableDataType, 449);
  EXPECT_EQ(null.m_uByteCount, 0u);
}

TEST(BindParcels, NineValuesWithTheThirdNullAndANullChar) {
  Fixture f;
  // Nine INTEGERs with the third replaced by NULL, which then binds as VARCHAR.
  std::vector<sql::Value> values(9, sql::Value(int32_t(7)));
  values[2] = sql::Value();
  Result<BoundRow> r = validateBindValues(*f.rows, values);
  ASSERT_TRUE(r);
  // This form yields a data-info parcel followed by one indicator-data parcel.
  auto parcels = parcelsOf({false, false, true}, *r);
  ASSERT_EQ(parcels.size(), 2u);
  EXPECT_EQ(parcels[0].first, PCLDATAINFO);
  EXPECT_EQ(parcels[1].first, PCLINDICDATA);
  const Bytes& data = parcels[1].second;
  ASSERT_GE(data.size(), 2u);
  // Nine values need two indicator bytes, read from the high bit down, so the third value sets
  // 0x20 in the first byte and the ninth is in the second byte.
  EXPECT_EQ(data[0], 0x20);
  EXPECT_EQ(data[1], 0x00);
  // 2 indicator bytes, then 4 bytes for each present INTEGER, then 2 bytes for the NULL VARCHAR's
  // length.
  EXPECT_EQ(data.size(), 2u + 8 * 4 + 2);  // eight INTEGERs and a NULL VARCHAR's zero length

  Fixture g;
  g.declare(1, declared(452, 5));
  std::vector<sql::Value> nullChar = {sql::Value()};
  Result<BoundRow> rc = validateBindValues(*g.rows, nullChar);
  ASSERT_TRUE(rc);
  // This form yields an extended data-info parcel and multipart indicator data closed by an end
  // parcel.
  auto pc = parcelsOf({false, true, true}, *rc);
  ASSERT_EQ(pc.size(), 3u);
  EXPECT_EQ(pc[0].first, PCLDATAINFOX);
  // A count of 1, then type 0x01C5 = 453, nullable CHAR, then its length 5 in eight bytes.
  EXPECT_EQ(pc[0].second, (Bytes{0, 0, 0, 1, 0x01, 0xC5, 0, 0, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(pc[1].first, PCLMULTIPARTINDICDATA);
  // The indicator byte 0x80 marks the single value NULL, yet the CHAR(5) still fills its 5 bytes.
  EXPECT_EQ(pc[1].second, (Bytes{0x80, 0, 0, 0, 0, 0}));
  EXPECT_EQ(pc[2].first, PCLENDMULTIPARTINDICDATA);
  EXPECT_TRUE(pc[2].second.empty());
}

TEST(BindParcels, StatementInformationItems) {
  Fixture f;
  RowsAccess::settings(*f.rows).m_bSendSIP = true;
  f.declare(1, declared(484, 0, 10, 4));
  f.declare(2, declared(512));
  std::vector<sql::Value> values = {sql::Value("1.5"), sql::Value()};
  Result<BoundRow> r = validateBindValues(*f.rows, values);
  ASSERT_TRUE(r) << r.error().text();
  // This form yields statement-information items, their end parcel, then the indicator data.
  auto parcels = parcelsOf({true, false, true}, *r);
  ASSERT_EQ(parcels.size(), 3u);
  EXPECT_EQ(parcels[0].first, PCLSTATEMENTINFO);
  // The DECIMAL item carries type 0x01E5 = 485, 8 bytes, precision 10 and scale 4; the AVRO NULL
  // carries type 0x0195 = 405 and the byte count 0x7CFF0600 = 2097088000.
  EXPECT_EQ(parcels[0].second,
            (Bytes{0, 2, 0, 8, 0, 16, 0x01, 0xE5, 0, 0, 0, 0, 0, 0, 0, 8, 0, 10, 0, 0, 0, 4,    // DECIMAL(10,4)
                   0, 5, 0, 8, 0, 24, 0x01, 0x95, 0, 0, 0, 0, 0x7C, 0xFF, 0x06, 0x00, 0, 0, 0, 0, 0, 0,
                   0, 0, 0, 0, 0, 0, 0x02, 0x01,                                                     // AVRO NULL
                   0, 4, 0, 8, 0, 0}));
  EXPECT_EQ(parcels[1].first, PCLSTATEMENTINFOEND);
  EXPECT_TRUE(parcels[1].second.empty());
  EXPECT_EQ(parcels[2].first, PCLINDICDATA);
  // 0x40 marks the second value NULL, then 15000 = 0x3A98 in 8 bytes for 1.5 at scale 4, then 4
  // zero bytes for the NULL dataset's token.
  EXPECT_EQ(parcels[2].second, (Bytes{0x40, 0, 0, 0, 0, 0, 0, 0x3A, 0x98, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace ostrelda
