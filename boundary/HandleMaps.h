// The boundary's connection-handle and rows-handle maps.
//
// A connection handle names one leasedConnection: a pool opened for that
// handle alone, the one connection leased from it, and the cancellable
// context (with its cancel function) that the handle's requests run under.
// A rows handle names one activeRow: the connection handle that made it, the
// framework cursor and the driver's rows object. Handles come from two
// process-wide atomic counters, start at 1 and are never reused; 0 is never
// a valid handle.
//
// Each map has its own reader/writer lock, taken only for one look-up, insert,
// removal or context swap, never during a call into the framework or the
// driver, and never together with the other. A cancel holds its handle's
// own lock of cancels (leasedConnection) around its swap and the end of the
// context it swapped out, never the map's. Records are shared pointers and
// are never changed once inserted (a context swap installs a new record), so
// a record found under the lock stays valid and unchanging after the lock is
// released. A thread that names the rows handle of its last look-up again
// finds the record without the lock while no rows handle has been removed
// since (a fetch loop).
//
// A create and a close of its connection settle in one order, kept by the
// turns of the connection (sql::Conn::Turn, framework/Conn.h): a create
// takes its turn before its request runs, and a close first begins the
// connection's close (a create that comes later does nothing and fails, and
// so does a request not yet sent), removes the rows handles registered, then
// waits for the turns taken to end and removes the handles they registered
// too, before it closes any of them. A create registers its handle and ends
// its turn in one step, which the close's beginning either follows (the
// create's call has done its work: the close ends the handle as any other)
// or comes before (the handle is never registered so). So no rows handle of
// a connection is registered after its close began, and a create never
// answers with a handle that the close ended while the call ran. A create
// whose turn the close met settles its own handle from what the request
// did: with no rows left to read it succeeds and keeps its handle (given a
// destination to name it), which answers the request's activity, its
// columns and the end of the data until goCloseRows (the close leaves such
// a record, m_columnsKept, alone); without a destination nothing is
// registered; with rows unread it fails.
//
// What keeps things alive while calls run on other threads: every call in
// flight holds a counted reference to the record it found (a call on a rows
// handle borrows the reference its thread keeps to the record of its last
// look-up, which only that thread lets go: at its next look-up, its own
// close of that handle, or its end). A rows record holds the framework
// cursor, the cursor holds its connection, and the connection holds the
// driver connection object until the last of them is gone (sql::Conn), so a
// close of the connection, of the rows or a cancel on another thread never
// frees what a call in flight uses: the close waits for the calls inside the
// connection and its cursors (one lock serialises them), closes the socket
// and the rows, and the call in flight then finds the rows closed. The
// rows of one handle are handed out under that lock, each exactly once:
// calls of every family, metadata calls and goNextResult on one handle may
// run on any number of threads at once. After its last call a thread still
// holds the record of the rows handle it looked up last (a closed record,
// once its handle was closed, holds no received message and no socket)
// until its next look-up or its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/Context.h"
#include "framework/Conn.h"
#include "framework/Cursor.h"
#include "framework/DB.h"

