// Row encoding throughput: serializeRow of 1,000,000 rows of a mixed
// 10-column shape (INTEGER, BIGINT, DECIMAL(18,2), FLOAT, VARCHAR(40),
// CHAR(10), DATE, TIMESTAMP(6) and two NULL columns) into one growable
// buffer, as typed values (the default) and as plain values, beside a plain
// memcpy of the same number of bytes. Compare bytes_per_second of BM_Encode*
// with BM_Memcpy; items_per_second of BM_Encode* is rows per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "boundary/RowBuffer.h"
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

size_t encodeAll(RowBuffer& buf, const std::vector<sql::Row>& rows) {
  buf.clear();
  for (size_t i = 0; i < kRows; ++i) serializeRow(buf, 10, rows[i % kDistinctRows], false, false);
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
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrelda
