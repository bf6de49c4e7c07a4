// CSV records written straight from record bytes (one by one, and as runs
// of record parcels) against the same records decoded into values and
// written by the CSV writer: byte for byte the same file, for every column
// type the direct paths take, many field contents and several separator and
// quote settings; and where a run stops (a faulty row, a row that goes on in
// another parcel, the message's last parcel).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boundary/RecordCsv.h"
#include "driver/protocol/CodeTables.h"
#include "driver/bulk/FileExporterCSV.h"
#include "driver/bulk/FileImporterCSV.h"
#include "driver/request/RecordConversion.h"
#include "tests/request/GoldenRecord.h"

namespace ostrelda {
namespace {

using testbytes::B;
using testbytes::column;

struct TypeCase {
  uint16_t uType;
  uint64_t uByteCount;
  uint8_t uScale;
};

// Every type a record can hold apart from the byte strings (which Next
// checks or replaces), with fixed widths that fit the type and some that are
// too short for it.
std::vector<TypeCase> typeCases() {
  std::vector<TypeCase> a = {
      {448, 30, 0},  {456, 300, 0}, {416, 200, 0}, {852, 200, 0}, {880, 200, 0}, {452, 1, 0},   {452, 12, 0},
      {748, 10, 0},  {760, 15, 0},  {764, 26, 0},  {764, 19, 0},  {768, 14, 0},  {772, 32, 0},  {480, 8, 0},
      {480, 4, 0},   {496, 4, 0},   {496, 2, 0},   {500, 2, 0},   {500, 1, 0},   {600, 8, 0},   {600, 4, 0},
      {756, 1, 0},   {752, 4, 0},   {752, 3, 0},   {832, 8, 0},   {836, 12, 3},  {840, 16, 2},  {844, 30, 6},
      {848, 40, 6},  {604, 18, 0},  {484, 1, 0},   {484, 2, 1},   {484, 4, 4},   {484, 8, 2},   {484, 8, 18},
      {484, 16, 5},  {484, 8, 0}};
  for (uint16_t u = 776; u <= 824; u += 4) a.push_back({u, uint64_t(4 + u % 20), uint8_t(u % 7)});
  return a;
}

bool isText(uint16_t u) {
  return value_detail::isCharacterForm(u);
}

// Field contents: texts from bytes that matter to CSV, numbers from random
// bytes with a share of the special ones.
class FieldMaker {
 public:
  explicit FieldMaker(uint32_t uSeed) : m_rng(uSeed) {}

  std::string text(size_t nMax) {
    static const std::string kBytes = "ab ,;.\"'|\r\ne-+10\xc3\xa9\xc2\xa7";
    std::string s;
    const size_t n = pick(nMax + 1);
    for (size_t i = 0; i < n; ++i) s += kBytes[pick(kBytes.size())];
    return s;
  }
  Bytes bytes(size_t n) {
    Bytes aby(n);
    for (uint8_t& b : aby) b = uint8_t(m_rng());
    if (n == 8 && pick(4) == 0) {  // infinities, NaN, zero, small integers
      static const uint64_t kSpecial[] = {0x7FF0000000000000, 0xFFF0000000000000, 0x7FF8000000000000, 0, 1,
                                          0xFFFFFFFFFFFFFFFF, 0x3FF8000000000000};
      const uint64_t u = kSpecial[pick(std::size(kSpecial))];
      for (size_t i = 0; i < 8; ++i) aby[i] = uint8_t(u >> (56 - 8 * i));
    }
    if (n == 4 && pick(2) == 0) {  // an integer date
      const uint32_t u = uint32_t((pick(200)) * 10000 + (1 + pick(12)) * 100 + 1 + pick(31));
      for (size_t i = 0; i < 4; ++i) aby[i] = uint8_t(u >> (24 - 8 * i));
    }
    return aby;
  }
  size_t pick(size_t n) { return n == 0 ? 0 : size_t(m_rng() % n); }

