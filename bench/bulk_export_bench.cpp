// Bulk export benchmark: rows of (INTEGER, VARCHAR(20), FLOAT) fetched one
// per goFetchRow call from a bulk export ({fn ostrelda_require_brimdrain})
// whose blocks the local gateway replays from one prebuilt block, and the
// client's CPU nanoseconds per row (getrusage); the start of the export
// (the logons of its sessions, the SELECT, the first round of blocks) and
// its end (END BRIMDRAIN, the logoffs) are measured apart, and added in a
// line of their own. Beside it, in the same run, libpq reading the same
// shape from a local PostgreSQL with COPY TO STDOUT in binary format, every
// field walked, and the ratios of CPU per row. Run by
// bench/run_bulk_export_bench.sh.
//
//   bulk_export_bench --params JSON --sql TEXT --rows N [--pg CONNINFO]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "BenchUsage.h"
#include "ostrelda.h"

#ifdef OSTRELDA_BENCH_LIBPQ
#include <libpq-fe.h>
#endif

namespace {

using bench::fail;
using bench::Meter;
using bench::Usage;
using bench::reportRows;

// The start of the export: the request that logs on the control and data
// sessions, begins the export, runs the SELECT and asks for the first round
// of blocks. Its cost is measured apart from the rows'.
uint64_t startExport(uint64_t uConn, const std::string& sSql) {
  char* pcError = nullptr;
  uint64_t uRowsHandle = 0;
  goCreateRows(0, uConn, sSql.c_str(), 1, "Z", &pcError, &uRowsHandle);
  if (pcError) fail("create rows", pcError);
  return uRowsHandle;
}

// The rows of the export, one goFetchRow call per row; each value's first
// byte is read as a caller would.
uint64_t fetchExport(uint64_t uRowsHandle, uint64_t& uSink) {
  char* pcError = nullptr;
  uint64_t uRows = 0;
  for (;;) {
    int32_t n = 0;
    char* pc = nullptr;
    goFetchRow(0, uRowsHandle, &pcError, &n, &pc);
    if (pcError) fail("fetch", pcError);
    if (pc == nullptr) break;
    uSink += uint8_t(pc[0]) + uint64_t(n);
    goFreePointer(0, pc);
    ++uRows;
  }
  return uRows;
}

// The end of the export: END BRIMDRAIN and the logoffs of its sessions.
void closeExport(uint64_t uRowsHandle) {
  char* pcError = nullptr;
  goCloseRows(0, uRowsHandle, &pcError);
  if (pcError) fail("close rows", pcError);
}

#ifdef OSTRELDA_BENCH_LIBPQ
uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}

// COPY ... TO STDOUT (FORMAT binary): every tuple walked field by field.
uint64_t pgCopyBinary(PGconn* pg, const char* sQuery, uint64_t& uSink) {
  PGresult* r = PQexec(pg, sQuery);
  if (PQresultStatus(r) != PGRES_COPY_OUT) fail("COPY", PQerrorMessage(pg));
  PQclear(r);
  uint64_t uRows = 0;
  bool bHeader = true;
  for (;;) {
    char* pc = nullptr;
    const int n = PQgetCopyData(pg, &pc, 0);
    if (n == -1) break;
    if (n < 0) fail("PQgetCopyData", PQerrorMessage(pg));
    const char* p = pc;
    const char* const pEnd = pc + n;
    if (bHeader) {
      p += 11 + 4;
      p += 4 + be32(p);
      bHeader = false;
    }
    while (p + 2 <= pEnd) {
      const int16_t nFields = int16_t((uint8_t(p[0]) << 8) | uint8_t(p[1]));
      p += 2;
      if (nFields < 0) break;  // trailer
      for (int i = 0; i < nFields; ++i) {
        const int32_t nLen = int32_t(be32(p));
        p += 4;
        if (nLen > 0) {
          uSink += uint8_t(p[0]);
          p += nLen;
        }
      }
      ++uRows;
    }
    PQfreemem(pc);
  }
  r = PQgetResult(pg);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) fail("COPY end", PQerrorMessage(pg));
  PQclear(r);
  while ((r = PQgetResult(pg)) != nullptr) PQclear(r);
  return uRows;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::string sParams, sSql, sPg;
  uint64_t uRows = 10000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--params") sParams = argv[i + 1];
    else if (a == "--sql") sSql = argv[i + 1];
    else if (a == "--rows") uRows = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--pg") sPg = argv[i + 1];
  }
  if (sParams.empty() || sSql.empty()) fail("usage", "bulk_export_bench --params JSON --sql TEXT --rows N [--pg C]");

  char* pcError = nullptr;
  uint64_t uConn = 0;
  goCreateConnection(0, "1.0.0-test", sParams.c_str(), &pcError, &uConn);
  if (pcError) fail("connect", pcError);
  uint64_t uSink = 0;
  Usage start, rows, end;
  {
    Meter m;
    const uint64_t uRowsHandle = startExport(uConn, sSql);
    start = m.done();
    Meter mRows;
    const uint64_t uGot = fetchExport(uRowsHandle, uSink);
    rows = mRows.done();
    Meter mEnd;
    closeExport(uRowsHandle);
    end = mEnd.done();
    if (uGot != uRows) fail("row count", std::to_string(uGot).c_str());
  }
  std::printf("%-44s cpu_ms=%-10.1f wall_ms=%.1f\n", "ostrelda bulk export start (logons, SELECT)", start.dCpuNs / 1e6,
              start.dWallNs / 1e6);
  std::printf("%-44s cpu_ms=%-10.1f wall_ms=%.1f\n", "ostrelda bulk export end (logoffs)", end.dCpuNs / 1e6,
              end.dWallNs / 1e6);
  reportRows("ostrelda bulk export, goFetchRow per row", uRows, rows);
  const Usage total{start.dCpuNs + rows.dCpuNs + end.dCpuNs, start.dWallNs + rows.dWallNs + end.dWallNs};
  reportRows("ostrelda bulk export with start and end", uRows, total);
  goCloseConnection(0, uConn, &pcError);

#ifdef OSTRELDA_BENCH_LIBPQ
  if (!sPg.empty()) {
    PGconn* pg = PQconnectdb(sPg.c_str());
    if (PQstatus(pg) != CONNECTION_OK) fail("PQconnectdb", PQerrorMessage(pg));
    const std::string sQuery = "COPY (SELECT a, b, c FROM bench LIMIT " + std::to_string(uRows) +
                               ") TO STDOUT (FORMAT binary)";
    Meter m;
    const uint64_t uGot = pgCopyBinary(pg, sQuery.c_str(), uSink);
    const Usage pq = m.done();
    reportRows("libpq COPY TO STDOUT (FORMAT binary)", uGot, pq);
    PQfinish(pg);
    if (uGot != 0 && pq.dCpuNs > 0) {
      std::printf("ratio of CPU per row, ostrelda / libpq: rows %.2f, with start and end %.2f\n",
                  (rows.dCpuNs / double(uRows)) / (pq.dCpuNs / double(uGot)),
                  (total.dCpuNs / double(uRows)) / (pq.dCpuNs / double(uGot)));
    }
  }
#endif
  std::printf("sink=%llu\n", static_cast<unsigned long long>(uSink & 1));
  return 0;
}