namespace ostrelda {

class OstreldaRows;

struct leasedConnection {
  std::shared_ptr<sql::DB> m_pool;
  std::shared_ptr<sql::Conn> m_con;
  sql::ContextPtr m_ctxCancel;
  sql::CancelFunc m_cancelFunc;
  // Taken by each cancel of the handle for the whole of it (the context
  // swapped, then the old one ended), so that cancels of one handle run one
  // at a time; the records that replace each other share it.
  std::shared_ptr<std::mutex> m_pmuCancels = std::make_shared<std::mutex>();
};

struct activeRow {
  uint64_t m_uConnHandle = 0;
  std::shared_ptr<sql::Cursor> m_rows;
  std::shared_ptr<OstreldaRows> m_ostreldaRows;
  // The columns of rows whose request ended while its connection closed:
  // their cursor is closed, and the handle answers these columns (and the
  // end of the data) from then on, until goCloseRows: the close of the
  // connection leaves it registered.
  std::optional<std::vector<sql::ColumnType>> m_columnsKept;
};

struct orphanedRows {
  uint64_t m_uRowsHandle = 0;
  std::shared_ptr<sql::Cursor> m_rows;
  std::shared_ptr<OstreldaRows> m_ostreldaRows;
};

// The start-up step that builds the two empty maps (idempotent).
void startupBoundaryHandleMaps();

// The next handle of each kind (first 1).
uint64_t nextConnHandle() noexcept;
uint64_t nextRowsHandle() noexcept;

// Connection handles.
void insertConnHandle(uint64_t uConnHandle, std::shared_ptr<leasedConnection> lc);
std::shared_ptr<leasedConnection> findConnHandle(uint64_t uConnHandle);
// The error of a connection handle that names no record.
Error notAConnection(uint64_t uConnHandle);
std::shared_ptr<leasedConnection> removeConnHandle(uint64_t uConnHandle);
// Replaces the handle's record by one with a new context and cancel function
// (records found earlier keep the old pair; the new one shares the lock of
// cancels); returns the old pair, or nothing when the handle is not
// registered.
std::optional<std::pair<sql::ContextPtr, sql::CancelFunc>> swapConnContext(uint64_t uConnHandle,
                                                                            sql::ContextPtr ctx,
                                                                            sql::CancelFunc cancel);

// Rows handles.
void insertRowsHandle(uint64_t uRowsHandle, std::shared_ptr<activeRow> row);
std::shared_ptr<activeRow> findRowsHandle(uint64_t uRowsHandle);
// Counts the removals from the rows-handle map (bumped under its write lock,
// after the removal).
extern constinit std::atomic<uint64_t> g_uRowsRemovals;
// The rows handle this thread looked up last, with the count of removals
// when it did and the record (kept alive by the thread, see HandleMaps.cpp).
struct RowsLookup {
  uint64_t uRowsHandle = 0;
  uint64_t uRemovals = 0;
  const activeRow* pRow = nullptr;
};
extern constinit thread_local RowsLookup t_lastRows;
// True when the thread's entry last is uRowsHandle's and still good
// (uRemovals read now).
inline bool lastRowsGood(const RowsLookup& last, uint64_t uRowsHandle, uint64_t uRemovals) noexcept {
  return uRowsHandle != 0 && last.uRowsHandle == uRowsHandle && last.uRemovals == uRemovals;
}
// borrowRowsHandle past this thread's last entry (uRemovals read before).
const activeRow* borrowRowsHandleFromMap(uint64_t uRowsHandle, uint64_t uRemovals);
// The record without a reference of the caller's own (null when the handle
// is not registered): it stays valid until this thread's next look-up or
// removal of a rows handle, whatever other threads do meanwhile.
inline const activeRow* borrowRowsHandle(uint64_t uRowsHandle) {
  // Read before the map: a removal that the look-up misses bumps the count
  // after it, so the entry made from it is never taken again.
  const uint64_t uRemovals = g_uRowsRemovals.load(std::memory_order_acquire);
  const RowsLookup& last = t_lastRows;
  if (lastRowsGood(last, uRowsHandle, uRemovals)) [[likely]] return last.pRow;
  return borrowRowsHandleFromMap(uRowsHandle, uRemovals);
}
std::shared_ptr<activeRow> removeRowsHandle(uint64_t uRowsHandle);
// Removes and returns every rows handle of a connection handle, but those
// that keep their answers (m_columnsKept).
std::vector<orphanedRows> removeRowsOfConnection(uint64_t uConnHandle);
// The number of rows handles registered (tests check that none is left).
size_t rowsHandleCount();

// The driver name under which connections are opened: "ostrelda", unless a
// test build of the library has named another registered driver.
std::string boundaryDriverName();
void setBoundaryDriverName(std::string sName);

}  // namespace ostrelda
