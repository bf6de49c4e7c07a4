// The pool, leased connection and cursor against a scripted fake driver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "framework/Conn.h"
#include "framework/Cursor.h"
#include "framework/DB.h"
#include "framework/DriverLock.h"
#include "framework/Registry.h"
#include "tests/support/PausePoints.h"
#include "tests/support/TimeScale.h"

namespace ostrelda::sql {
namespace {

using namespace std::chrono_literals;

// A one-shot signal between threads.
class Latch {
 public:
  void open() {
    {
      std::lock_guard lk(m_mu);
      m_bOpen = true;
    }
    m_cv.notify_all();
  }
  bool wait(std::chrono::milliseconds dur = testsupport::scaled(10s)) {
    std::unique_lock lk(m_mu);
    return m_cv.wait_for(lk, dur, [this] { return m_bOpen; });
  }
  bool isOpen() {
    std::lock_guard lk(m_mu);
    return m_bOpen;
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_bOpen = false;
};

// Shared by a fake driver and everything it makes; tests read it afterwards.
struct FakeState {
  // Result sets of every query: one int64 column, values as listed.
  std::vector<std::vector<int64_t>> resultSets{{1, 2, 3}};
  int nFailAtFetch = -1;  // the fetch (0-based, over the whole request) that fails
  Error errRowsClose;
  Error errOpen;
  Latch* pBlockFetch = nullptr;  // when set, fetch number nBlockAt waits for it
  int nBlockAt = 0;
  Latch fetchBlocked;
  Latch* pBlockQuery = nullptr;  // when set, every query waits for it
  Latch queryBlocked;
  // When set, the blocked fetch fails once released if the context its rows
  // are read under has ended, as a row that needed more of the response does.
  bool bBlockedFetchNeedsMore = false;
  ContextPtr ctxRead;  // the context the cursor gave the rows (ReadUnder)

  std::atomic<int> nOpens{0}, nConnCloses{0}, nConnsFreed{0}, nRowsCloses{0}, nQueries{0};
  std::atomic<int> nInside{0}, nOverlaps{0};
  std::atomic<bool> bRowsClosedDuringFetch{false};
  std::mutex mu;
  std::thread::id idRowsClose;
  std::vector<std::string> queries;
  std::vector<Value> lastArgs;

  // Counts a driver call; a second one at the same time is an overlap.
  struct Call {
    explicit Call(FakeState& s) : st(s) {
      if (st.nInside.fetch_add(1) != 0) ++st.nOverlaps;
    }
    ~Call() { --st.nInside; }
    FakeState& st;
  };
};

class FakeRows : public DriverRows {
 public:
  explicit FakeRows(std::shared_ptr<FakeState> st) : m_st(std::move(st)) {}

  std::vector<std::string> Columns() override {
    FakeState::Call call(*m_st);
    return {"c" + std::to_string(m_iSet)};
  }
  Error Next(std::span<Value> dest) override {
    FakeState::Call call(*m_st);
    if (m_bClosed) m_st->bRowsClosedDuringFetch = true;
    int nFetch = m_nFetches++;
    if (m_st->pBlockFetch && nFetch == m_st->nBlockAt) {
      m_st->fetchBlocked.open();
      m_st->pBlockFetch->wait();
      if (m_bClosed) m_st->bRowsClosedDuringFetch = true;
      if (m_st->bBlockedFetchNeedsMore && m_ctx && m_ctx->Ended()) return Error::make("needed more", 598);
    }
    if (nFetch == m_st->nFailAtFetch) return Error::make("fetch failed", 599);
    const auto& set = m_st->resultSets[m_iSet];
    if (m_iRow >= set.size()) return EndOfData();
    if (dest.size() != 1) return Error::make("wrong slot count");
    dest[0] = set[m_iRow++];
    return {};
  }
  Error Close() override {
    FakeState::Call call(*m_st);
    m_bClosed = true;
    ++m_st->nRowsCloses;
    std::lock_guard lk(m_st->mu);
    m_st->idRowsClose = std::this_thread::get_id();
    return m_st->errRowsClose;
  }
  bool HasNextResultSet() override { return m_iSet + 1 < m_st->resultSets.size(); }
  void ReadUnder(const ContextPtr& ctx) override {
    m_ctx = ctx;
    std::lock_guard lk(m_st->mu);
    m_st->ctxRead = ctx;
  }
  Error NextResultSet() override {
    FakeState::Call call(*m_st);
    if (!HasNextResultSet()) return EndOfData();
    ++m_iSet;
    m_iRow = 0;
    return {};
  }
  std::string ColumnTypeDatabaseTypeName(int) override { return "BIGINT"; }
  ColumnLength ColumnTypeLength(int) override { return {8, false}; }
  ColumnNullable ColumnTypeNullable(int) override { return {true, true}; }
  ColumnPrecisionScale ColumnTypePrecisionScale(int) override { return {19, 0, true}; }
  ScanType ColumnTypeScanType(int) override { return ScanType::Int64; }

 private:
  std::shared_ptr<FakeState> m_st;
  size_t m_iSet = 0, m_iRow = 0;
  int m_nFetches = 0;
  bool m_bClosed = false;
  ContextPtr m_ctx;
};

class FakeConn : public DriverConn {
 public:
  explicit FakeConn(std::shared_ptr<FakeState> st) : m_st(std::move(st)) {}
  ~FakeConn() override { ++m_st->nConnsFreed; }
  Result<std::shared_ptr<DriverRows>> QueryContext(const ContextPtr& ctx, std::string_view sQuery,
                                                   std::vector<Value> aArgs) override {
    FakeState::Call call(*m_st);
    ++m_st->nQueries;
    if (m_st->pBlockQuery) {
      m_st->queryBlocked.open();
      m_st->pBlockQuery->wait();
    }
    std::this_thread::sleep_for(1ms);  // widens the window for overlapping calls
    std::lock_guard lk(m_st->mu);
    m_st->queries.emplace_back(sQuery);
    m_st->lastArgs = std::move(aArgs);
    if (sQuery == "fail") return Error::make("query failed");
    return std::shared_ptr<DriverRows>(std::make_shared<FakeRows>(m_st));
  }
  Error ContextEndedError(const Error& errContext) override {
    return Error::make("refused: " + std::string(errContext.text()));
  }
  Error Ping(const ContextPtr& ctx) override {
    FakeState::Call call(*m_st);
    std::this_thread::sleep_for(1ms);
    return {};
  }
  Error Close() override {
    ++m_st->nConnCloses;
    return {};
  }

