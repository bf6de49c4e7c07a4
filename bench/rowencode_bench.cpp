// Row encoding throughput: 1,000,000 rows of a mixed 10-column shape
// (INTEGER, BIGINT, DECIMAL(18,2), FLOAT, VARCHAR(40), CHAR(10), DATE,
// TIMESTAMP(6) and two NULL columns) written into one growable buffer, as
// the fetch calls write a batch: BM_EncodeRecords straight from the rows'
// record bytes by the result set's decode plan (what the fetch calls do),
// BM_EncodeTyped and BM_EncodePlain from the values Next hands out as typed
// and as plain values (what they do with DEBUG lines or fake result sets),
// beside a plain memcpy of the same number of bytes. Compare
// bytes_per_second of BM_Encode* with BM_Memcpy; items_per_second of
// BM_Encode* is rows per second. BM_EncodeRecordsInCache writes the same
// records into a buffer emptied every 128 rows, which stays in the cache:
// the encoder's own work without the memory traffic of a large batch. BM_ExportCsvRecords
// writes the same records as CSV records to /dev/null, as the CSV export of
// a result set does (its bytes_per_second is CSV written).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "boundary/RecordCsv.h"
#include "boundary/RowBuffer.h"
#include "driver/request/RecordConversion.h"
#include "driver/value/OstreldaValue.h"

namespace ostrelda {
namespace {

constexpr size_t kRows = 1000000;
constexpr size_t kDistinctRows = 1024;

std::vector<sql::Row> makeRows(bool bTyped) {
  std::vector<sql::Row> rows;
  for (size_t i = 0; i < kDistinctRows; ++i) {
    const int64_t n = int64_t(i) * 7919;
    std::vector<OstreldaValue> values = {
        NewOstreldaValueInteger(int32_t(n)),
        NewOstreldaValueBigint(n * 1000003),
        ParseOstreldaValueDecimal(fmt::format("{}.{:02}", n * 31 - 500000, i % 100)),
        NewOstreldaValueFloat(double(n) / 7.0),
        NewOstreldaValueVarchar(fmt::format("customer name number {} of the list", n).substr(0, 10 + i % 31)),
        NewOstreldaValueChar(fmt::format("{:<10}", i)),
        ParseOstreldaValueDateInteger(fmt::format("{:04}-{:02}-{:02}", 1990 + i % 40, 1 + i % 12, 1 + i % 28)),
        NewOstreldaValueTimestamp(fmt::format("2024-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", 1 + i % 12, 1 + i % 28,
                                              i % 24, i % 60, (i * 7) % 60, (i * 104729) % 1000000)),
        NewOstreldaNullInteger(),
        NewOstreldaNullVarchar(),
    };
    sql::Row row;
    for (const OstreldaValue& v : values) row.push_back(bTyped ? sql::Value::typed(v) : v.AsGoType());
    rows.push_back(std::move(row));
  }
  return rows;
}

// The same rows as records of a result set with these columns.
std::vector<columnMetadata> recordColumns() {
  const std::pair<uint16_t, uint64_t> types[] = {{496, 4}, {600, 8},  {484, 8}, {480, 8}, {448, 40},
                                                 {452, 10}, {752, 4}, {764, 26}, {496, 4}, {448, 40}};
  std::vector<columnMetadata> columns;
  for (auto [uType, uByteCount] : types) {
    columnMetadata md;
    md.M_uRawDataType = uint16_t(uType + 1);
    md.M_uCookedDataType = uType;
    md.M_uByteCount = uByteCount;
    md.M_uScale = uType == 484 ? 2 : 0;
    columns.push_back(md);
  }
  return columns;
}

std::vector<std::vector<uint8_t>> makeRecords() {
  std::vector<std::vector<uint8_t>> records;
  for (const sql::Row& row : makeRows(true)) {
    std::vector<uint8_t> rec = {0x00, 0xC0};  // the last two columns are NULL
    for (size_t i = 0; i < row.size(); ++i) {
      const OstreldaValue& v = *row[i].typed<OstreldaValue>();
      if (i == 4) rec.insert(rec.end(), {uint8_t(v.m_abyValue.size() >> 8), uint8_t(v.m_abyValue.size())});
      if (i == 8) rec.insert(rec.end(), 4, 0);
      if (i == 9) rec.insert(rec.end(), 2, 0);
      const std::vector<uint8_t> aby = i == 2 ? adjustDecimalLength(v.m_abyValue, 18, 2) : v.m_abyValue;
      rec.insert(rec.end(), aby.begin(), aby.end());
    }
    records.push_back(std::move(rec));
  }
  return records;
}

// As the fetch calls write a batch of values.
size_t encodeAll(RowBuffer& buf, const std::vector<sql::Row>& rows) {
  buf.clear();
  for (size_t i = 0; i < kRows; ++i) {
    const sql::Row& row = rows[i % kDistinctRows];
    serializeRow(buf, row.size(), row, false, false);
  }
  serializeTerminator(buf);
  return buf.size();
}

size_t encodedSize(bool bTyped) {
  RowBuffer buf;
  return encodeAll(buf, makeRows(bTyped));
}

void BM_Encode(benchmark::State& state, bool bTyped) {
  const std::vector<sql::Row> rows = makeRows(bTyped);
  RowBuffer buf;
  size_t uBytes = encodeAll(buf, rows);  // grows the buffer once
  for (auto _ : state) {
    uBytes = encodeAll(buf, rows);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kRows));
  state.SetBytesProcessed(int64_t(state.iterations() * uBytes));
  state.counters["MB_per_1M_rows"] = double(uBytes) / 1e6;
}

void BM_EncodeTyped(benchmark::State& state) { BM_Encode(state, true); }
void BM_EncodePlain(benchmark::State& state) { BM_Encode(state, false); }

void BM_EncodeRecords(benchmark::State& state) {
  const std::vector<std::vector<uint8_t>> records = makeRecords();
  const DecodePlan plan = makeDecodePlan(recordColumns(), true);
  RowBuffer buf;
  auto encodeAllRecords = [&] {
    buf.clear();
    for (size_t i = 0; i < kRows; ++i) {
      if (RecordFault f = serializeRecordRow(buf, plan, records[i % kDistinctRows], false)) {
        return size_t(f.kind) * 1000 + f.iColumn;
      }
    }
    serializeTerminator(buf);
    return buf.size();
  };
  size_t uBytes = encodeAllRecords();
  if (uBytes != encodedSize(true)) {  // the very bytes of BM_EncodeTyped
    state.SkipWithError(fmt::format("{} bytes, not {}", uBytes, encodedSize(true)).c_str());
    return;
  }
  for (auto _ : state) {
    uBytes = encodeAllRecords();
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kRows));
  state.SetBytesProcessed(int64_t(state.iterations() * uBytes));
}

