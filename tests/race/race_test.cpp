// The exported functions called from several threads at once, as a language
// package with threads calls them, against the local gateway (started once
// for the program): threads sharing one rows handle in every family, closes
// and cancels racing fetches and requests, and buffers given back on other
// threads or with free(). The rows are checked one by one: each handed out
// exactly once, and to each thread in the order of its calls. Under the
// sanitizer builds a race, a use of freed memory or a double free fails the
// run on its own.
#include "ostrelda.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "boundary/HandleMaps.h"
#include "tests/net/NetFixtures.h"
#include "tests/race/CsvExportFiles.h"
#include "tests/session/handshake/HandshakeFixtures.h"
#include "tests/support/GrowingFile.h"
#include "tests/support/PausePoints.h"
#include "tests/support/TimeScale.h"

namespace {

using namespace std::chrono_literals;
namespace nettest = ostrelda::nettest;
using ostrelda::racetest::expectIds;
using ostrelda::racetest::incompleteRows;
using ostrelda::testsupport::PausePoints;

constexpr int32_t kRows = 30000;        // rows of table t (ids 1..kRows)
constexpr int32_t kSecondBase = 1000000;  // ids of table t2 are kSecondBase + 1..kRows2
constexpr int32_t kRows2 = 3000;
constexpr int32_t kRows3 = 1000;  // rows of table t3: ids 1..kRows3 and kDigits3 digits, some 1.5 KB each
constexpr int kDigits3 = 1500;
// The gateway holds the second response message of this request back (the
// first Continue's answer) until its release file (Gateway::releaseHeldSelect)
// appears, at most the hang guard.
constexpr const char* kHeldSelect = "SELECT id FROM t WHERE id <> 0 ORDER BY id";
// The gateway holds the answers of these requests (their first response
// message), each logging its request fault (numbered in this order after
// kHeldSelect's, 0) on arrival: a close from another thread comes while the
// request runs.
constexpr const char* kHeldBatch = "INSERT INTO t4 (id) VALUES (?)";  // fault 1
// Held this long: it only spreads the points where a close that comes as
// fast as it can lands (each such round tells where its close landed); a
// round that places its close while the batch is held uses
// kHeldBatchForAClose.
constexpr double kHeldBatchSeconds = 0.5;
// Held until the test lets them go (releaseHolds), once the close has begun.
constexpr const char* kHeldInsert = "INSERT INTO t5 (id) VALUES (1)";  // fault 2
constexpr const char* kHeldRows = "SELECT id FROM t WHERE id <= 50 ORDER BY id";  // fault 3
constexpr const char* kHeldBatchForAClose = "INSERT INTO t4 VALUES (?)";  // fault 4
// Held for the hang guard: the Abort of a cancel stops it.
constexpr const char* kHeldForACancel = "SELECT id FROM t2 WHERE id <= 1000010 ORDER BY id";  // fault 5
constexpr int kHeldForACancelFault = 5;
// Held until the test lets it go (releaseHolds), as kHeldInsert.
constexpr const char* kHeldInsertWithoutADestination = "INSERT INTO t6 (id) VALUES (-1)";  // fault 6
constexpr const char* kUnread = "The request completed, but its connection was closed before its rows were read";

// The gateway's cross faults of the crossing cancel cases (defined with them).
nlohmann::json crossingFaults();

// The error text handed out (freed), or "" for none.
std::string take(char* pc) {
  if (pc == nullptr) return {};
  std::string s(pc);
  goFreePointer(0, pc);
  return s.empty() ? std::string("(empty error text)") : s;
}

// The gateway, started once for the program by the first test that needs
// it (a death test's child process starts none) and stopped at the
// program's end with its folder removed (GoogleTest never destroys an
// environment), and the connection parameters that reach it.
class Gateway : public ::testing::Environment {
 public:
  static Gateway* s_pGateway;
  void start() {
    if (m_proc) return;
    // A database file (the sessions of a bulk export read it too) and four AMPs.
    m_dir.emplace();
    const auto hold = [](const std::string& sText, int nMessage, double dSeconds) {
      return nlohmann::json{{"action", "hold"}, {"match", RE2::QuoteMeta(sText)}, {"message", nMessage},
                            {"seconds", dSeconds}};
    };
    const double dHangGuard = std::chrono::duration<double>(ostrelda::testsupport::hangGuard()).count();
    // Held for the hang guard, or until the test lets it go by the file it names.
    const auto untilReleased = [&](const std::string& sText, int nMessage, const std::string& sFile) {
      nlohmann::json fault = hold(sText, nMessage, dHangGuard);
      fault["until_file"] = m_dir->file(sFile);
      return fault;
    };
    nlohmann::json faults = {untilReleased(kHeldSelect, 2, "held-select.release"),
                             hold(kHeldBatch, 1, kHeldBatchSeconds),
                             untilReleased(kHeldInsert, 1, "held.release"),
                             untilReleased(kHeldRows, 1, "held.release"),
                             untilReleased(kHeldBatchForAClose, 1, "held.release"),
                             hold(kHeldForACancel, 1, dHangGuard),
                             untilReleased(kHeldInsertWithoutADestination, 1, "held.release")};
    for (const nlohmann::json& fault : crossingFaults()) faults.push_back(fault);
    const nlohmann::json cfg = {{"users", {{"guest", "please"}}},
                                {"sql", {{"database", m_dir->file("race.db")}}},
                                {"config_response", {{"amp_numbers", {0, 1, 2, 3}}}},
                                {"requests", {{"faults", faults}}}};
    nettest::writeFile(m_dir->file("gw.json"), cfg.dump());
    m_proc = nettest::ChildProcess::start({"/usr/bin/python3", std::string(OST_SOURCE_DIR) + "/testgw/gateway.py",
                                           "--host", "127.0.0.1", "--db-port", "0", "--https-port", "0", "--config",
                                           m_dir->file("gw.json"), "--log", m_dir->file("gw.jsonl")},
                                          m_dir->file("gw.out"));
    if (!m_proc || !m_proc->waitForOutput("db_port")) return;
    const std::string sOut = m_proc->output();
    const auto j = nlohmann::json::parse(sOut.substr(0, sOut.find('\n')), nullptr, false);
    if (!j.is_object() || j.value("db_port", 0) == 0) return;
    m_nPid = j.value("pid", 0);
    nlohmann::json params = {{"host", "127.0.0.1"}, {"dbs_port", std::to_string(j.value("db_port", 0))},
                             {"cop", "false"},      {"sslmode", "DISABLE"},
                             {"user", "guest"},     {"password", "please"},
                             {"request_timeout", "120"}};
    m_sBulkParams = params.dump();
    // Small messages: a result set spans many of them.
    params["max_message_body"] = "4096";
    m_sParams = params.dump();
  }
  void TearDown() override {
    m_proc.reset();
    m_dir.reset();
  }
  const std::string& params(bool bSmallMessages) const { return bSmallMessages ? m_sParams : m_sBulkParams; }
  // The gateway's JSON-lines log of every message and request.
  std::string logPath() const { return m_dir ? m_dir->file("gw.jsonl") : std::string(); }
  bool ok() const { return !m_sParams.empty(); }
  // The answer kHeldSelect's requests wait for is held until this is
  // called, and the next one's from the next holdHeldSelect() on.
  void releaseHeldSelect() const { nettest::writeFile(m_dir->file("held-select.release"), ""); }
  void holdHeldSelect() const { std::remove(m_dir->file("held-select.release").c_str()); }
  // Lets the answers of kHeldInsert, kHeldRows, kHeldBatchForAClose and
  // kHeldInsertWithoutADestination go (those held now, and every later one
  // until holdRequests()).
  void releaseHolds() const { nettest::writeFile(m_dir->file("held.release"), ""); }
  void holdRequests() const { std::remove(m_dir->file("held.release").c_str()); }
  // The length of the gateway's log so far.
  std::streamoff logLength() const {
    std::ifstream log(m_dir->file("gw.jsonl"), std::ios::binary | std::ios::ate);
    return log ? std::streamoff(log.tellg()) : 0;
  }
  // Waits (the hang guard) until the log past offFrom shows request fault nFault fired.
  bool waitForFault(int nFault, std::streamoff offFrom) const {
    return ostrelda::testsupport::waitForLines(logPath(), long(offFrom), 1, [&](std::string_view sLine) {
      if (sLine.find("\"fault\"") == std::string_view::npos) return false;
      const auto j = nlohmann::json::parse(sLine, nullptr, false);
      return j.is_object() && j.value("event", "") == "fault" && j.value("request_fault", -1) == nFault;
    });
  }

