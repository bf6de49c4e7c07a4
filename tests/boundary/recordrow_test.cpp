#include <gtest/gtest.h>

#include <cstring>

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

// A batch written through a RowBatchWriter has the bytes of its rows
// written one by one, also past the size where rows are staged and
// streamed (several staging rounds, a fault in the middle, a partial round
// at the end), for records and for values, in both byte orders.
TEST(RecordRow, batchWriterWritesTheRowsOneByOneWould) {
  const testbytes::Golden g = testbytes::golden();
  const DecodePlan plan = makeDecodePlan(g.aColumns, false);
  std::vector<sql::Value> values(g.aColumns.size());
  ASSERT_FALSE(decodeRecordIntoValues(plan, g.abyRow, values));
  const std::vector<uint8_t> abyCut(g.abyRow.begin(), g.abyRow.end() - 3);
  RowBuffer one;
  ASSERT_FALSE(serializeRecordRow(one, plan, g.abyRow, false));
  const size_t nRows = RowBatchWriter::kStreamFrom / one.size() + 3 * RowBatchWriter::kStageBytes / one.size() + 7;
  for (bool bLittleEndian : {false, true}) {
    for (bool bRecords : {true, false}) {
      RowBuffer expected, got;
      expected.byte('#');
      got.byte('#');
      RowBatchWriter writer(got, bLittleEndian);
      for (size_t i = 0; i < nRows; ++i) {
        if (bRecords) {
          ASSERT_FALSE(serializeRecordRow(expected, plan, g.abyRow, bLittleEndian));
          ASSERT_FALSE(writer.record(plan, g.abyRow));
          if (i == nRows - 5) EXPECT_EQ(writer.record(plan, abyCut).kind, RecordFault::Short);
        } else {
          serializeRow(expected, values.size(), values, false, bLittleEndian);
          writer.row(values);
        }
      }
      EXPECT_EQ(writer.size(), expected.size());
      writer.finish();
      ASSERT_EQ(got.size(), expected.size()) << "records " << bRecords << " little-endian " << bLittleEndian;
      EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size()), 0)
          << "records " << bRecords << " little-endian " << bLittleEndian;
    }
  }
}

// A buffer of 1 MB handed out as a batch is.
char* releasedLargeBuffer() {
  RowBuffer big;
  big.reserve(size_t(1) << 20);
  big.byte('x');
  return big.release();
}

// Large buffers that come back through goFreePointer serve the next batch;
// small ones and foreign pointers are left to the allocator.
TEST(RowBufferPool, largeBuffersAreReusedOthersFreed) {
  char* p = releasedLargeBuffer();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(recycleRowBuffer(p));
  EXPECT_FALSE(recycleRowBuffer(p));  // taken once
  RowBuffer next;
  next.byte('a');
  next.reserve(size_t(1) << 19);  // the kept buffer, with the bytes so far
  EXPECT_EQ(static_cast<const void*>(next.data()), static_cast<const void*>(p));
  EXPECT_EQ(next.data()[0], 'a');
  next.clear();

  RowBuffer small;
  small.byte('y');
  char* q = small.release();
  EXPECT_FALSE(recycleRowBuffer(q));
  std::free(q);
  int nLocal = 0;
  EXPECT_FALSE(recycleRowBuffer(&nLocal));
  EXPECT_FALSE(recycleRowBuffer(nullptr));
}

// A large buffer dropped because the caller gave no destination for it is
// forgotten by the pool too: its address, reused by the allocator for some
// small text handed out later, must not come back as a large buffer.
TEST(RowBufferPool, droppedBufferIsForgotten) {
  char* p = releasedLargeBuffer();
  ASSERT_NE(p, nullptr);
  storeBuffer(nullptr, p);
  EXPECT_FALSE(recycleRowBuffer(p));
}

}  // namespace
}  // namespace ostrelda
