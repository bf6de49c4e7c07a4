// A harness that drives the exported functions the way a language package
// does, for the sanitizer builds (ThreadSanitizer, AddressSanitizer with
// LeakSanitizer). run_load.py starts the local gateway and runs it.
//
//   load_harness load PORT SECONDS CONNECTIONS
//     CONNECTIONS connections, each on its own thread, run a mix of small
//     requests, whole fetches over several messages, fetches closed early
//     (Cancel), batches (an INSERT with a bind buffer of many rows) and
//     requests the gateway holds back, which a separate
//     canceller thread cancels with goCancelRequest, until SECONDS have
//     passed. Every request is accounted for: completed, cancelled (the
//     cancel error), or failed with an error text (printed); a count that
//     does not add up, a connection that cannot be made, or a run without
//     completed or cancelled requests is a failure (exit 1), and so is any
//     sanitizer report. A connection that a cancel closed is replaced. The
//     report ends with the time the slowest logon took. The connections' time
//     limits are generous (60 s, times OSTRELDA_TEST_TIME_SCALE): 64 logons
//     at once under a sanitizer on a loaded machine are slow, and the limits
//     only guard against a hang.
//
//   load_harness cell PORT STEP
//     One cell of the fault matrix (the gateway holds the fault): connect,
//     run STEP (logon, start, continue, cancel, logoff), then a follow-up
//     request and the close. Any outcome with an error text is fine; the
//     sanitizers judge the rest (a crash, a report or a leak fails).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "include/ostrelda.h"
#include "tests/support/TimeScale.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string g_sParams;       // connection parameters of the connections under test
std::string g_sSetupParams;  // of the connection that sets the tables up (generous time limits)
const char kNoBinds[] = "Z";

// The error text (freed), or "" on success.
std::string take(char* pc) {
  if (!pc) return {};
  std::string s(pc);
  goFreePointer(0, pc);
  return s.empty() ? std::string("(empty error text)") : s;
}

bool isCancelError(const std::string& s) {
  return s.find("has been canceled by another thread") != std::string::npos;
}

struct Outcome {
  std::string sError;  // "" on success
};

// The longest time a logon took (successful or not), in milliseconds.
std::atomic<int64_t> g_nSlowestLogonMs{0};
std::atomic<int64_t> g_nLogons{0};

uint64_t connect(std::string& sError, const std::string& sParams = g_sParams) {
  char* pcErr = nullptr;
  uint64_t uCon = 0;
  const auto t0 = Clock::now();
  goCreateConnection(0, "1.0.0-test", sParams.c_str(), &pcErr, &uCon);
  const int64_t nMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  ++g_nLogons;
  for (int64_t n = g_nSlowestLogonMs.load(); nMs > n && !g_nSlowestLogonMs.compare_exchange_weak(n, nMs);) {
  }
  sError = take(pcErr);
  return uCon;
}

// One request: all rows of every result set (nMaxRows < 0), or nMaxRows rows
// and then the rows closed. sBinds is the bind buffer (none: "Z").
Outcome request(uint64_t uCon, const char* pcSql, int nMaxRows = -1, const std::string& sBinds = kNoBinds) {
  char* pcErr = nullptr;
  uint64_t uRows = 0;
  goCreateRows(0, uCon, pcSql, sBinds.size(), sBinds.data(), &pcErr, &uRows);
  std::string s = take(pcErr);
  if (!s.empty()) return {s};
  std::string sFirst;
  for (int nSets = 0; nSets < 16 && sFirst.empty(); ++nSets) {
    for (int n = 0; nMaxRows < 0 || n < nMaxRows; ++n) {
      int32_t nBytes = 0;
      char* pcValues = nullptr;
      goFetchRow(0, uRows, &pcErr, &nBytes, &pcValues);
      sFirst = take(pcErr);
      if (pcValues) goFreePointer(0, pcValues);
      if (!sFirst.empty() || !pcValues) break;
    }
    if (nMaxRows >= 0 || !sFirst.empty()) break;
    char cAvail = 'N';
    goNextResult(0, uRows, &pcErr, &cAvail);
    sFirst = take(pcErr);
    if (cAvail != 'Y') break;
  }
  goCloseRows(0, uRows, &pcErr);
  const std::string sClose = take(pcErr);
  return {sFirst.empty() ? sClose : sFirst};
}

