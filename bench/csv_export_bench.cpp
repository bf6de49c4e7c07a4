// CSV export benchmark: MB of CSV written per second of the client's CPU
// (getrusage) when a 10-column mixed result set (the shape of fetch_bench)
// is exported with {fn ostrelda_write_csv(FILE)} through the exported calls,
// from a bench peer that replays prebuilt messages (bench/fetch_peer.py).
// Beside it, in the same run: memcpy of the same bytes through a 64 KB
// buffer, and libpq's COPY ... TO STDOUT (FORMAT csv) of the same shape from
// a local PostgreSQL (the bytes received through PQgetCopyData, written to a
// file the same way). Run by bench/run_csv_export_bench.sh.
//
// The export's window in CLOCK_MONOTONIC seconds goes to stderr, for a
// profile of that section alone:
//   perf record -k mono ...; perf report --time START,END
//
//   csv_export_bench --params JSON --rows N --dir DIR [--pg CONNINFO] [--pg-rows M]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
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

void report(const char* sName, uint64_t uBytes, uint64_t uRows, const Usage& u) {
  const double dMB = double(uBytes) / 1e6;
  std::printf("%-46s bytes=%-11llu MB_per_cpu_s=%-9.1f MB_per_wall_s=%-9.1f cpu_ns_per_row=%.1f\n", sName,
              static_cast<unsigned long long>(uBytes), dMB / (u.dCpuNs / 1e9), dMB / (u.dWallNs / 1e9),
              uRows != 0 ? u.dCpuNs / double(uRows) : 0.0);
}

double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The process's page faults so far (fresh memory costs one per page).
long minorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

uint64_t fileSize(const std::string& sPath) {
  struct stat st {};
  if (stat(sPath.c_str(), &st) != 0) fail("stat", sPath.c_str());
  return uint64_t(st.st_size);
}

// The bench request exported to sPath; the file's size.
uint64_t exportOstrelda(uint64_t uConn, uint64_t uRows, const std::string& sPath) {
  const std::string sRequest =
      "{fn ostrelda_write_csv(" + sPath + ")}SELECT * FROM bench /* BENCH_FETCH " + std::to_string(uRows) + " */";
  char* pcError = nullptr;
  uint64_t uRowsHandle = 0;
  jsgoCreateRows(0, uConn, sRequest.c_str(), 1, "Z", &pcError, &uRowsHandle);
  if (pcError) fail("create rows", pcError);
  goCloseRows(0, uRowsHandle, &pcError);
  if (pcError) fail("close rows", pcError);
  return fileSize(sPath);
}

// The file's bytes copied through a 64 KB buffer, as a writer's buffer copy
// would; the bytes copied.
uint64_t memcpyReference(const std::vector<char>& abyData, uint64_t& uSink) {
  static char acBuffer[64 << 10];
  for (size_t u = 0; u < abyData.size(); u += sizeof acBuffer) {
    const size_t n = std::min(sizeof acBuffer, abyData.size() - u);
    std::memcpy(acBuffer, abyData.data() + u, n);
    uSink += uint8_t(acBuffer[n / 2]);
    asm volatile("" : : "r"(acBuffer) : "memory");
  }
  return abyData.size();
}

std::vector<char> readFile(const std::string& sPath) {
  std::vector<char> aby(fileSize(sPath));
  const int fd = open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open", sPath.c_str());
  size_t u = 0;
  while (u < aby.size()) {
    const ssize_t n = read(fd, aby.data() + u, aby.size() - u);
    if (n <= 0) fail("read", sPath.c_str());
    u += size_t(n);
  }
  close(fd);
  return aby;
}