 private:
  std::optional<nettest::TempDir> m_dir;
  std::unique_ptr<nettest::ChildProcess> m_proc;
  pid_t m_nPid = 0;
  std::string m_sParams;
  std::string m_sBulkParams;
};
Gateway* Gateway::s_pGateway = static_cast<Gateway*>(::testing::AddGlobalTestEnvironment(new Gateway()));

// A connection with small messages; bSmallMessages false: with messages of
// the usual size (a bulk export needs them for its session facts), or of
// pcMaxMessageBody bytes. pcTMode: the transaction mode (tmode), when given.
uint64_t connect(std::string& sError, bool bSmallMessages = true, const char* pcMaxMessageBody = nullptr,
                 const char* pcTMode = nullptr) {
  char* pcErr = nullptr;
  uint64_t uCon = 0;
  std::string sParams = Gateway::s_pGateway->params(bSmallMessages);
  if (pcMaxMessageBody != nullptr || pcTMode != nullptr) {
    nlohmann::json params = nlohmann::json::parse(sParams);
    if (pcMaxMessageBody != nullptr) params["max_message_body"] = pcMaxMessageBody;
    if (pcTMode != nullptr) params["tmode"] = pcTMode;
    sParams = params.dump();
  }
  goCreateConnection(0, "1.0.0-test", sParams.c_str(), &pcErr, &uCon);
  sError = take(pcErr);
  return uCon;
}

// A rows handle of the request, or 0 with the error.
uint64_t open(uint64_t uCon, const std::string& sSql, std::string& sError) {
  char* pcErr = nullptr;
  uint64_t uRows = 0;
  goCreateRows(0, uCon, sSql.c_str(), 1, "Z", &pcErr, &uRows);
  sError = take(pcErr);
  return sError.empty() ? uRows : 0;
}

void closeRows(uint64_t uRows) {
  char* pcErr = nullptr;
  goCloseRows(0, uRows, &pcErr);
  EXPECT_EQ(take(pcErr), "");
}

void closeConnection(uint64_t uCon) {
  char* pcErr = nullptr;
  goCloseConnection(0, uCon, &pcErr);
  EXPECT_EQ(take(pcErr), "");
}

// A thread that runs letGo once the close of a connection that starts after
// this call has begun (it then waits for the request in flight): a request
// held at the server or at a pause point runs on, and the close meets it.
template <class F>
std::thread onceACloseBegan(F letGo) {
  const int nBegun = PausePoints::get().arrivals("close-connection.waits-for-creates");
  return std::thread([nBegun, letGo] {
    EXPECT_TRUE(PausePoints::get().waitArrivals("close-connection.waits-for-creates", nBegun + 1))
        << "the close did not begin";
    letGo();
  });
}

// The same, letting the gateway's held answers go.
std::thread releaseOnceACloseBegan() {
  return onceACloseBegan([] { Gateway::s_pGateway->releaseHolds(); });
}

void execute(uint64_t uCon, const std::string& sSql) {
  std::string sError;
  const uint64_t uRows = open(uCon, sSql, sError);
  ASSERT_EQ(sError, "") << sSql;
  closeRows(uRows);
}

// An empty table of one column, id, made on a connection of its own.
void createTable(const std::string& sTable) {
  std::string sError;
  const uint64_t uCon = connect(sError);
  ASSERT_EQ(sError, "");
  execute(uCon, "CREATE TABLE " + sTable + " (id INTEGER NOT NULL)");
  closeConnection(uCon);
}

// The tables, made once: t with ids 1..kRows, t2 with ids kSecondBase+1...,
// t3 with ids 1..kRows3 and a text of each.
class RaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Gateway::s_pGateway->start();
    ASSERT_TRUE(Gateway::s_pGateway->ok()) << "the local gateway did not start";
    static bool s_bFilled = false;  // once a process: the suites of this fixture share the gateway
    if (std::exchange(s_bFilled, true)) return;
    std::string sError;
    const uint64_t uCon = connect(sError);
    ASSERT_EQ(sError, "");
    const auto fill = [&](const char* pcTable, int32_t nFrom, int32_t nTo) {
      execute(uCon, std::string("CREATE TABLE ") + pcTable + " (id INTEGER NOT NULL)");
      execute(uCon, std::string("INSERT INTO ") + pcTable + " WITH RECURSIVE n(x) AS (SELECT " + std::to_string(nFrom) +
                        " UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(nTo) + ") SELECT x FROM n");
    };
    fill("t", 1, kRows);
    fill("t2", kSecondBase + 1, kSecondBase + kRows2);
    execute(uCon, "CREATE TABLE t3 (id INTEGER NOT NULL, v VARCHAR(2000))");
    execute(uCon, "INSERT INTO t3 WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                      std::to_string(kRows3) + ") SELECT x, printf('%0" + std::to_string(kDigits3) + "d', x) FROM n");
    closeConnection(uCon);
  }
};

// ---- the fetch calls, as a caller reads their answers ----

enum class Call { Go, Js, R };

// One fetch call's answer: an error, the end of the data (no row), or rows.
struct Answer {
  std::string sError;
  std::vector<int32_t> ids;
  bool bEnd = false;
  bool bClosed = false;  // the end as the closed rows answer it (not the call that met the end)
};

// The ids of a buffer of rows (each 'I' and 4 bytes, then 'Z'; a batch
// ends in one more 'Z'), of table t or t3: a row of t3 has after its id an
// 'S' item whose text is the id in kDigits3 digits, which is checked. False
// for anything else.
bool readIds(const uint8_t* p, size_t n, bool bLittleEndian, bool bBatch, std::vector<int32_t>& ids) {
  const auto number = [&](size_t i, int nBytes) {
    uint64_t u = 0;
    for (int k = 0; k < nBytes; ++k) u |= uint64_t(p[i + size_t(k)]) << (bLittleEndian ? 8 * k : 8 * (nBytes - 1 - k));
    return u;
  };
  size_t i = 0;
  while (i + 6 <= n && p[i] == 'I') {
    const int32_t nId = int32_t(uint32_t(number(i + 1, 4)));
    i += 5;
    if (i + 9 <= n && p[i] == 'S') {
      const uint64_t uLength = number(i + 1, 8);
      char acWant[kDigits3 + 1];
      std::snprintf(acWant, sizeof acWant, "%0*d", kDigits3, nId);
      if (uLength != kDigits3 || i + 9 + kDigits3 > n || std::memcmp(p + i + 9, acWant, kDigits3) != 0) return false;
      i += 9 + kDigits3;
    }
    if (i >= n || p[i] != 'Z') return false;
    ++i;
    ids.push_back(nId);
    if (!bBatch) return i == n;
  }
  return bBatch && i + 1 == n && p[i] == 'Z';
}

// Gives back a buffer handed out: with the family's free function, or with
// free() (bFree).
void giveBack(void* p, bool bFree) {
  if (bFree) {
    std::free(p);
  } else {
    goFreePointer(0, p);
  }
}

Answer fetch(Call call, uint64_t uRows, int64_t nDesired, bool bFree) {
  Answer a;
  switch (call) {
    case Call::Go: {
      char* pcErr = nullptr;
      int32_t n = -7;
      char* pc = nullptr;
      goFetchRow(0, uRows, &pcErr, &n, &pc);
      a.sError = take(pcErr);
      if (!a.sError.empty()) return a;
      if (pc == nullptr) {  // the end and the closed rows answer alike
        a.bEnd = a.bClosed = true;
        if (n != -7) a.sError = "goFetchRow changed the byte count without a row";
        return a;
      }
      if (!readIds(reinterpret_cast<const uint8_t*>(pc), size_t(n), false, false, a.ids)) a.sError = "bad row";
      giveBack(pc, bFree);
      return a;
    }
    case Call::Js: {
      char* pcErr = nullptr;
      int64_t n = -7;
      char* pc = nullptr;
      jsgoFetchRow(0, uRows, &pcErr, &n, &pc, nDesired);
      a.sError = take(pcErr);
      if (!a.sError.empty()) return a;
      if (n == 0 && pc == nullptr) {  // the call that met the end
        a.bEnd = true;
        return a;
      }
      if (pc == nullptr) {
        a.bEnd = a.bClosed = true;
        if (n != -7) a.sError = "jsgoFetchRow changed the byte count of closed rows";
        return a;
      }
      if (!readIds(reinterpret_cast<const uint8_t*>(pc), size_t(n), false, true, a.ids) || a.ids.empty()) {
        a.sError = "bad batch";
      }
      giveBack(pc, bFree);
      return a;
    }
    case Call::R: {
      const uint64_t uLog = 0;
      uint8_t abyDesired[8];
      for (int k = 0; k < 8; ++k) abyDesired[k] = uint8_t(uint64_t(nDesired) >> (56 - 8 * k));
      int32_t nErr = -7;
      uint64_t uErr = 7;
      int64_t nRowCount = -7;
      int64_t nBytes = -7;
      char* pc = reinterpret_cast<char*>(&nErr);  // overwritten on entry
      rgoFetchRows(&uLog, &uRows, &nErr, &uErr, &nRowCount, abyDesired, &nBytes, &pc);
      if (uErr != 0) {
        std::string s(size_t(std::max(nErr, 1)), '\0');
        char* pcDest = s.data();
        rgoFreeCharPointer(&uLog, &nErr, &uErr, &pcDest);
        a.sError = s.c_str();
        return a;
      }
      if (nErr != 0) a.sError = "rgoFetchRows wrote no error pair";
      if (pc == nullptr) {
        a.bEnd = true;
        a.bClosed = nRowCount == -7;
        if (!a.bClosed && (nRowCount != 0 || nBytes != 0)) a.sError = "rgoFetchRows counted rows at the end";
        return a;
      }
      std::vector<uint8_t> aby(static_cast<size_t>(nBytes));
      if (bFree) {
        std::memcpy(aby.data(), pc, aby.size());
        std::free(pc);
      } else {
        const int32_t nCount = int32_t(nBytes);
        const uint64_t uSource = reinterpret_cast<uintptr_t>(pc);
        rgoFreeRawPointer(&uLog, &nCount, &uSource, aby.data());
      }
      if (!readIds(aby.data(), aby.size(), true, true, a.ids) || int64_t(a.ids.size()) != nRowCount) {
        a.sError = "bad batch";
      }
      return a;
    }
  }
  return a;
}

// The column name of the current result set through goResultMetaData (its
// first S item; none for a result set of no columns), or the error; the
// activity count into *puCount when given.
std::string columnName(uint64_t uRows, std::string& sError, uint64_t* puCount = nullptr) {
  char* pcErr = nullptr;
  uint64_t uCount = 0;
  uint16_t uType = 0;
  char* pcName = nullptr;
  int32_t nBytes = 0;
  char* pcMeta = nullptr;
  goResultMetaData(0, uRows, &pcErr, &uCount, &uType, &pcName, &nBytes, &pcMeta);
  sError = take(pcErr);
  if (puCount != nullptr) *puCount = uCount;
  goFreePointer(0, pcName);
  std::string s;
  if (sError.empty() && pcMeta != nullptr && nBytes > 9 && pcMeta[0] == 'S') {
    uint64_t uLen = 0;
    for (int k = 0; k < 8; ++k) uLen = (uLen << 8) | uint8_t(pcMeta[1 + k]);
    if (uLen <= uint64_t(nBytes - 9)) s.assign(pcMeta + 9, size_t(uLen));
  }
  goFreePointer(0, pcMeta);
  return s;
}

// What each thread saw: its ids in the order it got them, and the first
// unexpected answer.
struct Seen {
  std::vector<int32_t> ids;
  std::string sProblem;
  void note(const std::string& s) {
    if (sProblem.empty()) sProblem = s;
  }
};

