#include "boundary/HandleMaps.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ostrelda
