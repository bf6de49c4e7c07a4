// CSV reader and writer throughput on one core, for two shapes of data:
//   unquoted: 10 mixed fields per record (integers, decimals, dates,
//             timestamps, floats, words, a NULL), nothing quoted;
//   quoted:   the same records where 30% of the fields are quoted texts that
//             hold doubled quotes, separators and line breaks.
// The file (about 64 MB) is written once to the temporary folder and read
// from the page cache. References measured in the same run:
//   BM_MemchrLineSplit   memchr for each LF over the bytes already in memory;
//   BM_ReadMemchr        read() of the file in 64 KB pieces plus that memchr.
// BM_Read* run the reader segment by segment with the default message budget
// (2097000 bytes); BM_Write* write the same records as plain values to
// /dev/null through the writer, so the figure is the writer's own cost.
// Compare bytes_per_second of BM_Read*/BM_Write* with the references.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "driver/bulk/FileExporterCSV.h"
#include "driver/bulk/FileImporterCSV.h"

namespace ostrelda {
namespace {

constexpr size_t kTargetBytes = size_t(64) << 20;
constexpr size_t kDistinctRows = 4096;
constexpr uint32_t kMessageBody = 2097000;

struct DataSet {
  std::vector<sql::Row> aRows;  // kDistinctRows plain rows
  std::string sPath;            // the file: header + rows repeated to about kTargetBytes
  std::string sBytes;           // the file's bytes
  size_t uRecords = 0;          // data records in the file
  size_t uHeaderBytes = 0;
  ~DataSet() {
    if (!sPath.empty()) unlink(sPath.c_str());
  }
};

// A text that must be quoted: doubled quotes, a separator, sometimes a line break.
std::string quotedText(std::mt19937& rng) {
  static const char* const apc[] = {"said \"hello\", then left", "a, b and c", "line one\nline two",
                                    "12\" pipe, \"steel\"", "note: \"x\"\r\nend"};
  return apc[rng() % 5];
}

sql::Row makeRow(size_t i, bool bQuoted, std::mt19937& rng) {
  static const char* const apcWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
  const int64_t n = int64_t(i) * 7919;
  sql::Row row = {
      sql::Value(n * 1000003),
      sql::Value(int32_t(n % 100000)),
      sql::Value(fmt::format("{}.{:02}", n % 1000000, i % 100)),
      sql::Value(fmt::format("{:04}-{:02}-{:02}", 1990 + i % 40, 1 + i % 12, 1 + i % 28)),
      sql::Value(fmt::format("2024-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", 1 + i % 12, 1 + i % 28, i % 24, i % 60,
                             (i * 7) % 60, (i * 104729) % 1000000)),
      sql::Value(double(n) / 7.0),
      sql::Value(std::string(apcWords[i % 8]) + " " + apcWords[(i / 8) % 8]),
      sql::Value(),
      sql::Value(fmt::format("customer name number {} of the list", n).substr(0, 10 + i % 31)),
      sql::Value(std::string(apcWords[(i / 3) % 8])),
  };
  if (bQuoted) {
    // 3 of the 10 fields: the texts at 6, 8 and 9 become quoted texts.
    for (size_t k : {6, 8, 9}) row[k] = sql::Value(quotedText(rng));
  }
  return row;
}

// Writes the header and nBlocks times the distinct rows; the file's size.
size_t writeFile(const DataSet& d, size_t nBlocks) {
  auto exp = newFileExporter(d.sPath, kFileTypeCSV, ",", "\"");
  if (!exp.ok()) std::abort();
  std::vector<sql::Value> header;
  for (int c = 1; c <= 10; ++c) header.emplace_back(fmt::format("c{}", c));
  (void)(*exp)->exportRecord(header, 0, false);
  for (size_t r = 0; r < nBlocks * kDistinctRows; ++r) {
    (void)(*exp)->exportRecord(d.aRows[r % kDistinctRows], int64_t(r + 1), false);
  }
  if ((*exp)->close()) std::abort();
  std::ifstream in(d.sPath, std::ios::binary | std::ios::ate);
  return size_t(in.tellg());
}

const DataSet& dataSet(bool bQuoted) {
  static DataSet sets[2];
  DataSet& d = sets[bQuoted ? 1 : 0];
  if (!d.aRows.empty()) return d;
  std::mt19937 rng(42);
  for (size_t i = 0; i < kDistinctRows; ++i) d.aRows.push_back(makeRow(i, bQuoted, rng));
  const char* pcTmp = getenv("TMPDIR");
  d.sPath = fmt::format("{}/csv_bench_{}_{}.csv", pcTmp ? pcTmp : "/tmp", bQuoted ? "quoted" : "unquoted", getpid());
  const size_t uBlockBytes = writeFile(d, 1);
  d.uRecords = (kTargetBytes / uBlockBytes + 1) * kDistinctRows;
  writeFile(d, d.uRecords / kDistinctRows);
  std::ifstream in(d.sPath, std::ios::binary);
  d.sBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  d.uHeaderBytes = d.sBytes.find('\n') + 1;
  return d;
}

size_t countLines(const char* p, const char* pEnd) {
  size_t n = 0;
  while (p < pEnd) {
    const void* q = std::memchr(p, '\n', size_t(pEnd - p));
    if (q == nullptr) break;
    ++n;
    p = static_cast<const char*>(q) + 1;
  }
  return n;
}

void BM_MemchrLineSplit(benchmark::State& state) {
  const DataSet& d = dataSet(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(countLines(d.sBytes.data(), d.sBytes.data() + d.sBytes.size()));
  state.SetBytesProcessed(int64_t(state.iterations() * d.sBytes.size()));
}

void BM_ReadMemchr(benchmark::State& state) {
  const DataSet& d = dataSet(state.range(0) != 0);
  std::vector<char> ac(size_t(64) << 10);
  for (auto _ : state) {
    const int fd = open(d.sPath.c_str(), O_RDONLY | O_CLOEXEC);
    size_t n = 0;
    for (ssize_t r; (r = read(fd, ac.data(), ac.size())) > 0;) n += countLines(ac.data(), ac.data() + r);
    close(fd);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * d.sBytes.size()));
}

void BM_Read(benchmark::State& state) {
  const DataSet& d = dataSet(state.range(0) != 0);
  batchSegment seg;
  size_t uRecords = 0;
  for (auto _ : state) {
    auto imp = newFileImporter(d.sPath, kFileTypeCSV, ",", "\"");
    if (!imp.ok()) std::abort();
    for (;;) {
      if (Error err = (*imp)->getBatchSegment(kMessageBody, false, seg)) {
        state.SkipWithError(err.text().c_str());
        break;
      }
      if (seg.empty()) break;
      uRecords += seg.size();
    }
    (void)(*imp)->close();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * d.sBytes.size()));
  state.SetItemsProcessed(int64_t(uRecords));
}

void BM_Write(benchmark::State& state) {
  const DataSet& d = dataSet(state.range(0) != 0);
  for (auto _ : state) {
    auto exp = newFileExporter("/dev/null", kFileTypeCSV, ",", "\"");
    if (!exp.ok()) std::abort();
    for (size_t r = 0; r < d.uRecords; ++r) (void)(*exp)->exportRecord(d.aRows[r % kDistinctRows], int64_t(r + 1), false);
    (void)(*exp)->close();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * (d.sBytes.size() - d.uHeaderBytes)));
  state.SetItemsProcessed(int64_t(state.iterations() * d.uRecords));
}

BENCHMARK(BM_MemchrLineSplit)->ArgName("quoted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMemchr)->ArgName("quoted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->ArgName("quoted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->ArgName("quoted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrelda
