// Fuzz target of the walks over a result set's records: the fast walk that
// writes a row straight into the boundary's row format (a word of columns
// checked at once), the checked walk it falls back to, the walk that fills
// the cursor's values (written afterwards by the row writer), and the fast
// walk over many rows at once, all on arbitrary decode plans and records.
//
// Input: a flag byte (0x01 values handed out typed, 0x02 little-endian rows),
// the many-row walk's limit (16 bytes a step, 0xFF none), the column count
// (0-255), the count of column descriptions k (1-16), then k descriptions of three bytes (the type,
// from a table of every record form and some types records cannot hold; the
// byte count, 0xFF for the type's own width and 0xFE for one wider than a
// word's minimum allows; the scale), used in turn for the columns; then the
// records, each a u16 length and its bytes. The records walked stop at
// kMaxRecords, or before their fields would pass kMaxFields in all (the first
// record is always walked): a field whose value is built as a text (a period,
// a time, a NUMBER, whose text has as many digits as its scale says) takes
// tens of microseconds in the instrumented build, and a wide plan over many
// records made one input take milliseconds. A plan of up to two words of
// columns still gets two records for the many-row walk.
//
// Every walk must agree with the checked one on every record: the same
// bytes out, or the same fault at the same column with the buffer left as
// it was. Any difference aborts; so does a crash, a sanitizer report or a
// leak.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "boundary/RowBuffer.h"
#include "driver/request/ColumnMetadata.h"
#include "driver/request/RecordConversion.h"
#include "tests/fuzz/FuzzServer.h"

using namespace ostrelda;

namespace {

constexpr size_t kMaxRecords = 8;
constexpr size_t kMaxFields = 256;  // RECORD_WALK_FIELDS of fuzz_seeds.py

void check(bool b) {
  if (!b) std::abort();
}

struct TypeEntry {
  uint16_t uType;
  uint64_t uWidth;  // the type's own byte count
};

constexpr TypeEntry kTypes[] = {
    // u64 length: large objects
    {400, 1000}, {416, 1000}, {852, 1000}, {880, 1000},
    // u16 length
    {408, 100}, {424, 100}, {688, 100}, {696, 100}, {844, 20}, {848, 24}, {860, 100}, {884, 100}, {448, 100},
    {456, 100},
    // u8 length
    {604, 18},
    // fixed
    {452, 5}, {748, 10}, {760, 8}, {764, 26}, {768, 14}, {772, 32}, {480, 8}, {484, 4}, {484, 8}, {484, 16},
    {496, 4}, {500, 2}, {600, 8}, {692, 4}, {752, 4}, {756, 1}, {832, 8}, {836, 12}, {840, 16}, {776, 4},
    {780, 7}, {800, 20}, {812, 17}, {824, 12},
    // no record form
    {0, 4}, {520, 4}, {1000, 4},
};

DecodePlan readPlan(fuzz::FuzzReader& r, bool bTyped) {
  const size_t nColumns = r.u8();
  const size_t nDescriptions = r.u8() % 16 + 1;
  std::vector<columnMetadata> aDescriptions(nDescriptions);
  for (columnMetadata& md : aDescriptions) {
    const TypeEntry& t = kTypes[r.u8() % (sizeof kTypes / sizeof kTypes[0])];
    const uint8_t byCount = r.u8();
    md.M_uCookedDataType = t.uType;
    md.M_uByteCount = byCount == 0xFF ? t.uWidth : byCount == 0xFE ? 70000 : byCount;
    md.M_uScale = r.u8();
  }
  std::vector<columnMetadata> aColumns(nColumns);
  for (size_t i = 0; i < nColumns; ++i) aColumns[i] = aDescriptions[i % nDescriptions];
  return makeDecodePlan(aColumns, bTyped);
}

bool sameFault(const RecordFault& a, const RecordFault& b) {
  return a.kind == b.kind && (!a || a.iColumn == b.iColumn);
}

bool sameBytes(const RowBuffer& a, const RowBuffer& b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// One row by the checked walk, the fast walk and the values, after a
// prefix byte each.
void compareRow(const DecodePlan& plan, std::span<const uint8_t> abyRow, bool bLittleEndian,
                       std::vector<sql::Value>& aSlots) {
  RowBuffer checked, fast, values;
  for (RowBuffer* p : {&checked, &fast, &values}) p->byte('P');
  const RecordFault fault = serializeRecordRowChecked(checked, plan, abyRow, bLittleEndian);
  check(sameFault(serializeRecordRow(fast, plan, abyRow, bLittleEndian), fault));
  check(sameBytes(fast, checked));
  if (fault) check(checked.size() == 1);  // left as it was
  check(sameFault(decodeRecordIntoValues(plan, abyRow, aSlots), fault));
  if (!fault) {
    serializeRow(values, aSlots.size(), aSlots, false, bLittleEndian);
    check(sameBytes(values, checked));
  }
}

// The many-row walk keeps the rows up to the first with a fault or past the
// limit, each as the checked walk writes it.
void compareManyRows(const DecodePlan& plan, const std::vector<std::span<const uint8_t>>& aRows, size_t uLimit) {
  RowBuffer expected;
  std::vector<uint32_t> auExpected;
  for (std::span<const uint8_t> row : aRows) {
    const size_t uBefore = expected.size();
    if (serializeRecordRowChecked(expected, plan, row, false) || expected.size() > uLimit) {
      expected.truncate(uBefore);
      break;
    }
    auExpected.push_back(uint32_t(expected.size()));
  }
  RowBuffer got;
  std::vector<uint32_t> auEnd(aRows.size());
  const size_t nKept = serializeRecordRows(got, plan, aRows, uLimit, auEnd.data());
  check(nKept == auExpected.size());
  check(sameBytes(got, expected));
  check(std::equal(auExpected.begin(), auExpected.end(), auEnd.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  fuzz::startLayers();
  fuzz::FuzzReader r{std::span<const uint8_t>(pData, nSize)};
  const uint8_t byFlags = r.u8();
  const bool bLittleEndian = (byFlags & 0x02) != 0;
  const uint8_t byLimit = r.u8();
  const DecodePlan plan = readPlan(r, (byFlags & 0x01) != 0);
  // Each record in a buffer of its own size, so that a read past it is reported.
  std::vector<std::vector<uint8_t>> aRecords;
  const size_t nColumns = plan.aColumns.size();
  while (r.more() && aRecords.size() < kMaxRecords &&
         (aRecords.empty() || (aRecords.size() + 1) * nColumns <= kMaxFields)) {
    const std::span<const uint8_t> rec = r.take(r.u16());
    aRecords.emplace_back(rec.begin(), rec.end());
  }
  std::vector<sql::Value> aSlots(nColumns);  // reused from row to row, as a cursor does
  std::vector<std::span<const uint8_t>> aRows;
  for (const std::vector<uint8_t>& rec : aRecords) {
    compareRow(plan, rec, bLittleEndian, aSlots);
    aRows.emplace_back(rec);
  }
  compareManyRows(plan, aRows, byLimit == 0xFF ? SIZE_MAX : size_t(byLimit) * 16);
  return 0;
}
