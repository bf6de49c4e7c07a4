// Escape-scan throughput: toNativeSQL over a 1 MB request text (SQL lines with
// string literals, line ends and a comment, no escapes), the same text with
// only the rows-handle prefix that every request carries, and the same text
// with an escape about every 100 bytes (alternating {fn UCASE(...)} and
// {d '...'}), beside memchr over the same text (a byte that does not occur,
// so the whole text is read) and memcpy of it, measured in the same run.
// Compare bytes_per_second of BM_Scan* with BM_Memchr and BM_Memcpy.
// BM_ScanNoEscapesPortable runs the portable byte classification that
// processors without AVX2 use.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "driver/request/NativeSQL.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/request/OstreldaRows.h"

namespace ostrelda {
namespace {

constexpr size_t kTextBytes = 1 << 20;

// About 100 bytes per line.
constexpr std::string_view kLines[] = {
    "SELECT c.customer_id, c.name, o.total FROM sales.customers c, sales.orders o WHERE c.id = 42\n",
    "  AND o.status = 'SHIPPED' AND o.placed_at >= DATE '2024-01-01' -- only this year's orders\n",
    "  AND c.region IN ('NORTH', 'EAST', 'SOUTH-WEST') ORDER BY o.total DESC, c.name ASC;\n",
};

std::string makeText(bool bEscapes) {
  std::string s;
  s.reserve(kTextBytes + 256);
  size_t i = 0;
  while (s.size() < kTextBytes) {
    s.append(kLines[i % 3]);
    if (bEscapes) s.append(i % 2 == 0 ? "{fn UCASE(c.name)} " : "{d '2024-01-31'} ");
    ++i;
  }
  return s;
}

class Fixture {
 public:
  Fixture() {
    startupRequestExecution();
    m_con = std::make_unique<ostreldaConnection>(ConParams{});
  }
  // One request's translation, as a new rows object runs it.
  size_t translate(std::string_view sText) {
    OstreldaRowsSettings rows;
    rows.m_sFieldSeparator = ",";
    rows.m_sFieldQuote = "\"";
    if (Error err = toNativeSQL(*m_con, sText, rows)) throw std::runtime_error(err.text());
    return rows.m_sNativeSQL.size();
  }

 private:
  std::unique_ptr<ostreldaConnection> m_con;
};

void scan(benchmark::State& state, const std::string& sText) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.translate(sText));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sText.size()));
}

void BM_ScanNoEscapes(benchmark::State& state) { scan(state, makeText(false)); }
void BM_ScanRowsHandlePrefixOnly(benchmark::State& state) {
  scan(state, "{fn ostrelda_rows_handle(17)}" + makeText(false));
}
void BM_ScanEscapeEvery100Bytes(benchmark::State& state) { scan(state, makeText(true)); }
// The same text with the portable byte classification (what a processor
// without AVX2 runs).
void BM_ScanNoEscapesPortable(benchmark::State& state) {
  setPortableEscapeScan(true);
  scan(state, makeText(false));
  setPortableEscapeScan(false);
}

void BM_Memchr(benchmark::State& state) {
  const std::string sText = makeText(false);
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(sText.data(), '~', sText.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sText.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const std::string sText = makeText(false);
  std::string sCopy(sText.size(), '\0');
  for (auto _ : state) {
    std::memcpy(sCopy.data(), sText.data(), sText.size());
    benchmark::DoNotOptimize(sCopy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sText.size()));
}

BENCHMARK(BM_Memchr);
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_ScanNoEscapes);
BENCHMARK(BM_ScanRowsHandlePrefixOnly);
BENCHMARK(BM_ScanEscapeEvery100Bytes);
BENCHMARK(BM_ScanNoEscapesPortable);

}  // namespace
}  // namespace ostrelda