 private:
  std::shared_ptr<FakeState> m_st;
};

class FakeDriver : public Driver {
 public:
  explicit FakeDriver(std::shared_ptr<FakeState> st) : m_st(std::move(st)) {}
  Result<std::unique_ptr<DriverConn>> Open(std::string_view sDataSource) override {
    ++m_st->nOpens;
    if (m_st->errOpen) return m_st->errOpen;
    return std::unique_ptr<DriverConn>(std::make_unique<FakeConn>(m_st));
  }

 private:
  std::shared_ptr<FakeState> m_st;
};

// Each test registers its own fake driver under a fresh name and opens a pool on it.
class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> s_n{0};
    m_sDriverName = "fake-" + std::to_string(++s_n);
    ASSERT_FALSE(RegisterDriver(m_sDriverName, std::make_shared<FakeDriver>(st)));
    auto db = DB::Open(m_sDriverName, "{}");
    ASSERT_TRUE(db.ok()) << db.error().text();
    m_db = *db;
  }

  std::shared_ptr<Conn> lease() {
    auto conn = m_db->Lease(Context::Background());
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    return conn.ok() ? *conn : nullptr;
  }

  std::shared_ptr<Cursor> query(Conn& conn, const ContextPtr& ctx = nullptr) {
    auto cur = conn.QueryContext(ctx, "select");
    EXPECT_TRUE(cur.ok()) << cur.error().text();
    return cur.ok() ? *cur : nullptr;
  }

  // Fetches the current result set's values.
  static std::vector<int64_t> drain(Cursor& cur) {
    std::vector<int64_t> values;
    Row row;
    while (cur.Next()) {
      EXPECT_FALSE(cur.Scan(row));
      values.push_back(*row.at(0).as<int64_t>());
    }
    return values;
  }

  // Whether pred holds within the hang guard.
  static bool waitUntil(const std::function<bool()>& pred) {
    const auto tEnd = std::chrono::steady_clock::now() + testsupport::hangGuard();
    while (std::chrono::steady_clock::now() < tEnd) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

  // Waits until the thread that a cancel starts, to decide whether to close
  // the cursor and to close it, has ended: it holds the cursor until then, so
  // the cursor's owners are back to nOwners, their number before the cancel.
  static bool waitForTheCancelsDecision(const std::shared_ptr<Cursor>& cur, long nOwners) {
    return waitUntil([&] { return cur.use_count() == nOwners; });
  }

  std::shared_ptr<FakeState> st = std::make_shared<FakeState>();
  std::string m_sDriverName;
  std::shared_ptr<DB> m_db;
};

TEST_F(FrameworkTest, RegistryFindsDriversByName) {
  EXPECT_NE(LookupDriver(m_sDriverName), nullptr);
  EXPECT_EQ(LookupDriver("no-such-driver"), nullptr);
  Error err = RegisterDriver(m_sDriverName, std::make_shared<FakeDriver>(st));
  EXPECT_EQ(err.text(), "driver " + m_sDriverName + " is already registered");
  EXPECT_TRUE(RegisterDriver("", std::make_shared<FakeDriver>(st)));
  auto db = DB::Open("no-such-driver", "{}");
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().text(), "unknown driver \"no-such-driver\"");
}

TEST_F(FrameworkTest, PoolOpensLazilyAndExactlyOnce) {
  EXPECT_EQ(st->nOpens, 0);  // DB::Open connects to nothing
  auto conn = lease();
  EXPECT_EQ(st->nOpens, 1);
  EXPECT_FALSE(conn->PingContext(nullptr));
  EXPECT_FALSE(conn->Close());
  auto conn2 = lease();  // the idle connection is reused
  EXPECT_EQ(st->nOpens, 1);
  EXPECT_FALSE(m_db->PingContext(nullptr));  // a second connection is opened only while one is leased
  EXPECT_EQ(st->nOpens, 2);
  EXPECT_FALSE(conn2->Close());
  EXPECT_EQ(st->nConnCloses, 0);
  EXPECT_FALSE(m_db->Close());
  EXPECT_EQ(st->nConnCloses, 2);
  EXPECT_FALSE(m_db->Close());
  auto conn3 = m_db->Lease(nullptr);
  ASSERT_FALSE(conn3.ok());
  EXPECT_EQ(conn3.error().text(), "database is closed");
}

TEST_F(FrameworkTest, ForgottenDataSourceServesOnlyIdleConnections) {
  auto conn = lease();
  m_db->ForgetDataSource();
  EXPECT_FALSE(conn->Close());
  auto conn2 = lease();  // the idle connection needs no parameters
  ASSERT_NE(conn2, nullptr);
  EXPECT_EQ(st->nOpens, 1);
  auto conn3 = m_db->Lease(nullptr);  // a new one would
  ASSERT_FALSE(conn3.ok());
  EXPECT_EQ(conn3.error().text(), "the pool's connection parameters were released");
  EXPECT_EQ(st->nOpens, 1);
  EXPECT_FALSE(conn2->Close());
}

TEST_F(FrameworkTest, LeaseFailures) {
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  cancel();
  auto conn = m_db->Lease(ctx);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text(), "context canceled");
  EXPECT_EQ(st->nOpens, 0);

  st->errOpen = Error::make("logon failed", 8017);
  conn = m_db->Lease(nullptr);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text(), "logon failed");
  EXPECT_EQ(conn.error().code(), 8017);
}

