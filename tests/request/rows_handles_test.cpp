#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/session/BrimManagers.h"
#include "driver/request/OstreldaRows.h"
#include "driver/value/OstreldaValue.h"
#include "tests/request/RowsTestAccess.h"

namespace ostrelda {
namespace {

class FakeRows : public OstreldaRows {
 public:
  explicit FakeRows(uint64_t uHandle) : m_uHandle(uHandle) {}
  std::vector<std::string> Columns() override { return {}; }
  Error Next(std::span<sql::Value>) override { return sql::EndOfData(); }
  bool IsClosed() const override { return m_bClosed; }
  Error Close() override {
    if (!m_bClosed) unregisterOstreldaRows(m_uHandle);
    m_bClosed = true;
    return Error();
  }
  void AvoidFreeingSpool() override {}
  bool ResultPOSIXlt() const override { return false; }
  Activity ActivityCount() const override { return {RowsAccess::activityCount(*this), 5, "Select"}; }
  std::string String() const override { return "FakeRows"; }

 private:
  uint64_t m_uHandle;
  bool m_bClosed = false;
};

TEST(RowsHandles, aHandleIsTakenOnceUntilItsRowsClose) {
  auto rows = std::make_shared<FakeRows>(42);
  EXPECT_FALSE(registerOstreldaRows(0, rows));
  EXPECT_FALSE(rowsHandleTaken(42));
  EXPECT_TRUE(registerOstreldaRows(42, rows));
  EXPECT_FALSE(registerOstreldaRows(42, std::make_shared<FakeRows>(42)));
  EXPECT_FALSE(rowsHandleTaken(43));
  EXPECT_FALSE(rows->Close());
  EXPECT_TRUE(rows->IsClosed());
  EXPECT_FALSE(rowsHandleTaken(42));
}

TEST(RowsHandles, concurrentRegistrationAndClose) {
  std::atomic<int> nTaken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &nTaken] {
      for (uint64_t i = 1; i <= 500; ++i) {
        uint64_t uHandle = static_cast<uint64_t>(t) * 1000 + i;
        auto rows = std::make_shared<FakeRows>(uHandle);
        ASSERT_TRUE(registerOstreldaRows(uHandle, rows));
        if (rowsHandleTaken(uHandle)) ++nTaken;
        rows->Close();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(nTaken.load(), 2000);
  for (uint64_t uHandle : {1u, 500u, 1001u, 3500u}) EXPECT_FALSE(rowsHandleTaken(uHandle)) << uHandle;
}

// The declared neighbour interfaces compile and can be implemented.
TEST(NeighbourInterfaces, bulkManagersAndTypedValue) {
  struct FillFake : brimFillManager {
    bool brimfilling() const override { return true; }
    Error rollbackBrimFill(const sql::ContextPtr&) override { return Error::make("rolled back"); }
    Error closeBrimFill() override { return Error(); }
  };
  RequestToManagerMap m;
  m.emplace("INSERT", std::make_shared<FillFake>());
  auto* pFill = std::get_if<std::shared_ptr<brimFillManager>>(&m.at("INSERT"));
  ASSERT_NE(pFill, nullptr);
  EXPECT_TRUE((*pFill)->Value().brimfilling());
  EXPECT_EQ((*pFill)->rollbackBrimFill(nullptr).text(), "rolled back");

  OstreldaValue v;
  EXPECT_FALSE(v.m_bPresent);
  EXPECT_TRUE(v.m_err.isNone());
}

}  // namespace
}  // namespace ostrelda
