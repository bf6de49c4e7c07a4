// Batch benchmark: one batch INSERT of many rows of 10 mixed bind values
// (INTEGER, BIGINT, NUMBER text, FLOAT, VARCHAR, CHAR text, DATE, TIMESTAMP,
// VARBYTE and a NULL) through goCreateRows / goCloseRows against the bench
// peer (bench/batch_peer.py), which counts the rows of every segment and
// answers at once: rows per second and the client's CPU nanoseconds per row
// (getrusage). Beside it, in the same run, libpq's COPY FROM STDIN of the
// same rows (text format) into a local PostgreSQL. Neither figure includes
// building the input (the bind buffer, the COPY text). Run by
// bench/run_batch_bench.sh.
//
//   batch_bench --params JSON --rows N [--per-call N] [--pg CONNINFO]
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
using bench::reportRows;

// The values of row n, shared by both clients.
struct RowText {
  std::string a, b, d, e;
};
RowText rowText(uint64_t n) {
  return {std::to_string(int32_t(n)), std::to_string(int64_t(n) * 1000003), std::to_string(double(n) / 7.0),
          "customer " + std::to_string(n)};
}
constexpr const char* kNumber = "12345.67";
constexpr const char* kChar = "abcdefghij";
constexpr const char* kDate = "2024-02-29";
constexpr const char* kTimestamp = "2024-01-02 03:04:05.123456";
constexpr const char* kBytes = "\x01\x02\x03\x04\x05\x06\x07\x08";

// The bind buffer of many rows (big-endian), built once.
class BindRows {
 public:
  void add(uint64_t n) {
    i32(int32_t(n));
    i64(int64_t(n) * 1000003);
    text('M', kNumber);
    f64(double(n) / 7.0);
    text('S', "customer " + std::to_string(n));
    text('S', kChar);
    text('U', kDate);
    text('X', kTimestamp);
    text('B', std::string_view(kBytes, 8));
    letter('N');
    letter('Z');
  }
  void end() { letter('Z'); }
  void clear() { m_aby.clear(); }
  const std::vector<uint8_t>& bytes() const { return m_aby; }

 private:
  void i32(int32_t n) { letter('I'), be(uint32_t(n), 4); }
  void i64(int64_t n) { letter('L'), be(uint64_t(n), 8); }
  void f64(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    letter('D'), be(u, 8);
  }
  void text(char c, std::string_view s) {
    letter(c), be(s.size(), 8);
    m_aby.insert(m_aby.end(), s.begin(), s.end());
  }
  void letter(char c) { m_aby.push_back(uint8_t(c)); }
  void be(uint64_t u, int n) {
    for (int i = n - 1; i >= 0; --i) m_aby.push_back(uint8_t(u >> (8 * i)));
  }
  std::vector<uint8_t> m_aby;
};

constexpr const char* kInsert = "INSERT INTO BENCH_BATCH VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

int main(int argc, char** argv) {
  std::string sParams, sPg;
  uint64_t uRows = 1000000;
  uint64_t uPerCall = 0;  // 0: all rows in one call
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--params") sParams = argv[i + 1];
    else if (a == "--rows") uRows = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--per-call") uPerCall = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--pg") sPg = argv[i + 1];
  }
  if (sParams.empty() || uRows < 2) fail("usage", "batch_bench --params JSON --rows N [--per-call N] [--pg CONNINFO]");
  if (uPerCall == 0 || uPerCall > uRows) uPerCall = uRows;

  char* pcError = nullptr;
  uint64_t uConn = 0;
  goCreateConnection(0, "1.0.0-test", sParams.c_str(), &pcError, &uConn);
  if (pcError) fail("connect", pcError);

  // The input of every call, built before the clock starts.
  std::vector<BindRows> aCalls;
  for (uint64_t n = 0; n < uRows; n += uPerCall) {
    BindRows& b = aCalls.emplace_back();
    for (uint64_t k = n; k < std::min(uRows, n + uPerCall); ++k) b.add(k);
    b.end();
  }
  {
    Meter m;
    for (const BindRows& b : aCalls) {
      uint64_t uRowsHandle = 0;
      goCreateRows(0, uConn, kInsert, b.bytes().size(), b.bytes().data(), &pcError, &uRowsHandle);
      if (pcError) fail("create rows", pcError);
      goCloseRows(0, uRowsHandle, &pcError);
      if (pcError) fail("close rows", pcError);
    }
    const std::string sName = "ostrelda batch goCreateRows, " + std::to_string(uPerCall) + " rows a call";
    reportRows(sName.c_str(), uRows, m.done());
  }
  aCalls.clear();
  goCloseConnection(0, uConn, &pcError);

#ifdef OSTRELDA_BENCH_LIBPQ
  if (!sPg.empty()) {
    PGconn* pg = PQconnectdb(sPg.c_str());
    if (PQstatus(pg) != CONNECTION_OK) fail("PQconnectdb", PQerrorMessage(pg));
    PQclear(PQexec(pg, "CREATE TABLE bench_batch (a INTEGER, b BIGINT, c DECIMAL(18,2), d FLOAT8, e VARCHAR(40), "
                       "f CHAR(10), g DATE, h TIMESTAMP(6), i BYTEA, j VARCHAR(40))"));
    std::string sCopy;
    for (uint64_t n = 0; n < uRows; ++n) {
      const RowText t = rowText(n);
      sCopy += t.a + '\t' + t.b + '\t' + kNumber + '\t' + t.d + '\t' + t.e + '\t' + kChar + '\t' + kDate + '\t' +
               kTimestamp + "\t\\\\x0102030405060708\t\\N\n";
    }
    Meter m;
    PGresult* r = PQexec(pg, "COPY bench_batch FROM STDIN");
    if (PQresultStatus(r) != PGRES_COPY_IN) fail("COPY", PQerrorMessage(pg));
    PQclear(r);
    constexpr size_t kChunk = size_t(1) << 20;
    for (size_t i = 0; i < sCopy.size(); i += kChunk) {
      const size_t n = std::min(kChunk, sCopy.size() - i);
      if (PQputCopyData(pg, sCopy.data() + i, int(n)) != 1) fail("PQputCopyData", PQerrorMessage(pg));
    }
    if (PQputCopyEnd(pg, nullptr) != 1) fail("PQputCopyEnd", PQerrorMessage(pg));
    r = PQgetResult(pg);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) fail("COPY end", PQerrorMessage(pg));
    const uint64_t uCopied = std::strtoull(PQcmdTuples(r), nullptr, 10);
    PQclear(r);
    reportRows("libpq COPY FROM STDIN (text), same rows", uCopied, m.done());
    if (uCopied != uRows) fail("COPY", "row count differs");
    PQfinish(pg);
  }
#endif
  return 0;
}
