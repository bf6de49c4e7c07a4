// Batches of bind values: type agreement down a column, deferral along a
// column, widening, the errors, imported rows, and the segment boundaries.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/protocol/Errors.h"
#include "driver/request/BatchValues.h"
#include "driver/request/BindValues.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/session/OstreldaStatement.h"
#include "driver/value/OstreldaValue.h"
#include "tests/request/BindFixture.h"
#include "tests/request/RowsTestAccess.h"
#include "tests/support/ConnectionTestAccess.h"

namespace ostrelda {
namespace {

struct BatchFixture : BindFixture {
  Result<BoundBatch> bind(sql::Batch batch) {
    values = {sql::Value(std::move(batch))};
    return validateBatchValues(*rows, values);
  }
  std::vector<sql::Value> values;
};

sql::Value decimal(const char* s) { return sql::Value::typed(ParseOstreldaValueDecimal(s)); }

TEST(Batch, Errors) {
  struct Case {
    const char* sName;
    sql::Batch batch;
    int64_t nCode;
    const char* sText;
  };
  const std::vector<Case> cases = {
      {"no rows", {}, 500, "Empty batch contains no rows"},
      {"short third row",
       {{int32_t(1), int32_t(2), int32_t(3)}, {int32_t(1), int32_t(2), int32_t(3)}, {int32_t(1), int32_t(2)}},
       501,
       "Batch row 1 bound parameter count 3 differs from batch row 3 bound parameter count 2"},
      {"INTEGER then BIGINT", {{int32_t(1)}, {int64_t(2)}}, 502,
       "Batch row 2 bound parameter 1 type BIGINT (600) differs from batch row 1 type INTEGER (496)"},
      {"text then INTEGER after a NULL", {{sql::Value("a")}, {sql::Value()}, {int32_t(3)}}, 502,
       "Batch row 3 bound parameter 1 type INTEGER (496)"},
  };
  for (const Case& c : cases) {
    BatchFixture f;
    Result<BoundBatch> r = f.bind(c.batch);
    ASSERT_FALSE(r) << c.sName;
    EXPECT_EQ(getErrorCode(r.error()), c.nCode) << c.sName;
    EXPECT_TRUE(hasText(r.error(), c.sText)) << c.sName << ": " << r.error().text();
  }
}

TEST(Batch, NullsTakeTheirColumnsType) {
  BatchFixture f;
  Result<BoundBatch> r = f.bind({{sql::Value(), sql::Value(), int32_t(7)}, {sql::Value(), int32_t(5), sql::Value()}});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->nColumns, 3u);
  // Absent everywhere: NULL VARCHAR of no bytes.
  EXPECT_EQ(r->aValues[0].m_uCookedDataType, 448);
  EXPECT_EQ(r->aMetadata[0].m_uCookedDataType, 448);
  EXPECT_EQ(r->aMetadata[0].m_uByteCount, 0u);
  // Absent in row 1, INTEGER in row 2: row 1 becomes a NULL INTEGER.
  EXPECT_EQ(r->row(0)[1].m_uCookedDataType, 496);
  EXPECT_EQ(r->row(0)[1].ByteCount(), 4u);
  EXPECT_EQ(r->aMetadata[1].m_uCookedDataType, 496);
  // INTEGER in row 1, absent in row 2: a NULL of the column's type.
  EXPECT_EQ(r->row(1)[2].m_uCookedDataType, 496);
  EXPECT_FALSE(r->row(1)[2].m_bPresent);
}

TEST(Batch, LargeValuesDeferTheWholeColumn) {
  for (bool bLongFirst : {false, true}) {
    BatchFixture f;
    const std::string sShort(10, 's');
    const std::string sLong(40000, 'l');
    Result<BoundBatch> r = bLongFirst ? f.bind({{sql::Value(sLong)}, {sql::Value(sShort)}, {sql::Value()}})
                                      : f.bind({{sql::Value(sShort)}, {sql::Value(sLong)}, {sql::Value()}});
    ASSERT_TRUE(r) << r.error().text();
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r->row(i)[0].m_uCookedDataType, 420) << bLongFirst << i;
    EXPECT_FALSE(r->row(2)[0].m_bPresent);
    EXPECT_EQ(r->aMetadata[0].m_uCookedDataType, 420);
    EXPECT_EQ(ConnectionTestAccess::deferredLobCount(*f.con), 2u);
    f.rows->releaseDeferredLobs();
    EXPECT_EQ(ConnectionTestAccess::deferredLobCount(*f.con), 0u);
  }
}

