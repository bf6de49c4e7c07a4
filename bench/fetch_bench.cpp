// Fetch benchmark: rows per second and the client's CPU nanoseconds per row
// (getrusage) of a 10-column mixed result set (INTEGER, BIGINT,
// DECIMAL(18,2), FLOAT, VARCHAR(40), CHAR(10), DATE, TIMESTAMP(6) and two
// NULL columns), fetched through the exported calls from a bench peer that
// replays prebuilt messages (bench/fetch_peer.py); beside it, in the same
// run, libpq fetching the same shape from a local PostgreSQL: text results
// read with PQgetvalue (whole result, and single-row mode) and binary
// results in single-row mode. Run by bench/run_fetch_bench.sh.
//
//   fetch_bench --params JSON --rows N [--batch K] [--pg CONNINFO] [--pg-rows M] [--threads T]
// (M, the rows read through libpq, defaults to N.) max_rss_mb of the first
// line is the client's resident memory after the Ostrelda fetch alone. With
// --threads T (4 unless given; 0: none), the same fetches again with T
// threads sharing one rows handle, each calling until the end of the data:
// the CPU per row of the whole process, locks taken in turn included.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchUsage.h"
#include "ostrelda.h"

#ifdef OSTRELDA_BENCH_LIBPQ
#include <libpq-fe.h>
#endif

namespace {

using bench::fail;
using bench::Meter;
using bench::reportRows;

// The rows of a batch buffer, walked item by item as a caller reads them
// (big-endian; each row ends in 'Z', the batch in one more 'Z').
uint64_t countRows(const uint8_t* p, size_t n) {
  const uint8_t* const pEnd = p + n;
  uint64_t uRows = 0;
  bool bRowStart = true;
  while (p < pEnd) {
    const uint8_t c = *p++;
    switch (c) {
      case 'Z':
        if (bRowStart) return uRows;
        ++uRows;
        bRowStart = true;
        continue;
      case 'N': case 'T': case 'F': break;
      case 'I': p += 4; break;
      case 'D': case 'L': p += 8; break;
      default: {
        uint64_t u = 0;
        for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
        p += 8 + u;
      }
    }
    bRowStart = false;
  }
  return uRows;
}

// The rows of a rows handle through jsgoFetchRow in batches (the general
// family's goFetchRow when nBatch is 1) until the end of the data; counts
// the rows by their terminators without decoding them.
uint64_t fetchRows(uint64_t uRowsHandle, int64_t nBatch) {
  char* pcError = nullptr;
  uint64_t uFetched = 0;
  for (;;) {
    char* pc = nullptr;
    if (nBatch == 1) {
      int32_t n = 0;
      goFetchRow(0, uRowsHandle, &pcError, &n, &pc);
      if (pcError) fail("fetch", pcError);
      if (pc == nullptr) break;
      ++uFetched;
    } else {
      int64_t n = 0;
      jsgoFetchRow(0, uRowsHandle, &pcError, &n, &pc, nBatch);
      if (pcError) fail("fetch", pcError);
      if (pc == nullptr) break;
      const uint64_t uBatch = countRows(reinterpret_cast<const uint8_t*>(pc), size_t(n));
      goFreePointer(0, pc);
      if (uBatch == 0) break;
      uFetched += uBatch;
      continue;
    }
    goFreePointer(0, pc);
  }
  return uFetched;
}

// The rows of the bench request, fetched by nThreads threads at once from
// its one rows handle, as fetchRows fetches them.
uint64_t fetchOstrelda(uint64_t uConn, uint64_t uRows, int64_t nBatch, int nThreads = 1) {
  const std::string sRequest = "SELECT * FROM bench /* BENCH_FETCH " + std::to_string(uRows) + " */";
  char* pcError = nullptr;
  uint64_t uRowsHandle = 0;
  jsgoCreateRows(0, uConn, sRequest.c_str(), 1, "Z", &pcError, &uRowsHandle);
  if (pcError) fail("create rows", pcError);
  std::atomic<uint64_t> uFetched{0};
  std::vector<std::thread> threads;
  for (int i = 1; i < nThreads; ++i) threads.emplace_back([&] { uFetched += fetchRows(uRowsHandle, nBatch); });
  uFetched += fetchRows(uRowsHandle, nBatch);
  for (std::thread& t : threads) t.join();
  goCloseRows(0, uRowsHandle, &pcError);
  if (pcError) fail("close rows", pcError);
  return uFetched;
}

#ifdef OSTRELDA_BENCH_LIBPQ
// Touches every value as a caller would: its length and first byte.
inline uint64_t touchRow(const PGresult* r, int iRow, int nColumns) {
  uint64_t u = 0;
  for (int i = 0; i < nColumns; ++i) {
    if (PQgetisnull(r, iRow, i)) continue;
    const char* pc = PQgetvalue(r, iRow, i);
    u += uint64_t(PQgetlength(r, iRow, i)) + uint8_t(pc[0]);
  }
  return u;
}

uint64_t pgWhole(PGconn* pg, const char* sQuery, uint64_t& uSink) {
  PGresult* r = PQexec(pg, sQuery);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) fail("PQexec", PQerrorMessage(pg));
  const int nRows = PQntuples(r), nColumns = PQnfields(r);
  for (int i = 0; i < nRows; ++i) uSink += touchRow(r, i, nColumns);
  PQclear(r);
  return uint64_t(nRows);
}