TEST_F(FrameworkTest, ClosingThePoolWhileLeasedClosesOnRelease) {
  auto conn = lease();
  EXPECT_FALSE(m_db->Close());
  EXPECT_EQ(st->nConnCloses, 0);
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(st->nConnCloses, 1);
}

TEST_F(FrameworkTest, ClosedConnectionRefusesEverything) {
  auto conn = lease();
  EXPECT_NE(conn->RawUnlocked(), nullptr);
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(conn->RawUnlocked(), nullptr);
  EXPECT_EQ(conn->Close().text(), "connection is already closed");
  EXPECT_EQ(conn->PingContext(nullptr).text(), "connection is already closed");
  EXPECT_EQ(conn->Raw([](DriverConn&) { return Error(); }).text(), "connection is already closed");
  auto cur = conn->QueryContext(nullptr, "select");
  ASSERT_FALSE(cur.ok());
  EXPECT_EQ(cur.error().text(), "connection is already closed");
  EXPECT_EQ(st->nQueries, 0);
}

TEST_F(FrameworkTest, QueryPassesTextAndArgumentsAndErrors) {
  auto conn = lease();
  Batch batch{{Value(int32_t{1}), Value("a")}, {Value(), Value(Bytes{1, 2})}};
  auto cur = conn->QueryContext(nullptr, "insert", {Value(std::move(batch))});
  ASSERT_TRUE(cur.ok());
  {
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->queries.back(), "insert");
    ASSERT_EQ(st->lastArgs.size(), 1u);
    const Batch* p = st->lastArgs[0].as<Batch>();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->size(), 2u);
    EXPECT_EQ(*(*p)[0][1].as<std::string>(), "a");
    EXPECT_TRUE((*p)[1][0].isNull());
  }
  EXPECT_FALSE((*cur)->Close());

  auto failed = conn->QueryContext(nullptr, "fail");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "query failed");

  // A query under an ended context never reaches the driver.
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  cancel();
  int nBefore = st->nQueries;
  auto refused = conn->QueryContext(ctx, "select");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "refused: context canceled");
  EXPECT_EQ(st->nQueries, nBefore);
  EXPECT_FALSE(conn->Close());  // nothing left open
}

// A query whose context ends while it waits for a call in progress is refused
// once it has its turn, in the driver's words, and never reaches the driver.
TEST_F(FrameworkTest, QueryCancelledWhileWaitingItsTurnNeverReachesTheDriver) {
  Latch release;
  st->pBlockQuery = &release;
  auto conn = lease();
  auto first = std::async(std::launch::async, [&] { return conn->QueryContext(nullptr, "select"); });
  ASSERT_TRUE(st->queryBlocked.wait());
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return conn->QueryContext(ctx, "second"); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);  // waits for its turn
  cancel();
  release.open();
  auto cur = first.get();
  ASSERT_TRUE(cur.ok()) << cur.error().text();
  auto refused = waiting.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "refused: context canceled");
  EXPECT_EQ(st->nQueries, 1);
  EXPECT_FALSE((*cur)->Close());
  EXPECT_FALSE(conn->Close());
}

TEST_F(FrameworkTest, RawRunsOnTheDriverConnection) {
  auto conn = lease();
  DriverConn* pSeen = nullptr;
  Error err = conn->Raw([&](DriverConn& dc) {
    pSeen = &dc;
    return Error::make("from raw");
  });
  EXPECT_EQ(err.text(), "from raw");
  EXPECT_EQ(pSeen, conn->RawUnlocked().get());
}