TEST(Batch, DecimalsAreRescaledToTheirColumn) {
  BatchFixture f;
  Result<BoundBatch> r = f.bind({{decimal("1.25")}, {decimal("2.5000")}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->row(0)[0].m_uScale, 4);
  EXPECT_EQ(r->row(1)[0].m_uScale, 4);
  EXPECT_EQ(r->row(0)[0].bytes().size(), r->row(1)[0].bytes().size());
  EXPECT_EQ(ostrelda::newOstreldaValue(484, 4, {r->row(0)[0].bytes().begin(), r->row(0)[0].bytes().end()}).String(),
            "1.2500");
}

// A declared DECIMAL column is described with the digits before the point
// of its widest value and the scale of its most precise one (not the
// precision of its byte count), and every value is rescaled to it.
TEST(Batch, DeclaredDecimalsTakeThePrecisionTheirDigitsNeed) {
  BatchFixture f;
  RowsAccess::settings(*f.rows).m_bSendSIP = true;
  escParamDataTypeMetadata md;
  md.m_uCookedDataType = 484;
  md.m_uPrecision = 10;
  md.m_uScale = 2;
  f.declare(1, md);
  Result<BoundBatch> r = f.bind({{sql::Value("12345678.5")}, {sql::Value("1.125")}, {sql::Value()}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->aMetadata[0].m_uPrecision, 11);  // 8 digits before the point, 3 after
  EXPECT_EQ(r->aMetadata[0].m_uScale, 3);
  EXPECT_EQ(r->aMetadata[0].m_uByteCount, 8u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r->row(i)[0].ByteCount(), 8u) << i;
  EXPECT_EQ(newOstreldaValue(484, 3, {r->row(0)[0].bytes().begin(), r->row(0)[0].bytes().end()}).String(),
            "12345678.500");
}

// A declared BYTE(n) value is its bytes padded to n, never shortened, in a
// batch as in a single row: a column whose values keep one length travels as
// BYTE; one holding a longer value travels as VARBYTE, each value with its
// own bytes (it was padded to the longest value).
TEST(Batch, DeclaredBytesKeepTheirValueInEveryRow) {
  for (bool bLonger : {false, true}) {
    BatchFixture f;
    RowsAccess::settings(*f.rows).m_bSendSIP = true;
    escParamDataTypeMetadata md;
    md.m_uCookedDataType = 692;
    md.m_uByteCount = 2;
    f.declare(1, md);
    const Bytes second = bLonger ? Bytes{1, 2, 3} : Bytes{2};
    Result<BoundBatch> r = f.bind({{sql::Value(Bytes{1})}, {sql::Value(second)}, {sql::Value()}});
    ASSERT_TRUE(r) << r.error().text();
    const uint16_t uType = bLonger ? 688 : 692;
    EXPECT_EQ(r->aMetadata[0].m_uCookedDataType, uType) << bLonger;
    EXPECT_EQ(r->aMetadata[0].m_uByteCount, bLonger ? 3u : 2u);
    EXPECT_EQ(Bytes(r->row(0)[0].bytes().begin(), r->row(0)[0].bytes().end()), (Bytes{1, 0})) << bLonger;
    EXPECT_EQ(Bytes(r->row(1)[0].bytes().begin(), r->row(1)[0].bytes().end()),
              bLonger ? second : (Bytes{2, 0}));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r->row(i)[0].m_uCookedDataType, uType) << bLonger << i;
    EXPECT_FALSE(r->row(2)[0].m_bPresent);
  }
}

// A CHAR declared without a length is its text as it is, in a batch as in a
// single row: a column of texts of one length travels as CHAR; one of
// different lengths travels as VARCHAR, each text with its own bytes (the
// shorter ones were padded with blanks to the longest). A CHAR(n) column
// keeps its length n; a row whose text it cannot hold is named.
TEST(Batch, DeclaredCharsKeepTheirValueInEveryRow) {
  const struct {
    const char* pcName;
    uint64_t uLength;  // the declared length (0: none)
    sql::Batch batch;
    uint16_t uType;                       // the column's type (0: refused)
    std::vector<std::string> asExpected;  // each present row's bytes, or the error
  } cases[] = {
      {"one length", 0, {{sql::Value("ab")}, {sql::Value()}, {sql::Value("cd")}}, 452, {"ab", "", "cd"}},
      {"different lengths", 0, {{sql::Value("ab")}, {sql::Value()}, {sql::Value("a\xc3\xa9 c")}}, 448,
       {"ab", "", "a\xc3\xa9 c"}},
      {"CHAR(3)", 3, {{sql::Value("ab")}, {sql::Value()}, {sql::Value("a\xc3\xa9  ")}}, 452,
       {"ab ", "", "a\xc3\xa9"}},
      {"CHAR(3) too long", 3, {{sql::Value("ab")}, {sql::Value("abcd")}}, 0,
       {"Batch row 2 bound parameter 1, declared CHAR(3), cannot hold a text of 4 bytes: its length is 3 bytes, "
        "and only trailing blanks are cut"}},
  };
  for (const auto& c : cases) {
    BatchFixture f;
    RowsAccess::settings(*f.rows).m_bSendSIP = true;
    escParamDataTypeMetadata md;
    md.m_uCookedDataType = 452;
    md.m_uByteCount = c.uLength;
    f.declare(1, md);
    Result<BoundBatch> r = f.bind(c.batch);
    if (c.uType == 0) {
      EXPECT_TRUE(!r && hasText(r.error(), c.asExpected[0])) << c.pcName << ": " << (r ? "" : r.error().text());
      continue;
    }
    ASSERT_TRUE(r) << c.pcName << ": " << r.error().text();
    EXPECT_EQ(r->aMetadata[0].m_uCookedDataType, c.uType) << c.pcName;
    for (size_t i = 0; i < c.asExpected.size(); ++i) {
      const BindValue& v = r->row(i)[0];
      EXPECT_EQ(v.m_uCookedDataType, c.uType) << c.pcName << i;
      EXPECT_EQ(v.m_bPresent, !c.asExpected[i].empty()) << c.pcName << i;
      if (v.m_bPresent) {
        EXPECT_EQ(std::string(v.bytes().begin(), v.bytes().end()), c.asExpected[i]) << c.pcName << i;
      }
    }
  }
}

TEST(Batch, ImportedRowsDeferAlongTheColumn) {
  BatchFixture f;
  const std::string sLong(32001, 'x');
  ImportedRows in;
  in.nColumns = 1;
  in.nRows = 3;
  in.aValues = {BindValue::view(448, asBytes("a")), BindValue::view(448, asBytes(sLong)), BindValue::null(448, 0)};
  Result<BoundBatch> r = validateImportedFileValues(*f.rows, std::move(in));
  ASSERT_TRUE(r) << r.error().text();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r->row(i)[0].m_uCookedDataType, 420) << i;
  EXPECT_EQ(ConnectionTestAccess::deferredLobCount(*f.con), 2u);
}

