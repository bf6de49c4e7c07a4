// The driver's process-wide map from rows handle to rows object, the rows
// object of a cursor, and the start-up step of request execution.
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/Logging.h"
#include "driver/request/NativeSQL.h"
#include "driver/request/OstreldaRows.h"

namespace ostrelda {

namespace {

struct RowsHandles {
  std::shared_mutex g_mutexRowsHandles;
  std::unordered_map<uint64_t, std::shared_ptr<OstreldaRows>> g_mapRowsHandles;
};

// Built on first use (at start-up, by the hook below), never torn down.
RowsHandles& rowsHandles() {
  static RowsHandles* p = new RowsHandles();
  return *p;
}

// The connection reaches request execution through its rows factory.
Result<std::shared_ptr<OstreldaRowsBase>> runNewOstreldaRows(ostreldaStatement& stmt, const sql::ContextPtr& ctx,
                                                             std::vector<sql::Value> aArgs, bool bResultSetExpected) {
  Result<std::shared_ptr<OstreldaRows>> rows = newOstreldaRows(stmt, ctx, std::move(aArgs), bResultSetExpected);
  if (!rows) return rows.error();
  return std::shared_ptr<OstreldaRowsBase>(std::move(rows).value());
}

}  // namespace

void startupRequestExecution() {
  startupEscapePatterns();
  rowsHandles();
  setRowsFactory(runNewOstreldaRows);
}

std::shared_ptr<OstreldaRows> OstreldaRowsFromHandle(uint64_t uLog, uint64_t uRowsHandle,
                                                     const std::shared_ptr<sql::DriverRows>& pCursorRows) {
  OST_TRACE_LOG(uLog, "> enter OstreldaRowsFromHandle uRowsHandle={}", uRowsHandle);
  std::shared_ptr<OstreldaRows> rows = std::dynamic_pointer_cast<OstreldaRows>(pCursorRows);
  if (!rows) return nullptr;
  if (std::shared_ptr<OstreldaRows> app = rows->exportAppRows()) rows = std::move(app);
  if (uRowsHandle == 0 || rows->GivenHandle() != uRowsHandle) return nullptr;
  return rows;
}

bool registerOstreldaRows(uint64_t uRowsHandle, std::shared_ptr<OstreldaRows> rows) {
  if (uRowsHandle == 0 || !rows) return false;
  RowsHandles& r = rowsHandles();
  std::unique_lock lock(r.g_mutexRowsHandles);
  return r.g_mapRowsHandles.emplace(uRowsHandle, std::move(rows)).second;
}

void unregisterOstreldaRows(uint64_t uRowsHandle) {
  RowsHandles& r = rowsHandles();
  std::shared_ptr<OstreldaRows> rows;  // released after the lock
  std::unique_lock lock(r.g_mutexRowsHandles);
  auto it = r.g_mapRowsHandles.find(uRowsHandle);
  if (it == r.g_mapRowsHandles.end()) return;
  rows = std::move(it->second);
  r.g_mapRowsHandles.erase(it);
}

}  // namespace ostrelda