uint64_t pgSingleRow(PGconn* pg, const char* sQuery, bool bBinary, uint64_t& uSink) {
  if (!PQsendQueryParams(pg, sQuery, 0, nullptr, nullptr, nullptr, nullptr, bBinary ? 1 : 0)) {
    fail("PQsendQueryParams", PQerrorMessage(pg));
  }
  if (!PQsetSingleRowMode(pg)) fail("PQsetSingleRowMode", PQerrorMessage(pg));
  uint64_t uRows = 0;
  while (PGresult* r = PQgetResult(pg)) {
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_SINGLE_TUPLE) {
      uSink += touchRow(r, 0, PQnfields(r));
      ++uRows;
    } else if (st != PGRES_TUPLES_OK) {
      fail("PQgetResult", PQerrorMessage(pg));
    }
    PQclear(r);
  }
  return uRows;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::string sParams, sPg;
  uint64_t uRows = 1000000;
  int64_t nBatch = 10000;
  uint64_t uPgRows = 0;
  int nThreads = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--params") sParams = argv[i + 1];
    else if (a == "--rows") uRows = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--batch") nBatch = std::strtoll(argv[i + 1], nullptr, 10);
    else if (a == "--pg") sPg = argv[i + 1];
    else if (a == "--pg-rows") uPgRows = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--threads") nThreads = std::atoi(argv[i + 1]);
  }
  if (sParams.empty()) fail("usage", "fetch_bench --params JSON --rows N [--batch K] [--pg CONNINFO]");

  char* pcError = nullptr;
  uint64_t uConn = 0;
  goCreateConnection(0, "1.0.0-test", sParams.c_str(), &pcError, &uConn);
  if (pcError) fail("connect", pcError);
  {
    // A short warm-up grows the buffers the steady state reuses.
    fetchOstrelda(uConn, 20000, nBatch);
    Meter m;
    const uint64_t uGot = fetchOstrelda(uConn, uRows, nBatch);
    reportRows(nBatch == 1 ? "ostrelda goFetchRow (one row per call)" : "ostrelda jsgoFetchRow (batches)", uGot,
               m.done());
    if (uGot != uRows) fail("row count", std::to_string(uGot).c_str());
  }
  {
    const uint64_t uSingle = uRows / 10;
    Meter m;
    const uint64_t uGot = fetchOstrelda(uConn, uSingle, 1);
    reportRows("ostrelda goFetchRow (one row per call)", uGot, m.done());
  }
  if (nThreads > 0) {
    const std::string sThreads = std::to_string(nThreads) + " threads, one handle";
    {
      Meter m;
      const uint64_t uGot = fetchOstrelda(uConn, uRows, nBatch, nThreads);
      reportRows(("ostrelda jsgoFetchRow (batches), " + sThreads).c_str(), uGot, m.done());
      if (uGot != uRows) fail("row count", std::to_string(uGot).c_str());
    }
    {
      const uint64_t uSingle = uRows / 10;
      Meter m;
      const uint64_t uGot = fetchOstrelda(uConn, uSingle, 1, nThreads);
      reportRows(("ostrelda goFetchRow, " + sThreads).c_str(), uGot, m.done());
      if (uGot != uSingle) fail("row count", std::to_string(uGot).c_str());
    }
  }
  goCloseConnection(0, uConn, &pcError);

#ifdef OSTRELDA_BENCH_LIBPQ
  if (!sPg.empty()) {
    PGconn* pg = PQconnectdb(sPg.c_str());
    if (PQstatus(pg) != CONNECTION_OK) fail("PQconnectdb", PQerrorMessage(pg));
    const std::string sQuery = "SELECT * FROM bench LIMIT " + std::to_string(uPgRows != 0 ? uPgRows : uRows);
    uint64_t uSink = 0;
    pgSingleRow(pg, "SELECT * FROM bench LIMIT 20000", true, uSink);  // warm-up
    {
      Meter m;
      const uint64_t uGot = pgWhole(pg, sQuery.c_str(), uSink);
      reportRows("libpq text, PQexec whole result", uGot, m.done());
    }
    {
      Meter m;
      const uint64_t uGot = pgSingleRow(pg, sQuery.c_str(), false, uSink);
      reportRows("libpq text, single-row mode", uGot, m.done());
    }
    {
      Meter m;
      const uint64_t uGot = pgSingleRow(pg, sQuery.c_str(), true, uSink);
      reportRows("libpq binary, single-row mode", uGot, m.done());
    }
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(uSink));
    PQfinish(pg);
  }
#else
  if (!sPg.empty()) std::printf("libpq: not available in this build (libpq-dev was not found)\n");
#endif
  return 0;
}
