// Calls on one handle that race each other, a cancel or a close, through the
// exported functions against a local gateway of this program's own. Each
// race is put where it must be with the library's test-only pause points
// (tests/support/PausePoints.h): a thread is held at a named place until the
// other call has got where it matters, so every round is the same race.
#include "ostrelda.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "boundary/HandleMaps.h"
#include "tests/race/CsvExportFiles.h"
#include "tests/session/handshake/HandshakeFixtures.h"
#include "tests/support/PausePoints.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadWaits.h"

namespace {

using ostrelda::racetest::expectIds;
using ostrelda::racetest::incompleteRows;
using ostrelda::testsupport::PausePoints;

constexpr int32_t kRows = 3000;  // table t: ids 1..kRows
constexpr const char* kUnread = "The request completed, but its connection was closed before its rows were read";

// The error text handed out (freed), or "" for none.
std::string take(char* pc) {
  if (pc == nullptr) return {};
  std::string s(pc);
  goFreePointer(0, pc);
  return s.empty() ? std::string("(empty error text)") : s;
}

// The R family's error pair as a text ("" for none).
std::string takePair(int32_t nErr, uint64_t uErr) {
  if (uErr == 0) return {};
  std::string s(size_t(nErr > 0 ? nErr : 1), '\0');
  char* pcDest = s.data();
  const uint64_t uLog = 0;
  rgoFreeCharPointer(&uLog, &nErr, &uErr, &pcDest);
  return s.c_str();
}

class HandleRaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A bulk export of t is one block (of every row), which its data session
    // reads in many messages. A bulk job asks the workload check for its
    // session count, and so first reads HELP SESSION on the application
    // session (a bulk load only then).
    const nlohmann::json cfg = {{"users", {{"guest", "please"}}},
                                {"export", {{"block_rows", kRows}}},
                                {"config_response", {{"features", {{"CheckWorkloadSupport", 1}}}}}};
    s_pGateway = std::make_unique<ostrelda::hstest::Gateway>("127.0.0.1", cfg.dump());
    ASSERT_TRUE(s_pGateway->ok()) << "the local gateway did not start: " << s_pGateway->output();
    const uint64_t uCon = connect();
    ASSERT_NE(uCon, 0u);
    execute(uCon, "CREATE TABLE t (id INTEGER NOT NULL)");
    execute(uCon, "INSERT INTO t WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                      std::to_string(kRows) + ") SELECT x FROM n");
    execute(uCon, "CREATE TABLE u (id INTEGER NOT NULL)");
    // Row 1 is larger than a message of 4 KB: it comes in parts.
    execute(uCon, "CREATE TABLE w (id INTEGER NOT NULL, v VARCHAR(6000))");
    execute(uCon, "INSERT INTO w VALUES (1, '" + std::string(5000, 'x') + "')");
    execute(uCon, "INSERT INTO w VALUES (2, 'y')");
    closeConnection(uCon);
  }
  static void TearDownTestSuite() { s_pGateway.reset(); }

  // The connection parameters (bSmallMessages: of 4 KB messages, so that a
  // result set of t spans many and leaves rows on the server; a bulk export
  // has one data session).
  static std::string params(bool bSmallMessages = false) {
    nlohmann::json params = {{"host", "127.0.0.1"}, {"dbs_port", std::to_string(s_pGateway->dbPort())},
                             {"cop", "false"},      {"sslmode", "DISABLE"},
                             {"user", "guest"},     {"password", "please"},
                             {"request_timeout", "120"}, {"sessions", "1"}};
    if (bSmallMessages) params["max_message_body"] = "4096";
    return params.dump();
  }

  // A new connection, or 0 after a failure of the test.
  static uint64_t connect(bool bSmallMessages = false) {
    char* pcErr = nullptr;
    uint64_t uCon = 0;
    goCreateConnection(0, "1.0.0-test", params(bSmallMessages).c_str(), &pcErr, &uCon);
    EXPECT_EQ(take(pcErr), "");
    return uCon;
  }

  // A rows handle of the request (0 with the error).
  static uint64_t open(uint64_t uCon, const std::string& sSql, std::string& sError) {
    char* pcErr = nullptr;
    uint64_t uRows = 0;
    goCreateRows(0, uCon, sSql.c_str(), 1, "Z", &pcErr, &uRows);
    sError = take(pcErr);
    return sError.empty() ? uRows : 0;
  }

  static uint64_t open(uint64_t uCon, const std::string& sSql) {
    std::string sError;
    const uint64_t uRows = open(uCon, sSql, sError);
    EXPECT_EQ(sError, "") << sSql;
    return uRows;
  }

  static void execute(uint64_t uCon, const std::string& sSql) { closeRows(open(uCon, sSql)); }

  static void closeRows(uint64_t uRows) {
    char* pcErr = nullptr;
    goCloseRows(0, uRows, &pcErr);
    EXPECT_EQ(take(pcErr), "");
  }

  static void closeConnection(uint64_t uCon) {
    char* pcErr = nullptr;
    goCloseConnection(0, uCon, &pcErr);
    EXPECT_EQ(take(pcErr), "");
  }

  static void cancel(uint64_t uCon) {
    char* pcErr = nullptr;
    goCancelRequest(0, uCon, &pcErr);
    EXPECT_EQ(take(pcErr), "");
  }

  static inline std::unique_ptr<ostrelda::hstest::Gateway> s_pGateway;

 public:
  // The gateway's JSON-lines log so far.
  static std::string gatewayLog() { return s_pGateway->log(); }
};

// ---- what the calls answer ----

enum class Family { Go, Js, R };