std::string closeConnection(uint64_t uCon) {
  char* pcErr = nullptr;
  goCloseConnection(0, uCon, &pcErr);
  return take(pcErr);
}

// ---- load ----
constexpr int kBigRows = 300;
const char* const kBigSelect = "SELECT a, b FROM load_t ORDER BY a";

// A bind buffer of nRows rows (INTEGER key, VARCHAR text) for a batch INSERT:
// big-endian values, each row closed by Z, then one more Z.
std::string batchBinds(uint32_t uFirst, int nRows) {
  std::string s;
  auto be = [&s](uint64_t u, int nBytes) {
    for (int n = nBytes - 1; n >= 0; --n) s += char((u >> (8 * n)) & 0xff);
  };
  for (int n = 0; n < nRows; ++n) {
    const std::string sText = "batch row " + std::to_string(uFirst + uint32_t(n));
    s += 'I';
    be(uFirst + uint32_t(n), 4);
    s += 'S';
    be(sText.size(), 8);
    s += sText;
    s += 'Z';
  }
  return s + 'Z';
}

enum class Op { Small, WholeFetch, EarlyClose, Batch, Held };
struct OpEntry {
  Op op;
  const char* pcName;
  int nWeight;
};
constexpr OpEntry kOps[] = {
    {Op::Small, "small", 4},
    {Op::WholeFetch, "whole-fetch", 3},
    {Op::EarlyClose, "early-close", 2},
    {Op::Batch, "batch", 2},
    {Op::Held, "held", 1},
};

struct Counts {
  std::atomic<uint64_t> nStarted{0}, nCompleted{0}, nCancelled{0}, nFailed{0}, nUnexpected{0};
};

struct Slot {
  std::atomic<uint64_t> uCon{0};
  std::atomic<bool> bHeld{false};  // a held request is in flight
};

