// The VARCHAR casts of a CSV-fed bulk load, one row per kind of target
// column, and the hand-over of a file segment as the rows of a data session.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/bulk/BrimFillManagerCSV.h"
#include "driver/request/BrimFillHooks.h"
#include "driver/session/BrimFillRequests.h"

namespace ostrelda {
namespace {

struct CastCase {
  uint16_t uType;
  std::string sTypeName;
  uint64_t uByteCount;
  uint8_t uPrecision, uScale;
  std::string sCast;  // empty: refused
  uint64_t uLength;
};

TEST(BrimFillCSV, VarCharCastOfEachColumnKind) {
  const std::vector<CastCase> cases = {
      {496, "INTEGER", 4, 10, 0, "VARCHAR(11)", 11},
      {448, "VARCHAR", 20, 0, 0, "VARCHAR(20)", 20},
      {452, "CHAR", 64000, 0, 0, "VARCHAR(32000)", 32000},
      {484, "DECIMAL", 16, 38, 2, "VARCHAR(40)", 40},
      {604, "NUMBER", 16, 40, 0, "VARCHAR(131)", 131},
      {480, "FLOAT", 8, 0, 0, "VARCHAR(24)", 24},
      {752, "DATE", 4, 0, 0, "VARCHAR(10)", 10},
      {748, "DATE", 10, 0, 0, "VARCHAR(10)", 10},
      {764, "TIMESTAMP", 26, 0, 6, "VARCHAR(26)", 26},
      {776, "INTERVAL YEAR", 4, 0, 0, "VARCHAR(4)", 4},
      {832, "PERIOD(DATE)", 8, 0, 0, "VARCHAR(28)", 28},
      {836, "PERIOD(TIME)", 12, 0, 0, "VARCHAR(24)", 24},
      {844, "PERIOD(TIMESTAMP)", 24, 0, 6, "VARCHAR(60)", 60},
      {848, "PERIOD(TIMESTAMP WITH TIME ZONE)", 28, 0, 3, "VARCHAR(66)", 66},
      {688, "VARBYTE", 10, 0, 0, "", 0},
      {692, "BYTE", 10, 0, 0, "", 0},
      {696, "LONG VARBYTE", 64000, 0, 0, "", 0},
      {416, "CLOB", 1000, 0, 0, "", 0},
      {880, "JSON", 1000, 0, 0, "", 0},
  };
  for (const CastCase& k : cases) {
    SCOPED_TRACE(k.sTypeName + " " + std::to_string(k.uType));
    BrimFillColumn c;
    c.M_sTypeName = k.sTypeName;
    c.M_uCookedDataType = k.uType;
    c.M_uByteCount = k.uByteCount;
    c.M_uPrecision = k.uPrecision;
    c.M_uScale = k.uScale;
    uint64_t uSize = 5;
    const VarCharCast cast = getOstreldaTypeCast(3, c, uSize);
    EXPECT_EQ(cast.sCast, k.sCast);
    if (k.sCast.empty()) {
      EXPECT_EQ(cast.sRefusal, "Cannot BrimFill because a data type of " + k.sTypeName +
                                   " in column 3 of the destination database table is not supported");
      EXPECT_EQ(uSize, 5u);
    } else {
      EXPECT_EQ(cast.uLength, k.uLength);
      EXPECT_EQ(uSize, 5 + k.uLength + 2);  // the text and its two length bytes
    }
  }
}

// A segment read from a file becomes rows whose values are the fields (NULL
// for an empty unquoted field) described by the USING fields.
TEST(BrimFillCSV, SegmentRowsAreItsFieldsDescribedByTheCasts) {
  char acPath[] = "/tmp/brimfill_csv_XXXXXX";
  const int fd = mkstemp(acPath);
  ASSERT_GE(fd, 0);
  const std::string sFile = "a,b\n1,x\n2,\n\n3,\"say \"\"hi\"\"\"\n";
  ASSERT_EQ(write(fd, sFile.data(), sFile.size()), ssize_t(sFile.size()));
  close(fd);
  Result<std::unique_ptr<fileImporter>> importer = newFileImporter(acPath, 1, ",", "\"");
  ASSERT_TRUE(importer) << importer.error().text();
  batchSegment seg;
  ASSERT_FALSE((*importer)->getBatchSegment(1 << 20, true, seg));
  ASSERT_EQ(seg.size(), 3u);
  EXPECT_EQ(seg.recordNumber(0), 2);
  EXPECT_EQ(seg.recordNumber(2), 4);  // the empty line is no record
  ImportedRows imported;
  ASSERT_FALSE(importedRowsOf(seg, imported));
  const std::vector<BrimFillField> aUsing = {{448, 11, 0, 0}, {448, 20, 0, 0}};
  const std::unique_ptr<BrimFillRows> rows = importedBrimFillRows(std::move(imported), aUsing);
  ASSERT_EQ(rows->rowCount(), 3u);
  EXPECT_EQ(rows->valueCount(0), 2u);
  const BrimFillRows::Cell present = rows->cell(2, 1);
  EXPECT_TRUE(present.bPresent);
  EXPECT_EQ(present.uType, 448);
  EXPECT_EQ(present.uByteCount, 20u);
  EXPECT_FALSE(rows->cell(1, 1).bPresent);
  // Row 3 carries "say \"hi\"" (8 bytes) where row 1 carries "x": the sizes differ by 7.
  EXPECT_EQ(rows->rowParcelBytes(2, aUsing) - rows->rowParcelBytes(0, aUsing), 7u);
  EXPECT_FALSE((*importer)->close());
  unlink(acPath);
}

}  // namespace
}  // namespace ostrelda