// One fetch call's answer: its error, the ids of its rows, and whether it
// handed out a buffer.
struct Fetched {
  std::string sError;
  std::vector<int32_t> ids;
  bool bBuffer = false;
};

// The ids of a buffer of rows of one INTEGER column ('I', 4 bytes, 'Z' each;
// a batch ends in one more 'Z').
std::vector<int32_t> idsOf(const char* pc, size_t n, bool bLittleEndian) {
  std::vector<int32_t> ids;
  const auto* p = reinterpret_cast<const uint8_t*>(pc);
  for (size_t i = 0; i + 6 <= n && p[i] == 'I'; i += 6) {
    uint32_t u = 0;
    for (size_t k = 0; k < 4; ++k) u |= uint32_t(p[i + 1 + k]) << (bLittleEndian ? 8 * k : 8 * (3 - k));
    ids.push_back(int32_t(u));
  }
  return ids;
}

// One fetch call of the family with the log mask given: a row (go), or
// nDesired rows, -1 for every row that remains (js, r).
Fetched fetch(Family family, uint64_t uRows, int64_t nDesired = -1, uint64_t uLog = 0) {
  Fetched f;
  char* pc = nullptr;
  if (family == Family::Go) {
    char* pcErr = nullptr;
    int32_t n = 0;
    goFetchRow(uLog, uRows, &pcErr, &n, &pc);
    f.sError = take(pcErr);
    if (pc != nullptr) f.ids = idsOf(pc, size_t(n), false);
  } else if (family == Family::Js) {
    char* pcErr = nullptr;
    int64_t n = 0;
    jsgoFetchRow(uLog, uRows, &pcErr, &n, &pc, nDesired);
    f.sError = take(pcErr);
    if (pc != nullptr) f.ids = idsOf(pc, size_t(n), false);
  } else {
    uint8_t abyDesired[8];
    for (int k = 0; k < 8; ++k) abyDesired[k] = uint8_t(uint64_t(nDesired) >> (56 - 8 * k));
    int32_t nErr = 0;
    uint64_t uErr = 0;
    int64_t nRowCount = 0;
    int64_t n = 0;
    rgoFetchRows(&uLog, &uRows, &nErr, &uErr, &nRowCount, abyDesired, &n, &pc);
    f.sError = takePair(nErr, uErr);
    if (pc != nullptr) f.ids = idsOf(pc, size_t(n), true);
    if (f.ids.size() != size_t(nRowCount) && f.sError.empty()) f.sError = "a row count unlike the rows handed out";
  }
  f.bBuffer = pc != nullptr;
  std::free(pc);
  return f;
}

std::string nextResultError(uint64_t uRows) {
  char* pcErr = nullptr;
  char cAvail = '?';
  goNextResult(0, uRows, &pcErr, &cAvail);
  return take(pcErr);
}

// The answers of rows a cancel ended: a fetch of the family answers the end
// of the data, and goNextResult fails with 530 saying that the request
// completed.
void expectEndedByACancel(uint64_t uRows, Family family = Family::Go) {
  const Fetched end = fetch(family, uRows);
  EXPECT_EQ(end.sError, "");
  EXPECT_FALSE(end.bBuffer) << "a fetch begun after a cancel had returned handed out rows";
  const std::string sNext = nextResultError(uRows);
  EXPECT_NE(sNext.find("[Error 530] The request completed and its work stays"), std::string::npos) << sNext;
}

std::vector<int32_t> idsFrom(int32_t nFrom, int32_t nTo) {
  std::vector<int32_t> v;
  for (int32_t i = nFrom; i <= nTo; ++i) v.push_back(i);
  return v;
}

// ---- closes of one handle ----

// A close of the general or JavaScript family on a handle; its error ("" for none).
template <void (*pfnClose)(uint64_t, uint64_t, char**)>
std::string closeGo(uint64_t uHandle) {
  char* pcErr = nullptr;
  pfnClose(0, uHandle, &pcErr);
  return take(pcErr);
}

// The same of the R family.
template <void (*pfnClose)(const uint64_t*, const uint64_t*, int32_t*, uint64_t*)>
std::string closeR(uint64_t uHandle) {
  const uint64_t uLog = 0;
  int32_t nErr = 0;
  uint64_t uErr = 0;
  pfnClose(&uLog, &uHandle, &nErr, &uErr);
  return takePair(nErr, uErr);
}

// Threads close one handle at once, every one of them having found the
// handle before any removed it (each is held there until all have): exactly
// one close succeeds, and every other answers that the handle is not valid,
// as a close after a close does.
TEST_F(HandleRaceTest, OfConcurrentClosesOfOneHandleExactlyOneSucceeds) {
  constexpr int kThreads = 4;
  const struct {
    const char* pcName;
    bool bConnection;  // the connection's handle, else a rows handle
    const char* pcFound;
    std::string (*close)(uint64_t);
  } cases[] = {
      {"goCloseRows", false, "close-rows.found", closeGo<goCloseRows>},
      {"jsgoCloseRows", false, "close-rows.found", closeGo<jsgoCloseRows>},
      {"rgoCloseRows", false, "close-rows.found", closeR<rgoCloseRows>},
      {"goCloseConnection", true, "close-connection.found", closeGo<goCloseConnection>},
      {"jsgoCloseConnection", true, "close-connection.found", closeGo<jsgoCloseConnection>},
      {"rgoCloseConnection", true, "close-connection.found", closeR<rgoCloseConnection>},
  };
  PausePoints& points = PausePoints::get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcName);
    const uint64_t uCon = connect();
    const uint64_t uRows = open(uCon, "SELECT id FROM t ORDER BY id");
    const uint64_t uHandle = c.bConnection ? uCon : uRows;
    points.hold(c.pcFound, kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { errors[t] = c.close(uHandle); });
    EXPECT_TRUE(points.waitHeld(c.pcFound, kThreads)) << "the closes did not all find the handle";
    points.release(c.pcFound);
    for (std::thread& th : threads) th.join();
    const std::string sInvalid =
        std::to_string(uHandle) + (c.bConnection ? " is not a valid connection pool handle" : " is not a valid rows handle");
    int nSucceeded = 0;
    for (const std::string& sError : errors) {
      if (sError.empty()) {
        ++nSucceeded;
      } else {
        EXPECT_EQ(sError, sInvalid);
      }
    }
    EXPECT_EQ(nSucceeded, 1);
    if (!c.bConnection) closeConnection(uCon);
  }
}

