// Bind benchmark: one-row INSERTs with 10 mixed bind values (INTEGER,
// BIGINT, DECIMAL text, FLOAT, VARCHAR, CHAR, DATE, TIMESTAMP, VARBYTE and a
// NULL) through goCreateRows / goCloseRows against the local gateway:
// requests per second and the client's CPU nanoseconds per request
// (getrusage; the Python gateway bounds the wall time, the client's CPU is
// the figure that decides). Beside it, in the same run, libpq's PQexecParams
// with the same 10 values against a local PostgreSQL. Run by
// bench/run_bind_bench.sh.
//
//   bind_bench --params JSON --requests N [--pg CONNINFO]
#include <sys/resource.h>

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

// Turns the Meter's nanosecond totals into per-request microseconds. For example, 2000 requests
// over 1e9 wall ns print 2000 requests_per_s and 500.0 us per request.
void report(const char* sName, uint64_t uRequests, const Usage& u) {
  std::printf("%-40s requests=%-8llu requests_per_s=%-10.0f cpu_us_per_request=%-8.1f wall_us_per_request=%.1f\n",
              sName, static_cast<unsigned long long>(uRequests), double(uRequests) / (u.dWallNs / 1e9),
              u.dCpuNs / double(uRequests) / 1e3, u.dWallNs / double(uRequests) / 1e3);
}

// The bind buffer of one row (big-endian), rebuilt per request as a caller does.
class BindRow {
 public:
  // clear keeps the vector's capacity, so each rebuild after the first reuses its storage.
  void reset() { m_aby.clear(); }
  // Each value is a type letter followed by its bytes, most significant first. For example, i32(1)
  // appends 'I' 00 00 00 01.
  void i32(int32_t n) { letter('I'), be(uint32_t(n), 4); }
  void i64(int64_t n) { letter('L'), be(uint64_t(n), 8); }
  // The double's bit pattern is copied whole with memcpy, so the value is sent without any text
  // conversion.
  void f64(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    letter('D'), be(u, 8);
  }
  // Text-like values carry an 8-byte big-endian length ahead of their bytes. For example, "abc"
  // becomes the letter, seven zero bytes, 03, then abc.
  void text(char c, std::string_view s) {
    letter(c), be(s.size(), 8);
    m_aby.insert(m_aby.end(), s.begin(), s.end());
  }
  void null() { letter('N'); }
  // The first Z closes the row and the second closes the buffer, which is why a lone "Z" at the
  // CREATE TABLE call binds no row.
  void end() { letter('Z'), letter('Z'); }
  const std::vector<uint8_t>& bytes() const { return m_aby; }

 private:
  void letter(char c) { m_aby.push_back(uint8_t(c)); }
  // With n of 4, only the low four bytes are written, so a negative int32 cast to uint32 keeps its
  // two's-complement bytes.
  void be(uint64_t u, int n) {
    for (int i = n - 1; i >= 0; --i) m_aby.push_back(uint8_t(u >> (8 * i)));
  }
  std::vector<uint8_t> m_aby;
};

