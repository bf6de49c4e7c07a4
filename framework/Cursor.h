// The rows of one request: its result sets, walked row by row.
//
// Next() moves to the next row of the current result set and Scan() copies
// that row out; NextResultSet() moves to the following result set. The cursor
// closes the driver's rows (DriverRows::Close, exactly once) by itself:
//   - when Next() meets the end of the last result set,
//   - when Next() or NextResultSet() fails, or NextResultSet() finds none,
//   - when the request's context ends (a cancel, a passed deadline) while
//     it is open.
// The end of the context cuts the cursor: every step that takes the lock
// after it (and every row of a FetchDirect call after its first, which asks
// RowSteps::More()) answers as the closed cursor does (Next() and
// NextResultSet() false, FetchDirect and FetchRecord ErrClosed(), TakeReady
// nothing), whether or not its close has run yet, and Err() reports the
// context's error. A step in progress when the context ends finishes the
// row it is taking; one that then fails (the rows ask the server for
// nothing more once the context has ended: DriverRows::ReadUnder) answers
// as the steps after it. The close runs on a thread of its own (never on
// the thread that ends the context), which waits for a step in progress,
// a fetch waiting for the server's next message included; the connection's
// Close() waits for that thread to let go of the cursor. A passed deadline
// counts as the end; a step reads it without ending the context (the timer
// thread does that), so no callback runs under the lock.
// After the close Next() and NextResultSet() answer false, Columns() and
// ColumnTypes() fail with "rows are closed" (but on a cursor that its
// context cut: those answer the columns of its current result set as they
// were, before the close as after it), and Err() reports what ended the
// cursor: none at the natural end, else the fetch, close or context error.
// Close() closes it explicitly and returns the driver's close error (none when
// it was closed already). Calls on one cursor are serialised by the
// connection's driver lock, which also guards the cursor's own state, so a
// fetch takes one lock. Next() and Scan() are two steps, between which
// another thread may move the cursor: callers that share a cursor between
// threads take each row in one step (FetchDirect, FetchRecord, TakeReady).
// The driver's rows object, and the driver connection that made it, stay
// alive as long as the cursor does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/Context.h"
#include "framework/Driver.h"
#include "framework/DriverLock.h"
#include "base/Error.h"
#include "framework/Value.h"

namespace ostrelda::sql {

class Conn;

// One column of the current result set, as the driver describes it.
struct ColumnType {
  std::string sName;
  std::string sDatabaseTypeName;
  ColumnLength length;
  ColumnNullable nullable;
  ColumnPrecisionScale precisionScale;
  ScanType scanType = ScanType::Unknown;
};

class Cursor : public std::enable_shared_from_this<Cursor> {
 public:
  bool Next();
  // Copies the row of the last Next() that answered true into dest (resized to
  // the column count). Errors: "Scan called without calling Next", "rows are closed".
  Error Scan(Row& dest);
  Result<std::vector<std::string>> Columns();
  Result<std::vector<ColumnType>> ColumnTypes();
  bool NextResultSet();

  // The row steps of one FetchDirect call, which runs under the lock: a
  // call that takes several rows asks More() before each row after its
  // first, and stops when it answers false (its context has ended: the rows
  // it took stand, and the steps after it answer as the closed cursor).
  // While the context runs on, More() is the load of one flag. A call that
  // took rows and then meets a failure (a damaged record, a failed exchange,
  // the cut of a response an Abort ended) hands out the rows it took: it
  // leaves the failure to the next step with LeaveFailure(err) and returns
  // none. The next step on the cursor, of whatever kind and caller, then
  // answers err as if its own row had failed with it (the cursor closes);
  // once the context has ended it answers as the closed cursor instead.
  class RowSteps {
   public:
    bool More() noexcept { return !m_cursor.contextEndedLocked(); }
    void LeaveFailure(Error err) noexcept { m_cursor.m_errLeft = std::move(err); }

   private:
    friend class Cursor;
    explicit RowSteps(Cursor& cursor) noexcept : m_cursor(cursor) {}
    Cursor& m_cursor;
  };