// Each id of want handed out exactly once, and to every thread in
// increasing order (the order of its calls).
void expectEachOnceInOrder(const std::vector<Seen>& seen, const std::vector<int32_t>& want) {
  std::vector<int32_t> all;
  for (size_t t = 0; t < seen.size(); ++t) {
    EXPECT_EQ(seen[t].sProblem, "") << "thread " << t;
    EXPECT_TRUE(std::is_sorted(seen[t].ids.begin(), seen[t].ids.end()) &&
                std::adjacent_find(seen[t].ids.begin(), seen[t].ids.end()) == seen[t].ids.end())
        << "thread " << t << " got its rows out of the order of its calls";
    all.insert(all.end(), seen[t].ids.begin(), seen[t].ids.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.size(), want.size()) << "rows handed out more than once or not at all";
  EXPECT_TRUE(all == want) << "rows handed out more than once or not at all";
}

std::vector<int32_t> idsFrom(int32_t nFrom, int32_t nTo) {
  std::vector<int32_t> v;
  for (int32_t i = nFrom; i <= nTo; ++i) v.push_back(i);
  return v;
}

// How a thread of a shared handle calls: its family and batch size, and
// every how many calls it asks for the metadata too (0: never).
struct Caller {
  Call call;
  int64_t nDesired;
  int nMetadataEvery;
};

// Runs one thread per caller on the last result set of the handle until
// each has met its end; a thread that meets the end asks once more and must
// get the answer that one thread alone gets then, whichever thread took the
// last row: the closed rows' answer (those of a bulk export too).
std::vector<Seen> fetchTogether(uint64_t uRows, const std::vector<Caller>& callers, const std::string& sColumn) {
  std::vector<Seen> seen(callers.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < callers.size(); ++t) {
    threads.emplace_back([&, t] {
      const Caller& c = callers[t];
      Seen& s = seen[t];
      for (int nCall = 1;; ++nCall) {
        if (c.nMetadataEvery != 0 && nCall % c.nMetadataEvery == 0) {
          std::string sError;
          const std::string sName = columnName(uRows, sError);
          // Past the end the rows are closed, and their columns with them.
          if (sError.empty() && sName != sColumn) s.note("metadata named column " + sName);
        }
        const Answer a = fetch(c.call, uRows, c.nDesired, nCall % 3 == 0);
        if (!a.sError.empty()) return s.note(a.sError);
        s.ids.insert(s.ids.end(), a.ids.begin(), a.ids.end());
        if (!a.bEnd) continue;
        // Whichever thread took the last row: from now on the answer one
        // thread alone gets after the end (the go family's is the same for both).
        const Answer after = fetch(c.call, uRows, c.nDesired, false);
        if (!after.sError.empty() || !after.bEnd || (c.call != Call::Go && !after.bClosed)) {
          s.note("after the end: " + (after.sError.empty() ? std::string("not the answer after the end") : after.sError));
        }
        return;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  return seen;
}

// A request on the connection runs as usual: all the rows of t2, through
// the family's fetch.
void expectRequestRuns(uint64_t uCon, Call call = Call::Go, int64_t nDesired = 1) {
  std::string sError;
  const uint64_t uRows = open(uCon, "SELECT id FROM t2 ORDER BY id", sError);
  ASSERT_EQ(sError, "");
  expectEachOnceInOrder(fetchTogether(uRows, {{call, nDesired, 0}}, "id"),
                        idsFrom(kSecondBase + 1, kSecondBase + kRows2));
  closeRows(uRows);
}

// ---- several threads on one rows handle ----

// Plain result sets and bulk exports (whose rows the application's rows
// hand out from the blocks of the export's sessions).
TEST_F(RaceTest, ThreadsSharingOneHandleGetEachRowOnceInTheOrderOfTheirCalls) {
  const Caller go{Call::Go, 1, 0}, js{Call::Js, 7, 0}, r{Call::R, 5, 0};
  const Caller goMeta{Call::Go, 1, 50}, jsBig{Call::Js, 300, 3}, rMeta{Call::R, 2, 20};
  const std::string sSelect = "SELECT id FROM t ORDER BY id";
  const std::string sExport = "{fn ostrelda_require_brimdrain}" + sSelect;
  const struct {
    const char* pcName;
    std::vector<Caller> callers;
    bool bExport;
  } cases[] = {
      {"2 go", {go, go}, false},
      {"4 go", {go, go, go, go}, false},
      {"2 js", {js, js}, false},
      {"4 js", {js, js, jsBig, js}, false},
      {"2 r", {r, r}, false},
      {"4 r", {r, rMeta, r, r}, false},
      {"2 mixed with metadata", {goMeta, jsBig}, false},
      {"4 mixed with metadata", {goMeta, jsBig, rMeta, go}, false},
      {"bulk export, 2 go", {go, go}, true},
      {"bulk export, 4 mixed with metadata", {goMeta, go, jsBig, rMeta}, true},
  };
  std::string sError;
  const uint64_t uCon = connect(sError);
  ASSERT_EQ(sError, "");
  const uint64_t uBulkCon = connect(sError, false);
  ASSERT_EQ(sError, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcName);
    const uint64_t uRows = open(c.bExport ? uBulkCon : uCon, c.bExport ? sExport : sSelect, sError);
    ASSERT_EQ(sError, "");
    expectEachOnceInOrder(fetchTogether(uRows, c.callers, "id"), idsFrom(1, kRows));
    closeRows(uRows);
  }
  closeConnection(uCon);
  closeConnection(uBulkCon);
}

// Two result sets: one thread moves to the second with goNextResult once it
// met the end of the first; the others fetch on (meeting the end of the
// first again) and ask for the metadata, which names the first or the
// second result set's column.
TEST_F(RaceTest, NextResultAmongThreadsSharingOneHandle) {
  std::string sError;
  const uint64_t uCon = connect(sError);
  ASSERT_EQ(sError, "");
  for (int nThreads : {2, 4}) {
    SCOPED_TRACE(nThreads);
    const uint64_t uRows =
        open(uCon, "SELECT id FROM t ORDER BY id; SELECT id AS id2 FROM t2 ORDER BY id", sError);
    ASSERT_EQ(sError, "");
    std::atomic<bool> bMoved{false};
    std::vector<Seen> seen(static_cast<size_t>(nThreads));
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t) {
      threads.emplace_back([&, t] {
        const Call call = t == 0 ? Call::Go : std::array{Call::Js, Call::R, Call::Go}[size_t(t) % 3];
        Seen& s = seen[size_t(t)];
        for (int nCall = 1;; ++nCall) {
          const bool bMovedBefore = bMoved.load();
          if (nCall % 10 == 0) {
            std::string sMetaError;
            const std::string sName = columnName(uRows, sMetaError);
            if (sMetaError.empty() && sName != "id" && sName != "id2") s.note("metadata named column " + sName);
          }
          const Answer a = fetch(call, uRows, call == Call::Go ? 1 : 4, nCall % 2 == 0);
          if (!a.sError.empty()) return s.note(a.sError);
          s.ids.insert(s.ids.end(), a.ids.begin(), a.ids.end());
          if (!a.bEnd) continue;
          if (bMovedBefore) return;  // the end of the second result set
          if (t != 0) {
            std::this_thread::yield();
            continue;
          }
          char* pcErr = nullptr;
          char cAvail = '?';
          goNextResult(0, uRows, &pcErr, &cAvail);
          const std::string sNext = take(pcErr);
          if (!sNext.empty() || cAvail != 'Y') return s.note("goNextResult: " + sNext + cAvail);
          bMoved = true;
        }
      });
    }
    for (std::thread& th : threads) th.join();
    std::vector<int32_t> want = idsFrom(1, kRows);
    const std::vector<int32_t> want2 = idsFrom(kSecondBase + 1, kSecondBase + kRows2);
    want.insert(want.end(), want2.begin(), want2.end());
    expectEachOnceInOrder(seen, want);
    closeRows(uRows);
  }
  closeConnection(uCon);
}

// ---- closes and cancels racing fetches and requests ----

// The first line of an error text.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The answers of a call that a close or a cancel on another thread overtook
// (README, Threads and memory), by their first line, each the one answer of
// where the close or the cancel met it:
// - a request that a close of its connection reached before the call found
//   the connection handle, having done nothing: the handle gone;
bool closedBeforeTheCall(const std::string& s) {
  return firstLine(s).ends_with(" is not a valid connection pool handle");
}
// - one that the close reached after the call found the handle and before
//   the request took its turn, having done nothing;
bool closedBeforeItsTurn(const std::string& s) { return firstLine(s) == "connection is already closed"; }
// - a request whose rows the close found unread, having waited for it;
bool closedBeforeItsRowsWereRead(const std::string& s) { return firstLine(s).ends_with(kUnread); }
// - a fetch begun after a close of its rows or of their connection;
bool rowsHandleEnded(const std::string& s) {
  return firstLine(s).ends_with(" is not a valid rows handle") && s.find('\n') == std::string::npos;
}
// - a request that a cancel ended before it had its turn, never sent: the
//   530 alone;
constexpr std::string_view kCancelled =
    "[Ostrelda SQL Driver] [Error 530] The context associated with this SQL request has been canceled by another "
    "thread.";
bool cancelledBeforeItWasSent(const std::string& s) { return firstLine(s).ends_with(kCancelled); }
// - a request that a cancel aborted while the server ran it: the rollback of
//   its transaction first, then the database's answer to the Abort (its 2646
//   failure) and the 530 as their causes.
bool abortedOnTheServer(const std::string& s) {
  return firstLine(s).ends_with("[Ostrelda SQL Driver] The Ostrelda Database rolled back the transaction that held "
                                "the request's work: the work done in it since its last commit, this request's, is "
                                "undone.") &&
         s.find("\nCaused by [Version 1.0.0-test] [Session ") != std::string::npos &&
         s.find("] [Ostrelda Database] [Error 2646] ") != std::string::npos &&
         s.find(kCancelled) != std::string::npos;
}

// goNextResult's error ("" for none) and its answer byte.
std::string nextResultError(uint64_t uRows, char* pcAvail = nullptr) {
  char* pcErr = nullptr;
  char cAvail = '?';
  goNextResult(0, uRows, &pcErr, &cAvail);
  if (pcAvail != nullptr) *pcAvail = cAvail;
  return take(pcErr);
}
constexpr const char* kCompleted = "[Error 530] The request completed and its work stays";

// Threads fetch one handle of the connection (one per family, three rows a
// call, each buffer given back with the family's free function or with
// free()) while the test closes the connection, closes the rows or cancels,
// and a request on the same connection is held where the act meets it:
// before its turn (a pause point), at the server (the gateway holds its
// answer until an Abort stops it) or after it ran (a pause point before it
// registers its rows handle). A fetch call that the act overtook hands out
// rows or answers as closed rows do (the end of the data, or the handle
// gone after a close); every call begun after the act returned gives the
// act's one answer: the handle gone after a close, the end of the data
// after a cancel (goNextResult then fails saying that the request
// completed). The rows handed out are each once, and to every thread in the
// order of its calls. The request answers the one answer of where the act
// met it, and nothing touches freed memory (the sanitizer builds watch
// that).
TEST_F(RaceTest, CloseAndCancelRacingFetchesAndRequests) {
  enum class Act { CloseConnection, CloseRows, Cancel };
  enum class Held { BeforeItsTurn, AtTheServer, AfterItRan };
  const struct {
    const char* pcName;
    Act act;
    Held held;
    bool (*pfnAnswer)(const std::string&);  // the request's answer; null: it succeeds
  } cases[] = {
      {"close connection, the request before its turn", Act::CloseConnection, Held::BeforeItsTurn,
       closedBeforeItsTurn},
      {"close connection, the request run", Act::CloseConnection, Held::AfterItRan, closedBeforeItsRowsWereRead},
      {"close rows, the request run", Act::CloseRows, Held::AfterItRan, nullptr},
      {"cancel, the request before its turn", Act::Cancel, Held::BeforeItsTurn, cancelledBeforeItWasSent},
      {"cancel, the request at the server", Act::Cancel, Held::AtTheServer, abortedOnTheServer},
  };
  PausePoints& points = PausePoints::get();
  const char* pcHeldAt = "create-rows.takes-turn";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcName);
    for (int nRound = 0; nRound < 4; ++nRound) {
      SCOPED_TRACE(nRound);
      std::string sError;
      const uint64_t uCon = connect(sError);
      ASSERT_EQ(sError, "");
      const uint64_t uRows = open(uCon, "SELECT id FROM t ORDER BY id", sError);
      ASSERT_EQ(sError, "");
      std::atomic<int> nFetched{0};
      std::atomic<bool> bActed{false};  // the act has returned
      std::vector<Seen> seen(3);
      std::vector<std::thread> threads;
      for (size_t t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
          const Call call = std::array{Call::Go, Call::Js, Call::R}[t];
          Seen& s = seen[t];
          for (int nCall = 0;; ++nCall) {
            const bool bAfter = bActed;
            const Answer a = fetch(call, uRows, 3, nCall % 2 == 0);
            const bool bEnd = a.sError.empty() && a.bEnd;
            const bool bGone = rowsHandleEnded(a.sError);
            if (bAfter) {
              if (c.act == Act::Cancel ? !bEnd : !bGone) {
                s.note("a call after the act: " + (a.sError.empty() ? std::string(bEnd ? "the end" : "rows") : a.sError));
              }
              return;
            }
            // A call that the act overtook: the closed rows' end, or the handle gone after a close.
            if (bEnd || (c.act != Act::Cancel && bGone)) continue;
            if (!a.sError.empty()) return s.note("before the act: " + a.sError);
            s.ids.insert(s.ids.end(), a.ids.begin(), a.ids.end());
            nFetched += int(a.ids.size());
            // A test thread that is slow to run: rows are kept for the act.
            while (nFetched > kRows / 2 && !bActed) std::this_thread::yield();
          }
        });
      }
      const auto tEnd = std::chrono::steady_clock::now() + ostrelda::testsupport::hangGuard();
      while (nFetched < 200 * (nRound + 1) && std::chrono::steady_clock::now() < tEnd) std::this_thread::yield();

      // The request, held where the act is to meet it.
      const char* pcPoint = c.held == Held::AfterItRan ? "create-rows.publishes" : pcHeldAt;
      if (c.held != Held::AtTheServer) points.hold(pcPoint);
      const std::streamoff offLog = Gateway::s_pGateway->logLength();
      std::string sReqError;
      uint64_t uReq = 0;
      std::thread requester([&] {
        char* pcErr = nullptr;
        const std::string sSql = c.held == Held::AtTheServer
                                     ? std::string(kHeldForACancel)
                                     : "SELECT id FROM t2 WHERE id < " + std::to_string(kSecondBase + 20);
        goCreateRows(0, uCon, sSql.c_str(), 1, "Z", &pcErr, &uReq);
        sReqError = take(pcErr);
      });
      if (c.held == Held::AtTheServer) {
        EXPECT_TRUE(Gateway::s_pGateway->waitForFault(kHeldForACancelFault, offLog)) << "the request never came";
      } else {
        EXPECT_TRUE(points.waitHeld(pcPoint)) << "the request never got there";
      }

      // The act; the request goes on once it has met it.
      const int nWaits = points.arrivals("close-connection.waits-for-creates");
      char* pcErr = nullptr;
      std::thread actor([&] {
        switch (c.act) {
          case Act::CloseConnection: goCloseConnection(0, uCon, &pcErr); break;
          case Act::CloseRows: goCloseRows(0, uRows, &pcErr); break;
          case Act::Cancel: goCancelRequest(0, uCon, &pcErr); break;
        }
      });
      if (c.act == Act::CloseConnection && c.held == Held::AfterItRan) {
        EXPECT_TRUE(points.waitArrivals("close-connection.waits-for-creates", nWaits + 1)) << "the close did not wait";
        points.release(pcPoint);
      }
      actor.join();
      bActed = true;
      EXPECT_EQ(take(pcErr), "");
      points.release(pcPoint);
      requester.join();
      for (std::thread& th : threads) th.join();

      if (c.pfnAnswer != nullptr) {
        EXPECT_TRUE(c.pfnAnswer(sReqError)) << sReqError;
      } else {
        EXPECT_EQ(sReqError, "");
        closeRows(uReq);
      }
      std::vector<int32_t> all;
      for (const Seen& s : seen) {
        EXPECT_EQ(s.sProblem, "");
        EXPECT_TRUE(std::is_sorted(s.ids.begin(), s.ids.end()));
        all.insert(all.end(), s.ids.begin(), s.ids.end());
      }
      std::sort(all.begin(), all.end());
      EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end()) << "a row handed out twice";
      if (c.act == Act::Cancel) {
        EXPECT_NE(nextResultError(uRows).find(kCompleted), std::string::npos);
        closeRows(uRows);
        expectRequestRuns(uCon);
      }
      if (c.act != Act::CloseConnection) closeConnection(uCon);
    }
  }
}