constexpr const char* kInsert = "INSERT INTO bench VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Rows are numbered from uFirst, so the timed run's values follow the warm-up's. Any error ends
// the process through fail.
void insertOstrelda(uint64_t uConn, uint64_t uRequests, uint64_t uFirst) {
  BindRow row;
  for (uint64_t n = uFirst; n < uFirst + uRequests; ++n) {
    row.reset();
    row.i32(int32_t(n));
    row.i64(int64_t(n) * 1000003);
    row.text('M', "12345.67");
    row.f64(double(n) / 7.0);
    row.text('S', "customer name number of the list");
    row.text('S', "abcdefghij");
    row.text('U', "2024-02-29");
    row.text('X', "2024-01-02 03:04:05.123456");
    row.text('B', "\x01\x02\x03\x04\x05\x06\x07\x08");
    row.null();
    row.end();
    char* pcError = nullptr;
    uint64_t uRowsHandle = 0;
    // pcError is checked before the handle is used, and the rows handle is closed at once, so each
    // request is a full create-and-close round trip.
    goCreateRows(0, uConn, kInsert, row.bytes().size(), row.bytes().data(), &pcError, &uRowsHandle);
    if (pcError) fail("create rows", pcError);
    goCloseRows(0, uRowsHandle, &pcError);
    if (pcError) fail("close rows", pcError);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string sParams, sPg;
  uint64_t uRequests = 2000;
  // Arguments are read in pairs. An unknown flag and its value are skipped, and a last flag
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--params") sParams = argv[i + 1];
    else if (a == "--requests") uRequests = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--pg") sPg = argv[i + 1];
  }
  if (sParams.empty()) fail("usage", "bind_bench --params JSON --requests N [--pg CONNINFO]");

  char* pcError = nullptr;
  uint64_t uConn = 0;
  // uConn is used only when pcError stays null after the call.
  goCreateConnection(0, "1.0.0-test", sParams.c_str(), &pcError, &uConn);
  if (pcError) fail("connect", pcError);
  char* pcIgnored = nullptr;
  uint64_t uRows = 0;
  // A one-byte buffer holding only "Z" runs the statement with no bound row.
  goCreateRows(0, uConn,
               "CREATE TABLE bench (a INTEGER, b BIGINT, c DECIMAL(18,2), d FLOAT, e VARCHAR(40), f CHAR(10), "
               "g DATE, h TIMESTAMP(6), i VARBYTE(10), j VARCHAR(40))",
               1, "Z", &pcIgnored, &uRows);
  if (pcIgnored) fail("create table", pcIgnored);
  goCloseRows(0, uRows, &pcIgnored);
  // The warm-up's 100 requests fall outside the Meter, so the one-time costs of the first requests
  // are left out of the figure.
  insertOstrelda(uConn, 100, 0);  // warm-up
  {
    Meter m;
    insertOstrelda(uConn, uRequests, 100);
    report("ostrelda goCreateRows, 10 binds", uRequests, m.done());
  }
  goCloseConnection(0, uConn, &pcError);

#ifdef OSTRELDA_BENCH_LIBPQ
  if (!sPg.empty()) {
    PGconn* pg = PQconnectdb(sPg.c_str());
    if (PQstatus(pg) != CONNECTION_OK) fail("PQconnectdb", PQerrorMessage(pg));
    PQclear(PQexec(pg, "CREATE TABLE bench (a INTEGER, b BIGINT, c DECIMAL(18,2), d FLOAT8, e VARCHAR(40), "
                       "f CHAR(10), g DATE, h TIMESTAMP(6), i BYTEA, j VARCHAR(40))"));
    const char* sInsert = "INSERT INTO bench VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";
    // The same values go as text parameters. VARBYTE is sent in bytea hex form, and the null
    // pointer makes the tenth parameter NULL.
    auto run = [&](uint64_t uFirst, uint64_t uCount) {
      for (uint64_t n = uFirst; n < uFirst + uCount; ++n) {
        const std::string a = std::to_string(n), b = std::to_string(n * 1000003), d = std::to_string(double(n) / 7.0);
        const char* values[10] = {a.c_str(), b.c_str(), "12345.67", d.c_str(), "customer name number of the list",
                                  "abcdefghij", "2024-02-29", "2024-01-02 03:04:05.123456", "\\x0102030405060708",
                                  nullptr};
        PGresult* r = PQexecParams(pg, sInsert, 10, nullptr, values, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_COMMAND_OK) fail("PQexecParams", PQerrorMessage(pg));
        PQclear(r);
      }
    };
    // This mirrors the driver run: 100 untimed rows first, then the measured ones numbered from
    // 100.
    run(0, 100);
    Meter m;
    run(100, uRequests);
    report("libpq PQexecParams, 10 params", uRequests, m.done());
    PQfinish(pg);
  }
#else
  // The flag is accepted but only reported when libpq was not compiled in, so the driver figure
  // still prints.
  if (!sPg.empty()) std::printf("libpq: not available in this build (libpq-dev was not found)\n");
#endif
  return 0;
}
