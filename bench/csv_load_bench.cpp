// CSV-fed bulk-load benchmark: one file of rows (INTEGER, VARCHAR(20),
// FLOAT) as text, loaded with {fn ostrelda_require_brimfill}
// {fn ostrelda_read_csv(FILE)} in one goCreateRows call over the requested
// data sessions against the local gateway in its sink mode (the data
// sessions' rows are counted, not decoded): the file's megabytes per second
// of the client's CPU (getrusage; the Python gateway bounds the wall time)
// and of wall time. Beside it, in the same run, libpq's COPY FROM STDIN
// (FORMAT csv) of the same file into a local PostgreSQL, its bytes read and
// sent by the client. The file is read once before either is timed, so both
// find it in the page cache. Run by bench/run_csv_load_bench.sh.
//
//   csv_load_bench --params JSON --rows N --file PATH [--pg CONNINFO]
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

void report(const char* sName, uint64_t uBytes, uint64_t uRows, const Usage& u) {
  const double dMB = double(uBytes) / 1e6;
  std::printf("%-48s MB=%-8.1f cpu_MB_per_s=%-9.1f wall_MB_per_s=%-9.1f cpu_ns_per_row=%-8.1f max_rss_mb=%.1f\n",
              sName, dMB, dMB / (u.dCpuNs / 1e9), dMB / (u.dWallNs / 1e9), u.dCpuNs / double(uRows),
              double(bench::maxRssKb()) / 1024);
}

// Writes the file: a header and uRows records of an integer, a short text
// and a float; returns its size.
uint64_t writeFile(const std::string& sPath, uint64_t uRows) {
  FILE* f = std::fopen(sPath.c_str(), "w");
  if (f == nullptr) fail("open", sPath.c_str());
  std::fputs("a,b,c\n", f);
  for (uint64_t n = 0; n < uRows; ++n) {
    std::fprintf(f, "%llu,name %llu,%.17g\n", static_cast<unsigned long long>(n), static_cast<unsigned long long>(n),
                 double(n) / 7.0);
  }
  const long nSize = std::ftell(f);
  if (std::fclose(f) != 0 || nSize <= 0) fail("write", sPath.c_str());
  return uint64_t(nSize);
}

// Reads the file whole in pieces, handing each to sink.
template <class Sink>
void readFile(const std::string& sPath, Sink sink) {
  const int fd = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open", sPath.c_str());
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) fail("read", sPath.c_str());
    if (n == 0) break;
    sink(buf.data(), size_t(n));
  }
  ::close(fd);
}

void request(uint64_t uConn, const std::string& sSQL) {
  char* pcError = nullptr;
  uint64_t uRows = 0;
  goCreateRows(0, uConn, sSQL.c_str(), 1, "Z", &pcError, &uRows);
  if (pcError) fail(sSQL.c_str(), pcError);
  goCloseRows(0, uRows, &pcError);
  if (pcError) fail("close rows", pcError);
}

}  // namespace

int main(int argc, char** argv) {
  std::string sParams, sPg, sFile;
  uint64_t uRows = 2000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--params") sParams = argv[i + 1];
    else if (a == "--rows") uRows = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--file") sFile = argv[i + 1];
    else if (a == "--pg") sPg = argv[i + 1];
  }
  if (sParams.empty() || sFile.empty() || uRows == 0) {
    fail("usage", "csv_load_bench --params JSON --rows N --file PATH [--pg CONNINFO]");
  }
  const uint64_t uBytes = writeFile(sFile, uRows);
  uint64_t uWarm = 0;
  readFile(sFile, [&](const char*, size_t n) { uWarm += n; });
  if (uWarm != uBytes) fail("read", "the file changed size");

  char* pcError = nullptr;
  uint64_t uConn = 0;
  goCreateConnection(0, "1.0.0-test", sParams.c_str(), &pcError, &uConn);
  if (pcError) fail("connect", pcError);
  request(uConn, "CREATE TABLE bench (a INTEGER, b VARCHAR(20), c FLOAT)");
  // One small load first, untimed: the process's first error with a call
  // chain (a DROP of an error table that is not there, every load starts
  // with two) reads the library's debug information once.
  request(uConn, "CREATE TABLE warm (a INTEGER, b VARCHAR(20), c FLOAT)");
  const std::string sWarm = sFile + ".warm";
  writeFile(sWarm, 10);
  request(uConn, "{fn ostrelda_require_brimfill}{fn ostrelda_read_csv(" + sWarm + ")}INSERT INTO warm VALUES (?, ?, ?)");
  {
    // Autocommit: the one execute reads the whole file and ends the load.
    Meter m;
    request(uConn, "{fn ostrelda_require_brimfill}{fn ostrelda_read_csv(" + sFile +
                       ")}INSERT INTO bench VALUES (?, ?, ?)");
    report("ostrelda BrimFill from a CSV file", uBytes, uRows, m.done());
  }
  goCloseConnection(0, uConn, &pcError);

#ifdef OSTRELDA_BENCH_LIBPQ
  if (!sPg.empty()) {
    PGconn* pg = PQconnectdb(sPg.c_str());
    if (PQstatus(pg) != CONNECTION_OK) fail("PQconnectdb", PQerrorMessage(pg));
    PQclear(PQexec(pg, "CREATE UNLOGGED TABLE bench (a INTEGER, b VARCHAR(20), c FLOAT8)"));
    Meter m;
    PGresult* r = PQexec(pg, "COPY bench FROM STDIN (FORMAT csv, HEADER true)");
    if (PQresultStatus(r) != PGRES_COPY_IN) fail("COPY", PQerrorMessage(pg));
    PQclear(r);
    readFile(sFile, [&](const char* p, size_t n) {
      if (PQputCopyData(pg, p, int(n)) != 1) fail("PQputCopyData", PQerrorMessage(pg));
    });
    if (PQputCopyEnd(pg, nullptr) != 1) fail("PQputCopyEnd", PQerrorMessage(pg));
    r = PQgetResult(pg);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) fail("COPY result", PQerrorMessage(pg));
    PQclear(r);
    report("libpq COPY FROM STDIN (FORMAT csv)", uBytes, uRows, m.done());
    PQfinish(pg);
  }
#else
  if (!sPg.empty()) std::printf("libpq: not available in this build (libpq-dev was not found)\n");
#endif
  return 0;
}