// ---- a cancel that meets a batch ----

// Calls f for each line of the gateway's log after its first nFrom bytes
// (bDataSessions: of the data sessions of a bulk export alone).
template <class F>
void forEachLogLineSince(size_t nFrom, bool bDataSessions, F&& f) {
  const std::string sLog = HandleRaceTest::gatewayLog();
  std::vector<int64_t> anDataSessions;
  for (size_t nStart = std::min(nFrom, sLog.size()), nEnd; nStart < sLog.size(); nStart = nEnd + 1) {
    nEnd = std::min(sLog.find('\n', nStart), sLog.size());
    const nlohmann::json line = nlohmann::json::parse(sLog.begin() + ptrdiff_t(nStart), sLog.begin() + ptrdiff_t(nEnd),
                                                      nullptr, false);
    if (!line.is_object()) continue;  // a line still being written
    const int64_t nConn = line.value("conn", int64_t(-1));
    if (line.value("event", "") == "bulk_session" && line.value("role", "") == "export_data") {
      anDataSessions.push_back(nConn);
    }
    if (bDataSessions && std::find(anDataSessions.begin(), anDataSessions.end(), nConn) == anDataSessions.end()) {
      continue;
    }
    f(line);
  }
}

// The records (PCLRECORD parcels) the gateway sent, and the events of a
// kind it logged (the Continue messages it received), after the first nFrom
// bytes of its log (bDataSessions: on the data sessions of a bulk export
// alone).
int recordsSentSince(size_t nFrom, bool bDataSessions = false) {
  int n = 0;
  forEachLogLineSince(nFrom, bDataSessions, [&](const nlohmann::json& line) {
    if (line.value("event", "") != "message" || line.value("dir", "") != "out" || !line.contains("parcels")) return;
    for (const nlohmann::json& parcel : line["parcels"]) n += parcel.value("name", "") == "PCLRECORD" ? 1 : 0;
  });
  return n;
}
int eventsSince(size_t nFrom, std::string_view sEvent, bool bDataSessions = false) {
  int n = 0;
  forEachLogLineSince(nFrom, bDataSessions, [&](const nlohmann::json& line) {
    n += line.value("event", "") == sEvent ? 1 : 0;
  });
  return n;
}
int continuesSince(size_t nFrom) { return eventsSince(nFrom, "continue"); }

// Whether a data session of a bulk export has asked for a block (sent a
// Start message) after the first nFrom bytes of the log.
bool blockAskedForSince(size_t nFrom) {
  bool bAsked = false;
  forEachLogLineSince(nFrom, true, [&](const nlohmann::json& line) {
    bAsked = bAsked || (line.value("event", "") == "message" && line.value("dir", "") == "in" &&
                        line.value("kind_name", "") == "Start");
  });
  return bAsked;
}

// The text of the last request the gateway received after the first nFrom
// bytes of its log ("" for none).
std::string lastRequestTextSince(size_t nFrom) {
  std::string sText;
  forEachLogLineSince(nFrom, false, [&](const nlohmann::json& line) {
    if (line.value("event", "") != "message" || line.value("dir", "") != "in" || !line.contains("parcels")) return;
    for (const nlohmann::json& parcel : line["parcels"]) {
      if (parcel.is_object() && parcel.contains("text")) sText = parcel.value("text", "");
    }
  });
  return sText;
}

// A batch that takes every row that remains of the first of two result sets,
// which spans several messages, while the request is cancelled: the cancel
// comes once the batch has used up the first message and is about to ask
// for the next (it is held there). The batch hands out the rows it took, those
// of the first message, and asks for nothing more (no Continue goes out
// after the cancel); the next call answers the end of the data, and
// goNextResult fails with 530 saying that the request completed.
TEST_F(HandleRaceTest, ABatchThatACancelMeetsHandsOutTheRowsItTook) {
  const struct {
    const char* pcName;
    Family family;
  } cases[] = {{"jsgoFetchRow", Family::Js}, {"rgoFetchRows", Family::R}};
  PausePoints& points = PausePoints::get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcName);
    const uint64_t uCon = connect(true);
    const size_t nLogFrom = gatewayLog().size();
    const uint64_t uRows =
        open(uCon, "SELECT id FROM t WHERE id < 900 ORDER BY id; SELECT id FROM t WHERE id < 500 ORDER BY id");
    points.hold("rows.asks-for-more");
    Fetched batch;
    std::thread fetcher([&] { batch = fetch(c.family, uRows); });
    EXPECT_TRUE(points.waitHeld("rows.asks-for-more")) << "the batch did not use up a message";
    // The first message, which the gateway logs once it has sent it (the
    // only one sent: the next waits for the Continue).
    int nReceived = 0;
    EXPECT_TRUE(ostrelda::testsupport::waitUntil([&] { return (nReceived = recordsSentSince(nLogFrom)) > 0; },
                                                 ostrelda::testsupport::hangGuard(), std::chrono::milliseconds(5)))
        << "the gateway never sent the first message";
    cancel(uCon);
    points.release("rows.asks-for-more");
    fetcher.join();
    EXPECT_EQ(batch.sError, "");
    EXPECT_EQ(batch.ids, idsFrom(1, nReceived));
    EXPECT_LT(nReceived, 899);
    expectEndedByACancel(uRows, c.family);
    closeRows(uRows);
    EXPECT_EQ(continuesSince(nLogFrom), 0) << "a Continue after the cancel";
    closeConnection(uCon);
  }
}

