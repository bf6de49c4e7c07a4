// The VARCHAR casts of a CSV-fed bulk load, one row per kind of target
// column, and the records of a file segment as values.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/bulk/BrimFillManagerCSV.h"
#include "driver/request/BatchValues.h"
#include "driver/request/BrimFillRequests.h"
#include "tests/support/TempFolder.h"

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
      {496, "INTEGER", 4, 10, 0, "VARCHAR(48)", 48},
      {448, "VARCHAR", 20, 0, 0, "VARCHAR(20)", 20},
      {452, "CHAR", 64000, 0, 0, "VARCHAR(64000)", 64000},
      {484, "DECIMAL", 16, 38, 2, "VARCHAR(48)", 48},
      {604, "NUMBER", 16, 40, 0, "VARCHAR(140)", 140},
      {480, "FLOAT", 8, 0, 0, "VARCHAR(48)", 48},
      {752, "DATE", 4, 0, 0, "VARCHAR(12)", 12},
      {748, "DATE", 10, 0, 0, "VARCHAR(12)", 12},
      {764, "TIMESTAMP", 26, 0, 6, "VARCHAR(28)", 28},
      {764, "TIMESTAMP", 19, 0, 0, "VARCHAR(28)", 28},
      {776, "INTERVAL YEAR", 4, 0, 0, "VARCHAR(7)", 7},
      {832, "PERIOD(DATE)", 8, 0, 0, "VARCHAR(30)", 30},
      {836, "PERIOD(TIME)", 12, 0, 0, "VARCHAR(40)", 40},
      {844, "PERIOD(TIMESTAMP)", 24, 0, 6, "VARCHAR(62)", 62},
      {848, "PERIOD(TIMESTAMP WITH TIME ZONE)", 28, 0, 3, "VARCHAR(74)", 74},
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
    const VarCharCast cast = getOstreldaTypeCast(3, c, uSize, false);
    EXPECT_EQ(cast.sCast, k.sCast);
    if (k.sCast.empty()) {
      EXPECT_EQ(cast.sRefusal, "Cannot BrimFill because a data type of " + k.sTypeName +
                                   " in column 3 of the destination database table is not supported");
      EXPECT_EQ(uSize, 5u);
    } else {
      EXPECT_EQ(cast.uLength, k.uLength);
      // A text column's field is the column's length; any other field holds the longest text of its values.
      EXPECT_EQ(cast.uTextLimit, k.uType == 448 || k.uType == 452 ? 0 : k.uLength);
      EXPECT_EQ(uSize, 5 + k.uLength + 2);  // the text and its two length bytes
    }
  }
}

// A segment read from a file: records keep their numbers (an empty line is
// none), fields become VARCHAR values or VARCHAR NULLs.
TEST(BrimFillCSV, SegmentRecordsAndTheirFields) {
  const testsupport::TempFolder folder("brimfill_csv_");
  const std::string sPath = folder.file("in.csv");
  const char* acPath = sPath.c_str();
  const int fd = open(acPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
  ASSERT_EQ(imported.nRows, 3u);
  ASSERT_EQ(imported.nColumns, 2u);
  const BindValue& quoted = imported.aValues[5];
  EXPECT_TRUE(quoted.m_bPresent);
  EXPECT_EQ(quoted.m_uCookedDataType, 448);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(quoted.bytes().data()), quoted.bytes().size()), "say \"hi\"");
  EXPECT_FALSE(imported.aValues[3].m_bPresent);  // "2," ends in a NULL
  EXPECT_EQ(imported.aValues[3].m_uCookedDataType, 448);
  EXPECT_FALSE((*importer)->close());
}

}  // namespace
}  // namespace ostrelda