// ---- a cancel that crosses the request's own answer ----

// The size of the gateway's log so far.
long logSize() {
  std::FILE* pf = std::fopen(Gateway::s_pGateway->logPath().c_str(), "rb");
  if (pf == nullptr) return 0;
  std::fseek(pf, 0, SEEK_END);
  const long n = std::ftell(pf);
  std::fclose(pf);
  return n;
}

// The gateway's log after its first nFrom bytes, read as it grows: true once
// it holds nRequests request entries whose text holds sText, false when the
// hang guard passes first.
bool waitForRequests(long nFrom, const std::string& sText, int nRequests) {
  return ostrelda::testsupport::waitForLines(Gateway::s_pGateway->logPath(), nFrom, nRequests, [&](std::string_view sLine) {
    return sLine.find("\"event\": \"request\"") != std::string_view::npos && sLine.find(sText) != std::string_view::npos;
  });
}

// Calls fnLine with each whole line of the gateway's log after its first
// nFrom bytes, reading only those (the log of a whole run grows to many
// megabytes, and a round reads it several times).
template <class Fn>
void forEachLogLine(long nFrom, Fn&& fnLine) {
  std::FILE* pf = std::fopen(Gateway::s_pGateway->logPath().c_str(), "rb");
  if (pf == nullptr) return;
  std::string sLog;
  if (std::fseek(pf, nFrom, SEEK_SET) == 0) {
    std::vector<char> ac(1 << 16);
    for (size_t n; (n = std::fread(ac.data(), 1, ac.size(), pf)) > 0;) sLog.append(ac.data(), n);
  }
  std::fclose(pf);
  for (size_t nStart = 0, nEnd; (nEnd = sLog.find('\n', nStart)) != std::string::npos; nStart = nEnd + 1) {
    fnLine(std::string_view(sLog).substr(nStart, nEnd - nStart));
  }
}

// How many lines of the gateway's log after its first nFrom bytes hold
// every one of asParts.
int logLinesWith(long nFrom, std::initializer_list<std::string_view> asParts) {
  int n = 0;
  forEachLogLine(nFrom, [&](std::string_view sLine) {
    n += std::all_of(asParts.begin(), asParts.end(),
                     [&](std::string_view sPart) { return sLine.find(sPart) != std::string_view::npos; });
  });
  return n;
}

int abortsReceived(long nFrom) { return logLinesWith(nFrom, {"\"dir\": \"in\"", "\"kind_name\": \"Abort\""}); }

// How many log entries of the event sEvent ("continue", "cancel") the
// gateway wrote after the first nFrom bytes of its log.
int eventsLogged(long nFrom, std::string_view sEvent) {
  return logLinesWith(nFrom, {"\"event\": \"" + std::string(sEvent) + "\""});
}

// How many records (PCLRECORD parcels) the gateway sent after the first
// nFrom bytes of its log.
int recordsSent(long nFrom) {
  int n = 0;
  forEachLogLine(nFrom, [&](std::string_view sLine) {
    if (sLine.find("\"dir\": \"out\"") == std::string_view::npos) return;
    for (size_t i = 0; (i = sLine.find("\"PCLRECORD\"", i)) != std::string_view::npos; ++i) ++n;
  });
  return n;
}

// Waits (the hang guard) until the gateway's log after its first nFrom bytes
// holds nEvents entries of the event sEvent.
bool waitForEvents(long nFrom, std::string_view sEvent, int nEvents) {
  const std::string sEntry = "\"event\": \"" + std::string(sEvent) + "\"";
  return ostrelda::testsupport::waitForLines(Gateway::s_pGateway->logPath(), nFrom, nEvents, [&](std::string_view sLine) {
    return sLine.find(sEntry) != std::string_view::npos;
  });
}

// The bind buffer of a batch of one INTEGER each: the ids nFrom to nTo.
std::string idBatch(int32_t nFrom, int32_t nTo) {
  std::string s;
  for (int32_t nId = nFrom; nId <= nTo; ++nId) {
    s += 'I';
    for (int nShift = 24; nShift >= 0; nShift -= 8) s += char((uint32_t(nId) >> nShift) & 0xff);
    s += 'Z';
  }
  return s + 'Z';
}

// A CSV file of a header and one record each for the ids nFrom to nTo.
void writeIdFile(const std::string& sPath, int32_t nFrom, int32_t nTo) {
  std::string s = "id\n";
  for (int32_t nId = nFrom; nId <= nTo; ++nId) s += std::to_string(nId) + '\n';
  nettest::writeFile(sPath, s);
}

// The ids in a table (or a derived table), in order.
std::vector<int32_t> idsIn(uint64_t uCon, const std::string& sTable) {
  std::string sError;
  const uint64_t uRows = open(uCon, "SELECT id FROM " + sTable + " ORDER BY id", sError);
  EXPECT_EQ(sError, "");
  if (uRows == 0) return {};
  std::vector<Seen> seen = fetchTogether(uRows, {{Call::Js, 5000, 0}}, "id");
  closeRows(uRows);
  return seen.front().ids;
}

// The number after sLead in s (0 when there is none).
int64_t numberAfter(const std::string& s, const std::string& sLead) {
  const size_t i = s.find(sLead);
  return i == std::string::npos ? 0 : std::atoll(s.c_str() + i + sLead.size());
}

enum class CrossKind { InsertSelect, Batch, CsvImport };
struct CrossingCase {
  const char* pcName;  // a test name's last part
  CrossKind kind;
  bool bTransaction;
  const char* pcTable;
  int nCancelAfter;  // requests received
  const char* pcMaxMessageBody = nullptr;
  const char* pcTMode = nullptr;
};
const CrossingCase kCrossingCases[] = {
    {"InsertSelect", CrossKind::InsertSelect, false, "tx1", 1},
    {"InsertSelectInAnsiMode", CrossKind::InsertSelect, false, "tx8", 1, nullptr, "ANSI"},
    {"Batch", CrossKind::Batch, false, "tx2", 2},
    {"BatchInATransaction", CrossKind::Batch, true, "tx3", 2},
    {"BatchInAnsiMode", CrossKind::Batch, false, "tx9", 2, nullptr, "ANSI"},
    {"CsvImport", CrossKind::CsvImport, false, "tx4", 2},
    {"CsvImportInATransaction", CrossKind::CsvImport, true, "tx5", 2},
    // Segments of some 15,000 records in pieces of some 4,000: the cancel
    // comes in the first piece, and the second is never sent.
    {"CsvImportInPieces", CrossKind::CsvImport, false, "tx6", 1, "65536"},
    {"CsvImportInPiecesInATransaction", CrossKind::CsvImport, true, "tx7", 1, "65536"}};

