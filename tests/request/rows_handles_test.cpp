/*
 * These tests check two things. First, that a rows handle can be registered only once and is freed
 * when its rows close, both in one thread and across several threads. Second, that bulk jobs end
 * with their connection according to their kind. FakeRows is registered by the tests themselves,
 * and its Close unregisters the handle. FillFake and DrainFake record each rollback and close as
 * an event, so the tests can check what ran, in what order, and whether a deadline was passed.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/request/BrimManagers.h"
#include "driver/request/OstreldaRows.h"
#include "driver/value/OstreldaValue.h"
#include "tests/request/RowsTestAccess.h"

namespace ostrelda {
namespace {

// Rows with no columns and no data. Close unregisters the handle only on the first call, so
// closing twice never frees a handle that other rows have registered since.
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
  // The count comes from the rows' own state through the test access, with activity type 5 named
  // "Select".
  Activity ActivityCount() const override { return {RowsAccess::activityCount(*this), 5, "Select"}; }
  std::string String() const override { return "FakeRows"; }

 private:
  uint64_t m_uHandle;
  bool m_bClosed = false;
};

TEST(RowsHandles, aHandleIsTakenOnceUntilItsRowsClose) {
  auto rows = std::make_shared<FakeRows>(42);
  // Handle 0 is refused, and the refusal takes nothing: handle 42 stays free afterwards.
  EXPECT_FALSE(registerOstreldaRows(0, rows));
  EXPECT_FALSE(rowsHandleTaken(42));
  EXPECT_TRUE(registerOstreldaRows(42, rows));
  // A taken handle is refused even for other rows, and the first registration keeps it.
  EXPECT_FALSE(registerOstreldaRows(42, std::make_shared<FakeRows>(42)));
  EXPECT_FALSE(rowsHandleTaken(43));
  // Close returns an empty Error, which tests false.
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
        // Thread t uses handles t*1000+1 to t*1000+500; thread 3, for example, uses 3001 to 3500.
        // No two threads share a handle, so every registration must succeed, and 4 threads times
        // 500 handles gives the 2000 expected below.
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
  // These are the first and last handles of the first and last threads' ranges, and each must be
  // free after its close.
  for (uint64_t uHandle : {1u, 500u, 1001u, 3500u}) EXPECT_FALSE(rowsHandleTaken(uHandle)) << uHandle;
}

// Stand-ins of the two kinds of bulk job, noting their rollback and closes.
struct FillFake : brimFillManager {
  std::vector<std::string> asEvents;
  bool bLoading = true;
  bool brimfilling() const override { return bLoading; }
  Error rollbackBrimFill(const sql::ContextPtr& ctx) override {
    // A non-null context stands for the connection's deadline, so the event records whether one
    // was passed.
    asEvents.push_back(ctx ? "rollback with deadline" : "rollback");
    // Both fake steps fail, so the test can check that the combined error keeps both texts.
    return Error::make("rolled back");
  }
  Error closeBrimFill() override {
    asEvents.push_back("close load");
    return Error::make("load closed");
  }
};

struct DrainFake : brimDrainManager {
  std::vector<std::string> asEvents;
  Error closeBrimDrain(const sql::ContextPtr& ctx) override {
    asEvents.push_back(ctx ? "close export with deadline" : "close export");
    return Error();
  }
  bool hadWarningsAtNew() const override { return false; }
  void setWarningsAtNew(bool) override {}
  // This returns a reference to the event list, which lives as long as the fake.
  const std::vector<std::string>& getWarnings() const override { return asEvents; }
  void setWarnings(std::vector<std::string>) override {}
  void setFileExportPath(std::string) override {}
  bool isConnected() const override { return false; }
  const ostreldaConnection* getControlSession() const override { return nullptr; }
  Error executeSelect(std::vector<sql::Value>, const sql::ContextPtr&) override { return Error(); }
  std::shared_ptr<OstreldaRows> getAppRows() const override { return nullptr; }
  std::shared_ptr<OstreldaRows> getControlRows() const override { return nullptr; }
  void readUnder(const sql::ContextPtr&) override {}
  void copyColMDToControlRows() override {}
  Error nextExportResultSet(const sql::ContextPtr&) override { return Error(); }
  bool hasNextExportStatement() const override { return false; }
  Error nextExportRow(std::span<sql::Value>) override { return Error(); }
};

// As its connection closes, a load still loading is rolled back before it is
// closed (both errors kept, in that order), one not loading only closed; an
// export closes, with the connection's deadline.
TEST(BulkJobs, EndWithTheirConnectionAsTheirKindSays) {
  auto [ctx, cancel] = sql::Context::WithTimeout(nullptr, std::chrono::seconds(60));
  FillFake loading;
  // The call goes through the bulkJob base, as the connection makes it.
  const Error err = static_cast<bulkJob&>(loading).closeWithConnection(ctx);
  EXPECT_EQ(loading.asEvents, (std::vector<std::string>{"rollback with deadline", "close load"}));
  const size_t nRolledBack = err.text().find("rolled back");
  ASSERT_NE(nRolledBack, std::string::npos) << err.text();
  // "Followed by" and the close's text are searched for only after the rollback's text, which
  // proves the order.
  EXPECT_NE(err.text().find("Followed by ", nRolledBack), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("load closed", nRolledBack), std::string::npos) << err.text();

  FillFake idle;
  idle.bLoading = false;
  // A load that is not loading is only closed, so the close's error is the whole text.
  EXPECT_EQ(static_cast<bulkJob&>(idle).closeWithConnection(nullptr).text(), "load closed");
  EXPECT_EQ(idle.asEvents, std::vector<std::string>{"close load"});

  DrainFake exporting;
  EXPECT_FALSE(static_cast<bulkJob&>(exporting).closeWithConnection(ctx));
  EXPECT_EQ(exporting.asEvents, std::vector<std::string>{"close export with deadline"});
  // Cancel ends the 60-second context once no call needs it any longer.
  cancel();
}

// The connection keeps bulk jobs of either kind; a lookup asks for its kind.
TEST(NeighbourInterfaces, bulkManagersAndTypedValue) {
  RequestToManagerMap m;
  m.emplace("INSERT", std::make_shared<FillFake>());
  m.emplace("SELECT", std::make_shared<DrainFake>());
  // The map holds base pointers; dynamic_pointer_cast picks out the kind and gives null for the
  // other kind.
  auto pFill = std::dynamic_pointer_cast<brimFillManager>(m.at("INSERT"));
  ASSERT_NE(pFill, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<brimDrainManager>(m.at("INSERT")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<brimDrainManager>(m.at("SELECT")), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<brimFillManager>(m.at("SELECT")), nullptr);
  EXPECT_TRUE(pFill->Value().brimfilling());
  EXPECT_EQ(pFill->rollbackBrimFill(nullptr).text(), "rolled back");

  OstreldaValue v;
  // A default-constructed value is absent and carries no error.
  EXPECT_FALSE(v.m_bPresent);
  EXPECT_TRUE(v.m_err.isNone());
}

}  // namespace
}  // namespace ostrelda
