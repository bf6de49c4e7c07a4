#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "boundary/Out.h"
#include "boundary/RowBuffer.h"
#include "driver/request/RecordConversion.h"
#include "tests/request/GoldenRecord.h"

namespace ostrelda {
namespace {

// A row written straight from its record has the very bytes of the row
// written from the values Next makes of it, in both value modes and both
// byte orders.
TEST(RecordRow, sameItemsAsTheValuesOfTheRecord) {
  const testbytes::Golden g = testbytes::golden();
  for (bool bTyped : {false, true}) {
    const DecodePlan plan = makeDecodePlan(g.aColumns, bTyped);
    std::vector<sql::Value> values(g.aColumns.size());
    ASSERT_FALSE(decodeRecordIntoValues(plan, g.abyRow, values));
    for (bool bLittleEndian : {false, true}) {
      RowBuffer fromValues, fromRecord;
      serializeRow(fromValues, values.size(), values, false, bLittleEndian);
      fromRecord.byte('#');  // rows are appended
      ASSERT_FALSE(serializeRecordRow(fromRecord, plan, g.abyRow, bLittleEndian));
      const auto a = fromValues.bytes();
      const auto b = fromRecord.bytes().subspan(1);
      EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.end()), std::vector<uint8_t>(b.begin(), b.end()))
          << "typed " << bTyped << " little-endian " << bLittleEndian;
    }
  }
}

TEST(RecordRow, aFaultLeavesTheBufferAsItWas) {
  const testbytes::Golden g = testbytes::golden();
  const DecodePlan plan = makeDecodePlan(g.aColumns, false);
  RowBuffer buf;
  buf.byte('#');
  const std::vector<uint8_t> abyCut(g.abyRow.begin(), g.abyRow.end() - 3);
  const RecordFault fault = serializeRecordRow(buf, plan, abyCut, false);
  EXPECT_EQ(fault.kind, RecordFault::Short);
  EXPECT_EQ(buf.size(), 1u);
}

// The rows, appended one after another to one buffer straight from their
// records, have the very bytes of the rows written from the values Next
// makes of the records, in both value modes and both byte orders.
// afterRow(plan, row, bLittleEndian, fromRecords) runs after each row and
// leaves fromRecords as it found it.
template <class F>
void expectRowsAsTheirValues(const std::vector<columnMetadata>& aColumns, const std::vector<testbytes::Bytes>& aRows,
                             F afterRow) {
  const size_t nColumns = aColumns.size();
  for (bool bTyped : {false, true}) {
    const DecodePlan plan = makeDecodePlan(aColumns, bTyped);
    for (bool bLittleEndian : {false, true}) {
      RowBuffer fromValues, fromRecords;
      std::vector<sql::Value> values(nColumns);
      for (const testbytes::Bytes& aby : aRows) {
        ASSERT_FALSE(decodeRecordIntoValues(plan, aby, values));
        serializeRow(fromValues, nColumns, values, false, bLittleEndian);
        ASSERT_FALSE(serializeRecordRow(fromRecords, plan, aby, bLittleEndian));
        afterRow(plan, aby, bLittleEndian, fromRecords);
      }
      ASSERT_EQ(fromRecords.size(), fromValues.size()) << nColumns << " columns typed " << bTyped;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(fromRecords.data()), fromRecords.size()),
                std::string(reinterpret_cast<const char*>(fromValues.data()), fromValues.size()))
          << nColumns << " columns typed " << bTyped << " little-endian " << bLittleEndian;
    }
  }
}

// nColumns columns of the kinds the random rows cover.
std::vector<columnMetadata> randomColumns(size_t nColumns, std::mt19937_64& rng) {
  struct Type {
    uint16_t uType;
    uint64_t uByteCount;
    uint8_t uScale;
  };
  const Type types[] = {{496, 4, 0},  {600, 8, 0},  {484, 8, 2},  {484, 4, 0},   {484, 2, 1}, {480, 8, 0},
                        {448, 70, 0}, {452, 10, 0}, {752, 4, 0},  {764, 26, 0},  {756, 1, 0}, {500, 2, 0},
                        {688, 70, 0}, {692, 6, 0},  {604, 18, 0}, {400, 100, 0}, {484, 16, 4}};
  std::vector<columnMetadata> aColumns;
  for (size_t i = 0; i < nColumns; ++i) {
    const Type& t = types[(i + size_t(rng() % 3) * 7) % std::size(types)];
    aColumns.push_back(testbytes::column(t.uType, t.uByteCount, t.uScale));
  }
  return aColumns;
}

