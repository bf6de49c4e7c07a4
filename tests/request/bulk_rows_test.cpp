// The rows a bulk load fed from bound values takes from the request unit:
// the request's declared types convert and check each value as they do for
// a single row (applyDeclaredTypesToExecute), so that a value they refuse
// fails with the single row's error before anything is sent; the prepared
// rows (openBrimFillRows) then give each value in the type of its load
// field: a declared BYTE(n) as its bytes padded to n and never cut, a DECIMAL
// as its text, a CHAR(n) in a CHAR field, a CHAR without a length and a time
// as their texts. One table, each case in a single row and in the second
// row of a batch, against validateBindValues and validateBatchValues.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/request/BatchValues.h"
#include "driver/request/BindValues.h"
#include "driver/request/BrimFillHooks.h"
#include "driver/value/OstreldaValue.h"
#include "tests/request/BindFixture.h"
#include "tests/request/RowsTestAccess.h"

namespace ostrelda {
namespace {

using namespace std::string_literals;

std::string firstLine(const Error& err) {
  const std::string s = err.text();
  return s.substr(0, s.find('\n'));
}

struct LoadFixture : BindFixture {
  LoadFixture() : prepared(std::make_unique<OstreldaRows>(stmt, true)) {
    // The application request describes its values with statement
    // information; the load's prepared request describes them plainly.
    RowsAccess::settings(*rows).m_bSendSIP = true;
    prepared->describeBindsPlainly();
  }
  std::unique_ptr<OstreldaRows> prepared;
};

// The load cell of the last row's value, or the error.
struct LoadCell {
  Error err;
  bool bConverted = false;  // the error came from the declared types, before any job
  uint16_t uType = 0;
  bool bPresent = false;
  std::string sBytes;
};

LoadCell loadCell(LoadFixture& f, std::vector<sql::Value> values, size_t nRows) {
  LoadCell out;
  if (RowsAccess::settings(*f.rows).m_mapParameterDataTypes) {
    out.err = applyDeclaredTypesToExecute(*f.rows, values);
    out.bConverted = bool(out.err);
    if (out.err) return out;
  }
  Result<std::unique_ptr<BrimFillRowSource>> source = openBrimFillRows(*f.prepared, values);
  if (!source) {
    out.err = source.error();
    return out;
  }
  std::vector<BrimFillCell> aCells(1);
  for (size_t r = 0; r < nRows; ++r) EXPECT_FALSE((*source)->next(aCells));
  out.uType = aCells[0].uType;
  out.bPresent = aCells[0].bPresent;
  out.sBytes.assign(aCells[0].bytes().begin(), aCells[0].bytes().end());
  return out;
}

TEST(BulkLoadRows, ValuesTravelInTheirLoadFieldsOrFailAsASingleRowDoes) {
  const std::string s38(38, '9');
  const struct {
    const char* pcName;
    escParamDataTypeMetadata md;  // type 0: not declared
    sql::Value value;
    uint16_t uField;        // the load cell's type; 0: refused
    std::string sExpected;  // the cell's bytes, or a part of the error's first line
  } cases[] = {
      // BYTE(n): its bytes padded to n, never cut, in a VARBYTE field.
      {"BYTE(2) 01", declared(692, 2), sql::Value(Bytes{1}), 688, "\x01\x00"s},
      {"BYTE(2) 010203", declared(692, 2), sql::Value(Bytes{1, 2, 3}), 688, "\x01\x02\x03"s},
      {"BYTE(2) 0102", declared(692, 2), sql::Value(Bytes{1, 2}), 688, "\x01\x02"s},
      // DECIMAL: its text at the declared scale, with the digits it needs.
      {"DECIMAL(10,2) 0001.5", declared(484, 0, 10, 2), sql::Value("0001.5"), 448, "1.50"},
      {"DECIMAL(10,2) -0.05", declared(484, 0, 10, 2), sql::Value("-0.05"), 448, "-.05"},
      {"DECIMAL(1,1) +0.5", declared(484, 0, 1, 1), sql::Value("+0.5"), 448, ".5"},
      {"DECIMAL(38,0) +38 nines", declared(484, 0, 38, 0), sql::Value("+" + s38), 448, s38},
      {"DECIMAL(38,38) -0.38 nines", declared(484, 0, 38, 38), sql::Value("-0." + s38), 448, "-." + s38},
      {"DECIMAL(38,38) 39 digits", declared(484, 0, 38, 38), sql::Value("0.1" + s38), 0,
       "Parameter 1 is an invalid value"},
      // CHAR(n) in a CHAR field of n bytes; only the blanks that end a text are cut.
      {"CHAR(3) ab", declared(452, 3), sql::Value("ab"), 452, "ab "},
      {"CHAR(3) abc and blanks", declared(452, 3), sql::Value("abc  "), 452, "abc"},
      {"CHAR(3) a\u00e9b", declared(452, 3), sql::Value("a\xc3\xa9" "b"), 0,
       "declared CHAR(3), cannot hold a text of 4 bytes: its length is 3 bytes, and only trailing blanks are cut"},
      {"CHAR abcd", declared(452), sql::Value("abcd"), 448, "abcd"},
      // Times: their texts; a text no value of the type has fails as in a single row.
      {"TIME 13:14:15.5", declared(760), sql::Value("13:14:15.5"), 448, "13:14:15.5"},
      {"TIMESTAMP(0) with a fraction", declared(764), sql::Value("2024-02-29 13:14:15.5"), 448,
       "2024-02-29 13:14:15.5"},
      {"TIME with 7 fractional digits", declared(760), sql::Value("1:14:15.1234567"), 0,
       "Parameter 1, declared TIME: a TIME value has at most 6 fractional digits of a second, not 7"},
      {"TIMESTAMP with 7 fractional digits", declared(764), sql::Value("2024-02-29 13:14:15.1234567"), 0,
       "Parameter 1, declared TIMESTAMP: a TIMESTAMP value has at most 6 fractional digits of a second, not 7"},
      {"TIME noon", declared(760), sql::Value("noon"), 0,
       "Parameter 1, declared TIME: a TIME value is a text of at least 7 characters"},
      // An interval without its sign position is a value of its type.
      {"INTERVAL DAY 5", declared(788), sql::Value("5"), 448, "5"},
      {"bound as TIME, 7 fractional digits", declared(0), sql::Value::typed(NewOstreldaValueTime("1:14:15.1234567")),
       0, "Parameter 1, bound as a TIME value (V): a TIME value has at most 6 fractional digits of a second, not 7"},
      {"bound as TIME", declared(0), sql::Value::typed(NewOstreldaValueTime("13:14:15.5")), 448, "13:14:15.5"},
      // Integers in their declared width, within its range.
      {"INTEGER -1", declared(496), sql::Value(int64_t(-1)), 496, "\xff\xff\xff\xff"s},
      {"INTEGER 2^31", declared(496), sql::Value(int64_t(2147483648)), 0,
       "declared INTEGER, cannot hold 2147483648: its range is -2147483648 to 2147483647"},
  };
  for (const auto& c : cases) {
    for (const size_t nRows : {size_t(1), size_t(2)}) {
      SCOPED_TRACE(std::string(c.pcName) + (nRows == 1 ? ", a single row" : ", the second row of a batch"));
      LoadFixture f;
      if (c.md.m_uCookedDataType != 0) f.declare(1, c.md);
      std::vector<sql::Value> values = {c.value};
      if (nRows == 2) values = {sql::Value(sql::Batch{{sql::Value()}, {c.value}})};
      const LoadCell cell = loadCell(f, values, nRows);
      // The same values as a request of their own.
      std::vector<sql::Value> own = values;
      Error errOwn;
      if (nRows == 1) {
        Result<BoundRow> r = validateBindValues(*f.rows, own);
        if (!r) errOwn = r.error();
      } else {
        Result<BoundBatch> r = validateBatchValues(*f.rows, own);
        if (!r) errOwn = r.error();
      }
      if (c.uField == 0) {
        EXPECT_TRUE(cell.err);
        if (!cell.err) continue;
        EXPECT_NE(firstLine(cell.err).find(c.sExpected), std::string::npos) << cell.err.text();
        EXPECT_EQ(firstLine(cell.err), firstLine(errOwn));
        // A declared type refuses it before the load's job is asked for anything.
        EXPECT_EQ(cell.bConverted, c.md.m_uCookedDataType != 0);
        continue;
      }
      EXPECT_FALSE(cell.err) << cell.err.text();
      if (cell.err) continue;
      EXPECT_FALSE(errOwn) << errOwn.text();
      EXPECT_EQ(cell.uType, c.uField);
      EXPECT_TRUE(cell.bPresent);
      EXPECT_EQ(cell.sBytes, c.sExpected);
    }
  }
}

}  // namespace
}  // namespace ostrelda