// ---- cancels of one connection at once ----

// Waits (bounded by the hang guard) until done() or sName has had more than
// nArrivals arrivals.
template <class F>
void waitForReturnOrArrival(F&& done, std::string_view sName, int nArrivals) {
  const auto tEnd = std::chrono::steady_clock::now() + ostrelda::testsupport::hangGuard();
  while (!done() && PausePoints::get().arrivals(sName) <= nArrivals && std::chrono::steady_clock::now() < tEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Two cancels of one connection at once: the first is held after it has
// swapped the connection's context in, before it ends the context it
// swapped out; the second comes then. It waits for the first (it is seen at
// its wait) and returns only once the first has ended that context, so a
// fetch begun after either has returned answers the end of the data, in
// every family, and goNextResult reports the cut.
TEST_F(HandleRaceTest, OfTwoCancelsAtOnceNeitherReturnsBeforeTheRowsOpenedBeforeThemAreEnded) {
  PausePoints& points = PausePoints::get();
  for (const Family family : {Family::Go, Family::Js, Family::R}) {
    SCOPED_TRACE(int(family));
    const uint64_t uCon = connect(true);
    const uint64_t uRows = open(uCon, "SELECT id FROM t ORDER BY id");
    EXPECT_EQ(fetch(Family::Go, uRows).ids, std::vector<int32_t>{1});
    points.hold("cancel.swapped");
    std::thread first([&] { cancel(uCon); });
    EXPECT_TRUE(points.waitHeld("cancel.swapped"));
    const int nWaits = points.arrivals("cancel.waits-for-cancel");
    std::atomic<bool> bSecondReturned{false};
    std::thread second([&] {
      cancel(uCon);
      bSecondReturned = true;
      expectEndedByACancel(uRows, family);
    });
    waitForReturnOrArrival([&] { return bSecondReturned.load(); }, "cancel.waits-for-cancel", nWaits);
    EXPECT_FALSE(bSecondReturned) << "the second cancel returned before the first had ended the rows' context";
    points.release("cancel.swapped");
    first.join();
    second.join();
    closeRows(uRows);
    closeConnection(uCon);
  }
}

// ---- a fetch that asks for the next message, and a cancel ----

// Cancels (cancel()) while a thread is held at pcPoint, where a Continue is
// about to go out, and then lets it go: before the Continue goes out
// ("rows.sends-continue"), the cancel returns at once; while it is written
// ("connection.sends-gated"), the cancel waits for it (it is seen at its
// wait) and returns only once the thread has been let go.
template <class Cancel>
void cancelWhileHeld(const char* pcPoint, Cancel&& cancel) {
  PausePoints& points = PausePoints::get();
  if (std::string_view(pcPoint) == "rows.sends-continue") {
    cancel();
    points.release(pcPoint);
    return;
  }
  const int nWaits = points.arrivals("context.end.waits-for-step");
  std::atomic<bool> bCancelled{false};
  std::thread canceller([&] {
    cancel();
    bCancelled = true;
  });
  waitForReturnOrArrival([&] { return bCancelled.load(); }, "context.end.waits-for-step", nWaits);
  EXPECT_FALSE(bCancelled) << "the cancel returned while the Continue was being written";
  points.release(pcPoint);
  canceller.join();
}


// A fetch whose row needs the next message meets a cancel at the two places
// that matter: the row after the last of the held message (the fetch that
// took that last row asked for nothing), or the rest of a row larger than a
// message (its first part held). Where the fetch has decided to ask for
// the next message and not yet sent its Continue (held there): the cancel
// returns at once, the Continue is not sent, and the fetch answers the end
// of the data (a row a part of which was received is not handed out).
// Where the Continue is being written (held inside the send): the cancel
// waits for it (it is seen at its wait) and returns once it is written, and
// the fetch finishes its row from the answer. Either way no Continue goes
// out once the cancel has returned, the next fetch answers the end of the
// data, and goNextResult reports the cut. The rows of a bulk export, whose
// block its data session reads in many messages, are one act with the
// cancel the same way.
TEST_F(HandleRaceTest, ACancelAndTheContinueOfAFetchAreOneActEachWay) {
  enum class Read { NextRow, RestOfARow, NextRowOfAnExport };
  const struct {
    const char* pcName;
    Read read;
    const char* pcPoint;
    bool bHandedOut;
  } cases[] = {
      {"the next row, the cancel before the Continue goes out", Read::NextRow, "rows.sends-continue", false},
      {"the next row, the cancel while the Continue is written", Read::NextRow, "connection.sends-gated", true},
      {"the rest of a row, the cancel before the Continue goes out", Read::RestOfARow, "rows.sends-continue", false},
      {"the rest of a row, the cancel while the Continue is written", Read::RestOfARow, "connection.sends-gated",
       true},
      {"the next row of a bulk export, the cancel before the Continue goes out", Read::NextRowOfAnExport,
       "rows.sends-continue", false},
      {"the next row of a bulk export, the cancel while the Continue is written", Read::NextRowOfAnExport,
       "connection.sends-gated", true},
  };
  PausePoints& points = PausePoints::get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcName);
    const uint64_t uCon = connect(true);
    const size_t nLogFrom = gatewayLog().size();
    std::vector<int32_t> want{1};
    uint64_t uRows = 0;
    if (c.read == Read::RestOfARow) {
      uRows = open(uCon, "SELECT id, v FROM w ORDER BY id");
    } else {
      // Every row of the first message, taken without a step that asks for
      // more (of an export: the first message of its block, which its data
      // session received before the request returned).
      const bool bExport = c.read == Read::NextRowOfAnExport;
      uRows = open(uCon, std::string(bExport ? "{fn ostrelda_require_brimdrain}" : "") + "SELECT id FROM t ORDER BY id");
      int nReceived = 0;
      const auto tEnd = std::chrono::steady_clock::now() + ostrelda::testsupport::hangGuard();
      while ((nReceived = recordsSentSince(nLogFrom, bExport)) == 0 && std::chrono::steady_clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_GT(nReceived, 0);
      ASSERT_LT(nReceived, kRows);
      EXPECT_EQ(fetch(Family::Js, uRows, nReceived).ids, idsFrom(1, nReceived));
      want = {nReceived + 1};
    }
    const int nContinuesBefore = continuesSince(nLogFrom);
    points.hold(c.pcPoint);
    Fetched row;
    std::thread fetcher([&] { row = fetch(Family::Go, uRows); });
    if (!points.waitHeld(c.pcPoint)) {
      ADD_FAILURE() << "the fetch did not ask for the next message";
      points.release(c.pcPoint);
      fetcher.join();
      closeRows(uRows);
      closeConnection(uCon);
      continue;
    }
    cancelWhileHeld(c.pcPoint, [&] { cancel(uCon); });
    fetcher.join();
    EXPECT_EQ(row.sError, "");
    EXPECT_EQ(row.ids, c.bHandedOut ? want : std::vector<int32_t>{});
    EXPECT_EQ(continuesSince(nLogFrom) - nContinuesBefore, c.bHandedOut ? 1 : 0);
    expectEndedByACancel(uRows);
    closeRows(uRows);
    closeConnection(uCon);
  }
}

// ---- a CSV export, which reads within the request, and a cancel ----

// A CSV export of t reads every message of its response within the request
// (goCreateRows) and meets a cancel at the places a fetch does, once its
// first Continue has gone out: where it has decided to ask for the next
// message and not yet sent its second Continue (held there), the cancel
// returns at once and that Continue is not sent; where its first Continue
// is being written (held inside the send), the cancel waits for it (it is
// seen at its wait) and returns once it is written, and nothing is asked
// after it. Either way one Continue goes out, none once the cancel has
// returned, the request fails with the cancel, and the first line of its
// error names the file and the whole rows it holds: the first ones of the
// result set, those of the two messages the database sent. So for a plain
// export on an ordinary session (its written Continue is followed by the
// Abort of the request) and for a bulk export into a file, whose data
// session reads its one block in many messages.
TEST_F(HandleRaceTest, ACancelAndTheContinueOfACsvExportAreOneActEachWay) {
  const struct {
    const char* pcName;
    bool bBulk;
    const char* pcPoint;
  } cases[] = {
      {"a plain export, the cancel before the Continue goes out", false, "rows.sends-continue"},
      {"a plain export, the cancel while the Continue is written", false, "connection.sends-gated"},
      {"a bulk export, the cancel before the Continue goes out", true, "rows.sends-continue"},
      {"a bulk export, the cancel while the Continue is written", true, "connection.sends-gated"},
  };
  PausePoints& points = PausePoints::get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcName);
    const bool bWritten = std::string_view(c.pcPoint) == "connection.sends-gated";
    const uint64_t uCon = connect(true);
    const ostrelda::testsupport::TempFolder dir;
    const std::string sFile = dir.file("cut.csv");
    const std::string sSql = std::string(c.bBulk ? "{fn ostrelda_require_brimdrain}" : "") + "{fn ostrelda_write_csv(" +
                             sFile + ")}SELECT id FROM t ORDER BY id";
    const size_t nLogFrom = gatewayLog().size();
    // The export's first Continue is the first message sent under its
    // context but those of a bulk job's own requests, which read their
    // responses under it too (the description of HELP SESSION comes in
    // several messages) and come before a data session asks for its block:
    // those are let go.
    points.hold("connection.sends-gated");
    std::string sError;
    std::thread exporter([&] { EXPECT_EQ(open(uCon, sSql, sError), 0u); });
    bool bHeld = points.waitHeld("connection.sends-gated");
    while (bHeld && c.bBulk && !blockAskedForSince(nLogFrom)) {
      const int nArrived = points.arrivals("connection.sends-gated");
      points.passOn("connection.sends-gated");
      bHeld = points.waitArrivals("connection.sends-gated", nArrived + 1);
    }
    if (bHeld && !bWritten) {
      points.hold(c.pcPoint);
      points.release("connection.sends-gated");
    }
    if (!bHeld || !points.waitHeld(c.pcPoint)) {
      ADD_FAILURE() << "the export did not ask for the next message";
      points.release("connection.sends-gated");
      points.release(c.pcPoint);
      exporter.join();
      closeConnection(uCon);
      continue;
    }
    cancelWhileHeld(c.pcPoint, [&] { cancel(uCon); });
    exporter.join();
    EXPECT_NE(sError.find("has been canceled by another thread"), std::string::npos) << sError;
    const int64_t n = incompleteRows(sError, sFile);
    EXPECT_GT(n, 0) << sError;
    EXPECT_LT(n, kRows) << sError;
    expectIds(sFile, n);
    EXPECT_TRUE(ostrelda::testsupport::waitUntil([&] { return recordsSentSince(nLogFrom, c.bBulk) >= n; },
                                                 ostrelda::testsupport::hangGuard(), std::chrono::milliseconds(5)));
    EXPECT_EQ(recordsSentSince(nLogFrom, c.bBulk), n) << "rows the database sent are not in the file";
    EXPECT_EQ(eventsSince(nLogFrom, "continue", c.bBulk), 1);
    // What the database still held of the response is released once: by a
    // Cancel, or by the Abort of a plain export whose Continue was written.
    int nReleases = eventsSince(nLogFrom, "cancel", c.bBulk);
    forEachLogLineSince(nLogFrom, c.bBulk, [&](const nlohmann::json& line) {
      nReleases += line.value("dir", "") == "in" && line.value("kind_name", "") == "Abort" ? 1 : 0;
    });
    EXPECT_EQ(nReleases, 1);
    execute(uCon, "SELECT id FROM t WHERE id = 1");
    closeConnection(uCon);
  }
}