// For each case, the gateway sends the answer of the request that the
// cancel meets (the case's nCancelAfter-th request on its table) before it
// reads the Abort: it holds that answer until the Abort is pending (60 s,
// scaled, guard against a hang), then sends it.
nlohmann::json crossingFaults() {
  nlohmann::json faults = nlohmann::json::array();
  for (const CrossingCase& c : kCrossingCases) {
    faults.push_back({{"action", "cross"},
                      {"match", "^" + RE2::QuoteMeta(std::string("INSERT INTO ") + c.pcTable + " (id)")},
                      {"skip", c.nCancelAfter - 1},
                      {"times", 1},
                      {"seconds", 60 * ostrelda::testsupport::timeScale()}});
  }
  return faults;
}

// A case a test, so that the race stage can run them side by side.
class CrossingCancelTest : public RaceTest, public ::testing::WithParamInterface<CrossingCase> {};

// A request cancelled from another thread once the gateway has received it
// (a batch or an import: its second piece). The gateway's cross fault lets
// that request run to its end and sends its answer before it reads the
// Abort, so the request's own answer comes first and is the outcome: an INSERT ... SELECT succeeds with its count,
// all its rows stored and committed (in ANSI mode too, where the commit is a
// request of its own that follows), and its rows handle answers the count,
// the end of the data, and goNextResult fails saying that the request
// completed and its work stays, as for every result set a cancel ends; a
// batch or a CSV import stops after that piece and names as failed exactly
// the rows that are not in the table (with auto-commit each piece committed
// on its own; in a transaction, which the gateway keeps after such an
// Abort, the rows stay in it), so that storing those rows again stores each
// row once (in ANSI mode too, where the commit that follows a request
// commits the pieces that stood). The session goes on.
TEST_P(CrossingCancelTest, ACancelWhoseAbortCrossesTheRequestsOwnAnswerKeepsItsOutcome) {
  using Kind = CrossKind;
  constexpr int32_t kSelected = 400000;
  constexpr int32_t kBatch = 40000;
  const CrossingCase& c = GetParam();
  nettest::TempDir dir;
  std::string sOtherError;
  const uint64_t uOther = connect(sOtherError);  // sees what was committed
  ASSERT_EQ(sOtherError, "");
  std::string sError;
  const uint64_t uCon = connect(sError, false, c.pcMaxMessageBody, c.pcTMode);
  ASSERT_EQ(sError, "");
  const std::string sTable = c.pcTable;
  execute(uCon, "CREATE TABLE " + sTable + " (id INTEGER NOT NULL)");
  const std::string sInsert = "INSERT INTO " + sTable + " (id)";
  const std::string sFile = dir.file(sTable + ".csv");
  if (c.kind == Kind::CsvImport) writeIdFile(sFile, 1, kBatch);
  if (c.bTransaction) execute(uCon, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}");
  const long nLogFrom = logSize();
  std::thread canceller([&] {
    EXPECT_TRUE(waitForRequests(nLogFrom, sInsert, c.nCancelAfter)) << "the request did not arrive";
    char* pcErr = nullptr;
    goCancelRequest(0, uCon, &pcErr);
    EXPECT_EQ(take(pcErr), "");
  });
  char* pcErr = nullptr;
  uint64_t uRows = 0;
  if (c.kind == Kind::InsertSelect) {
    const std::string sSql = sInsert + " WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                             std::to_string(kSelected) + ") SELECT x FROM n";
    goCreateRows(0, uCon, sSql.c_str(), 1, "Z", &pcErr, &uRows);
  } else if (c.kind == Kind::Batch) {
    const std::string sBinds = idBatch(1, kBatch);
    goCreateRows(0, uCon, (sInsert + " VALUES (?)").c_str(), sBinds.size(), sBinds.data(), &pcErr, &uRows);
  } else {
    const std::string sSql = "{fn ostrelda_read_csv(" + sFile + ")}" + sInsert + " VALUES (?)";
    goCreateRows(0, uCon, sSql.c_str(), 1, "Z", &pcErr, &uRows);
  }
  const std::string sCreateError = take(pcErr);
  canceller.join();
  EXPECT_EQ(abortsReceived(nLogFrom), 1) << "the cancel came too late to send an Abort";
  if (c.kind == Kind::InsertSelect) {
    EXPECT_EQ(sCreateError, "");
    EXPECT_EQ(idsIn(uOther, "(SELECT CAST(COUNT(DISTINCT id) AS INTEGER) AS id FROM " + sTable + ") c"),
              std::vector<int32_t>{kSelected});
    // The cancel ended its results, which answer their count and the end.
    uint64_t uCount = 0;
    char* pcMetaErr = nullptr;
    char* pcName = nullptr;
    char* pcMeta = nullptr;
    goResultMetaData(0, uRows, &pcMetaErr, &uCount, nullptr, &pcName, nullptr, &pcMeta);
    EXPECT_EQ(take(pcMetaErr), "");
    EXPECT_EQ(take(pcName), "Insert");
    if (pcMeta != nullptr) goFreePointer(0, pcMeta);
    EXPECT_EQ(uCount, uint64_t(kSelected));
    const Answer end = fetch(Call::Go, uRows, 1, false);
    EXPECT_TRUE(end.sError.empty() && end.bEnd) << end.sError;
    const std::string sNext = nextResultError(uRows);
    EXPECT_NE(firstLine(sNext).find(kCompleted), std::string::npos) << sNext;
    if (uRows != 0) closeRows(uRows);
  } else {
    // The rows named as failed: from the first one named to the end.
    ASSERT_NE(sCreateError.find("[Error 528]"), std::string::npos) << sCreateError;
    const std::string sFirstLine = sCreateError.substr(0, sCreateError.find('\n'));
    // A CSV file's records count its header as the first.
    const int64_t nFirstFailed =
        c.kind == Kind::Batch ? numberAfter(sFirstLine, "executing rows ")
                              : std::max(numberAfter(sFirstLine, "executing row "),
                                         numberAfter(sFirstLine, "executing rows ")) - 1;
    ASSERT_GT(nFirstFailed, 1) << sFirstLine;
    if (c.kind == Kind::Batch) {
      EXPECT_NE(sFirstLine.find(" through 40000 "), std::string::npos) << sFirstLine;
    }
    EXPECT_NE(sCreateError.find("has been canceled by another thread"), std::string::npos) << sCreateError;
    // With auto-commit the rows that stood are committed: another session sees them.
    EXPECT_EQ(idsIn(c.bTransaction ? uCon : uOther, sTable), idsFrom(1, int32_t(nFirstFailed - 1))) << sFirstLine;
    // Storing the named rows again stores each row once.
    std::string sRetryError;
    if (c.kind == Kind::Batch) {
      const std::string sBinds = idBatch(int32_t(nFirstFailed), kBatch);
      char* pcRetryErr = nullptr;
      goCreateRows(0, uCon, (sInsert + " VALUES (?)").c_str(), sBinds.size(), sBinds.data(), &pcRetryErr, &uRows);
      sRetryError = take(pcRetryErr);
    } else {
      writeIdFile(sFile, int32_t(nFirstFailed), kBatch);
      uRows = open(uCon, "{fn ostrelda_read_csv(" + sFile + ")}" + sInsert + " VALUES (?)", sRetryError);
    }
    ASSERT_EQ(sRetryError, "");
    closeRows(uRows);
    if (c.bTransaction) {
      execute(uCon, "{fn ostrelda_commit}");
      execute(uCon, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_on}");
    }
    EXPECT_EQ(idsIn(uCon, sTable), idsFrom(1, kBatch));
  }
  expectRequestRuns(uCon);
  closeConnection(uCon);
  closeConnection(uOther);
}
INSTANTIATE_TEST_SUITE_P(Cases, CrossingCancelTest, ::testing::ValuesIn(kCrossingCases),
                         [](const ::testing::TestParamInfo<CrossingCase>& tpi) { return tpi.param.pcName; });

// A cancel on a connection that runs nothing, after its request finished:
// the request completed, and the cancel ends its results wherever they
// stand, as every result set of the connection. Rows whose cursor met its
// natural end before the cancel answer as they did (the end, no further
// result set, the rows closed). Others (an INSERT, two INSERTs in one
// request, a SELECT with its rows read but its end not met, rows unread, a
// SELECT the server holds part of and an INSERT after it) answer the
// count and columns of their current result set, the end of the data to
// every fetch, and goNextResult fails with 530 saying that the request
// completed and its work stays: the INSERTs' rows are in the table. The
// connection serves a request in between, as a program that cancels goes
// on.
TEST_F(RaceTest, ACancelAfterTheRequestFinishedEndsItsResultsAndItsWorkStays) {
  createTable("tf");
  const std::string sInsert = "INSERT INTO tf (id) SELECT id FROM t WHERE id <= 5";
  const std::string sSelect = "SELECT id FROM t WHERE id <= 3 ORDER BY id";
  const struct {
    const char* pcName;
    std::string sSql;
    int nRows;  // rows fetched before the cancel
    bool bEnded;  // and the end of the data: the cursor met its natural end
    uint64_t uCount;  // the first statement's count
    const char* pcColumn;  // and its column
    std::vector<int32_t> aInserted;  // the ids in tf afterwards
  } cases[] = {{"INSERT", sInsert, 0, false, 5, "", idsFrom(1, 5)},
               {"SELECT, read to its end", sSelect, 3, true, 3, "id", {}},
               {"SELECT, every row fetched", sSelect, 3, false, 3, "id", {}},
               {"SELECT, rows unread", sSelect, 0, false, 3, "id", {}},
               {"two INSERTs", sInsert + "; " + sInsert, 0, false, 5, "", {1, 1, 2, 2, 3, 3, 4, 4, 5, 5}},
               {"a SELECT the server holds part of, then an INSERT",
                "SELECT id FROM t WHERE id <= 5000 ORDER BY id; " + sInsert, 10, false, 5000, "id", idsFrom(1, 5)}};
  std::string sError;
  const uint64_t uCon = connect(sError);  // small messages
  ASSERT_EQ(sError, "");
  std::string sOtherError;
  const uint64_t uOther = connect(sOtherError);
  ASSERT_EQ(sOtherError, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcName);
    execute(uCon, "DELETE FROM tf");
    const uint64_t uRows = open(uCon, c.sSql, sError);
    ASSERT_EQ(sError, "");
    std::vector<int32_t> ids;
    for (int i = 0; i < c.nRows + (c.bEnded ? 1 : 0); ++i) {
      const Answer a = fetch(Call::Go, uRows, 1, false);
      ASSERT_TRUE(a.sError.empty() && a.bEnd == (i == c.nRows)) << a.sError;
      ids.insert(ids.end(), a.ids.begin(), a.ids.end());
    }
    EXPECT_EQ(ids, idsFrom(1, c.nRows));
    char* pcErr = nullptr;
    goCancelRequest(0, uCon, &pcErr);
    EXPECT_EQ(take(pcErr), "");
    expectRequestRuns(uCon);
    uint64_t uCount = 0;
    const std::string sColumn = columnName(uRows, sError, &uCount);
    EXPECT_EQ(uCount, c.uCount);
    if (c.bEnded) {
      EXPECT_NE(sError.find("The rows have been closed"), std::string::npos) << sError;
    } else {
      EXPECT_EQ(sError, "");
      EXPECT_EQ(sColumn, c.pcColumn);
    }
    for (int i = 0; i < 2; ++i) {
      const Answer a = fetch(Call::Go, uRows, 1, false);
      EXPECT_TRUE(a.sError.empty() && a.bEnd && a.ids.empty()) << a.sError;
    }
    char cAvail = '?';
    const std::string sNext = nextResultError(uRows, &cAvail);
    if (c.bEnded) {
      EXPECT_EQ(sNext, "");
      EXPECT_EQ(cAvail, 'N');
    } else {
      EXPECT_NE(firstLine(sNext).find(kCompleted), std::string::npos) << sNext;
    }
    EXPECT_EQ(idsIn(uOther, "tf"), c.aInserted);
    closeRows(uRows);
  }
  closeConnection(uOther);
  closeConnection(uCon);
}

