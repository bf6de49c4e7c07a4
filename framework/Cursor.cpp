#include "framework/Cursor.h"

#include <thread>
#include <utility>

#include "base/PausePoint.h"
#include "framework/Conn.h"

namespace ostrelda::sql {

// Never destroyed: a thread of the library may still hand it out while the
// process exits.
const Error& Cursor::ErrClosed() {
  static const Error& s_err = *new Error(Error::make("rows are closed"));
  return s_err;
}

Cursor::Cursor(PrivateTag, std::shared_ptr<Conn> conn, std::shared_ptr<DriverRows> rows, ContextPtr ctx)
    : m_conn(std::move(conn)), m_pmuDriver(&m_conn->m_muDriver), m_rows(std::move(rows)), m_ctx(std::move(ctx)) {
  if (m_ctx == Context::Background()) return;  // never ends
  std::lock_guard lk(lock());  // the rows' own state, as every step changes it
  m_rows->ReadUnder(m_ctx);
}

Cursor::~Cursor() { close(Error(), false); }

DriverLock& Cursor::lock() noexcept { return m_conn->m_muDriver; }

void Cursor::watchContext() {
  if (m_ctx == Context::Background()) return;  // never ends
  std::weak_ptr<Cursor> wSelf = weak_from_this();
  Context::Token token = m_ctx->OnDone([wSelf] {
    if (std::shared_ptr<Cursor> self = wSelf.lock()) self->onContextDone();
  });
  std::unique_lock lk(lock());
  if (m_bClosed) {
    lk.unlock();
    m_ctx->RemoveOnDone(token);
  } else {
    m_token = token;
  }
}

// Runs on the thread that ended the context, which must not wait for the
// lock (a fetch may hold it while it waits for the server): the close, which
// waits for a step in progress and may exchange a message with the server
// (the Cancel of what it still holds), goes to a thread of its own.
void Cursor::onContextDone() {
  // Counted, so that the connection's Close() waits until this thread has
  // let go of the cursor (whose end may then run here).
  std::shared_ptr<Conn::ContextCloses> pCloses = m_conn->beginContextClose(*this);
  if (!pCloses) return;  // closed already
  auto settle = [](std::shared_ptr<Cursor> self, std::shared_ptr<Conn::ContextCloses> pCount) {
    pausePoint("cursor.context-close.begins");
    try {
      std::unique_lock lk(self->lock());
      if (!self->m_bClosed) {
        self->m_bCut = true;
        self->closeLocked(lk, self->m_ctx->EndReason(), false);
      }
    } catch (...) {
    }
    pausePoint("cursor.context-close.ran");
    self.reset();
    pCount->end();  // touches nothing of the connection's: the count is held apart
    pausePoint("cursor.context-close.ends");
  };
  try {
    std::thread(settle, shared_from_this(), pCloses).detach();
  } catch (...) {
    settle(shared_from_this(), pCloses);  // no thread to be had: settle here rather than never
  }
}

Error Cursor::close(const Error& cause, bool bForgetRow) {
  std::unique_lock lk(lock());
  return closeLocked(lk, cause, bForgetRow);
}

Error Cursor::closeLocked(std::unique_lock<DriverLock>& lk, const Error& cause, bool bForgetRow) {
  if (bForgetRow) m_bRowValid = false;
  if (m_bClosed) return {};
  if (!m_lastErr) m_lastErr = cause;
  if (m_bCut && !m_columnsCut) {
    if (Result<std::vector<ColumnType>> columns = columnTypesLocked()) m_columnsCut = std::move(*columns);
  }
  Error err = m_rows->Close();
  // Keep the error that ended the cursor; at the natural end, the close's own.
  if (!m_lastErr || IsEndOfData(m_lastErr)) m_lastErr = err;
  Context::Token token = std::exchange(m_token, 0);
  m_bClosed = true;
  lk.unlock();
  if (token) m_ctx->RemoveOnDone(token);
  m_conn->release();
  return err;
}

Error Cursor::Close() { return close(Error(), /*bForgetRow=*/true); }

bool Cursor::Next() {
  std::unique_lock lk(lock());
  if (stoppedLocked()) return false;
  m_bRowValid = false;
  if (m_errLeft) [[unlikely]] {
    endWithLeftFailure(lk);
    return false;
  }
  if (!m_bHaveColumns) {
    m_row.assign(m_rows->ColumnCount(), Value());
    m_bHaveColumns = true;
  }
  if (endFetch(lk, m_rows->Next(m_row))) return false;
  m_bRowValid = true;
  return true;
}

Error Cursor::fetchDirect(void* pFetch, Error (*pfnCall)(void*, DriverRows&, Row&, RowSteps&)) {
  std::unique_lock lk(lock());
  if (stoppedLocked()) return ErrClosed();
  m_bRowValid = false;
  if (m_errLeft) [[unlikely]] return endWithLeftFailure(lk);
  // Asked at every call: the driver may set up its columns when asked.
  const size_t nColumns = m_rows->ColumnCount();
  if (!m_bHaveColumns || m_row.size() != nColumns) m_row.assign(nColumns, Value());
  m_bHaveColumns = true;
  RowSteps steps(*this);
  return endFetch(lk, pfnCall(pFetch, *m_rows, m_row, steps));
}

Error Cursor::endFetch(std::unique_lock<DriverLock>& lk, Error err) {
  // A step that the end of the context cut short answers as the steps
  // after it; its close follows on the close's own thread.
  if (err && !IsEndOfData(err) && contextEndedLocked()) [[unlikely]] return ErrClosed();
  m_lastErr = err;
  if (err && (!IsEndOfData(err) || !m_rows->HasNextResultSet())) closeLocked(lk, Error(), false);
  return err;
}

Error Cursor::Scan(Row& dest) {
  std::lock_guard lk(lock());
  if (!m_bRowValid) return m_bClosed ? ErrClosed() : Error::make("Scan called without calling Next");
  dest = m_row;
  return {};
}

Result<std::vector<std::string>> Cursor::Columns() {
  std::lock_guard lk(lock());
  if (!m_bClosed) return m_rows->Columns();
  if (!m_columnsCut) return ErrClosed();
  std::vector<std::string> names;
  for (const ColumnType& t : *m_columnsCut) names.push_back(t.sName);
  return names;
}

Result<std::vector<ColumnType>> Cursor::ColumnTypes() {
  std::lock_guard lk(lock());
  if (!m_bClosed) return columnTypesLocked();
  if (!m_columnsCut) return ErrClosed();
  return *m_columnsCut;
}

Result<std::vector<ColumnType>> Cursor::columnTypesLocked() {
  std::vector<std::string> names = m_rows->Columns();
  std::vector<ColumnType> types(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    int iColumn = static_cast<int>(i);
    ColumnType& t = types[i];
    t.sName = std::move(names[i]);
    t.sDatabaseTypeName = m_rows->ColumnTypeDatabaseTypeName(iColumn);
    t.length = m_rows->ColumnTypeLength(iColumn);
    t.nullable = m_rows->ColumnTypeNullable(iColumn);
    t.precisionScale = m_rows->ColumnTypePrecisionScale(iColumn);
    t.scanType = m_rows->ColumnTypeScanType(iColumn);
  }
  return types;
}

bool Cursor::NextResultSet() {
  std::unique_lock lk(lock());
  if (stoppedLocked()) return false;
  m_bRowValid = false;
  if (m_errLeft) [[unlikely]] {
    endWithLeftFailure(lk);
    return false;
  }
  m_bHaveColumns = false;
  Error err = m_rows->NextResultSet();
  if (!err) {
    m_lastErr = err;
    return true;
  }
  if (!IsEndOfData(err) && contextEndedLocked()) return false;  // cut short, as endFetch
  m_lastErr = std::move(err);
  closeLocked(lk, Error(), false);
  return false;
}

Error Cursor::Err() {
  std::lock_guard lk(lock());
  if (!m_bClosed) contextEndedLocked();  // the end of the context, noted as a step notes it
  if (m_bCut) return m_ctx->EndReason();
  return IsEndOfData(m_lastErr) ? Error() : m_lastErr;
}

}  // namespace ostrelda::sql