// nRows random records of those columns: short and long texts, NULLs
// anywhere, DECIMALs and DATEs out of the straight forms' range.
std::vector<testbytes::Bytes> randomRows(const std::vector<columnMetadata>& aColumns, size_t nRows,
                                         std::mt19937_64& rng) {
  auto pick = [&](uint64_t n) { return size_t(rng() % n); };
  const size_t nColumns = aColumns.size();
  std::vector<testbytes::Bytes> aRows;
  for (size_t r = 0; r < nRows; ++r) {
    testbytes::B nulls, fields;
    nulls.v.assign((nColumns - 1) / 8 + 1, 0);
    for (size_t i = 0; i < nColumns; ++i) {
      const columnMetadata& md = aColumns[i];
      const bool bNull = pick(4) == 0;
      if (bNull) nulls.v[i / 8] |= uint8_t(0x80 >> (i % 8));
      auto randomBytes = [&](size_t n) {
        testbytes::Bytes aby(n);
        for (uint8_t& b : aby) b = uint8_t('a' + pick(26));
        return aby;
      };
      switch (md.M_uCookedDataType) {
        case 448: case 688: fields.u16(bNull ? pick(3) : pick(71)); break;
        case 604: fields.u8(3).raw({uint8_t(rng()), uint8_t(rng()), 1}); break;
        case 400: fields.u64(bNull ? 0 : 5).bytes(randomBytes(bNull ? 0 : 5)); break;
        case 752: fields.u32(pick(3) == 0 ? uint32_t(rng()) : 1000000 + pick(1240000)); break;
        case 484:
          if (md.M_uByteCount == 16) {
            fields.u64(rng()).u64(rng());
          } else {
            const uint64_t u = pick(2) == 0 ? rng() : rng() % 100000;
            for (size_t k = md.M_uByteCount; k-- > 0;) fields.u8(u >> (8 * k));
          }
          break;
        default: fields.bytes(randomBytes(md.M_uByteCount)); break;
      }
      if (md.M_uCookedDataType == 448 || md.M_uCookedDataType == 688) {  // the length just written
        const size_t n = size_t(fields.v[fields.v.size() - 2]) << 8 | fields.v.back();
        fields.bytes(randomBytes(n));
      }
    }
    aRows.push_back(nulls.bytes(fields.v).v);
  }
  return aRows;
}

// Random rows of every field kind (short and long texts, fields at the row's
// end, NULLs anywhere, DECIMALs and DATEs out of the straight forms' range,
// a row wider than a block of columns), appended one after another to one
// buffer: the very bytes of the rows written from the values Next makes of
// the records, in both value modes and both byte orders. Every cut of a row
// is refused with the fault the record walk finds, the buffer left as it was,
// and the checked walk alone writes what the fast walk writes.
TEST(RecordRow, randomRowsOfEveryKindAsTheirValues) {
  std::mt19937_64 rng(19);
  auto pick = [&](uint64_t n) { return size_t(rng() % n); };
  for (size_t nColumns : {size_t(5), size_t(17), size_t(70)}) {
    const std::vector<columnMetadata> aColumns = randomColumns(nColumns, rng);
    const std::vector<testbytes::Bytes> aRows = randomRows(aColumns, 60, rng);
    expectRowsAsTheirValues(aColumns, aRows, [&](const DecodePlan& plan, const testbytes::Bytes& aby,
                                                 bool bLittleEndian, RowBuffer& fromRecords) {
      for (size_t nCut : {size_t(1), pick(aby.size()) + 1}) {
        const testbytes::Bytes abyCut(aby.begin(), aby.end() - ptrdiff_t(std::min(nCut, aby.size())));
        const size_t uBefore = fromRecords.size();
        const RecordFault fault = serializeRecordRow(fromRecords, plan, abyCut, bLittleEndian);
        const RecordFault expected = checkRecord(plan, abyCut);
        EXPECT_EQ(fault.kind, expected.kind);
        EXPECT_EQ(fault.iColumn, expected.iColumn);
        // The checked walk alone writes the same bytes.
        RowBuffer checked;
        EXPECT_EQ(serializeRecordRowChecked(checked, plan, abyCut, bLittleEndian).kind, expected.kind);
        EXPECT_EQ(std::vector<uint8_t>(checked.data(), checked.data() + checked.size()),
                  std::vector<uint8_t>(fromRecords.data() + uBefore, fromRecords.data() + fromRecords.size()));
        if (fault) {
          EXPECT_EQ(fromRecords.size(), uBefore);
        } else {
          fromRecords.truncate(uBefore);
        }
      }
    });
  }
}