// One thread fetches as fast as it can, in each family, single rows and
// batches, while the test cancels: every call begun after the cancel
// returned answers the end of the data, and the rows handed out before it
// are each once and in order. Where the fetch waits for a message that the
// gateway holds back until the cancel has returned, that call finishes the
// row it was taking: the rows handed out are those of the messages before
// (every record sent before the cancel) and the first of the held one (the
// call that took the last row of a message asked for nothing; the next
// asked for the held message to take its row); no Continue goes out after
// the cancel, and one Cancel releases the rest.
// goNextResult then fails saying that the request completed, and the next
// request on the connection runs as usual.
TEST_F(RaceTest, FetchesBegunAfterACancelAnswerTheEndOfTheData) {
  const struct {
    const char* pcName;
    Call call;
    int64_t nDesired;
    bool bHeld;
  } cases[] = {
      {"go, rows received", Call::Go, 1, false},   {"js, rows received", Call::Js, 7, false},
      {"r, rows received", Call::R, 5, false},     {"go, answer held", Call::Go, 1, true},
      {"js, answer held", Call::Js, 7, true},      {"r, answer held", Call::R, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcName);
    std::string sError;
    const uint64_t uCon = connect(sError, c.bHeld);
    ASSERT_EQ(sError, "");
    if (c.bHeld) Gateway::s_pGateway->holdHeldSelect();
    const long nLogFrom = logSize();
    const uint64_t uRows = open(uCon, c.bHeld ? kHeldSelect : "SELECT id FROM t ORDER BY id", sError);
    ASSERT_EQ(sError, "");
    std::atomic<int> nFetched{0};
    std::atomic<bool> bCancelled{false};  // goCancelRequest returned
    Seen seen;
    std::thread fetcher([&] {
      for (;;) {
        const bool bAfter = bCancelled;
        const Answer a = fetch(c.call, uRows, c.nDesired, false);
        if (!a.sError.empty()) return seen.note(a.sError);
        if (bAfter) {
          if (!a.bEnd || !a.ids.empty()) seen.note("rows after the cancel");
          return;
        }
        seen.ids.insert(seen.ids.end(), a.ids.begin(), a.ids.end());
        nFetched += int(a.ids.size());
        if (a.bEnd) continue;  // a call the cancel overtook
        // A test thread that was slow to run: rows are kept for after the cancel.
        while (nFetched > kRows / 2 && !bCancelled) std::this_thread::yield();
      }
    });
    int nRecords = 0;
    if (c.bHeld) {
      // The fetch has used up the first message and waits for the second,
      // which the gateway holds back.
      EXPECT_TRUE(waitForEvents(nLogFrom, "continue", 1)) << "no Continue came";
    } else {
      const auto tEnd = std::chrono::steady_clock::now() + ostrelda::testsupport::hangGuard();
      while (nFetched < 100 && std::chrono::steady_clock::now() < tEnd) std::this_thread::yield();
    }
    char* pcErr = nullptr;
    goCancelRequest(0, uCon, &pcErr);
    bCancelled = true;
    EXPECT_EQ(take(pcErr), "");
    if (c.bHeld) {
      nRecords = recordsSent(nLogFrom);  // the held message is not sent yet
      Gateway::s_pGateway->releaseHeldSelect();
    }
    fetcher.join();
    EXPECT_EQ(seen.sProblem, "");
    EXPECT_EQ(seen.ids, idsFrom(1, int32_t(seen.ids.size())));  // each once, in order
    EXPECT_LT(seen.ids.size(), size_t(kRows));
    if (c.bHeld) {
      EXPECT_EQ(int(seen.ids.size()), nRecords + 1);
      EXPECT_EQ(eventsLogged(nLogFrom, "continue"), 1) << "a Continue after the held one";
    }
    const std::string sNext = nextResultError(uRows);
    EXPECT_NE(firstLine(sNext).find(kCompleted), std::string::npos) << sNext;
    EXPECT_NE(sNext.find("has been canceled by another thread"), std::string::npos) << sNext;
    closeRows(uRows);
    if (c.bHeld) {
      EXPECT_EQ(eventsLogged(nLogFrom, "cancel"), 1);
    }
    expectRequestRuns(uCon, c.call, c.nDesired);
    closeConnection(uCon);
  }
}

// ---- CSV exports that a cancel from another thread cuts short ----

// A gateway of their own, with its log (the tests cancel once it holds an
// answer back) and table t of kCutRows ids. It holds back, each once: the
// answer to the first Continue (the second answer of a plain export, of
// small messages), and a block of the second round of the third statement
// of a bulk export (blocks of kCutBlockRows rows on kCutSessions sessions).
constexpr int32_t kCutRows = 3000;
constexpr int kCutBlockRows = 100;
constexpr int kCutSessions = 4;
// How long the gateway holds an answer back (a cancel ends the hold long before).
const auto kCutHold = ostrelda::testsupport::hangGuard();

class CsvExportCancelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const nlohmann::json hold = {{"action", "hold"},
                                  {"seconds", std::chrono::duration_cast<std::chrono::seconds>(kCutHold).count()},
                                  {"times", 1}};
    nlohmann::json continueHeld = hold, blockHeld = hold;
    continueHeld["kind"] = "Continue";
    blockHeld.update({{"role", "export_data"}, {"kind", "Start"}, {"skip", 2 + kCutSessions}});
    const nlohmann::json cfg = {{"users", {{"guest", "please"}}},
                                {"config_response", {{"amp_numbers", {0, 1, 2, 3}}}},
                                {"export", {{"block_rows", kCutBlockRows}}},
                                {"faults", {continueHeld, blockHeld}}};
    s_pGateway = std::make_unique<ostrelda::hstest::Gateway>("127.0.0.1", cfg.dump());
    ASSERT_TRUE(s_pGateway->ok()) << "the local gateway did not start: " << s_pGateway->output();
    std::string sError;
    const uint64_t uCon = connect(sError, false);
    ASSERT_EQ(sError, "");
    execute(uCon, "CREATE TABLE t (id INTEGER NOT NULL)");
    execute(uCon, "INSERT INTO t WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                      std::to_string(kCutRows) + ") SELECT x FROM n");
    closeConnection(uCon);
  }
  static void TearDownTestSuite() { s_pGateway.reset(); }

  // A connection to this gateway (bSmallMessages: of 4 KB messages).
  static uint64_t connect(std::string& sError, bool bSmallMessages) {
    nlohmann::json params = {{"host", "127.0.0.1"},     {"dbs_port", std::to_string(s_pGateway->dbPort())},
                             {"cop", "false"},          {"sslmode", "DISABLE"},
                             {"user", "guest"},         {"password", "please"},
                             {"request_timeout", "0"},  {"sessions", std::to_string(kCutSessions)}};
    if (bSmallMessages) params["max_message_body"] = "4096";
    char* pcErr = nullptr;
    uint64_t uCon = 0;
    goCreateConnection(0, "1.0.0-test", params.dump().c_str(), &pcErr, &uCon);
    sError = take(pcErr);
    return uCon;
  }

  // Runs the request and cancels it from another thread once the gateway
  // holds one more answer back: the request's error.
  static std::string cancelOnceHeld(uint64_t uCon, const std::string& sSql) {
    const long nFrom = long(s_pGateway->log().size());
    std::thread canceller([&] {
      EXPECT_TRUE(ostrelda::testsupport::waitForLines(s_pGateway->logPath(), nFrom, 1, [](std::string_view sLine) {
        const auto j = nlohmann::json::parse(sLine, nullptr, false);
        return j.is_object() && j.value("event", "") == "fault" && j.value("action", "") == "hold";
      })) << "the gateway held no answer back";
      char* pcErr = nullptr;
      goCancelRequest(0, uCon, &pcErr);
      EXPECT_EQ(take(pcErr), "");
    });
    std::string sError;
    EXPECT_EQ(open(uCon, sSql, sError), 0u);
    canceller.join();
    return sError;
  }

  static void expectRequestRuns(uint64_t uCon) {
    std::string sError;
    const uint64_t uRows = open(uCon, "SELECT id FROM t WHERE id = 1", sError);
    ASSERT_EQ(sError, "");
    closeRows(uRows);
  }

  static inline std::unique_ptr<ostrelda::hstest::Gateway> s_pGateway;
};