int runLoad(int nSeconds, int nConnections) {
  std::string sErr;
  {
    const uint64_t uSetup = connect(sErr);
    if (!uSetup) {
      std::fprintf(stderr, "setup connection failed: %s\n", sErr.c_str());
      return 1;
    }
    std::string sInsert;
    for (int i = 0; i < kBigRows; ++i) {
      if (i) sInsert += ';';
      sInsert += "INSERT INTO load_t VALUES (" + std::to_string(i) + ", 'row " + std::to_string(i) +
                 " of the load table, long enough to fill messages')";
    }
    for (const std::string& s : {std::string("CREATE TABLE load_t (a INTEGER, b VARCHAR(100))"), sInsert,
                                 std::string("CREATE TABLE load_batch (a INTEGER, b VARCHAR(40))")}) {
      const Outcome o = request(uSetup, s.c_str());
      if (!o.sError.empty()) {
        std::fprintf(stderr, "setup failed: %s\n", o.sError.c_str());
        return 1;
      }
    }
    if (!(sErr = closeConnection(uSetup)).empty()) std::fprintf(stderr, "setup close: %s\n", sErr.c_str());
  }

  std::vector<Slot> slots(static_cast<size_t>(nConnections));
  Counts counts;
  std::atomic<int> nConnectFailures{0}, nCloseFailures{0}, nReconnects{0};
  std::atomic<bool> bStop{false};
  std::mutex muReport;
  const auto tEnd = Clock::now() + std::chrono::seconds(nSeconds);
  int nTotalWeight = 0;
  for (const OpEntry& e : kOps) nTotalWeight += e.nWeight;

  // A new connection for worker i in its slot, or 0 (reported).
  auto takeConnection = [&](int i, const char* pcWhat) -> uint64_t {
    std::string sError;
    const uint64_t uCon = connect(sError);
    if (!uCon) {
      std::lock_guard<std::mutex> lock(muReport);
      std::fprintf(stderr, "%s %d: %s\n", pcWhat, i, sError.c_str());
      ++nConnectFailures;
    }
    slots[size_t(i)].uCon = uCon;
    return uCon;
  };

  auto worker = [&](int i) {
    std::string sError;
    uint64_t uCon = takeConnection(i, "connection");
    if (!uCon) return;
    std::mt19937 rng(uint32_t(1000 + i));
    while (Clock::now() < tEnd) {
      int r = int(rng() % uint32_t(nTotalWeight));
      const OpEntry* pOp = &kOps[0];
      for (const OpEntry& e : kOps) {
        if (r < e.nWeight) {
          pOp = &e;
          break;
        }
        r -= e.nWeight;
      }
      ++counts.nStarted;
      Outcome o;
      switch (pOp->op) {
        case Op::Small: o = request(uCon, "SELECT COUNT(*) AS n FROM load_t"); break;
        case Op::WholeFetch: o = request(uCon, kBigSelect); break;
        case Op::EarlyClose: o = request(uCon, kBigSelect, 1 + int(rng() % 20)); break;
        case Op::Batch:
          o = request(uCon, "INSERT INTO load_batch VALUES (?, ?)", -1, batchBinds(rng(), 2 + int(rng() % 200)));
          break;
        case Op::Held:
          slots[size_t(i)].bHeld = true;
          o = request(uCon, "SELECT 1 AS held_marker");
          slots[size_t(i)].bHeld = false;
          break;
      }
      if (o.sError.empty()) {
        ++counts.nCompleted;
      } else if (isCancelError(o.sError)) {
        ++counts.nCancelled;
      } else {
        ++counts.nFailed;
        // Every error is a driver or database error line; a cancel that lands
        // between two messages of a response may close the connection, which
        // every later request then says.
        const bool bClear = o.sError.rfind("[Version ", 0) == 0;
        if (!bClear) ++counts.nUnexpected;
        if (o.sError.find("Connection is closed") == std::string::npos) {
          std::lock_guard<std::mutex> lock(muReport);
          std::fprintf(stderr, "connection %d, %s: %.*s\n", i, pOp->pcName, bClear ? 300 : 4000, o.sError.c_str());
        }
      }
      if (!o.sError.empty() && o.sError.find("Connection is closed") != std::string::npos) {
        // Closed: take a new connection and go on.
        slots[size_t(i)].uCon = 0;
        (void)closeConnection(uCon);
        ++nReconnects;
        if (!(uCon = takeConnection(i, "reconnection"))) return;
      }
    }
    slots[size_t(i)].uCon = 0;
    if (!(sError = closeConnection(uCon)).empty()) {
      std::lock_guard<std::mutex> lock(muReport);
      std::fprintf(stderr, "close %d: %s\n", i, sError.c_str());
      ++nCloseFailures;
    }
  };

  // Cancels held requests (and now and then any request) from its own thread.
  std::atomic<uint64_t> nCancelCalls{0};
  std::thread canceller([&] {
    std::mt19937 rng(7);
    while (!bStop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Slot& s = slots[rng() % slots.size()];
      const uint64_t uCon = s.uCon;
      if (!uCon || (!s.bHeld && rng() % 8 != 0)) continue;
      char* pcErr = nullptr;
      goCancelRequest(0, uCon, &pcErr);
      take(pcErr);  // a connection closed meanwhile is named in an error: fine
      ++nCancelCalls;
    }
  });

  std::vector<std::thread> threads;
  for (int i = 0; i < nConnections; ++i) threads.emplace_back(worker, i);
  for (std::thread& t : threads) t.join();
  bStop = true;
  canceller.join();

  const uint64_t nAccounted = counts.nCompleted + counts.nCancelled + counts.nFailed;
  std::printf("load: %d connections, %d s: %llu requests: %llu completed, %llu cancelled, %llu failed "
              "(%llu without a clear error text); %llu cancel calls; %d reconnections after a close; "
              "%d connect and %d close failures; slowest of %lld logons: %.1f s\n",
              nConnections, nSeconds, (unsigned long long)counts.nStarted.load(),
              (unsigned long long)counts.nCompleted.load(), (unsigned long long)counts.nCancelled.load(),
              (unsigned long long)counts.nFailed.load(), (unsigned long long)counts.nUnexpected.load(),
              (unsigned long long)nCancelCalls.load(), nReconnects.load(), nConnectFailures.load(),
              nCloseFailures.load(), (long long)g_nLogons.load(), double(g_nSlowestLogonMs.load()) / 1000.0);
  // Every request has its outcome; errors are reported above (the texts
  // without the driver's line are the generic layer's "context canceled" of
  // a cursor whose context was cancelled between two fetch calls).
  const bool bOk = nAccounted == counts.nStarted && nConnectFailures == 0 && counts.nCompleted > 0 &&
                   counts.nCancelled > 0;
  return bOk ? 0 : 1;
}

