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
// With --floor PORT, also the floor of the export: the least a client of
// this design does per row on the same stream. It reads, from the peer of
// bench/bulk_export_floor_peer.py, the very message the gateway's replay
// sends for each block, over the same number of TCP sessions, with the
// same receive calls (the 52-byte header, then the body in one call, as the
// library reads them) and one round of block requests (of the library's
// request size) ahead; per row it allocates a buffer of the size
// goFetchRow returns for the row, copies the row's fields into it and
// frees it. Each line also splits the CPU into user and kernel time, and
// the bytes per row on the wire are reported for the floor's stream (the
// export's) and for the COPY.
//
//   bulk_export_bench --params JSON --sql TEXT --rows N [--pg CONNINFO]
//                     [--floor PORT --floor-sessions N --floor-request-bytes N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
using bench::reportRows;

// The user and kernel parts of the CPU time of a section.
struct CpuSplit {
  double dUserNs = 0;
  double dSysNs = 0;
  static CpuSplit now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto ns = [](const timeval& tv) { return double(tv.tv_sec) * 1e9 + double(tv.tv_usec) * 1e3; };
    return {ns(ru.ru_utime), ns(ru.ru_stime)};
  }
  CpuSplit since(const CpuSplit& start) const { return {dUserNs - start.dUserNs, dSysNs - start.dSysNs}; }
};

void reportSplit(const char* sName, uint64_t uRows, const CpuSplit& c) {
  std::printf("%-44s user_ns_per_row=%-8.1f sys_ns_per_row=%.1f\n", sName, c.dUserNs / double(uRows),
              c.dSysNs / double(uRows));
}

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

// ---- the floor ----

constexpr size_t kHeaderBytes = 52;
constexpr uint16_t kRecordFlavor = 10;

[[noreturn]] void failErrno(const char* sWhat) { fail(sWhat, std::strerror(errno)); }

// Exactly aby.size() bytes, as the library's stream reads them: a receive
// that does not wait, and a wait for the socket only when nothing is there.
void recvAll(int fd, uint8_t* p, size_t n) {
  size_t nDone = 0;
  while (nDone < n) {
    const ssize_t r = ::recv(fd, p + nDone, n - nDone, MSG_DONTWAIT);
    if (r > 0) {
      nDone += size_t(r);
      continue;
    }
    if (r == 0) fail("floor", "the peer closed the connection");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) failErrno("floor recv");
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) failErrno("floor poll");
  }
}

void sendAll(int fd, const uint8_t* p, size_t n) {
  size_t nDone = 0;
  while (nDone < n) {
    const ssize_t r = ::send(fd, p + nDone, n - nDone, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      nDone += size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) failErrno("floor send");
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) failErrno("floor poll");
  }
}

int connectLoopback(int nPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) failErrno("floor socket");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(nPort));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0 && errno != EINPROGRESS) {
    failErrno("floor connect");
  }
  pollfd pfd{fd, POLLOUT, 0};
  if (::poll(&pfd, 1, 10000) != 1) fail("floor connect", "no connection");
  int nErr = 0;
  socklen_t len = sizeof nErr;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &nErr, &len);
  if (nErr != 0) fail("floor connect", std::strerror(nErr));
  return fd;
}

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// The rows of one block message: per record parcel (null bits, INTEGER,
// VARCHAR with its 2-byte length, FLOAT) a buffer of the size goFetchRow
// returns for it (a letter per value, the text's length in 8 bytes, the
// row's end letter: the fields' bytes + 10), the fields copied in, its first
// byte read, and the buffer freed.
uint64_t floorRows(const uint8_t* p, const uint8_t* pEnd, uint64_t& uSink) {
  uint64_t uRows = 0;
  while (pEnd - p >= 4) {
    const uint16_t uFlavor = be16(p);
    size_t nLength = be16(p + 2);
    size_t nHeader = 4;
    if (uFlavor & 0x8000) {  // the 8-byte header of a long parcel
      nLength = (size_t(be16(p + 4)) << 16) | be16(p + 6);
      nHeader = 8;
    }
    if (nLength < nHeader || nLength > size_t(pEnd - p)) fail("floor", "a parcel runs past its message");
    if ((uFlavor & 0x7fff) == kRecordFlavor) {
      const uint8_t* const pFields = p + nHeader + 1;  // past the null bits of three columns
      const size_t nFields = nLength - nHeader - 1;
      auto* pRow = static_cast<uint8_t*>(std::malloc(nFields + 10));
      if (pRow == nullptr) fail("floor", "out of memory");
      std::memcpy(pRow, pFields, nFields);
      uSink += pRow[0] + nFields;
      std::free(pRow);
      ++uRows;
    }
    p += nLength;
  }
  return uRows;
}

struct FloorResult {
  uint64_t uRows = 0;
  uint64_t uWireBytes = 0;
};