TEST(Batch, SegmentBoundaries) {
  BatchFixture f;
  BoundBatch small;
  small.nColumns = 1;
  small.nRows = 40000;
  small.aValues.assign(40000, BindValue::number(496, 1, 4));
  const BindParcelForm form{};
  EXPECT_EQ(calculateBatchSegmentSizes(small, form, 100, 1000000000), (std::vector<size_t>{0, 16383, 32766, 40000}));
  // A size cut on the row before a count cut (row 16383, counted from 1)
  // leaves the count cut in place: that row travels alone, and no segment
  // holds more than 16383 rows.
  const uint64_t uRow = bindRowSize(form, small.row(0));
  EXPECT_EQ(calculateBatchSegmentSizes(small, form, 100, 100 + 16382 * uRow),
            (std::vector<size_t>{0, 16382, 16383, 32765, 32766, 40000}));
  EXPECT_EQ(calculateBatchSegmentSizes(small, form, 100, 100 + 16381 * uRow),
            (std::vector<size_t>{0, 16381, 16383, 32764, 32766, 40000}));

  // Rows of 1000 value bytes under a 3000-byte limit: two rows a segment
  // with the overhead, and a row beyond the limit alone.
  const std::string s1000(1000, 'x');
  const std::string s5000(5000, 'y');
  BoundBatch big;
  big.nColumns = 1;
  big.nRows = 5;
  big.aValues = {BindValue::view(448, asBytes(s1000)), BindValue::view(448, asBytes(s1000)),
                 BindValue::view(448, asBytes(s5000)), BindValue::view(448, asBytes(s1000)),
                 BindValue::view(448, asBytes(s1000))};
  EXPECT_EQ(calculateBatchSegmentSizes(big, form, 100, 3000), (std::vector<size_t>{0, 2, 3, 5}));
  // Sizes are summed in 64 bits: a limit near 4 GiB does not wrap.
  EXPECT_EQ(calculateBatchSegmentSizes(big, form, 0xFFFFFF00u, 0xFFFFFFFFu), (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
  // No limit (0): one segment, cut by the count alone.
  EXPECT_EQ(calculateBatchSegmentSizes(big, form, 100, 0), (std::vector<size_t>{0, 5}));
}

}  // namespace
}  // namespace ostrelda

