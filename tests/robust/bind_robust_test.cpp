// The bind buffer over mutated buffers in both byte orders, directly and
// through the exported create-rows and fetch calls of the stand-in driver.
#include <gtest/gtest.h>

#include "boundary/BindBuffer.h"
#include "driver/value/OstreldaValue.h"
#include "ostrelda.h"
#include "tests/robust/Robust.h"

namespace ostrelda::robust {
namespace {

// Writes u as an 8-byte length in the chosen byte order. Little-endian takes the lowest byte first
// (shift 8*i), and big-endian the highest (shift 8*(7-i)). For example, u=2 gives 02 followed by
// seven zero bytes little-endian, and seven zero bytes then 02 big-endian.
std::string lenOf(uint64_t u, bool bLittleEndian) {
  std::string s(8, '\0');
  // The char conversion keeps only the low byte of each shifted value.
  for (int i = 0; i < 8; ++i) s[size_t(i)] = char(bLittleEndian ? u >> (8 * i) : u >> (8 * (7 - i)));
  return s;
}

// Valid buffers: every letter, several rows, a batch, the empty buffer.
std::vector<Bytes> bindSeeds(bool bLittleEndian) {
  auto len = [&](uint64_t u) { return lenOf(u, bLittleEndian); };
  // The 'L' value is seeded differently per byte order: little-endian gets a length-prefixed
  // two-character text, and big-endian gets eight raw bytes after the letter with no length.
  const std::string sLong = bLittleEndian ? "L" + len(2) + "42" : "L" + std::string("\0\0\0\0\0\0\0\x2a", 8);
  // One row with one value per letter B, D, I, L, M, N, S, U, V, W, X and Y, closed by 'Z'. Each
  // length prefix matches its text, e.g. len(10) for the ten-character date. 'N' carries no
  // payload, 'D' eight bytes and 'I' four.
  const std::string sRow = "B" + len(2) + "ab" + "D" + std::string(8, '\x40') + "I" + std::string("\0\0\0\x07", 4) +
                           sLong + "M" + len(5) + "-1.50" + "N" + "S" + len(3) + "xyz" + "U" + len(10) + "2024-01-02" +
                           "V" + len(8) + "10:11:12" + "W" + len(14) + "10:11:12+01:00" + "X" + len(19) +
                           "2024-01-02 10:11:12" + "Y" + len(25) + "2024-01-02 10:11:12-05:30" + "Z";
  // The second seed holds three rows (the middle one a lone 'N') and bytes after the final 'Z'.
  // The fourth is a buffer with no rows. Each of these must decode without error, as checked in
  // the test below.
  return {bytesOf(sRow + "Z"), bytesOf(sRow + "NZ" + sRow + "Z" + "trailing"),
          bytesOf("I" + std::string(4, '\xff') + "ZI" + std::string(4, '\x01') + "ZZ"), bytesOf("Z"),
          bytesOf("M" + len(40) + "-12345678901234567890.123456789012345678" + "ZZ")};
}

// Every decoded value has a text and a plain form.
void touchValues(const std::vector<sql::Row>& rows) {
  // Values of any other type are skipped. The results are discarded: the calls only have to return
  // on whatever the decoder produced.
  for (const sql::Row& row : rows) {
    for (const sql::Value& v : row) {
      if (const OstreldaValue* p = v.typed<OstreldaValue>()) {
        (void)p->String();
        (void)p->AsGoType();
      }
    }
  }
}

TEST(RobustBind, DecoderInBothByteOrders) {
  for (bool bLittleEndian : {false, true}) {
    SCOPED_TRACE(bLittleEndian ? "little-endian" : "big-endian");
    for (const Bytes& seed : bindSeeds(bLittleEndian)) {
      // Before mutating, each seed must decode without error in its own byte order, with log 0.
      ASSERT_FALSE(deserializeBindValues(0, seed, bLittleEndian, nullptr).err) << hexOf(seed);
    }
    withAndWithoutLogs([&](uint64_t uLog) {
      // Each byte order passes sweep its own number, 61 or 62. The budget depends on the log
      // handle.
      sweep("bind buffer", bindSeeds(bLittleEndian), budget(uLog, 1500), bLittleEndian ? 61 : 62, [&](ByteView aby) {
        DecodedBindValues d = deserializeBindValues(uLog, aby, bLittleEndian, nullptr);
        // No mutated input may leave the decoder abandoned, whether or not it reports an error.
        EXPECT_FALSE(d.bAbandoned);
        if (d.err) {
          // rfind at position 0 tests for a prefix: every decode error must begin with "Bind row
          // ".
          EXPECT_EQ(d.err.text().rfind("Bind row ", 0), 0u) << d.err.text();
          return;
        }
        // Every value takes at least its letter, every row its 'Z'.
        size_t nMin = 1;
        // The 1 is the buffer's final 'Z'; each row adds one letter per value plus its own 'Z'.
        // For example, a buffer of one row with one value needs at least 3 bytes, and "Z" alone
        // gives nMin 1.
        for (const sql::Row& row : d.rows) nMin += row.size() + 1;
        // More values or rows than that would mean the decoder produced data the bytes cannot
        // hold.
        EXPECT_LE(nMin, aby.size());
        touchValues(d.rows);
      });
    });
  }
}

// Texts handed out by the library, taken back.
std::string takeGo(char* p) {
  // The text is copied before the pointer is handed back to the library with log 0; null becomes
  // an empty string.
  std::string s = p != nullptr ? p : "";
  goFreePointer(0, p);
  return s;
}

std::string takeR(int32_t nByteCount, uint64_t uPtr) {
  // Nothing was handed out when the handle is 0 or the count is not positive, so nothing is taken
  // back.
  if (uPtr == 0 || nByteCount <= 0) return "";
  // The buffer is one byte longer than the count and zero-filled, so the string built from it
  // always finds a terminating NUL.
  std::vector<char> dest(size_t(nByteCount) + 1, '\0');
  char* pDest = dest.data();
  const uint64_t uLog = 0;
  // Every argument goes by pointer, as in the other R-family calls here; the call fills dest,
  // which is read afterwards.
  rgoFreeCharPointer(&uLog, &nByteCount, &uPtr, &pDest);
  return std::string(dest.data());
}

// Creates rows of "echo" with the buffer, fetches all of them and closes them.
void echoThroughTheBoundary(uint64_t uLog, uint64_t uConn, ByteView aby, bool bRFamily) {
  // Both families run the same query text on the same buffer. Only the argument passing and the
  // error return differ.
  uint64_t uRows = 0;
  std::string sErr;
  if (bRFamily) {
    const uint64_t uCount = aby.size();
    const char* pcText = "echo";
    int32_t nErr = -1;
    uint64_t uErr = 0;
    rgoCreateRows(&uLog, &uConn, &pcText, &uCount, aby.data(), &nErr, &uErr, &uRows);
    // The R family reports its error as a byte count and a handle rather than a char pointer.
    sErr = takeR(nErr, uErr);
  } else {
    char* pcErr = nullptr;
    goCreateRows(uLog, uConn, "echo", aby.size(), aby.data(), &pcErr, &uRows);
    sErr = takeGo(pcErr);
  }
  // Creation failed, so there is no rows handle to fetch from or close, and only bind errors are
  // acceptable.
  if (!sErr.empty()) {
    EXPECT_EQ(sErr.rfind("Bind row ", 0), 0u) << sErr;
    return;
  }
  // At most four fetches are made. The loop ends early once a fetch returns no values.
  for (int i = 0; i < 4; ++i) {
    char* pcErr = nullptr;
    char* pcValues = nullptr;
    if (bRFamily) {
      const int64_t nDesired = -1;
      int32_t nErr = -1;
      uint64_t uErr = 0;
      int64_t nRows = -7, nBytes = -7;
      rgoFetchRows(&uLog, &uRows, &nErr, &uErr, &nRows, &nDesired, &nBytes, &pcValues);
      (void)takeR(nErr, uErr);
    } else {
      int64_t nBytes = -7;
      jsgoFetchRow(uLog, uRows, &pcErr, &nBytes, &pcValues, -1);
      (void)takeGo(pcErr);
    }
    // No values means no more rows or an error; either way fetching stops.
    if (pcValues == nullptr) break;
    goFreePointer(0, pcValues);
  }
  char* pcErr = nullptr;
  // The rows are closed after however many fetches succeeded.
  goCloseRows(uLog, uRows, &pcErr);
  (void)takeGo(pcErr);
}

TEST(RobustBind, ExportedCreateRowsAndFetch) {
  char* pcErr = nullptr;
  uint64_t uConn = 0;
  // All sweeps in both families share this one connection, so it must survive every mutated input.
  goCreateConnection(0, "1.0.0-test", R"({"host":"fake-db"})", &pcErr, &uConn);
  ASSERT_EQ(pcErr, nullptr) << takeGo(pcErr);
  for (bool bRFamily : {false, true}) {
    SCOPED_TRACE(bRFamily ? "R family" : "go family");
    withAndWithoutLogs([&](uint64_t uLog) {
      // bindSeeds(bRFamily) gives the go family big-endian seeds and the R family little-endian
      // ones. The smaller budget reflects that each input runs create, fetch and close.
      sweep("create rows", bindSeeds(bRFamily), budget(uLog, 300), bRFamily ? 63 : 64,
            [&](ByteView aby) { echoThroughTheBoundary(uLog, uConn, aby, bRFamily); });
    });
  }
  goCloseConnection(0, uConn, &pcErr);
  // Closing must succeed after all the sweeps.
  EXPECT_EQ(pcErr, nullptr) << takeGo(pcErr);
}

// Callers that pass NULL where a pointer is expected, unknown handles and
// byte counts beyond the limit get an error or nothing, never a crash; a
// byte count beyond the limit is refused before a byte is read.
TEST(RobustBind, NullArgumentsUnknownHandlesAndHugeCounts) {
  char* pcErr = nullptr;
  uint64_t uConn = 0;
  goCreateConnection(0, "1.0.0-test", R"({"host":"fake-db"})", &pcErr, &uConn);
  ASSERT_EQ(pcErr, nullptr) << takeGo(pcErr);

  // Each count below is far larger than these two bytes, so reading them at that count would run
  // past the array.
  const uint8_t abyTwo[] = {'N', 'Z'};  // a count past these bytes must not be followed
  uint64_t uRows = 0;
  // One past kMaxBindValuesByteCount is the smallest count that must be refused.
  goCreateRows(0, uConn, "echo", uint64_t(kMaxBindValuesByteCount) + 1, abyTwo, &pcErr, &uRows);
  EXPECT_NE(takeGo(pcErr).find("exceeds the limit"), std::string::npos);
  pcErr = nullptr;
  // The largest uint64_t count gets the same limit error.
  goCreateRows(0, uConn, "echo", ~uint64_t(0), abyTwo, &pcErr, &uRows);
  EXPECT_NE(takeGo(pcErr).find("exceeds the limit"), std::string::npos);
  pcErr = nullptr;
  // A null buffer with a count under the limit is not refused up front. It fails as a bind error
  // at the first value.
  goCreateRows(0, uConn, "echo", 7, nullptr, &pcErr, &uRows);
  EXPECT_EQ(takeGo(pcErr).rfind("Bind row 1 column 1", 0), 0u);
  pcErr = nullptr;
  // With both the text and the buffer null, the text error is reported, not the bind error.
  goCreateRows(0, uConn, nullptr, 7, nullptr, &pcErr, &uRows);
  EXPECT_NE(takeGo(pcErr).find("must not be NULL or empty"), std::string::npos);
  pcErr = nullptr;
  // With null error and rows out-pointers there is nowhere to report, so these calls only have to
  // return; connection 0 likewise.
  goCreateRows(0, uConn, "echo", 2, abyTwo, nullptr, nullptr);
  goCreateRows(0, 0, "echo", 2, abyTwo, nullptr, nullptr);
  // The JSON variant must still report an error for an unknown connection and a null text when the
  // rows out-pointer is null.
  jsgoCreateRows(0, ~uint64_t(0), nullptr, 0, nullptr, &pcErr, nullptr);
  EXPECT_FALSE(takeGo(pcErr).empty());
  pcErr = nullptr;

  rgoCreateRows(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  const uint64_t uHuge = ~uint64_t(0);
  int32_t nErr = -1;
  uint64_t uErr = 0;
  const char* pcEcho = "echo";
  // A null log pointer still yields the limit error for the R family.
  rgoCreateRows(nullptr, &uConn, &pcEcho, &uHuge, abyTwo, &nErr, &uErr, nullptr);
  EXPECT_NE(takeR(nErr, uErr).find("exceeds the limit"), std::string::npos);
  nErr = -1;
  // The same huge count with a null text gives the text error, so the text is checked before the
  // count here.
  rgoCreateRows(nullptr, &uConn, nullptr, &uHuge, abyTwo, &nErr, &uErr, nullptr);
  EXPECT_NE(takeR(nErr, uErr).find("must not be NULL or empty"), std::string::npos);

  // None of these handles came from a create-rows call.
  for (uint64_t uHandle : {uint64_t(0), uint64_t(123456789), ~uint64_t(0)}) {
    int64_t n64 = 0;
    int32_t n32 = 0;
    char* pcValues = nullptr;
    // Every out-pointer null: the call may report nothing and must just return.
    jsgoFetchRow(0, uHandle, nullptr, nullptr, nullptr, -1);
    jsgoFetchRow(0, uHandle, &pcErr, &n64, &pcValues, -1);
    EXPECT_FALSE(takeGo(pcErr).empty());
    pcErr = nullptr;
    // goFetchRow reports its byte count as 32 bits, unlike the 64-bit jsgo variant.
    goFetchRow(0, uHandle, &pcErr, &n32, &pcValues);
    EXPECT_FALSE(takeGo(pcErr).empty());
    pcErr = nullptr;
    rgoFetchRows(nullptr, &uHandle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    rgoFetchRows(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    goCloseRows(0, uHandle, nullptr);
    rgoCloseRows(nullptr, &uHandle, nullptr, nullptr);
    // No fetch on an unknown handle may hand out values.
    EXPECT_EQ(pcValues, nullptr);
  }
  goCloseConnection(0, uConn, &pcErr);
  // The connection is unaffected by all the failed calls and closes without error.
  EXPECT_EQ(pcErr, nullptr) << takeGo(pcErr);
}

}  // namespace
}  // namespace ostrelda::robust