#ifdef OSTRELDA_BENCH_LIBPQ
// COPY TO STDOUT in CSV into a file through a 64 KB buffer; the bytes written.
uint64_t pgCopyCsv(PGconn* pg, uint64_t uRows, const std::string& sPath) {
  const std::string sQuery =
      "COPY (SELECT * FROM bench LIMIT " + std::to_string(uRows) + ") TO STDOUT (FORMAT csv, HEADER true)";
  PGresult* r = PQexec(pg, sQuery.c_str());
  if (PQresultStatus(r) != PGRES_COPY_OUT) fail("COPY", PQerrorMessage(pg));
  PQclear(r);
  const int fd = open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail("open", sPath.c_str());
  static char acBuffer[64 << 10];
  size_t uUsed = 0;
  uint64_t uBytes = 0;
  auto flush = [&] {
    if (uUsed != 0 && write(fd, acBuffer, uUsed) != ssize_t(uUsed)) fail("write", sPath.c_str());
    uUsed = 0;
  };
  for (;;) {
    char* pc = nullptr;
    const int n = PQgetCopyData(pg, &pc, 0);
    if (n == -1) break;
    if (n < 0) fail("PQgetCopyData", PQerrorMessage(pg));
    if (size_t(n) > sizeof acBuffer - uUsed) flush();
    if (size_t(n) > sizeof acBuffer) {
      if (write(fd, pc, size_t(n)) != n) fail("write", sPath.c_str());
    } else {
      std::memcpy(acBuffer + uUsed, pc, size_t(n));
      uUsed += size_t(n);
    }
    uBytes += uint64_t(n);
    PQfreemem(pc);
  }
  flush();
  close(fd);
  while (PGresult* rEnd = PQgetResult(pg)) {
    if (PQresultStatus(rEnd) != PGRES_COMMAND_OK) fail("COPY end", PQerrorMessage(pg));
    PQclear(rEnd);
  }
  return uBytes;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::string sParams, sPg, sDir;
  uint64_t uRows = 1000000, uPgRows = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--params") sParams = argv[i + 1];
    else if (a == "--rows") uRows = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--dir") sDir = argv[i + 1];
    else if (a == "--pg") sPg = argv[i + 1];
    else if (a == "--pg-rows") uPgRows = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (sParams.empty() || sDir.empty()) fail("usage", "csv_export_bench --params JSON --rows N --dir DIR [--pg CONNINFO]");
  const std::string sOut = sDir + "/ostrelda.csv";

  char* pcError = nullptr;
  uint64_t uConn = 0;
  goCreateConnection(0, "1.0.0-test", sParams.c_str(), &pcError, &uConn);
  if (pcError) fail("connect", pcError);
  exportOstrelda(uConn, 20000, sOut);  // warm-up
  uint64_t uBytes = 0;
  {
    const double dStart = monotonicSeconds();
    const long nFaults = minorFaults();
    Meter m;
    uBytes = exportOstrelda(uConn, uRows, sOut);
    const Usage u = m.done();
    std::fprintf(stderr, "export window (CLOCK_MONOTONIC): %.6f,%.6f\n", dStart, monotonicSeconds());
    report("ostrelda ostrelda_write_csv export", uBytes, uRows, u);
    std::printf("(export: %ld page faults)\n", minorFaults() - nFaults);
  }
  goCloseConnection(0, uConn, &pcError);
  {
    const std::vector<char> aby = readFile(sOut);
    uint64_t uSink = 0;
    memcpyReference(aby, uSink);  // warm-up
    Meter m;
    const uint64_t uCopied = memcpyReference(aby, uSink);
    report("memcpy of the same bytes (64 KB buffer)", uCopied, uRows, m.done());
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(uSink));
  }

#ifdef OSTRELDA_BENCH_LIBPQ
  if (!sPg.empty()) {
    PGconn* pg = PQconnectdb(sPg.c_str());
    if (PQstatus(pg) != CONNECTION_OK) fail("PQconnectdb", PQerrorMessage(pg));
    const uint64_t uPg = uPgRows != 0 ? uPgRows : uRows;
    pgCopyCsv(pg, 20000, sDir + "/pg.csv");  // warm-up
    const long nFaults = minorFaults();
    Meter m;
    const uint64_t uPgBytes = pgCopyCsv(pg, uPg, sDir + "/pg.csv");
    report("libpq COPY TO STDOUT (FORMAT csv) to a file", uPgBytes, uPg, m.done());
    std::printf("(libpq: %ld page faults)\n", minorFaults() - nFaults);
    PQfinish(pg);
  }
#else
  if (!sPg.empty()) std::printf("libpq: not available in this build (libpq-dev was not found)\n");
#endif
  return 0;
}
