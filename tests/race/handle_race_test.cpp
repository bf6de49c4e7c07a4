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

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "boundary/HandleMaps.h"
#include "tests/session/handshake/HandshakeFixtures.h"
#include "tests/support/PausePoints.h"

namespace {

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
    const nlohmann::json cfg = {{"users", {{"guest", "please"}}}};
    s_pGateway = std::make_unique<ostrelda::hstest::Gateway>("127.0.0.1", cfg.dump());
    ASSERT_TRUE(s_pGateway->ok()) << "the local gateway did not start: " << s_pGateway->output();
    const uint64_t uCon = connect();
    ASSERT_NE(uCon, 0u);
    execute(uCon, "CREATE TABLE t (id INTEGER NOT NULL)");
    execute(uCon, "INSERT INTO t WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                      std::to_string(kRows) + ") SELECT x FROM n");
    execute(uCon, "CREATE TABLE u (id INTEGER NOT NULL)");
    closeConnection(uCon);
  }
  static void TearDownTestSuite() { s_pGateway.reset(); }

  // The connection parameters (bSmallMessages: of 4 KB messages, so that a
  // result set of t spans many and leaves rows on the server).
  static std::string params(bool bSmallMessages = false) {
    nlohmann::json params = {{"host", "127.0.0.1"}, {"dbs_port", std::to_string(s_pGateway->dbPort())},
                             {"cop", "false"},      {"sslmode", "DISABLE"},
                             {"user", "guest"},     {"password", "please"},
                             {"request_timeout", "120"}};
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
};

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