// Rows appended many at a time, as the rows written ahead of a fetch are:
// the very bytes and ends of the rows appended one by one, up to the first
// row that faults (not appended, its fault returned by the one-by-one walk)
// or that would end past the limit.
TEST(RecordRow, manyRowsAtOnceAsOneByOne) {
  std::mt19937_64 rng(23);
  for (size_t nColumns : {size_t(3), size_t(17), size_t(70)}) {
    const std::vector<columnMetadata> aColumns = randomColumns(nColumns, rng);
    const DecodePlan plan = makeDecodePlan(aColumns, false);
    std::vector<testbytes::Bytes> aRows = randomRows(aColumns, 40, rng);
    aRows[31].pop_back();  // every later batch stops before this row
    std::vector<std::span<const uint8_t>> aSpans(aRows.begin(), aRows.end());
    for (size_t iFirst : {size_t(0), size_t(30), size_t(31), size_t(32)}) {
      RowBuffer oneByOne;
      oneByOne.byte('#');  // rows are appended
      std::vector<uint32_t> auWant;
      for (size_t i = iFirst; i < aRows.size(); ++i) {
        if (serializeRecordRow(oneByOne, plan, aRows[i], false)) break;
        auWant.push_back(uint32_t(oneByOne.size()));
      }
      const auto rows = std::span(aSpans).subspan(iFirst);
      for (size_t nLimitRows : {auWant.size(), size_t(0), auWant.size() / 2}) {
        // A limit inside row nLimitRows keeps the rows before it.
        const size_t uLimit = nLimitRows == auWant.size() ? SIZE_MAX : auWant[nLimitRows] - 1;
        RowBuffer many;
        many.byte('#');
        std::vector<uint32_t> auEnd(rows.size());
        const size_t nKept = serializeRecordRows(many, plan, rows, uLimit, auEnd.data());
        ASSERT_EQ(nKept, nLimitRows) << nColumns << " columns from row " << iFirst;
        EXPECT_EQ(std::vector<uint32_t>(auEnd.begin(), auEnd.begin() + ptrdiff_t(nKept)),
                  std::vector<uint32_t>(auWant.begin(), auWant.begin() + ptrdiff_t(nKept)));
        const size_t uEnd = nKept == 0 ? 1 : auWant[nKept - 1];
        ASSERT_EQ(many.size(), uEnd);
        EXPECT_EQ(0, std::memcmp(many.data(), oneByOne.data(), uEnd));
      }
    }
  }
}

// DECIMALs of every width at every scale their values allow and BIGINTs, at
// the edges of their digit counts, of 32 bits and of their width, as the
// values Next makes of them write them (the little-endian BIGINT as text).
TEST(RecordRow, decimalsAtEveryScaleAndTheirExtremesAsTheirValues) {
  std::vector<int64_t> aValues = {0, INT64_MIN, INT64_MAX, int64_t(UINT32_MAX), int64_t(UINT32_MAX) + 1};
  for (int64_t n = 1; n > 0 && n <= INT64_MAX / 10; n *= 10) {
    for (int64_t v : {n - 1, n, n + 1, 10 * n - 1}) aValues.insert(aValues.end(), {v, -v});
  }
  for (size_t uWidth : {size_t(1), size_t(2), size_t(4), size_t(8)}) {
    std::vector<columnMetadata> aColumns;
    for (uint8_t uScale = 0; uScale <= 2 * uWidth + 2 && uScale <= 18; ++uScale) {
      aColumns.push_back(testbytes::column(484, uWidth, uScale));
    }
    if (uWidth == 8) aColumns.push_back(testbytes::column(600, 8));
    const size_t nColumns = aColumns.size();
    std::vector<testbytes::Bytes> aRows;
    for (int64_t v : aValues) {
      testbytes::B row;
      row.v.assign((nColumns - 1) / 8 + 1, 0);
      for (size_t i = 0; i < nColumns; ++i) {
        for (size_t k = uWidth; k-- > 0;) row.u8(uint8_t(uint64_t(v) >> (8 * k)));  // v cut to the width
      }
      aRows.push_back(row.v);
    }
    expectRowsAsTheirValues(aColumns, aRows, [](const DecodePlan&, const testbytes::Bytes&, bool, RowBuffer&) {});
  }
}

