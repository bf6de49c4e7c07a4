/*
 * Turns a statement's query or execute call into a rows object by calling the rows factory that
 * the request layer stores through setRowsFactory. Until a factory is stored, every run returns a
 * driver error. QueryContext hands the rows object straight back. ExecContext wraps it in an
 * ostreldaResult through newOstreldaResult, which closes it unless the request was send-only, so
 * RowsAffected reads the activity count after Close. A given rows handle travels as the last bind
 * value: takeGivenRowsHandle strips it, and bindText leaves it out of log lines.
 */
#include "driver/session/OstreldaStatement.h"

#include <atomic>

#include "driver/session/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

namespace {

// Written by setRowsFactory with release order and read by runRequest with acquire order, so a
// thread that sees the pointer also sees what the registering thread set up before storing it;
// null means no factory is registered.
std::atomic<RowsFactoryFn> g_fnRowsFactory{nullptr};

// Every query and execute goes through here. bResultSetExpected is true from QueryContext and
// false from newOstreldaResult, and the bind values are moved into the factory unchanged.
Result<std::shared_ptr<OstreldaRowsBase>> runRequest(ostreldaStatement& stmt, const sql::ContextPtr& ctx,
                                                 std::vector<sql::Value> aBindValues, bool bResultSetExpected) {
  RowsFactoryFn fn = g_fnRowsFactory.load(std::memory_order_acquire);
  if (fn == nullptr) {
    return stmt.m_con->makeDriverError(Error(), "Request execution is not available in this build");
  }
  return fn(stmt, ctx, std::move(aBindValues), bResultSetExpected);
}

// The kinds of the bind values (a given rows handle is none).
std::string bindText(const std::vector<sql::Value>& aBindValues) {
  size_t n = aBindValues.size();
  // Only the last value can be a given rows handle. With values [int, string, handle], n drops
  // from 3 to 2, so the text lists two kinds.
  if (n != 0 && aBindValues.back().typed<GivenRowsHandle>() != nullptr) --n;
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) s += ' ';
    s += sql::kindName(aBindValues[i]);
  }
  return s + "]";
}

}  // namespace

sql::Value givenRowsHandleValue(uint64_t uRowsHandle) { return sql::Value::typed(GivenRowsHandle{uRowsHandle}); }

// Returns 0 and leaves aArgs untouched when it is empty or its last value is not a
// GivenRowsHandle; otherwise it pops only that last value.
uint64_t takeGivenRowsHandle(std::vector<sql::Value>& aArgs) {
  if (aArgs.empty()) return 0;
  const GivenRowsHandle* p = aArgs.back().typed<GivenRowsHandle>();
  if (p == nullptr) return 0;
  const uint64_t u = p->uRowsHandle;
  aArgs.pop_back();
  return u;
}

std::string ostreldaStatement::String() const {
  return fmt::format("{} stmt={} sql={}", m_con->String(), fmt::ptr(this), m_sRequestText);
}

Result<std::shared_ptr<ostreldaStatement>> newOstreldaStatement(ostreldaConnection* pCon, const sql::ContextPtr&,
                                                                std::string_view sRequestText) {
  OST_TRACE_LOG(pCon->logMask(), "> enter newOstreldaStatement {}", pCon->String());
  auto stmt = std::make_shared<ostreldaStatement>(pCon, std::string(sRequestText));
  // A plain pointer for the leave line: the return moves from stmt.
  const ostreldaStatement* pStmt = stmt.get();
  OST_TRACE_LEAVE(pCon->logMask(), "< leave newOstreldaStatement {}", pStmt->String());
  return stmt;
}

Error ostreldaStatement::Close() {
  OST_TRACE_LOG(m_con->logMask(), "> enter Stmt.Close {}", String());
  OST_TRACE_LEAVE(m_con->logMask(), "< leave Stmt.Close {}", String());
  return {};
}