// Auto-close rule 1: after the last row of the last result set.
TEST_F(FrameworkTest, CursorClosesAfterTheLastRowOfTheLastResultSet) {
  st->resultSets = {{1, 2}, {}, {7}};
  auto conn = lease();
  auto cur = query(*conn);

  auto cols = cur->Columns();
  ASSERT_TRUE(cols.ok());
  EXPECT_EQ(*cols, std::vector<std::string>{"c0"});
  EXPECT_EQ(drain(*cur), (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(cur->IsClosed());  // more result sets follow
  EXPECT_FALSE(cur->Next());      // still the end, still open
  EXPECT_FALSE(cur->IsClosed());

  ASSERT_TRUE(cur->NextResultSet());
  EXPECT_EQ(*cur->Columns(), std::vector<std::string>{"c1"});
  EXPECT_EQ(drain(*cur), std::vector<int64_t>{});
  ASSERT_TRUE(cur->NextResultSet());
  EXPECT_EQ(drain(*cur), std::vector<int64_t>{7});

  EXPECT_TRUE(cur->IsClosed());
  EXPECT_EQ(st->nRowsCloses, 1);
  EXPECT_FALSE(cur->Err());
  EXPECT_FALSE(cur->Next());
  EXPECT_FALSE(cur->NextResultSet());
  EXPECT_EQ(cur->Columns().error().text(), "rows are closed");
  EXPECT_EQ(cur->ColumnTypes().error().text(), "rows are closed");
  EXPECT_FALSE(cur->Close());  // already closed: none, and no second driver close
  EXPECT_EQ(st->nRowsCloses, 1);
  EXPECT_FALSE(conn->Close());
}

// A caller that takes rows from the driver's rows itself: the same locks and
// the same closing rules as Next.
TEST_F(FrameworkTest, FetchDirectClosesLikeNext) {
  st->resultSets = {{1, 2}, {5}};
  auto conn = lease();
  auto cur = query(*conn);
  // A batch of all rows through the driver's own Next.
  auto batch = [&](std::vector<int64_t>& out) {
    return cur->FetchDirect([&](DriverRows& rows, Row& slots, Cursor::RowSteps&) -> Error {
      EXPECT_EQ(slots.size(), 1u);  // the cursor's own slots, one per column
      for (;;) {
        if (Error err = rows.Next(slots)) return err;
        out.push_back(*slots[0].as<int64_t>());
      }
    });
  };
  std::vector<int64_t> got;
  EXPECT_TRUE(IsEndOfData(batch(got)));
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(cur->IsClosed());  // another result set follows
  ASSERT_TRUE(cur->NextResultSet());
  got.clear();
  EXPECT_TRUE(IsEndOfData(batch(got)));
  EXPECT_EQ(got, std::vector<int64_t>{5});
  EXPECT_TRUE(cur->IsClosed());
  EXPECT_EQ(st->nRowsCloses, 1);
  EXPECT_FALSE(cur->Err());
  EXPECT_EQ(batch(got), Cursor::ErrClosed());

  // A failing fetch closes the cursor and is what Err() reports.
  st->nFailAtFetch = 0;
  auto cur2 = query(*conn);
  const Error err =
      cur2->FetchDirect([](DriverRows& rows, Row& slots, Cursor::RowSteps&) -> Error { return rows.Next(slots); });
  EXPECT_EQ(err.text(), "fetch failed");
  EXPECT_TRUE(cur2->IsClosed());
  EXPECT_EQ(cur2->Err().text(), "fetch failed");
  EXPECT_EQ(st->nOverlaps, 0);
  EXPECT_FALSE(conn->Close());
}

// FetchRecord, one row per call: the columns are asked for once per result
// set, and the cursor ends by the rules of Next and FetchDirect.
TEST_F(FrameworkTest, FetchRecordTakesOneRowPerCallAndClosesLikeNext) {
  st->resultSets = {{1, 2, 3}, {5}};
  auto conn = lease();
  auto cur = query(*conn);
  Row slots(1);
  auto one = [&](std::vector<int64_t>& out) {
    return cur->FetchRecord([&](DriverRows& rows) -> Error {
      if (Error err = rows.Next(slots)) return err;
      out.push_back(*slots[0].as<int64_t>());
      return Error();
    });
  };
  std::vector<int64_t> got;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(one(got)) << i;
  EXPECT_TRUE(IsEndOfData(one(got)));
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(cur->IsClosed());  // another result set follows
  EXPECT_TRUE(IsEndOfData(one(got)));  // and stays ended until the cursor moves to it
  ASSERT_TRUE(cur->NextResultSet());
  got.clear();
  EXPECT_FALSE(one(got));
  EXPECT_TRUE(IsEndOfData(one(got)));
  EXPECT_EQ(got, std::vector<int64_t>{5});
  EXPECT_TRUE(cur->IsClosed());
  EXPECT_EQ(st->nRowsCloses, 1);
  EXPECT_FALSE(cur->Err());
  EXPECT_EQ(one(got), Cursor::ErrClosed());

  // A failing step closes the cursor and is what Err() reports.
  st->resultSets = {{1, 2, 3}};
  st->nFailAtFetch = 1;
  auto cur2 = query(*conn);
  auto step = [&] { return cur2->FetchRecord([&](DriverRows& rows) -> Error { return rows.Next(slots); }); };
  EXPECT_FALSE(step());
  EXPECT_EQ(step().text(), "fetch failed");
  EXPECT_TRUE(cur2->IsClosed());
  EXPECT_EQ(cur2->Err().text(), "fetch failed");
  EXPECT_EQ(step(), Cursor::ErrClosed());
  EXPECT_EQ(st->nOverlaps, 0);
  EXPECT_FALSE(conn->Close());
}

// The driver lock under contention: holders that sleep make the others wait
// (and be woken), and every increment made under it counts.
TEST_F(FrameworkTest, DriverLockExcludesAndWakesEveryWaiter) {
  DriverLock lock;
  int64_t nCount = 0;
  bool bInside = false;
  std::atomic<int> nOverlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::lock_guard lk(lock);
        if (bInside) ++nOverlaps;
        bInside = true;
        ++nCount;
        if (i % 500 == t) std::this_thread::sleep_for(1ms);
        bInside = false;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(nCount, 8 * 2000);
  EXPECT_EQ(nOverlaps, 0);
  EXPECT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
}

// Auto-close, and what Err() reports, for each way a cursor can end early.
TEST_F(FrameworkTest, CursorClosesAfterFetchErrorsAndMissingResultSets) {
  struct Case {
    const char* name;
    int nFailAtFetch;
    bool bAskNextResultSet;
    const char* sRowsCloseErr;
    const char* sWantErr;
  } cases[] = {
      {"fetch error", 1, false, nullptr, "fetch failed"},
      {"fetch error wins over close error", 1, false, "cancel failed", "fetch failed"},
      {"no next result set", -1, true, nullptr, ""},
      {"close error at the natural end", -1, false, "cancel failed", "cancel failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    st->resultSets = {{1, 2}};
    st->nFailAtFetch = c.nFailAtFetch;
    st->errRowsClose = c.sRowsCloseErr ? Error::make(c.sRowsCloseErr) : Error();
    int nClosesBefore = st->nRowsCloses;
    auto conn = lease();
    auto cur = query(*conn);
    if (c.bAskNextResultSet) {
      EXPECT_FALSE(cur->NextResultSet());
    } else {
      drain(*cur);
    }
    EXPECT_TRUE(cur->IsClosed());
    EXPECT_EQ(st->nRowsCloses, nClosesBefore + 1);
    EXPECT_EQ(cur->Err().text(), c.sWantErr);
    EXPECT_FALSE(cur->Next());
    EXPECT_EQ(cur->Err().text(), c.sWantErr);
    EXPECT_FALSE(conn->Close());
  }
}

TEST_F(FrameworkTest, ScanNeedsARowAndReportsColumnTypes) {
  auto conn = lease();
  auto cur = query(*conn);
  Row row;
  EXPECT_EQ(cur->Scan(row).text(), "Scan called without calling Next");
  auto types = cur->ColumnTypes();
  ASSERT_TRUE(types.ok());
  ASSERT_EQ(types->size(), 1u);
  const ColumnType& t = (*types)[0];
  EXPECT_EQ(t.sName, "c0");
  EXPECT_EQ(t.sDatabaseTypeName, "BIGINT");
  EXPECT_EQ(t.length.nLength, 8);
  EXPECT_FALSE(t.length.bOk);
  EXPECT_TRUE(t.nullable.bNullable && t.nullable.bOk);
  EXPECT_EQ(t.precisionScale.nPrecision, 19);
  EXPECT_TRUE(t.precisionScale.bOk);
  EXPECT_EQ(t.scanType, ScanType::Int64);
  ASSERT_TRUE(cur->Next());
  EXPECT_FALSE(cur->Scan(row));
  EXPECT_FALSE(cur->Scan(row));  // the same row again
  EXPECT_EQ(*row[0].as<int64_t>(), 1);
  EXPECT_FALSE(cur->Close());
  EXPECT_EQ(cur->Scan(row).text(), "rows are closed");
}

// Auto-close rule 3, with no fetch running: the close happens on another
// thread. The rows are read under the cursor's context (none for a query
// without one).
TEST_F(FrameworkTest, CancelClosesTheCursorOnAThreadOfItsOwn) {
  auto conn = lease();
  query(*conn)->Close();
  {
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->ctxRead, nullptr);
  }
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  auto cur = query(*conn, ctx);
  {
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->ctxRead, ctx);
  }
  ASSERT_TRUE(cur->Next());

  cancel();
  ASSERT_TRUE(waitUntil([&] { return cur->IsClosed(); }));
  EXPECT_EQ(st->nRowsCloses, 2);
  {
    std::lock_guard lk(st->mu);
    EXPECT_NE(st->idRowsClose, std::this_thread::get_id());
  }
  EXPECT_FALSE(cur->Next());
  EXPECT_EQ(cur->Err().text(), "context canceled");
  EXPECT_FALSE(cur->NextResultSet());
  EXPECT_EQ(cur->Err(), Context::Canceled());
  EXPECT_FALSE(cur->Close());
  EXPECT_EQ(st->nRowsCloses, 2);
  EXPECT_FALSE(conn->Close());
}

// Lets the threads held at a pause point go when the test leaves its scope,
// also after a failed assertion.
struct ReleaseAtExit {
  const char* pcPoint;
  ~ReleaseAtExit() { testsupport::PausePoints::get().release(pcPoint); }
};

class CancelDuringABlockedFetch : public FrameworkTest, public ::testing::WithParamInterface<bool> {};

// Rule 3 while a fetch is blocked in the driver: the close, on the thread
// that the cancel started, waits for the fetch, which finishes the row it
// is taking: it keeps its row, or, when that row needed more than the rows
// ask for once the context has ended, answers as the steps after it do (no
// row). Either way no step after it takes a row, and the cursor closes
// once the fetch has returned, reporting the cancel.
TEST_P(CancelDuringABlockedFetch, TheCloseWaitsForTheFetchInProgress) {
  const bool bNeedsMore = GetParam();
  st->resultSets = {{1, 2, 3}};
  st->bBlockedFetchNeedsMore = bNeedsMore;
  Latch release;
  st->pBlockFetch = &release;
  st->nBlockAt = 1;
  testsupport::PausePoints& points = testsupport::PausePoints::get();
  auto conn = lease();
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  auto cur = query(*conn, ctx);
  ASSERT_TRUE(cur->Next());

  auto fetch = std::async(std::launch::async, [&] { return cur->Next(); });
  ASSERT_TRUE(st->fetchBlocked.wait());
  const int nBegun = points.arrivals("cursor.context-close.begins");
  const int nRan = points.arrivals("cursor.context-close.ran");
  cancel();  // returns at once although the close cannot run yet
  // The close has begun on its thread, and finds the fetch holding the lock.
  ASSERT_TRUE(points.waitArrivals("cursor.context-close.begins", nBegun + 1));
  EXPECT_FALSE(cur->IsClosed());
  EXPECT_EQ(st->nRowsCloses, 0);

  release.open();
  EXPECT_EQ(fetch.get(), !bNeedsMore);
  if (!bNeedsMore) {
    Row row;
    EXPECT_FALSE(cur->Scan(row));
    EXPECT_EQ(*row[0].as<int64_t>(), 2);
  }
  EXPECT_FALSE(cur->Next());
  ASSERT_TRUE(points.waitArrivals("cursor.context-close.ran", nRan + 1));
  EXPECT_TRUE(cur->IsClosed());
  EXPECT_EQ(cur->Err(), Context::Canceled());
  EXPECT_EQ(st->nRowsCloses, 1);
  EXPECT_FALSE(st->bRowsClosedDuringFetch);
  EXPECT_EQ(st->nOverlaps, 0);
  EXPECT_FALSE(conn->Close());
}

INSTANTIATE_TEST_SUITE_P(FrameworkTest, CancelDuringABlockedFetch, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "ItsRowNeededMore" : "ItKeepsItsRow";
                         });