void BM_EncodeRecordsInCache(benchmark::State& state) {
  const std::vector<std::vector<uint8_t>> records = makeRecords();
  const DecodePlan plan = makeDecodePlan(recordColumns(), true);
  RowBuffer buf;
  for (auto _ : state) {
    for (size_t i = 0; i < kRows; ++i) {
      if (i % 128 == 0) buf.clear();
      (void)serializeRecordRow(buf, plan, records[i % kDistinctRows], false);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kRows));
}

void BM_ExportCsvRecords(benchmark::State& state) {
  const std::vector<std::vector<uint8_t>> records = makeRecords();
  const DecodePlan plan = makeDecodePlan(recordColumns(), false);
  Result<std::unique_ptr<fileExporter>> exporter = newFileExporter("/dev/null", kFileTypeCSV, ",", "\"");
  if (!exporter) {
    state.SkipWithError(exporter.error().text().c_str());
    return;
  }
  auto& out = static_cast<fileExporterCSV&>(**exporter);
  // The CSV bytes of the rows, counted once through a file.
  size_t uBytes = 0;
  {
    char ac[] = "/tmp/rowencode_csv.XXXXXX";
    const int fd = mkstemp(ac);
    ::close(fd);
    Result<std::unique_ptr<fileExporter>> f = newFileExporter(ac, kFileTypeCSV, ",", "\"");
    for (size_t i = 0; f && i < kRows; ++i) (void)writeRecordCsv(static_cast<fileExporterCSV&>(**f), plan, records[i % kDistinctRows]);
    if (f) (void)(*f)->close();
    struct stat st {};
    if (::stat(ac, &st) == 0) uBytes = size_t(st.st_size);
    ::unlink(ac);
  }
  for (auto _ : state) {
    for (size_t i = 0; i < kRows; ++i) {
      if (Error err = writeRecordCsv(out, plan, records[i % kDistinctRows])) {
        state.SkipWithError(err.text().c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kRows));
  state.SetBytesProcessed(int64_t(state.iterations() * uBytes));
}

void BM_Memcpy(benchmark::State& state) {
  const size_t uBytes = encodedSize(true);
  std::vector<uint8_t> src(uBytes, 0x5a), dst(uBytes, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), uBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * uBytes));
}

BENCHMARK(BM_EncodeTyped)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodePlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeRecords)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeRecordsInCache)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportCsvRecords)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrelda
