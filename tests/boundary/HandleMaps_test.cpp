#include "boundary/HandleMaps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace ostrelda {
namespace {

// A cancel request swaps the handle's context while other calls may still
// read the record they found earlier, outside the lock.
TEST(HandleMaps, ContextSwapNeverWritesARecordFoundEarlier) {
  auto [ctx1, cancel1] = sql::Context::WithCancel(nullptr);
  auto [ctx2, cancel2] = sql::Context::WithCancel(nullptr);
  auto lc = std::make_shared<leasedConnection>();
  lc->m_ctxCancel = ctx1;
  lc->m_cancelFunc = cancel1;
  const uint64_t uHandle = nextConnHandle();
  insertConnHandle(uHandle, lc);

  const std::shared_ptr<leasedConnection> found = findConnHandle(uHandle);
  auto old = swapConnContext(uHandle, ctx2, cancel2);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->first, ctx1);
  EXPECT_EQ(found->m_ctxCancel, ctx1);  // the earlier reader's record is unchanged
  ASSERT_TRUE(found->m_cancelFunc);

  const std::shared_ptr<leasedConnection> now = findConnHandle(uHandle);
  EXPECT_EQ(now->m_ctxCancel, ctx2);
  EXPECT_EQ(now->m_pool, lc->m_pool);
  EXPECT_EQ(now->m_con, lc->m_con);

  old->second();
  EXPECT_TRUE(ctx1->Done());
  EXPECT_FALSE(ctx2->Done());

  EXPECT_EQ(removeConnHandle(uHandle), now);
  EXPECT_FALSE(swapConnContext(uHandle, ctx1, cancel1).has_value());
  EXPECT_EQ(findConnHandle(uHandle), nullptr);
}


std::shared_ptr<activeRow> newRowRecord(uint64_t uConnHandle) {
  auto row = std::make_shared<activeRow>();
  row->m_uConnHandle = uConnHandle;
  return row;
}

// A thread finds the rows handle of its last look-up again without the map's
// lock; every way a handle leaves the map (its removal, its connection's
// close, on this thread or another) ends that at once. A borrowed record
// stays whole until the thread's next look-up, which lets go of it.
TEST(HandleMaps, RepeatedRowsLookUpSeesEveryRemoval) {
  const uint64_t uConn = nextConnHandle();
  const uint64_t uRows = nextRowsHandle();
  insertRowsHandle(uRows, newRowRecord(uConn));
  std::weak_ptr<activeRow> wpRow = findRowsHandle(uRows);
  ASSERT_FALSE(wpRow.expired());
  EXPECT_EQ(findRowsHandle(uRows), wpRow.lock());
  EXPECT_EQ(borrowRowsHandle(uRows), wpRow.lock().get());
  EXPECT_EQ(findRowsHandle(0), nullptr);

  // Removed on another thread: the borrowed record stays until this
  // thread's next look-up.
  const activeRow* pBorrowed = borrowRowsHandle(uRows);
  std::thread([&] { EXPECT_NE(removeRowsHandle(uRows), nullptr); }).join();
  ASSERT_FALSE(wpRow.expired());
  EXPECT_EQ(pBorrowed->m_uConnHandle, uConn);
  EXPECT_EQ(borrowRowsHandle(uRows), nullptr);
  EXPECT_TRUE(wpRow.expired());
  EXPECT_EQ(findRowsHandle(uRows), nullptr);
  EXPECT_EQ(removeRowsHandle(uRows), nullptr);

  // Removed on this thread: let go of at once.
  const uint64_t uRows1 = nextRowsHandle();
  insertRowsHandle(uRows1, newRowRecord(uConn));
  ASSERT_NE(borrowRowsHandle(uRows1), nullptr);
  wpRow = removeRowsHandle(uRows1);
  EXPECT_TRUE(wpRow.expired());

  // Removed with its connection, on this thread and on another.
  const uint64_t uRows2 = nextRowsHandle();
  const uint64_t uRows3 = nextRowsHandle();
  insertRowsHandle(uRows2, newRowRecord(uConn));
  insertRowsHandle(uRows3, newRowRecord(uConn));
  wpRow = findRowsHandle(uRows2);
  EXPECT_EQ(removeRowsOfConnection(uConn).size(), 2u);
  EXPECT_TRUE(wpRow.expired());  // let go of with the orphans
  EXPECT_EQ(findRowsHandle(uRows2), nullptr);
  insertRowsHandle(uRows3, newRowRecord(uConn));
  ASSERT_NE(findRowsHandle(uRows3), nullptr);
  std::thread([&] { EXPECT_EQ(removeRowsOfConnection(uConn).size(), 1u); }).join();
  EXPECT_EQ(findRowsHandle(uRows3), nullptr);

  // A removal of another handle does not hide this one.
  const uint64_t uRows4 = nextRowsHandle();
  const uint64_t uRows5 = nextRowsHandle();
  insertRowsHandle(uRows4, newRowRecord(uConn));
  insertRowsHandle(uRows5, newRowRecord(uConn));
  const std::shared_ptr<activeRow> row4 = findRowsHandle(uRows4);
  ASSERT_NE(removeRowsHandle(uRows5), nullptr);
  EXPECT_EQ(findRowsHandle(uRows4), row4);
  EXPECT_EQ(removeRowsHandle(uRows4), row4);
}

// Fetching threads look a handle up call after call while another thread
// removes it: a record borrowed stays whole until its borrower looks up
// again, and once the removal is seen no thread finds the handle again.
TEST(HandleMaps, RowsLookUpRacingRemoval) {
  struct Probe {
    std::atomic<int>* pLive;
    explicit Probe(std::atomic<int>* p) : pLive(p) { ++*pLive; }
    ~Probe() { --*pLive; }
  };
  for (int nRound = 0; nRound < 20; ++nRound) {
    std::atomic<int> nLive{0};
    const uint64_t uConn = nextConnHandle();
    const uint64_t uRows = nextRowsHandle();
    {
      auto row = newRowRecord(uConn);
      // Owns a probe and points nowhere.
      row->m_rows = std::shared_ptr<sql::Cursor>(std::make_shared<Probe>(&nLive), nullptr);
      insertRowsHandle(uRows, std::move(row));
    }
    std::atomic<bool> bRemoved{false};
    std::vector<std::thread> aThreads;
    for (int t = 0; t < 3; ++t) {
      aThreads.emplace_back([&] {
        for (;;) {
          const bool bWasRemoved = bRemoved.load();
          const activeRow* row = borrowRowsHandle(uRows);
          if (row == nullptr) break;
          EXPECT_FALSE(bWasRemoved);
          std::this_thread::yield();
          EXPECT_EQ(row->m_uConnHandle, uConn);
          EXPECT_EQ(nLive.load(), 1);  // held: not freed under the borrower
        }
        EXPECT_EQ(findRowsHandle(uRows), nullptr);
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (nRound % 5)));
    ASSERT_NE(removeRowsHandle(uRows), nullptr);
    bRemoved = true;
    for (std::thread& t : aThreads) t.join();
    EXPECT_EQ(nLive.load(), 0);
  }
}

}  // namespace
}  // namespace ostrelda