TEST_F(FrameworkTest, DeadlineAndEndedContextsCloseCursors) {
  auto conn = lease();
  {
    // Long enough for the query itself on a loaded machine under a sanitizer.
    auto [ctx, cancel] = Context::WithTimeout(nullptr, testsupport::scaled(500ms));
    auto cur = query(*conn, ctx);
    ASSERT_TRUE(cur);
    ASSERT_TRUE(waitUntil([&] { return cur->IsClosed(); }));
    EXPECT_FALSE(cur->Next());
    EXPECT_EQ(cur->Err().text(), "context deadline exceeded");
  }
  {
    // The context ends after the query returned but before anyone fetched.
    auto [parent, cancelParent] = Context::WithCancel(nullptr);
    auto [ctx, cancel] = Context::WithCancel(parent);
    auto cur = query(*conn, ctx);
    cancelParent();
    ASSERT_TRUE(waitUntil([&] { return cur->IsClosed(); }));
    EXPECT_EQ(cur->Err().text(), "context canceled");
  }
  EXPECT_EQ(st->nRowsCloses, 2);
  EXPECT_FALSE(conn->Close());
}

// A fetch step on a cursor whose deadline has passed while the timer thread
// is still busy ending another context: the step answers as on closed rows
// without ending the context itself, so the cursor's callback (which takes
// a lock of the cursor) never runs on the fetching thread under the
// connection's lock; the timer thread ends the context later and the cursor
// closes then. Each step runs on a thread of its own, watched: a step that
// blocks on itself fails the test instead of hanging it.
TEST_F(FrameworkTest, AStepAfterAPassedDeadlineLeavesTheEndToTheTimer) {
  const std::thread::id idTest = std::this_thread::get_id();
  Latch timerBusy, releaseTimer;
  // Ends first and keeps the timer thread in its callback until released.
  auto [ctxBusy, cancelBusy] = Context::WithTimeout(nullptr, testsupport::scaled(300ms));
  ctxBusy->OnDone([&] {
    if (std::this_thread::get_id() == idTest) return;  // ended early, on this thread
    timerBusy.open();
    releaseTimer.wait(testsupport::scaled(120s));
  });
  ASSERT_TRUE(timerBusy.wait()) << "the timer thread did not end the first context";
  struct Release {
    Latch& l;
    ~Release() { l.open(); }
  } releaseOnExit{releaseTimer};

  using Step = std::function<bool(Cursor&)>;
  const struct {
    const char* pcName;
    Step step;
  } steps[] = {
      {"Next", [](Cursor& c) { return c.Next(); }},
      {"NextResultSet", [](Cursor& c) { return c.NextResultSet(); }},
      {"FetchDirect",
       [](Cursor& c) { return !c.FetchDirect([](DriverRows&, Row&, Cursor::RowSteps&) { return Error(); }); }},
  };
  std::vector<std::pair<ContextPtr, std::shared_ptr<Cursor>>> done;
  std::vector<std::shared_ptr<std::atomic<bool>>> ranOnStep;
  auto conn = lease();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.pcName);
    auto [ctx, cancel] = Context::WithTimeout(nullptr, testsupport::scaled(200ms));
    auto cur = query(*conn, ctx);
    ASSERT_TRUE(cur);
    // Notes whether the context's callbacks ran on the thread of the step.
    auto pidStep = std::make_shared<std::atomic<std::thread::id>>();
    auto pbRanOnStep = std::make_shared<std::atomic<bool>>(false);
    ranOnStep.push_back(pbRanOnStep);
    ctx->OnDone([pidStep, pbRanOnStep] {
      if (std::this_thread::get_id() == pidStep->load()) *pbRanOnStep = true;
    });
    ASSERT_TRUE(waitUntil([&] { return ctx->Ended(); }));
    auto pResult = std::make_shared<std::promise<bool>>();
    std::future<bool> result = pResult->get_future();
    std::thread([pResult, cur, pidStep, step = s.step] {
      *pidStep = std::this_thread::get_id();
      pResult->set_value(step(*cur));
    }).detach();
    if (result.wait_for(testsupport::scaled(30s)) != std::future_status::ready) {
      ADD_FAILURE() << s.pcName << " blocked on a cursor whose deadline had passed";
      std::fflush(stdout);
      std::_Exit(1);  // the blocked thread holds the connection's lock: nothing can be cleaned up
    }
    EXPECT_FALSE(result.get()) << "a step after the deadline took a row";
    EXPECT_EQ(cur->Err(), Context::DeadlineExceeded());
    done.emplace_back(ctx, cur);
  }
  // The timer thread ends the contexts once free, and their cursors close.
  releaseTimer.open();
  for (size_t i = 0; i < done.size(); ++i) {
    SCOPED_TRACE(steps[i].pcName);
    ASSERT_TRUE(waitUntil([&] { return done[i].second->IsClosed(); }));
    EXPECT_EQ(done[i].first->Err(), Context::DeadlineExceeded());
    EXPECT_FALSE(*ranOnStep[i]) << "the context's callbacks ran on the fetching thread";
  }
  EXPECT_EQ(st->nRowsCloses, int(std::size(steps)));
  done.clear();
  EXPECT_FALSE(conn->Close());
}