// uBlocks block messages over nSessions sessions, block k on session
// (k - 1) mod nSessions, in block order, one round of requests ahead.
FloorResult runFloor(int nPort, int nSessions, size_t nRequestBytes, uint64_t uBlocks, uint64_t& uSink) {
  std::vector<int> afd;
  for (int i = 0; i < nSessions; ++i) afd.push_back(connectLoopback(nPort));
  const std::vector<uint8_t> abyRequest(nRequestBytes, 0);
  std::vector<uint8_t> abyMessage(kHeaderBytes);
  FloorResult r;
  uint64_t uRequested = 0;
  for (; uRequested < uBlocks && uRequested < uint64_t(nSessions); ++uRequested) {
    sendAll(afd[uRequested], abyRequest.data(), abyRequest.size());
  }
  for (uint64_t k = 0; k < uBlocks; ++k) {
    const int fd = afd[k % uint64_t(nSessions)];
    recvAll(fd, abyMessage.data(), kHeaderBytes);
    const size_t nBody = (size_t(be16(abyMessage.data() + 3)) << 16) | be16(abyMessage.data() + 8);
    if (abyMessage.size() < kHeaderBytes + nBody) abyMessage.resize(kHeaderBytes + nBody);
    recvAll(fd, abyMessage.data() + kHeaderBytes, nBody);
    r.uWireBytes += kHeaderBytes + nBody;
    r.uRows += floorRows(abyMessage.data() + kHeaderBytes, abyMessage.data() + kHeaderBytes + nBody, uSink);
    if (uRequested < uBlocks) {
      sendAll(fd, abyRequest.data(), abyRequest.size());
      ++uRequested;
    }
  }
  for (int fd : afd) ::close(fd);
  return r;
}

#ifdef OSTRELDA_BENCH_LIBPQ
uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}

// COPY ... TO STDOUT (FORMAT binary): every tuple walked field by field.
// uWireBytes: the bytes of the CopyData messages, their 5-byte headers included.
uint64_t pgCopyBinary(PGconn* pg, const char* sQuery, uint64_t& uSink, uint64_t& uWireBytes) {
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
    uWireBytes += uint64_t(n) + 5;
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
  int nFloorPort = 0;
  int nFloorSessions = 8;
  size_t nFloorRequestBytes = 72;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--params") sParams = argv[i + 1];
    else if (a == "--sql") sSql = argv[i + 1];
    else if (a == "--rows") uRows = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--pg") sPg = argv[i + 1];
    else if (a == "--floor") nFloorPort = std::atoi(argv[i + 1]);
    else if (a == "--floor-sessions") nFloorSessions = std::atoi(argv[i + 1]);
    else if (a == "--floor-request-bytes") nFloorRequestBytes = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (sParams.empty() || sSql.empty()) fail("usage", "bulk_export_bench --params JSON --sql TEXT --rows N [--pg C]");

  char* pcError = nullptr;
  uint64_t uConn = 0;
  goCreateConnection(0, "1.0.0-test", sParams.c_str(), &pcError, &uConn);
  if (pcError) fail("connect", pcError);
  uint64_t uSink = 0;
  Usage start, rows, end;
  CpuSplit rowsSplit;
  {
    Meter m;
    const uint64_t uRowsHandle = startExport(uConn, sSql);
    start = m.done();
    Meter mRows;
    const CpuSplit c0 = CpuSplit::now();
    const uint64_t uGot = fetchExport(uRowsHandle, uSink);
    rows = mRows.done();
    rowsSplit = CpuSplit::now().since(c0);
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
  reportSplit("ostrelda bulk export, goFetchRow per row", uRows, rowsSplit);
  const Usage total{start.dCpuNs + rows.dCpuNs + end.dCpuNs, start.dWallNs + rows.dWallNs + end.dWallNs};
  reportRows("ostrelda bulk export with start and end", uRows, total);
  goCloseConnection(0, uConn, &pcError);

  Usage floor;
  uint64_t uFloorRows = 0;
  if (nFloorPort != 0) {
    const uint64_t uBlockRows = 10000;  // the replay's block, checked below by the rows counted
    const uint64_t uBlocks = (uRows + uBlockRows - 1) / uBlockRows;
    Meter m;
    const CpuSplit c0 = CpuSplit::now();
    const FloorResult r = runFloor(nFloorPort, nFloorSessions, nFloorRequestBytes, uBlocks, uSink);
    floor = m.done();
    const CpuSplit c = CpuSplit::now().since(c0);
    if (r.uRows != uRows) fail("floor row count", std::to_string(r.uRows).c_str());
    uFloorRows = r.uRows;
    reportRows("floor: same stream, malloc+copy+free per row", r.uRows, floor);
    reportSplit("floor: same stream, malloc+copy+free per row", r.uRows, c);
    std::printf("%-44s bytes_per_row=%.2f\n", "export stream on the wire (floor's count)",
                double(r.uWireBytes) / double(r.uRows));
  }

#ifdef OSTRELDA_BENCH_LIBPQ
  if (!sPg.empty()) {
    PGconn* pg = PQconnectdb(sPg.c_str());
    if (PQstatus(pg) != CONNECTION_OK) fail("PQconnectdb", PQerrorMessage(pg));
    const std::string sQuery = "COPY (SELECT a, b, c FROM bench LIMIT " + std::to_string(uRows) +
                               ") TO STDOUT (FORMAT binary)";
    Meter m;
    const CpuSplit c0 = CpuSplit::now();
    uint64_t uWireBytes = 0;
    const uint64_t uGot = pgCopyBinary(pg, sQuery.c_str(), uSink, uWireBytes);
    const Usage pq = m.done();
    const CpuSplit c = CpuSplit::now().since(c0);
    reportRows("libpq COPY TO STDOUT (FORMAT binary)", uGot, pq);
    reportSplit("libpq COPY TO STDOUT (FORMAT binary)", uGot, c);
    if (uGot != 0) {
      std::printf("%-44s bytes_per_row=%.2f\n", "COPY stream (CopyData messages)", double(uWireBytes) / double(uGot));
    }
    PQfinish(pg);
    if (uGot != 0 && pq.dCpuNs > 0 && uFloorRows != 0) {
      std::printf("ratio of CPU per row, floor / libpq: %.2f\n",
                  (floor.dCpuNs / double(uFloorRows)) / (pq.dCpuNs / double(uGot)));
    }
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
