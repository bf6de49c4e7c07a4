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

TEST(RowsHandles, registerLookUpAndCloseRemoves) {
  EXPECT_EQ(countOstreldaRows(), 0u);  // empty at start
  auto rows = std::make_shared<FakeRows>(42);
  EXPECT_FALSE(registerOstreldaRows(0, rows));
  EXPECT_TRUE(registerOstreldaRows(42, rows));
  EXPECT_FALSE(registerOstreldaRows(42, std::make_shared<FakeRows>(42)));  // a handle is taken once

  ::testing::internal::CaptureStdout();
  std::shared_ptr<OstreldaRows> found = OstreldaRowsFromHandle(1, 42);
  std::string sLog = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(found, rows);
  EXPECT_NE(sLog.find("> enter OstreldaRowsFromHandle uRowsHandle=42"), std::string::npos) << sLog;

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(OstreldaRowsFromHandle(0, 43), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // no TRACE bit, no line

  EXPECT_FALSE(found->Close());
  EXPECT_TRUE(found->IsClosed());
  EXPECT_EQ(OstreldaRowsFromHandle(0, 42), nullptr);
  EXPECT_EQ(countOstreldaRows(), 0u);
}

TEST(RowsHandles, concurrentRegistrationAndLookUp) {
  std::atomic<int> nFound{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &nFound] {
      for (uint64_t i = 1; i <= 500; ++i) {
        uint64_t uHandle = static_cast<uint64_t>(t) * 1000 + i;
        auto rows = std::make_shared<FakeRows>(uHandle);
        ASSERT_TRUE(registerOstreldaRows(uHandle, rows));
        if (OstreldaRowsFromHandle(0, uHandle) == rows) ++nFound;
        rows->Close();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(nFound.load(), 2000);
  EXPECT_EQ(countOstreldaRows(), 0u);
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