// The end of the context cuts an open cursor wherever it stands (every row
// of the last result set taken but its end not yet met, a row left, a later
// result set left): each kind of step answers as the closed cursor does and
// Err() reports the cancel, before the close on the cancel's thread has
// run (held there) as after it; the close keeps the columns of the current
// result set, which Columns() and ColumnTypes() answer alike before and
// after it.
TEST_F(FrameworkTest, ACutCursorAnswersAsClosedAndKeepsTheColumnsOfItsResultSet) {
  using Step = std::function<std::string(Cursor&)>;
  const auto answer = [](const Error& err) -> std::string {
    if (err == Cursor::ErrClosed()) return "closed";
    if (IsEndOfData(err)) return "end";
    return err ? std::string(err.text()) : "row";
  };
  const struct {
    const char* pcName;
    Step step;
    std::string sCut;  // its answer on a cut cursor
  } steps[] = {
      {"Next", [](Cursor& c) { return c.Next() ? "row" : "none"; }, "none"},
      {"NextResultSet", [](Cursor& c) { return c.NextResultSet() ? "moved" : "none"; }, "none"},
      {"FetchDirect",
       [&](Cursor& c) {
         return answer(c.FetchDirect([](DriverRows& r, Row& slots, Cursor::RowSteps&) { return r.Next(slots); }));
       },
       "closed"},
      {"FetchRecord",
       [&](Cursor& c) {
         Row slots(1);
         return answer(c.FetchRecord([&](DriverRows& r) { return r.Next(slots); }));
       },
       "closed"},
      {"TakeReady", [](Cursor& c) { return c.TakeReady([](DriverRows&) noexcept { return true; }) ? "took" : "none"; },
       "none"},
  };
  const struct {
    const char* pcName;
    std::vector<std::vector<int64_t>> sets;
    int nNext;  // Next calls before the cancel
  } rows[] = {{"every row taken", {{1, 2}}, 2}, {"a row left", {{1, 2}}, 1}, {"a later result set left", {{1, 2}, {5}}, 3}};
  testsupport::PausePoints& points = testsupport::PausePoints::get();
  auto conn = lease();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pcName);
    st->resultSets = r.sets;
    for (const auto& s : steps) {
      SCOPED_TRACE(s.pcName);
      const int nClosesBefore = st->nRowsCloses;
      auto [ctx, cancel] = Context::WithCancel(nullptr);
      auto cur = query(*conn, ctx);
      ASSERT_TRUE(cur);
      for (int i = 0; i < r.nNext; ++i) cur->Next();
      ASSERT_FALSE(cur->IsClosed());
      const auto columns = cur->ColumnTypes();
      ASSERT_TRUE(columns.ok());
      ASSERT_EQ(columns->size(), 1u);
      points.hold("cursor.context-close.begins");
      ReleaseAtExit releaseAtExit{"cursor.context-close.begins"};
      const int nRan = points.arrivals("cursor.context-close.ran");
      cancel();
      ASSERT_TRUE(points.waitHeld("cursor.context-close.begins")) << "the cancel started no close";
      for (const bool bClosed : {false, true}) {
        SCOPED_TRACE(bClosed ? "after the close" : "before the close");
        if (bClosed) {
          points.release("cursor.context-close.begins");
          ASSERT_TRUE(points.waitArrivals("cursor.context-close.ran", nRan + 1));
        }
        EXPECT_EQ(cur->IsClosed(), bClosed);
        EXPECT_EQ(s.step(*cur), s.sCut);
        EXPECT_EQ(cur->Err(), Context::Canceled());
        const auto kept = cur->ColumnTypes();
        ASSERT_TRUE(kept.ok()) << kept.error().text();
        ASSERT_EQ(kept->size(), 1u);
        EXPECT_EQ((*kept)[0].sName, (*columns)[0].sName);
        EXPECT_EQ((*kept)[0].sDatabaseTypeName, "BIGINT");
        EXPECT_EQ(*cur->Columns(), std::vector<std::string>{(*columns)[0].sName});
      }
      EXPECT_EQ(st->nRowsCloses, nClosesBefore + 1);
      EXPECT_FALSE(cur->Close());
    }
  }
  EXPECT_EQ(st->nOverlaps, 0);
  EXPECT_FALSE(conn->Close());
}