 private:
  std::mt19937 m_rng;
};

// One field of the column into b: NULL or a value.
void appendField(B& b, const columnMetadata& md, bool bNull, FieldMaker& f) {
  const uint16_t u = md.M_uCookedDataType;
  switch (u) {
    case 416: case 852: case 880: {
      const std::string s = bNull ? std::string() : f.text(md.M_uByteCount);
      b.u64(s.size()).text(s);
      return;
    }
    case 448: case 456: {
      const std::string s = f.text(md.M_uByteCount);
      b.u16(s.size()).text(s);
      return;
    }
    case 844: case 848: {
      const Bytes aby = f.bytes(f.pick(md.M_uByteCount + 1));
      b.u16(aby.size()).bytes(aby);
      return;
    }
    case 604: {
      const Bytes aby = f.bytes(f.pick(md.M_uByteCount + 1));
      b.u8(aby.size()).bytes(aby);
      return;
    }
    default:
      if (isText(u)) {
        std::string s = f.text(md.M_uByteCount);
        s.resize(md.M_uByteCount, ' ');
        b.text(s);
      } else {
        b.bytes(f.bytes(md.M_uByteCount));
      }
  }
}

class TempFile {
 public:
  explicit TempFile(const char* sName) : m_sPath(::testing::TempDir() + "recordcsv_" + std::to_string(::getpid()) + sName) {}
  ~TempFile() { std::remove(m_sPath.c_str()); }
  const std::string& path() const { return m_sPath; }
  std::string read() const {
    std::ifstream in(m_sPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string m_sPath;
};

// A parcel of the flavor around the body (with the alternate header when
// the body is too long for the short one).
void appendParcel(Bytes& aby, uint16_t uFlavor, const Bytes& abyBody) {
  const size_t n = abyBody.size() + 4;
  if (n > 0xFFFF) {
    const size_t nAlt = abyBody.size() + 8;
    aby.insert(aby.end(), {uint8_t((uFlavor | 0x8000) >> 8), uint8_t(uFlavor), 0, 0, uint8_t(nAlt >> 24),
                           uint8_t(nAlt >> 16), uint8_t(nAlt >> 8), uint8_t(nAlt)});
    aby.insert(aby.end(), abyBody.begin(), abyBody.end());
    return;
  }
  aby.insert(aby.end(), {uint8_t(uFlavor >> 8), uint8_t(uFlavor), uint8_t(n >> 8), uint8_t(n)});
  aby.insert(aby.end(), abyBody.begin(), abyBody.end());
}

// The records as one run of record parcels and an end parcel after them.
Bytes runOf(const std::vector<Bytes>& aRecords) {
  Bytes aby;
  for (const Bytes& rec : aRecords) appendParcel(aby, PCLRECORD, rec);
  appendParcel(aby, PCLENDSTATEMENT, {});
  return aby;
}

TEST(RecordCsv, sameFileAsTheValuesOfTheRecords) {
  const std::pair<const char*, const char*> settings[] = {
      {",", "\""}, {";", "'"}, {".", "\""}, {"e", "-"}, {"\xc2\xa7", "\""}, {"|", "1"},
      {"i", "\""}, {",", "y"}, {"t", "N"}, {":", "0"}, {"-", "+"}};
  FieldMaker f(20261214);
  for (const TypeCase& t : typeCases()) {
    // The type under test around a VARCHAR, so that separators come between.
    const std::vector<columnMetadata> aColumns = {column(t.uType, t.uByteCount, t.uScale), column(448, 12),
                                                  column(t.uType, t.uByteCount, t.uScale)};
    const DecodePlan plan = makeDecodePlan(aColumns, false);
    std::vector<Bytes> aRecords;
    for (int n = 0; n < 60; ++n) {
      B b;
      const uint8_t byNulls = uint8_t(f.pick(8) << 5);
      b.u8(byNulls);
      for (size_t i = 0; i < aColumns.size(); ++i) appendField(b, aColumns[i], (byNulls & (0x80 >> i)) != 0, f);
      ASSERT_FALSE(checkRecord(plan, b.v)) << t.uType;
      aRecords.push_back(b.v);
    }
    for (const auto& [sSep, sQuote] : settings) {
      TempFile fromValues("_values.csv"), fromRecords("_records.csv"), fromRun("_run.csv");
      Result<std::unique_ptr<fileExporter>> a = newFileExporter(fromValues.path(), kFileTypeCSV, sSep, sQuote);
      Result<std::unique_ptr<fileExporter>> r = newFileExporter(fromRecords.path(), kFileTypeCSV, sSep, sQuote);
      Result<std::unique_ptr<fileExporter>> run = newFileExporter(fromRun.path(), kFileTypeCSV, sSep, sQuote);
      ASSERT_TRUE(a.ok() && r.ok() && run.ok());
      auto& direct = static_cast<fileExporterCSV&>(**r);
      std::vector<sql::Value> values(aColumns.size());
      int64_t nRow = 0;
      for (const Bytes& rec : aRecords) {
        ASSERT_FALSE(decodeRecordIntoValues(plan, rec, values));
        ASSERT_FALSE((*a)->exportRecord(values, ++nRow, false));
        ASSERT_FALSE(writeRecordCsv(direct, plan, rec));
      }
      const Bytes abyRun = runOf(aRecords);
      std::span<const uint8_t> abyRest = abyRun;
      RecordFault fault;
      int64_t nWritten = 0;
      ASSERT_FALSE(writeRecordRunCsv(static_cast<fileExporterCSV&>(**run), plan, abyRest, fault, nWritten));
      ASSERT_FALSE(fault);
      EXPECT_EQ(abyRest.size(), 4u);  // the end parcel
      EXPECT_EQ(nWritten, int64_t(aRecords.size()));
      ASSERT_FALSE((*a)->close());
      ASSERT_FALSE((*r)->close());
      ASSERT_FALSE((*run)->close());
      const std::string sWant = fromValues.read();
      ASSERT_FALSE(sWant.empty());
      // The file reads back as records of the three columns (the first taken
      // for the line of names): a field that holds the separator or the
      // quote, a number's too, is quoted.
      Result<std::unique_ptr<fileImporter>> imp = newFileImporter(fromValues.path(), kFileTypeCSV, sSep, sQuote);
      ASSERT_TRUE(imp.ok());
      batchSegment seg;
      size_t nRead = 0;
      for (bool bFirst = true;; bFirst = false) {
        const Error errRead = (*imp)->getBatchSegment(0, false, seg);
        ASSERT_FALSE(errRead) << errRead.text() << " type " << t.uType << " separator " << sSep << " quote " << sQuote;
        if (seg.empty() && !bFirst) break;
        for (size_t i = 0; i < seg.size(); ++i) EXPECT_EQ(seg.fieldCount(i), aColumns.size());
        nRead += seg.size();
        if (seg.empty()) break;
      }
      EXPECT_EQ(nRead, aRecords.size() - 1) << "type " << t.uType << " separator " << sSep << " quote " << sQuote;
      EXPECT_FALSE((*imp)->close());
      EXPECT_EQ(fromRecords.read(), sWant) << "type " << t.uType << " bytes " << t.uByteCount << " scale "
                                           << int(t.uScale) << " separator " << sSep << " quote " << sQuote;
      EXPECT_EQ(fromRun.read(), sWant) << "run: type " << t.uType << " bytes " << t.uByteCount << " scale "
                                       << int(t.uScale) << " separator " << sSep << " quote " << sQuote;
    }
  }
}

// A row: an INTEGER, a VARCHAR and a CLOB (u64 length).
Bytes row3(int32_t n, const std::string& sVarchar, const std::string& sClob) {
  B b;
  b.u8(0).u32(uint32_t(n)).u16(sVarchar.size()).text(sVarchar).u64(sClob.size()).text(sClob);
  return b.v;
}

TEST(RecordCsv, runStopsWhereItsRowsEnd) {
  const std::vector<columnMetadata> aColumns = {column(496, 4), column(448, 20), column(416, 1 << 20)};
  const DecodePlan plan = makeDecodePlan(aColumns, false);
  // A CLOB longer than the writer's buffer goes field by field; a faulty row
  // (its VARCHAR claims more bytes than the row has) stops the run.
  const std::string sLong(fileExporterCSV::kBufferSize + 7, 'x');
  Bytes abyShort = row3(3, "abc", "");
  abyShort.resize(abyShort.size() - 10);
  struct Case {
    const char* sName;
    std::vector<std::pair<uint16_t, Bytes>> aParcels;
    size_t nParcelsWritten;
    RecordFault::Kind fault;
    std::string sFile;
  } cases[] = {
      {"whole run", {{PCLRECORD, row3(1, "a,b", "")}, {PCLRECORD, row3(-2, "", "c\"d")}, {PCLENDSTATEMENT, {}}},
       2, RecordFault::None, "1,\"a,b\",\"\"\n-2,\"\",\"c\"\"d\"\n"},
      {"last parcel of the message left", {{PCLRECORD, row3(1, "a", "b")}, {PCLRECORD, row3(2, "c", "d")}},
       1, RecordFault::None, "1,a,b\n"},
      {"row going on in the next parcel",
       {{PCLRECORD, row3(1, "a", "b")}, {PCLRECORD, row3(2, "c", "d")}, {PCLMULTIPARTRECORD, {1, 2}},
        {PCLENDSTATEMENT, {}}},
       1, RecordFault::None, "1,a,b\n"},
      {"faulty row refused whole",
       {{PCLRECORD, row3(1, "a", "b")}, {PCLRECORD, abyShort}, {PCLRECORD, row3(4, "e", "f")}, {PCLENDSTATEMENT, {}}},
       1, RecordFault::Short, "1,a,b\n"},
      {"field longer than the buffer",
       {{PCLRECORD, row3(1, "a", sLong)}, {PCLRECORD, row3(2, "b", "")}, {PCLENDSTATEMENT, {}}},
       2, RecordFault::None, "1,a," + sLong + "\n2,b,\"\"\n"},
      {"not a record", {{PCLENDSTATEMENT, {}}, {PCLRECORD, row3(1, "a", "b")}}, 0, RecordFault::None, ""},
  };
  for (const Case& c : cases) {
    Bytes aby;
    std::vector<size_t> aOffsets;
    for (const auto& [uFlavor, abyBody] : c.aParcels) {
      aOffsets.push_back(aby.size());
      appendParcel(aby, uFlavor, abyBody);
    }
    TempFile file("_stop.csv");
    Result<std::unique_ptr<fileExporter>> e = newFileExporter(file.path(), kFileTypeCSV, ",", "\"");
    ASSERT_TRUE(e.ok());
    std::span<const uint8_t> abyRest = aby;
    RecordFault fault;
    int64_t nWritten = 0;
    EXPECT_FALSE(writeRecordRunCsv(static_cast<fileExporterCSV&>(**e), plan, abyRest, fault, nWritten)) << c.sName;
    EXPECT_EQ(fault.kind, c.fault) << c.sName;
    if (fault) {
      EXPECT_EQ(fault.iColumn, 1u) << c.sName;
    }
    EXPECT_EQ(aby.size() - abyRest.size(), aOffsets[c.nParcelsWritten]) << c.sName;
    EXPECT_EQ(nWritten, int64_t(c.nParcelsWritten)) << c.sName;  // one row per record parcel
    ASSERT_FALSE((*e)->close());
    EXPECT_EQ(file.read(), c.sFile) << c.sName;
  }
}

TEST(RecordCsv, runReportsAFailedWrite) {
  // /dev/full takes nothing: the error of the first write that fills the
  // buffer, not success. The rows counted are those before the row during
  // which that write failed, where the run stops: as many rows alone go in
  // with no write at all, one more needs the write that fails.
  const DecodePlan plan = makeDecodePlan(std::vector<columnMetadata>{column(448, 200)}, false);
  B b;
  b.u8(0).u16(200).text(std::string(200, 'y'));
  const std::vector<Bytes> aRecords(2 * fileExporterCSV::kBufferSize / 200, b.v);
  const size_t nParcel = b.v.size() + 4;
  // The first nRecords as one run into /dev/full: its error, the rows it
  // counted and the bytes it went past.
  const auto run = [&](size_t nRecords, int64_t& nWritten, size_t& nPassed) {
    const Bytes aby = runOf(std::vector<Bytes>(aRecords.begin(), aRecords.begin() + ptrdiff_t(nRecords)));
    Result<std::unique_ptr<fileExporter>> e = newFileExporter("/dev/full", kFileTypeCSV, ",", "\"");
    EXPECT_TRUE(e.ok());
    if (!e.ok()) return e.error();
    std::span<const uint8_t> abyRest = aby;
    RecordFault fault;
    const Error err = writeRecordRunCsv(static_cast<fileExporterCSV&>(**e), plan, abyRest, fault, nWritten);
    EXPECT_FALSE(fault);
    nPassed = aby.size() - abyRest.size();
    EXPECT_TRUE((*e)->close());  // its flush fails in any case
    return err;
  };
  int64_t nWritten = 0;
  size_t nPassed = 0;
  const Error err = run(aRecords.size(), nWritten, nPassed);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("/dev/full"), std::string::npos) << err.text();
  ASSERT_GT(nWritten, 0);
  EXPECT_EQ(nPassed, size_t(nWritten) * nParcel);  // stopped at the row not counted
  int64_t nAlone = 0;
  EXPECT_FALSE(run(size_t(nWritten), nAlone, nPassed));
  EXPECT_EQ(nAlone, nWritten);
  int64_t nOneMore = 0;
  EXPECT_TRUE(run(size_t(nWritten) + 1, nOneMore, nPassed));
  EXPECT_EQ(nOneMore, nWritten);
}

}  // namespace
}  // namespace ostrelda