// ---- a bulk job's own request, whose row comes in parts, and a cancel ----

// The first line of an error.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// A bulk job (a bulk export of t, and a bulk load of a CSV file into u,
// each asking the workload check for its session count) first reads HELP
// SESSION on the application session, under the request's context: its
// answer (one row of many columns, with their description) comes in
// several messages of 4 KB, and the job asks for each with a Continue. A
// cancel meets its first Continue where a fetch's does: where it is about to
// go out (held there), the cancel returns at once and it is not sent; where
// it is being written (held inside the send), the cancel waits for it (it is
// seen at its wait) and returns once it is written. Either way no Continue
// goes out once the cancel has returned, and the request fails with a first
// line that says what became of the job: the export as a cancelled request
// (530, never that the request completed), the load that it did not begin.
TEST_F(HandleRaceTest, ACancelAndTheContinueOfABulkJobsHelpSessionAreOneActEachWay) {
  const ostrelda::testsupport::TempFolder dir;
  const std::string sFile = dir.file("ids.csv");
  ostrelda::nettest::writeFile(sFile, "id\n1\n2\n");
  const std::string sCanceled = "[Error 530] The context associated with this SQL request has been canceled by "
                                "another thread";
  const std::string sNotBegun = "[Error 530] The bulk load of table \"guest\".\"u\" did not begin, and none of its "
                                "rows are in the table: the context associated with this SQL request was canceled "
                                "by another thread.";
  const std::string sExport = "{fn ostrelda_require_brimdrain}SELECT id FROM t ORDER BY id";
  const std::string sLoad =
      "{fn ostrelda_require_brimfill}{fn ostrelda_read_csv(" + sFile + ")}INSERT INTO u (id) VALUES (?)";
  const struct {
    const char* pcName;
    const std::string& sSql;
    const char* pcPoint;
  } cases[] = {
      {"a bulk export, the cancel before the Continue goes out", sExport, "rows.sends-continue"},
      {"a bulk export, the cancel while the Continue is written", sExport, "connection.sends-gated"},
      {"a bulk load, the cancel before the Continue goes out", sLoad, "rows.sends-continue"},
      {"a bulk load, the cancel while the Continue is written", sLoad, "connection.sends-gated"},
  };
  PausePoints& points = PausePoints::get();
  {
    // The answer of HELP SESSION needs more than one Continue: one written
    // before the cancel would be followed by another.
    const uint64_t uCon = connect(true);
    const size_t nLogFrom = gatewayLog().size();
    const uint64_t uRows = open(uCon, "HELP SESSION");
    EXPECT_EQ(fetch(Family::Js, uRows).sError, "");
    closeRows(uRows);
    ASSERT_GE(continuesSince(nLogFrom), 2);
    closeConnection(uCon);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcName);
    const bool bWritten = std::string_view(c.pcPoint) == "connection.sends-gated";
    const bool bLoad = &c.sSql == &sLoad;
    const uint64_t uCon = connect(true);
    const size_t nLogFrom = gatewayLog().size();
    // The job's first Continue is HELP SESSION's (every request of its
    // own before it is answered in one message).
    points.hold(c.pcPoint);
    std::string sError;
    std::thread requester([&] { EXPECT_EQ(open(uCon, c.sSql, sError), 0u); });
    if (!points.waitHeld(c.pcPoint)) {
      ADD_FAILURE() << "the job asked for no Continue";
      points.release(c.pcPoint);
      requester.join();
      closeConnection(uCon);
      continue;
    }
    EXPECT_NE(lastRequestTextSince(nLogFrom).find("HELP SESSION"), std::string::npos) << lastRequestTextSince(nLogFrom);
    const int nContinuesBefore = continuesSince(nLogFrom);
    cancelWhileHeld(c.pcPoint, [&] { cancel(uCon); });
    requester.join();
    if (bLoad) {
      EXPECT_TRUE(firstLine(sError).ends_with(sNotBegun)) << sError;
    } else {
      EXPECT_NE(firstLine(sError).find(sCanceled), std::string::npos) << sError;
    }
    EXPECT_EQ(sError.find("completed and its work stays"), std::string::npos) << sError;
    // The connection serves on; its request follows every Continue sent
    // before it in the gateway's log.
    execute(uCon, "SELECT id FROM t WHERE id = 1");
    EXPECT_EQ(continuesSince(nLogFrom), nContinuesBefore + (bWritten ? 1 : 0)) << "a Continue after the cancel";
    closeConnection(uCon);
  }
}