// A CSV export whose next answer the gateway holds back, cancelled from
// another thread once its first answer is in: the export ends with the
// cancel (in its error), whose first line names the file it was writing and
// the whole rows that file holds, the first ones of the result set; the
// files before it are whole, and the next request on the connection runs as
// usual. A bulk export into files of three statements is cut short in the
// third, after the blocks of the first round and some of the second.
TEST_F(CsvExportCancelTest, ACancelEndsACsvExportWaitingForItsNextAnswer) {
  const struct {
    const char* pcName;
    bool bBulk;
    std::string sRequest;
    std::vector<int64_t> aWholeRows;  // of the files before the one cut short
    int64_t nAtLeast, nBelow;         // its rows
  } cases[] = {
      {"plain", false, "SELECT id FROM t ORDER BY id", {}, 1, kCutRows},
      {"bulk", true,
       "{fn ostrelda_require_brimdrain}SELECT id FROM t WHERE id <= 50 ORDER BY id;SELECT id FROM t WHERE id <= 30 "
       "ORDER BY id;SELECT id FROM t ORDER BY id",
       {50, 30}, kCutSessions * kCutBlockRows, 2 * kCutSessions * kCutBlockRows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcName);
    std::string sError;
    const uint64_t uCon = connect(sError, !c.bBulk);
    ASSERT_EQ(sError, "");
    nettest::TempDir dir;
    const auto file = [&](size_t k) { return dir.file(k == 0 ? "cut.csv" : "cut_" + std::to_string(k) + ".csv"); };
    sError = cancelOnceHeld(uCon, "{fn ostrelda_write_csv(" + file(0) + ")}" + c.sRequest);
    EXPECT_NE(sError.find("has been canceled by another thread"), std::string::npos) << sError;
    const int64_t n = incompleteRows(sError, file(c.aWholeRows.size()));
    EXPECT_GE(n, c.nAtLeast) << sError;
    EXPECT_LT(n, c.nBelow) << sError;
    for (size_t k = 0; k < c.aWholeRows.size(); ++k) expectIds(file(k), c.aWholeRows[k]);
    expectIds(file(c.aWholeRows.size()), n);
    expectRequestRuns(uCon);
    closeConnection(uCon);
  }
}

// ---- a close put where it meets a request ----

// Where a test puts the close of the connection that a request runs on:
// before the call; once the call has found the connection handle, before the
// request takes its turn (held at a pause point until the close has
// returned); while the gateway holds the request's answer; once the answer
// is in, before the call registers its rows handle (held at a pause point
// until the close waits for it); after the call has returned; or anywhere,
// the close coming as fast as it can.
enum class CloseAt { BeforeTheCall, BeforeItsTurn, WhileHeld, AfterItRan, AfterTheCall, AsFastAsItCan };

// Where the close met the request, as the request's way through the library
// and the gateway show it once the call has returned:
enum class Met {
  BeforeTheCall,   // the call never found the connection handle (it never reached the pause point before its turn)
  BeforeItsTurn,   // it found the handle, but the gateway never received its request
  AfterItWasSent,  // the gateway received its request (the close then waited for it)
};

// Where a close put at `at` (not AsFastAsItCan) meets the request.
Met metAt(CloseAt at) {
  if (at == CloseAt::BeforeTheCall) return Met::BeforeTheCall;
  return at == CloseAt::BeforeItsTurn ? Met::BeforeItsTurn : Met::AfterItWasSent;
}

// The way of one request (its text sSql; the only one under way in the
// program) from this object's making, before the call, through the pause
// points and the gateway's log.
class RequestWatch {
 public:
  explicit RequestWatch(std::string sSql)
      : m_sSql(std::move(sSql)),
        m_nLogFrom(logSize()),
        m_nTurns(PausePoints::get().arrivals(kTakesTurn)),
        m_nSettles(PausePoints::get().arrivals(kSettles)) {}
  // Read once the call has returned.
  Met met() const {
    if (PausePoints::get().arrivals(kTakesTurn) == m_nTurns) return Met::BeforeTheCall;
    const int nReceived = logLinesWith(m_nLogFrom, {"\"event\": \"request\"", "\"text\": \"" + m_sSql + "\""});
    return nReceived == 0 ? Met::BeforeItsTurn : Met::AfterItWasSent;
  }
  // Whether a request without a rows-handle destination settled with the
  // close: it comes to the pause point before a rows handle is registered
  // only when the close had begun by the time it ran.
  bool settledWithTheClose() const { return PausePoints::get().arrivals(kSettles) > m_nSettles; }
  long logFrom() const { return m_nLogFrom; }

 private:
  static constexpr const char* kTakesTurn = "create-rows.takes-turn";
  static constexpr const char* kSettles = "create-rows.publishes";
  std::string m_sSql;
  long m_nLogFrom;
  int m_nTurns;
  int m_nSettles;
};

// Whether sError is the one answer of a call whose request the close met
// before it was sent (met BeforeTheCall or BeforeItsTurn): it did nothing.
bool closedBeforeItWasSent(Met met, const std::string& sError) {
  return met == Met::BeforeTheCall ? closedBeforeTheCall(sError) : closedBeforeItsTurn(sError);
}

// Runs the round's request on a thread of its own and closes its connection
// where `at` puts the close (the connection is gone afterwards): the pause
// point before the turn or before the rows handle is registered is held for
// BeforeItsTurn and AfterItRan; WhileHeld's request is one the gateway holds
// (its request fault nHeldFault) until the close has begun; AsFastAsItCan's
// close comes after nYields yields. The create's error text ("" for none).
std::string createRacingAClose(CloseAt at, uint64_t uCon, const std::string& sSql, const std::string& sBinds,
                               uint64_t* puRows, long nLogFrom, int nHeldFault, size_t nYields) {
  PausePoints& points = PausePoints::get();
  const char* pcHeldAt = at == CloseAt::BeforeItsTurn ? "create-rows.takes-turn"
                         : at == CloseAt::AfterItRan  ? "create-rows.publishes"
                                                      : nullptr;
  if (pcHeldAt != nullptr) points.hold(pcHeldAt);
  if (at == CloseAt::BeforeTheCall) closeConnection(uCon);
  std::atomic<bool> bGo{false};
  std::string sCreateError;
  std::thread requester([&] {
    while (!bGo) std::this_thread::yield();
    char* pcErr = nullptr;
    goCreateRows(0, uCon, sSql.c_str(), sBinds.size(), sBinds.data(), &pcErr, puRows);
    sCreateError = take(pcErr);
  });
  bGo = true;
  std::thread letGo;
  if (pcHeldAt != nullptr) {
    EXPECT_TRUE(points.waitHeld(pcHeldAt)) << "the request never got there";
  }
  if (at == CloseAt::WhileHeld) {
    EXPECT_TRUE(Gateway::s_pGateway->waitForFault(nHeldFault, nLogFrom)) << "the gateway never held the request";
    letGo = releaseOnceACloseBegan();
  } else if (at == CloseAt::AfterItRan) {
    letGo = onceACloseBegan([pcHeldAt] { PausePoints::get().release(pcHeldAt); });
  } else if (at == CloseAt::AfterTheCall) {
    requester.join();
  } else if (at == CloseAt::AsFastAsItCan) {
    for (size_t k = 0; k < nYields; ++k) std::this_thread::yield();
  }
  if (at != CloseAt::BeforeTheCall) closeConnection(uCon);
  if (at == CloseAt::BeforeItsTurn) points.release(pcHeldAt);
  if (requester.joinable()) requester.join();
  if (letGo.joinable()) letGo.join();
  Gateway::s_pGateway->holdRequests();  // the next round's request is held again
  return sCreateError;
}

// A batch that inserts rows while another thread closes its connection: its
// rows are stored exactly when the call reports success. First the close is
// put at each place where it can meet the request (CloseAt), each with its
// one answer: before the call, the call fails as one on a handle that names
// no connection; before the request's turn, it fails saying that the
// connection is already closed (neither sends anything); while the gateway
// holds the answer, or once the answer is in, the close waits for the
// request, which succeeds, its rows handle answering their count until
// goCloseRows; after the call has returned, it succeeded and the close ends
// its handle. Then rounds without a rows-handle destination in which the
// close comes as fast as it can, from a different point of the request each
// round: where it landed (Met) decides the round's one answer, a request
// that was sent succeeding. A close never lets a request commit and call it
// failed.
TEST_F(RaceTest, CloseRacingABatchLeavesWhatTheRequestReports) {
  constexpr int32_t kBatch = 300;
  std::vector<CloseAt> rounds = {CloseAt::BeforeTheCall, CloseAt::BeforeItsTurn, CloseAt::WhileHeld,
                                 CloseAt::AfterItRan, CloseAt::AfterTheCall};
  rounds.resize(42, CloseAt::AsFastAsItCan);
  createTable("t4");
  std::string sError;
  uint64_t uCon = 0;
  std::vector<bool> stored(rounds.size());
  for (size_t nRound = 0; nRound < rounds.size(); ++nRound) {
    SCOPED_TRACE(nRound);
    const CloseAt at = rounds[nRound];
    uCon = connect(sError);
    ASSERT_EQ(sError, "");
    const std::string sBinds = idBatch(int32_t(nRound) * kBatch + 1, int32_t(nRound + 1) * kBatch);
    const char* pcSql = at == CloseAt::WhileHeld ? kHeldBatchForAClose : kHeldBatch;
    const RequestWatch watch(pcSql);
    const bool bNamed = at != CloseAt::AsFastAsItCan;
    uint64_t uRows = 0;
    const std::string sCreateError = createRacingAClose(at, uCon, pcSql, sBinds, bNamed ? &uRows : nullptr,
                                                        watch.logFrom(), 4, nRound % 8 * 200);
    stored[nRound] = sCreateError.empty();
    const Met met = watch.met();
    if (at != CloseAt::AsFastAsItCan) {
      EXPECT_EQ(met, metAt(at)) << "the close did not land where the round put it";
    }
    if (met != Met::AfterItWasSent) {
      EXPECT_TRUE(closedBeforeItWasSent(met, sCreateError)) << sCreateError;
      continue;
    }
    EXPECT_EQ(sCreateError, "") << "the request was sent, and the close waited for it";
    if (!bNamed || !sCreateError.empty()) continue;
    char* pcErr = nullptr;
    char* pcName = nullptr;
    char* pcMeta = nullptr;
    uint64_t uCount = 0;
    goResultMetaData(0, uRows, &pcErr, &uCount, nullptr, &pcName, nullptr, &pcMeta);
    take(pcName);
    if (pcMeta != nullptr) goFreePointer(0, pcMeta);  // bytes, not a text
    const std::string sMetaError = take(pcErr);
    if (at == CloseAt::AfterTheCall) {
      EXPECT_TRUE(rowsHandleEnded(sMetaError)) << sMetaError;
      continue;
    }
    EXPECT_EQ(sMetaError, "") << "the call succeeded with a rows handle that the close had ended";
    EXPECT_EQ(uCount, uint64_t(kBatch));
    closeRows(uRows);
  }
  uCon = connect(sError);
  ASSERT_EQ(sError, "");
  for (size_t nRound = 0; nRound < rounds.size(); ++nRound) {
    SCOPED_TRACE(nRound);
    const int32_t nFirst = int32_t(nRound) * kBatch + 1;
    const uint64_t uRows = open(uCon, "SELECT id FROM t4 WHERE id >= " + std::to_string(nFirst) + " AND id < " +
                                          std::to_string(nFirst + kBatch) + " ORDER BY id", sError);
    ASSERT_EQ(sError, "");
    expectEachOnceInOrder(fetchTogether(uRows, {{Call::Go, 1, 0}}, "id"),
                          stored[nRound] ? idsFrom(nFirst, nFirst + kBatch - 1) : std::vector<int32_t>());
    closeRows(uRows);
  }
  closeConnection(uCon);
}

