// CSV records written straight from record bytes against the same records
// decoded into values and written by the CSV writer: byte for byte the same
// file, for every column type the direct path takes, many field contents
// and several separator and quote settings.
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
#include "driver/bulk/FileExporterCSV.h"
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

TEST(RecordCsv, sameFileAsTheValuesOfTheRecords) {
  const std::pair<const char*, const char*> settings[] = {
      {",", "\""}, {";", "'"}, {".", "\""}, {"e", "-"}, {"\xc2\xa7", "\""}, {"|", "1"}};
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
      TempFile fromValues("_values.csv"), fromRecords("_records.csv");
      Result<std::unique_ptr<fileExporter>> a = newFileExporter(fromValues.path(), kFileTypeCSV, sSep, sQuote);
      Result<std::unique_ptr<fileExporter>> r = newFileExporter(fromRecords.path(), kFileTypeCSV, sSep, sQuote);
      ASSERT_TRUE(a.ok() && r.ok());
      auto& direct = static_cast<fileExporterCSV&>(**r);
      std::vector<sql::Value> values(aColumns.size());
      int64_t nRow = 0;
      for (const Bytes& rec : aRecords) {
        ASSERT_FALSE(decodeRecordIntoValues(plan, rec, values));
        ASSERT_FALSE((*a)->exportRecord(values, ++nRow, false));
        ASSERT_FALSE(writeRecordCsv(direct, plan, rec));
      }
      ASSERT_FALSE((*a)->close());
      ASSERT_FALSE((*r)->close());
      const std::string sWant = fromValues.read();
      ASSERT_FALSE(sWant.empty());
      EXPECT_EQ(fromRecords.read(), sWant) << "type " << t.uType << " bytes " << t.uByteCount << " scale "
                                           << int(t.uScale) << " separator " << sSep << " quote " << sQuote;
    }
  }
}

}  // namespace
}  // namespace ostrelda