// ---- a fetch with DEBUG lines whose rows close under it ----

// A fetch with DEBUG lines (log mask 2) asks for the column list after its
// test of closed rows; the rows close in between (the fetch is held there):
// another thread's fetch meets the end of the data, goCloseRows, or
// goCloseConnection. The fetch answers the end of the data, as the closed
// test does, in every family, and never that the rows have been closed.
TEST_F(HandleRaceTest, AFetchWithDebugLinesWhoseRowsCloseUnderItAnswersTheEndOfTheData) {
  const char* const apcClosers[] = {"a fetch that meets the end", "goCloseRows", "goCloseConnection"};
  PausePoints& points = PausePoints::get();
  for (const char* pcCloser : apcClosers) {
    for (const Family family : {Family::Go, Family::Js, Family::R}) {
      SCOPED_TRACE(std::string(pcCloser) + ", family " + std::to_string(int(family)));
      const uint64_t uCon = connect();
      const uint64_t uRows = open(uCon, "SELECT id FROM t WHERE id <= 3 ORDER BY id");
      points.hold("fetch.asks-for-columns");
      Fetched got;
      std::thread fetcher([&] { got = fetch(family, uRows, -1, 2); });
      EXPECT_TRUE(points.waitHeld("fetch.asks-for-columns"));
      const std::string_view sCloser(pcCloser);
      if (sCloser == "a fetch that meets the end") {
        EXPECT_EQ(fetch(Family::Js, uRows).ids, idsFrom(1, 3));
      } else if (sCloser == "goCloseRows") {
        closeRows(uRows);
      } else {
        closeConnection(uCon);
      }
      points.release("fetch.asks-for-columns");
      fetcher.join();
      EXPECT_EQ(got.sError, "");
      EXPECT_FALSE(got.bBuffer);
      if (sCloser == "a fetch that meets the end") closeRows(uRows);
      if (sCloser != "goCloseConnection") closeConnection(uCon);
    }
  }
}

