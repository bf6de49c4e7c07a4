// Bulk-load benchmark: rows of (INTEGER, VARCHAR(20), FLOAT) loaded with
// {fn ostrelda_require_brimfill} through goCreateRows with batch bind buffers
// (one execute per batch, autocommit off, one commit at the end) over the
// requested data sessions, against the local gateway in its sink mode (the
// data sessions' rows are counted, not decoded): rows per second and the
// client's CPU nanoseconds per row (getrusage; the Python gateway bounds the
// wall time, the client's CPU is the figure that decides). Beside it, in the
// same run, libpq's binary COPY FROM STDIN of the same rows into a local
// PostgreSQL. Run by bench/run_bulk_bench.sh.
//
//   bulk_bench --params JSON --rows N --batch B [--pg CONNINFO] [--warmup W]
//
// --warmup W loads W rows into a table of their own before the measured
// load, so that what a process pays once, on its first load (the first
// look-ups of the call chains the data sessions' logons report, say), is
// left out of the figure: the cost of a load in a process that loaded
// before.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "BenchUsage.h"
#include "ostrelda.h"

#ifdef OSTRELDA_BENCH_LIBPQ
#include <libpq-fe.h>
#endif

namespace {

using bench::fail;
using bench::Meter;
using bench::Usage;

void report(const char* sName, uint64_t uRows, const Usage& u) {
  std::printf("%-44s rows=%-9llu rows_per_s=%-11.0f cpu_ns_per_row=%-8.1f wall_ns_per_row=%.1f\n", sName,
              static_cast<unsigned long long>(uRows), double(uRows) / (u.dWallNs / 1e9), u.dCpuNs / double(uRows),
              u.dWallNs / double(uRows));
}

void be(std::vector<uint8_t>& out, uint64_t u, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(uint8_t(u >> (8 * i)));
}

std::string text20(uint64_t n) {
  char ac[32];
  const int k = std::snprintf(ac, sizeof ac, "name %llu", static_cast<unsigned long long>(n));
  return std::string(ac, size_t(k > 20 ? 20 : k));
}

// One batch bind buffer of uBatch rows (the caller builds it once and binds
// it for every execute).
std::vector<uint8_t> batchBuffer(uint64_t uBatch) {
  std::vector<uint8_t> aby;
  for (uint64_t n = 0; n < uBatch; ++n) {
    aby.push_back('I');
    be(aby, uint32_t(n), 4);
    const std::string s = text20(n);
    aby.push_back('S');
    be(aby, s.size(), 8);
    aby.insert(aby.end(), s.begin(), s.end());
    double d = double(n) / 7.0;
    uint64_t u;
    std::memcpy(&u, &d, 8);
    aby.push_back('D');
    be(aby, u, 8);
    aby.push_back('Z');
  }
  aby.push_back('Z');
  return aby;
}

void request(uint64_t uConn, const char* sSQL) {
  char* pcError = nullptr;
  uint64_t uRows = 0;
  goCreateRows(0, uConn, sSQL, 1, "Z", &pcError, &uRows);
  if (pcError) fail(sSQL, pcError);
  goCloseRows(0, uRows, &pcError);
  if (pcError) fail("close rows", pcError);
}

// One execute of the bulk load of table sTable with the rows of aby.
void load(uint64_t uConn, const char* sTable, const std::vector<uint8_t>& aby) {
  const std::string sSQL = std::string("{fn ostrelda_require_brimfill}INSERT INTO ") + sTable + " VALUES (?, ?, ?)";
  char* pcErr = nullptr;
  uint64_t uHandle = 0;
  goCreateRows(0, uConn, sSQL.c_str(), aby.size(), aby.data(), &pcErr, &uHandle);
  if (pcErr) fail("bulk load", pcErr);
  goCloseRows(0, uHandle, &pcErr);
  if (pcErr) fail("close rows", pcErr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string sParams, sPg;
  uint64_t uRows = 10000000, uBatch = 100000, uWarmup = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--params") sParams = argv[i + 1];
    else if (a == "--rows") uRows = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--batch") uBatch = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--pg") sPg = argv[i + 1];
    else if (a == "--warmup") uWarmup = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (sParams.empty() || uBatch == 0) {
    fail("usage", "bulk_bench --params JSON --rows N --batch B [--pg CONNINFO] [--warmup W]");
  }
  uRows = (uRows + uBatch - 1) / uBatch * uBatch;

  char* pcError = nullptr;
  uint64_t uConn = 0;
  goCreateConnection(0, "1.0.0-test", sParams.c_str(), &pcError, &uConn);
  if (pcError) fail("connect", pcError);
  request(uConn, "CREATE TABLE bench (a INTEGER, b VARCHAR(20), c FLOAT)");
  if (uWarmup != 0) request(uConn, "CREATE TABLE bench_warmup (a INTEGER, b VARCHAR(20), c FLOAT)");
  const std::vector<uint8_t> aby = batchBuffer(uBatch);
  request(uConn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}");
  if (uWarmup != 0) {
    load(uConn, "bench_warmup", batchBuffer(uWarmup));
    request(uConn, "{fn ostrelda_commit}");
  }
  uint64_t uLoaded = 0;
  {
    Meter m;
    for (uint64_t n = 0; n < uRows; n += uBatch) {
      load(uConn, "bench", aby);
      uLoaded += uBatch;
    }
    request(uConn, "{fn ostrelda_commit}");
    report(uWarmup != 0 ? "ostrelda BrimFill, batch bind buffers, warm" : "ostrelda BrimFill, batch bind buffers",
           uLoaded, m.done());
  }
  request(uConn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_on}");
  goCloseConnection(0, uConn, &pcError);

#ifdef OSTRELDA_BENCH_LIBPQ
  if (!sPg.empty()) {
    PGconn* pg = PQconnectdb(sPg.c_str());
    if (PQstatus(pg) != CONNECTION_OK) fail("PQconnectdb", PQerrorMessage(pg));
    PQclear(PQexec(pg, "CREATE UNLOGGED TABLE bench (a INTEGER, b VARCHAR(20), c FLOAT8)"));
    Meter m;
    PGresult* r = PQexec(pg, "COPY bench FROM STDIN (FORMAT binary)");
    if (PQresultStatus(r) != PGRES_COPY_IN) fail("COPY", PQerrorMessage(pg));
    PQclear(r);
    std::vector<uint8_t> buf;
    static const uint8_t kHeader[] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', 0xFF, '\r', '\n', 0, 0, 0, 0, 0, 0, 0, 0, 0};
    buf.insert(buf.end(), kHeader, kHeader + sizeof kHeader);
    for (uint64_t n = 0; n < uRows; ++n) {
      const uint64_t k = n % uBatch;
      be(buf, 3, 2);
      be(buf, 4, 4);
      be(buf, uint32_t(k), 4);
      const std::string s = text20(k);
      be(buf, s.size(), 4);
      buf.insert(buf.end(), s.begin(), s.end());
      double d = double(k) / 7.0;
      uint64_t u;
      std::memcpy(&u, &d, 8);
      be(buf, 8, 4);
      be(buf, u, 8);
      if (buf.size() >= 1 << 20) {
        if (PQputCopyData(pg, reinterpret_cast<const char*>(buf.data()), int(buf.size())) != 1) {
          fail("PQputCopyData", PQerrorMessage(pg));
        }
        buf.clear();
      }
    }
    be(buf, 0xFFFF, 2);
    if (PQputCopyData(pg, reinterpret_cast<const char*>(buf.data()), int(buf.size())) != 1 ||
        PQputCopyEnd(pg, nullptr) != 1) {
      fail("PQputCopyEnd", PQerrorMessage(pg));
    }
    r = PQgetResult(pg);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) fail("COPY result", PQerrorMessage(pg));
    PQclear(r);
    report("libpq COPY FROM STDIN (binary)", uRows, m.done());
    PQfinish(pg);
  }
#else
  if (!sPg.empty()) std::printf("libpq: not available in this build (libpq-dev was not found)\n");
#endif
  return 0;
}