int ostreldaStatement::NumInput() const {
  OST_TRACE_LOG(m_con->logMask(), "> enter Stmt.NumInput {}", String());
  OST_TRACE_LEAVE(m_con->logMask(), "< leave Stmt.NumInput {}", String());
  return -1;
}

Result<std::shared_ptr<OstreldaRowsBase>> ostreldaStatement::Query(std::vector<sql::Value>) {
  OST_TRACE_LOG(m_con->logMask(), "> enter Stmt.Query {}", String());
  OST_TRACE_LEAVE(m_con->logMask(), "< leave Stmt.Query {}", String());
  // Runs nothing, and the bind values are dropped.
  Error err = m_con->makeDriverError(Error(), "Deprecated method driver.Stmt.Query");
  return err;
}

Result<std::shared_ptr<ostreldaResult>> ostreldaStatement::ExecContext(const sql::ContextPtr& ctx,
                                                                       std::vector<sql::Value> aBindValues) {
  OST_TRACE_LOG(m_con->logMask(), "> enter Stmt.ExecContext {} bind={}", String(), bindText(aBindValues));
  OST_TRACE_LEAVE(m_con->logMask(), "< leave Stmt.ExecContext {}", String());
  Result<std::shared_ptr<ostreldaResult>> r = newOstreldaResult(*this, ctx, std::move(aBindValues));
  return r;
}

Result<std::shared_ptr<OstreldaRowsBase>> ostreldaStatement::QueryContext(const sql::ContextPtr& ctx,
                                                                      std::vector<sql::Value> aBindValues) {
  OST_TRACE_LOG(m_con->logMask(), "> enter Stmt.QueryContext {} bind={}", String(), bindText(aBindValues));
  OST_TRACE_LEAVE(m_con->logMask(), "< leave Stmt.QueryContext {}", String());
  Result<std::shared_ptr<OstreldaRowsBase>> r = runRequest(*this, ctx, std::move(aBindValues), true);
  return r;
}

Result<std::shared_ptr<ostreldaResult>> newOstreldaResult(ostreldaStatement& stmt, const sql::ContextPtr& ctx,
                                                          std::vector<sql::Value> aBindValues) {
  OST_TRACE_LOG(stmt.m_con->logMask(), "> enter newOstreldaResult {} bind={}", stmt.String(), bindText(aBindValues));
  OST_TRACE_LEAVE(stmt.m_con->logMask(), "< leave newOstreldaResult {}", stmt.String());
  Result<std::shared_ptr<ostreldaResult>> r = [&]() -> Result<std::shared_ptr<ostreldaResult>> {
    // A factory error is passed through unchanged, and no result object is made.
    Result<std::shared_ptr<OstreldaRowsBase>> rows = runRequest(stmt, ctx, std::move(aBindValues), false);
    if (!rows) return rows.error();
    auto result = std::make_shared<ostreldaResult>();
    result->m_rows = std::move(rows).value();
    // A send-only request's answer is read by a later request, so its rows object stays open. Any
    // other rows object is closed here, and an error from Close is returned in place of the
    // result.
    if (!result->m_rows->IsSendOnly()) {
      if (Error err = result->m_rows->Close()) return err;
    }
    return result;
  }();
  return r;
}

Result<int64_t> ostreldaResult::RowsAffected() const {
  // A result without a rows object reports 0 rather than an error.
  return m_rows ? static_cast<int64_t>(m_rows->ActivityCount().uActivityCount) : int64_t{0};
}

Result<int64_t> ostreldaResult::LastInsertId() const {
  return makeSessionDriverError(0, Error(), "driver.Result.LastInsertId is not supported");
}

std::string ostreldaResult::String() const {
  return fmt::format("{} res={}", m_rows ? m_rows->String() : std::string("<nil>"), fmt::ptr(this));
}

// May be called at any time; each call replaces the previous factory for runs that start
// afterwards.
void setRowsFactory(RowsFactoryFn fn) noexcept { g_fnRowsFactory.store(fn, std::memory_order_release); }

}  // namespace ostrelda