// ---- metadata after a cancel ----

// What goResultMetaData answers: its error, the activity count and the
// name of the first column.
struct MetaData {
  std::string sError;
  uint64_t uCount = 0;
  std::string sColumn;
  bool operator==(const MetaData&) const = default;
};

std::ostream& operator<<(std::ostream& os, const MetaData& m) {
  return os << "{error '" << m.sError << "', count " << m.uCount << ", column '" << m.sColumn << "'}";
}

MetaData metaData(uint64_t uRows) {
  MetaData m;
  char* pcErr = nullptr;
  int32_t nBytes = 0;
  char* pcMeta = nullptr;
  goResultMetaData(0, uRows, &pcErr, &m.uCount, nullptr, nullptr, &nBytes, &pcMeta);
  m.sError = take(pcErr);
  // The first item is the first column's name: 'S', 8 bytes of length, the text.
  if (pcMeta != nullptr && nBytes > 9 && pcMeta[0] == 'S') {
    uint64_t uLength = 0;
    for (int k = 0; k < 8; ++k) uLength = (uLength << 8) | uint8_t(pcMeta[1 + k]);
    if (uLength <= uint64_t(nBytes - 9)) m.sColumn.assign(pcMeta + 9, size_t(uLength));
  }
  std::free(pcMeta);
  return m;
}

// Rows whose response a cancel cut (a row fetched of many; the server is
// told to release the rest): goResultMetaData answers the result set's
// activity count and columns, the same before the thread that the cancel
// started has run (it is held) and after; a fetch then answers the end of
// the data, and goNextResult reports the cut.
TEST_F(HandleRaceTest, MetadataAfterACancelIsTheSameBeforeAndAfterItsThreadRan) {
  PausePoints& points = PausePoints::get();
  const uint64_t uCon = connect(true);
  const uint64_t uRows = open(uCon, "SELECT id FROM t ORDER BY id");
  EXPECT_EQ(fetch(Family::Go, uRows).ids, std::vector<int32_t>{1});
  const MetaData want{"", uint64_t(kRows), "id"};
  EXPECT_EQ(metaData(uRows), want);
  points.hold("cursor.context-close.begins");
  const int nRan = points.arrivals("cursor.context-close.ran");
  cancel(uCon);
  EXPECT_TRUE(points.waitHeld("cursor.context-close.begins")) << "the cancel started no close of the rows";
  EXPECT_EQ(metaData(uRows), want) << "before the thread ran";
  points.release("cursor.context-close.begins");
  EXPECT_TRUE(points.waitArrivals("cursor.context-close.ran", nRan + 1));
  EXPECT_EQ(metaData(uRows), want) << "after the thread ran";
  expectEndedByACancel(uRows);
  closeRows(uRows);
  closeConnection(uCon);
}

// ---- requests without a rows-handle destination ----