// A row whose fields end before a later column's field is refused at that
// column, the buffer left as it was, whatever field with a length of its own
// came first (present or NULL, a u16 or a u8 length) and however the fixed
// fields start; rows of no columns and of fields too wide for the fewest-bytes
// checks are written as their values.
TEST(RecordRow, fieldsCutShortAfterAFieldWithALengthAndUnusualPlans) {
  const std::vector<columnMetadata> varcharThenInteger = {testbytes::column(448, 10), testbytes::column(496, 4)};
  const std::vector<columnMetadata> numberThenInteger = {testbytes::column(604, 18), testbytes::column(496, 4)};
  const std::vector<columnMetadata> threeIntegers(3, testbytes::column(496, 4));
  struct Case {
    const std::vector<columnMetadata>& aColumns;
    testbytes::Bytes abyRow;
    size_t iColumn;
  };
  const Case cases[] = {
      {varcharThenInteger, testbytes::B().u8(0).varchar("abcd").u16(7).v, 1},
      {varcharThenInteger, testbytes::B().u8(0x80).varchar("abcd").u16(7).v, 1},
      {varcharThenInteger, testbytes::B().u8(0).varchar("abcdefgh").v, 1},
      {numberThenInteger, testbytes::B().u8(0).u8(3).raw({1, 2, 3}).u16(7).v, 1},
      {threeIntegers, testbytes::B().u8(0).u32(1).u16(2).v, 1},
      {threeIntegers, testbytes::B().u8(0x40).u32(1).u32(2).u8(3).v, 2},
  };
  for (const Case& c : cases) {
    for (bool bTyped : {false, true}) {
      const DecodePlan plan = makeDecodePlan(c.aColumns, bTyped);
      for (bool bLittleEndian : {false, true}) {
        RowBuffer buf;
        buf.byte('#');
        const RecordFault fault = serializeRecordRow(buf, plan, c.abyRow, bLittleEndian);
        EXPECT_EQ(fault.kind, RecordFault::Short);
        EXPECT_EQ(fault.iColumn, c.iColumn);
        EXPECT_EQ(buf.size(), 1u);
      }
    }
  }
  expectRowsAsTheirValues({}, {testbytes::Bytes{0}}, [](const DecodePlan&, const testbytes::Bytes&, bool, RowBuffer&) {});
  testbytes::B wide;
  wide.u8(0).bytes(testbytes::Bytes(70000, 'w')).u32(9);
  expectRowsAsTheirValues({testbytes::column(452, 70000), testbytes::column(496, 4)}, {wide.v},
                          [](const DecodePlan&, const testbytes::Bytes&, bool, RowBuffer&) {});
}

// A plan made again for another result set's columns (as the rows object
// does in place) writes the new columns' items.
TEST(RecordRow, aPlanMadeAgainFollowsTheNewColumns) {
  DecodePlan plan = makeDecodePlan(std::vector<columnMetadata>{testbytes::column(496, 4)}, false);
  RowBuffer first;
  ASSERT_FALSE(serializeRecordRow(first, plan, testbytes::B().u8(0).u32(7).v, false));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data()), first.size()), std::string("I\0\0\0\x07Z", 6));
  plan = makeDecodePlan(std::vector<columnMetadata>{testbytes::column(448, 10)}, false);
  RowBuffer second;
  ASSERT_FALSE(serializeRecordRow(second, plan, testbytes::B().u8(0).varchar("abcd").v, false));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.data()), second.size()),
            std::string("S\0\0\0\0\0\0\0\x04" "abcdZ", 14));
}

}  // namespace
}  // namespace ostrelda