// A FetchDirect call that takes several rows asks RowSteps::More() between
// them: once the context has ended (here from within the call, as a cancel
// from another thread lands between two rows) the call stops, the rows it
// took stand, and every step after it answers as the closed cursor; the
// close follows. A call whose row fails once the context has ended (the
// rows ask the server for no more) answers as those steps do, its failure
// not ending the cursor by itself.
TEST_F(FrameworkTest, AFetchDirectCallStopsBetweenItsRowsOnceTheContextEnded) {
  st->resultSets = {{1, 2, 3, 4, 5}};
  auto conn = lease();
  const auto next = [](DriverRows& rows, Row& slots, Cursor::RowSteps&) { return rows.Next(slots); };
  {
    auto [ctx, cancel] = Context::WithCancel(nullptr);
    auto cur = query(*conn, ctx);
    std::vector<int64_t> got;
    const Error err = cur->FetchDirect([&](DriverRows& rows, Row& slots, Cursor::RowSteps& steps) -> Error {
      while (got.empty() || steps.More()) {
        if (Error e = rows.Next(slots)) return e;
        got.push_back(*slots[0].as<int64_t>());
        if (got.size() == 2) cancel();
      }
      return Error();
    });
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(got, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(cur->FetchDirect(next), Cursor::ErrClosed());
    EXPECT_FALSE(cur->Next());
    EXPECT_EQ(cur->Err(), Context::Canceled());
    ASSERT_TRUE(waitUntil([&] { return cur->IsClosed(); }));
  }
  {
    auto [ctx, cancel] = Context::WithCancel(nullptr);
    auto cur = query(*conn, ctx);
    const Error err = cur->FetchDirect([&](DriverRows&, Row&, Cursor::RowSteps&) -> Error {
      cancel();
      return Error::make("needed more");
    });
    EXPECT_EQ(err, Cursor::ErrClosed());
    EXPECT_EQ(cur->Err(), Context::Canceled());
    ASSERT_TRUE(waitUntil([&] { return cur->IsClosed(); }));
    EXPECT_EQ(cur->Err(), Context::Canceled());
  }
  EXPECT_EQ(st->nRowsCloses, 2);
  EXPECT_EQ(st->nOverlaps, 0);
  EXPECT_FALSE(conn->Close());
}

// A call that took rows and then met a failure hands its rows out and
// leaves the failure (RowSteps::LeaveFailure): the next step, of whatever
// kind, answers it as its own (the cursor closes, Err() reports it, and
// TakeReady takes nothing before it), and the steps after it answer as the
// closed cursor. Once the context has ended, the next step answers as the
// closed cursor instead.
TEST_F(FrameworkTest, AFailureLeftAfterTheRowsOfACallIsTheNextStepsAnswer) {
  st->resultSets = {{1, 2, 3, 4, 5}, {7}};
  st->nFailAtFetch = 2;
  auto conn = lease();
  // Takes rows until one fails, leaving that failure once it has rows.
  const auto batch = [](Cursor& cur, std::vector<int64_t>& got) {
    return cur.FetchDirect([&](DriverRows& rows, Row& slots, Cursor::RowSteps& steps) -> Error {
      for (;;) {
        if (Error e = rows.Next(slots)) {
          if (got.empty()) return e;
          steps.LeaveFailure(e);
          return Error();
        }
        got.push_back(*slots[0].as<int64_t>());
      }
    });
  };
  const auto next = [](DriverRows& rows, Row& slots, Cursor::RowSteps&) { return rows.Next(slots); };
  Row slots(1);
  const struct {
    const char* pcName;
    std::function<Error(Cursor&)> step;  // the step after the call, and its answer as an error
  } cases[] = {
      {"FetchDirect", [&](Cursor& cur) { return cur.FetchDirect(next); }},
      {"FetchRecord", [&](Cursor& cur) { return cur.FetchRecord([&](DriverRows& rows) { return rows.Next(slots); }); }},
      {"Next", [](Cursor& cur) { return cur.Next() ? Error() : cur.Err(); }},
      {"NextResultSet", [](Cursor& cur) { return cur.NextResultSet() ? Error() : cur.Err(); }},
      {"TakeReady", [&](Cursor& cur) {
         bool bAsked = false;
         if (cur.TakeReady([&](DriverRows&) noexcept { return bAsked = true; }) || bAsked) {
           return Error::make("TakeReady took something");
         }
         return cur.FetchRecord([&](DriverRows& rows) { return rows.Next(slots); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcName);
    auto cur = query(*conn);
    std::vector<int64_t> got;
    EXPECT_FALSE(batch(*cur, got));
    EXPECT_EQ(got, (std::vector<int64_t>{1, 2}));
    EXPECT_FALSE(cur->IsClosed());
    EXPECT_EQ(c.step(*cur).text(), "fetch failed");
    EXPECT_TRUE(cur->IsClosed());
    EXPECT_EQ(cur->Err().text(), "fetch failed");
    EXPECT_EQ(cur->FetchDirect(next), Cursor::ErrClosed());
  }
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  auto cur = query(*conn, ctx);
  std::vector<int64_t> got;
  EXPECT_FALSE(batch(*cur, got));
  cancel();
  EXPECT_EQ(cur->FetchDirect(next), Cursor::ErrClosed());
  EXPECT_EQ(cur->Err(), Context::Canceled());
  ASSERT_TRUE(waitUntil([&] { return cur->IsClosed(); }));
  EXPECT_EQ(st->nOverlaps, 0);
  EXPECT_FALSE(conn->Close());
}

TEST_F(FrameworkTest, NaturalEndBeforeCancelReportsNoError) {
  auto conn = lease();
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  auto cur = query(*conn, ctx);
  drain(*cur);
  ASSERT_TRUE(cur->IsClosed());
  cancel();
  EXPECT_FALSE(cur->Err());
  EXPECT_EQ(st->nRowsCloses, 1);
  EXPECT_FALSE(conn->Close());
}

TEST_F(FrameworkTest, CallsIntoOneConnectionAreSerialised) {
  st->resultSets = {{1, 2, 3, 4, 5}};
  auto conn = lease();
  std::vector<std::thread> threads;
  std::atomic<int> nRows{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto cur = conn->QueryContext(nullptr, "select");
        if (!cur.ok()) continue;
        while ((*cur)->Next()) ++nRows;
        (*cur)->Close();
        conn->PingContext(nullptr);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(nRows, 6 * 5 * 5);
  EXPECT_EQ(st->nOverlaps, 0);
  EXPECT_FALSE(conn->Close());
}

TEST_F(FrameworkTest, CloseWaitsForOpenCursors) {
  auto conn = lease();
  auto cur = query(*conn);
  auto closing = std::async(std::launch::async, [&] { return conn->Close(); });
  EXPECT_TRUE(waitUntil([&] { return conn->Closing(); }));  // refuses new work while it waits
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(conn->QueryContext(nullptr, "select").error().text(), "connection is already closed");
  EXPECT_EQ(st->nRowsCloses, 0);
  EXPECT_TRUE(cur->Next());  // the open cursor still works
  EXPECT_FALSE(cur->Close());
  EXPECT_FALSE(closing.get());
  EXPECT_EQ(st->nRowsCloses, 1);
}

// A request that returns while Close waits hands out its cursor (the request
// did its work); Close goes on once its caller closes it.
TEST_F(FrameworkTest, QueryFinishingDuringCloseGivesItsCursorToCloseAtOnce) {
  Latch release;
  st->pBlockQuery = &release;
  auto conn = lease();
  auto querying = std::async(std::launch::async, [&] { return conn->QueryContext(nullptr, "select"); });
  ASSERT_TRUE(st->queryBlocked.wait());
  auto closing = std::async(std::launch::async, [&] { return conn->Close(); });
  EXPECT_TRUE(waitUntil([&] { return conn->Closing(); }));
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);  // waits for the call in progress
  release.open();
  auto cur = querying.get();
  ASSERT_TRUE(cur.ok());
  EXPECT_TRUE(conn->Closing());
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);  // waits for the cursor
  EXPECT_TRUE((*cur)->Next());  // the cursor reads what the request gave
  EXPECT_FALSE((*cur)->Close());
  EXPECT_FALSE(closing.get());
  EXPECT_EQ(st->nRowsCloses, 1);
  EXPECT_EQ(conn->QueryContext(nullptr, "select").error().text(), "connection is already closed");
}

// The driver's rows refer to their connection: the driver connection object
// outlives the close of the Conn and of its pool as long as a cursor made on
// it does (a thread may still hold one).
TEST_F(FrameworkTest, DriverConnectionLivesAsLongAsItsCursors) {
  auto conn = lease();
  auto cur = query(*conn);
  EXPECT_FALSE(cur->Close());
  EXPECT_FALSE(conn->Close());
  EXPECT_FALSE(m_db->Close());
  EXPECT_EQ(st->nConnCloses, 1);
  conn.reset();
  m_db.reset();
  EXPECT_EQ(st->nConnsFreed, 0);
  EXPECT_FALSE(cur->Next());
  cur.reset();
  EXPECT_EQ(st->nConnsFreed, 1);
}

TEST_F(FrameworkTest, DroppedCursorAndConnectionCleanUp) {
  {
    auto conn = lease();
    auto [ctx, cancel] = Context::WithCancel(nullptr);
    query(*conn, ctx);  // dropped at once
    EXPECT_EQ(st->nRowsCloses, 1);
    cancel();
  }
  // The dropped Conn went back to the pool.
  EXPECT_FALSE(m_db->Close());
  EXPECT_EQ(st->nConnCloses, 1);
}

}  // namespace
}  // namespace ostrelda::sql