// Requests made without a rows-handle destination on one connection, more
// than the database keeps responses open for one session: each succeeds, as
// the rows it leaves can never be named they are closed before the call
// returns (the server's response with them), so no handle stays registered
// and the connection serves on.
TEST_F(HandleRaceTest, RequestsWithoutADestinationHoldNothing) {
  constexpr int kRequests = 24;  // the database keeps 16 responses open
  const struct {
    const char* pcName;
    const char* pcSql;
  } cases[] = {{"a SELECT leaving rows on the server", "SELECT id FROM t ORDER BY id"},
               {"an UPDATE", "UPDATE u SET id = id + 1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcName);
    const uint64_t uCon = connect(true);
    const size_t nRegistered = ostrelda::rowsHandleCount();
    for (int i = 0; i < kRequests; ++i) {
      char* pcErr = nullptr;
      goCreateRows(0, uCon, c.pcSql, 1, "Z", &pcErr, nullptr);
      const std::string sError = take(pcErr);
      EXPECT_EQ(sError, "") << "request " << i + 1;
      if (!sError.empty()) break;
    }
    EXPECT_EQ(ostrelda::rowsHandleCount(), nRegistered) << "rows handles of no destination stayed registered";
    const uint64_t uRows = open(uCon, "SELECT id FROM t WHERE id <= 3 ORDER BY id");
    EXPECT_EQ(fetch(Family::Js, uRows).ids, idsFrom(1, 3));
    closeRows(uRows);
    closeConnection(uCon);
  }
}

// ---- a create that a close of its connection meets ----

// A create whose request has run when the close of its connection begins
// settles with the close, and a close never begins between the create's
// look at it and the registering of its rows handle: the two are one step.
// First the create is held just before that step until the close has swept
// the connection's handles and waits for the creates in progress: the
// create then settles with the close: rows with nothing to read succeed,
// their handle answering the count and the end of the data until
// goCloseRows; rows unread fail the call saying so, and nothing of them
// stays registered. Then the create is held inside the registering (the
// place every order of look and register passes after the look) when the
// close comes: the close waits for the create's step before it begins (its
// thread sleeps on the connection's lock short of its sweep), the create
// succeeds, and the close then ends the handle as any other.
TEST_F(HandleRaceTest, ACreateThatTheCloseMeetsBeforeItRegistersItsRowsSettlesWithTheClose) {
  const struct {
    const char* pcName;
    const char* pcSql;
    bool bUnread;
  } cases[] = {{"an INSERT", "INSERT INTO u (id) VALUES (1)", false},
               {"a SELECT leaving rows on the server", "SELECT id FROM t ORDER BY id", true}};
  PausePoints& points = PausePoints::get();
  for (const bool bInsideTheRegistering : {false, true}) {
    const char* pcHeldAt = bInsideTheRegistering ? "rows-handle.registers" : "create-rows.publishes";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.pcName) + (bInsideTheRegistering ? ", held inside the registering" : ""));
      const size_t nRegistered = ostrelda::rowsHandleCount();
      const uint64_t uCon = connect(true);
      points.hold(pcHeldAt);
      const int nWaits = points.arrivals("close-connection.waits-for-creates");
      std::string sCreateError;
      uint64_t uRows = 0;
      std::thread creator([&] {
        char* pcErr = nullptr;
        goCreateRows(0, uCon, c.pcSql, 1, "Z", &pcErr, &uRows);
        sCreateError = take(pcErr);
      });
      EXPECT_TRUE(points.waitHeld(pcHeldAt)) << "the request did not complete";
      std::promise<pid_t> closerId;
      std::thread closer([&] {
        closerId.set_value(ostrelda::testsupport::threadId());
        closeConnection(uCon);
      });
      if (bInsideTheRegistering) {
        EXPECT_TRUE(ostrelda::testsupport::waitUntilItWaitsOnALock(closerId.get_future().get()))
            << "the close never came to wait";
        EXPECT_EQ(points.arrivals("close-connection.waits-for-creates"), nWaits)
            << "the close began while the create registered its rows";
      } else {
        EXPECT_TRUE(points.waitArrivals("close-connection.waits-for-creates", nWaits + 1))
            << "the close did not begin";
      }
      points.release(pcHeldAt);
      creator.join();
      closer.join();
      if (bInsideTheRegistering) {
        EXPECT_EQ(sCreateError, "");
        EXPECT_EQ(metaData(uRows).sError, std::to_string(uRows) + " is not a valid rows handle")
            << "the close did not end the handle";
      } else if (c.bUnread) {
        EXPECT_NE(sCreateError.find(kUnread), std::string::npos) << sCreateError;
      } else {
        EXPECT_EQ(sCreateError, "");
        EXPECT_EQ(metaData(uRows), (MetaData{"", 1, ""})) << "the call succeeded with a rows handle the close had ended";
        const Fetched end = fetch(Family::Go, uRows);
        EXPECT_EQ(end.sError, "");
        EXPECT_FALSE(end.bBuffer);
        closeRows(uRows);
      }
      EXPECT_EQ(ostrelda::rowsHandleCount(), nRegistered) << "a rows handle stayed registered";
    }
  }
}

// ---- a host that exits after a cancel ----

// Runs the program that exits at once after a cancel and a close
// (cancel_exit_child.cpp) against the gateway: it ends with status 0, and
// nothing the library started touches freed memory while the program exits
// (under AddressSanitizer, which this stage runs, such a touch ends it with
// a report).
TEST_F(HandleRaceTest, AHostThatExitsRightAfterACancelAndACloseExitsCleanly) {
  ostrelda::nettest::TempDir dir;
  const std::string sOut = dir.file("child.out");
  const std::string sProgram = OST_CANCEL_EXIT_CHILD;
  ASSERT_EQ(access(sProgram.c_str(), X_OK), 0) << sProgram << " is missing";
  const std::string sParams = params(true);
  std::vector<char*> argv = {const_cast<char*>(sProgram.c_str()), const_cast<char*>(sParams.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, sOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0);
  int nStatus = 0;
  ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
  const std::string sOutput = ostrelda::nettest::readFile(sOut);
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "status " << nStatus << "\n" << sOutput;
  EXPECT_EQ(sOutput.find("Sanitizer"), std::string::npos) << sOutput;
}

}  // namespace