// ---- one cell of the fault matrix ----
int runCell(const std::string& sStep) {
  std::string sError;
  // Connection 1 sets the table up; the gateway's fault names connection 2.
  const uint64_t uSetup = connect(sError, g_sSetupParams);
  if (!uSetup) {
    std::fprintf(stderr, "setup connection failed: %s\n", sError.c_str());
    return 1;
  }
  std::string sInsert = "CREATE TABLE cell_t (a INTEGER, b VARCHAR(100))";
  for (int i = 0; i < 100; ++i) {
    sInsert += ";INSERT INTO cell_t VALUES (" + std::to_string(i) + ", 'row " + std::to_string(i) +
               " of the cell table, long enough to fill messages')";
  }
  const Outcome setup = request(uSetup, sInsert.c_str());
  sError = closeConnection(uSetup);
  if (!setup.sError.empty() || !sError.empty()) {
    std::fprintf(stderr, "setup failed: %s %s\n", setup.sError.c_str(), sError.c_str());
    return 1;
  }
  const uint64_t uCon = connect(sError);
  std::printf("cell %s: logon %s\n", sStep.c_str(), sError.empty() ? "ok" : sError.substr(0, 200).c_str());
  if (!uCon) return sStep == "logon" ? 0 : 1;
  Outcome o;
  if (sStep == "start") o = request(uCon, "SELECT a FROM cell_t ORDER BY a");
  if (sStep == "continue") o = request(uCon, "SELECT a, b FROM cell_t ORDER BY a");
  if (sStep == "cancel") o = request(uCon, "SELECT a, b FROM cell_t ORDER BY a", 1);
  if (sStep == "logoff") {
    sError = closeConnection(uCon);
    std::printf("cell logoff: %s\n", sError.empty() ? "ok" : sError.substr(0, 200).c_str());
    return 0;
  }
  std::printf("cell %s: %s\n", sStep.c_str(), o.sError.empty() ? "ok" : o.sError.substr(0, 200).c_str());
  const Outcome after = request(uCon, "SELECT 1 AS one");
  std::printf("cell %s: afterwards %s\n", sStep.c_str(), after.sError.empty() ? "ok" : after.sError.substr(0, 200).c_str());
  sError = closeConnection(uCon);
  std::printf("cell %s: close %s\n", sStep.c_str(), sError.empty() ? "ok" : sError.substr(0, 200).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s load PORT SECONDS CONNECTIONS | cell PORT STEP [PARAMS-JSON-EXTRA]\n", argv[0]);
    return 2;
  }
  const std::string sMode = argv[1];
  // The cells' time limits are short (the gateway holds answers longer); the
  // load's are generous (a sanitizer build on a busy machine is slow).
  auto params = [&](const std::string& sTimeout) {
    return std::string("{\"host\":\"127.0.0.1\",\"dbs_port\":\"") + argv[2] +
           "\",\"cop\":\"false\",\"sslmode\":\"DISABLE\",\"user\":\"guest\",\"password\":\"please\","
           "\"logon_timeout\":\"" + sTimeout + "\",\"request_timeout\":\"" + sTimeout +
           "\",\"max_message_body\":\"4000\"}";
  };
  using std::chrono::seconds;
  const std::string sGenerous =
      std::to_string(std::chrono::duration_cast<seconds>(ostrelda::testsupport::scaled(seconds(60))).count());
  g_sParams = params(sMode == "cell" ? std::string("3") : sGenerous);
  g_sSetupParams = params(sGenerous);
  if (sMode == "load" && argc >= 5) return runLoad(std::atoi(argv[3]), std::atoi(argv[4]));
  if (sMode == "cell") return runCell(argv[3]);
  std::fprintf(stderr, "unknown mode %s\n", sMode.c_str());
  return 2;
}