namespace ostrelda {
namespace {

TEST(Elicit, ChunkSizeIsTheSmallerLimitLessTheHeadersAndWithinBoth) {
  struct Case {
    uint32_t uKindLimit, uRequestLimit, uChunk;
  };
  // A limit of 0 (the database's for the kind, or max_message_body) sets
  // none: the chunk is within the other, and 4096 when neither is set.
  // Otherwise never over either limit, however small (a chunk over a limit
  // is refused).
  const Case cases[] = {{0, 1000000, 999900},      {0, 2000, 1900},            {2000, 0, 1900},
                        {0, 0, 4096},              {0, 50, 1},                 {100, 1000000, 1},
                        {101, 1000000, 1},         {4196, 1000000, 4096},      {4197, 1000000, 4097},
                        {10100, 1000000, 10000},   {1048500, 5100, 5000},      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFF9B},
                        {1000000, 50, 1},          {1000000, 2000, 1900}};
  for (const Case& c : cases) {
    EXPECT_EQ(elicitChunkSize(c.uKindLimit, c.uRequestLimit), c.uChunk) << c.uKindLimit << " " << c.uRequestLimit;
  }
}

TEST(Elicit, OnlyFilesNamedAsLiteralsOfTheRequest) {
  BindFixture f;
  RowsAccess::settings(*f.rows).m_sNativeSQL = "INSERT INTO t VALUES (CLIENTFILE('/tmp/a.txt'), CLIENTFILE('it''s.txt'))";
  EXPECT_TRUE(f.rows->requestNamesFile("/tmp/a.txt"));
  EXPECT_TRUE(f.rows->requestNamesFile("it's.txt"));
  EXPECT_FALSE(f.rows->requestNamesFile("/tmp/a"));
  EXPECT_FALSE(f.rows->requestNamesFile("/etc/passwd"));
  EXPECT_FALSE(f.rows->requestNamesFile(""));
  // No deferred value: one round per literal.
  EXPECT_EQ(f.rows->elicitRoundLimit(), 2u);
  // Names outside literals of the request do not count: in comments, in a
  // quoted name, in a literal that never closes, or inside another literal.
  RowsAccess::settings(*f.rows).m_sNativeSQL =
      "SELECT 1 AS \"'/etc/a'\" -- '/etc/b'\n/* '/etc/c' */ , 'x -- ''/etc/d''' , '/etc/e' /* */ FROM t "
      "WHERE 'ok' <> '/etc/f";
  for (const char* s : {"/etc/a", "/etc/b", "/etc/c", "/etc/d", "/etc/f", "'/etc/d'"}) {
    EXPECT_FALSE(f.rows->requestNamesFile(s)) << s;
  }
  for (const char* s : {"x -- '/etc/d'", "/etc/e", "ok"}) EXPECT_TRUE(f.rows->requestNamesFile(s)) << s;
  EXPECT_EQ(f.rows->elicitRoundLimit(), 3u);
}

}  // namespace
}  // namespace ostrelda