  // In place of Next for callers that take many rows at once, from the
  // driver's rows object themselves (writing them straight into a buffer of
  // their own): runs fetch(DriverRows&, Row& slots, RowSteps&) under the one
  // lock of Next and closes the cursor by the same rules. slots holds a value
  // per column of the current result set and is the cursor's own, reused
  // from call to call (so rows read with rows.Next(slots) cost no allocation
  // once the values have their size). fetch returns none (it took rows, or
  // RowSteps stopped it), EndOfData() or an error, which FetchDirect returns
  // (an error after the end of the context: ErrClosed()); ErrClosed() when
  // the cursor is closed or cut already. Scan has no row afterwards.
  template <class F>
  Error FetchDirect(F&& fetch) {
    using Fn = std::remove_reference_t<F>;
    return fetchDirect(const_cast<void*>(static_cast<const void*>(&fetch)),
                       [](void* p, DriverRows& rows, Row& slots, RowSteps& steps) -> Error {
                         return (*static_cast<Fn*>(p))(rows, slots, steps);
                       });
  }
  // One step of a caller that reads the driver's rows itself and needs no
  // value slots (a single row written straight from its record): fetch
  // (DriverRows&) runs under the one lock and returns as for FetchDirect,
  // whose rules this follows; the columns are asked for once per result set
  // (as Next does) instead of at every call. The common step (columns known,
  // a row taken) stays inline; the rest goes through FetchDirect.
  template <class F>
  Error FetchRecord(F&& fetch) {
    {
      std::unique_lock lk(*m_pmuDriver);
      if (m_bHaveColumns && !m_lastErr && !m_errLeft && !stoppedLocked()) [[likely]] {
        m_bRowValid = false;
        Error err = fetch(*m_rows);
        if (!err) [[likely]] return err;
        return endFetch(lk, std::move(err));
      }
    }
    return FetchDirect([&fetch](DriverRows& rows, Row&, RowSteps&) -> Error { return fetch(rows); });
  }
  // One step for a caller that takes what the driver's rows hold ready for
  // it, without reading them on (rows it wrote ahead in an earlier step):
  // take(DriverRows&) runs under the lock while the cursor is open and its
  // context has not ended, and says whether it took something; nothing else
  // changes, and Scan has no row afterwards. take must not throw; the step
  // itself only reads flags. A failure left by a call before (RowSteps)
  // comes first: nothing is taken, and the caller's next step answers it.
  template <class F>
  bool TakeReady(F&& take) noexcept {
    std::lock_guard lk(*m_pmuDriver);
    if (m_errLeft || stoppedLocked()) [[unlikely]] return false;
    m_bRowValid = false;
    return take(*m_rows);
  }
  // Runs fn(DriverRows&) under the lock and returns what it returns: for
  // the driver's own accessors of the rows, which then see them between the
  // steps of other threads (also after the close).
  template <class F>
  auto WithRows(F&& fn) {
    std::lock_guard lk(*m_pmuDriver);
    return fn(*m_rows);
  }
  Error Err();
  Error Close();
  bool IsClosed() const noexcept { return m_bClosed.load(); }
  // The driver's rows object, for what the framework does not carry.
  const std::shared_ptr<DriverRows>& RawUnlocked() const noexcept { return m_rows; }

  static const Error& ErrClosed();  // "rows are closed"

  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

 private:
  struct PrivateTag {};

 public:
  Cursor(PrivateTag, std::shared_ptr<Conn> conn, std::shared_ptr<DriverRows> rows, ContextPtr ctx);

 private:
  friend class Conn;

  // Arranges the close when the context ends.
  void watchContext();
  void onContextDone();
  // The one test of every step, under the lock: true when the step answers
  // as the closed cursor, because the cursor is closed or its context has
  // ended. The first to find the end notes the cut (m_bCut), which the
  // close that follows, and Err(), go by; it never ends the context itself.
  bool stoppedLocked() noexcept {
    if (m_bClosed.load(std::memory_order_relaxed)) [[unlikely]] return true;
    return contextEndedLocked();
  }
  // The half of stoppedLocked() that a step of an open cursor asks between
  // its rows.
  bool contextEndedLocked() noexcept {
    if (!m_ctx->Ended()) [[likely]] return false;
    m_bCut = true;
    return true;
  }
  // bForgetRow: Scan has no row afterwards (an explicit Close).
  Error close(const Error& cause, bool bForgetRow);
  // close with the lock held (lk, released here). A cursor that its context
  // cut keeps the column types of its current result set.
  Error closeLocked(std::unique_lock<DriverLock>& lk, const Error& cause, bool bForgetRow);
  // The column types of the current result set, under the lock.
  Result<std::vector<ColumnType>> columnTypesLocked();
  // The connection's driver lock: serialises the calls and guards what follows it.
  DriverLock& lock() noexcept;
  Error fetchDirect(void* pFetch, Error (*pfnCall)(void*, DriverRows&, Row&, RowSteps&));
  // The end of a step that returned err (lk holds the lock, released when
  // the cursor closes): the cursor closes as the rules above say, and the
  // step's answer is returned.
  Error endFetch(std::unique_lock<DriverLock>& lk, Error err);
  // The answer of a step that finds a failure left by the call before it
  // (RowSteps::LeaveFailure), taken and ended as that step's own.
  Error endWithLeftFailure(std::unique_lock<DriverLock>& lk) { return endFetch(lk, std::exchange(m_errLeft, Error())); }

  const std::shared_ptr<Conn> m_conn;
  DriverLock* const m_pmuDriver;  // lock(), reached without the connection's type
  const std::shared_ptr<DriverRows> m_rows;
  const ContextPtr m_ctx;
  std::atomic<bool> m_bClosed{false};

  Context::Token m_token = 0;
  Error m_lastErr;
  Row m_row;
  bool m_bRowValid = false;
  bool m_bHaveColumns = false;
  // The end of the context cut the cursor while it was open.
  bool m_bCut = false;
  // The failure a call that took rows left to the next step (RowSteps).
  Error m_errLeft;
  // The column types of the current result set of a cursor its context
  // cut, kept by its close.
  std::optional<std::vector<ColumnType>> m_columnsCut;
};

}  // namespace ostrelda::sql