// ---- a request and a close of its connection ----

// A request whose answer the gateway holds while another thread closes its
// connection, with a rows-handle destination and without one: the close
// waits for the request, which then reports what it did. An insert leaves
// no rows to read: the call succeeds, and its handle (given a destination)
// answers its count and the end of the data until goCloseRows; without a
// destination nothing of it stays registered. A result set's rows are still
// to be read: the call fails saying so, and nothing of it stays registered.
TEST_F(RaceTest, ARequestThatACloseMeetsAnswersWhatItDid) {
  createTable("t5");
  const struct {
    const char* pcName;
    const char* pcSql;
    int nFault;
    bool bNamed;
    bool bUnread;
  } cases[] = {
      {"insert, handle given", kHeldInsert, 2, true, false},
      {"insert, no destination", kHeldInsert, 2, false, false},
      {"result set, handle given", kHeldRows, 3, true, true},
      {"result set, no destination", kHeldRows, 3, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcName);
    const size_t nRegistered = ostrelda::rowsHandleCount();
    std::string sError;
    const uint64_t uCon = connect(sError);
    ASSERT_EQ(sError, "");
    const std::streamoff offLog = Gateway::s_pGateway->logLength();
    std::string sCloseError;
    std::thread releaser = releaseOnceACloseBegan();
    std::thread closer([&] {
      if (!Gateway::s_pGateway->waitForFault(c.nFault, offLog)) sCloseError = "the gateway never held the request; ";
      char* pcErr = nullptr;
      goCloseConnection(0, uCon, &pcErr);
      sCloseError += take(pcErr);
    });
    char* pcErr = nullptr;
    uint64_t uRows = 0;
    goCreateRows(0, uCon, c.pcSql, 1, "Z", &pcErr, c.bNamed ? &uRows : nullptr);
    const std::string sCreateError = take(pcErr);
    closer.join();
    releaser.join();
    Gateway::s_pGateway->holdRequests();  // the next case's request is held again
    EXPECT_EQ(sCloseError, "");
    if (c.bUnread) {
      EXPECT_TRUE(firstLine(sCreateError).ends_with(kUnread)) << sCreateError;
    } else {
      EXPECT_EQ(sCreateError, "");
    }
    if (!c.bUnread && c.bNamed) {
      uint64_t uCount = 0;
      int32_t nMetaBytes = 0;
      char* pcMeta = nullptr;
      goResultMetaData(0, uRows, &pcErr, &uCount, nullptr, nullptr, &nMetaBytes, &pcMeta);
      EXPECT_EQ(take(pcErr), "");
      EXPECT_EQ(uCount, 1u);
      goFreePointer(0, pcMeta);
      const Answer a = fetch(Call::Go, uRows, 1, false);
      EXPECT_EQ(a.sError, "");
      EXPECT_TRUE(a.bEnd);
      closeRows(uRows);
    }
    EXPECT_EQ(ostrelda::rowsHandleCount(), nRegistered) << "a rows handle stayed registered";
  }
}

// Requests made without a rows-handle destination (an insert, and a result
// set whose rows nobody can read then) while another thread closes their
// connection: whatever the call answers, once both calls have returned no
// rows handle stays registered (a handle that nobody can name is never
// closed). First the close is put at each place where it can meet the
// request (CloseAt), each with its one answer: before the call, or before
// the request's turn, the call fails as for a batch; while the gateway holds
// the answer, the close waits for the request, and the insert succeeds
// while the result set's call fails saying that its rows were never read;
// after the call has returned, each succeeded. Then rounds in which the close
// comes as fast as it can, from a different point of the request each
// round: where it landed (Met) decides the round's one answer, and a sent
// result set's call fails so exactly when it settled with the close.
TEST_F(RaceTest, RequestsWithoutADestinationRacingACloseLeaveNoHandle) {
  std::vector<CloseAt> rounds;
  for (CloseAt at : {CloseAt::BeforeTheCall, CloseAt::BeforeItsTurn, CloseAt::WhileHeld, CloseAt::AfterTheCall}) {
    rounds.insert(rounds.end(), 2, at);  // an insert, then a result set
  }
  rounds.resize(rounds.size() + 64, CloseAt::AsFastAsItCan);
  createTable("t6");
  const size_t nRegistered = ostrelda::rowsHandleCount();
  for (size_t nRound = 0; nRound < rounds.size(); ++nRound) {
    SCOPED_TRACE(nRound);
    const CloseAt at = rounds[nRound];
    const bool bResultSet = nRound % 2 == 1;
    std::string sError;
    const uint64_t uCon = connect(sError);
    ASSERT_EQ(sError, "");
    std::string sSql = bResultSet ? "SELECT id FROM t2 WHERE id < " + std::to_string(kSecondBase + 20)
                                  : "INSERT INTO t6 (id) VALUES (" + std::to_string(nRound) + ")";
    if (at == CloseAt::WhileHeld) sSql = bResultSet ? kHeldRows : kHeldInsertWithoutADestination;
    const RequestWatch watch(sSql);
    const std::string sCreateError = createRacingAClose(at, uCon, sSql, "Z", nullptr, watch.logFrom(),
                                                        bResultSet ? 3 : 6, nRound / 2 % 16 * 150);
    const Met met = watch.met();
    if (at != CloseAt::AsFastAsItCan) {
      EXPECT_EQ(met, metAt(at)) << "the close did not land where the round put it";
      if (met == Met::AfterItWasSent) {
        EXPECT_EQ(watch.settledWithTheClose(), at == CloseAt::WhileHeld);
      }
    }
    if (met != Met::AfterItWasSent) {
      EXPECT_TRUE(closedBeforeItWasSent(met, sCreateError)) << sCreateError;
    } else if (bResultSet && watch.settledWithTheClose()) {
      EXPECT_TRUE(closedBeforeItsRowsWereRead(sCreateError)) << sCreateError;
    } else {
      EXPECT_EQ(sCreateError, "");
    }
    ASSERT_EQ(ostrelda::rowsHandleCount(), nRegistered) << "a rows handle stayed registered";
  }
}

// ---- buffers given back ----

// One batch of up to nDesired rows through jsgoFetchRow (0: one row through
// goFetchRow), read into s; the buffer, or null at the end or on an error
// (noted in s).
char* fetchBuffer(uint64_t uRows, int64_t nDesired, Seen& s) {
  char* pcErr = nullptr;
  char* pc = nullptr;
  size_t uBytes = 0;
  if (nDesired != 0) {
    int64_t n = 0;
    jsgoFetchRow(0, uRows, &pcErr, &n, &pc, nDesired);
    uBytes = size_t(n);
  } else {
    int32_t n = 0;
    goFetchRow(0, uRows, &pcErr, &n, &pc);
    uBytes = size_t(n);
  }
  if (std::string e = take(pcErr); !e.empty()) {
    s.note(e);
    return nullptr;
  }
  if (pc == nullptr || uBytes == 0) return nullptr;
  if (!readIds(reinterpret_cast<const uint8_t*>(pc), uBytes, false, nDesired != 0, s.ids)) s.note("bad rows");
  return pc;
}

// Large batches (some 90 KB) and single rows given back with free() or
// the family's free function, on the thread that fetched them or on the
// other one, in crossing order, followed by more fetches: each buffer is
// the caller's alone, whatever came back before. First a large batch given
// back with free() and then single rows with goFreePointer (the C allocator
// gives a small row the batch's old address: a pool that knew its large
// buffers by address alone took that row for a large buffer, and the next
// batch overran it).
TEST_F(RaceTest, BuffersGivenBackEitherWayOnEitherThread) {
  std::string sError;
  const uint64_t uCon = connect(sError);
  ASSERT_EQ(sError, "");
  for (int nRound = 0; nRound < 10; ++nRound) {
    SCOPED_TRACE(nRound);
    const uint64_t uRows = open(uCon, "SELECT id, v FROM t3 ORDER BY id", sError);
    ASSERT_EQ(sError, "");
    std::vector<Seen> seen(3);
    if (char* pc = fetchBuffer(uRows, 60, seen[2])) std::free(pc);
    for (int i = 0; i < 20; ++i) {
      if (char* pc = fetchBuffer(uRows, 0, seen[2])) goFreePointer(0, pc);
    }
    if (char* pc = fetchBuffer(uRows, 60, seen[2])) goFreePointer(0, pc);
    std::mutex mu;
    std::vector<std::pair<char*, bool>> aHandedOver[2];  // given back by the other thread
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        Seen& s = seen[size_t(t)];
        for (int nCall = 0;; ++nCall) {
          char* pc = fetchBuffer(uRows, t == 0 && nCall % 3 == 0 ? 60 : 0, s);
          if (pc == nullptr) return;
          // Every other buffer goes to the other thread; half of all with free().
          const bool bFree = (nCall / 2) % 2 == 0;
          std::vector<std::pair<char*, bool>> mine;
          {
            std::lock_guard lk(mu);
            if (nCall % 2 == 0) {
              aHandedOver[1 - t].emplace_back(pc, bFree);
              pc = nullptr;
            }
            mine.swap(aHandedOver[t]);
          }
          if (pc != nullptr) giveBack(pc, bFree);
          for (auto [p, b] : mine) giveBack(p, b);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    for (auto& v : aHandedOver) {
      for (auto [p, b] : v) giveBack(p, b);
    }
    expectEachOnceInOrder(seen, idsFrom(1, kRows3));
    closeRows(uRows);
  }
  closeConnection(uCon);
}

#if defined(__SANITIZE_ADDRESS__)
// A buffer given back twice, on two threads, is the caller's double free of
// a C allocation: the library hands it to the C allocator each time, which
// (under AddressSanitizer) reports it, instead of keeping it on both threads
// and handing it out to a row of each later. (The threads stay alive: a
// thread's end must not be what frees it.)
TEST(RaceDeathTest, DoubleGiveBackOnTwoThreadsReachesTheAllocator) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        char* pcErr = nullptr;
        char* p = nullptr;
        goGetRandomBytes(0, 40, &pcErr, &p);
        std::atomic<int> nGivenBack{0};
        for (int t = 0; t < 2; ++t) {
          std::thread([&] {
            goFreePointer(0, p);
            ++nGivenBack;
            for (;;) pause();
          }).detach();
          while (nGivenBack <= t) std::this_thread::yield();
        }
        std::_Exit(0);
      },
      "double-free");
}
#endif

}  // namespace
